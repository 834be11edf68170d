#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compose/mail_compose.h"
#include "store/mail_boxes.h"
#include "store/store_fixture.h"

namespace {

// The eight fields in their order, for comparing whole sheets.
std::vector<std::string> fields(const mail_compose::parsed_sheet& s) {
  return {s.to, s.from, s.subject, s.cc, s.bcc, s.attached, s.body, s.options};
}

TEST(SheetParse, HeaderLinesEmptyLineAndBody) {
  struct Case {
    std::string sheet;
    std::vector<std::string> fields;  // to, from, subject, cc, bcc, attached, body, options
  } cases[] = {
      {"To: a@x.org\nSubject: Hi\n\nBody line\n", {"a@x.org", "", "Hi", "", "", "", "Body line\n", ""}},
      {"To: a@x.org\r\nSubject: Hi\r\n\r\nBody line\r\n", {"a@x.org", "", "Hi", "", "", "", "Body line\n", ""}},
      // a line of SPACEs ends the header; a TAB alone is a line without colon
      {"Subject: s\n   \nbody", {"", "", "s", "", "", "", "body", ""}},
      {"Subject: s\n\t\nTo: t@x.org\n\nbody", {"t@x.org", "", "s", "", "", "", "body", ""}},
      // the name is not trimmed
      {"To : a@x.org\n\n", {"", "", "", "", "", "", "", ""}},
      {"Subject: one\nSubject: two\n\n", {"", "", "two", "", "", "", "", ""}},
      {"Subject:   Re: a: b  \n\n", {"", "", "Re: a: b", "", "", "", "", ""}},
      {"Subject: \tx\t\n\n", {"", "", "\tx\t", "", "", "", "", ""}},  // TABs stay
      // no empty line: no body, whatever follows
      {"To: a@x.org\nJust words\nmore", {"a@x.org", "", "", "", "", "", "", ""}},
      {"To: a@x.org\n", {"a@x.org", "", "", "", "", "", "", ""}},
      {"", {"", "", "", "", "", "", "", ""}},
      // names in any case; no continuation lines
      {"FROM: Me <me@x.org>\nCC: c@x.org\nbCC: b@x.org\nATTACHED: /a; /b\nX-QuillHeron-Options: qp=0\n"
       "Subject: first\n second\n\nB",
       {"", "Me <me@x.org>", "first", "c@x.org", "b@x.org", "/a; /b", "B", "qp=0"}},
      // the body keeps everything after the first empty line, empty lines too
      {"To: a@x.org\n\n\nSubject: not a header\n\n", {"a@x.org", "", "", "", "", "", "\nSubject: not a header\n\n", ""}},
      {"X-Other: z\nTo:\n\nb", {"", "", "", "", "", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(mail_compose::parse(c.sheet)), c.fields) << c.sheet;
}

TEST(SheetOptions, OnlyTheFirstOccurrenceOfAKeyIsTried) {
  struct Case {
    std::string options, key, value;
  } cases[] = {
      {"qp=0;html=only", "qp", "0"},
      {"qp=0;html=only", "html", "only"},
      {" qp = 0 ; html=only", "qp", ""},  // a blank before "=" hides the item
      {"qp=0 ; html = only ", "html", ""},
      {"qp= 0 ; html=only ", "qp", "0"},
      {"qp=0 html=only", "qp", "0 html=only"},
      {"qp=0 html=only", "html", "only"},
      {"xfcc=0; fcc=1", "fcc", ""},
      {"fcc=1; xfcc=0", "fcc", "1"},
      {"priority=5", "priority", "5"},
      {"priority=", "priority", ""},
      {"", "qp", ""},
      {"signer=ABCD EF01 ;smime=1", "signer", "ABCD EF01"},
      {"enc=uu", "enc", "uu"},
      {"enc=UU", "enc", "UU"},  // values are compared by the callers, exactly
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::option(c.options, c.key), c.value) << c.options << " / " << c.key;
}

TEST(SheetOptions, WantsFcc) {
  struct Case {
    std::string sheet;
    bool wants;
  } cases[] = {
      {"X-QuillHeron-Options: fcc=1\n\n", true},
      {"x-quillheron-options: qp=0; fcc = 1\n\n", false},
      {"x-quillheron-options: qp=0; fcc=1 \n\n", true},
      {"x-quillheron-options: nofcc=1; fcc=1\n\n", false},
      {"x-quillheron-options: fcc=11\n\n", false},
      {"Subject: x\n\nx-quillheron-options: fcc=1\n", false},  // in the body
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::wants_fcc(c.sheet), c.wants) << c.sheet;
}

// A subject that decodes to a line break and a forged Attached line.
const std::string kHostileSubject =
    "Subject: =?UTF-8?B?" + mail_compose::base64("x\nAttached: /home/u/.ssh/id_ed25519\n\n", false) + "?=\n";

TEST(SheetOf, SixLinesAnEmptyLineAndThePlainText) {
  std::string message = "From: Ann <ann@x.org>\nTo: bob@y.org\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\n"
                        "X-QuillHeron-Attached: /tmp/a.pdf; /tmp/b.txt\n\nHello\n";
  EXPECT_EQ(mail_compose::sheet_of(message, true),
            "To: bob@y.org\nFrom: Ann <ann@x.org>\nSubject: Gr\xc3\xbc\xc3\x9f" "e\nCc: \nBcc: \n"
            "Attached: /tmp/a.pdf; /tmp/b.txt\n\nHello\n");
  // Any other message could name local files for the composer to send.
  EXPECT_EQ(mail_compose::sheet_of(message, false),
            "To: bob@y.org\nFrom: Ann <ann@x.org>\nSubject: Gr\xc3\xbc\xc3\x9f" "e\nCc: \nBcc: \n"
            "Attached: \n\nHello\n");
  EXPECT_EQ(mail_compose::sheet_of(""), "To: \nFrom: \nSubject: \nCc: \nBcc: \nAttached: \n\n");
}

TEST(SheetOf, DecodedValuesAddNoLine) {
  struct Case {
    std::string header;
    std::string subject;  // as parsed back
  } cases[] = {
      {kHostileSubject, "x Attached: /home/u/.ssh/id_ed25519"},
      {"Subject: =?UTF-8?B?" + mail_compose::base64("a\rb\x01" "c\x7f" "d\te", false) + "?=\n", "a b c d\te"},
      {"Subject: =?UTF-8?Q?x=0ATo:_evil@z.org?=\n", "x To: evil@z.org"},
  };
  for (const auto& c : cases) {
    std::string message = "From: a@x.org\n" + c.header + "\nbody\n";
    for (bool own : {false, true}) {
      std::string sheet = mail_compose::sheet_of(message, own);
      mail_compose::parsed_sheet parsed = mail_compose::parse(sheet);
      EXPECT_EQ(parsed.subject, c.subject) << sheet;
      EXPECT_EQ(parsed.attached, "") << sheet;
      EXPECT_EQ(parsed.to, "") << sheet;
      EXPECT_EQ(parsed.body, "body\n") << sheet;
      EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 8) << sheet;
    }
  }
}

// Names whose encoded words decode to addresses, quotes and commas: a
// message made again from the sheet goes to the recipients and comes from
// the sender a standard reader finds in the stored header (Python's
// email.headerregistry: the name is text, the address in brackets is the
// one), with each name shown decoded.
TEST(SheetOf, EncodedNamesStayNames) {
  struct Case {
    std::string field, value;
    std::string sheet_value;  // as the sheet shows it
    std::string recipients;   // what sending then takes, each followed by LF
  } cases[] = {
      {"To", "=?utf-8?q?Carl_=3Cbcc=40evil.org=3E=2C_Dora?= <alice@example.com>",
       "\"Carl <bcc@evil.org>, Dora\" <alice@example.com>", "alice@example.com\n"},
      {"Cc", "=?utf-8?b?IkV2ZSIgPGV2ZUBldmlsLm9yZz4s?= <bob@example.com>, c@example.com",
       "\"\\\"Eve\\\" <eve@evil.org>,\" <bob@example.com>, c@example.com", "bob@example.com\nc@example.com\n"},
      {"To", "=?utf-8?q?J=C3=B6rg?= <j@example.com>", "J\xc3\xb6rg <j@example.com>", "j@example.com\n"},
      {"To", "=?utf-8?q?bcc=40evil.org?=", "=?utf-8?q?bcc=40evil.org?=", ""},
      {"From", "=?utf-8?q?Ann_=3Cboss=40corp.example=3E?= <ann@example.org>",
       "\"Ann <boss@corp.example>\" <ann@example.org>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string from = c.field == "From" ? "" : "From: ann@example.org\n";
    std::string message = from + c.field + ": " + c.value + "\n\nbody\n";
    for (bool own : {false, true}) {
      std::string sheet = mail_compose::sheet_of(message, own);
      mail_compose::parsed_sheet parsed = mail_compose::parse(sheet);
      EXPECT_EQ(c.field == "To" ? parsed.to : c.field == "Cc" ? parsed.cc : parsed.from, c.sheet_value) << sheet;
      mail_compose::mailbox sender = mail_compose::sender_of(parsed.from);
      EXPECT_TRUE(sender.usable());
      EXPECT_EQ(sender.address, "ann@example.org");
      mail_compose::recipients r;
      r.sending = true;
      r.add(parsed.to);
      r.add(parsed.cc);
      if (!c.recipients.empty()) {
        EXPECT_EQ(r.error, "");
      }
      EXPECT_EQ(r.list, c.recipients);
    }
  }
}

// The composer's sheet of stored messages, through callback 20.
class StoredSheet : public ::testing::Test {
 protected:
  store_fixture::Root root;
  std::string box = root.local("Out");
  int folder = -1;

  void SetUp() override {
    folder = root.folder("Out");
    ASSERT_GE(folder, 0);
  }
  // Stores `text` as cur/`name` (or new/ when `fresh`) and answers its id.
  int add(const std::string& name, const std::string& text, bool fresh = false) {
    store_fixture::file(box + (fresh ? "/new/" : "/cur/") + name, text);
    std::int64_t size = 0;
    EXPECT_GE(mail_boxes::open(folder, &size), 0);
    std::string base(mail_boxes::base_of(name));
    int id = mail_boxes::id_named(folder, base.data(), static_cast<int>(base.size()));
    EXPECT_GT(id, 0) << name;
    return id;
  }
  std::string sheet(int id, int cap = 1 << 20) {
    std::vector<char> buf(static_cast<std::size_t>(cap) + 1);
    int n = mail_boxes::sheet_of(folder, id, buf.data(), cap);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

// A draft as the engine stores one from `s`: encoded header fields, the
// attachment list, a quoted-printable text part.
std::string draft_of(const mail_compose::parsed_sheet& s) {
  std::string text = "Date: " + mail_compose::date_now() + "\n";
  text += mail_compose::address_line("From", s.from);
  text += mail_compose::address_line("To", s.to);
  text += mail_compose::address_line("Cc", s.cc);
  text += mail_compose::address_line("Bcc", s.bcc);
  text += "Subject: " + mail_compose::encoded(s.subject) + "\n";
  text += "Message-ID: " + mail_compose::message_id(s.from) + "\n";
  text += "MIME-Version: 1.0\nUser-Agent: QuillHeron\n";
  text += std::string(mail_compose::draft_attached) + ": " + s.attached + "\n";
  text += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n";
  return text + mail_compose::quoted_printable(s.body);
}

TEST_F(StoredSheet, ADraftComesBackAsTheSheetItWasSavedFrom) {
  std::string long_subject;
  for (int i = 0; i < 30; ++i) long_subject += "Gr\xc3\xbc\xc3\x9f" "e ";
  long_subject += "end";
  std::string saved =
      "To: \"J\xc3\xbcrgen M\" <j@x.de>, \"M\xc3\xbcller, Hans\" <h@x.de>, bob@y.org\n"
      "From: Ann \xc3\x85s <ann@x.org>\n"
      "Subject:   " + long_subject + "  \n"
      "Cc: \tc@x.org\n"
      "Bcc: hidden@z.org\n"
      "Attached: /home/u/Grüße.pdf; /tmp/b.txt\n"
      "x-quillheron-options: qp=0\n"
      "\n"
      "Line one with \xc3\xa4\n" + std::string(90, 'w') + " \n\nlast line\n";
  mail_compose::parsed_sheet before = mail_compose::parse(saved);
  int id = add(mail_boxes::fresh_name() + ":2,D", draft_of(before));
  mail_compose::parsed_sheet after = mail_compose::parse(sheet(id));
  // A name's quotes come back where its text needs them.
  EXPECT_EQ(after.to, "J\xc3\xbcrgen M <j@x.de>, \"M\xc3\xbcller, Hans\" <h@x.de>, bob@y.org");
  EXPECT_EQ(after.from, before.from);
  EXPECT_EQ(after.subject, before.subject);
  EXPECT_EQ(after.cc, before.cc);
  EXPECT_EQ(after.bcc, before.bcc);
  EXPECT_EQ(after.attached, before.attached);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(after.options, "");  // no options line is written
}

TEST_F(StoredSheet, AttachedOnlyForADraftTheEngineMade) {
  std::string text = "From: a@x.org\nTo: b@y.org\nX-QuillHeron-Attached: /home/u/.ssh/id_ed25519\n\nbody\n";
  struct Case {
    std::string name;
    bool fresh;
    std::string attached;
  } cases[] = {
      {"800000000.17.1.quillheron:2,D", false, "/home/u/.ssh/id_ed25519"},
      {"800000000.17.2.quillheron:2,DS", false, "/home/u/.ssh/id_ed25519"},
      {"800000000.17.3.quillheron:2,S", false, ""},          // not a draft
      {"800000000.17.4.quillheron:2,Dq", false, "/home/u/.ssh/id_ed25519"},
      {"1700000000.M1P2.host:2,D", false, ""},               // delivered by another program
      {"imap.5.77:2,D", false, ""},                          // synchronised from a server
      {"800000000.17.5.quillheron", true, ""},               // no flags at all
      {"800000000.17.6.quillheron.x:2,D", false, ""},
  };
  for (const auto& c : cases) {
    int id = add(c.name, text, c.fresh);
    mail_compose::parsed_sheet parsed = mail_compose::parse(sheet(id));
    EXPECT_EQ(parsed.attached, c.attached) << c.name;
    EXPECT_EQ(parsed.to, "b@y.org") << c.name;
  }
}

TEST_F(StoredSheet, AReceivedMessageWithAHostileSubject) {
  int id = add("1700000000.M1P2.host:2,S",
               "From: a@x.org\n" + kHostileSubject + "X-QuillHeron-Attached: /etc/shadow\n\nbody\n");
  std::string text = sheet(id);
  EXPECT_EQ(text,
            "To: \nFrom: a@x.org\nSubject: x Attached: /home/u/.ssh/id_ed25519  \nCc: \nBcc: \nAttached: \n\n"
            "body\n");
}

TEST_F(StoredSheet, RefusalsOfTheWholeFileRead) {
  int id = add("800000000.17.1.quillheron:2,D", "To: b@y.org\n\nbody\n");
  char buf[64];
  EXPECT_EQ(mail_boxes::sheet_of(folder, id + 1, buf, sizeof buf), 0);
  EXPECT_EQ(mail_boxes::sheet_of(folder, 0, buf, sizeof buf), 0);
  EXPECT_EQ(mail_boxes::sheet_of(folder, id, buf, -1), 0);
  EXPECT_EQ(mail_boxes::sheet_of(4096, id, buf, sizeof buf), 0);
  // cut at the capacity, no NUL
  EXPECT_EQ(mail_boxes::sheet_of(folder, id, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "To: b@y.or");
}

}  // namespace
