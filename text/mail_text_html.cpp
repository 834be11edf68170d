// HTML to text: mail_text::strip_tags and its entity tables.

#include <cstring>

#include "text/mail_text.h"

namespace mail_text {

namespace {

// Builds a table entry at compile time: the name is copied into six bytes and the rest filled with
// blanks, so "amp" is stored as "amp" plus three blanks; a name longer than six bytes would be cut
// to six.
constexpr named entry(std::string_view name, int code) {
  named e{{' ', ' ', ' ', ' ', ' ', ' '}, code};
  for (std::size_t i = 0; i < name.size() && i < sizeof e.name; ++i) e.name[i] = name[i];
  return e;
}

}  // namespace

// Entry k holds code point 160 + k, and constinit makes the whole table constant-initialized, so
// it can be read before any dynamic initialization runs.
constinit const std::array<named, 96> latin_names = {
    entry("nbsp", 160), entry("iexcl", 161), entry("cent", 162), entry("pound", 163), entry("curren", 164),
    entry("yen", 165), entry("brvbar", 166), entry("sect", 167), entry("uml", 168), entry("copy", 169),
    entry("ordf", 170), entry("laquo", 171), entry("not", 172), entry("shy", 173), entry("reg", 174),
    entry("macr", 175), entry("deg", 176), entry("plusmn", 177), entry("sup2", 178), entry("sup3", 179),
    entry("acute", 180), entry("micro", 181), entry("para", 182), entry("middot", 183), entry("cedil", 184),
    entry("sup1", 185), entry("ordm", 186), entry("raquo", 187), entry("frac14", 188), entry("frac12", 189),
    entry("frac34", 190), entry("iquest", 191), entry("Agrave", 192), entry("Aacute", 193), entry("Acirc", 194),
    entry("Atilde", 195), entry("Auml", 196), entry("Aring", 197), entry("AElig", 198), entry("Ccedil", 199),
    entry("Egrave", 200), entry("Eacute", 201), entry("Ecirc", 202), entry("Euml", 203), entry("Igrave", 204),
    entry("Iacute", 205), entry("Icirc", 206), entry("Iuml", 207), entry("ETH", 208), entry("Ntilde", 209),
    entry("Ograve", 210), entry("Oacute", 211), entry("Ocirc", 212), entry("Otilde", 213), entry("Ouml", 214),
    entry("times", 215), entry("Oslash", 216), entry("Ugrave", 217), entry("Uacute", 218), entry("Ucirc", 219),
    entry("Uuml", 220), entry("Yacute", 221), entry("THORN", 222), entry("szlig", 223), entry("agrave", 224),
    entry("aacute", 225), entry("acirc", 226), entry("atilde", 227), entry("auml", 228), entry("aring", 229),
    entry("aelig", 230), entry("ccedil", 231), entry("egrave", 232), entry("eacute", 233), entry("ecirc", 234),
    entry("euml", 235), entry("igrave", 236), entry("iacute", 237), entry("icirc", 238), entry("iuml", 239),
    entry("eth", 240), entry("ntilde", 241), entry("ograve", 242), entry("oacute", 243), entry("ocirc", 244),
    entry("otilde", 245), entry("ouml", 246), entry("divide", 247), entry("oslash", 248), entry("ugrave", 249),
    entry("uacute", 250), entry("ucirc", 251), entry("uuml", 252), entry("yacute", 253), entry("thorn", 254),
    entry("yuml", 255),
};

// Code point 0: the name produces nothing.
constinit const std::array<named, 46> other_names = {
    entry("quot", 0x22), entry("amp", 0x26), entry("apos", 0x27), entry("lt", 0x3C),
    entry("gt", 0x3E), entry("OElig", 0x152), entry("oelig", 0x153), entry("Scaron", 0x160),
    entry("scaron", 0x161), entry("Yuml", 0x178), entry("circ", 0x2C6), entry("tilde", 0x2DC),
    entry("ensp", 0x2002), entry("emsp", 0x2003), entry("thinsp", 0x2009), entry("zwnj", 0),
    entry("zwj", 0), entry("lrm", 0), entry("rlm", 0), entry("ndash", 0x2013),
    entry("mdash", 0x2014), entry("lsquo", 0x2018), entry("rsquo", 0x2019), entry("sbquo", 0x201A),
    entry("ldquo", 0x201C), entry("rdquo", 0x201D), entry("bdquo", 0x201E), entry("dagger", 0x2020),
    entry("Dagger", 0x2021), entry("bull", 0x2022), entry("hellip", 0x2026), entry("permil", 0x2030),
    entry("prime", 0x2032), entry("Prime", 0x2033), entry("lsaquo", 0x2039), entry("rsaquo", 0x203A),
    entry("euro", 0x20AC), entry("trade", 0x2122), entry("larr", 0x2190), entry("uarr", 0x2191),
    entry("rarr", 0x2192), entry("darr", 0x2193), entry("minus", 0x2212), entry("ne", 0x2260),
    entry("le", 0x2264), entry("ge", 0x2265),
};

namespace {

constexpr int max_code_point = 0x10FFFF;
// The search for ';' looks at most this many bytes past '&', so a reference body can be up to nine
// bytes long, enough for "#x10FFFF" or "#1114111".
constexpr std::size_t max_reference = 10;  // positions from '&' to ';'
constexpr std::size_t max_name = 6;

// Callers pass only code points 1 to 0x10FFFF. For example, 0xE9 gives C3 A9, and 0x20AC gives E2
// 82 AC.
void put_utf_8(int code, std::string& out) {
  auto put = [&out](int byte) { out += static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

// Hex letters of either case are digits only in base 16, and -1 marks any other byte.
int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stopping as soon as the value passes 0x10FFFF keeps the int from overflowing, since the largest
// next step is 0x10FFFF * 16 + 15. Leading zeros are allowed, so "0065" is read as 65 ('A').
bool numeric_reference(std::string_view digits, int base, std::string& out) {
  if (digits.empty()) return false;
  int value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return false;
    value = value * base + d;
    if (value > max_code_point) return false;
  }
  // Zero and UTF-16 surrogate values are refused, and then the whole reference is kept as literal
  // text.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
  // Control codes 1 to 31, including TAB and LF, come out as one space.
  if (value < 32) out += ' ';
  else put_utf_8(value, out);
  return true;
}

// Matching is exact and case-sensitive ("Eacute" is not "eacute"), and the Latin-1 table is
// searched first. The caller limits name to six bytes, so memcmp stays inside the entry.
const named* entity(std::string_view name) {
  // The tables pad names with blanks, so a blank in the text would match the padding.
  if (name.find(' ') != std::string_view::npos) return nullptr;
  auto same = [name](const named& e) {
    // The byte after the name must be padding, so "no" does not match the entry "not".
    return std::memcmp(e.name, name.data(), name.size()) == 0 && (name.size() == max_name || e.name[name.size()] == ' ');
  };
  for (const named& e : latin_names) {
    if (same(e)) return &e;
  }
  for (const named& e : other_names) {
    if (same(e)) return &e;
  }
  return nullptr;
}

// Decodes the reference at `amp` into `out`; answers the position after its
// ';', or 0 when it is not one.
std::size_t reference(std::string_view html, std::size_t amp, std::string& out) {
  // The reference "&;" gives semi 0 and is refused, so a successful answer is always at least amp
  // + 3 and 0 can safely mean failure.
  std::size_t semi = html.substr(amp + 1, max_reference).find(';');
  if (semi == std::string_view::npos || semi == 0) return 0;
  std::string_view body = html.substr(amp + 1, semi);
  if (body[0] == '#') {
    // The bodies "#" and "#x" leave no digits, so numeric_reference refuses them.
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    if (!numeric_reference(body.substr(hex ? 2 : 1), hex ? 16 : 10, out)) return 0;
  } else {
    if (body.size() > max_name) return 0;
    const named* e = entity(body);
    if (e == nullptr) return 0;
    // The nbsp entity becomes a plain space. The shy entity and the entries with code 0 are
    // consumed but produce nothing.
    if (e->code == 160) out += ' ';
    else if (e->code != 0 && e->code != 173) put_utf_8(e->code, out);
  }
  return amp + 1 + semi + 1;
}

// These are the only bytes that end a run of plain text in strip_tags.
bool is_special(char c) { return c == '<' || c == '&' || c == '\r' || c == '\n'; }

// The first "</style" or "</script" at or after `from`, else npos.
std::size_t element_end(std::string_view html, std::size_t from) {
  while ((from = html.find('<', from)) != std::string_view::npos) {
    // matches_at lowers the text, so "</STYLE" is also found. The answer is the '<', and
    // strip_tags then looks for the '>' after it.
    if (matches_at(html, from, "</style") || matches_at(html, from, "</script")) return from;
    ++from;
  }
  return from;
}

}  // namespace

void strip_tags(std::string_view html, std::string& out) {
  // Each reference decodes to no more bytes than it takes up, and tags and line breaks only
  // shrink, so this one reserve covers the whole output.
  out.reserve(out.size() + html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t run = i;
    while (run < html.size() && !is_special(html[run])) ++run;
    out.append(html.substr(i, run - i));
    if ((i = run) >= html.size()) break;

    char c = html[i];
    // Line breaks are dropped, not made into spaces, so "a\nb" becomes "ab".
    if (c == '\r' || c == '\n') {
      ++i;
    } else if (c == '&') {
      std::size_t after = reference(html, i, out);
      // For a failed reference, the '&' is kept and scanning resumes just after it, so the rest is
      // copied as plain text.
      if (after == 0) out += '&';
      i = after == 0 ? i + 1 : after;
    } else {
      std::size_t from = i + 1;
      // The element's content is skipped up to its closing tag. Searching for '>' from there means
      // a '>' inside a script never ends the tag early.
      if (matches_at(html, i, "<style") || matches_at(html, i, "<script")) {
        from = element_end(html, from);
        // An element with no closing tag drops everything after it.
        if (from == std::string_view::npos) return;
      }
      std::size_t close = html.find('>', from);
      if (close == std::string_view::npos) return;  // an unclosed tag ends the text
      // These are case-insensitive prefix matches, so "<BR/>" gives a break, and so does any tag
      // name starting with p, such as "<pre".
      if (matches_at(html, i, "<br") || matches_at(html, i, "<p") || matches_at(html, i, "</p") ||
          matches_at(html, i, "<tr")) {
        out += '\n';
      }
      i = close + 1;
    }
  }
}

}  // namespace mail_text
