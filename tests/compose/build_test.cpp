// Message assembly: what the engine writes from a composer sheet is read back
// by Python's email package; refusals, replies, redirects and the private
// draft field are checked on the text itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compose/mail_compose_build.h"
#include "compose/mail_send.h"
#include "compose/python_reader.h"
#include "support/temp_dir.h"
#include "text/mail_header.h"

namespace {

using mail_compose::build_input;
using mail_compose::built;
using mail_compose::origin_kind;
using test_support::TempDir;

// This is the From line most sheets start with. Its example.org domain is the one the Message-ID
// checks below expect.
const std::string kFrom = "From: Ann Sender <ann@example.org>\n";

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// path is used.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes of every value, so that base64 and name handling meet NULs and 8-bit.
std::string all_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 is odd and so coprime to 256. Every run of 256 bytes therefore holds each byte value once,
  // NUL included.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// This wraps build for the common case. send defaults to true, so a queued message with its
// sending checks is made unless a draft is asked for.
built make(const std::string& sheet, std::string_view html = "", bool send = true) {
  build_input in;
  in.sheet = sheet;
  in.html = html;
  in.send = send;
  return mail_compose::build(in);
}

// The header block of a message (up to its first empty line).
std::string head_of(const std::string& message) { return message.substr(0, message.find("\n\n") + 1); }

bool has_line(const std::string& message, const std::string& line) {
  // Prepending a newline lets the first line match as well. A line only counts if a newline ends
  // it.
  return ("\n" + message).find("\n" + line + "\n") != std::string::npos;
}

// Each test gets its own TempDir. file() writes bytes under it and returns the full path, which
// the sheets then name on their Attached lines.
class Assembly : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir / name;
    write_bytes(path, bytes);
    return path;
  }
};

// A 3000-byte binary run between PDF markers, along with text and HTML holding 8-bit bytes, must
// come back byte for byte through Python's parser with no defects. The tree string lists content
// types, with nesting shown by parentheses.
TEST_F(Assembly, TextHtmlAndAttachmentReadBackByPython) {
  std::string pdf = "%PDF-1.4\n" + all_bytes(3000) + "\n%%EOF\n";
  std::string path = file("Grüße.pdf", pdf);
  std::string text = "Hallo Welt,\nviele Grüße aus Köln.\n";
  std::string html = "<p>Viele <b>Grüße</b> aus Köln.</p>\n";
  built b = make(kFrom + "To: Bo <bo@example.org>\nSubject: Grüße\nAttached: " + path + "\n\n" + text, html);
  ASSERT_EQ(b.error, "");
  compose_test::ReadBack back = compose_test::read_back(b.message);
  EXPECT_EQ(back.subject, "Grüße");
  EXPECT_EQ(back.tree, "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)");
  EXPECT_EQ(back.defects, 0);
  ASSERT_EQ(back.parts.size(), 3u);
  EXPECT_EQ(back.parts[0].content, text);
  EXPECT_EQ(back.parts[1].content, html);
  EXPECT_EQ(back.parts[2].name, "Grüße.pdf");
  EXPECT_EQ(back.parts[2].content, pdf);
  // Lines stay short however the content looks.
  std::size_t longest = 0, start = 0;
  // Each line is measured from start to its newline. 998 is RFC 5322's limit on line length, CR LF
  // excluded.
  for (std::size_t lf; (lf = b.message.find('\n', start)) != std::string::npos; start = lf + 1)
    longest = std::max(longest, lf - start);
  EXPECT_LE(longest, 998u);
}

// The Subject as typed is what readers show: text that looks like an
// encoded word is not decoded into something else, and no encoded word is
// longer than RFC 2047's 75 characters.
TEST_F(Assembly, SubjectsReadBackAsTyped) {
  std::string long_umlauts;
  // 60 two-byte characters make 120 bytes, too many for one encoded word, so the subject must be
  // split across several.
  for (int i = 0; i < 60; ++i) long_umlauts += "\xc3\xa4";
  // Index 4 is the plain subject checked on its own below. The others hold =? sequences or
  // non-ASCII bytes that must read back unchanged.
  const std::string subjects[] = {
      "=?utf-8?q?hidden?=",
      "Re: =?UTF-8?B?SGk=?= and more",
      "Gr\xc3\xbc\xc3\x9f" "e =?utf-8?q?x?=",
      "what =? means",
      "plain words stay plain",
      long_umlauts,
      "a" + long_umlauts + "\xe2\x82\xac\xf0\x9f\x98\x80" + long_umlauts,
  };
  std::vector<std::string> messages;
  for (const std::string& subject : subjects) {
    built b = make(kFrom + "To: bo@example.org\nSubject: " + subject + "\n\nbody\n");
    ASSERT_EQ(b.error, "") << subject;
    messages.push_back(b.message);
    std::string field = mail_header::field(b.message, "subject");
    // This walks the blank-separated words of the field. For the last word find gives npos, and
    // min caps it at the field's size. Each word starting with =? is an encoded word and is held
    // to 75 characters.
    for (std::size_t at = 0, end; at < field.size(); at = end + 1) {
      end = std::min(field.find(' ', at), field.size());
      if (field.compare(at, 2, "=?") == 0) {
        EXPECT_LE(end - at, 75u) << field.substr(at, end - at);
      }
    }
  }
  // Plain ASCII without =? is written as typed, with no encoding.
  EXPECT_TRUE(has_line(head_of(messages[4]), "Subject: plain words stay plain"));
  // read_back_all returns one result per message in the order given, so back[i] matches
  // subjects[i].
  std::vector<compose_test::ReadBack> back = compose_test::read_back_all(messages);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].subject, subjects[i]);
    EXPECT_EQ(back[i].defects, 0) << subjects[i];
  }
}

