/*
 * Reads and writes the disk state that the sync worker consumes. It lists the regular files of a
 * journal directory, finds the folders under an account that have one, finds ".mkdir" markers that
 * name a server folder, reads files whole, and stores Sent messages in a queue. pending_makes
 * builds on journalled_folders, pending_files and read_file. queue_sent writes a temporary file
 * beside the queue, fsyncs it, renames it into the queue and fsyncs the queue directory, so a
 * queued file is always complete and durable.
 */
#include "sync/mail_imap_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "folders/mail_folders.h"
#include "store/mail_boxes_internal.h"

namespace mail_imap {
namespace {

using mail_boxes::Fd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// EEXIST counts as success, so calls that repeat on an existing root or account directory still
// succeed.
bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// A name that stays one directory entry of the mail root.
bool plain_name(std::string_view name) {
  // Rejecting "/" keeps the name from reaching a subdirectory. Rejecting an embedded NUL matters
  // because c_str() would cut the path short there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> pending_files(const std::string& folder, std::string* refusal) {
  return regular_files(folder + std::string(pending_dir), refusal);
}

std::vector<std::string> journalled_folders(const std::string& account_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  auto journalled = [](const std::string& folder) {
    std::error_code failed;
    return fs::is_directory(fs::symlink_status(folder + std::string(pending_dir), failed));
  };
  if (journalled(account_dir)) folders.push_back(account_dir);
  std::error_code ec;
  // Unreadable subdirectories are skipped rather than ending the walk. Any other error stops the
  // loop and returns the folders found so far.
  fs::recursive_directory_iterator it(account_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code failed;
    // Messages and the engine's own entries hold no folders.
    bool folder = !name.starts_with(".") && name != "cur" && name != "new" && name != "tmp" &&
                  !it->is_symlink(failed) && it->is_directory(failed);
    if (!folder) {
      // The walk does not descend into cur/new/tmp or dot entries, so message files are never
      // walked.
      it.disable_recursion_pending();
      continue;
    }
    if (journalled(it->path().string())) folders.push_back(it->path().string());
  }
  return folders;
}

std::vector<std::string> pending_makes(const std::string& account_dir, std::string_view name) {
  std::vector<std::string> found;
  for (const std::string& folder : journalled_folders(account_dir))
    for (const std::string& marker : pending_files(folder)) {
      std::string path = folder + std::string(pending_dir) + "/" + marker;
      // The marker's bytes must equal `name` exactly, so a marker ending in a newline would not
      // match.
      if (marker.ends_with(".mkdir") && read_file(path).value_or(std::string()) == name) found.push_back(path);
    }
  return found;
}

std::vector<std::string> regular_files(const std::string& dir, std::string* refusal) {
  std::vector<std::string> names;
  std::string why;
  Fd fd = mail_boxes::own_dir(dir, why);
  // The refusal is assigned even when empty, which clears any earlier text the caller left there.
  if (refusal != nullptr) *refusal = why;
  std::unique_ptr<DIR, DirCloser> d(fd ? ::fdopendir(fd.get()) : nullptr);
  if (!d) return names;
  // Once fdopendir succeeds, the DIR owns the descriptor and closedir will close it, so Fd must
  // give it up.
  fd.release();
  int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  // readdir order is unspecified, so the names are sorted to give callers a repeatable order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> read_file(const std::string& path) {
  struct stat st {};
  Fd fd = mail_boxes::open_regular(AT_FDCWD, path.c_str(), st);
  if (!fd) return std::nullopt;
  std::string data;
  // The reserve is only a hint. The loop reads until EOF, whatever the file's size at that point.
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return data;
    if (n < 0) {
      // Part of a message must never pass for all of it.
      int error = errno;
      // close may overwrite errno, so the read's errno is saved and restored.
      fd.close();
      errno = error;
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

bool queue_sent(std::string_view personality, std::string_view data, std::string_view base, std::string* refusal) {
  try {
    if (!plain_name(personality) || !plain_name(base)) {
      errno = EINVAL;
      return false;
    }
    std::string account = mail_folders::root() + "/" + std::string(personality);
    std::string queue = account + std::string(pending_dir);
    if (!make_dir(mail_folders::root()) || !make_dir(account)) return false;
    std::string why;
    // Written beside the queue and renamed into it, so the worker never
    // uploads half a message; a dot name is never taken for a folder.
    std::string temporary = account + "/.quillheron-sent-" + std::string(base) + ".tmp";
    Fd dir = mail_boxes::own_dir(queue, why, true);
    // A valid queue directory is still refused when something unsuitable stands at the temporary
    // name, and errno then reports EISDIR.
    if (dir && !(why = mail_boxes::refused(temporary, false)).empty()) errno = EISDIR;
    if (!dir || !why.empty()) {
      if (refusal != nullptr) *refusal = why;
      return false;
    }
    Fd out = mail_boxes::create_new(temporary, 0600);
    if (!out) return false;
    bool done = write_whole(out.get(), data) && ::fsync(out.get()) == 0;
    int error = errno;
    // A failing close also fails the store, because written data may not have reached the file.
    done = out.close() && done;
    if (done && ::renameat(AT_FDCWD, temporary.c_str(), dir.get(), (std::string(base) + ".append").c_str()) == 0) {
      // The new name must reach the disk before anyone counts it as queued.
      return ::fsync(dir.get()) == 0;
    }
    // The first failure's errno survives the cleanup unlink below.
    if (!done && error != 0) errno = error;
    error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  } catch (...) {
    // Only string building can throw here, so any exception is reported as ENOMEM.
    errno = ENOMEM;
    return false;
  }
}

}  // namespace mail_imap
