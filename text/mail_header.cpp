#include "text/mail_header.h"

namespace mail_header {

namespace {

std::string_view limited(std::string_view text) { return text.substr(0, max_decoded); }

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

std::string who(std::string_view value) { return std::string(mail_text::who(decode_words(value))); }

std::string address(std::string_view value) { return std::string(mail_text::address(decode_words(value))); }

mail_text::Date parse_date(std::string_view value) { return mail_text::parse_date(limited(value)); }

}  // namespace mail_header