// The encoding follows the text. Short ASCII lines go as 7bit. 8-bit bytes or a line of 77
// characters switch to quoted-printable, unless qp=0 allows 8bit. A line past 998 forces
// quoted-printable even with qp=0. When qp=0 is followed by a blank and another option, it is not
// honoured.
TEST_F(Assembly, TextTransferEncodingFollowsTheTextAndTheQpOption) {
  std::string long_ascii(77, 'a');
  std::string very_long(1000, 'b');
  struct Case {
    const char* what;
    std::string options, text, encoding;
  } cases[] = {
      {"plain ASCII", "", "Hello there.\n", "7bit"},
      {"one umlaut", "", "Grüß dich\n", "quoted-printable"},
      {"umlaut, qp off", "qp=0", "Grüß dich\n", "8bit"},
      {"qp off but a line past 998", "qp=0", "Grüß\n" + very_long + "\n", "quoted-printable"},
      {"ASCII line of 77", "", long_ascii + "\n", "quoted-printable"},
      {"ASCII line of 77, qp off", "qp=0", long_ascii + "\n", "8bit"},
      {"qp=0 hidden behind a blank", "qp=0 html=only", "Grüß dich\n", "quoted-printable"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    // The option field is written here in lower case and elsewhere in mixed case, and both are
    // read.
    built b = make(kFrom + "To: bo@example.org\nx-quillheron-options: " + c.options + "\n\n" + c.text);
    EXPECT_EQ(b.error, "") << c.what;
    EXPECT_TRUE(has_line(b.message, "Content-Transfer-Encoding: " + c.encoding)) << c.what << "\n" << b.message;
    made.push_back(b.message);
  }
  // Whatever transfer encoding was chosen, the decoded part equals the text that went in.
  std::vector<compose_test::ReadBack> backs = compose_test::read_back_all(made);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Case& c = cases[i];
    const compose_test::ReadBack& back = backs[i];
    EXPECT_EQ(back.tree, "text/plain") << c.what;
    ASSERT_EQ(back.parts.size(), 1u) << c.what;
    EXPECT_EQ(back.parts[0].content, c.text) << c.what;
  }
}

// html=only with HTML gives a single text/html part, and falls back to text/plain when there is no
// HTML. Without the option, HTML makes an alternative.
TEST_F(Assembly, HtmlAlternativeAndHtmlOnly) {
  struct Case {
    const char* what;
    std::string options, html, tree;
  } cases[] = {
      {"text and HTML", "", "<p>Hi</p>", "multipart/alternative(text/plain,text/html)"},
      {"HTML only", "html=only", "<p>Hi</p>", "text/html"},
      {"HTML only without HTML", "html=only", "", "text/plain"},
      {"no HTML", "", "", "text/plain"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    built b = make(kFrom + "To: bo@example.org\nX-QuillHeron-Options: " + c.options + "\n\nHi\n", c.html);
    EXPECT_EQ(b.error, "") << c.what;
    made.push_back(b.message);
  }
  std::vector<compose_test::ReadBack> backs = compose_test::read_back_all(made);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Case& c = cases[i];
    const compose_test::ReadBack& back = backs[i];
    ASSERT_FALSE(back.parts.empty()) << c.what;
    EXPECT_EQ(back.tree, c.tree) << c.what;
    EXPECT_EQ(back.defects, 0) << c.what;
    // The last part holds the HTML when there is any, else the sheet's body.
    EXPECT_EQ(back.parts.back().content, c.html.empty() ? "Hi\n" : c.html) << c.what;
  }
}

