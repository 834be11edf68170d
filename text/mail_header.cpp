#include "text/mail_header.h"

namespace mail_header {

namespace {

std::string_view limited(std::string_view text) { return text.substr(0, max_decoded); }

// The position of the byte that closes the quoted string or comment opened
// at `open`, npos when it is never closed. A backslash escapes the next
// byte; comments nest.
std::size_t closing(std::string_view value, std::size_t open) {
  const bool comment = value[open] == '(';
  int depth = 1;
  for (std::size_t i = open + 1; i < value.size(); ++i) {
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

// Where the address in angle brackets begins: the first '<' outside quoted
// strings and comments, which hold names and remarks, never the address. A
// quote never closed runs to the end; a parenthesis never closed is a plain
// byte (as in a name like "Jane :(").
std::size_t angle_at(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '<') return i;
    if (c == '"' || c == '(') {
      std::size_t end = closing(value, i);
      if (end != std::string_view::npos) i = end;
      else if (c == '"') break;
    }
  }
  return std::string_view::npos;
}

// The bare address of an undecoded value, by the rule of mail_text::address
// with the '<' found by angle_at.
std::string_view bare_address(std::string_view value) {
  std::size_t open = angle_at(value);
  if (open != std::string_view::npos) {
    std::size_t close = value.find('>', open + 1);
    if (close != std::string_view::npos && close > open + 1) return value.substr(open + 1, close - open - 1);
  }
  if (value.find('@') != std::string_view::npos) return mail_text::trim(value);
  return {};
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
    std::string decoded = decode_words(value.substr(0, open));
    std::string_view name = mail_text::trim(decoded);
    if (!name.empty()) return std::string(name);
  }
  std::string_view bare = bare_address(value);
  if (!bare.empty()) return std::string(bare);
  return std::string(mail_text::trim(decode_words(value)));
}

std::string address(std::string_view value) { return std::string(bare_address(limited(value))); }

mail_text::Date parse_date(std::string_view value) { return mail_text::parse_date(limited(value)); }

std::string blank_controls(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return text;
}

}  // namespace mail_header
