/*
 * Tests the header functions of mail_header and mail_decode with case tables. They cover where the
 * body starts, how a field is found and unfolded, the quoted-printable and base64 decoders,
 * encoded-word decoding, the 64 KiB read limit, the split of an address field into display name
 * and address, and the blanking of control bytes. Decoders that append get an output already
 * holding "<", so each check shows that they append after existing text and return only the number
 * of bytes they added.
 */
#include "text/mail_header.h"

#include <gtest/gtest.h>

#include <string>

#include "text/mail_decode.h"
#include "text/mail_text.h"

namespace {

using namespace std::string_literals;

// The body starts just past the first empty line. In "A: 1\n\r\n\nb" the first line ends at 4 and
// the line "\r\n" at 5 is empty, so the body starts at 7. With no empty line the body starts at
// the end, which is 9 for "A: 1\nB: 2".
TEST(MailHeader, BodyStartsAfterTheFirstEmptyLine) {
  struct Case {
    std::string message;
    std::size_t body;
  } cases[] = {
      {"A: 1\r\n\r\nbody", 8},
      {"A: 1\n\nb", 6},
      {"A: 1\n\r\n\nb", 7},
      {"\nbody", 1},
      {"\r\nbody", 2},
      {"A: 1\nB: 2", 9},
      {"A: 1\n \nb", 8},  // a blank line holding a SPACE is not empty
      {"A: 1\n\r", 6},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_header::body_start(c.message), c.body) << c.message;
  // line_end answers the index of the '\n' that ends the line starting at the given index, or the
  // text size for the last line.
  EXPECT_EQ(mail_header::line_end("ab\ncd", 0), 2u);
  EXPECT_EQ(mail_header::line_end("ab\ncd", 3), 5u);
}

// The name must start a header line and be followed directly by its colon; case is ignored. The
// first match wins and folded lines are joined. Spaces around the value are trimmed while a
// leading tab stays, a CR inside a line is dropped, and a match past the first empty line is
// ignored.
TEST(MailHeader, FieldIsFoundOnlyAtALineStartInTheHeader) {
  struct Case {
    std::string message, name, value;
  } cases[] = {
      {"Subject: Hello\r\n world\r\n\tagain\r\n\r\nbody", "subject", "Hello world again"},
      {"Subject:\tHello\n\n", "subject", "\tHello"},
      {" Subject: x\n\n", "subject", ""},
      {"Subject : x\n\n", "subject", ""},
      {"From: a\n\nSubject: in the body\n", "subject", ""},
      {"SUBJECT: Up\n\n", "subject", "Up"},
      {"Subject: first\nSubject: second\n\n", "subject", "first"},
      {"Subjects: no\nSubject: yes\n\n", "subject", "yes"},
      {"Subject:   spaced   \n\n", "subject", "spaced"},
      {"X: 1\nSubject: last", "subject", "last"},
      {"Subject: a\r\n\r\n not a fold", "subject", "a"},
      {"Subject: a\n \n\nb", "subject", "a"},
      {"Subject:\n\n", "subject", ""},
      {"Subject: a\rb\n\n", "subject", "ab"},
      {"Subject: \xE9t\xE9\n\n", "subject", "\xE9t\xE9"},  // bytes are not converted
      {"Content-Type: text/plain;\n\tcharset=utf-8\n\n", "content-type", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_header::field(c.message, c.name), c.value) << c.message;
  // find_field gives the raw view from just after the colon to the end of the last folded line,
  // keeping the fold's CR LF and the final CR that field removes.
  EXPECT_EQ(mail_decode::find_field("Subject: x\r\n y\r\n\r\n", "subject"), " x\r\n y\r");
}

// Malformed escapes stay as written. In "==41" the first '=' has no hex digits after it and is
// kept, while the second decodes to 'A'. A soft break "=\n" or "=\r\n" is removed. Only with the
// flag set does '_' become a space, and "=5F" still gives '_'.
TEST(MailHeader, QuotedPrintable) {
  struct Case {
    std::string in;
    bool underscore;
    std::string out;
  } cases[] = {
      {"a=3Db=\nc=ZZ", false, "a=bc=ZZ"},
      {"x=", false, "x="},
      {"=4", false, "=4"},
      {"a=\r\nb", false, "ab"},
      {"=\r", false, "=\r"},
      {"=e9=E9=00", false, "\xE9\xE9\0"s},
      {"==41", false, "=A"},
      {"line\r\nnext", false, "line\r\nnext"},
      {"a_b", false, "a_b"},
      {"a_b=5F", true, "a b_"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    EXPECT_EQ(mail_decode::from_quoted(c.in, c.underscore, out), c.out.size()) << c.in;
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

// Decoding stops at the first '=', so "aGk=Zm9v" gives "hi". Blanks, line breaks and '!' are
// skipped, and a single leftover character such as "Z" yields no byte.
TEST(MailHeader, Base64) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"aGk=Zm9v", "hi"},
      {"aGk", "hi"},
      {"aGVs\r\nbG8=", "hello"},
      {"a G\tk", "hi"},
      {"Zm9v!YmFy", "foobar"},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Z", ""},
      {"////", "\xFF\xFF\xFF"},
      {"AAAA", "\0\0\0"s},
      {"=Zm9v", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    EXPECT_EQ(mail_decode::from_base64(c.in, out), c.out.size()) << c.in;
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

// A "utf-8" word is taken as is unless invalid, in which case it falls back to Latin-1; "utf8"
// without the hyphen is read as Latin-1. A gap of spaces only between two words is dropped, while
// a gap holding a tab is kept. Malformed words stay raw, and literal text between words is
// converted as a stretch of its own.
TEST(MailHeader, EncodedWords) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"=?UTF-8?B?w6k=?= =?utf-8?q?_x?=", "\xC3\xA9 x"},
      {"=?iso-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"=?koi8-r?B?8fc=?=", "\xC3\xB1\xC3\xB7"},
      {"=?us-ascii?q?x=E9?=", "x\xC3\xA9"},
      {"=?utf8?q?=C3=A9?=", "\xC3\x83\xC2\xA9"},  // only "utf-8" is UTF-8
      {"=?utf-8?q?=E9?=", "\xC3\xA9"},           // invalid UTF-8 falls back to Latin-1
      {"=?utf-8?q?a?=   =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= \t=?utf-8?q?b?=", "a \tb"},
      {"=?utf-8?q?a?=x =?utf-8?q?b?=", "ax b"},
      {"=?utf-8?B?w6k=?==?utf-8?q?x?=", "\xC3\xA9x"},
      {"Re: =?utf-8?b?w6k=?= end", "Re: \xC3\xA9 end"},
      {"caf\xE9 =?utf-8?q?x?=", "caf\xC3\xA9 x"},  // each literal stretch is tested alone
      {"=?utf-8?q?a?b?=", "a?b"},
      {"=??q?x?=", "x"},
      {"a =?utf-8?x?y", "a =?utf-8?x?y"},
      {"=?utf-8?q", "=?utf-8?q"},
      {"=?utf-8?", "=?utf-8?"},
      {"=?utf-8?qq?=", "=?utf-8?qq?="},
      {"=?utf-8?q?a?= and =?bad \xE9", "a and =?bad \xC3\xA9"},
      {"no words", "no words"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    mail_text::decode_words(c.in, out);
    EXPECT_EQ(out, "<" + c.out) << c.in;
    // Both entry points must agree: the mail_text form appends to its output, and the mail_header
    // form returns a new string.
    EXPECT_EQ(mail_header::decode_words(c.in), c.out) << c.in;
  }
}

TEST(MailHeader, DecodingReadsOnlyTheFirst64KiB) {
  // An encoded word inside the limit is decoded; the text after it is cut.
  std::string subject = std::string(100, 'x') + "=?utf-8?q?=C3=A9?=" + std::string(69'900, 'y');
  std::string expected = std::string(100, 'x') + "\xC3\xA9" + std::string(65'536 - 100 - 18, 'y');
  // Only the first 65,536 input bytes are read. The 100 'x', the 18-byte word and 65,418 'y' fill
  // exactly that count, so the limit counts input bytes, not output bytes.
  EXPECT_EQ(mail_header::decode_words(subject), expected);

  // A word cut by the limit is malformed and stays raw.
  subject = std::string(65'530, 'a') + "=?utf-8?q?b?=";
  // The 65,530 'a' leave 6 bytes for the 13-byte word, so it is cut to "=?utf-" and the result is
  // the first 65,536 bytes unchanged.
  EXPECT_EQ(mail_header::decode_words(subject), subject.substr(0, 65'536));

  // parse_date: the comma that would skip the first date lies past the limit.
  std::string date = "3 Jun 2024 10:00" + std::string(70'000, ' ') + ", 4 Jul 2025 11:00";
  // The display form is the time, then day/month/two-digit year. The mail_text parser has no such
  // limit, reaches the comma and shows the second date.
  EXPECT_EQ(mail_header::parse_date(date).display(), "10:00 AM 3/6/24");
  EXPECT_EQ(mail_text::parse_date(date).display(), "11:00 AM 4/7/25");
}

TEST(MailHeader, TheAddressIsTakenUndecodedAndOnlyTheNameIsDecoded) {
  struct Case {
    const char* what;
    std::string value, who, address;
  } cases[] = {
      {"encoded name holding an address", "=?utf-8?q?Boss_=3Cboss=40company=2Eexample=3E?= <attacker@evil.example>",
       "Boss <boss@company.example>", "attacker@evil.example"},
      {"encoded word beside the address", "=?utf-8?b?PGJvc3NAY29tcGFueS5leGFtcGxlPg==?= attacker@evil.example",
       "=?utf-8?b?PGJvc3NAY29tcGFueS5leGFtcGxlPg==?= attacker@evil.example",
       "=?utf-8?b?PGJvc3NAY29tcGFueS5leGFtcGxlPg==?= attacker@evil.example"},
      {"encoded bare address", "=?utf-8?q?boss=40company.example?=", "=?utf-8?q?boss=40company.example?=", ""},
      {"encoded name beside empty angle brackets", "=?utf-8?q?boss=40company.example?= <>",
       "=?utf-8?q?boss=40company.example?=", ""},
      {"encoded bare address before a named one", "=?utf-8?q?boss=40company.example?=, Eve <eve@evil.example>",
       "=?utf-8?q?boss=40company.example?=, Eve", "eve@evil.example"},
      {"address partly encoded", "boss=?utf-8?q?=40?=company.example", "boss=?utf-8?q?=40?=company.example", ""},
      {"encoded name only", "=?utf-8?q?J=C3=BCrgen?=", "=?utf-8?q?J=C3=BCrgen?=", ""},
      {"encoded address in angle brackets", "Boss <=?utf-8?q?boss=40company.example?=>", "Boss",
       "=?utf-8?q?boss=40company.example?="},
      {"quoted name holding an address", "\"Boss <boss@company.example>\" <attacker@evil.example>",
       "Boss <boss@company.example>", "attacker@evil.example"},
      {"comment holding an address", "attacker@evil.example (Boss <boss@company.example>)",
       "attacker@evil.example (Boss <boss@company.example>)", "attacker@evil.example (Boss <boss@company.example>)"},
      {"quote never closed", "\"Boss <boss@company.example> <attacker@evil.example>",
       "\"Boss <boss@company.example> <attacker@evil.example>",
       "\"Boss <boss@company.example> <attacker@evil.example>"},
      {"encoded name", "=?utf-8?q?J=C3=BCrgen_M?= <j@example.org>", "J\xC3\xBCrgen M", "j@example.org"},
      {"encoded word in quotes", "\"=?iso-8859-1?q?Ren=E9?=\" <r@x>", "Ren\xC3\xA9", "r@x"},
      {"plain name", "Jane Doe <jane@example.org>", "Jane Doe", "jane@example.org"},
      {"quoted name with a comma", "\"Doe, Jane\" <jane@example.org>", "Doe, Jane", "jane@example.org"},
      {"escaped quote inside quotes", "\"J \\\" <x@y>\" <j@example.org>", "J \\\" <x@y>", "j@example.org"},
      {"comment in the name", "Jane (Sales) <jane@example.org>", "Jane (Sales)", "jane@example.org"},
      {"parenthesis never closed", "Jane :( <jane@example.org>", "Jane :(", "jane@example.org"},
      {"bare address", "j@example.org", "j@example.org", "j@example.org"},
      {"address alone in angle brackets", "<j@example.org>", "j@example.org", "j@example.org"},
      {"two addresses: the first", "Ann <a@example.org>, Bob <b@example.org>", "Ann", "a@example.org"},
      {"group", "Team: a@example.org, b@example.org;", "Team: a@example.org, b@example.org;",
       "Team: a@example.org, b@example.org;"},
      {"empty group", "Undisclosed recipients:;", "Undisclosed recipients:;", ""},
      {"name only", "Nobody", "Nobody", ""},
      {"empty angle brackets", "<>", "<>", ""},
      {"empty", "", "", ""},
  };
  // The address comes from the raw value before any decoding, so an encoded word can put angle
  // brackets or '@' into the display name but never into the address. In these cases a value
  // without a usable angle pair comes back whole from who, and from address only when it holds a
  // raw '@'.
  for (const auto& c : cases) {
    EXPECT_EQ(mail_header::who(c.value), c.who) << c.what;
    EXPECT_EQ(mail_header::address(c.value), c.address) << c.what;
  }
  // A Latin-1 byte such as 0xE9 becomes its two-byte UTF-8 form.
  EXPECT_EQ(mail_header::to_utf_8("caf\xE9"), "caf\xC3\xA9");
}

TEST(MailHeader, BlankingControlsKeepsEveryOtherByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string blanked = mail_header::blank_controls(all);
  ASSERT_EQ(blanked.size(), 256u);
  // Every byte value from 0 to 255 is passed in once. Bytes below 32 and 127 must become a space,
  // all others stay, including 128 to 255, and the length stays 256.
  for (int b = 0; b < 256; ++b) {
    char expected = b < 32 || b == 127 ? ' ' : static_cast<char>(b);
    EXPECT_EQ(blanked[static_cast<std::size_t>(b)], expected) << b;
  }
}

}  // namespace
