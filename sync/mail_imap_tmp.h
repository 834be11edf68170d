#pragma once
// Leftovers of fetches cut short: a message is written into its folder's
// tmp directory and renamed into cur once complete, so a kill in between
// leaves a partial file there that nothing else would ever remove.

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace mail_imap {

// A fetch writes its file within minutes (the longest download may take
// ten), and a file being written keeps a fresh modification time: a file of
// the copy's own names untouched for a day belongs to no running fetch.
inline constexpr std::chrono::hours stale_tmp_age{24};

// True for the names the copy gives its temporary files: "imap." UIDVALIDITY
// "." UID, or "jmap." email id, then ":2," and flag letters, then "." process
// id "." serial (older engines wrote none), with ".scored" after them for the
// junk scorer's copy. Other writers into tmp (the store's new messages and
// rewrites, an Fcc copy on its way in) use other names.
bool copy_temporary(std::string_view name);

// The journal writes each marker under a temporary name "pending." and 16
// hex digits in its folder's tmp, then renames it into place. The host's
// thread writes them at any moment, checks or no check, so one goes only
// once older than the Maildir rule for tmp, 36 hours: no writer is still at
// it then.
inline constexpr std::chrono::hours stale_pending_age{36};
bool pending_temporary(std::string_view name);

// The temporary name of a message whose final name is `name`, this
// process's `serial`-th: no other process, nor another fetch of this one,
// ever writes into it.
std::string copy_temporary_name(std::string_view name, unsigned long serial);

// A temporary name taken already is a leftover of a process that had this
// id before; a copy tries the next serial, this many names at most for one
// message.
inline constexpr int temporary_tries = 16;

// Held for the length of one account's check: while a check holds it, no
// other process is fetching into that account, so every file of the copy's
// names in its folders' tmp is a leftover of a fetch that died. Taken
// without waiting; another check under way leaves it not held.
class CheckLock {
 public:
  explicit CheckLock(const std::string& account_dir);
  ~CheckLock();
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Not held because another check holds it; else the lock could not be
  // made at all, and `error` says why.
  bool busy() const { return error_ == EWOULDBLOCK; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Removes the regular files of `folder`/tmp that carry such a name: all of
// them under a held CheckLock, else only those last changed more than
// stale_tmp_age ago; and the journal's temporaries older than
// stale_pending_age. A missing directory is no failure. Answers how many went.
int sweep_tmp(const std::string& folder, bool sole_writer = false);

}  // namespace mail_imap