// Attached entries are separated by ';', with surrounding blanks and empty entries dropped. Each
// part is named by its path's last component, and its type comes from the suffix regardless of
// case. textbody=1 inlines a text file after a blank line. enc=uu appends uuencode blocks to the
// text, also when HTML makes an alternative.
TEST_F(Assembly, AttachmentsAsPartsInlinedOrUuencoded) {
  std::string png = "\x89PNG\r\n\x1a\n" + all_bytes(200);
  std::string png_path = file("pic.png", png);
  std::string note_path = file("Note.TXT", "a note\n");
  std::string upper_path = file("REPORT.PDF", "%PDF");
  // 46 bytes fill one 45-byte uuencode line, whose length character is M, and leave one byte for a
  // second line.
  std::string odd_path = file("data.bin", all_bytes(46));
  // This name holds an ESC and a vertical tab, and is expected back as "a b c.pdf".
  std::string control_path = file("a\x1b" "b\x0b" "c.pdf", "%PDF");
  struct Case {
    const char* what;
    std::string options, attached, html, tree;
    std::vector<std::string> names;
    std::string body_has;
  } cases[] = {
      {"upper-case suffix, trailing ; and blanks", "", "  " + upper_path + " ;" + odd_path + " ; ", "",
       "multipart/mixed(text/plain,application/pdf,application/octet-stream)", {"", "REPORT.PDF", "data.bin"}, "Body"},
      {"textbody: the text file inlined, the image a part", "textbody=1", note_path + ";" + png_path, "",
       "multipart/mixed(text/plain,image/png)", {"", "pic.png"}, "Body\n\na note\n"},
      {"uu: no mixed, a block per file", "enc=uu", png_path + ";" + note_path, "", "text/plain", {""},
       "Body\n\nbegin 644 pic.png\n"},
      {"control bytes of a file name are blanked", "", control_path, "", "multipart/mixed(text/plain,application/pdf)",
       {"", "a b c.pdf"}, "Body"},
      {"uu with HTML: blocks inside the text part", "enc=uu", odd_path, "<p>Body</p>",
       "multipart/alternative(text/plain,text/html)", {"", ""}, "Body\n\nbegin 644 data.bin\nM"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    built b = make(kFrom + "To: bo@example.org\nattached: " + c.attached + "\nX-QuillHeron-Options: " + c.options +
                       "\n\nBody\n",
                   c.html);
    EXPECT_EQ(b.error, "") << c.what;
    made.push_back(b.message);
  }
  // One more message with default options follows the table, so the last ReadBack shows both files
  // decoded whole as MIME parts.
  made.push_back(make(kFrom + "To: bo@example.org\nAttached: " + png_path + ";" + odd_path + "\n\nBody\n").message);
  std::vector<compose_test::ReadBack> backs = compose_test::read_back_all(made);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const compose_test::ReadBack& back = backs[i];
    EXPECT_EQ(back.tree, c.tree) << c.what;
    EXPECT_EQ(back.defects, 0) << c.what;
    ASSERT_EQ(back.parts.size(), c.names.size()) << c.what;
    for (std::size_t n = 0; n < c.names.size(); ++n) EXPECT_EQ(back.parts[n].name, c.names[n]) << c.what << n;
    // rfind at position 0 tests whether the first part's content starts with body_has.
    EXPECT_EQ(back.parts[0].content.rfind(c.body_has, 0), 0u) << c.what << "\n" << back.parts[0].content;
  }
  // The bytes of each file come back whole.
  const compose_test::ReadBack& back = backs.back();
  ASSERT_EQ(back.parts.size(), 3u);
  EXPECT_EQ(back.parts[1].content, png);
  EXPECT_EQ(back.parts[2].content, all_bytes(46));
}

// Any bad Attached entry refuses the whole message, with an error naming the path. Directories and
// FIFOs count as no such file, so opening a pipe never blocks the build. One byte past
// max_attachment is too large in either encoding, while exactly max_attachment reads in full.
TEST_F(Assembly, UnreadableAttachmentsRefuseTheMessage) {
  std::string good = file("ok.txt", "ok");
  std::string big = dir / "big.bin";
  // Resizing an empty file makes it sparse, so the size is reached without writing data.
  std::filesystem::resize_file(file("big.bin", ""), mail_compose::max_attachment + 1);
  std::string limit = dir / "limit.bin";
  std::filesystem::resize_file(file("limit.bin", ""), mail_compose::max_attachment);
  std::string locked = file("locked.pdf", "x");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  std::string fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string attached, options, error;
  } cases[] = {
      {"directory", good + ";" + dir.path(), "", "Cannot attach, no such file: " + dir.path()},
      {"missing", dir / "gone.pdf", "", "Cannot attach, no such file: " + dir / "gone.pdf"},
      {"a FIFO is not waited on", fifo, "", "Cannot attach, no such file: " + fifo},
      {"missing, inlined", dir / "gone.txt", "textbody=1", "Cannot attach, no such file: " + dir / "gone.txt"},
      {"above 64 MiB", big, "", "Attachment too large: " + big},
      {"above 64 MiB, uuencoded", big, "enc=uu", "Attachment too large: " + big},
      {"no read permission", locked, "", ::geteuid() == 0 ? "" : "Cannot read " + locked},
  };
  for (const Case& c : cases) {
    built b = make(kFrom + "To: bo@example.org\nAttached: " + c.attached + "\nX-QuillHeron-Options: " + c.options +
                   "\n\nBody\n");
    EXPECT_EQ(b.error, c.error) << c.what;
    // A message is made exactly when no error is given.
    EXPECT_EQ(b.message.empty(), !c.error.empty()) << c.what;
  }
  mail_compose::file_bytes exact = mail_compose::read_file(limit);
  EXPECT_EQ(exact.error, "");
  EXPECT_EQ(exact.bytes.size(), mail_compose::max_attachment);
}

