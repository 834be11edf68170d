// Making, renaming, moving and deleting folders of the Local tree. The store
// is not changed here: the host rescans to see the result.

#include <exception>
#include <optional>

#include "engine/boundary.h"
#include "folders/mail_folders.h"
#include "folders/mail_folders_disk.h"

namespace mail_folders {
namespace {

constexpr std::string_view kSubfolders = ".sbd";

std::string local_dir() { return root() + "/Local"; }

// The key of a Local row, or nothing for an absent or non-Local row.
std::optional<std::string> local_key(int row) {
  Folder f;
  if (row < 0 || !store().item(row, f) || !under_local(f.key)) return std::nullopt;
  return f.key;
}

// Where the subfolders of the row with key `key` live.
std::string children_of(const std::string& key) {
  if (key == local_dir() || ends_with(key, kSubfolders)) return key;
  return key + std::string(kSubfolders);
}

// Whether `path` exists (a link counts); nothing on a failed test.
std::optional<bool> exists(const std::string& path, std::string& failure) {
  int error = 0;
  disk::Kind kind = disk::probe(path, error);
  if (kind != disk::Kind::failed) return kind != disk::Kind::missing;
  failure = "cannot test " + path + ": " + disk::error_text(error);
  return std::nullopt;
}

// Whether a folder `path` or its subfolder directory exists.
std::optional<bool> taken(const std::string& path, std::string& failure) {
  for (const std::string& each : {path, path + std::string(kSubfolders)}) {
    std::optional<bool> found = exists(each, failure);
    if (!found || *found) return found;
  }
  return false;
}

// A file-system failure is logged and answered -1.
int failed(const std::string& failure) {
  report(failure);
  return -1;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int make(int parent, std::string_view name, bool mailbox) {
  std::optional<std::string> key = local_key(parent);
  if (!key || !safe(name)) return -1;
  const std::string t = children_of(*key) + "/" + std::string(name);
  std::string failure;
  std::optional<bool> found = taken(t, failure);
  if (!found) return failed(failure);
  if (*found) return 0;
  const std::size_t trusted = local_dir().size();
  if (!mailbox) return disk::make_dirs(t + std::string(kSubfolders), trusted, failure) ? 1 : failed(failure);
  for (std::string_view part : {"tmp", "new", "cur"})
    if (!disk::make_dirs(t + "/" + std::string(part), trusted, failure)) return failed(failure);
  return 1;
}

int change(int row, std::string_view name, int target) {
  if (can_change(row) != 1) return -1;
  std::optional<std::string> key = local_key(row);
  if (!key) return -1;
  const std::string d(stem(*key));
  const std::string s = d + std::string(kSubfolders);
  std::string failure;

  if (name.empty() && target < 0) {
    for (const std::string* path : {&d, &s}) {
      std::optional<bool> found = exists(*path, failure);
      if (!found) return failed(failure);
      if (*found && !disk::remove_tree(*path, failure)) return failed(failure);
    }
    return 1;
  }

  std::string n;
  std::size_t slash = d.rfind('/');
  if (slash == std::string::npos) return -1;
  if (!name.empty()) {
    if (!safe(name)) return -1;
    n = d.substr(0, slash) + "/" + std::string(name);
  } else {
    std::optional<std::string> target_key = local_key(target);
    if (!target_key) return -1;
    n = children_of(*target_key) + d.substr(slash);
  }
  if (starts_with(n, d + "/") || starts_with(n, s + "/")) return -1;
  std::optional<bool> found = taken(n, failure);
  if (!found) return failed(failure);
  if (*found) return 0;

  std::optional<bool> has_d = exists(d, failure);
  if (!has_d) return failed(failure);
  std::optional<bool> has_s = exists(s, failure);
  if (!has_s) return failed(failure);
  if (!disk::make_dirs(n.substr(0, n.rfind('/')), local_dir().size(), failure)) return failed(failure);
  if (*has_d && !disk::rename_path(d, n, failure)) return failed(failure);
  if (*has_s && !disk::rename_path(s, n + std::string(kSubfolders), failure)) return failed(failure);
  return 1;
}

// Runs a folder operation; an unexpected failure is logged and answered -1.
template <class F>
int operation(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    qh::guarded_void([&] { report(e.what()); });
  } catch (...) {
  }
  return -1;
}

}  // namespace

int make_folder(int parent, const char* name, int length, int mailbox) noexcept {
  return operation([&] {
    std::optional<std::string_view> text = qh::text_in(name, length);
    return text ? make(parent, *text, mailbox != 0) : -1;
  });
}

int change_folder(int row, const char* name, int length, int target) noexcept {
  return operation([&] {
    std::optional<std::string_view> text = qh::text_in(name, length);
    return text ? change(row, *text, target) : -1;
  });
}

}  // namespace mail_folders
