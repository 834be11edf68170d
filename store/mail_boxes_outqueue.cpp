#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "compose/mail_compose_build.h"
#include "compose/mail_send.h"
#include "engine/boundary.h"
#include "engine/no_destroy.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_boxes_sending.h"
#include "store/mail_pending.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"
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

// A folder below the mail root reached through real directories only, as
// the store reaches its folders: a link on the way would put the copy
// anywhere. The mail root itself may be a link.
bool is_folder(const std::string& value) {
  std::string root = mail_folders::root() + "/";
  if (value.size() <= root.size() || !value.starts_with(root) || value.find("..") != std::string::npos) return false;
  auto real_dir = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (std::size_t at = root.size();;) {
    std::size_t stop = value.find('/', at);
    if (!real_dir(value.substr(0, stop))) return false;
    if (stop == std::string::npos) break;
    at = stop + 1;
  }
  return real_dir(value + "/cur") && real_dir(value + "/tmp");
}

// What this engine did with messages of the Out queue, by record key
// (sending::Place::key): the host's thread alone touches it.
struct Memory {
  // Claimed here and not yet reported: the worker may be sending them.
  std::set<std::string> claimed;
  // Reported sent here in full: the host has had its turn to queue the
  // copy for the Sent mailbox, so their records may go.
  std::set<std::string> reported;
  // The folders whose lock this engine holds, by path: only it takes up
  // what an engine that ended left claimed there.
  std::map<std::string, Fd, std::less<>> locks;
  // The folders found locked by another engine, logged once.
  std::set<std::string, std::less<>> told;
  // Claimed messages whose record cannot be read, handed to the host once
  // (the worker answers them without sending), so that the log and the host
  // hear of each once rather than at every claim.
  std::set<std::string> unreadable;
  // Claimed here and moved out of the Out folder before the worker's
  // outcome came: where each went (its path, its folder row).
  struct Moved {
    std::string path;
    int folder = -1;
  };
  std::map<std::string, Moved> moved;
};
Memory& memory() {
  static qh::NoDestroy<Memory> instance;
  return *instance;
}

// Whether this engine holds the lock of `folder`, taken at its first chance
// and kept while the engine lives. Another engine sending from the same
// folder would take what this one claimed for left behind, and the other way
// round: only the holder claims.
bool holds_lock(Memory& mem, const std::string& folder) {
  if (mem.locks.count(folder) != 0) return true;
  Fd lock = sending::take_lock(folder);
  if (!lock) {
    int error = errno;
    if (!mem.told.insert(folder).second) return false;
    if (error == EWOULDBLOCK)
      mail_log::write("another engine sends from " + folder + ", nothing is claimed here until it ends");
    else if (error == ENOTDIR)
      report("the sending records of " + folder + " are not a real directory (" + std::string(sending::records_dir.substr(1)) +
             " is a link or a file): nothing is claimed there");
    else
      report("cannot lock the sending records of " + folder + ": " + std::generic_category().message(error));
    return false;
  }
  mem.told.erase(folder);
  mem.locks.emplace(folder, std::move(lock));
  return true;
}

