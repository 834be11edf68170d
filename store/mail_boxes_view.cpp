// The message view: the texts of one message of a cached box that the host
// shows, read from its file and copied into the host's buffer.

#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compose/mail_compose.h"
#include "security/mail_pgp.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"

namespace mail_boxes {
namespace {

constexpr std::string_view kOverOneMb = "PGP: not checked, the message is over 1 MB";
constexpr std::string_view kTooLarge = "The message is too large for this";

// The record of a message of the folder's cached box, or null with `failure`
// set. `row` names it by its shown row when given, else `id` names it.
const message* lookup(int folder, std::optional<int> row, int id, int cap, std::string& failure) {
  if (cap < 0) {
    failure = range_failure("capacity", cap, "0 and up");
    return nullptr;
  }
  box* b = box_for(folder, failure);
  if (b == nullptr) return nullptr;
  if (row) {
    id = id_at(*b, *row, failure);
    if (id == 0) return nullptr;
  }
  if (id < 1 || static_cast<std::size_t>(id) > b->messages.size()) {
    failure = range_failure("message id", id, "1 to " + std::to_string(b->messages.size()));
    return nullptr;
  }
  message& m = b->messages[static_cast<std::size_t>(id - 1)];
  // A check may have renamed the file meanwhile (the server changed its
  // flags): it is the same message under its base name.
  struct stat st {};
  if (!m.GONE && ::stat(std::string(m.PATH).c_str(), &st) != 0 && errno == ENOENT) found_again(*b, m);
  return &m;
}

// Copies what `make` gives for the message into the host's buffer. `make`
// answers nothing after reporting its own failure.
template <class Make>
int answer(int folder, std::optional<int> row, int id, char* buf, int cap, Make&& make) noexcept {
  try {
    std::string failure;
    const message* record = lookup(folder, row, id, cap, failure);
    if (record == nullptr) {
      report(failure);
      return 0;
    }
    std::optional<std::string> text = make(*record);
    if (!text) return 0;
    int copied = put(*text, buf, cap);
    if (copied >= 0) return copied;
    report("state: no buffer for " + std::to_string(cap) + " bytes");
  } catch (...) {
    report(current_failure());
  }
  return 0;
}

// A header field decoded for showing on one line: a line break or control
// byte in the value must not add a line (such as a forged "PGP: " line).
std::string shown_field(std::string_view bytes, std::string_view name) {
  return mail_header::blank_controls(mail_header::decode_words(mail_header::field(bytes, name)));
}

std::string view_text(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= kBodyLimit) {
    text += kOverOneMb;
    text += '\n';
  } else if (std::string status = mail_pgp::outcome(bytes); !status.empty()) {
    text += "PGP: " + status + '\n';
  }
  text += "Date: " + mail_header::blank_controls(mail_header::to_utf_8(mail_header::field(bytes, "date"))) + '\n';
  // Addresses as they stand: an encoded word there must not pass for one.
  std::string from = mail_header::shown_addresses(mail_header::field(bytes, "from"));
  text += "From: " + mail_header::blank_controls(std::move(from)) + '\n';
  text += "To: " + shown_field(bytes, "to") + '\n';
  text += "Subject: " + shown_field(bytes, "subject") + '\n';
  text += '\n';
  text += mail_mime::readable(mail_pgp::content(bytes));
  return text;
}

// A reader of the message's content, given only what a signature covers.
template <std::string (*Read)(std::string_view)>
std::string of_content(std::string_view bytes) {
  return Read(mail_pgp::content(bytes));
}

bool too_large(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > kWholeLimit;
}

// Copies what `transform` makes of the whole file (its bytes and its path)
// of message `id`; a file over kWholeLimit gets kTooLarge instead.
template <class Transform>
int whole_text(int folder, int id, char* buf, int cap, Transform transform) noexcept {
  return answer(folder, std::nullopt, id, buf, cap, [&transform](const message& record) -> std::optional<std::string> {
    std::string path(record.PATH);
    if (too_large(path)) return std::string(kTooLarge);
    std::optional<std::string> bytes = read_all(path);
    if (!bytes) {
      report("cannot read " + path);
      return std::nullopt;
    }
    // The file may have grown since it was measured.
    if (bytes->size() > static_cast<std::size_t>(kWholeLimit)) return std::string(kTooLarge);
    return transform(*bytes, path);
  });
}

// A draft that the engine wrote itself: only its attachment list may be
// offered to the composer again, which would read and send those files.
bool own_draft(std::string_view path) {
  std::string_view name = file_part(path);
  std::string_view base = base_of(name);
  std::string_view flags = name.substr(base.size());
  constexpr std::string_view kOwn = ".quillheron";
  return flags.starts_with(":2,") && flags.find('D') != std::string_view::npos && base.ends_with(kOwn);
}

}  // namespace

int message_body(int folder, int row, char* buf, int cap) noexcept {
  return answer(folder, row, 0, buf, cap, [](const message& record) -> std::optional<std::string> {
    return view_text(read_file(std::string(record.PATH), kBodyLimit));
  });
}

int sender(int folder, int id, char* buf, int cap) noexcept {
  return answer(folder, std::nullopt, id, buf, cap, [](const message& record) -> std::optional<std::string> {
    std::string from = mail_header::field(read_head(std::string(record.PATH)), "from");
    return mail_header::blank_controls(mail_header::who(from)) + '\t' +
           mail_header::blank_controls(mail_header::address(from));
  });
}

int header_of(int folder, int id, const char* field, char* buf, int cap) noexcept {
  if (field == nullptr) return 0;
  return answer(folder, std::nullopt, id, buf, cap, [field](const message& record) -> std::optional<std::string> {
    return shown_field(read_head(std::string(record.PATH)), field);
  });
}

int path_of(int folder, int id, char* buf, int cap) noexcept {
  return answer(folder, std::nullopt, id, buf, cap,
                [](const message& record) -> std::optional<std::string> { return std::string(record.PATH); });
}

int with_whole(int folder, int id, char* buf, int cap, std::string (*transform)(std::string_view)) noexcept {
  return whole_text(folder, id, buf, cap, [transform](std::string_view bytes, const std::string&) { return transform(bytes); });
}

int sheet_of(int folder, int id, char* buf, int cap) noexcept {
  return whole_text(folder, id, buf, cap, [](std::string_view bytes, const std::string& path) {
    return mail_compose::sheet_of(bytes, own_draft(path));
  });
}

int decrypt(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &mail_pgp::decrypted);
}
int key_of(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &mail_pgp::key_data);
}
int plain_of(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &of_content<&mail_mime::plain_text>);
}
int html_of(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &of_content<&mail_mime::html_text>);
}
int attachments_of(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &of_content<&mail_mime::attachments>);
}
int images_of(int folder, int id, char* buf, int cap) noexcept {
  return with_whole(folder, id, buf, cap, &of_content<&mail_mime::inline_images>);
}

}  // namespace mail_boxes
