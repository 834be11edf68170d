#include "store/mail_boxes_sending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "store/mail_boxes_internal.h"

namespace mail_boxes::sending {
namespace {

// A record holds a few short lines; more than this is not one of ours, and
// reading on would only cost memory.
constexpr std::size_t kRecordLimit = 4096;
// A step holds a record's lock for one small write and its flush; a lock
// held longer than this is not one of ours, and the step fails rather than
// stall the host's thread or the worker.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(1);

// Holds the record of `fd` for one step: the host's thread and the worker
// (or another engine) each read a record, trim its cut tail and append, and
// a trim made from an older reading would cut the other's line away. False,
// errno EWOULDBLOCK, after kLockWait.
bool locked(int fd) {
  auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

std::string dir_of(const std::string& folder) { return folder + std::string(records_dir); }

// The records directory of `folder`, never through a link: a link there may
// point at any of the user's folders, whose files would then be taken for
// records and deleted. `make` creates it first. Opened only to reach its
// files unless `listing`, which needs the right to list it. A closed Fd,
// errno set (ENOTDIR for anything that is not a real directory).
Fd records_of(const std::string& folder, bool make, bool listing = false) {
  std::string dir = dir_of(folder);
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fd(-1);
  Fd fd(::open(dir.c_str(), (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

// The steps of a record's text. Only whole lines count: what follows the
// last LF was cut by a crash (or is what a power loss left, such as NUL
// bytes) and is ignored. `ours` tells whether the text reads as a record
// that only the engine wrote: every whole line a step, and a text without
// one at most the start of the first step, cut there, and NUL bytes (its
// write never reached the disk whole, so the transfer it comes before never
// began).
Record parsed_record(std::string_view rest, bool* ours = nullptr) {
  Record record;
  record.exists = true;
  bool all_steps = true;
  bool any_line = rest.find('\n') != std::string_view::npos;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    std::string_view line = rest.substr(0, lf);
    if (line == "about") record.about = true;
    else if (line == "sent") record.sent = true;
    else if (line.starts_with("copy ")) record.copy = line.substr(5);
    else if (line.starts_with("moved ")) record.moved = line.substr(6);
    else if (line == "copied") record.copied = true;
    else if (line == "filed") record.filed = true;
    else if (line == "done") record.done = true;
    else if (line == "queuing") record.queuing = true;
    else if (line == "queued") record.queued = true;
    else all_steps = false;
  }
  if (!any_line) {
    std::string_view cut = rest.substr(0, rest.find('\0'));
    bool nuls_after = rest.find_first_not_of('\0', cut.size()) == std::string_view::npos;
    if (!std::string_view("about").starts_with(cut) || !nuls_after) all_steps = false;
  }
  if (ours != nullptr) *ours = all_steps;
  return record;
}

// The length of a record's whole lines: where the next step goes.
std::size_t whole_lines(std::string_view text) {
  std::size_t lf = text.rfind('\n');
  return lf == std::string_view::npos ? 0 : lf + 1;
}

// Reads the text of an open record from its start; false, errno set, when
// it cannot be read whole.
bool read_text(int fd, std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  text.assign(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kRecordLimit), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return true;
}

}  // namespace

std::optional<Place> place_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash < 4) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  if (!dir.ends_with("/cur") && !dir.ends_with("/new")) return std::nullopt;
  std::string_view base = base_of(path.substr(slash + 1));
  // A record is named by the base name: a hidden or empty one names none.
  if (base.empty() || base.front() == '.') return std::nullopt;
  return Place{std::string(dir.substr(0, dir.size() - 4)), std::string(base)};
}

std::string failure_text(int error) {
  if (error == not_a_record) return "it holds lines the engine does not write";
  return std::generic_category().message(error);
}

Record read(const Place& place) {
  Record record;
  struct stat st {};
  Fd dir = records_of(place.folder, false);
  Fd fd = dir ? open_regular(dir.get(), place.base.c_str(), st) : Fd(-1);
  std::string text;
  if (!fd || !read_text(fd.get(), text)) {
    if (errno != ENOENT) record.error = errno != 0 ? errno : EIO;
    return record;
  }
  bool ours = false;
  record = parsed_record(text, &ours);
  if (!ours || static_cast<std::size_t>(st.st_size) > kRecordLimit) record.error = not_a_record;
  return record;
}

bool note(const Place& place, std::string_view line) {
  // Only the first step makes a record: a later one without it belongs to
  // a message that was settled meanwhile (moved out of the folder).
  bool first = line == "about";
  Fd dir = records_of(place.folder, first);
  if (!dir) return false;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const char* name = place.base.c_str();
  Fd fd(first ? ::openat(dir.get(), name, kFlags | O_CREAT | O_EXCL, 0600) : -1);
  bool created = static_cast<bool>(fd);
  if (!fd && (!first || errno == EEXIST)) fd = Fd(::openat(dir.get(), name, kFlags));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // Held until the descriptor closes, after the step's flush.
  if (!locked(fd.get()) || ::fstat(fd.get(), &st) != 0) return false;
  // Dropped while the step waited: a line written now would be lost.
  if (st.st_nlink == 0) {
    errno = ENOENT;
    return false;
  }
  // Read through the descriptor that writes, so that what the step follows
  // is known from the very record it goes into.
  std::string old;
  if (!read_text(fd.get(), old)) return false;
  // Someone else's file at a record's name is left as it is.
  bool ours = false;
  parsed_record(old, &ours);
  if (!ours || static_cast<std::size_t>(st.st_size) > kRecordLimit) {
    errno = not_a_record;
    return false;
  }
  if (first && parsed_record(old).sent) {
    errno = EALREADY;
    return false;
  }
  // A cut last line goes before the step, which would otherwise end it and
  // make the record unreadable.
  if (std::size_t keep = whole_lines(old); keep < old.size() && ::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0)
    return false;
  std::string text(line);
  text += '\n';
  bool whole = write_whole(fd.get(), text) && ::fdatasync(fd.get()) == 0;
  int error = errno;
  whole = fd.close() && whole;
  // A new name must reach the disk too, or the line goes with it.
  if (whole && created) {
    Fd listed(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    whole = listed && ::fsync(listed.get()) == 0;
    error = errno;
  }
  if (!whole) errno = error != 0 ? error : EIO;
  return whole;
}

void drop(const Place& place) {
  Fd dir = records_of(place.folder, false);
  if (!dir) return;
  // Only what reads as a record goes: whatever else stands at the name was
  // put there by someone else.
  struct stat st {};
  Fd fd = open_regular(dir.get(), place.base.c_str(), st);
  std::string text;
  bool ours = false;
  // Not while a step is being written: it is read whole first.
  if (!fd || !locked(fd.get()) || ::fstat(fd.get(), &st) != 0) return;
  if (static_cast<std::size_t>(st.st_size) > kRecordLimit || !read_text(fd.get(), text)) return;
  parsed_record(text, &ours);
  if (ours) ::unlinkat(dir.get(), place.base.c_str(), 0);
}

bool recorded(const std::string& folder, std::vector<std::string>& names, std::string& failure) {
  Fd dir = records_of(folder, false, true);
  if (!dir && errno == ENOENT) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> d(dir ? ::fdopendir(dir.get()) : nullptr, ::closedir);
  if (!d) {
    failure = "cannot list " + dir_of(folder) + ": " + std::generic_category().message(errno);
    return false;
  }
  dir.release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  if (errno != 0) {
    failure = "cannot list " + dir_of(folder) + ": " + std::generic_category().message(errno);
    return false;
  }
  return true;
}

Fd take_lock(const std::string& folder) {
  Fd dir = records_of(folder, true);
  if (!dir) return dir;
  Fd fd(::openat(dir.get(), lock_file.substr(1).data(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    fd.close();
  }
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.close();
  return fd;
}

}  // namespace mail_boxes::sending
