// Maildir file helpers of the message store: names, safe storing and
// renaming, bounded reads, and the store's error line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/boundary.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

// Does the store's file work: creating a message under tmp, flushing it and moving it into cur
// without replacing any existing name, opening only regular files and real directories without
// following links, and bounded reads of whole files or of a header up to its blank line. stored
// runs create_new, write_whole, fsync and renamed in that order, and unlinks the tmp file on any
// failure. Failures become one "ERR mailbox:" log line through report, unless renamed's caller
// asks for the reason. The name helpers split a Maildir path into its folder, file name and the
// base before ":2,".
constexpr std::int64_t kNanos = 1000000000;

}  // namespace

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return is also treated as failure, so the loop cannot spin on a write that makes no
    // progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads up to `want` more bytes into `out`; false when a read failed.
bool read_more(int fd, std::string& out, std::size_t want) {
  std::size_t had = out.size();
  out.resize(had + want);
  std::size_t got = 0;
  bool ok = true;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + had + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // A failed read keeps what came before it: out is shrunk to the bytes actually read, so asking
    // 100 of a 40-byte file grows out by 40.
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(had + got);
  return ok;
}

}  // namespace

Fd open_regular(int dir_fd, const char* name, struct stat& st) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  // The type is checked on the open descriptor rather than the name, so the file checked is the
  // file read even if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fd(-1);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Fd(-1);
  }
  // Reads of a regular file never wait, so O_NONBLOCK may stay.
  return fd;
}

Fd create_new(const std::string& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(path.c_str(), kFlags, mode));
  if (fd || errno != EEXIST) return fd;
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0) {
    // The unlink's own cause is dropped: the caller sees that the name was taken.
    errno = EEXIST;
    return fd;
  }
  return Fd(::open(path.c_str(), kFlags, mode));
}

std::string refused(const std::string& path, bool dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // For a directory, a link, a regular file or anything else is refused and only a directory
  // passes; for a file, a link, a directory or anything else is refused and only a regular file
  // passes.
  std::string_view what = S_ISLNK(st.st_mode) ? "a link"
                          : S_ISDIR(st.st_mode) ? (dir ? "" : "a directory")
                          : S_ISREG(st.st_mode) ? (dir ? "a file" : "")
                                                : "neither a file nor a directory";
  if (what.empty()) return {};
  return path + " is " + std::string(what) + ", not the engine's own: left alone";
}

