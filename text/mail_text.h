#pragma once
// Small pure operations over raw message text: searching, trimming, short
// numbers, UTF-8 checking with the whole-text Latin-1 fallback, addresses and
// display names, header parameters, dates, MIME marker lines, RFC 2047 words
// and HTML to text.
//
// Positions are 0-based offsets into the text given; `not_found` marks a
// failed search. Ranges come back as views into the text given and live as
// long as it does; an empty view is an empty range. Operations that produce
// text append to a caller string and never cut their output short. Nothing
// here keeps state, and malformed input only degrades the result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mail_text {

inline constexpr std::size_t not_found = std::string_view::npos;

// First position at or after `start` holding `byte`, else not_found.
std::size_t find(std::string_view text, std::size_t start, char byte);
// First position p at or after `start` with `a` at p and `b` at p+1.
std::size_t find_pair(std::string_view text, std::size_t start, char a, char b);
// First position at or after `start` that is not a SPACE; text.size() if none.
std::size_t skip_blanks(std::string_view text, std::size_t start);
// Without leading and trailing SPACE, TAB, CR and LF; then, when at least two
// characters remain and both ends are '"', the text inside that one pair.
std::string_view trim(std::string_view text);

struct Number {
  int value = 0;          // up to four decimal digits
  std::size_t next = 0;   // the position after the digits read
  bool found = false;     // at least one digit was read
};
// Reads up to four digits from `start`: "12345" gives 1234 with next on the 5.
Number number(std::string_view text, std::size_t start);
// Appends `value` in decimal without leading zeros (a single 0 for zero).
void put_number(int value, std::string& out);

// ASCII A-Z lowered; every other byte unchanged.
constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
// True when the text at `pos`, ASCII capitals lowered, equals `name` (given in
// lower case); false when the name does not fit before the end.
bool matches_at(std::string_view text, std::size_t pos, std::string_view name);

// Well-formed by the engine's loose rule: lead bytes C2-DF, E0-EF, F0-F4 with
// 1, 2, 3 continuation bytes 80-BF; overlong three- and four-byte forms and
// encoded surrogates pass. The empty text is valid.
bool valid_utf_8(std::string_view text);
// Appends `source` as UTF-8: unchanged when valid (and not forced), otherwise
// every byte taken as Latin-1. The test is made once for the whole source.
void append(std::string_view source, bool force_latin_1, std::string& out);
// `source` as UTF-8 by the rule of append (never more than twice as long).
std::string to_utf_8(std::string_view source);

// The bare address of an address header value: inside the first "<...>"
// when that holds a character, else the trimmed value when it holds '@',
// else empty.
std::string_view address(std::string_view value);
// The display name: the trimmed text before '<' when not empty, else the
// bare address when not empty, else the trimmed value.
std::string_view who(std::string_view value);
// The value of parameter `name` (lower case) of a header value, empty when
// absent. The name matches as a plain substring ("name" inside "filename");
// a quoted value runs to the next quote not escaped by a backslash,
// untrimmed and with its escapes kept (see `unescaped`), an unquoted one to
// the next ';' and is trimmed.
std::string_view param(std::string_view value, std::string_view name);
// A quoted string's content with each backslash escape replaced by the byte
// it quotes.
std::string unescaped(std::string_view quoted);

// A Date header value read as day, month name, year, hour and minute in the
// message's own zone.
struct Date {
  // minute + 60 hour + 1440 day + 44640 month + 535680 year; orders dates of
  // one zone, 0 for an unreadable date.
  std::int64_t key = 0;
  std::array<char, 24> text{};  // "h:mm AM d/m/yy", at most 17 bytes
  std::size_t length = 0;       // 0 for an unreadable date
  std::string_view display() const { return {text.data(), length}; }
};
Date parse_date(std::string_view value);

// A MIME marker line found by next_mark.
struct Mark {
  bool found = false;
  std::size_t line = 0;   // first character of the marker line
  std::size_t next = 0;   // start of the line after it (text.size() if none)
  bool closing = false;   // the line is the marker followed by "--"
};
// The first line at or after `start` (taken as a line start) that begins
// with `marker` once trailing SPACE, TAB and CR are ignored. Not found: both
// positions equal `start`.
Mark next_mark(std::string_view text, std::string_view marker, std::size_t start);

// Appends `text` with its RFC 2047 encoded words decoded, as UTF-8. Only the
// charset "utf-8" is taken as UTF-8; every other charset is read as Latin-1.
// A malformed word ends decoding with the raw rest appended.
void decode_words(std::string_view text, std::string& out);

// Appends the readable text of an HTML body (UTF-8): tags dropped, <br>, <p>,
// </p> and <tr> made line breaks, style and script elements skipped, input
// line breaks dropped, character references decoded. Never longer than the
// input.
void strip_tags(std::string_view html, std::string& out);

// One entry of the HTML entity tables: a name blank-padded to six bytes and
// its code point (0 for the names that produce nothing).
struct named {
  char name[6];
  int code;
};
// The HTML 4 Latin-1 names, code points 160 to 255 in order.
extern const std::array<named, 96> latin_names;
// The further names, searched after latin_names.
extern const std::array<named, 46> other_names;

}  // namespace mail_text
