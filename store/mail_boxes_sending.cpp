#include "store/mail_boxes_sending.h"

#include <fcntl.h>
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

// Whether the file ends in the middle of a line (a write cut by a crash).
bool ends_cut(int fd) {
  struct stat st {};
  char last = '\n';
  return ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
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
  Record record;
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, path_of(place).c_str(), st);
  if (!fd) return record;
  record.exists = true;
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kRecordLimit), '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string_view rest = text;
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

bool note(const Place& place, std::string_view line) {
  std::string dir = dir_of(place.folder);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  std::string path = path_of(place);
  Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  bool created = static_cast<bool>(fd);
  if (!fd && errno == EEXIST) fd = Fd(::open(path.c_str(), kFlags));
  if (!fd) return false;
  std::string text = ends_cut(fd.get()) ? "\n" : "";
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

std::vector<std::string> recorded(const std::string& folder) {
  Listing names;
  std::string failure;
  std::vector<std::string> out;
  if (!list_dir(dir_of(folder), names, failure)) return out;
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i]);
  return out;
}

}  // namespace mail_boxes::sending