std::string unreadable(const sending::Place& place, int error) {
  return "cannot read the sending record of " + place.key() + ": " + sending::failure_text(error);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Appends a step to a message's record; without a record (a message that
// the worker did not record) there is nothing to keep. False, reported,
// when the step is not on disk.
bool step(const sending::Place* place, std::string_view line) {
  if (place == nullptr || sending::note(*place, line)) return true;
  report("cannot record " + std::string(line) + " for " + place->key() + ": " + sending::failure_text(errno));
  return false;
}

// A directory's entries on disk, for a rename that must outlive a crash.
bool synced_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// Files the copy of a sent reply that asked for one. Each step is recorded
// and checked before it is taken, so that finishing it again after a crash
// makes neither a second copy nor a second upload: a copy still in its
// folder has not been uploaded (the upload takes it away), so noting its
// upload again is harmless; a copy recorded as made and no longer there
// went up or was moved by the user, and is not made again.
// False when the copy is not yet on disk whole (or its upload is not
// journalled): the step is to be taken again. A folder that will never do
// is no such failure.
bool file_copy(std::string_view text, const sending::Place* place, const sending::Record& record) {
  std::string folder = fcc_of(text);
  if (folder.empty()) return true;
  if (!is_folder(folder)) {
    report("ERR fcc: no mailbox " + folder);
    return true;
  }
  std::string name = record.copy;
  // Unrecorded, a copy made now would be made again after a crash.
  if (name.empty()) {
    name = fresh_name() + ":2,S";
    if (!step(place, "copy " + name)) return false;
  }
  std::string path = folder + "/cur/" + name;
  if (!record.copied) {
    bool fresh = !exists(path);
    if (fresh && !stored(folder, name, text)) {
      report("ERR fcc: cannot write in " + folder);
      return false;
    }
    // Its private line would go up to the server with it: tried again.
    if ((fresh || read_file(path, kFccField.size()) == kFccField) && !rewritten(path, "x-quillheron-fcc", "")) {
      report("ERR fcc: the copy keeps its private line: " + name);
      return false;
    }
    if (!synced_dir(folder + "/cur")) {
      report("ERR fcc: cannot flush " + folder + "/cur: " + std::generic_category().message(errno));
      return false;
    }
    if (!step(place, "copied")) return false;
  }
  if (!exists(path)) return true;
  if (!mail_pending::note_copy(folder, name)) return false;
  mail_log::write("fcc " + path);
  return true;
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

namespace {

// Appends the job line of message `id` to the host's buffer.
void hand(int id, const std::string& path, char* buf, int& written) {
  std::string line = std::to_string(id) + "\t" + path + "\n";
  std::memcpy(buf + written, line.data(), line.size());
  written += static_cast<int>(line.size());
}

// The Out folder's files as they are on disk now, by base name, listed at
// the first question. The cached box may be older than what another engine
// did since, and a record is judged by the file it belongs to.
class OnDisk {
 public:
  explicit OnDisk(std::string folder) : folder_(std::move(folder)) {}
  // The current path of the message of base name `base`; empty when it is
  // not in the folder (or the folder cannot be listed).
  std::string path_of(std::string_view base) {
    if (!listed_) list();
    auto at = paths_.find(base);
    return at == paths_.end() ? std::string() : at->second;
  }
  // Whether the folder was listed whole: otherwise a message missing from
  // the listing may be there all the same.
  bool whole() {
    if (!listed_) list();
    return whole_;
  }

 private:
  void list() {
    listed_ = true;
    for (const char* sub : {"/cur", "/new"}) {
      Listing names;
      std::string failure;
      std::string dir = folder_ + sub;
      if (!list_dir(dir, names, failure)) {
        whole_ = false;
        continue;
      }
      for (std::size_t i = 0; i < names.size(); ++i)
        paths_.emplace(std::string(base_of(names[i])), dir + "/" + std::string(names[i]));
    }
  }
  std::string folder_;
  bool listed_ = false;
  bool whole_ = true;
  std::map<std::string, std::string, std::less<>> paths_;
};

// Brings the cached entry of a recorded message up to the file on disk;
// false when the file is no longer in the folder.
bool current(box& out, message& m, OnDisk& disk) {
  if (exists(std::string(m.PATH))) return true;
  std::string path = disk.path_of(base_of(file_part(m.PATH)));
  if (path.empty()) return false;
  m.PATH = out.texts.hold(path);
  m.STATUS = status_of(file_part(path), std::string_view(path).substr(0, last_slash(path)).ends_with("/new/"));
  return true;
}

bool settle_left(box& out, const sending::Place& place, const sending::Record& record, char* buf, int& written,
                 bool room);
void settle_elsewhere(const sending::Place& place, const sending::Record& record, int sent);

// Hands the host a message the server took that is no longer where its
// claim left it (now at `now`, in folder row `folder`), under an id of its
// own, a row that shows nothing: the host's report settles it where it is
// and names the account of its Sent copy. The worker finds the record by
// the row's name in the Out folder, and answers "+" from it without reading
// a file. Its id.
int hand_again(box& out, const sending::Place& place, const std::string& now, int folder, char* buf, int& written) {
  message row;
  row.PATH = out.texts.hold(place.folder + "/cur/" + place.base + std::string(kFlagMark) + "Sz");
  row.STATUS = 'Z';
  row.GONE = true;
  out.messages.push_back(row);
  int id = static_cast<int>(out.messages.size());
  Memory& mem = memory();
  mem.moved[place.key()] = {now, folder};
  mem.claimed.insert(place.key());
  hand(id, std::string(row.PATH), buf, written);
  return id;
}

// The host's word that the server took a message, when the worker's own
// step of it is not on disk (a full disk stopped it): written before
// anything else is done for it, or the record would read as one of a
// message that never went, its copies forgotten and, handed again, the
// message sent twice. True once the record says "sent".
bool host_says_sent(const sending::Place& place, sending::Record& record) {
  if (record.sent) return true;
  if (record.error != 0 || !record.about || !step(&place, "sent")) return false;
  record.sent = true;
  return true;
}

}  // namespace

// Besides the queued messages, a claim takes up what an engine that ended in
// the middle of sending left behind, judged by the records of the sending
// worker and the message files as they are on disk: a message that the
// server took goes to the host again as a job, which the worker answers "+"
// at once, so that the host reports it and queues its Sent copy as after any
// send; one that it did not take (the one on the wire at the end may have
// gone) is queued again and claimed. A message whose record cannot be read
// goes to the host once, and the worker answers it without sending; it
// stays as it is until the record can be read.
int claim_queued(int out_folder, char* buf, int cap) noexcept {
  int written = 0;
  try {
    if (cap < 0) throw std::invalid_argument("range: a negative capacity");
    // Before anything is claimed: a claimed message would stay marked as being sent.
    if (buf == nullptr && cap > 0) throw std::invalid_argument("argument: no buffer");
    box& out = box_of(out_folder);
    Memory& mem = memory();
    std::string folder = folder_path(out_folder);
    if (!holds_lock(mem, folder)) return 0;
    std::vector<std::string> names;
    std::string failure;
    bool listed = sending::recorded(folder, names, failure);
    if (!listed) report(failure + "; what is claimed stays so");
    std::set<std::string, std::less<>> unmatched(names.begin(), names.end());
    OnDisk disk(folder);
    // Failed renames, told in one line for the whole call.
    int failed = 0;
    std::string first_failure;
    auto note_failure = [&](std::string why) {
      if (failed++ == 0) first_failure = std::move(why);
    };
    for (std::size_t i = 0; i < out.messages.size(); ++i) {
      message& m = out.messages[i];
      int id = static_cast<int>(i + 1);
      // Judged by its file as it is now: another engine may have claimed
      // it (and ended), or moved it, since this one looked.
      if (!m.GONE && (m.STATUS == 'Q' || m.STATUS == 'Z') && !current(out, m, disk)) continue;
      // Sent messages without a record, the bulk of a large Out folder,
      // need no look.
      bool look = !m.GONE && (m.STATUS == 'Z' || unmatched.count(base_of(file_part(m.PATH))) != 0);
      std::optional<sending::Place> place = look ? sending::place_of(m.PATH) : std::nullopt;
      bool recorded = place && unmatched.erase(place->base) > 0;
      // Gone from the folder since this engine looked: its record stays
      // for whoever sees where it went.
      if (recorded && !current(out, m, disk)) continue;
      bool room = cap - written > kClaimRoom;
      if (place && (m.STATUS == 'Z' || m.STATUS == 'S')) {
        std::string key = place->key();
        if (mem.claimed.count(key) != 0 || !listed) continue;
        sending::Record record = recorded ? sending::read(*place) : sending::Record{};
        if (record.error != 0) {
          bool handed = m.STATUS == 'Z';
          if (mem.unreadable.count(key) == 0 && (room || !handed)) {
            mem.unreadable.insert(key);
            report(unreadable(*place, record.error) + "; the message stays as it is");
            if (handed) {
              hand(id, std::string(m.PATH), buf, written);
              mem.claimed.insert(key);
            }
          }
          continue;
        }
        mem.unreadable.erase(key);
        if (m.STATUS == 'S') {
          if (!recorded) continue;
          // Reported sent here: the host may still queue its Sent copy,
          // whose step the record keeps until then (or until the engine ends).
          if (mem.reported.count(key) != 0) {
            if (record.done && record.queued) {
              sending::drop(*place);
              mem.reported.erase(key);
            }
            continue;
          }
          // Reported sent by the host, which flagged it so, though the
          // worker's step did not reach the disk: recorded now, or left for
          // a claim with room to record it.
          if (!(record.done && record.queued) && record.about && !host_says_sent(*place, record)) continue;
          if (!record.sent || (record.done && record.queued)) {
            sending::drop(*place);
          } else if (room) {
            hand(id, std::string(m.PATH), buf, written);
            mem.claimed.insert(key);
          }
          continue;
        }
        if (record.sent) {
          if (room) {
            hand(id, std::string(m.PATH), buf, written);
            mem.claimed.insert(key);
          }
          continue;
        }
        // The record goes first: a crash before the flag changes leaves a
        // claimed message without one, which is queued again all the same.
        if (recorded) sending::drop(*place);
        std::string why;
        std::string path = reflagged(out, id, 'z', 'q', &why);
        if (path.empty()) {
          note_failure(std::move(why));
          continue;
        }
        mail_log::write("not sent before the engine stopped, back in the queue " + path);
      } else if (recorded) {
        // Left by an earlier attempt: the message is no longer out. What
        // cannot be read as a record may say otherwise: it stays queued.
        // Claimed here and moved back since, it is settled by its report.
        if (mem.claimed.count(place->key()) != 0) continue;
        sending::Record record = sending::read(*place);
        if (record.error != 0) {
          if (mem.unreadable.insert(place->key()).second)
            report(unreadable(*place, record.error) + "; the message stays queued");
          continue;
        }
        mem.unreadable.erase(place->key());
        // Taken by the server and back in the folder (moved out and in
        // again) before its report: its record is the only word of its
        // copies, and the host hears of it again.
        if (record.sent && !(record.done && record.queued)) {
          // Reported here: the host may still queue its Sent copy.
          if (room && mem.reported.count(place->key()) == 0) {
            // A copy: the row goes with the box's growth.
            std::string now(m.PATH);
            int again = hand_again(out, *place, now, out_folder, buf, written);
            mail_log::write("sent, back in the Out folder before its report " + now + ": handed to the host again, id " +
                            std::to_string(again));
          }
          continue;
        }
        sending::drop(*place);
        mem.reported.erase(place->key());
      }
      if (m.STATUS != 'Q' || m.GONE || !room) continue;
      std::string why;
      std::string path = reflagged(out, id, 'q', 'z', &why);
      if (path.empty()) {
        note_failure(std::move(why));
        continue;
      }
      hand(id, path, buf, written);
      if (std::optional<sending::Place> now = sending::place_of(path)) mem.claimed.insert(now->key());
    }
    // The records of messages that left the folder, or that this engine has
    // not seen arrive. One that the server took stays: should its message
    // come back still claimed, it must not go again.
    for (const std::string& base : unmatched) {
      sending::Place gone{folder, base};
      if (mem.claimed.count(gone.key()) != 0 || !disk.path_of(base).empty() || !disk.whole()) continue;
      sending::Record record = sending::read(gone);
      // Moved out while it was being sent and settled since, by this engine.
      bool settled = mem.reported.count(gone.key()) != 0 && record.done && record.queued;
      if (!settled && record.error == 0 && record.sent && !record.moved.empty() && mem.moved.count(gone.key()) == 0)
        settled = settle_left(out, gone, record, buf, written, cap - written > kClaimRoom);
      // Moved out while it was being sent, its copies or where it went not
      // on disk (a full disk): taken again, so that neither waits for an
      // engine that could not find it.
      else if (auto moved = mem.moved.find(gone.key()); record.error == 0 && record.sent && !record.done &&
                                                         moved != mem.moved.end() && mem.reported.count(gone.key()) == 0) {
        if (record.moved.empty() && moved->second.path.find('\n') == std::string::npos &&
            step(&gone, "moved " + moved->second.path))
          record.moved = moved->second.path;
        settle_elsewhere(gone, record, 1);
      }
      if (record.error == 0 && (!record.sent || settled)) {
        sending::drop(gone);
        mem.reported.erase(gone.key());
        mem.moved.erase(gone.key());
      }
    }
    if (failed > 0)
      report(std::to_string(failed) + (failed == 1 ? " message" : " messages") +
             " of the Out queue left as they were by this claim; the first: " + first_failure);
  } catch (...) {
    report("Claim_Queued: " + current_failure());
  }
  return written;
}

namespace {

// Whether the record of a claimed message moved out of the Out folder is to
// say where it went: this engine's worker has it, or another engine's has
// it or had it when that engine died (its record says the server may have
// it), and nothing is left to do for it.
bool keeps_where(const sending::Place& place, const sending::Record& record) {
  Memory& mem = memory();
  if (mem.claimed.count(place.key()) != 0) return true;
  return mem.reported.count(place.key()) == 0 && record.error == 0 && (record.about || record.sent) &&
         !(record.done && record.queued);
}

}  // namespace

// Written before the file moves: a kill right after the rename would
// otherwise leave a record that the server took the message and no word of
// where it is. A rename that then fails leaves the message in the Out
// folder, where the line changes nothing; one that fails here is written
// again, and logged, once the file has moved.
void sending::before_move(std::string_view path, const std::string& now) {
  std::optional<Place> place = place_of(path);
  if (!place || now.find('\n') != std::string::npos) return;
  if (Record record = read(*place); record.exists && record.moved != now && keeps_where(*place, record))
    note(*place, "moved " + now);
}

void sending::settle_moved(std::string_view path, const std::string& now, int target) {
  std::optional<Place> place = place_of(path);
  if (!place) return;
  Memory& mem = memory();
  Record record = read(*place);
  bool where = keeps_where(*place, record);
  // Where it went outlives this engine: killed before the outcome is
  // settled, the next engine finds it there by its record.
  if (where && record.exists && now.find('\n') == std::string::npos && record.moved != now)
    step(&*place, "moved " + now);
  if (mem.claimed.count(place->key()) != 0) {
    mem.moved[place->key()] = {now, target};
    return;
  }
  // Another engine's worker may have it, or had it when that engine died:
  // what the record says stays, with where it went, for that engine's report
  // or the next claim to settle there. Otherwise nothing is left to do.
  if (!where) drop(*place);
}

namespace {

// The record of a message that this engine's worker had when the host moved
// it out of the Out folder, found by where it went: its folder and base name
// (its flags may have changed since).
std::optional<sending::Place> moved_to(std::string_view path) {
  for (const auto& [key, moved] : memory().moved) {
    if (maildir_of(moved.path) != maildir_of(path) || base_of(file_part(moved.path)) != base_of(file_part(path))) continue;
    std::size_t slash = key.rfind('/');
    return sending::Place{key.substr(0, slash), key.substr(slash + 1)};
  }
  return std::nullopt;
}

}  // namespace

// Moved on before its report: its record follows it, or the report would
// look for it where it no longer is and take it for deleted.
void sending::before_move_on(std::string_view path, const std::string& now) {
  std::optional<Place> place = moved_to(path);
  if (!place || now.find('\n') != std::string::npos) return;
  if (Record record = read(*place); record.exists && record.moved != now && keeps_where(*place, record))
    note(*place, "moved " + now);
}

void sending::moved_on(std::string_view path, const std::string& now, int target) {
  if (std::optional<Place> place = moved_to(path)) memory().moved[place->key()] = {now, target};
}

namespace {

// The copies of a message the server took, made once by its record's steps;
// `path` is its file now.
void make_copies(const sending::Place* place, const sending::Record& record, const std::string& path) {
  // Its steps cannot be told apart from steps not taken: a later claim
  // hands it again once they can.
  if (record.error != 0) {
    report(unreadable(*place, record.error) + "; its copies wait");
    return;
  }
  const sending::Place* recording = record.exists ? place : nullptr;
  if (recording != nullptr) memory().reported.insert(place->key());
  if (record.done) return;
  std::optional<std::string> text = read_all(path);
  if (!text) {
    if (place) memory().reported.erase(place->key());
    return;
  }
  bool filed = record.filed;
  if (!filed) {
    try {
      filed = file_copy(*text, recording, record);
    } catch (const std::exception& e) {
      report(std::string("ERR fcc: ") + e.what());
    }
  }
  // A step not on disk is taken again: the next claim hands the message
  // to the host once more, whose report comes back here.
  if (!filed || !step(recording, "filed") || !step(recording, "done")) {
    if (place) memory().reported.erase(place->key());
  }
}

// Where a message moved to `moved` is now: renamed since by a change of its
// flags, it is found by its base name; empty when it has gone from there
// (its folder deleted, too), nothing when that cannot be told.
std::optional<std::string> where_now(const std::string& moved) {
  if (exists(moved)) return moved;
  std::string cur = std::string(maildir_of(moved)) + "/cur";
  std::string_view base = base_of(file_part(moved));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(cur.c_str()), &::closedir);
  if (!dir && errno == ENOENT) return std::string();
  if (!dir) return std::nullopt;
  std::string path;
  while (const dirent* e = ::readdir(dir.get()))
    if (base_of(e->d_name) == base) path = cur + "/" + e->d_name;
  return path;
}

// A claimed message that the host moved out of the Out folder while the
// worker sent it: the outcome settles it where it now is. Sent, it is marked
// sent there (in a Local folder: an account folder's journal may name the
// file for its upload, so its name stays) and its copies are made; not sent,
// it stays where the user put it, out of the queue.
void settle_elsewhere(const sending::Place& place, const sending::Record& record, int sent) {
  Memory& mem = memory();
  // A host that reports again hears nothing new.
  bool first = mem.claimed.erase(place.key()) > 0;
  if (!first && !record.exists) return;
  Memory::Moved& moved = mem.moved[place.key()];
  // Put back by the host though the server took it (a cancel came before its
  // answer line): settled by a later claim, which hands it again, so that
  // the host names the account of its Sent copy.
  if (sent == 0 && record.sent && !record.moved.empty()) {
    if (first) {
      mail_log::write("taken by the server, not queued again " + moved.path);
      mem.moved.erase(place.key());
    }
    return;
  }
  if (sent == 0 && !record.sent) {
    if (record.error == 0) sending::drop(place);
    if (first) mail_log::write("not sent, moved out of the Out folder meanwhile " + moved.path);
    return;
  }
  // Moved on since it was recorded (its flags changed, or it came back into
  // the Out folder): found by its base name, or its copies would never be made.
  if (!exists(moved.path)) {
    std::optional<std::string> now = where_now(moved.path);
    if (now && now->empty()) now = where_now(place.folder + "/cur/" + place.base);
    if (now && !now->empty()) moved.path = *now;
    // Deleted since: nothing is left to make its copies of, and a record
    // kept would be looked at by every claim.
    if (now && now->empty() && record.error == 0) {
      mail_log::write("sent, moved out of the Out folder and gone since " + moved.path + ": its copies are not made");
      sending::drop(place);
      mem.moved.erase(place.key());
      return;
    }
  }
  std::string_view name = file_part(moved.path);
  std::size_t mark = name.find(kFlagMark);
  std::string flags(mark == std::string_view::npos ? std::string_view{} : name.substr(mark + kFlagMark.size()));
  bool local = std::string_view(moved.path).starts_with(mail_folders::root() + "/Local/");
  if (local && exists(moved.path) && flags.find('s') == std::string::npos) {
    flags += 's';
    std::sort(flags.begin(), flags.end());
    std::string path = std::string(maildir_of(moved.path)) + "/cur/" + std::string(base_of(name)) + ":2," + flags;
    if (renamed(moved.path, path)) {
      if (box* there = cached(moved.folder)) {
        for (message& m : there->messages) {
          if (m.GONE || m.PATH != moved.path) continue;
          m.PATH = there->texts.hold(path);
          m.STATUS = status_of(file_part(path), false);
        }
      }
      moved.path = path;
    }
  }
  if (first) mail_log::write("sent, moved out of the Out folder meanwhile " + moved.path);
  make_copies(&place, record, moved.path);
}

// A message that an engine now gone sent after the host had moved it out of
// the Out folder (its record says where it went): handed to the host again
// under an id of its own, a row that shows nothing, as a message that was
// on the wire at a crash is, so that the host reports it and names the
// account of its Sent copy; the report settles it where it now is, marked
// sent and its copies made once. True once nothing is left to do for it.
bool settle_left(box& out, const sending::Place& place, const sending::Record& record, char* buf, int& written,
                 bool room) {
  std::optional<std::string> path = where_now(record.moved);
  // Deleted since: nothing is left to make its copies of.
  if (path && path->empty()) {
    mail_log::write("sent, moved out of the Out folder and gone since " + record.moved + ": its copies are not made");
    return true;
  }
  if (!path || !room) return false;
  int id = hand_again(out, place, *path, -1, buf, written);
  mail_log::write("sent, moved out of the Out folder before its engine ended " + *path +
                  ": handed to the host again, id " + std::to_string(id));
  return false;
}

}  // namespace

void send_done(int out_folder, int id, int sent) noexcept {
  try {
    box& out = box_of(out_folder);
    bool known = id >= 1 && static_cast<std::size_t>(id) <= out.messages.size();
    std::optional<sending::Place> place = known ? sending::place_of(out.messages[id - 1].PATH) : std::nullopt;
    sending::Record record = place ? sending::read(*place) : sending::Record{};
    if (sent != 0 && place) host_says_sent(*place, record);
    // Moved out of the Out folder by another engine while this one's worker
    // had it: settled where its record says it went.
    if (place && !out.messages[id - 1].GONE && !record.moved.empty() && memory().claimed.count(place->key()) != 0 &&
        !exists(std::string(out.messages[id - 1].PATH))) {
      message& m = out.messages[id - 1];
      std::optional<std::string> now = where_now(record.moved);
      memory().moved[place->key()] = {now && !now->empty() ? *now : record.moved, -1};
      out.total_k -= m.SIZE_K;
      m.GONE = true;
    }
    if (place && out.messages[id - 1].GONE && memory().moved.count(place->key()) != 0) {
      settle_elsewhere(*place, record, sent);
      return;
    }
    bool claimed = place && out.messages[id - 1].STATUS == 'Z';
    // Reported again after a crash that came after the flag changed.
    bool marked = sent != 0 && record.sent && out.messages[id - 1].STATUS == 'S';
    std::string path;
    // A failure reported for a message that the server took by its record
    // (the host puts back what got no answer line), whose record cannot be
    // read, or that another engine claimed: queued again it could go twice.
    // The next claim takes it up (from this engine's hands, too).
    if (sent == 0 && claimed) {
      std::string why;
      if (record.sent) why = "taken by the server, not queued again ";
      else if (record.error != 0) why = unreadable(*place, record.error) + "; not queued again ";
      else if (memory().claimed.count(place->key()) == 0 && !holds_lock(memory(), folder_path(out_folder)))
        why = "claimed by another engine, not queued again ";
      if (!why.empty()) {
        memory().claimed.erase(place->key());
        mail_log::write(why + std::string(out.messages[id - 1].PATH));
        return;
      }
    }
    if (marked) {
      path = std::string(out.messages[id - 1].PATH);
    } else {
      // A failed send leaves nothing to recover: its record goes first.
      if (sent == 0 && place && out.messages[id - 1].STATUS == 'Z') sending::drop(*place);
      path = reflagged(out, id, 'z', sent != 0 ? 's' : 'q');
      if (path.empty()) {
        report("ERR after sending: the message stays marked as being sent, id " + std::to_string(id));
        return;
      }
      mail_log::write((sent != 0 ? "sent " : "back in the queue ") + path);
    }
    if (place) memory().claimed.erase(place->key());
    if (sent == 0) return;
    make_copies(place ? &*place : nullptr, record, path);
  } catch (...) {
    report("Send_Done: " + current_failure());
  }
}

// Queued once per message that the worker recorded, even when the host asks
// again after a crash.
int queue_sent(int folder, int id, const char* personality, int len) noexcept {
  try {
    auto name = qh::text_in(personality, len);
    if (!name) throw std::invalid_argument("range: a negative length");
    if (!mail_folders::safe(*name) || *name == "Local") return 0;
    message& m = record_of(box_of(folder), id);
    std::optional<sending::Place> place = sending::place_of(m.PATH);
    sending::Record record = place ? sending::read(*place) : sending::Record{};
    if (record.error != 0) throw std::runtime_error(unreadable(*place, record.error));
    if (record.queued) return 0;
    // Moved out of the Out folder while it was being sent: it is read where
    // it went.
    std::string path(m.PATH);
    if (auto moved = place ? memory().moved.find(place->key()) : memory().moved.end();
        m.GONE && moved != memory().moved.end())
      path = moved->second.path;
    std::optional<std::string> text = read_all(path);
    if (!text) throw std::runtime_error("cannot read " + path);
    mail_send::send_form form = mail_send::prepare(*text);
    if (!form.problem.empty()) return 0;
    std::string base(base_of(file_part(m.PATH)));
    const sending::Place* recording = record.exists ? &*place : nullptr;
    if (record.queuing) {
      // Cut short last time, after or before the copy was queued. If it is
      // no longer queued, the account's check may have uploaded it since:
      // the upload record makes the next check look on the server first.
      std::string account = mail_folders::root() + "/" + std::string(*name);
      std::string queued = base + ".append";
      if (!exists(account + std::string(mail_imap::pending_dir) + "/" + queued))
        mail_imap::upload::note({account, queued, queued, {}});
    } else {
      step(recording, "queuing");
    }
    // Not queued: the next claim hands the message to the host again, whose
    // next call comes back here.
    if (std::string refusal; !mail_imap::queue_sent(*name, form.wire, base, &refusal)) {
      int error = errno;
      if (place) memory().reported.erase(place->key());
      throw std::runtime_error("cannot queue the Sent copy of " + path + ": " +
                               (refusal.empty() ? std::generic_category().message(error) : refusal));
    }
    if (!step(recording, "queued") && place) memory().reported.erase(place->key());
  } catch (...) {
    report("Queue_Sent: " + current_failure());
  }
  return 0;
}

void sending::retire_reported() noexcept {
  try {
    for (const std::string& key : memory().reported) {
      std::size_t slash = key.rfind('/');
      sending::drop({key.substr(0, slash), key.substr(slash + 1)});
    }
    memory().reported.clear();
  } catch (...) {
  }
  // Last: a record is never dropped by an engine that no longer holds the lock.
  memory().locks.clear();
  memory().told.clear();
}

}  // namespace mail_boxes
