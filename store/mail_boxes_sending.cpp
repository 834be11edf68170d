#include "store/mail_boxes_sending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/mail_boxes_internal.h"

namespace mail_boxes::sending {
namespace {

// A record holds a few short lines; more than this is not one of ours, and
// reading on would only cost memory.
constexpr std::size_t kRecordLimit = 4096;

std::string dir_of(const std::string& folder) { return folder + std::string(records_dir); }
std::string path_of(const Place& place) { return dir_of(place.folder) + "/" + place.base; }

// The steps of a record's text; a last line without its LF does not count.
Record parsed_record(std::string_view rest) {
  Record record;
  record.exists = true;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    std::string_view line = rest.substr(0, lf);
    if (line == "about") record.about = true;
    else if (line == "sent") record.sent = true;
    else if (line.starts_with("copy ")) record.copy = line.substr(5);
    else if (line == "copied") record.copied = true;
    else if (line == "filed") record.filed = true;
    else if (line == "done") record.done = true;
    else if (line == "queuing") record.queuing = true;
    else if (line == "queued") record.queued = true;
  }
  return record;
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

Record read(const Place& place) {
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, path_of(place).c_str(), st);
  std::string text;
  if (!fd || !read_text(fd.get(), text)) {
    Record record;
    if (errno != ENOENT) record.error = errno != 0 ? errno : EIO;
    return record;
  }
  return parsed_record(text);
}

bool note(const Place& place, std::string_view line) {
  std::string dir = dir_of(place.folder);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  std::string path = path_of(place);
  Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  bool created = static_cast<bool>(fd);
  if (!fd && errno == EEXIST) fd = Fd(::open(path.c_str(), kFlags));
  if (!fd) return false;
  // Read through the descriptor that writes, so that what the step follows
  // is known from the very record it goes into.
  std::string old;
  if (!read_text(fd.get(), old)) return false;
  if (line == "about" && parsed_record(old).sent) {
    errno = EALREADY;
    return false;
  }
  std::string text = !old.empty() && old.back() != '\n' ? "\n" : "";
  text += line;
  text += '\n';
  bool whole = write_whole(fd.get(), text) && ::fdatasync(fd.get()) == 0;
  int error = errno;
  whole = fd.close() && whole;
  // A new name must reach the disk too, or the line goes with it.
  if (whole && created) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    whole = d && ::fsync(d.get()) == 0;
    error = errno;
  }
  if (!whole) errno = error != 0 ? error : EIO;
  return whole;
}

void drop(const Place& place) { ::unlink(path_of(place).c_str()); }

bool recorded(const std::string& folder, std::vector<std::string>& names, std::string& failure) {
  Listing listing;
  if (!list_dir(dir_of(folder), listing, failure)) return false;
  for (std::size_t i = 0; i < listing.size(); ++i) names.emplace_back(listing[i]);
  return true;
}

Fd take_lock(const std::string& folder) {
  std::string dir = dir_of(folder);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fd(-1);
  Fd fd(::open((dir + std::string(lock_file)).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.close();
  return fd;
}

}  // namespace mail_boxes::sending
