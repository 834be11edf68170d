#include "text/mail_header.h"

#include <algorithm>

namespace mail_header {

namespace {

std::string_view limited(std::string_view text) { return text.substr(0, max_decoded); }

// A comment not closed within this many bytes counts as never closed: each
// '(' of a value of many would otherwise be followed to its end, which for a
// value of 64 KiB takes seconds; a remark in an address is a few words.
constexpr std::size_t kLongestComment = 1024;

}  // namespace

// The position of the byte that closes the quoted string or comment opened
// at `open`, npos when it is never closed. A backslash escapes the next
// byte; comments nest.
std::size_t closing(std::string_view value, std::size_t open) {
  const bool comment = value[open] == '(';
  int depth = 1;
  std::size_t end = comment ? std::min(value.size(), open + kLongestComment) : value.size();
  for (std::size_t i = open + 1; i < end; ++i) {
    char c = value[i];
    if (c == '\\') {
      ++i;
    } else if (!comment && c == '"') {
      return i;
    } else if (comment && c == '(') {
      ++depth;
    } else if (comment && c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

namespace {

// Where the address in angle brackets begins: the first '<' outside quoted
// strings and comments, which hold names and remarks, never the address. A
// quote never closed runs to the end; a parenthesis never closed is a plain
// byte (as in a name like "Jane :(").
// With `to_comma`, the first ',' outside them and outside angle brackets.
std::size_t angle_at(std::string_view value, bool to_comma = false) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == (to_comma ? ',' : '<')) return i;
    std::size_t end = std::string_view::npos;
    if (c == '"' || c == '(') {
      end = closing(value, i);
      if (end == std::string_view::npos && c == '"') break;
    } else if (c == '<') {
      end = value.find('>', i + 1);
    }
    if (end != std::string_view::npos) i = end;
  }
  return std::string_view::npos;
}

// Whether the '<' at `open` begins an address of at least one byte.
bool angle_address_at(std::string_view value, std::size_t open) {
  std::size_t close = value.find('>', open + 1);
  return close != std::string_view::npos && close > open + 1;
}

// The bare address of an undecoded value, by the rule of mail_text::address
// with the '<' found by angle_at.
std::string_view bare_address(std::string_view value) {
  std::size_t open = angle_at(value);
  if (open != std::string_view::npos && angle_address_at(value, open)) {
    return value.substr(open + 1, value.find('>', open + 1) - open - 1);
  }
  if (value.find('@') != std::string_view::npos) return mail_text::trim(value);
  return {};
}


// An address list as UTF-8 with encoded words decoded only in display names:
// the text before an address in angle brackets, or the last mailbox whole
// when `last_is_name` says that its address follows. Anything else stands
// where an address does, where an encoded word is plain text (RFC 2047
// section 5), so that it cannot pass for an address it only decodes to.
std::string names_decoded(std::string_view value, bool last_is_name) {
  std::string out;
  while (true) {
    std::size_t end = mailbox_end(value);
    std::string_view one = value.substr(0, end);
    std::size_t open = angle_at(one);
    if (open != std::string_view::npos && angle_address_at(one, open)) {
      out += decode_words(one.substr(0, open));
      out += to_utf_8(one.substr(open));
    } else if (end == value.size() && last_is_name) {
      out += decode_words(one);
    } else {
      out += to_utf_8(one);
    }
    if (end == value.size()) return out;
    out += ',';
    value.remove_prefix(end + 1);
  }
}

}  // namespace

std::string field(std::string_view message, std::string_view name) {
  std::string_view raw = mail_decode::find_field(message, name);
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') continue;
    if (c == '\n') {
      value += ' ';
      while (i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t' || raw[i + 1] == '\r')) ++i;
      continue;
    }
    value += c;
  }
  std::size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  value.erase(value.find_last_not_of(' ') + 1);
  value.erase(0, first);
  return value;
}

std::string decode_words(std::string_view text) {
  std::string out;
  mail_text::decode_words(limited(text), out);
  return out;
}

std::string to_utf_8(std::string_view text) { return mail_text::to_utf_8(text); }

std::string who(std::string_view value) {
  value = limited(value);
  std::size_t open = angle_at(value);
  if (open != std::string_view::npos && open > 0) {
    // Only a name beside an address of its own is decoded.
    std::string decoded = names_decoded(value.substr(0, open), angle_address_at(value, open));
    std::string_view name = mail_text::trim(decoded);
    if (!name.empty()) return std::string(name);
  }
  std::string_view bare = bare_address(value);
  if (!bare.empty()) return std::string(bare);
  return std::string(mail_text::trim(names_decoded(value, false)));
}

std::size_t mailbox_end(std::string_view value) { return std::min(angle_at(value, true), value.size()); }

std::string address(std::string_view value) { return std::string(bare_address(limited(value))); }

std::string shown_addresses(std::string_view value) { return names_decoded(limited(value), false); }

mail_text::Date parse_date(std::string_view value) { return mail_text::parse_date(limited(value)); }

std::string blank_controls(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return text;
}

}  // namespace mail_header