Fd own_dir(const std::string& path, std::string& refusal, bool make, int flags) {
  refusal.clear();
  if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fd(-1);
  Fd fd(::open(path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Nothing at the name is no refusal, so callers can tell missing apart from wrong.
  if (fd || errno == ENOENT) return fd;
  int error = errno;
  refusal = refused(path, true);
  errno = refusal.empty() ? error : ENOTDIR;
  return fd;
}

Fd own_file(const std::string& path, int flags, std::string& refusal, mode_t mode) {
  refusal.clear();
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Reads and writes of a regular file never wait, so O_NONBLOCK may stay.
    return fd;
  }
  int error = errno;
  if (!fd && error == ENOENT) return fd;
  fd.close();
  refusal = refused(path, false);
  // When the open itself succeeded on something that is not a regular file, errno may carry no
  // cause, so EINVAL is used then.
  errno = refusal.empty() ? (error != 0 ? error : EINVAL) : EISDIR;
  return fd;
}

std::int64_t seconds_since_2000() {
  std::tm start{};
  start.tm_year = 100;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  // mktime reads the fields as local time, so the origin is local midnight of 1 January 2000.
  std::time_t origin = std::mktime(&start);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t nanos = (static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(origin)) * kNanos + now.tv_nsec;
  // Rounds to the nearest second, halves away from zero: 2.5e9 ns gives (2.5e9 + 0.5e9) / 1e9 = 3,
  // and -2.5e9 ns gives -3.
  return nanos >= 0 ? (nanos + kNanos / 2) / kNanos : -((-nanos + kNanos / 2) / kNanos);
}

int put(std::string_view text, char* buf, int cap) { return qh::copy_out(text, buf, cap); }

std::string fresh_name() {
  // The sequence number keeps names from one process apart within the same second.
  std::int32_t number = next_sequence();
  return std::to_string(seconds_since_2000()) + "." + std::to_string(::getpid()) + "." + std::to_string(number) +
         ".quillheron";
}

bool stored(const std::string& folder, const std::string& name, std::string_view bytes) {
  std::string temporary = folder + "/tmp/" + name;
  Fd fd = create_new(temporary, 0666);
  if (!fd) {
    report("cannot create " + temporary);
    return false;
  }
  // Flushed before the rename, so a name in cur never points at data that is not yet on disk.
  bool written = write_whole(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // close runs even after a failed write, and its own error also counts as failure.
  written = fd.close() && written;
  if (!written) {
    report("cannot write " + temporary);
    ::unlink(temporary.c_str());
    return false;
  }
  if (renamed(temporary, folder + "/cur/" + name)) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool renamed(const std::string& old_path, const std::string& new_path, std::string* failure) {
  if (old_path == new_path) return true;
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting a message already at the new name.
  int result = ::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE);
  int error = result == 0 ? 0 : errno;
  if (result != 0 && (error == EINVAL || error == ENOSYS || error == ENOTSUP)) {
    // The file system cannot refuse to replace in a rename: a hard link can.
    result = ::link(old_path.c_str(), new_path.c_str());
    error = result == 0 ? 0 : errno;
    // If the old name cannot be removed, the new link is removed again, so the file is not left
    // under two names.
    if (result == 0 && ::unlink(old_path.c_str()) != 0) {
      error = errno;
      ::unlink(new_path.c_str());
      result = -1;
    }
  }
  if (result == 0) {
    mail_log::write("rename " + old_path + " -> " + new_path);
    return true;
  }
  // A regular file at the target means another message holds the name; any other failure gets the
  // generic line.
  std::string why = error == EEXIST && is_regular(new_path) ? "refusing to replace " + new_path
                                                             : "rename failed " + old_path + " -> " + new_path;
  if (failure != nullptr) *failure = std::move(why);
  else report(why);
  return false;
}

std::string read_file(const std::string& path, std::size_t limit) {
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, path.c_str(), st);
  if (!fd) {
    report("cannot read " + path);
    return {};
  }
  std::string out;
  // Read errors are ignored here: the caller gets what was read, at most the size seen at open and
  // at most limit.
  read_more(fd.get(), out, std::min(static_cast<std::size_t>(st.st_size), limit));
  return out;
}

Head read_head_into(int dir_fd, const char* name, const std::string& path, std::vector<char>& buffer) {
  Head head;
  struct stat st {};
  Fd fd = open_regular(dir_fd, name, st);
  if (!fd) {
    report("cannot read " + path);
    return head;
  }
  head.size = st.st_size;
  // The header is read in chunks of kHeadChunk up to kHeadLimit, in a buffer that only grows
  // between calls.
  std::size_t target = std::min(static_cast<std::size_t>(st.st_size), kHeadLimit);
  std::size_t have = 0;
  while (have < target) {
    std::size_t want = std::min(kHeadChunk, target - have);
    if (buffer.size() < have + want) buffer.resize(have + want);
    ssize_t n = ::read(fd.get(), buffer.data() + have, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t before = have;
    have += static_cast<std::size_t>(n);
    std::string_view seen(buffer.data(), have);
    // The search restarts three bytes back, so a separator split across two chunks is still found:
    // after 4096 bytes it starts at 4093.
    std::size_t from = before >= 3 ? before - 3 : 0;
    if (seen.find("\n\n", from) != std::string_view::npos || seen.find("\n\r\n", from) != std::string_view::npos) break;
  }
  head.bytes = std::string_view(buffer.data(), have);
  return head;
}

std::string read_head(const std::string& path) {
  std::vector<char> buffer;
  return std::string(read_head_into(AT_FDCWD, path.c_str(), path, buffer).bytes);
}

std::optional<std::string> read_all(const std::string& path) {
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, path.c_str(), st);
  // A size above INT_MAX is refused, and so is a file that yields fewer bytes than its size at
  // open.
  if (!fd || st.st_size > INT_MAX) return std::nullopt;
  std::string out;
  std::size_t length = static_cast<std::size_t>(st.st_size);
  if (!read_more(fd.get(), out, length) || out.size() < length) return std::nullopt;
  return out;
}

void report(std::string_view message) {
  std::string line = "ERR mailbox: ";
  line += message;
  mail_log::write(line);
}

std::string_view base_of(std::string_view name) {
  // For "123.4.5:2,RS" the base is "123.4.5"; a name without flags is its own base.
  std::size_t at = name.find(":2,");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

std::string_view maildir_of(std::string_view path) {
  std::size_t last = path.rfind('/');
  // "/m/Inbox/cur/x" gives "/m/Inbox"; a path with fewer than two slashes, or only a leading one,
  // gives empty.
  if (last == std::string_view::npos || last == 0) return {};
  std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? std::string_view{} : path.substr(0, before);
}

std::size_t last_slash(std::string_view path) {
  std::size_t at = path.rfind('/');
  // The index just after the last slash, or 0 without one, so file_part of "x" is "x".
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view file_part(std::string_view path) { return path.substr(last_slash(path)); }

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  // Only blanks are trimmed, not tabs; text that is all blanks gives empty.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Line breaks and tabs become blanks, so the text stays on one line.
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace mail_boxes
