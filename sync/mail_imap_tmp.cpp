/*
 * Recognises the names that fetches and the journal give their temporary files in a folder's tmp,
 * builds a fetch's per-process temporary name, and deletes leftovers. sweep_tmp passes each entry
 * through copy_temporary or pending_temporary, keeps only regular files, then applies an age test.
 * CheckLock takes an exclusive flock without waiting, records errno when open or flock fails, and
 * releases the lock by closing the descriptor.
 */
#include "sync/mail_imap_tmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace mail_imap {
namespace {

constexpr std::string_view kFlagsMark = ":2,";
constexpr std::string_view kScored = ".scored";
constexpr const char* kLockName = "/.quillheron-checking";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool id_byte(char c) { return digit(c) || letter(c) || c == '-' || c == '_'; }

// Consumes a run of at least one byte that `good` accepts.
template <class Good>
bool run_of(std::string_view& text, Good good) {
  std::size_t n = 0;
  while (n < text.size() && good(text[n])) ++n;
  text.remove_prefix(n);
  return n != 0;
}

// On a mismatch `text` is left untouched, so the caller can try another prefix, as "jmap." after
// "imap.".
bool consumed(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

}  // namespace

bool copy_temporary(std::string_view name) {
  if (consumed(name, "imap.")) {
    if (!run_of(name, digit) || !consumed(name, ".") || !run_of(name, digit)) return false;
  } else if (!consumed(name, "jmap.") || !run_of(name, id_byte)) {
    return false;
  }
  if (!consumed(name, kFlagsMark)) return false;
  // Flag letters may be absent: "imap.5.7:2," still matches.
  run_of(name, letter);
  if (std::string_view rest = name; consumed(rest, ".") && run_of(rest, digit) && consumed(rest, ".") &&
                                    run_of(rest, digit))
    name = rest;
  return name.empty() || name == kScored;
}

bool pending_temporary(std::string_view name) {
  constexpr std::size_t kHexDigits = 16;
  auto hex = [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  // "pending.0123456789abcdef" passes; an uppercase hex digit stops the run and leaves `name`
  // non-empty.
  return consumed(name, "pending.") && name.size() == kHexDigits && run_of(name, hex) && name.empty();
}

std::string copy_temporary_name(std::string_view name, unsigned long serial) {
  // "imap.5.7:2,S" with pid 4321 and serial 2 gives "imap.5.7:2,S.4321.2", which copy_temporary
  // accepts.
  return std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(serial);
}

CheckLock::CheckLock(const std::string& account_dir) {
  std::string path = account_dir + kLockName;
  // O_NOFOLLOW makes a link at the lock's name fail to open.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = errno;
  } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

CheckLock::~CheckLock() {
  if (fd_ >= 0) ::close(fd_);
}

int sweep_tmp(const std::string& folder, bool sole_writer) {
  std::string dir = folder + "/tmp";
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return 0;
  const int fd = ::dirfd(stream.get());
  const auto cut = std::chrono::system_clock::now() - stale_tmp_age;
  const auto cut_seconds = std::chrono::duration_cast<std::chrono::seconds>(cut.time_since_epoch()).count();
  const auto pending_cut = std::chrono::system_clock::now() - stale_pending_age;
  const auto pending_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(pending_cut.time_since_epoch()).count();
  int removed = 0;
  while (dirent* entry = ::readdir(stream.get())) {
    bool journal = pending_temporary(entry->d_name);
    if (!journal && !copy_temporary(entry->d_name)) continue;
    struct stat st {};
    // Links and directories carrying these names are skipped.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // sole_writer lifts the age test for copy names only; journal temporaries keep theirs.
    if (journal ? st.st_mtime >= pending_seconds : !sole_writer && st.st_mtime >= cut_seconds) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace mail_imap