// type_of goes by the suffix regardless of case. Unknown suffixes and names without a dot give
// application/octet-stream, while ".txt" alone counts as a suffix. simple keeps what follows the
// last slash, which is empty for a path ending in one.
TEST(AttachmentNames, TypeBySuffixAndSimpleName) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.txt", "text/plain"},        {"A.PDF", "application/pdf"}, {"x.png", "image/png"},
      {"x.JPG", "image/jpeg"},        {"x.jpeg", "image/jpeg"},     {"x.gif", "image/gif"},
      {"x.zip", "application/zip"},   {"key.asc", "application/pgp-keys"},
      {"x.tar", "application/octet-stream"}, {"txt", "application/octet-stream"}, {"", "application/octet-stream"},
      {".txt", "text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_compose::type_of(c.name), c.type) << c.name;
  EXPECT_EQ(mail_compose::simple("/home/u/Grüße.pdf"), "Grüße.pdf");
  EXPECT_EQ(mail_compose::simple("plain.pdf"), "plain.pdf");
  EXPECT_EQ(mail_compose::simple("dir/"), "");
}

// The first failing check names the error. A bad address comes before a missing From address, even
// when the From is also bad. Within the address checks, the last refused item is named. A draft
// needs no recipient. An encrypted draft is refused for staying in clear, and an encrypted queued
// redirect is refused with redirect_in_clear.
TEST_F(Assembly, RefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::string sheet;
    bool send, encrypt;
    origin_kind origin;
    std::string error;
  } cases[] = {
      {"two bad items: the last named", "From: nobody\nTo: x, bo@example.org\nCc: Just Name\n\n", true, true,
       origin_kind::NONE, "Not an address: Just Name"},
      {"brackets without @", kFrom + "To: Bo <bo>\n\n", true, false, origin_kind::NONE, "Not an address: Bo <bo>"},
      {"From without address", "From: Ann\n\n", false, true, origin_kind::NONE, "The From line has no address"},
      {"empty sheet", "", false, false, origin_kind::NONE, "The From line has no address"},
      {"no recipient", kFrom + "To: , ,\n\n", true, true, origin_kind::NONE, "No recipient"},
      {"encrypted draft", kFrom + "\n", false, true, origin_kind::REDIRECT,
       "An encrypted message cannot be saved: it would stay in clear"},
      {"encrypted redirect", kFrom + "To: bo@example.org\n\n", true, true, origin_kind::REDIRECT,
       std::string(mail_compose::redirect_in_clear)},
      {"draft without recipients", kFrom + "\n", false, false, origin_kind::NONE, ""},
  };
  for (const Case& c : cases) {
    build_input in;
    in.sheet = c.sheet;
    in.send = c.send;
    in.encrypt = c.encrypt;
    in.origin = c.origin;
    // Every case gets a source, so the REDIRECT cases have something to resend.
    in.source = "Subject: s\n\nx\n";
    built b = mail_compose::build(in);
    EXPECT_EQ(b.error, c.error) << c.what;
    EXPECT_EQ(b.message.empty(), !c.error.empty()) << c.what;
  }
}

