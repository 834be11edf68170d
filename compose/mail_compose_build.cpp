// Assembling an outgoing message: refusals, header block, entity with its
// body part and attachments, and the Resent block of a redirect.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "compose/mail_compose_build.h"
#include "compose/mail_send.h"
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
  // A bare CR or a NUL must never reach the wire: only an encoding carries them.
  bool unsafe = bare_cr_or_nul(text);
  bool needed = unsafe || plain_encoding_needed(text);
  if (needed && (qp || unsafe || overlong(text))) {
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

// A file name as the value of a quoted parameter: control bytes blanked,
// non-ASCII as encoded words, quotes and backslashes escaped (RFC 2045) so
// that a name cannot end the value and add a parameter of its own.
// Its first encoded word fits after the longer of the two parameter names,
// where folding puts it: " filename=" and the quotes.
std::string quoted_name(std::string_view path) {
  constexpr std::size_t kColumn = std::string_view(" filename=\"\"").size();
  std::string quoted;
  for (char c : encoded(header_safe(std::string(simple(path))), kColumn)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// Bytes the attachments add to the message at the least, from their sizes
// on disk: each in the form the entity writes it.
std::size_t attached_size(const std::vector<std::string_view>& paths, const entity_flags& flags) {
  std::size_t total = 0;
  for (std::string_view path : paths) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto size = static_cast<std::size_t>(st.st_size);
    if (flags.uu) {
      total += size / uu_line * (uu_line / 3 * 4 + 2);
    } else if (flags.textbody && type_of(simple(path)) == "text/plain") {
      total += size;
    } else {
      std::size_t chars = (size + 2) / 3 * 4;
      total += chars + chars / base64_line;
    }
  }
  return total;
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
  constexpr std::string_view kSubject = "Subject: ";
  head += folded(std::string(kSubject) + encoded(sheet.subject, kSubject.size())) + lf;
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

// Sending takes message files up to its limit, and the Out queue may put an
// Fcc line in front of what is built here.
constexpr std::size_t kLargestQueued = mail_send::largest_message - fcc_room;

// A queued message as it was made, or refused when sending would refuse it
// after all (its size, once encoded and protected; anything the checks
// before building did not foresee): nothing is queued that can never go.
built checked_for_sending(built made, bool send) {
  if (!send) return made;
  if (made.message.size() > kLargestQueued) made.error = too_large;
  else if (std::string problem = mail_send::problem_of(made.message); !problem.empty())
    made.error = "Sending would refuse this message: " + problem;
  if (!made.error.empty()) made.message.clear();
  return made;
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
  // Read to the end, not to the size found: a file of /proc says 0 and
  // still holds bytes. One byte past the limit tells a file that grew.
  std::size_t room = std::min(max_attachment + 1, static_cast<std::size_t>(st.st_size) + 1);
  file.bytes.resize(st.st_size > 0 ? room : read_chunk);
  std::size_t have = 0;
  for (;;) {
    if (have == file.bytes.size()) {
      if (have > max_attachment) {
        file.bytes.clear();
        file.error = "Attachment too large: " + path;
        return file;
      }
      file.bytes.resize(std::min(max_attachment + 1, have * 2));
    }
    ssize_t got = ::read(fd.get(), file.bytes.data() + have, file.bytes.size() - have);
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
  std::vector<std::string_view> paths = paths_of(attached);
  // Refused before a byte is read: a message that cannot be sent must not
  // first take the host's thread and memory for all its files.
  if (body.size() + html.size() + attached_size(paths, flags) > flags.largest) {
    made.error = std::string(too_large);
    return made;
  }
  for (std::string_view path : paths) {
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
    std::string name = quoted_name(path);
    text += "--" + boundary + lf;
    text += folded("Content-Type: " + std::string(type_of(simple(path))) + "; name=\"" + name + "\"") + lf;
    text += "Content-Transfer-Encoding: base64\n";
    text += folded("Content-Disposition: attachment; filename=\"" + name + "\"") + lf + lf;
    text += base64(file.bytes, true);
  }
  text += "--" + boundary + "--\n";
  made.message = std::move(text);
  return made;
}

built build(const build_input& input, const crypto_calls& crypto) {
  built result;
  parsed_sheet sheet = parse(input.sheet);
  // A queued message is held to what sending takes; a draft may still hold
  // unfinished addresses.
  recipients to;
  to.sending = input.send;
  to.add(sheet.to);
  to.add(sheet.cc);
  to.add(sheet.bcc);
  mailbox sender = sender_of(sheet.from);
  const std::string& from = sender.address;
  bool redirecting = input.origin == origin_kind::REDIRECT;

  if (!to.error.empty()) result.error = to.error;
  else if (from.find('@') == std::string::npos) result.error = "The From line has no address";
  else if (input.send && !sender.usable()) result.error = "Not a sender address: " + header_safe(sheet.from);
  else if (input.send && to.list.empty()) result.error = "No recipient";
  else if (input.encrypt && !input.send) result.error = "An encrypted message cannot be saved: it would stay in clear";
  else if (input.encrypt && redirecting) result.error = redirect_in_clear;
  else if (input.send && !redirecting && sheet.subject.find('\0') != std::string::npos) result.error = nul_subject;
  else if (input.send && redirecting && bare_cr_or_nul(input.source)) result.error = source_cannot_go;
  else if (input.send && redirecting && input.source.size() > kLargestQueued) result.error = too_large;
  if (!result.error.empty()) return result;

  if (redirecting) {
    result.message = redirect(sheet, input.source);
    return checked_for_sending(std::move(result), input.send);
  }

  std::string head = header_block(sheet, input);
  entity_flags flags;
  flags.qp = option(sheet.options, "qp") != "0";
  flags.uu = option(sheet.options, "enc") == "uu";
  flags.textbody = option(sheet.options, "textbody") == "1";
  flags.html_only = option(sheet.options, "html") == "only";
  if (input.send) flags.largest = kLargestQueued > head.size() ? kLargestQueued - head.size() : 0;
  built body = entity(std::move(sheet.body), input.html, sheet.attached, flags);
  if (!body.error.empty()) return body;

  if (!input.encrypt && !input.sign) {
    result.message = head + body.message;
    return checked_for_sending(std::move(result), input.send);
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
  return checked_for_sending(std::move(result), input.send);
}

}  // namespace mail_compose
