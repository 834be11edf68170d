#include <algorithm>
#include <string>
#include <string_view>

#include "compose/mail_send.h"
#include "text/mail_header.h"

namespace mail_send {
namespace {

struct field_span {
  std::size_t start;
  std::size_t end;   // just past its last line's LF, or the header's end
  std::string name;  // lower case; empty for a line without ":"
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The next field of the header part [at, header_end): its first line and
// every following line that begins with SPACE or TAB.
field_span next_field(std::string_view message, std::size_t at, std::size_t header_end) {
  std::size_t end = at;
  for (;;) {
    std::size_t lf = message.find('\n', end);
    if (lf == std::string_view::npos || lf >= header_end) {
      end = header_end;
      break;
    }
    end = lf + 1;
    if (end >= header_end || (message[end] != ' ' && message[end] != '\t')) break;
  }
  std::string_view text = message.substr(at, end - at);
  std::size_t colon = text.find(':');
  return {at, end, colon == std::string_view::npos ? std::string() : lower(text.substr(0, colon))};
}

bool refused_byte(unsigned char c) {
  return c <= 32 || c == 127 || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>';
}

void add_one(std::string_view piece, send_form& form) {
  std::size_t first = piece.find_first_not_of(' ');
  if (first == std::string_view::npos) return;
  piece = piece.substr(first, piece.find_last_not_of(' ') + 1 - first);
  std::string address = mail_header::address(piece);
  bool good = !address.empty() && address.find('@') != std::string::npos &&
              std::none_of(address.begin(), address.end(), [](char c) { return refused_byte(static_cast<unsigned char>(c)); });
  if (good) {
    form.recipients += "<" + address + ">\n";
  } else {
    form.problem += "bad address: ";
    form.problem += piece;
    form.problem += ". ";
  }
}

// One address field value, cut at commas outside quotes and angle brackets.
void add_list(std::string_view value, send_form& form) {
  bool quoted = false;
  bool angled = false;
  std::size_t piece = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"' && (i == 0 || value[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '<') {
      angled = true;
    } else if (c == '>') {
      angled = false;
    } else if (c == ',' && !angled) {
      add_one(value.substr(piece, i - piece), form);
      piece = i + 1;
    }
  }
  add_one(value.substr(piece), form);
}

// Appends `piece`, turning every LF without a CR before it into CR LF.
void copy(std::string_view piece, std::string& wire) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '\n' && (i == 0 || piece[i - 1] != '\r')) wire += '\r';
    wire += piece[i];
  }
}

bool usable_sender(std::string_view address) {
  return !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 33 || c == '<' || c == '>';
  });
}

}  // namespace

std::size_t resent_block(std::string_view message) {
  std::size_t body = std::min(mail_header::body_start(message), message.size());
  if (body == 0 || next_field(message, 0, body).name != "resent-date") return 0;
  std::size_t block_end = 0;
  for (std::size_t at = 0; at < body;) {
    field_span f = next_field(message, at, body);
    at = block_end = f.end;
    if (f.name == "resent-message-id" || f.name.empty()) break;
  }
  return block_end;
}

send_form prepare(std::string_view message) {
  send_form form;
  std::size_t body = std::min(mail_header::body_start(message), message.size());

  // A redirect carries its own Resent block on top of the source's header;
  // only that block says where it goes.
  std::size_t block_end = resent_block(message);
  bool redirect = block_end > 0;
  std::string_view header = redirect ? message.substr(0, block_end) : message.substr(0, body);

  form.sender = mail_header::address(mail_header::field(header, redirect ? "resent-from" : "from"));
  if (!usable_sender(form.sender)) {
    form.problem = "the From line has no usable address";
    return form;
  }
  if (redirect) {
    for (std::string_view name : {"resent-to", "resent-cc", "resent-bcc"}) add_list(mail_header::field(header, name), form);
  } else {
    for (std::string_view name : {"to", "cc", "bcc"}) add_list(mail_header::field(header, name), form);
  }
  if (!form.problem.empty()) return form;
  if (form.recipients.empty()) {
    form.problem = "no recipients";
    return form;
  }

  form.wire.reserve(message.size() + message.size() / 32);
  for (std::size_t at = 0; at < body;) {
    field_span f = next_field(message, at, body);
    // Every Resent-Bcc, also one of an earlier redirect below the block.
    bool hidden = f.name == "bcc" || f.name == "resent-bcc" || f.name.starts_with("x-quillheron-");
    if (!hidden) copy(message.substr(f.start, f.end - f.start), form.wire);
    at = f.end;
  }
  copy(message.substr(body), form.wire);
  return form;
}

}  // namespace mail_send
