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
// A last line without its LF was cut by the crash and does not count.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail_boxes::sending {

inline constexpr std::string_view records_dir = "/.quillheron-sending";

// Where the record of a message file lives: its Maildir folder and its base
// name. Nothing for a path that is not a file in a folder's cur or new.
struct Place {
  std::string folder;
  std::string base;
  std::string key() const { return folder + "/" + base; }
};
std::optional<Place> place_of(std::string_view path);

// The steps a record holds.
struct Record {
  bool exists = false;
  bool about = false, sent = false, copied = false, filed = false, done = false, queuing = false, queued = false;
  std::string copy;  // the Fcc copy's file name, once chosen
};
Record read(const Place& place);

// Appends one step line and flushes it to disk (the record and its directory
// are made when missing). False, errno set, when it is not on disk.
bool note(const Place& place, std::string_view line);

// Removes the record; a missing one is no failure.
void drop(const Place& place);

// The base names that have a record in `folder`.
std::vector<std::string> recorded(const std::string& folder);

// Drops the records of the messages that this engine saw reported sent in
// full (the Out queue's, at library unload): the host has had its turn.
void retire_reported() noexcept;

}  // namespace mail_boxes::sending
