#include "store/mail_pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "folders/mail_folders.h"
#include "text/mail_log.h"

namespace mail_pending {
namespace {

// A ".move" holds a folder path and a base name; anything longer is no marker
// of ours and never matches.
constexpr std::size_t kMoveLimit = 65536;
constexpr std::string_view kFlags = ":2,";

// The first failure of a note operation; the steps after it are skipped.
struct Failure {
  std::string message;
};

std::string system_error(int error) { return std::strerror(error); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::string_view name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool in_account(std::string_view path, const std::string& root) {
  return starts(path, cat(root, "/")) && !starts(path, cat(root, "/Local/"));
}

std::string account_under(std::string_view path, const std::string& root) {
  std::size_t from = root.size() + 1;
  std::size_t slash = path.find('/', from);
  return std::string(path.substr(0, slash == std::string_view::npos ? path.size() : slash));
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: existing directories are fine.
bool make_dirs(const std::string& dir, Failure& failure) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  int error = errno;
  if (error == ENOENT) {
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      failure.message = "cannot create " + dir + ": " + system_error(error);
      return false;
    }
    if (!make_dirs(dir.substr(0, slash), failure)) return false;
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    error = errno;
  }
  if (error == EEXIST) {
    if (is_dir(dir)) return true;
    error = ENOTDIR;
  }
  failure.message = "cannot create " + dir + ": " + system_error(error);
  return false;
}

// Writes the marker under a temporary name in the folder's tmp and renames it
// into the journal, so the worker never meets a marker without its content.
bool write(std::string_view folder, std::string_view file, std::string_view content, Failure& failure) {
  std::string journal = cat(folder, pending);
  std::string tmp = cat(folder, "/tmp");
  if (!make_dirs(journal, failure) || !make_dirs(tmp, failure)) return false;
  std::string temporary = tmp + "/pending.XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) {
    File out(::fdopen(fd, "wb"));
    if (!out) ::close(fd);
    // A short write is a failure: the worker must never see part of a marker.
    bool done = out && std::fwrite(content.data(), 1, content.size(), out.get()) == content.size();
    done = out && std::fclose(out.release()) == 0 && done;
    if (done && ::rename(temporary.c_str(), cat(journal + "/", file).c_str()) == 0) return true;
    ::unlink(temporary.c_str());
  }
  failure.message = cat("cannot write ", file);
  return false;
}

// `removed`, when given, tells whether there was a file to delete.
bool remove(std::string_view folder, std::string_view file, Failure& failure, bool* removed = nullptr) {
  std::string path = cat(cat(folder, pending), cat("/", file));
  bool gone = ::unlink(path.c_str()) == 0;
  if (removed != nullptr) *removed = gone;
  if (gone || errno == ENOENT || errno == ENOTDIR) return true;
  failure.message = cat("cannot remove ", file) + ": " + system_error(errno);
  return false;
}

// Calls `visit` with each ".append" marker in the folder's journal and the
// base name of the file it names, whatever its flags: a read mark renames
// the file after the marker was written.
template <class Visit>
void each_upload(std::string_view folder, Visit&& visit) {
  constexpr std::string_view kAppend = ".append";
  Dir dir(::opendir(cat(folder, pending).c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > kAppend.size() && name.substr(name.size() - kAppend.size()) == kAppend)
      visit(name, base_of(name.substr(0, name.size() - kAppend.size())));
  }
}

// The ".append" markers in the folder's journal for the base name `base`.
std::vector<std::string> uploads(std::string_view folder, std::string_view base) {
  std::vector<std::string> names;
  each_upload(folder, [&](std::string_view name, std::string_view named) {
    if (named == base) names.emplace_back(name);
  });
  return names;
}

// Removes those markers; `found` tells whether there was one.
bool drop_uploads(std::string_view folder, std::string_view base, bool& found, Failure& failure) {
  std::vector<std::string> names = uploads(folder, base);
  found = !names.empty();
  for (const std::string& name : names)
    if (!remove(folder, name, failure)) return false;
  return true;
}

// The base name that the ".move" marker at `path` names: the text after its
// first LF. False for a file that cannot be read or holds no LF.
bool moved_base(const std::string& path, std::string& buffer, std::string_view& base) {
  File in(std::fopen(path.c_str(), "rbe"));
  if (!in) return false;
  buffer.resize(kMoveLimit);
  std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
  if (got == buffer.size() || std::ferror(in.get())) return false;
  std::string_view text(buffer.data(), got);
  std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  base = text.substr(lf + 1);
  return true;
}

bool kind_is(DIR* dir, const dirent* entry, unsigned char type, mode_t mode) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == type;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
}

