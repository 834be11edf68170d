/*
 * Byte-level helpers for mail text that mostly return views into their input, so a result lives
 * only as long as that input. They cover searching, trimming, short decimal numbers, checking
 * UTF-8 and converting Latin-1 to it, and pulling addresses, display names and header parameters
 * out of values. They also parse a Date into a sort key plus short display text, find multipart
 * boundary lines, and decode encoded words. decode_words joins mail_decode's base64 and
 * quoted-printable decoders with append(), which picks UTF-8 or Latin-1 by the word's charset.
 */
#include "text/mail_text.h"

#include <string.h>  // memmem

#include <charconv>
#include <cstring>

#include "text/mail_decode.h"

namespace mail_text {

namespace {

// Month m (0 = January) is the three lower-case letters at offset 3*m.
constexpr std::string_view month_table = "janfebmaraprmayjunjulaugsepoctnovdec";

bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// LF is left out because a marker line's end is found by searching for '\n'.
bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

unsigned char byte_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

// Two decimal digits, with a leading zero.
void put_two(int value, std::string& out) {
  // Meant for 0..99: 7 gives "07".
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::size_t find(std::string_view text, std::size_t start, char byte) {
  return text.find(byte, start);
}

std::size_t find_pair(std::string_view text, std::size_t start, char a, char b) {
  const char pair[2] = {a, b};
  return text.find(std::string_view(pair, 2), start);
}

std::size_t skip_blanks(std::string_view text, std::size_t start) {
  while (start < text.size() && text[start] == ' ') ++start;
  return start < text.size() ? start : text.size();
}

std::string_view trim(std::string_view text) {
  std::size_t first = 0, end = text.size();
  while (first < end && is_trim_blank(text[first])) ++first;
  while (end > first && is_trim_blank(text[end - 1])) --end;
  // Only one pair of outer quotes goes, after trimming, and inner blanks stay: "\" a \"" becomes "
  // a ". A lone quote is kept.
  if (end - first >= 2 && text[first] == '"' && text[end - 1] == '"') ++first, --end;
  return text.substr(first, end - first);
}

Number number(std::string_view text, std::size_t start) {
  Number n;
  n.next = start;
  // Reads at most four digits: in "20245" it reads 2024 and stops with next on the 5.
  while (n.next < text.size() && n.next - start < 4 && text[n.next] >= '0' && text[n.next] <= '9') {
    n.value = n.value * 10 + (text[n.next] - '0');
    ++n.next;
  }
  n.found = n.next > start;
  return n;
}

void put_number(int value, std::string& out) {
  char digits[16];
  auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, done.ptr);
}

bool matches_at(std::string_view text, std::size_t pos, std::string_view name) {
  // Written so pos + name.size() cannot overflow. Only the text side is lowered, so `name` must
  // already be lower case.
  if (pos > text.size() || text.size() - pos < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(text[pos + i]) != name[i]) return false;
  }
  return true;
}

bool valid_utf_8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most mail is ASCII: step over it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      // A byte with its top bit set stops the fast path, and the byte-wise check resumes at i.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char lead = byte_at(text, i);
    std::size_t follow;
    // Only the lead byte's range and the count of continuation bytes are checked. C0, C1 and
    // F5..FF are refused as leads.
    if (lead < 0x80) follow = 0;
    else if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) follow = 2;
    else if (lead >= 0xF0 && lead <= 0xF4) follow = 3;
    else return false;
    // n - i - 1 is the number of bytes after the lead, so this check cannot underflow.
    if (n - i - 1 < follow) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((byte_at(text, i + k) & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

void append(std::string_view source, bool force_latin_1, std::string& out) {
  if (!force_latin_1 && valid_utf_8(source)) {
    out.append(source);
    return;
  }
  // Each byte becomes at most two.
  out.reserve(out.size() + 2 * source.size());
  for (char c : source) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // A Latin-1 byte becomes two: 0xE9 gives C3 A9.
      out += static_cast<char>(0xC0 + (b >> 6));
      out += static_cast<char>(0x80 + (b & 0x3F));
    }
  }
}

