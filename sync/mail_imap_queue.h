#pragma once
// What the synchronisation worker reads from disk before it talks to a
// server: the markers of a folder's change journal, and the Sent queue of an
// IMAP account, which the Out queue fills on the host's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail_imap {

// The journal (or Sent queue) directory below a folder or account directory.
inline constexpr std::string_view pending_dir = "/.quillheron-pending";

// The names of the regular files in `folder`'s journal directory, sorted;
// none when it does not exist, or is not a real directory (then the line
// that says so is in `refusal`: a link there would hand the user's files
// over to be uploaded and deleted).
std::vector<std::string> pending_files(const std::string& folder, std::string* refusal = nullptr);
// The names of the regular files in `dir`, sorted; none when it does not
// exist or is not a real directory, as above.
std::vector<std::string> regular_files(const std::string& dir, std::string* refusal = nullptr);
// The folders below `account_dir` (itself included) that have a journal
// directory; links are never followed.
std::vector<std::string> journalled_folders(const std::string& account_dir);
// The paths of the account's ".mkdir" markers that ask for the server
// folder `name`: a folder no check has made yet.
std::vector<std::string> pending_makes(const std::string& account_dir, std::string_view name);
// Whether a message file's name carries the read flag.
inline bool read_in(std::string_view name) {
  std::size_t mark = name.find(":2,");
  return mark != std::string_view::npos && name.substr(mark + 3).find('S') != std::string_view::npos;
}
// The whole file; none, with errno telling why, when it cannot be opened, is
// not a regular file or a read fails.
std::optional<std::string> read_file(const std::string& path);
// Stores `data` as "<base>.append" in the Sent queue of the account
// directory `personality` under the mail root. The file appears whole or
// not at all; true once it is on disk, false with errno set otherwise, and
// the line that says so in `refusal` when something not the engine's stands
// at the queue's name.
bool queue_sent(std::string_view personality, std::string_view data, std::string_view base,
                std::string* refusal = nullptr);

}  // namespace mail_imap