// Calls `visit` with the path and the base name of each ".move" marker of a
// journal directory until it answers true.
template <class Visit>
bool each_move(const std::string& journal, std::string& buffer, Visit&& visit) {
  Dir dir(::opendir(journal.c_str()));
  if (!dir) return false;
  constexpr std::string_view kMove = ".move";
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() < kMove.size() || name.substr(name.size() - kMove.size()) != kMove) continue;
    if (!kind_is(dir.get(), entry, DT_REG, S_IFREG)) continue;
    std::string path = cat(journal + "/", name);
    std::string_view base;
    if (moved_base(path, buffer, base) && visit(path, base)) return true;
  }
  return false;
}

// Depth first, in listing order; links are never followed. Calls `visit`
// with each journal directory and its folder until it answers true.
template <class Visit>
bool walk(const std::string& directory, Visit& visit) {
  Dir dir(::opendir(directory.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!kind_is(dir.get(), entry, DT_DIR, S_IFDIR)) continue;
    std::string below = cat(directory + "/", name);
    if (name == pending.substr(1)) {
      if (visit(below, directory)) return true;
      continue;
    }
    if (name == "." || name == ".." || name == "cur" || name == "new" || name == "tmp") continue;
    if (walk(below, visit)) return true;
  }
  return false;
}

std::string folder_key(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '%' || byte == '/' || byte == 0 || (i == 0 && byte == '.')) {
      key.push_back('%');
      key.push_back(kHex[byte >> 4]);
      key.push_back(kHex[byte & 15]);
    } else {
      key.push_back(static_cast<char>(byte));
    }
  }
  return key;
}

// Runs one note operation: its failure, or anything thrown, is logged and
// goes no further.
template <class Body>
void guarded(Body&& body) noexcept {
  try {
    Failure failure;
    if (!body(failure)) mail_log::write("ERR pending: " + failure.message);
  } catch (const std::exception& e) {
    mail_log::write(std::string("ERR pending: ") + e.what());
  } catch (...) {
    mail_log::write("ERR pending: unknown failure");
  }
}

// A message file of an account folder that the server knows; nothing is
// journalled about any other.
struct ServerMessage {
  std::string_view name, id, base, folder;
  std::string root;
};

bool server_message(std::string_view path, ServerMessage& m) {
  m.name = name_of(path);
  m.id = uid_of(m.name);
  m.base = base_of(m.name);
  m.folder = box_of(path);
  m.root = mail_folders::root();
  return !m.id.empty() && in_account(path, m.root);
}

// The deletion of a server message: `drop` removes its uploads and tells
// whether there were any, `origin` names the folder whose ".move" holds it.
template <class Drop, class Origin>
bool journal_delete(std::string_view path, Drop&& drop, Origin&& origin, Failure& failure) {
  ServerMessage m;
  if (!server_message(path, m)) return true;
  // A message still waiting for its upload is not on this server mailbox,
  // where its id may name another message: only the upload goes.
  bool uploading = false;
  if (!drop(m, uploading, failure)) return false;
  if (uploading) return true;
  // A message still moving is deleted where the server holds it.
  std::string folder = origin(m);
  if (folder.empty()) folder = m.folder;
  for (std::string_view op : {".seen", ".unseen", ".move", ".delete"})
    if (!remove(folder, cat(m.id, op), failure)) return false;
  if (!write(folder, cat(m.id, ".delete"), m.base, failure)) return false;
  mail_log::write(cat(cat("pending: delete ", m.id), " in ") + folder);
  return true;
}

}  // namespace

bool starts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::string_view base_of(std::string_view name) { return name.substr(0, name.find(kFlags)); }

std::string_view uid_of(std::string_view name) {
  if (name.size() <= 4) return {};
  std::string_view stem = base_of(name);
  if (starts(stem, "imap.")) {
    std::size_t last = stem.rfind('.');
    if (last > 4) return stem.substr(last + 1);
  }
  if (starts(stem, "jmap.") && stem.find('.', 5) == std::string_view::npos) return stem.substr(5);
  return {};
}

std::string_view box_of(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return {};
  std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? std::string_view{} : path.substr(0, before);
}

std::string account_of(std::string_view path) { return account_under(path, mail_folders::root()); }

std::string origin_of(std::string_view account, std::string_view base) {
  std::string found, buffer;
  auto visit = [&](const std::string& journal, const std::string& folder) {
    if (!each_move(journal, buffer, [&](const std::string&, std::string_view named) { return named == base; }))
      return false;
    found = folder;
    return true;
  };
  walk(std::string(account), visit);
  return found;
}