std::string to_utf_8(std::string_view source) {
  std::string out;
  append(source, false, out);
  return out;
}

std::string_view address(std::string_view value) {
  std::size_t open = value.find('<');
  if (open != std::string_view::npos && open + 1 < value.size()) {
    std::size_t close = value.find('>', open + 1);
    // "<>" is not taken; the search then falls through to the '@' check below.
    if (close != std::string_view::npos && close > open + 1) return value.substr(open + 1, close - open - 1);
  }
  if (value.find('@') != std::string_view::npos) return trim(value);
  return {};
}

std::string_view who(std::string_view value) {
  std::size_t open = value.find('<');
  // For "<a@b>" there is no name in front, so the bare address is used instead.
  if (open != std::string_view::npos && open > 0) {
    std::string_view name = trim(value.substr(0, open));
    if (!name.empty()) return name;
  }
  std::string_view bare = address(value);
  if (!bare.empty()) return bare;
  return trim(value);
}

std::string_view param(std::string_view value, std::string_view name) {
  if (name.empty() || value.size() <= name.size()) return {};
  // The largest pos for which value[pos + name.size()] can still hold the '='.
  const std::size_t last = value.size() - name.size() - 1;  // name and '=' must fit
  for (std::size_t pos = 0; pos <= last; ++pos) {
    if (value[pos + name.size()] != '=' || !matches_at(value, pos, name)) continue;
    std::size_t start = pos + name.size() + 1;
    if (start >= value.size()) return {};
    if (value[start] == '"') {
      // A backslash quotes the next byte: an escaped quote does not end the value.
      std::size_t close = start + 1;
      while (close < value.size() && value[close] != '"') close += value[close] == '\\' ? 2 : 1;
      if (close >= value.size()) return value.substr(start + 1);
      return value.substr(start + 1, close - start - 1);
    }
    std::size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    return trim(value.substr(start, semi - start));
  }
  return {};
}

