#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "compose/mail_compose_build.h"
#include "compose/mail_send.h"
#include "engine/boundary.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/mail_imap_queue.h"
#include "text/mail_header.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

constexpr std::string_view kFlagMark = ":2,";
constexpr std::string_view kFccField = "X-QuillHeron-Fcc: ";
constexpr std::string_view kNotADraft = "The message to replace is not a draft: nothing was saved";
constexpr std::string_view kFccUnsafe =
    "No copy can be filed with the original: its folder's name holds a line break or another control character";

// Minus the bytes of `text` copied into the host's buffer.
int refusal(std::string_view text, char* buf, int cap) {
  int n = put(text, buf, cap);
  return n > 0 ? -n : 0;
}

message& record_of(box& b, int id) {
  if (id < 1 || static_cast<std::size_t>(id) > b.messages.size())
    throw std::out_of_range(range_failure("message id", id, "1 to " + std::to_string(b.messages.size())));
  return b.messages[static_cast<std::size_t>(id - 1)];
}

box& box_of(int folder) {
  std::string failure;
  box* b = box_for(folder, failure);
  if (b == nullptr) throw std::runtime_error(failure);
  return *b;
}

// Adds `letter` to the flags of the message replied to or forwarded; a file
// without flags moves to cur. No journal entry: the server learns nothing
// of it.
void mark_source(box& b, message& m, char letter) {
  std::string_view name = file_part(m.PATH);
  std::size_t mark = name.find(kFlagMark);
  std::string flags(mark == std::string_view::npos ? std::string_view{} : name.substr(mark + kFlagMark.size()));
  if (flags.find(letter) != std::string::npos) return;
  flags += letter;
  std::sort(flags.begin(), flags.end());
  std::string fresh(base_of(name));
  fresh += kFlagMark;
  fresh += flags;
  std::string path(maildir_of(m.PATH));
  path += "/cur/";
  path += fresh;
  if (!renamed(std::string(m.PATH), path)) return;
  m.PATH = b.texts.hold(path);
  m.STATUS = status_of(fresh, false);
}

// The Fcc folder of a sent message: only the first line counts, where the
// engine writes it; a redirected message carries its source's header, whose
// fields must not choose where a copy goes.
std::string fcc_of(std::string_view text) {
  if (!text.starts_with(kFccField)) return {};
  std::string_view value = text.substr(kFccField.size());
  value = value.substr(0, value.find('\n'));
  if (value.ends_with('\r')) value.remove_suffix(1);
  return std::string(trimmed(value));
}

