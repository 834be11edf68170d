/*
 * Wraps the POSIX calls the folder tree needs: probes with lstat, directory listings through a
 * descriptor opened without following a final link unless asked, chains of directories made one
 * prefix at a time, tree deletion and renaming. open_dir and read_entries are shared by list_dirs
 * and remove_tree. read_entries classifies each entry by d_type and, when that is unknown, by
 * fstatat without following links. Every public helper reports failure as an errno value or a text
 * and holds no directory open once it returns.
 */
#include "folders/mail_folders_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace mail_folders::disk {
namespace {

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a directory for reading; a final link is refused unless `follow`.
DirHandle open_dir(const std::string& path, bool follow, int& error) {
  // With O_NOFOLLOW a final link makes open fail, and O_DIRECTORY makes it fail for anything but a
  // directory. O_CLOEXEC keeps the descriptor out of child processes.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  DIR* d = ::fdopendir(fd);
  // On failure no DIR owns fd, so it is closed here and an empty handle comes back with error set.
  if (d == nullptr) {
    error = errno;
    ::close(fd);
  }
  return DirHandle(d);
}

bool dot_or_dotdot(const char* name) {
  // Later bytes are read only when earlier ones matched, so the test never reads past the
  // terminating NUL.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry; `dirs_only` keeps real directories that do not begin
// with ".". `is_dir` gets, per kept name, whether it is a real directory.
int read_entries(DIR* d, bool dirs_only, std::vector<std::string>& names, std::vector<bool>* is_dir,
                 std::vector<std::string>* links = nullptr) {
  for (;;) {
    // readdir answers null both at the end and on error; clearing errno first makes a clean end
    // return 0.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) return errno;
    if (dot_or_dotdot(e->d_name)) continue;
    // remove_tree lists with dirs_only false, so hidden entries are deleted too.
    if (dirs_only && e->d_name[0] == '.') continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unknown. fstatat without following then decides, so a link to
    // a directory never counts as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Links are gathered whether or not names keeps them; with dirs_only a link is not a directory
    // and never enters names.
    if (links != nullptr && e->d_name[0] != '.' &&
        (e->d_type == DT_LNK ||
         (e->d_type == DT_UNKNOWN && [&] {
           struct stat st {};
           return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
         }())))
      links->emplace_back(e->d_name);
    if (dirs_only && !dir) continue;
    names.emplace_back(e->d_name);
    if (is_dir) is_dir->push_back(dir);
  }
}

}  // namespace

std::string error_text(int error) {
  char buffer[256];
  // This is the GNU form of strerror_r, whose answer may or may not point into buffer; the
  // returned string copies it before buffer goes out of scope.
  return ::strerror_r(error, buffer, sizeof buffer);
}

Kind probe(const std::string& path, int& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
  // ENOTDIR means a component of the path is not a directory, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return Kind::missing;
  error = errno;
  return Kind::failed;
}

int list_dirs(const std::string& dir, bool follow, std::vector<std::string>& names, std::vector<std::string>* links) {
  int error = 0;
  DirHandle d = open_dir(dir, follow, error);
  if (!d) return error;
  return read_entries(d.get(), true, names, nullptr, links);
}

bool make_dirs(const std::string& path, std::size_t trusted, std::string& failure) {
  std::size_t end = 0;
  while (end < path.size()) {
    // Each pass takes the prefix up to the next "/". Example: "/m/Local/INBOX/cur" with trusted 8
    // tries "/m", "/m/Local", "/m/Local/INBOX" and then the whole path. The first two lie within 8
    // bytes, so they may be links to directories.
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(0, end);
    // Skips a prefix ending in "/", which a doubled slash produces.
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    int error = errno;
    if (error == EEXIST) {
      struct stat st {};
      // Within the trusted bytes, stat follows links. Beyond them, lstat sees a link as not a
      // directory, and that fails with ENOTDIR.
      int rc = part.size() <= trusted ? ::stat(part.c_str(), &st) : ::lstat(part.c_str(), &st);
      if (rc == 0 && S_ISDIR(st.st_mode)) continue;
      error = rc == 0 ? ENOTDIR : errno;
    }
    failure = "cannot create " + part + ": " + error_text(error);
    return false;
  }
  return true;
}

bool remove_tree(const std::string& path, std::string& failure) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    failure = "cannot delete " + path + ": " + error_text(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    std::vector<bool> is_dir;
    int error = 0;
    {
      // The handle is closed at the end of this block, before the recursion, so open descriptors
      // do not pile up with depth.
      DirHandle d = open_dir(path, false, error);
      if (d) error = read_entries(d.get(), false, names, &is_dir);
    }
    if (error != 0) {
      failure = "cannot delete " + path + ": " + error_text(error);
      return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string inner = path + "/" + names[i];
      // Only real directories are descended into. Links and files are unlinked, so what a link
      // points to is never touched.
      if (is_dir[i]) {
        if (!remove_tree(inner, failure)) return false;
      } else if (::unlink(inner.c_str()) != 0 && errno != ENOENT) {
        failure = "cannot delete " + inner + ": " + error_text(errno);
        return false;
      }
    }
    // A failed rmdir falls through to the common failure text with its errno.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  } else if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return true;
  }
  failure = "cannot delete " + path + ": " + error_text(errno);
  return false;
}

bool rename_path(const std::string& from, const std::string& to, std::string& failure) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  failure = "cannot rename " + from + " to " + to + ": " + error_text(errno);
  return false;
}

}  // namespace mail_folders::disk