std::string unescaped(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // A trailing lone backslash is kept.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

Date parse_date(std::string_view value) {
  Date date;
  std::size_t pos = 0;
  // Skips a weekday written as "Tue,".
  if (std::size_t comma = value.find(','); comma != std::string_view::npos) pos = comma + 1;

  Number day = number(value, skip_blanks(value, pos));
  pos = skip_blanks(value, day.next);
  int month = 0;
  // skip_blanks never returns more than size, so this subtraction cannot underflow.
  if (value.size() - pos >= 3) {
    const char name[3] = {lower(value[pos]), lower(value[pos + 1]), lower(value[pos + 2])};
    for (int m = 0; m < 12; ++m) {
      if (month_table.substr(3 * m, 3) == std::string_view(name, 3)) month = m + 1;
    }
  }
  // Moves past the rest of the month word.
  pos = value.find(' ', pos);
  if (pos == std::string_view::npos) pos = value.size();

  Number year = number(value, skip_blanks(value, pos));
  Number hour = number(value, skip_blanks(value, year.next));
  bool colon = hour.next < value.size() && value[hour.next] == ':';
  Number minute = colon ? number(value, hour.next + 1) : Number{};

  // Seconds and time zone are never read, so the key follows the wall time as written.
  if (!day.found || !year.found || !hour.found || !minute.found || month == 0 || day.value > 31 ||
      hour.value > 23 || minute.value > 59) {
    return date;
  }
  // 64 bits: 535,680 times a year past 4008 no longer fits 32.
  std::int64_t full_year = year.value < 70 ? year.value + 2000 : year.value < 100 ? year.value + 1900 : year.value;
  // Mixed radix with every month counted as 31 days (44,640 = 31 * 1,440) and a year as 12 of
  // those. The key therefore orders dates but is not a true minute count. "5 Mar 2024 14:07" gives
  // 7 + 840 + 7,200 + 133,920 + 1,084,216,320 = 1,084,358,287.
  date.key = minute.value + 60 * std::int64_t{hour.value} + 1'440 * std::int64_t{day.value} +
             44'640 * std::int64_t{month} + 535'680 * full_year;

  std::string shown;
  // 12-hour clock: hour 0 shows 12 AM and hour 14 shows 2 PM. The example above shows as "2:07 PM
  // 5/3/24".
  put_number(hour.value % 12 == 0 ? 12 : hour.value % 12, shown);
  shown += ':';
  put_two(minute.value, shown);
  shown += hour.value < 12 ? " AM " : " PM ";
  put_number(day.value, shown);
  shown += '/';
  put_number(month, shown);
  shown += '/';
  put_two(static_cast<int>(full_year % 100), shown);
  // Cut to the buffer's capacity; length holds the number of bytes copied.
  date.length = shown.copy(date.text.data(), date.text.size());
  return date;
}

Mark next_mark(std::string_view text, std::string_view marker, std::size_t start) {
  Mark mark;
  mark.line = mark.next = start;
  // When start is past the end, the mark is returned unfound, with line and next at start.
  if (start > text.size()) return mark;
  std::size_t from = start;
  while (from <= text.size()) {
    // Only occurrences at a line start count; the search resumes past the
    // last one so a whole multipart is scanned once.
    const void* hit = marker.empty() ? text.data() + from
                                     : ::memmem(text.data() + from, text.size() - from, marker.data(), marker.size());
    if (hit == nullptr) return mark;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    // A hit at start counts as a line start even when no LF comes before it.
    if (at == start || text[at - 1] == '\n') {
      std::size_t line_end = text.find('\n', at);
      std::size_t next = line_end == std::string_view::npos ? text.size() : line_end + 1;
      std::size_t end = line_end == std::string_view::npos ? text.size() : line_end;
      while (end > at && is_line_blank(text[end - 1])) --end;
      // The line need only begin with the marker: for marker "--b", "--bx" also counts as an
      // opening mark.
      if (end - at >= marker.size()) {
        mark.found = true;
        mark.line = at;
        mark.next = next;
        // A closing mark is exactly the marker plus "--", ignoring trailing blanks: "--b--  "
        // closes.
        mark.closing = end - at == marker.size() + 2 && text.substr(at + marker.size(), 2) == "--";
        return mark;
      }
    }
    from = at + 1;
  }
  return mark;
}

void decode_words(std::string_view text, std::string& out) {
  std::string decoded;
  std::size_t current = 0;
  while (true) {
    std::size_t open = find_pair(text, current, '=', '?');
    // When a word is incomplete, the rest from current is copied as plain text after the loop.
    if (open == not_found) break;
    std::size_t charset_end = find(text, open + 2, '?');
    // The charset must be followed by one letter and another '?'.
    if (charset_end == not_found || charset_end + 2 >= text.size() || text[charset_end + 2] != '?') break;
    std::size_t encoded = charset_end + 3;
    std::size_t close = find_pair(text, encoded, '?', '=');
    if (close == not_found) break;

    append(text.substr(current, open - current), false, out);
    decoded.clear();
    // Any letter other than B or b is decoded as quoted-printable.
    char encoding = text[charset_end + 1];
    if (encoding == 'B' || encoding == 'b') {
      mail_decode::from_base64(text.substr(encoded, close - encoded), decoded);
    } else {
      mail_decode::from_quoted(text.substr(encoded, close - encoded), true, decoded);
    }
    std::string_view charset = text.substr(open + 2, charset_end - open - 2);
    // Any charset other than utf-8, in any case, is taken as Latin-1.
    append(decoded, !(charset.size() == 5 && matches_at(charset, 0, "utf-8")), out);

    current = close + 2;
    std::size_t after = skip_blanks(text, current);
    // Blanks are dropped only between two encoded words. Blanks before plain text are kept.
    if (after > current && find_pair(text, after, '=', '?') == after) current = after;
  }
  append(text.substr(current), false, out);
}

}  // namespace mail_text
