#pragma once
// What happened to each message handed to the sending worker, kept on disk
// so that a crash at any moment strands nothing and sends nothing twice but
// the one message that was on the wire.
//
// A record is a small file per message in a directory of its own beside the
// Out folder's cur, new and tmp (where every file is a message), named by the
// message's base name. Each step appends one line and flushes it to disk
// before the next step is visible to anyone:
//   about          the worker is about to hand it to the server
//   sent           the server took it (written before the "+" answer line)
//   copy NAME      the Fcc copy is about to be stored as NAME
//   copied         the Fcc copy is stored and cleaned; its upload is next
//   filed          the Fcc copy is done (or there is none)
//   done           everything send_done does is done
//   queuing        the copy for the Sent mailbox is about to be queued
//   queued         it is queued
//   moved PATH     the host moved it out of the folder to PATH while this
//                  engine's worker had it
// A last line without its LF was cut by the crash and does not count; the
// next step replaces it. A file whose whole lines are not all steps is no
// record of ours: nothing is known of its message (not_a_record).

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mail_boxes_internal.h"

namespace mail_boxes::sending {

inline constexpr std::string_view records_dir = "/.quillheron-sending";
// Inside the records directory; a dot name is never taken for a record.
inline constexpr std::string_view lock_file = "/.lock";

// Where the record of a message file lives: its Maildir folder and its base
// name. Nothing for a path that is not a file in a folder's cur or new.
struct Place {
  std::string folder;
  std::string base;
  std::string key() const { return folder + "/" + base; }
};
std::optional<Place> place_of(std::string_view path);

// Why a file at a record's name is no record: what its lines say is not
// what the engine writes.
inline constexpr int not_a_record = EBADMSG;

// Why a record could not be read, for the log and the host.
std::string failure_text(int error);

// The steps a record holds.
struct Record {
  // Why a record that may exist could not be read (never ENOENT): nothing is
  // known of the message then, and nothing may be done on a guess.
  int error = 0;
  bool exists = false;
  bool about = false, sent = false, copied = false, filed = false, done = false, queuing = false, queued = false;
  std::string copy;  // the Fcc copy's file name, once chosen
  std::string moved;  // where the host moved it while it was being sent
};
Record read(const Place& place);

// Appends one step line and flushes it to disk ("about" makes the record
// and its directory when missing; any other step needs the record). False,
// errno set, when it is not on disk, when the record cannot be read or is
// not a regular file, and for "about" once the record says "sent": the
// worker, which notes "about" right before the transfer, then sends nothing.
// The records directory is never reached through a link (errno ENOTDIR).
// The step holds the record's flock from its reading to its flush, so that
// steps of the host's thread, the worker and another engine never cut each
// other's lines.
bool note(const Place& place, std::string_view line);

// Removes the record, only when it reads as one; a missing one is no failure.
void drop(const Place& place);

// Adds the base names that have a record in `folder`; false, with
// `failure` set, when its records cannot be listed (a folder without
// records lists none).
bool recorded(const std::string& folder, std::vector<std::string>& names, std::string& failure);

// The lock of the one engine that may take up what an engine that ended
// left claimed in `folder`: taken without waiting (a closed Fd, errno
// EWOULDBLOCK, while another engine holds it) and freed by the kernel when
// its holder dies.
Fd take_lock(const std::string& folder);

// A message of `path` moved out of its folder to `now` in folder row
// `target`, its claim dropped on the way: its record goes, unless a worker
// (this engine's or another engine's) may have sent it; then the record says
// where it went, and the worker's outcome settles it there.
void settle_moved(std::string_view path, const std::string& now, int target);
// Before the file of a claimed message at `path` moves to `now`: its record
// says where it goes, when it is to.
void before_move(std::string_view path, const std::string& now);
// A message moved out of the Out folder while this engine's worker had it,
// moved on from `path` to `now` in folder row `target` before its report:
// its record names where it went, before the file moves and in this
// engine's memory after.
void before_move_on(std::string_view path, const std::string& now);
void moved_on(std::string_view path, const std::string& now, int target);

// At library unload: drops the records of the messages that this engine saw
// reported sent in full (the host has had its turn), and lets go of the
// locks it holds (the Out queue's).
void retire_reported() noexcept;

}  // namespace mail_boxes::sending
