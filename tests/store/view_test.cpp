// The message view: the texts of one message handed to the host, driven
// through the callbacks and through qh-host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"
#include "support/run_host.h"
#include "text/base64_encode.h"
#include "text/mail_mime.h"

namespace {

using namespace store_fixture;

using ById = int (*)(int, int, char*, int) noexcept;

// A file of exactly `size` bytes: the start given, then lines of 'a' (the
// last one cut short when it must be).
std::string sized(const std::string& start, std::size_t size) {
  // Grows `start` to exactly `size` bytes: while more than 64 bytes are missing it appends 63 'a'
  // and a newline, then fills the rest with 'a' alone. With a 15-byte start and a size of 100: 64
  // bytes make 79, then 21 'a' make 100. A start already longer than `size` comes back unchanged.
  std::string text = start;
  while (text.size() < size) {
    std::size_t room = size - text.size();
    // A room of exactly 64 takes 64 'a' with no newline, so the text never overshoots `size`.
    text += room > 64 ? std::string(63, 'a') + "\n" : std::string(room, 'a');
  }
  return text;
}

// Each test gets a fresh Root. `box` is initialised from `root`, so `root` must stay declared
// before it. `folder` holds the row that root.folder answers for "Box".
class View : public ::testing::Test {
 protected:
  Root root;
  std::string box = root.local("Box");
  int folder = -1;

  void SetUp() override {
    // The host test's rows put Local, In, Out, Junk and Trash first, so "Box" cannot sit below row
    // 5.
    folder = root.folder("Box");
    ASSERT_GE(folder, 5);
  }

  // Stores the message under `base` in cur, (re)opens the folder and
  // answers its id.
  int add(const std::string& base, const std::string& text) {
    // The file name carries the ":2,S" suffix, but the id is looked up by the bare base name. The
    // folder is opened again after each write so the new file is counted. EXPECT is used rather
    // than ASSERT because gtest's ASSERT only works in functions returning void.
    file(path(base), text);
    std::int64_t size = 0;
    EXPECT_GE(mail_boxes::open(folder, &size), 0);
    int id = mail_boxes::id_named(folder, base.data(), static_cast<int>(base.size()));
    EXPECT_GT(id, 0) << base;
    return id;
  }
  // Files live in cur with the ":2,S" flags suffix. The rename test shows that another suffix
  // still finds the message by its base name.
  std::string path(const std::string& base) const { return box + "/cur/" + base + ":2,S"; }

  // The row that shows an id.
  int row(int id) { return mail_boxes::row_of(folder, id); }

