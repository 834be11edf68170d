/*
 * Table-driven tests for the text helpers: trimming, short numbers, byte searches, UTF-8 checking
 * and Latin-1 conversion, address and display-name extraction, header parameters, date parsing and
 * boundary marker lines. Each table row gives an input and the exact expected result, so the rows
 * also record edge cases such as empty input, cut-short input and values that are only partly well
 * formed.
 */
#include "text/mail_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Only space, tab, CR and LF are stripped. A quote pair is removed only when both ends are quotes,
// so a single '"' stays, '""' becomes empty, and '"a" "b"' loses only its outer pair.
TEST(MailText, TrimRemovesBlanksThenOnePairOfQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"a b\"  ", "a b"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\t\r\n x \n", "x"},
      {"\x01x\x01", "\x01x\x01"},  // other control characters stay
      {"\"a\" \"b\"", "a\" \"b"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_text::trim(c.in), c.out) << c.in;
}

// number stops after four digits, so "12345" gives 1234 with next at 4. When no digit is found,
// found is false and next stays at start, also when start equals the size.
TEST(MailText, NumberReadsAtMostFourDigits) {
  struct Case {
    std::string text;
    std::size_t start;
    int value;
    std::size_t next;
    bool found;
  } cases[] = {
      {"12345", 0, 1234, 4, true},
      {"x", 0, 0, 0, false},
      {"07:30", 0, 7, 2, true},
      {"07:30", 3, 30, 5, true},
      {"", 0, 0, 0, false},
      {"9", 1, 0, 1, false},
  };
  for (const auto& c : cases) {
    mail_text::Number n = mail_text::number(c.text, c.start);
    EXPECT_EQ(n.value, c.value) << c.text;
    EXPECT_EQ(n.next, c.next) << c.text;
    EXPECT_EQ(n.found, c.found) << c.text;
  }
  std::string out = "x";
  // put_number appends after what out already holds, as the leading "x" shows; the joined result
  // pins the exact digits written for 0, 7, 50 and 9999.
  for (int v : {0, 7, 50, 9999}) mail_text::put_number(v, out);
  EXPECT_EQ(out, "x07509999");
}

TEST(MailText, SearchHelpers) {
  std::string_view text = "ab=?cd";
  EXPECT_EQ(mail_text::find(text, 0, '?'), 3u);
  // A start past the end, as with 99, answers not_found rather than reading out of range.
  EXPECT_EQ(mail_text::find(text, 4, '?'), mail_text::not_found);
  EXPECT_EQ(mail_text::find(text, 99, 'a'), mail_text::not_found);
  // find_pair answers the position of the first byte when the second byte follows it directly;
  // from 3 the "=?" at 2 is already behind.
  EXPECT_EQ(mail_text::find_pair(text, 0, '=', '?'), 2u);
  EXPECT_EQ(mail_text::find_pair(text, 3, '=', '?'), mail_text::not_found);
  EXPECT_EQ(mail_text::skip_blanks("  \tx", 0), 2u);  // SPACE only
  EXPECT_EQ(mail_text::skip_blanks("   ", 1), 3u);
  // matches_at compares a lower-case name without regard to case at any position, and answers
  // false when the text ends before the name does or the position is past the end.
  EXPECT_TRUE(mail_text::matches_at("X-Content-TYPE:", 2, "content-type"));
  EXPECT_FALSE(mail_text::matches_at("Content-Typ", 0, "content-type"));
  EXPECT_FALSE(mail_text::matches_at("abc", 4, "c"));
  EXPECT_EQ(mail_text::lower('Q'), 'q');
  // Only ASCII capitals are lowered; a byte above 127 passes through unchanged.
  EXPECT_EQ(mail_text::lower('\xC9'), '\xC9');
}

