// The composer's sheet: reading it, its options line, and writing one for a
// stored message.

#include <string>
#include <string_view>

#include "compose/mail_compose.h"
#include "compose/mail_send.h"
#include "store/mail_boxes.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"
#include "text/mail_text.h"

namespace mail_compose {
namespace {

// The field of the sheet that a header line of this (lower-cased) name fills.
std::string* slot(parsed_sheet& sheet, std::string_view name) {
  if (name == "to") return &sheet.to;
  if (name == "from") return &sheet.from;
  if (name == "subject") return &sheet.subject;
  if (name == "cc") return &sheet.cc;
  if (name == "bcc") return &sheet.bcc;
  if (name == "attached") return &sheet.attached;
  if (name == "x-quillheron-options") return &sheet.options;
  return nullptr;
}

// A header value for one line of the sheet: a line break or control byte in
// a received field must not add a line (such as a forged "Attached:" one).
// TABs stay, as the sheet keeps them in values.
std::string one_line(std::string value) {
  for (char& c : value) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) c = ' ';
  }
  return value;
}

std::string decoded_field(std::string_view message, std::string_view name) {
  return one_line(mail_header::decode_words(mail_header::field(message, name)));
}

// Bytes that make a decoded display name read as more than a name (an
// address, a list, a quoted string) unless it is quoted again.
constexpr std::string_view kNameQuoted = "\"\\()<>[]:;@,";

// An address field for the sheet: each display name decoded, quoted again
// when its text would otherwise read as addresses of its own, so that the
// sheet names the mailboxes the header does. An encoded word that stands
// where an address does stays as it is, as it never holds an address.
std::string decoded_addresses(std::string_view message, std::string_view name) {
  std::string value = mail_header::field(message, name);
  if (value.find("=?") == std::string::npos) return one_line(mail_header::decode_words(value));
  std::string out;
  for (const mailbox& box : mailboxes(value)) {
    if (!out.empty()) out += ", ";
    if (box.angle == std::string::npos) {
      out += mail_header::to_utf_8(box.item);
      continue;
    }
    std::string_view item = box.item;
    std::string_view raw_name = mail_boxes::trimmed(item.substr(0, box.angle));
    std::string decoded = mail_header::decode_words(raw_name);
    // Drafts of earlier versions hold a quoted name encoded with its
    // quotes: that one is already a single quoted string.
    bool one_quoted = decoded.starts_with('"') && mail_header::closing(decoded, 0) == decoded.size() - 1;
    if (decoded != raw_name && !one_quoted && decoded.find_first_of(kNameQuoted) != std::string::npos) {
      std::string quoted = "\"";
      for (char c : decoded) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      decoded = quoted + "\"";
    }
    out += decoded;
    if (!decoded.empty()) out += ' ';
    out += mail_header::to_utf_8(item.substr(box.angle));
  }
  return one_line(out);
}

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = mail_text::lower(c);
  return out;
}

}  // namespace

parsed_sheet parse(std::string_view sheet_text) {
  parsed_sheet sheet;
  std::string text = without_cr(sheet_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find(lf);
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      sheet.body = rest;
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (std::string* field = slot(sheet, lowered(line.substr(0, colon)))) {
      *field = mail_boxes::trimmed(line.substr(colon + 1));
    }
  }
  return sheet;
}

std::string option(std::string_view options, std::string_view key) {
  std::string item(key);
  item += '=';
  std::size_t at = options.find(item);
  if (at == std::string_view::npos) return "";
  if (at > 0 && options[at - 1] != ' ' && options[at - 1] != ';') return "";
  std::string_view value = options.substr(at + item.size());
  return std::string(mail_boxes::trimmed(value.substr(0, value.find(';'))));
}

bool wants_fcc(std::string_view sheet) { return option(parse(sheet).options, "fcc") == "1"; }

std::string sheet_of(std::string_view message, bool own_draft) {
  // A redirect draft stores its source's header whole: only its own Resent
  // block says where it goes, and it attaches nothing.
  std::string_view resent = own_draft ? message.substr(0, mail_send::resent_block(message)) : std::string_view{};
  struct line {
    const char* label;
    const char* name;
    const char* resent_name;
  };
  std::string sheet;
  for (line l : {line{"To: ", "to", "resent-to"}, {"From: ", "from", "resent-from"}, {"Subject: ", "subject", nullptr},
                 {"Cc: ", "cc", "resent-cc"}, {"Bcc: ", "bcc", "resent-bcc"}}) {
    sheet += l.label;
    if (l.resent_name == nullptr) sheet += decoded_field(message, l.name);
    else if (resent.empty()) sheet += decoded_addresses(message, l.name);
    else sheet += decoded_addresses(resent, l.resent_name);
    sheet += lf;
  }
  sheet += "Attached: ";
  if (own_draft && resent.empty()) sheet += one_line(mail_header::field(message, lowered(draft_attached)));
  sheet += lf;
  sheet += lf;
  sheet += mail_mime::plain_text(message);
  return sheet;
}

}  // namespace mail_compose