// After Date, the fields run in a fixed order: From, To, Cc, Bcc, Subject, Message-ID, X-Priority
// when set, MIME-Version and User-Agent. Subject is written empty when the sheet has none, and To
// is folded after each comma.
TEST_F(Assembly, HeaderBlockFields) {
  std::string path = file("a.png", "png");
  std::string sheet = kFrom + "To: Bo <bo@example.org>, cy@example.org\nCc: Jörg <jo@example.org>\nBcc: hid@example.org\n" +
                      "Attached: " + path + "\nX-QuillHeron-Options: priority=2\n\nBody\n";
  built queued = make(sheet);
  built draft = make(sheet, "", false);
  ASSERT_EQ(queued.error, "");
  ASSERT_EQ(draft.error, "");
  std::string head = head_of(queued.message);
  EXPECT_NE(head.find("\nFrom: Ann Sender <ann@example.org>\nTo: Bo <bo@example.org>,\n cy@example.org\n"
                      "Cc: =?UTF-8?B?SsO2cmc=?= <jo@example.org>\nBcc: hid@example.org\nSubject: \nMessage-ID: <"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("@example.org>\nX-Priority: 2\nMIME-Version: 1.0\nUser-Agent: QuillHeron\n"), std::string::npos)
      << head;
  EXPECT_EQ(head.rfind("Date: ", 0), 0u);
  // The expected tail is 24 characters long, so it must start exactly 24 characters before the
  // id's end.
  EXPECT_EQ(mail_header::field(queued.message, "message-id").find(".quillheron@example.org>"),
            mail_header::field(queued.message, "message-id").size() - 24);
  // Only a draft names its files, so that it can be opened again.
  EXPECT_EQ(mail_header::field(queued.message, "x-quillheron-attached"), "");
  EXPECT_EQ(mail_header::field(draft.message, "x-quillheron-attached"), path);
  // The draft names its file and still carries the attachment as a part.
  EXPECT_EQ(compose_test::read_back(draft.message).tree, "multipart/mixed(text/plain,image/png)");

  // Each of these priority values leaves X-Priority out, 3 included, while 2 above is written.
  for (const char* priority : {"3", "0", "12", " ", "1 2"}) {
    built b = make(kFrom + "To: bo@example.org\nX-QuillHeron-Options: priority=" + priority + "\n\n");
    EXPECT_EQ(b.message.find("X-Priority"), std::string::npos) << priority;
  }
}

// Encoded words cannot be folded: each must end within 78 characters on the
// line it starts, after the field's name or a parameter's, and a quoted
// display name goes without its quotes.
TEST_F(Assembly, EncodedWordsKeepHeaderLinesTo78) {
  std::string umlauts;
  // 40 two-byte characters make 80 bytes, so the name, the subject and the file name each need
  // more than one encoded word.
  for (int i = 0; i < 40; ++i) umlauts += "\xc3\xbc";
  std::string path = file(umlauts + ".pdf", "%PDF");
  const std::string name = "M\xc3\xbcller, Hans " + umlauts;
  std::string sheet = "From: \"" + name + "\" <ann@example.org>\nTo: \"" + name +
                      "\" <bo@example.org>, \"Zo\xc3\xab \\\"Z\\\"\" <z@example.org>\nSubject: " + umlauts +
                      "\nAttached: " + path + "\n\nBody\n";
  built sent = make(sheet);
  ASSERT_EQ(sent.error, "");
  build_input in;
  in.sheet = sheet;
  in.send = true;
  // A redirect of the same sheet writes Resent-From with the same long name, so its encoded words
  // are held to the same limit.
  in.origin = origin_kind::REDIRECT;
  in.source = "From: o@example.net\nTo: a@example.org\nSubject: s\n\nbody\n";
  built redirected = mail_compose::build(in);
  ASSERT_EQ(redirected.error, "");
  for (const built* b : {&sent, &redirected}) {
    // Every line of either message containing =?, body included, must fit in fold_line characters.
    for (std::size_t start = 0, end; start < b->message.size(); start = end + 1) {
      end = b->message.find('\n', start);
      if (end == std::string::npos) end = b->message.size();
      std::string_view line = std::string_view(b->message).substr(start, end - start);
      if (line.find("=?") != std::string_view::npos) {
        EXPECT_LE(line.size(), mail_compose::fold_line) << line;
      }
    }
  }
  std::string head = head_of(sent.message);
  // Decoding the header gives the name back as typed, and the escaped quotes of the second name
  // come back as plain quotes.
  EXPECT_EQ(mail_header::who(mail_header::field(head, "from")), name);
  EXPECT_EQ(mail_header::shown_addresses(mail_header::field(head, "to")),
            name + " <bo@example.org>, Zo\xc3\xab \"Z\" <z@example.org>");
  EXPECT_EQ(mail_header::who(mail_header::field(head_of(redirected.message), "resent-from")), name);
  compose_test::ReadBack back = compose_test::read_back(sent.message);
  EXPECT_EQ(back.subject, umlauts);
  EXPECT_EQ(back.defects, 0);
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[1].name, umlauts + ".pdf");
}

