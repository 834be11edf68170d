// Assembling an outgoing message: refusals, header block, entity with its
// body part and attachments, and the Resent block of a redirect.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "compose/mail_compose_build.h"
#include "text/mail_header.h"
#include "text/mail_text.h"

namespace mail_compose {

namespace {

constexpr std::string_view kMixed = "=_qh_";
constexpr std::string_view kAlternative = "=_qh_alt_";

// An open file that closes itself.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (mail_text::lower(text[i]) != suffix[i]) return false;
  return true;
}

// The sheet's attachment list: paths cut at ";", trimmed, empty ones dropped.
std::vector<std::string_view> paths_of(std::string_view attached) {
  std::vector<std::string_view> paths;
  while (!attached.empty()) {
    std::size_t end = attached.find(';');
    std::string_view piece = attached.substr(0, end);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) paths.push_back(piece);
    if (end == std::string_view::npos) break;
    attached.remove_prefix(end + 1);
  }
  return paths;
}

std::string text_part(std::string_view text, bool qp) {
  std::string part = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: ";
  bool needed = plain_encoding_needed(text);
  if (needed && (qp || overlong(text))) {
    part += "quoted-printable\n\n";
    part += quoted_printable(text);
  } else {
    part += needed ? "8bit\n\n" : "7bit\n\n";
    part += text;
  }
  return part;
}

std::string html_part(std::string_view html) {
  return "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
         quoted_printable(html);
}

// Values copied from a received message into our header keep no control
// byte: they could otherwise end the field early.
std::string header_safe(std::string value) { return mail_header::blank_controls(std::move(value)); }

// The words of an identifier field, joined by one SPACE; a word too long
// for any line is no identifier that could be sent, and is left out.
std::string sendable_ids(std::string_view value) {
  std::string ids;
  while (!value.empty()) {
    std::size_t end = value.find_first_of(" \t");
    std::string_view word = value.substr(0, end);
    if (!word.empty() && word.size() <= longest_word) {
      if (!ids.empty()) ids += ' ';
      ids += word;
    }
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return ids;
}

std::string redirect(const parsed_sheet& sheet, std::string_view source) {
  std::string message = "Resent-Date: " + date_now() + lf;
  message += address_line("Resent-From", sheet.from);
  message += address_line("Resent-To", sheet.to);
  // Sending takes a redirect's recipients from this block alone.
  if (!sheet.cc.empty()) message += address_line("Resent-Cc", sheet.cc);
  if (!sheet.bcc.empty()) message += address_line("Resent-Bcc", sheet.bcc);
  message += "Resent-Message-ID: " + message_id(sheet.from) + lf;
  message += source;
  return message;
}

std::string header_block(const parsed_sheet& sheet, const build_input& input) {
  std::string head = "Date: " + date_now() + lf;
  head += address_line("From", sheet.from);
  if (!sheet.to.empty()) head += address_line("To", sheet.to);
  if (!sheet.cc.empty()) head += address_line("Cc", sheet.cc);
  if (!sheet.bcc.empty()) head += address_line("Bcc", sheet.bcc);
  head += folded("Subject: " + encoded(sheet.subject)) + lf;
  head += "Message-ID: " + message_id(sheet.from) + lf;
  if (input.origin == origin_kind::REPLY) {
    std::string id = sendable_ids(header_safe(mail_header::field(input.source, "message-id")));
    if (!id.empty()) {
      std::string references = sendable_ids(header_safe(mail_header::field(input.source, "references")));
      head += folded("In-Reply-To: " + id) + lf;
      head += folded("References: " + (references.empty() ? id : references + ' ' + id)) + lf;
    }
  }
  std::string priority = option(sheet.options, "priority");
  if (priority == "1" || priority == "2" || priority == "4" || priority == "5") head += "X-Priority: " + priority + lf;
  head += "MIME-Version: 1.0\nUser-Agent: QuillHeron\n";
  if (!input.send && !sheet.attached.empty())
    head += std::string(draft_attached) + ": " + sheet.attached + lf;
  return head;
}

}  // namespace