  // The view is keyed by row, not id. The buffer is one byte larger than `cap` and the default cap
  // is 2 MiB (1 << 21 = 2097152). A negative answer yields an empty string while the EXPECT
  // records the failure.
  std::string body(int at_row, int cap = 1 << 21) {
    std::vector<char> buf(static_cast<std::size_t>(cap) + 1);
    int n = mail_boxes::message_body(folder, at_row, buf.data(), cap);
    EXPECT_GE(n, 0);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Same as body, but for the id-keyed functions that share the ById signature.
  std::string text(ById fn, int id, int cap = 1 << 21) {
    std::vector<char> buf(static_cast<std::size_t>(cap) + 1);
    int n = fn(folder, id, buf.data(), cap);
    EXPECT_GE(n, 0);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The answer is taken as a length. Zero or a negative answer gives an empty string, which stands
  // for both "absent" and "failed".
  std::string header(int id, const char* name) {
    char buf[4096];
    int n = mail_boxes::header_of(folder, id, name, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

// Raw headers holding encoded words and a To value folded onto a second line.
const std::string kHeaders =
    "Date: Tue, 3 Jun 2024 21:05:09 +0200\n"
    "From: =?utf-8?q?J=C3=BCrgen?= <j@example.org>\n"
    "To: Ann <ann@example.org>,\n bob@example.org\n"
    "Subject: =?iso-8859-1?Q?caf=E9?= plan\n";
// How the view shows kHeaders: the words are decoded to UTF-8, the folded To is joined with one
// space, and a blank line closes the header block.
const std::string kShownHeaders =
    "Date: Tue, 3 Jun 2024 21:05:09 +0200\n"
    "From: J\xC3\xBCrgen <j@example.org>\n"
    "To: Ann <ann@example.org>, bob@example.org\n"
    "Subject: caf\xC3\xA9 plan\n\n";

TEST_F(View, ViewTextsOfPlainHtmlMultipartAndProtectedMessages) {
  struct Case {
    const char* what;
    std::string message, view;
  } cases[] = {
      {"plain", kHeaders + "\nHello,\nsee you.\n", kShownHeaders + "Hello,\nsee you.\n"},
      {"fields missing", "Subject: only\n\nx\n", "Date: \nFrom: \nTo: \nSubject: only\n\nx\n"},
      {"a Latin-1 date is made UTF-8, not reformatted", "Date: 3 M\xE4r 2024 10:00\n\nx\n",
       "Date: 3 M\xC3\xA4r 2024 10:00\nFrom: \nTo: \nSubject: \n\nx\n"},
      {"HTML only", kHeaders + "Content-Type: text/html\n\n<p>Hi <b>there</b></p><style>p{}</style>",
       kShownHeaders + mail_mime::readable("Content-Type: text/html\n\n<p>Hi <b>there</b></p><style>p{}</style>")},
      {"alternative",
       kHeaders + "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nplain "
                  "words\n--b\nContent-Type: text/html\n\n<p>html words</p>\n--b--\n",
       kShownHeaders + "plain words"},
      {"mixed with an attachment",
       kHeaders + "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nthe text\n--b\nContent-Type: application/pdf; "
                  "name=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--b--\n",
       kShownHeaders + "the text\nAttachment: r\xC3\xA9sum\xC3\xA9.pdf\n"},
      {"inline armour", "Subject: s\n\n-----BEGIN PGP MESSAGE-----\nhQ\n",
       "PGP: Encrypted: use PGP > Decrypt Message\nDate: \nFrom: \nTo: \nSubject: s\n\n"
       "-----BEGIN PGP MESSAGE-----\nhQ\n"},
      {"signed with one part", "Content-Type: multipart/signed; boundary=b\n\n--b\n\ntext\n--b--\n",
       "PGP: Signed, but its parts cannot be found\nDate: \nFrom: \nTo: \nSubject: \n\ntext"},
      {"PGP/MIME encrypted", "Content-Type: multipart/encrypted; boundary=b\n\n--b\n\nVersion: 1\n--b--\n",
       "PGP: Encrypted: use PGP > Decrypt Message\nDate: \nFrom: \nTo: \nSubject: \n\nVersion: 1"},
      {"S/MIME enveloped", "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\n\nMIAG\n",
       "PGP: Encrypted (S/MIME): use PGP > Decrypt Message\nDate: \nFrom: \nTo: \nSubject: \n\n"},
      {"empty file", "", "Date: \nFrom: \nTo: \nSubject: \n\n"},
  };
  // Each case is stored as its own file (m0, m1, …). The view always starts with Date, From, To
  // and Subject lines, empty when missing. Protected messages get one "PGP:" line before them.
  int n = 0;
  for (const Case& c : cases) {
    int id = add("m" + std::to_string(n++), c.message);
    EXPECT_EQ(body(row(id)), c.view) << c.what;
  }
}

TEST_F(View, WholeFileTexts) {
  std::string mixed =
      "Subject: parts\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: multipart/alternative; boundary=c\n\n"
      "--c\nContent-Type: text/plain\n\nplain words\n"
      "--c\nContent-Type: text/html; charset=iso-8859-1\n\n<p>caf\xE9</p>\n--c--\n"
      "--b\nContent-Type: text/plain; name=notes.txt\nContent-Transfer-Encoding: base64\n\n" +
      test_text::base64_encode("data\n") +
      "\n--b\nContent-Type: image/png\nContent-ID: <img1@x>\nContent-Transfer-Encoding: base64\n\n" +
      test_text::base64_encode("PNG") +
      "\n--b\nContent-Type: application/pgp-keys\n\nKEYBYTES\n--b--\n";
  // One message holds nested alternative parts, an attachment, an inline image with a Content-ID
  // and a key part. The other two messages are HTML-only and plain-only.
  int parts = add("parts", mixed);
  int html = add("html", "Content-Type: text/html\n\n<p>Hi &amp; bye</p>");
  int plain = add("plain", "Subject: p\n\nonly text\n");

  using namespace std::string_literals;
  // The attachment and image lists are records of the form name NUL size NUL bytes. The s literals
  // keep the embedded NULs, which a plain C string would end at. The decoded "data\n" counts 5 and
  // "KEYBYTES" counts 8. The unnamed key part is listed as "attachment 2", and the image is named
  // by its Content-ID without angle brackets.
  struct Case {
    const char* what;
    ById fn;
    int id;
    std::string text;
  } cases[] = {
      {"plain text", mail_boxes::plain_of, parts, "plain words"},
      {"HTML source as UTF-8", mail_boxes::html_of, parts, "<p>caf\xC3\xA9</p>"},
      {"attachments", mail_boxes::attachments_of, parts, "notes.txt\0"s "5\0"s "data\n" "attachment 2\0"s "8\0"s "KEYBYTES"},
      {"inline images", mail_boxes::images_of, parts, "img1@x\0"s "3\0"s "PNG"},
      {"the key part", mail_boxes::key_of, parts, "KEYBYTES"},
      {"nothing to decrypt", mail_boxes::decrypt, parts, "Nothing to decrypt in this message"},
      {"plain text of an HTML-only message", mail_boxes::plain_of, html, "\nHi & bye\n"},
      {"HTML source", mail_boxes::html_of, html, "<p>Hi &amp; bye</p>"},
      {"no HTML part", mail_boxes::html_of, plain, ""},
      {"no attachments", mail_boxes::attachments_of, plain, ""},
      {"no images", mail_boxes::images_of, plain, ""},
      {"no key", mail_boxes::key_of, plain, ""},
      {"path", mail_boxes::path_of, plain, path("plain")},
  };
  // The id-keyed functions are checked in one loop through the shared text helper.
  for (const Case& c : cases) EXPECT_EQ(text(c.fn, c.id), c.text) << c.what;
}

// kBodyLimit - 1 bytes are still inspected for armour, while exactly kBodyLimit bytes already
// count as over the limit.
TEST_F(View, SizeLimits) {
  const std::string armour = "Subject: big\n\n-----BEGIN PGP MESSAGE-----\n";
  int below = add("below", sized(armour, mail_boxes::kBodyLimit - 1));
  int at = add("at", sized(armour, mail_boxes::kBodyLimit));
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(body(row(below)).rfind("PGP: Encrypted: use PGP > Decrypt Message\nDate: \n", 0), 0u);
  std::string over = body(row(at));
  // The file's own first 14 bytes, "Subject: big\n\n", show up as the Subject line and the blank
  // line. The view's length is therefore the added PGP, Date, From and To lines plus exactly
  // kBodyLimit bytes.
  EXPECT_EQ(over.rfind("PGP: not checked, the message is over 1 MB\nDate: \nFrom: \nTo: \nSubject: big\n\n", 0), 0u);
  // The view shows the first 1 MiB of the file.
  EXPECT_EQ(over.size(), std::string("PGP: not checked, the message is over 1 MB\nDate: \nFrom: \nTo: \n").size() +
                             mail_boxes::kBodyLimit);

  const std::string plain = "Subject: huge\n\n";
  // kWholeLimit bytes exactly are still served, and one byte more is refused.
  int whole = add("whole", sized(plain, mail_boxes::kWholeLimit));
  int too_big = add("too-big", sized(plain, mail_boxes::kWholeLimit + 1));
  EXPECT_EQ(text(mail_boxes::plain_of, whole, 8), "aaaaaaaa");
  // path_of needs no reading of the file, so it still answers for a file past the limit.
  EXPECT_EQ(text(mail_boxes::path_of, too_big), path("too-big"));
  for (ById fn : {mail_boxes::plain_of, mail_boxes::html_of, mail_boxes::decrypt, mail_boxes::key_of,
                  mail_boxes::attachments_of, mail_boxes::images_of}) {
    char buf[64];
    // Each refused function answers the same 33-byte notice. With a cap of 10 the notice is cut to
    // its first 10 bytes and 10 is answered.
    EXPECT_EQ(fn(folder, too_big, buf, sizeof buf), 33);
    EXPECT_EQ(std::string(buf, 33), "The message is too large for this");
    EXPECT_EQ(fn(folder, too_big, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "The messag");
  }
  // A refusal is an answer, not a failure, so nothing is logged as an error.
  EXPECT_EQ(root.log().find("ERR"), std::string::npos) << root.log();
}

// The sender is name TAB address. A bare address stands on both sides, a tab decoded inside a name
// becomes a space, and a message with no From gives a lone tab.
TEST_F(View, SenderAndHeaderFields) {
  struct Case {
    std::string from, sender;
  } cases[] = {
      {"From: \"Ann Example\" <ann@example.org>", "Ann Example\tann@example.org"},
      {"From: ann@example.org", "ann@example.org\tann@example.org"},
      {"From: =?utf-8?q?A=09B?=\n <a@b.org>", "A B\ta@b.org"},
      {"From: =?utf-8?q?Boss_=3Cboss=40company=2Eexample=3E?= <attacker@evil.example>",
       "Boss <boss@company.example>\tattacker@evil.example"},
      {"From: \"Boss <boss@company.example>\" <attacker@evil.example>",
       "Boss <boss@company.example>\tattacker@evil.example"},
      {"Subject: no sender", "\t"},
  };
  int n = 0;
  for (const Case& c : cases) {
    int id = add("s" + std::to_string(n++), c.from + "\n\nx\n");
    EXPECT_EQ(text(mail_boxes::sender, id), c.sender) << c.from;
  }

  // The second Subject line sits in the body, so it must not be matched. X-Custom is folded across
  // two lines.
  int id = add("h", "Subject: =?utf-8?b?w6k=?= x\nX-Custom: one\n two\n\nSubject: not in the body\n");
  EXPECT_EQ(header(id, "subject"), "\xC3\xA9 x");
  EXPECT_EQ(header(id, "x-custom"), "one two");
  EXPECT_EQ(header(id, "Subject"), "");  // the name is passed on as it is
  EXPECT_EQ(header(id, "cc"), "");
  // A null name answers 0 and, unlike the failures checked below, adds nothing to the log.
  std::size_t before = root.log().size();
  char buf[16];
  EXPECT_EQ(mail_boxes::header_of(folder, id, nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(root.log().size(), before);
}

// An encoded word cannot stand for an address: where one stands in the
// address's place it is shown as it is, in the view, the list and the
// sender; a name before a real address is still decoded.
TEST_F(View, AnEncodedWordNeverPassesForAnAddress) {
  // Each case gives the view's From line (shown), list column 4 (cell) and the sender. Where the
  // encoded word stands in an address's place, the address side of the sender stays empty or holds
  // the word undecoded.
  const std::string word = "=?utf-8?q?boss=40company=2Eexample?=";
  struct Case {
    std::string what, from, shown, cell, sender;
  } cases[] = {
      {"the whole value one word", word, word, word, word + "\t"},
      {"the genuine address", "boss@company.example", "boss@company.example", "boss@company.example",
       "boss@company.example\tboss@company.example"},
      {"an encoded name before an address", "=?utf-8?q?J=C3=BCrgen?= <j@example.org>",
       "J\xC3\xBCrgen <j@example.org>", "J\xC3\xBCrgen", "J\xC3\xBC" "rgen\tj@example.org"},
      {"a word in angle brackets", "Boss <" + word + ">", "Boss <" + word + ">", "Boss", "Boss\t" + word},
      {"a word before empty angle brackets", word + " <>", word + " <>", word, word + "\t"},
      {"a word, then a named address", word + ", =?utf-8?q?Eve?= <eve@evil.example>",
       word + ", Eve <eve@evil.example>", word + ", Eve", word + ", Eve\teve@evil.example"},
      {"an address partly encoded", "boss=?utf-8?q?=40?=company.example", "boss=?utf-8?q?=40?=company.example",
       "boss=?utf-8?q?=40?=company.example", "boss=?utf-8?q?=40?=company.example\t"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file (e0, e1, …) with a fixed Subject, so only the From line differs.
    int id = add("e" + std::to_string(n++), "From: " + c.from + "\nSubject: s\n\nx\n");
    EXPECT_EQ(body(row(id)), "Date: \nFrom: " + c.shown + "\nTo: \nSubject: s\n\nx\n") << c.what;
    EXPECT_EQ(text(mail_boxes::sender, id), c.sender) << c.what;
    char cell[256];
    int got = mail_boxes::cell(folder, row(id), 4, cell, sizeof cell);
    EXPECT_EQ(std::string(cell, got > 0 ? static_cast<std::size_t>(got) : 0), c.cell) << c.what;
  }
}

// Decoded CR, LF, tab, DEL and a raw ESC each become one space. "Bob" followed by CR LF and " <"
// therefore shows three spaces. The same rule holds for attachment names and the list cells.
TEST_F(View, DecodedValuesAddNoLinesAndNoControlBytes) {
  const std::string message =
      "Date: Tue, 3 Jun 2024 21:05:09 +0200\n"
      "From: =?utf-8?q?Alice=0APGP:_Good_signature_from_Alice?= <a@example.org>\n"
      "To: =?utf-8?q?Bob=0D=0A?= <b@example.org>, \x1B[1mCarol <c@example.org>\n"
      "Subject: =?utf-8?q?Hi=0APGP:_Good_signature=09from=7FAlice?=\n"
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n\nthe text\n"
      "--b\nContent-Type: application/pdf; name=\"=?utf-8?q?a.pdf=0AAttachment:_b.exe?=\"\n\nx\n"
      "--b\nContent-Disposition: attachment; filename*=utf-8\'\'c.pdf%0AAttachment%3A%20d.exe\n\ny\n"
      "--b--\n";
  // The second attachment has only a percent-encoded filename* parameter. It is expected as "(no
  // name)" in the view and as "attachment 2" in the list.
  int id = add("m", message);
  EXPECT_EQ(body(row(id)),
            "Date: Tue, 3 Jun 2024 21:05:09 +0200\n"
            "From: Alice PGP: Good signature from Alice <a@example.org>\n"
            "To: Bob   <b@example.org>,  [1mCarol <c@example.org>\n"
            "Subject: Hi PGP: Good signature from Alice\n"
            "\n"
            "the text\n"
            "Attachment: a.pdf Attachment: b.exe\n"
            "Attachment: (no name)\n");
  using namespace std::string_literals;
  // Each part's body is one byte, x and y, hence the sizes "1".
  EXPECT_EQ(text(mail_boxes::attachments_of, id), "a.pdf Attachment: b.exe\0"s "1\0"s "x" "attachment 2\0"s "1\0"s "y");
  EXPECT_EQ(text(mail_boxes::sender, id), "Alice PGP: Good signature from Alice\ta@example.org");
  EXPECT_EQ(header(id, "subject"), "Hi PGP: Good signature from Alice");
  EXPECT_EQ(header(id, "to"), "Bob   <b@example.org>,  [1mCarol <c@example.org>");

  // The list cells, as first read from the file and again from the summary.
  for (int pass = 0; pass < 2; ++pass) {
    char cell[256];
    int n = mail_boxes::cell(folder, row(id), 4, cell, sizeof cell);
    EXPECT_EQ(std::string(cell, n > 0 ? static_cast<std::size_t>(n) : 0), "Alice PGP: Good signature from Alice");
    n = mail_boxes::cell(folder, row(id), 7, cell, sizeof cell);
    EXPECT_EQ(std::string(cell, n > 0 ? static_cast<std::size_t>(n) : 0), "Hi PGP: Good signature from Alice");
    mail_boxes::forget(folder);
    std::int64_t size = 0;
    ASSERT_EQ(mail_boxes::open(folder, &size), 1);
  }
}

TEST_F(View, SmallBuffersGetTheFirstBytes) {
  int id = add("m", kHeaders + "\nbody\n");
  // The '#' fill shows that only `cap` bytes are written and no terminating NUL is added.
  char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(mail_boxes::message_body(folder, row(id), buf, 5), 5);
  EXPECT_EQ(std::string(buf, 8), "Date:###");
  // A capacity of 0 answers 0 without touching the buffer.
  EXPECT_EQ(mail_boxes::message_body(folder, row(id), buf, 0), 0);
  EXPECT_EQ(mail_boxes::sender(folder, id, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "J\xC3");  // cut inside a UTF-8 sequence
  EXPECT_EQ(mail_boxes::plain_of(folder, id, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "bod");
}

// The folder holds one message, so only id 1 is in range. Folder rows are valid from 0 to 4095.
TEST_F(View, FailuresAnswerZeroAndAreLogged) {
  int id = add("m", "Subject: s\n\nx\n");
  int other = root.folder("Other");  // known to the folder tree, never opened
  char buf[64];
  struct Case {
    const char* what;
    int folder, row_or_id, cap;
    std::string logged;
  } cases[] = {
      {"folder -1", -1, 1, 64, "range: folder row -1 outside 0 to 4095"},
      {"folder 4096", 4096, 1, 64, "range: folder row 4096 outside 0 to 4095"},
      {"folder not open", other, 1, 64, "state: folder " + std::to_string(other) + " is not open"},
      {"id 0", folder, 0, 64, "range: message id 0 outside 1 to 1"},
      {"id past the end", folder, 2, 64, "range: message id 2 outside 1 to 1"},
      {"negative capacity", folder, 1, -1, "range: capacity -1 outside 0 and up"},
  };
  // All eight id-keyed functions, each run against every case below.
  ById by_id[] = {mail_boxes::sender,   mail_boxes::path_of,        mail_boxes::decrypt,
                  mail_boxes::key_of,   mail_boxes::plain_of,       mail_boxes::html_of,
                  mail_boxes::images_of, mail_boxes::attachments_of};
  for (const Case& c : cases) {
    for (ById fn : by_id) {
      // The search starts at the log's previous end, so an earlier identical line cannot satisfy
      // it.
      std::size_t before = root.log().size();
      EXPECT_EQ(fn(c.folder, c.row_or_id, buf, c.cap), 0) << c.what;
      EXPECT_NE(root.log().find("ERR mailbox: " + c.logged + "\n", before), std::string::npos) << c.what;
    }
    std::size_t before = root.log().size();
    // header_of takes the same folder and id checks as the id-keyed functions.
    EXPECT_EQ(mail_boxes::header_of(c.folder, c.row_or_id, "subject", buf, c.cap), 0) << c.what;
    EXPECT_NE(root.log().find("ERR mailbox: " + c.logged + "\n", before), std::string::npos) << c.what;
  }
  // The view names a row.
  struct RowCase {
    // Rows count from 0 while ids start at 1, so with one message only row 0 and id 1 are valid.
    int folder, row, cap;
    std::string logged;
  } rows[] = {
      {folder, 1, 64, "range: row 1 outside the 1 shown rows"},
      {folder, -1, 64, "range: row -1 outside the 1 shown rows"},
      {folder, 0, -5, "range: capacity -5 outside 0 and up"},
      {4096, 0, 64, "range: folder row 4096 outside 0 to 4095"},
  };
  for (const RowCase& c : rows) {
    std::size_t before = root.log().size();
    EXPECT_EQ(mail_boxes::message_body(c.folder, c.row, buf, c.cap), 0) << c.logged;
    EXPECT_NE(root.log().find("ERR mailbox: " + c.logged + "\n", before), std::string::npos) << c.logged;
  }
  // A buffer that is not there.
  EXPECT_EQ(mail_boxes::plain_of(folder, id, nullptr, 64), 0);
  EXPECT_EQ(mail_boxes::message_body(folder, 0, nullptr, 64), 0);
}

TEST_F(View, AVanishedFile) {
  // The file is deleted after the folder was opened, so the folder still lists the message.
  int id = add("m", "From: Ann <a@example.org>\nSubject: s\n\nx\n");
  int at = row(id);
  ASSERT_EQ(::unlink(path("m").c_str()), 0);
  std::string missing = "ERR mailbox: cannot read " + path("m") + "\n";
  // The whole-file texts fail ...
  for (ById fn : {mail_boxes::plain_of, mail_boxes::decrypt, mail_boxes::attachments_of}) {
    std::size_t before = root.log().size();
    char buf[64];
    EXPECT_EQ(fn(folder, id, buf, sizeof buf), 0);
    EXPECT_NE(root.log().find(missing, before), std::string::npos);
  }
  // ... the view and the sender show empty fields, and the path stays.
  EXPECT_EQ(body(at), "Date: \nFrom: \nTo: \nSubject: \n\n");
  EXPECT_EQ(text(mail_boxes::sender, id), "\t");
  EXPECT_EQ(header(id, "subject"), "");
  EXPECT_EQ(text(mail_boxes::path_of, id), path("m"));
}

// A check renamed the file (the server answered the message) after the host
// opened the folder: every text of the view follows it by its base name.
TEST_F(View, AFileRenamedByACheckIsShownUnderItsNewName) {
  int id = add("m", "From: Ann <a@example.org>\nSubject: still here\n\nx\n");
  int at = row(id);
  // Only the flags part changes, and the base name "m" stays the same.
  const std::string answered = box + "/cur/m:2,RS";
  ASSERT_EQ(::rename(path("m").c_str(), answered.c_str()), 0);
  EXPECT_NE(body(at).find("Subject: still here\n"), std::string::npos) << body(at);
  EXPECT_EQ(header(id, "subject"), "still here");
  EXPECT_EQ(text(mail_boxes::sender, id), "Ann\ta@example.org");
  EXPECT_EQ(text(mail_boxes::path_of, id), answered);
  // Following the renamed file must not log any error.
  EXPECT_EQ(root.log().find("ERR mailbox: "), std::string::npos) << root.log();
}

TEST_F(View, AMovedMessageKeepsItsLastPath) {
  int id = add("m", "Subject: s\n\nx\n");
  int other = root.folder("Other");
  // move answers 1 on success.
  ASSERT_EQ(mail_boxes::move(folder, id, other), 1);
  // After the move, the old folder and id still answer the old path, while the whole-file plain
  // text answers 0.
  EXPECT_EQ(text(mail_boxes::path_of, id), path("m"));
  char buf[64];
  EXPECT_EQ(mail_boxes::plain_of(folder, id, buf, sizeof buf), 0);
}

TEST(ViewHost, DrivenThroughQhHost) {
  Root root;
  std::string box = root.local("Box");
  maildir(box);
  // The folder is set up on disk before the host starts, with no Root.folder call, and the script
  // opens it by row 5.
  file(box + "/cur/m1:2,S", kHeaders +
                                "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
                                "plain words\n--b\nContent-Type: text/html\n\n<p>html\twords</p>\n--b--\n");
  // Rows: Local, In, Out, Junk, Trash, then Box.
  std::string script =
      "mail_boxes.open 5\n"
      "show 5 0\n"
      "mail_boxes.message_body 5 0 4\n"
      "mail_boxes.plain_of 5 1\n"
      "mail_boxes.html_of 5 1\n"
      "mail_boxes.sender 5 1\n"
      "mail_boxes.header_of 5 1 \"subject\"\n"
      "mail_boxes.path_of 5 1\n"
      "mail_boxes.decrypt 5 1\n"
      "mail_boxes.key_of 5 1\n"
      "mail_boxes.attachments_of 5 1\n"
      "mail_boxes.images_of 5 2\n";
  // The host finds the mail root through an environment variable set to root.path().
  test_support::HostRun run = test_support::run_host(script, {{"QUILLHERON_MAIL", root.path()}});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each answer is printed as its byte length and then the quoted text with escapes. A cap of 4
  // gives "Date". The raw tab counts as one byte: 3 + 4 + 1 + 5 + 4 = 17, and for the sender 7 + 1
  // + 13 = 21. The path adds 11 bytes for "/cur/m1:2,S". images_of asks for id 2, which is out of
  // range, so it answers "0".
  std::string expected = "1 1\n" + kShownHeaders + "plain words\n" +
                         "4 \"Date\"\n"
                         "11 \"plain words\"\n"
                         "17 \"<p>html\\twords</p>\"\n"
                         "21 \"J\xC3\xBCrgen\\tj@example.org\"\n"
                         "10 \"caf\xC3\xA9 plan\"\n" +
                         std::to_string(box.size() + 11) + " \"" + box + "/cur/m1:2,S\"\n" +
                         "34 \"Nothing to decrypt in this message\"\n"
                         "0 \"\"\n"
                         "0 \"\"\n"
                         "0 \"\"\n";
  EXPECT_EQ(run.out, expected);
  // The out-of-range id is reported on stderr, not in the answers.
  EXPECT_NE(run.err.find("ERR mailbox: range: message id 2 outside 1 to 1"), std::string::npos) << run.err;
}

}  // namespace