// Validity goes by lead byte and continuation count only: C0, C1 and leads from F5 up fail, while
// overlong forms and encoded surrogates pass. The rows with sixteen ASCII bytes check that a plain
// run before a sequence changes neither answer.
TEST(MailText, Utf8ValidityFollowsTheLooseRule) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},
      {"\xE0\x80\x80", true},          // overlong three-byte form passes
      {"\xED\xA0\x80", true},          // encoded surrogate passes
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},                 // cut short by the end
      {"\xE2\x82", false},
      {"\xC3\x41", false},
      {"0123456789abcdef\xC3", false},  // after a run of ASCII
      {"0123456789abcdef\xC3\xA9xyz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_text::valid_utf_8(c.text), c.valid) << c.text;
}

// The choice is made for the whole text: one invalid byte makes every byte count as Latin-1, so
// even a valid pair is re-encoded, and force does the same for valid text. The NUL row uses the s
// suffix so all three bytes stay in the string.
TEST(MailText, ConversionTakesTheWholeTextAsLatin1WhenAnyByteIsInvalid) {
  struct Case {
    std::string in;
    bool force;
    std::string out;
  } cases[] = {
      {"caf\xE9", false, "caf\xC3\xA9"},
      {"\xC3\xA9\xFF", false, "\xC3\x83\xC2\xA9\xC3\xBF"},
      {"\xC3\xA9", false, "\xC3\xA9"},
      {"\xC3\xA9", true, "\xC3\x83\xC2\xA9"},
      {"a\0b"s, false, "a\0b"s},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // Starting with "<" checks that append adds after existing content instead of replacing it.
    std::string out = "<";
    mail_text::append(c.in, c.force, out);
    EXPECT_EQ(out, "<" + c.out) << c.in;
    if (!c.force) {
      EXPECT_EQ(mail_text::to_utf_8(c.in), c.out) << c.in;
    }
  }
}

// address takes the bytes between the first '<' and the next '>', untrimmed, when there are any;
// otherwise the trimmed value if it holds '@'; otherwise it is empty. who prefers the trimmed,
// unquoted name before '<', then the address, then the trimmed value, as the "<>" and '"" <a@b>'
// rows show.
TEST(MailText, AddressAndDisplayName) {
  struct Case {
    std::string value, address, who;
  } cases[] = {
      {"\"Jane Doe\" <jane@example.org>", "jane@example.org", "Jane Doe"},
      {"Jane Doe <jane@example.org>", "jane@example.org", "Jane Doe"},
      {"<jane@example.org>", "jane@example.org", "jane@example.org"},
      {"  jane@example.org  ", "jane@example.org", "jane@example.org"},
      {"Jane", "", "Jane"},
      {"<>", "", "<>"},
      {"\"\" <a@b>", "a@b", "a@b"},
      {"Jane < jane@x >", " jane@x ", "Jane"},
      {"<jane@x", "<jane@x", "<jane@x"},  // no '>': the whole value holds '@'
      {"x <", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail_text::address(c.value), c.address) << c.value;
    EXPECT_EQ(mail_text::who(c.value), c.who) << c.value;
  }
}