bool is_folder(const std::string& value) {
  std::string root = mail_folders::root() + "/";
  struct stat st {};
  return value.size() > root.size() && value.starts_with(root) && value.find("..") == std::string::npos &&
         ::stat((value + "/cur").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void file_copy(std::string_view text) {
  std::string folder = fcc_of(text);
  if (folder.empty()) return;
  if (!is_folder(folder)) {
    mail_log::write("ERR fcc: no mailbox " + folder);
    return;
  }
  std::string name = fresh_name() + ":2,S";
  if (!stored(folder, name, text)) {
    mail_log::write("ERR fcc: cannot write in " + folder);
    return;
  }
  if (!rewritten(folder + "/cur/" + name, "x-quillheron-fcc", ""))
    mail_log::write("ERR fcc: the copy keeps its private line: " + name);
  mail_pending::note_copy(folder, name);
  mail_log::write("fcc " + folder + "/cur/" + name);
}

int composed(int out_folder, std::string_view sheet, std::string_view html, int queue, int encrypt, int sign,
             int mode, int source_folder, int source_id, int replaced_draft, char* buf, int cap) {
  std::string out_path = folder_path(out_folder);
  if (out_path.empty()) {
    report("no Out mailbox");
    return refusal("There is no Out mailbox", buf, cap);
  }
  std::int64_t size_kib = 0;
  open(out_folder, &size_kib);
  // Everything that can fail after the message is stored is checked first,
  // so that a failure never leaves a message the host does not know of.
  box& out = box_of(out_folder);
  // A stale id must not delete a message waiting to go, or one that went.
  if (replaced_draft >= 0) {
    const message& old = record_of(out, replaced_draft);
    if (!old.GONE && old.STATUS != 'D') {
      mail_log::write("compose refused: " + std::string(kNotADraft) + ": " + std::string(old.PATH));
      return refusal(kNotADraft, buf, cap);
    }
  }
  if (mode < 0 || mode > 3) throw std::out_of_range(range_failure("mode", mode, "0 to 3"));

  std::string source;
  box* source_box = nullptr;
  if (mode != 0) {
    source_box = &box_of(source_folder);
    std::optional<std::string> text = read_all(std::string(record_of(*source_box, source_id).PATH));
    if (!text) {
      report("cannot read the original message");
      return refusal("Cannot read the original", buf, cap);
    }
    source = std::move(*text);
  }

  mail_compose::build_input input;
  input.sheet = sheet;
  input.html = html;
  input.send = queue != 0;
  input.origin = static_cast<mail_compose::origin_kind>(mode);
  input.source = source;
  input.encrypt = encrypt != 0;
  input.sign = sign != 0;
  mail_compose::built made = mail_compose::build(input);
  if (!made.error.empty()) {
    mail_log::write("compose refused: " + made.error);
    return refusal(made.error, buf, cap);
  }
  if (queue != 0 && mode == 1 && mail_compose::wants_fcc(sheet)) {
    std::string replied = folder_path(source_folder);
    // A line break in a folder name made by another tool would add header
    // fields of its own (a Bcc recipient among them).
    if (mail_header::blank_controls(replied) != replied) {
      mail_log::write("compose refused: " + std::string(kFccUnsafe) + ": " + mail_header::blank_controls(replied));
      return refusal(kFccUnsafe, buf, cap);
    }
    if (!replied.empty()) made.message.insert(0, std::string(kFccField) + replied + "\n");
  }

  std::string name = fresh_name() + ":2," + (queue != 0 ? "Sq" : "DS");
  if (!stored(out_path, name, made.message)) return refusal("Cannot write the message", buf, cap);
  std::string path = out_path + "/cur/" + name;
  std::string failure;
  std::optional<message> record = parsed(path, out.texts, &failure);
  if (!record) throw std::runtime_error(failure);
  record->PATH = out.texts.hold(path);
  record->STATUS = status_of(name, false);
  set_keys(*record, out.texts);
  out.messages.push_back(*record);
  out.total_k += record->SIZE_K;
  int id = static_cast<int>(out.messages.size());

  if (replaced_draft >= 0) {
    message& draft = out.messages[static_cast<std::size_t>(replaced_draft - 1)];
    // A draft moved away meanwhile (to Trash, say) keeps the new message all
    // the same.
    if (!draft.GONE && ::unlink(std::string(draft.PATH).c_str()) == 0) {
      mail_log::write("replaced draft " + std::string(draft.PATH));
      out.total_k -= draft.SIZE_K;
      draft.GONE = true;
    } else {
      report("cannot remove old draft " + std::string(draft.PATH));
    }
  }
  commit(out_folder);
  // Looked up again: the source may be a message of the Out box, which has
  // just grown.
  if (queue != 0 && (mode == 1 || mode == 2))
    mark_source(*source_box, record_of(*source_box, source_id), mode == 1 ? 'R' : 'P');
  return id;
}

}  // namespace

int compose(int out_folder, const char* sheet, int sheet_len, const char* html, int html_len, int queue,
            int encrypt, int sign, int mode, int source_folder, int source_id, int replaced_draft, char* buf,
            int cap) noexcept {
  try {
    auto sheet_text = qh::text_in(sheet, sheet_len);
    auto html_text = qh::text_in(html, html_len);
    if (!sheet_text || !html_text) throw std::invalid_argument("range: a negative length");
    return composed(out_folder, *sheet_text, *html_text, queue, encrypt, sign, mode, source_folder, source_id,
                    replaced_draft, buf, cap);
  } catch (...) {
    report(current_failure());
    return 0;
  }
}

int claim_queued(int out_folder, char* buf, int cap) noexcept {
  int written = 0;
  try {
    if (cap < 0) throw std::invalid_argument("range: a negative capacity");
    // Before anything is claimed: a claimed message would stay marked as being sent.
    if (buf == nullptr && cap > 0) throw std::invalid_argument("argument: no buffer");
    box& out = box_of(out_folder);
    for (std::size_t i = 0; i < out.messages.size(); ++i) {
      const message& m = out.messages[i];
      if (m.STATUS != 'Q' || m.GONE || cap - written <= kClaimRoom) continue;
      int id = static_cast<int>(i + 1);
      std::string path = reflagged(out, id, 'q', 'z');
      if (path.empty()) continue;
      std::string line = std::to_string(id) + "\t" + path + "\n";
      std::memcpy(buf + written, line.data(), line.size());
      written += static_cast<int>(line.size());
    }
  } catch (...) {
    report("Claim_Queued: " + current_failure());
  }
  return written;
}

void send_done(int out_folder, int id, int sent) noexcept {
  try {
    box& out = box_of(out_folder);
    std::string path = reflagged(out, id, 'z', sent != 0 ? 's' : 'q');
    if (path.empty()) {
      mail_log::write("ERR after sending: the message stays marked as being sent, id " + std::to_string(id));
      return;
    }
    mail_log::write((sent != 0 ? "sent " : "back in the queue ") + path);
    if (sent == 0) return;
    std::optional<std::string> text = read_all(path);
    if (!text) return;
    try {
      file_copy(*text);
    } catch (const std::exception& e) {
      mail_log::write(std::string("ERR fcc: ") + e.what());
    }
  } catch (...) {
    report("Send_Done: " + current_failure());
  }
}

int queue_sent(int folder, int id, const char* personality, int len) noexcept {
  try {
    auto name = qh::text_in(personality, len);
    if (!name) throw std::invalid_argument("range: a negative length");
    if (!mail_folders::safe(*name) || *name == "Local") return 0;
    message& m = record_of(box_of(folder), id);
    std::optional<std::string> text = read_all(std::string(m.PATH));
    if (!text) throw std::runtime_error("cannot read " + std::string(m.PATH));
    mail_send::send_form form = mail_send::prepare(*text);
    if (form.problem.empty()) mail_imap::queue_sent(*name, form.wire, base_of(file_part(m.PATH)));
  } catch (...) {
    report("Queue_Sent: " + current_failure());
  }
  return 0;
}

}  // namespace mail_boxes
