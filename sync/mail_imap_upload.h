#pragma once
// Uploads that a crash cannot double. The server may store a message and
// the engine die (or lose the connection) before the answer arrives; the
// next check must then not send it again. So before a message goes out, a
// record says so on disk, and when a later attempt finds that record it
// first looks for the message on the server.
//
// Records live in a directory of their own beside a folder's journal (or an
// account's Sent queue), never in the journal or the queue themselves,
// where every regular file is a change to make or a message to send: one
// file per upload under way, named as the message's marker names it (the
// queued file's name for the Sent queue), holding the name of the message
// file being uploaded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/mail_imap_account.h"

namespace mail_imap::upload {

inline constexpr std::string_view records_dir = "/.quillheron-uploading";

// One upload: where its record lives and what goes where.
struct Job {
  std::string dir;      // the folder (or account directory) holding the records
  std::string name;     // the record's name
  std::string file;     // the message file's name, the record's content
  std::string mailbox;  // the server mailbox it goes to
  bool seen = true;     // stored \Seen: a sent message is read, a filed one as its file says
};

// Notes that `job` is about to be sent; false, errno set, when the record
// cannot be written.
bool note(const Job& job);

// Puts `data` into the job's mailbox, \Seen as the job says, unless its record says an
// earlier attempt may have got there and the mailbox holds these very
// bytes. True when the message is on the server; false with the reason in
// `status`, the record kept. `selected` tells whether the mailbox is the
// selected one; it is selected first when a search needs it.
bool send(const Link& link, const Job& job, std::string_view data, bool& selected, Status& status);

// The key (UID or email id) of the message of the selected mailbox that has
// these very bytes and the Message-ID they carry; none when there is none,
// or the search fails (the reason then in `status`).
std::optional<std::string> held(const Link& link, std::string_view data, Status& status);

// Drops the record once its message needs it no more. Throws
// std::system_error when it cannot be deleted.
void finish(const std::string& dir, const std::string& name);

// The names of the message files that the records of `dir` name.
std::vector<std::string> named_files(const std::string& dir);

// Drops the records of `dir` whose message file is no longer in `files`
// (by its name, or by its base name once its flags changed): the upload
// then has nothing left to send. The line that says what is not a real
// directory where the records or the files belong, which leaves every
// record alone; empty otherwise.
std::string tidy(const std::string& dir, const std::string& files);

}  // namespace mail_imap::upload