// In-Reply-To takes the source's Message-ID, and References takes the source's References followed
// by that id, with folded lines joined by a blank. Without a usable Message-ID both are left out.
// A forward sets neither. Control bytes are removed from the ids before they are written.
TEST_F(Assembly, RepliesReferToTheirSource) {
  struct Case {
    const char* what;
    origin_kind origin;
    std::string source, in_reply_to, references;
  } cases[] = {
      {"reply, no References", origin_kind::REPLY, "Message-ID: <m1@x>\nSubject: s\n\nbody\n", "<m1@x>", "<m1@x>"},
      {"reply with References", origin_kind::REPLY, "References: <r0@x>\n <r1@x>\nMessage-ID: <m2@x>\n\nb\n",
       "<m2@x>", "<r0@x> <r1@x> <m2@x>"},
      {"reply to a message without Message-ID", origin_kind::REPLY, "References: <r0@x>\n\nb\n", "", ""},
      {"forward", origin_kind::FORWARD, "Message-ID: <m3@x>\n\nb\n", "", ""},
      {"control bytes of the source stay out", origin_kind::REPLY, std::string("Message-ID: <m4\r@x>\x01\n\nb\n"),
       "<m4@x>", "<m4@x>"},
      // No line could carry an id that long: it is left out, not sent broken.
      {"a reference too long for any line", origin_kind::REPLY,
       "References: <r0@x>\n <" + std::string(1000, 'r') + "@x>\nMessage-ID: <m5@x>\n\nb\n", "<m5@x>", "<r0@x> <m5@x>"},
      {"a Message-ID too long for any line", origin_kind::REPLY,
       "References: <r0@x>\nMessage-ID: <" + std::string(1000, 'm') + "@x>\n\nb\n", "", ""},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    build_input in;
    std::string sheet = kFrom + "To: bo@example.org\nSubject: Re: s\n\nreply\n";
    in.sheet = sheet;
    in.send = true;
    in.origin = c.origin;
    in.source = c.source;
    built b = mail_compose::build(in);
    ASSERT_EQ(b.error, "") << c.what;
    std::string head = head_of(b.message);
    EXPECT_EQ(mail_header::field(head, "in-reply-to"), c.in_reply_to) << c.what;
    EXPECT_EQ(mail_header::field(head, "references"), c.references) << c.what;
    EXPECT_EQ(head.find("In-Reply-To") != std::string::npos, !c.in_reply_to.empty()) << c.what;
    // Every header byte must be a newline or at least a space, so no CR or control byte from the
    // source gets through.
    for (char byte : head) EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 32) << c.what;
    for (std::size_t start = 0, end; start < head.size(); start = end + 1) {
      end = head.find('\n', start);
      EXPECT_LE(end - start, mail_compose::fold_line) << c.what;
    }
    made.push_back(b.message);
  }
  for (const compose_test::ReadBack& back : compose_test::read_back_all(made)) EXPECT_EQ(back.defects, 0);
}

// The Resent fields come first in this order, with the To items folded. The source then follows
// byte for byte, CR LF endings and its Bcc included. The sheet's Subject, body and missing
// Attached file are ignored, and signing changes nothing.
TEST_F(Assembly, RedirectPutsResentFieldsBeforeTheUnchangedSource) {
  const std::string source = "From: Orig <o@example.net>\r\nTo: ann@example.org\r\nBcc: secret@example.net\r\n"
                             "Subject: Original\r\n\r\nUntouched body\r\n";
  struct Case {
    const char* what;
    std::string recipients;
    std::vector<std::string> fields;
  } cases[] = {
      {"To empty, Cc and Bcc set", "To:\nCc: Cy <cy@example.org>\nBcc: dee@example.org\n",
       {"Resent-Date", "Resent-From: Ann Sender <ann@example.org>", "Resent-To: ",
        "Resent-Cc: Cy <cy@example.org>", "Resent-Bcc: dee@example.org", "Resent-Message-ID"}},
      {"two To addresses", "To: bo@example.org, Cy <cy@example.org>\n",
       {"Resent-Date", "Resent-From: Ann Sender <ann@example.org>", "Resent-To: bo@example.org,",
        " Cy <cy@example.org>", "Resent-Message-ID"}},
  };
  for (const Case& c : cases) {
    for (bool sign : {false, true}) {
      build_input in;
      std::string sheet = kFrom + c.recipients + "Subject: ignored\nAttached: /nonexistent\n\nignored\n";
      in.sheet = sheet;
      in.send = true;
      in.origin = origin_kind::REDIRECT;
      in.source = source;
      in.sign = sign;  // a redirect leaves unsigned
      built b = mail_compose::build(in);
      ASSERT_EQ(b.error, "") << c.what;
      // at moves one line per expected field, so each field must be exactly the next line. Date
      // and Message-ID are checked by prefix only, since their values vary.
      std::size_t at = 0;
      for (const std::string& field : c.fields) {
        std::size_t end = b.message.find('\n', at);
        ASSERT_NE(end, std::string::npos) << c.what;
        std::string line = b.message.substr(at, end - at);
        if (field == "Resent-Date" || field == "Resent-Message-ID") EXPECT_EQ(line.rfind(field + ": ", 0), 0u) << c.what << line;
        else EXPECT_EQ(line, field) << c.what;
        at = end + 1;
      }
      // Everything after the Resent block is the source, unchanged.
      EXPECT_EQ(b.message.substr(at), source) << c.what;
      EXPECT_NE(mail_header::field(b.message, "resent-message-id").find(".quillheron@example.org>"),
                std::string::npos);
    }
  }
}