std::string_view simple(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view type_of(std::string_view name) {
  struct Suffix {
    std::string_view end, type;
  };
  static constexpr Suffix kTypes[] = {
      {".txt", "text/plain"}, {".pdf", "application/pdf"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".zip", "application/zip"}, {".asc", "application/pgp-keys"},
  };
  for (const Suffix& s : kTypes)
    if (ends_with_ci(name, s.end)) return s.type;
  return "application/octet-stream";
}

file_bytes read_file(const std::string& path) {
  file_bytes file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file.error = "Cannot attach, no such file: " + path;
    return file;
  }
  if (static_cast<std::size_t>(st.st_size) > max_attachment) {
    file.error = "Attachment too large: " + path;
    return file;
  }
  OpenFile fd(path);
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
    file.error = "Cannot read " + path;
    return file;
  }
  // Swapped for something else since the test above: never wait on a FIFO.
  if (!S_ISREG(opened.st_mode)) {
    file.error = "Cannot attach, no such file: " + path;
    return file;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  file.bytes.resize(size);
  std::size_t have = 0;
  while (have < size) {
    ssize_t got = ::read(fd.get(), file.bytes.data() + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A part of a file must not leave as if it were the whole.
      file.bytes.clear();
      file.error = "Cannot read " + path;
      return file;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  file.bytes.resize(have);
  return file;
}

std::string body_part(std::string_view text, std::string_view html, bool qp, bool html_only) {
  std::string boundary = std::string(kAlternative) + unique();
  if (html.empty()) return text_part(text, qp);
  if (html_only) return html_part(html);
  std::string part = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n";
  part += "--" + boundary + lf + text_part(text, qp) + lf;
  part += "--" + boundary + lf + html_part(html) + lf;
  part += "--" + boundary + "--\n";
  return part;
}

built entity(std::string body, std::string_view html, std::string_view attached, const entity_flags& flags) {
  built made;
  std::string boundary = std::string(kMixed) + unique();
  std::vector<std::string_view> parts;
  for (std::string_view path : paths_of(attached)) {
    if (!flags.uu && !(flags.textbody && type_of(simple(path)) == "text/plain")) {
      parts.push_back(path);
      continue;
    }
    file_bytes file = read_file(std::string(path));
    if (!file.error.empty()) {
      made.error = std::move(file.error);
      return made;
    }
    body += lf;
    body += flags.uu ? uuencoded(path, file.bytes) : file.bytes;
  }
  if (parts.empty()) {
    made.message = body_part(body, html, flags.qp, flags.html_only);
    return made;
  }
  std::string text = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
  text += "--" + boundary + lf + body_part(body, html, flags.qp, flags.html_only) + lf;
  for (std::string_view path : parts) {
    file_bytes file = read_file(std::string(path));
    if (!file.error.empty()) {
      made.error = std::move(file.error);
      return made;
    }
    // A control byte of a file name has no place in a part's header.
    std::string name = encoded(header_safe(std::string(simple(path))));
    text += "--" + boundary + lf;
    text += "Content-Type: " + std::string(type_of(simple(path))) + "; name=\"" + name + "\"\n";
    text += "Content-Transfer-Encoding: base64\n";
    text += "Content-Disposition: attachment; filename=\"" + name + "\"\n\n";
    text += base64(file.bytes, true);
  }
  text += "--" + boundary + "--\n";
  made.message = std::move(text);
  return made;
}

built build(const build_input& input, const crypto_calls& crypto) {
  built result;
  parsed_sheet sheet = parse(input.sheet);
  recipients to;
  to.add(sheet.to);
  to.add(sheet.cc);
  to.add(sheet.bcc);
  std::string from = address_of(sheet.from);

  if (!to.error.empty()) result.error = to.error;
  else if (from.find('@') == std::string::npos) result.error = "The From line has no address";
  else if (input.send && to.list.empty()) result.error = "No recipient";
  else if (input.encrypt && !input.send) result.error = "An encrypted message cannot be saved: it would stay in clear";
  else if (input.encrypt && input.origin == origin_kind::REDIRECT) result.error = redirect_in_clear;
  if (!result.error.empty()) return result;

  if (input.origin == origin_kind::REDIRECT) {
    result.message = redirect(sheet, input.source);
    return result;
  }

  std::string head = header_block(sheet, input);
  entity_flags flags;
  flags.qp = option(sheet.options, "qp") != "0";
  flags.uu = option(sheet.options, "enc") == "uu";
  flags.textbody = option(sheet.options, "textbody") == "1";
  flags.html_only = option(sheet.options, "html") == "only";
  built body = entity(std::move(sheet.body), input.html, sheet.attached, flags);
  if (!body.error.empty()) return body;

  if (!input.encrypt && !input.sign) {
    result.message = head + body.message;
    return result;
  }
  protection how;
  how.encrypt = input.encrypt;
  how.sign = input.sign;
  how.smime = option(sheet.options, "smime") == "1";
  how.recipients = to.list;
  if (option(sheet.options, "self") != "0") how.recipients += from + lf;
  recipients bcc;
  bcc.add(sheet.bcc);
  how.hidden = bcc.list;
  how.signer = option(sheet.options, "signer");
  if (how.signer.empty()) how.signer = from;
  built wrapped = protect(body.message, how, crypto);
  if (!wrapped.error.empty()) return wrapped;
  result.message = head + wrapped.message;
  return result;
}

}  // namespace mail_compose
