#include <algorithm>
#include <string>
#include <string_view>

#include "compose/mail_compose.h"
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

// One address field value: a recipient line for every item that sending
// takes, a "bad address" note for every other one.
void add_list(std::string_view value, send_form& form) {
  for (const mail_compose::mailbox& box : mail_compose::mailboxes(value)) {
    if (box.usable()) {
      form.recipients += "<" + box.address + ">\n";
    } else {
      form.problem += "bad address: ";
      form.problem += box.item;
      form.problem += ". ";
    }
  }
}

// Appends `piece`, turning every LF without a CR before it into CR LF.
void copy(std::string_view piece, std::string& wire) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '\n' && (i == 0 || piece[i - 1] != '\r')) wire += '\r';
    wire += piece[i];
  }
}

// No "@" is asked of the sender: a local submission may name a bare user.
bool usable_sender(const mail_compose::mailbox& sender) {
  const std::string& address = sender.address;
  return sender.well_formed && !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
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

namespace {

// The send form; the wire text only when `wire` asks for it.
send_form form_of(std::string_view message, bool wire) {
  send_form form;
  std::size_t body = std::min(mail_header::body_start(message), message.size());

  // A redirect carries its own Resent block on top of the source's header;
  // only that block says where it goes.
  std::size_t block_end = resent_block(message);
  bool redirect = block_end > 0;
  std::string_view header = redirect ? message.substr(0, block_end) : message.substr(0, body);

  mail_compose::mailbox sender = mail_compose::sender_of(mail_header::field(header, redirect ? "resent-from" : "from"));
  form.sender = sender.address;
  if (!usable_sender(sender)) {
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
  if (mail_compose::bare_cr_or_nul(message)) {
    form.problem = std::string(cannot_carry);
    return form;
  }
  if (!wire) return form;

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

}  // namespace

send_form prepare(std::string_view message) { return form_of(message, true); }

std::string problem_of(std::string_view message) { return form_of(message, false).problem; }

}  // namespace mail_send