// The name matches without regard to case at any position, provided '=' follows directly, so
// "xname=" matches and "name =" does not. Spaces after '=' are skipped. A quoted value runs to its
// closing quote or the end, and a backslash keeps both itself and the next byte. A bare value
// stops at ';'.
TEST(MailText, ParamFindsTheFirstMatchFollowedByEquals) {
  struct Case {
    std::string value, name, out;
  } cases[] = {
      {"attachment; filename=\"a;b.pdf\"", "filename", "a;b.pdf"},
      {"text/plain; xname=v", "name", "v"},  // the character before is not examined
      {"text/plain; name = v", "name", ""},
      {"text/plain; NAME=V", "name", "V"},
      {"a; filename=", "filename", ""},
      {"a; filename=\"open", "filename", "open"},
      {"a; filename=\" spaced \"", "filename", " spaced "},
      {"a; filename=\"a.pdf\\\" name=\\\"evil.exe\"; b=1", "filename", "a.pdf\\\" name=\\\"evil.exe"},
      {"a; filename=\"back\\\\\"; b=1", "filename", "back\\\\"},
      {"a; boundary= \"x y\" ; b=1", "boundary", "x y"},
      {"a; name=v; name=w", "name", "v"},
      {"a; nam=1; name=2", "name", "2"},
      {"attachment; filename*=UTF-8''a.pdf", "filename", ""},
      {"", "name", ""},
      {"name", "name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_text::param(c.value, c.name), c.out) << c.value;
}

// A failed parse gives key 0 and an empty display. Weekday and seconds are optional, the month
// name is matched by its first letters ("JUNE"), and single-digit minutes are padded in the
// display. Day 0 passes, while 32, hour 24 and minute 60 fail.
TEST(MailText, ParseDateGivesKeyAndDisplay) {
  struct Case {
    std::string value;
    std::int64_t key;
    std::string shown;
  } cases[] = {
      {"Tue, 3 Jun 2024 21:05:09 +0200", 1084489745, "9:05 PM 3/6/24"},
      {"3 Jun 2024 00:07", 1084488487, "12:07 AM 3/6/24"},
      {"3 Jun 69 10:00", 1108594680, "10:00 AM 3/6/69"},
      {"1 Jan 70 12:00", 1055336400, "12:00 PM 1/1/70"},
      {"Thu,3 Jun 124 1:02", 66696542, "1:02 AM 3/6/24"},
      {"Tue, 3 JUNE 2024 9:5", 1084489025, "9:05 AM 3/6/24"},
      {"0 Jan 2024 10:00", 1084261560, "10:00 AM 0/1/24"},  // day 0 passes
      // A four-digit year far ahead still orders correctly.
      {"31 Dec 9999 23:59", 5356846079, "11:59 PM 31/12/99"},
      {"Mon, 3 Foo 2024 10:00", 0, ""},
      {"3 Jun 2024 10.00", 0, ""},
      {"32 Jan 2024 10:00", 0, ""},
      {"3 Jun 2024 24:00", 0, ""},
      {"3 Jun 2024 23:60", 0, ""},
      {"3 Jun 2024 10:", 0, ""},
      {"3 Jun 2024", 0, ""},
      {"Jun 2024 10:00", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    mail_text::Date d = mail_text::parse_date(c.value);
    EXPECT_EQ(d.key, c.key) << c.value;
    EXPECT_EQ(d.display(), c.shown) << c.value;
  }
}

// A mark counts only at a line start. line is its position and next is just past its LF, or the
// end of the text. It is closing only when "--" follows and then only blanks and a CR. On a miss,
// line and next both hold start.
TEST(MailText, NextMarkFindsMarkerLines) {
  struct Case {
    std::string text;
    std::size_t start;
    bool found;
    std::size_t line, next;
    bool closing;
  } cases[] = {
      {"x\n--bx\nA", 0, true, 2, 7, false},
      {"--b--  \t\r\nrest", 0, true, 0, 10, true},
      {"--b--x\n", 0, true, 0, 7, false},
      {"--b\r\n", 0, true, 0, 5, false},
      {"a--b\n", 0, false, 0, 0, false},
      {"\n--b", 0, true, 1, 4, false},
      {"--\n-b\n", 0, false, 0, 0, false},
      {"--b\n--b\n", 4, true, 4, 8, false},
      {"x --b\n--b--", 0, true, 6, 11, true},
      {"abc", 2, false, 2, 2, false},
      {"", 0, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    mail_text::Mark m = mail_text::next_mark(c.text, "--b", c.start);
    EXPECT_EQ(m.found, c.found) << c.text;
    EXPECT_EQ(m.line, c.line) << c.text;
    EXPECT_EQ(m.next, c.next) << c.text;
    EXPECT_EQ(m.closing, c.closing) << c.text;
  }
}

}  // namespace