// Every entity and body part takes its token, used or not: the Message-ID's
// counter, the entity's and the body part's follow each other.
TEST_F(Assembly, EveryEntityAndBodyPartTakesAToken) {
  // With HTML, three tokens are taken in a row: the Message-ID's, the outer entity's and the
  // alternative body part's. So the boundary's counter is two past the id's.
  built b = make(kFrom + "To: bo@example.org\n\nx\n", "<p>x</p>");
  ASSERT_EQ(b.error, "");
  auto counter = [](const std::string& token) { return std::stol(token.substr(token.rfind('.') + 1)); };
  std::string id = mail_header::field(b.message, "message-id");
  // The id's token lies between '<' and the fixed tail.
  std::string id_token = id.substr(1, id.find(".quillheron@") - 1);
  std::size_t alt = b.message.find("boundary=\"=_qh_alt_");
  ASSERT_NE(alt, std::string::npos);
  // 19 is the length of boundary="=_qh_alt_, so the substring is the token up to the closing
  // quote.
  std::string alt_token = b.message.substr(alt + 19, b.message.find('"', alt + 19) - alt - 19);
  EXPECT_EQ(counter(alt_token), counter(id_token) + 2);
}

}  // namespace

namespace {

// Five files of 60 MiB (sparse: no disk is used) make a message past what
// sending takes once base64 has grown them by a third.
TEST_F(Assembly, QueuedMessagesPastTheSendingLimitAreRefusedBeforeReading) {
  // 60 MiB is 60 shifted left by 20.
  constexpr std::size_t kSixty = std::size_t{60} << 20;
  // A missing file first: reading would stop there at once with its own
  // error, so the size error shows that the check came before any read.
  std::string attached = dir / "missing.pdf" + ";";
  for (int i = 0; i < 5; ++i) {
    std::string path = dir / ("big" + std::to_string(i) + ".bin");
    std::filesystem::resize_file(file("big" + std::to_string(i) + ".bin", ""), kSixty);
    attached += path + ";";
  }
  std::string sheet = kFrom + "To: bo@example.org\nAttached: " + attached + "\n\nBody\n";
  // The queued build returns too_large with no message, although the first file named is missing.
  built queued = make(sheet);
  EXPECT_EQ(queued.error, mail_compose::too_large);
  EXPECT_EQ(queued.message, "");
  // A draft has no such limit: it gets as far as the missing file.
  built draft = make(sheet, "", false);
  EXPECT_EQ(draft.error, "Cannot attach, no such file: " + dir / "missing.pdf");

  struct Case {
    const char* what;
    std::string options;
    std::size_t largest;
    bool refused;
  } cases[] = {
      // 3,000 bytes are 4,000 characters of base64 on 53 lines.
      {"base64 growth counts", "", 3000 + 4000 + 52 - 1, true},
      {"just within", "", 3000 + 4000 + 52 + 200, false},
      {"uuencoded growth counts", "enc=uu", 3000 + 3000 / 45 * 62 - 1, true},
      {"inlined text counts as it is", "textbody=1", 3000 + 3000 - 1, true},
  };
  std::string note = file("note.txt", std::string(3000, 'n'));
  for (const Case& c : cases) {
    // entity builds from a 3000-byte body and the 3000-byte note, and refuses with too_large when
    // its estimate exceeds flags.largest. For uu the estimate counts 3000/45, which is 66 in
    // integer division, lines of 62 characters each.
    mail_compose::entity_flags flags;
    flags.uu = c.options == "enc=uu";
    flags.textbody = c.options == "textbody=1";
    flags.largest = c.largest;
    built made = mail_compose::entity(std::string(3000, 'b'), "", note, flags);
    EXPECT_EQ(made.error, c.refused ? std::string(mail_compose::too_large) : "") << c.what;
  }
}

// Files of /proc say they are empty and still hold bytes: small ones, and
// the environment of a child given far more than one step of reading.
TEST_F(Assembly, FilesThatReportNoSizeAreReadToTheEnd) {
  std::vector<std::string> variables;
  std::string environ_bytes;
  for (char name : {'A', 'B', 'C'}) {
    // Each variable is 100,000 bytes, so the child's environ is far larger than any single read
    // step.
    variables.push_back(std::string(1, name) + "=" + std::string(100'000, name));
    environ_bytes += variables.back() + '\0';
  }
  std::vector<char*> envp;
  // envp points into the strings in variables, which must stay alive while posix_spawn copies
  // them.
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t child = 0;
  // The sleep keeps the child alive while its environ is read. The child is killed and reaped at
  // the end.
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, envp.data()), 0);
  // Until the child has run exec, its environ is not the one given.
  auto exec_done = [&] {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
    std::string command;
    std::getline(in, command, '\0');
    return command == sleep_path;
  };
  // This polls up to 1000 times with 10 ms between tries, about ten seconds in all.
  for (int tries = 0; tries < 1000 && !exec_done(); ++tries) ::usleep(10'000);
  ASSERT_TRUE(exec_done());
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/proc/self/cmdline", ""},
      {"/proc/self/environ", ""},
      {"/proc/" + std::to_string(child) + "/environ", environ_bytes},
  };
  for (Case& c : cases) {
    if (c.expected.empty()) {
      // For the test's own files, an ifstream reads the expected bytes to end of file, whatever
      // size the file reports.
      std::ifstream in(c.path, std::ios::binary);
      c.expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // An empty expectation would make the comparison pass trivially, so it stops the case.
    ASSERT_FALSE(c.expected.empty()) << c.path;
    mail_compose::file_bytes read = mail_compose::read_file(c.path);
    EXPECT_EQ(read.error, "") << c.path;
    EXPECT_EQ(read.bytes, c.expected) << c.path;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A bare CR or a NUL reaches the wire only encoded, whatever the options say.
TEST_F(Assembly, TextPartsWithBareCrOrNulAreEncoded) {
  // Each case must come out quoted-printable and pass mail_send::prepare with no problem. It must
  // decode to the sheet's body, followed for an inlined file by a blank line and the file's bytes.
  struct Case {
    const char* what;
    std::string options, file_bytes, body;
  } cases[] = {
      {"a .txt with a bare CR inlined", "textbody=1", "one\rtwo\n", "Body\n"},
      {"a .txt with a NUL inlined", "textbody=1", std::string("a\0b\n", 4), "Body\n"},
      {"qp off does not send them raw", "textbody=1;qp=0", std::string("x\r\0y\n", 5), "Body\n"},
      {"a NUL in the sheet's body", "", "", std::string("Bo\0dy\n", 6)},
      {"a CR at the very end", "textbody=1", "end\r", "Body\n"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    // A case without file bytes names no attachment.
    std::string attached = c.file_bytes.empty() ? "" : file("part.txt", c.file_bytes);
    built b = make(kFrom + "To: bo@example.org\nAttached: " + attached + "\nX-QuillHeron-Options: " + c.options +
                   "\n\n" + c.body);
    ASSERT_EQ(b.error, "") << c.what;
    EXPECT_TRUE(has_line(b.message, "Content-Transfer-Encoding: quoted-printable")) << c.what;
    mail_send::send_form form = mail_send::prepare(b.message);
    EXPECT_EQ(form.problem, "") << c.what;
    made.push_back(b.message);
  }
  std::vector<compose_test::ReadBack> backs = compose_test::read_back_all(made);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(backs[i].parts.size(), 1u) << c.what;
    std::string expected = c.body + (c.file_bytes.empty() ? "" : "\n" + c.file_bytes);
    EXPECT_EQ(backs[i].parts[0].content, expected) << c.what;
  }
}

// A queued redirect resends the source as it is, so a bare CR or a NUL in it refuses the build
// with source_cannot_go. CR LF pairs pass, and prepare accepts the result. As a draft, each of
// these sources builds without error.
TEST_F(Assembly, RedirectingASourceThatCannotGo) {
  struct Case {
    const char* what;
    std::string source;
    bool refused;
  } cases[] = {
      {"a bare CR in the body", "From: o@example.net\nSubject: s\n\nbody\rmore\n", true},
      {"a NUL in the header", std::string("From: o@example.net\nSubject: a") + '\0' + "b\n\nbody\n", true},
      {"CR LF line ends", "From: o@example.net\r\nSubject: s\r\n\r\nbody\r\n", false},
  };
  for (const Case& c : cases) {
    build_input in;
    std::string sheet = kFrom + "To: bo@example.org\n\n";
    in.sheet = sheet;
    in.origin = origin_kind::REDIRECT;
    in.source = c.source;
    in.send = true;
    built queued = mail_compose::build(in);
    EXPECT_EQ(queued.error, c.refused ? std::string(mail_compose::source_cannot_go) : "") << c.what;
    if (!c.refused) {
      EXPECT_EQ(mail_send::prepare(queued.message).problem, "") << c.what;
    }
    in.send = false;
    EXPECT_EQ(mail_compose::build(in).error, "") << c.what;
  }
}

// A quote in a file name must not end the parameter and add one of its own.
TEST_F(Assembly, QuotesInAttachmentNamesAreEscaped) {
  // A quote or backslash in the name, also next to non-ASCII bytes, must be escaped so that Python
  // reads back the exact name and finds no added parameter.
  const std::string names[] = {"a.pdf\" name=\"evil.exe", "back\\slash.pdf", "\"\".pdf", "Gr\xc3\xbc\"\xc3\x9f" "e.pdf"};
  std::vector<std::string> made;
  for (const std::string& name : names) {
    built b = make(kFrom + "To: bo@example.org\nAttached: " + file(name, "%PDF") + "\n\nBody\n");
    ASSERT_EQ(b.error, "") << name;
    made.push_back(b.message);
  }
  std::vector<compose_test::ReadBack> backs = compose_test::read_back_all(made);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    ASSERT_EQ(backs[i].parts.size(), 2u) << names[i];
    EXPECT_EQ(backs[i].parts[1].name, names[i]);
    EXPECT_EQ(backs[i].parts[1].content, "%PDF") << names[i];
    EXPECT_EQ(backs[i].defects, 0) << names[i];
  }
}

}  // namespace