void note_seen(std::string_view path, bool seen) noexcept {
  guarded([&](Failure& failure) {
    ServerMessage m;
    if (!server_message(path, m)) return true;
    if (!origin_of(account_under(path, m.root), m.base).empty()) {
      mail_log::write(cat(cat("pending: ", path), " is still moving, its flag goes with it"));
      return true;
    }
    // Not on this folder's server mailbox yet: its upload carries the flag,
    // and the id may name another message there.
    if (!uploads(m.folder, m.base).empty()) return true;
    return remove(m.folder, cat(m.id, seen ? ".unseen" : ".seen"), failure) &&
           write(m.folder, cat(m.id, seen ? ".seen" : ".unseen"), m.base, failure);
  });
}

void note_delete(std::string_view path) noexcept {
  guarded([&](Failure& failure) {
    auto drop = [](const ServerMessage& m, bool& found, Failure& f) { return drop_uploads(m.folder, m.base, found, f); };
    auto origin = [&](const ServerMessage& m) { return origin_of(account_under(path, m.root), m.base); };
    return journal_delete(path, drop, origin, failure);
  });
}

void Deletions::read(std::string_view folder, const std::string& account) {
  folder_ = folder;
  uploads_.clear();
  moves_.clear();
  each_upload(folder, [&](std::string_view name, std::string_view base) {
    uploads_[std::string(base)].emplace_back(name);
  });
  auto visit = [&](const std::string& journal, const std::string& where) {
    each_move(journal, buffer_, [&](const std::string& marker, std::string_view base) {
      moves_.try_emplace(std::string(base), Move{where, marker});
      return false;
    });
    return false;
  };
  walk(account, visit);
}

void Deletions::note(std::string_view path) noexcept {
  guarded([&](Failure& failure) {
    // The worker may have replayed a marker since the listing: each one is
    // taken only while it is still there.
    auto drop = [&](const ServerMessage& m, bool& found, Failure& f) {
      if (folder_ != m.folder) read(m.folder, account_under(path, m.root));
      found = false;
      auto hit = uploads_.find(std::string(m.base));
      if (hit == uploads_.end()) return true;
      for (const std::string& name : hit->second) {
        bool removed = false;
        if (!remove(m.folder, name, f, &removed)) return false;
        found = found || removed;
      }
      return true;
    };
    auto origin = [&](const ServerMessage& m) {
      auto hit = moves_.find(std::string(m.base));
      if (hit == moves_.end()) return std::string();
      std::string_view named;
      if (moved_base(hit->second.marker, buffer_, named) && named == m.base) return hit->second.folder;
      return origin_of(account_under(path, m.root), m.base);
    };
    return journal_delete(path, drop, origin, failure);
  });
}

void note_move(std::string_view path, std::string_view to) noexcept {
  guarded([&](Failure& failure) {
    std::string_view name = name_of(path);
    std::string_view id = uid_of(name);
    std::string_view folder = box_of(path);
    std::string root = mail_folders::root();
    bool from_account = in_account(path, root);
    bool to_account = in_account(to, root);
    bool same_account = from_account && to_account && account_under(path, root) == account_under(to, root);
    bool carried = false;
    if (from_account && !drop_uploads(folder, base_of(name), carried, failure)) return false;
    if (!carried && !id.empty() && from_account) {
      // A chain of moves collapses into one move from where the server holds
      // the message.
      std::string home = origin_of(account_under(path, root), base_of(name));
      if (home.empty()) home = folder;
      if (!remove(home, cat(id, ".seen"), failure) || !remove(home, cat(id, ".unseen"), failure)) return false;
      if (to == home) {
        if (!remove(home, cat(id, ".move"), failure)) return false;
      } else if (!write(home, cat(id, ".move"), cat(cat(to, "\n"), base_of(name)), failure)) {
        return false;
      }
    }
    if (to_account && (carried || !same_account)) return write(to, cat(name, ".append"), name, failure);
    return true;
  });
}

void note_make(std::string_view parent, std::string_view name) noexcept {
  guarded([&](Failure& failure) {
    if (!in_account(parent, mail_folders::root()) || name.empty()) return true;
    if (!write(parent, folder_key(name) + ".mkdir", name, failure)) return false;
    mail_log::write(cat(cat("pending: mkdir ", name), " in ") + std::string(parent));
    return true;
  });
}

void note_copy(std::string_view folder, std::string_view name) noexcept {
  guarded([&](Failure& failure) {
    if (!in_account(folder, mail_folders::root())) return true;
    return write(folder, cat(name, ".append"), name, failure);
  });
}

}  // namespace mail_pending
