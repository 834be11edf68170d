#include "store/mail_pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_log.h"

namespace mail_pending {
namespace {

using mail_boxes::Fd;

// A ".move" holds a folder path and a base name; anything longer is no marker
// of ours and never matches.
constexpr std::size_t kMoveLimit = 65536;
constexpr std::string_view kFlags = ":2,";
// An arrival record holds one synchronised base name; anything longer is no
// record of ours.
constexpr off_t kArrivalLimit = 4096;
// The host shows a moved message's old row only until it refreshes its
// list, which it does after every check: a day is far beyond that.
constexpr std::chrono::hours kArrivalAge{24};
// Temporary names are random; a clash with a file left there is retried.
constexpr int kTemporaryTries = 8;
// The last tag a folder handed out, kept so that none is handed out twice:
// the summary and the search text cache know a message by its base name and
// would show a copy gone from the folder for a new one that took its name.
constexpr std::string_view kTagsFile = ".quillheron-tags";
// The record holds one decimal number; anything longer is no record of ours.
constexpr std::size_t kTagsLimit = 32;
// Enough of a line to hold a tagged base name: "imap.", a UIDVALIDITY, "-",
// a tag of up to 20 digits and ".".
constexpr std::size_t kLineHead = 64;
// A summary is read a piece at a time, never held whole.
constexpr std::size_t kReadPiece = 64 * 1024;
// The start of a synchronised IMAP base name.
constexpr std::string_view kImap = "imap.";
constexpr std::string_view kJmapPrefix = "jmap.";

// The first failure of a note operation; the steps after it are skipped.
struct Failure {
  std::string message;
};

std::string system_error(int error) { return std::strerror(error); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory `fd`, which it takes over.
Dir listing(Fd fd) {
  Dir dir(fd ? ::fdopendir(fd.get()) : nullptr);
  if (dir) fd.release();
  return dir;
}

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

// The directory `name` below `at`. A link is never followed: whatever stands
// at the name, unless a real directory, gives no handle.
Fd below(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the failure to open a directory means there is none of ours there.
bool absent(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// The folder's journal as it stands; no handle, and why in `error`, when it
// has none or it cannot be opened.
Fd journal_of(std::string_view folder, int& error) {
  Fd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd journal = dir ? below(dir.get(), pending.substr(1).data()) : Fd();
  error = journal ? 0 : errno;
  return journal;
}

Fd journal_of(std::string_view folder) {
  int error = 0;
  return journal_of(folder, error);
}

// Holds the folder's marker `name`, when there is one, as a move under way
// holds the marker it writes (see placed); false when another holds it.
bool hold(std::string_view folder, const std::string& name, Fd& held) {
  Fd journal = journal_of(folder);
  Fd in(journal ? ::openat(journal.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (in && ::flock(in.get(), LOCK_EX | LOCK_NB) != 0) return false;
  held = std::move(in);
  return true;
}

// Holds the message file at `path` while it moves; false when another move
// holds it. One that cannot be opened is left to the mover.
bool hold_file(std::string_view path, Fd& held) {
  Fd in(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in && ::flock(in.get(), LOCK_EX | LOCK_NB) != 0) return false;
  held = std::move(in);
  return true;
}

// The directory `name` in the folder `dir`, made when missing.
Fd made_below(int dir, std::string_view folder, const char* name, Failure& failure) {
  if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) {
    failure.message = cat(folder, "/") + name + ": " + system_error(errno);
  } else if (Fd fd = below(dir, name)) {
    return fd;
  } else {
    failure.message = cat(folder, "/") + name + ": " + system_error(errno == ELOOP ? ENOTDIR : errno);
  }
  failure.message = "cannot create " + failure.message;
  return Fd();
}

// `prefix` and 16 random hex digits: a name no other writer is likely to pick.
std::string random_name(const char* prefix) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != sizeof bits)
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char tail[24];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(bits));
  return prefix + std::string(tail);
}

// A name for a temporary file.
std::string temporary_name() { return random_name("pending."); }

// Writes `content` under a temporary name in the directory `tmp` and renames
// it to `name` in `into`, so that no reader ever meets it without its
// content. False when it could not be put there. With `held`, or when
// `durable`, the file is on disk, under its name, before it answers;
// `held` keeps it open and locked (see being_written) until the caller lets
// it go.
bool placed(int tmp, int into, const std::string& name, std::string_view content, Fd* held = nullptr,
            bool durable = false) {
  durable = durable || held != nullptr;
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    std::string temporary = temporary_name();
    Fd out(::openat(tmp, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno == EEXIST) continue;
    if (!out) return false;
    // A short write is a failure: the worker must never see part of a marker.
    bool done = ::write(out.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Locked before anyone can open it under its name.
    if (held != nullptr) done = done && ::flock(out.get(), LOCK_EX | LOCK_NB) == 0;
    if (durable) done = done && ::fsync(out.get()) == 0;
    if (held == nullptr) done = out.close() && done;
    if (done && ::renameat(tmp, temporary.c_str(), into, name.c_str()) == 0) {
      if (!durable) return true;
      if (::fsync(into) != 0) {
        ::unlinkat(into, name.c_str(), 0);
        return false;
      }
      if (held != nullptr) *held = std::move(out);
      return true;
    }
    ::unlinkat(tmp, temporary.c_str(), 0);
    return false;
  }
  return false;
}

// Writes the marker under a temporary name in the folder's tmp and renames it
// into the journal, so the worker never meets a marker without its content.
// Both directories are opened without following a link, so that nothing is
// ever written outside the folder.
bool write(std::string_view folder, std::string_view file, std::string_view content, Failure& failure,
           Fd* held = nullptr, bool durable = false) {
  std::string path(folder);
  if (!is_dir(path) && !make_dirs(path, failure)) return false;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    failure.message = "cannot create " + path + std::string(pending) + ": " + system_error(errno);
    return false;
  }
  Fd journal = made_below(dir.get(), folder, pending.substr(1).data(), failure);
  if (!journal) return false;
  Fd tmp = made_below(dir.get(), folder, "tmp", failure);
  if (!tmp) return false;
  if (placed(tmp.get(), journal.get(), std::string(file), content, held, durable)) return true;
  failure.message = cat("cannot write ", file);
  return false;
}

// `removed`, when given, tells whether there was a file to delete. A journal
// that is not a real directory holds nothing of ours.
bool remove(std::string_view folder, std::string_view file, Failure& failure, bool* removed = nullptr) {
  if (removed != nullptr) *removed = false;
  int error = 0;
  Fd journal = journal_of(folder, error);
  if (journal) {
    bool gone = ::unlinkat(journal.get(), std::string(file).c_str(), 0) == 0;
    if (removed != nullptr) *removed = gone;
    error = gone ? 0 : errno;
  }
  if (error == 0 || absent(error)) return true;
  failure.message = cat("cannot remove ", file) + ": " + system_error(error);
  return false;
}

// remove() for a marker that is only tidied away: a failure is logged and
// the operation goes on.
void tidy(std::string_view folder, std::string_view file) {
  Failure failure;
  if (!remove(folder, file, failure)) mail_log::write("ERR pending: " + failure.message);
}

// Calls `visit` with each ".append" marker in the folder's journal and the
// base name of the file it names, whatever its flags: a read mark renames
// the file after the marker was written.
template <class Visit>
void each_upload(std::string_view folder, Visit&& visit) {
  constexpr std::string_view kAppend = ".append";
  Dir dir = listing(journal_of(folder));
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

// A ".move" marker: the folder the message went to, LF, its base name; then,
// while the host is moving it on from a folder other than the marker's own,
// LF, that folder, LF and its base name there.
struct Moved {
  std::string_view to, base, from, from_base;
};

Moved parsed_move(std::string_view text, std::size_t lf) {
  Moved moved{text.substr(0, lf), text.substr(lf + 1), {}, {}};
  std::size_t second = moved.base.find('\n');
  if (second == std::string_view::npos) return moved;
  std::string_view rest = moved.base.substr(second + 1);
  moved.base = moved.base.substr(0, second);
  std::size_t third = rest.find('\n');
  if (third == std::string_view::npos) return moved;
  moved.from = rest.substr(0, third);
  moved.from_base = rest.substr(third + 1);
  return moved;
}

// Reads the ".move" marker `name` of the journal `journal` into `buffer`.
// False for a file that is not a regular one, cannot be read or holds no LF.
bool read_move(int journal, const char* name, std::string& buffer, Moved& moved) {
  struct stat st {};
  Fd in = mail_boxes::open_regular(journal, name, st);
  if (!in) return false;
  buffer.resize(kMoveLimit);
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(in.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == buffer.size()) return false;
  std::string_view text(buffer.data(), got);
  std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  moved = parsed_move(text, lf);
  return true;
}

// The marker `name` in the folder's journal as it stands now.
bool read_move(std::string_view folder, const std::string& name, std::string& buffer, Moved& moved) {
  Fd journal = journal_of(folder);
  return journal && read_move(journal.get(), name.c_str(), buffer, moved);
}

// Whether the folder's marker `file` holds exactly `base`.
bool names(std::string_view folder, const std::string& file, std::string_view base) {
  Fd journal = journal_of(folder);
  struct stat st {};
  Fd in = journal ? mail_boxes::open_regular(journal.get(), file.c_str(), st) : Fd();
  if (!in || st.st_size != static_cast<off_t>(base.size())) return false;
  std::string text(base.size(), '\0');
  return ::read(in.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && text == base;
}

bool kind_is(DIR* dir, const dirent* entry, unsigned char type, mode_t mode) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == type;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
}

// Calls `visit` with the name and the content of each ".move" marker of a
// journal directory, which it takes over, until it answers true.
template <class Visit>
bool each_move(Fd journal, std::string& buffer, Visit&& visit) {
  Dir dir = listing(std::move(journal));
  if (!dir) return false;
  constexpr std::string_view kMove = ".move";
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() < kMove.size() || name.substr(name.size() - kMove.size()) != kMove) continue;
    if (!kind_is(dir.get(), entry, DT_REG, S_IFREG)) continue;
    Moved moved;
    if (read_move(::dirfd(dir.get()), entry->d_name, buffer, moved) && visit(name, moved)) return true;
  }
  return false;
}

// Depth first, in listing order; links are never followed. Calls `visit`
// with each directory of a folder named `wanted` (its journal, by default)
// and that folder until it answers true.
template <class Visit>
bool walk(Fd handle, const std::string& directory, Visit& visit, std::string_view wanted) {
  Dir dir = listing(std::move(handle));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!kind_is(dir.get(), entry, DT_DIR, S_IFDIR)) continue;
    bool hit = name == wanted;
    if (!hit && (name == "." || name == ".." || name == "cur" || name == "new" || name == "tmp" ||
                 name == pending.substr(1) || name == archived_dir.substr(1)))
      continue;
    Fd inside = below(::dirfd(dir.get()), entry->d_name);
    if (!inside) continue;
    if (hit ? visit(std::move(inside), directory)
            : walk(std::move(inside), cat(directory + "/", name), visit, wanted))
      return true;
  }
  return false;
}

template <class Visit>
void walk(const std::string& account, Visit& visit, std::string_view wanted = pending.substr(1)) {
  walk(Fd(::open(account.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), account, visit, wanted);
}

// The folder's record of messages moved out of the account (see
// note_archived); no handle when it has none. One that is not a real
// directory (a link) is never used, and says so once in the log.
Fd archive_of(std::string_view folder) {
  Fd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd record = dir ? below(dir.get(), archived_dir.substr(1).data()) : Fd();
  if (!record && dir && errno != ENOENT)
    mail_log::write(cat(cat("ERR pending: ", folder), archived_dir) + " is not a directory: not used");
  return record;
}

// A record entry is a synchronised base name, which never holds a "/".
bool entry_name(std::string_view base) {
  return !uid_of(base).empty() && base.find('/') == std::string_view::npos && base_of(base) == base;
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

bool digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// The parts of an IMAP base name "imap.V.U" or "imap.V-TAG.U".
struct ImapBase {
  std::string_view validity, tag, uid;
};

bool imap_base(std::string_view base, ImapBase& parts) {
  std::size_t last = base.rfind('.');
  if (!starts(base, kImap) || last == std::string_view::npos || last < kImap.size()) return false;
  std::string_view middle = base.substr(kImap.size(), last - kImap.size());
  std::size_t dash = middle.find('-');
  parts = {middle.substr(0, dash), dash == std::string_view::npos ? std::string_view() : middle.substr(dash + 1),
           base.substr(last + 1)};
  return digits(parts.validity) && (dash == std::string_view::npos || digits(parts.tag)) && digits(parts.uid);
}

// The base names of the message files in `folder` that begin with `stem`.
std::unordered_set<std::string> bases_in(std::string_view folder, std::string_view stem) {
  std::unordered_set<std::string> found;
  for (std::string_view sub : {"/cur", "/new"}) {
    Dir dir(::opendir(cat(folder, sub).c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view base = base_of(entry->d_name);
      if (starts(base, stem)) found.emplace(base);
    }
  }
  return found;
}

// A name that a move tagged in its folder ("imap.V-N.U"): its UID is of the
// mailbox it came from, never of the folder that holds it.
bool tagged(std::string_view base) {
  ImapBase parts;
  return imap_base(base, parts) && !parts.tag.empty();
}

// The tag that `text` begins with as a tagged base name of `stem`
// ("imap.V-N.U..."); 0 for none, and for one beyond counting, which no tag
// handed out can equal.
std::uint64_t tag_named(std::string_view text, std::string_view stem) {
  if (!starts(text, stem) || text.size() <= stem.size() || text[stem.size()] != '-') return 0;
  const char* first = text.data() + stem.size() + 1;
  const char* end = text.data() + text.size();
  std::uint64_t tag = 0;
  auto [at, error] = std::from_chars(first, end, tag);
  return error == std::errc() && at != first && at != end && *at == '.' ? tag : 0;
}

// The last tag the folder's record holds. False when it holds none: gone,
// unreadable, not a plain number, or not a regular file (a link is not
// followed, a FIFO not waited on).
bool recorded_tag(std::string_view to, std::uint64_t& last, std::string& refusal) {
  Fd in = mail_boxes::own_file(cat(cat(to, "/"), kTagsFile), O_RDONLY, refusal);
  char text[kTagsLimit];
  ssize_t got = in ? ::read(in.get(), text, sizeof text) : -1;
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof text) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text, text + got, value);
  if (error != std::errc() || end != text + got) return false;
  last = value;
  return true;
}

// Calls `visit` with the first bytes of each line of the file `fd`, read a
// piece at a time.
template <class Visit>
void each_line_head(int fd, Visit&& visit) {
  std::vector<char> piece(kReadPiece);
  std::string head;
  for (;;) {
    ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view rest(piece.data(), static_cast<std::size_t>(got));
    for (;;) {
      std::size_t lf = rest.find('\n');
      std::size_t room = kLineHead - head.size();
      head.append(rest.substr(0, lf < room ? lf : room));
      if (lf == std::string_view::npos) break;
      visit(std::string_view(head));
      head.clear();
      rest.remove_prefix(lf + 1);
    }
  }
  if (!head.empty()) visit(std::string_view(head));
}

// The highest tag of `stem` that anything still names for the folder `to`
// (open as `dir`): its message files, a copy a check's replay took into its
// tmp, its journal, its arrival records, its summary, and the moves into it
// in any folder's journal. Its record alone may be lost.
std::uint64_t highest_named(int dir, std::string_view to, std::string_view stem) {
  std::uint64_t last = 0;
  auto note = [&](std::string_view text) {
    std::uint64_t tag = tag_named(text, stem);
    last = tag > last ? tag : last;
  };
  for (std::string_view sub : {std::string_view("cur"), std::string_view("new"), std::string_view("tmp"),
                               pending.substr(1), arrivals.substr(1)}) {
    Dir names = listing(below(dir, std::string(sub).c_str()));
    while (const dirent* entry = names ? ::readdir(names.get()) : nullptr) note(entry->d_name);
  }
  struct stat st {};
  if (Fd summary = mail_boxes::open_regular(dir, mail_boxes::summary_name.substr(1).data(), st))
    each_line_head(summary.get(), [&](std::string_view head) {
      // A forgotten entry named its message too.
      note(starts(head, "-") ? head.substr(1) : head);
    });
  std::string buffer;
  auto visit = [&](Fd journal, const std::string&) {
    each_move(std::move(journal), buffer, [&](std::string_view, const Moved& m) {
      if (m.to == to) note(m.base);
      return false;
    });
    return false;
  };
  walk(mail_folders::root(), visit);
  return last;
}

// A tag for a new arrival in `to` above every tag it handed out or that
// anything names there, recorded before it is used; 0 when it cannot be
// recorded.
std::uint64_t next_tag(std::string_view to, std::string_view stem) {
  Fd dir(::open(std::string(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::uint64_t last = 0;
  std::string refusal;
  recorded_tag(to, last, refusal);
  // Not ours to read or replace: no tag can be handed out safely.
  if (!refusal.empty()) {
    mail_log::write("ERR pending: " + refusal);
    return 0;
  }
  std::uint64_t named = highest_named(dir.get(), to, stem);
  last = named > last ? named : last;
  if (last == UINT64_MAX) return 0;
  std::string next = std::to_string(last + 1);
  Failure failure;
  Fd tmp = made_below(dir.get(), to, "tmp", failure);
  return tmp && placed(tmp.get(), dir.get(), std::string(kTagsFile), next) ? last + 1 : 0;
}

// Runs one note operation: its failure, or anything thrown, is logged and
// goes no further. True when the operation went through.
template <class Body>
bool guarded(Body&& body) noexcept {
  try {
    Failure failure;
    if (body(failure)) return true;
    if (!failure.message.empty()) mail_log::write("ERR pending: " + failure.message);
  } catch (const std::exception& e) {
    mail_log::write(std::string("ERR pending: ") + e.what());
  } catch (...) {
    mail_log::write("ERR pending: unknown failure");
  }
  return false;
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
// That ".move" goes at once, or, given `replaced`, is left there for the
// caller to remove once the file is gone.
template <class Drop, class Origin>
bool journal_delete(std::string_view path, Drop&& drop, Origin&& origin, Failure& failure,
                    Deletions::Move* replaced = nullptr) {
  ServerMessage m;
  if (!server_message(path, m)) return true;
  // A message still waiting for its upload is not on this server mailbox,
  // where its id may name another message: only the upload goes.
  bool uploading = false;
  if (!drop(m, uploading, failure)) return false;
  if (uploading) return true;
  // A message still moving is deleted where the server holds it.
  std::string folder = origin(m);
  // A tagged copy that no move names any more is this folder's alone.
  if (folder.empty() && tagged(m.base)) return true;
  if (folder.empty()) folder = m.folder;
  bool moving = folder != m.folder;
  // Named as the message is named where the server holds it: the replay
  // acts on no other name there. It replaces the message's other markers
  // in one step: complete and on disk before any of them goes, so that a
  // kill leaves the move it replaces beside it (the replay then makes the
  // delete), never the message kept on the server with no marker at all.
  if (!write(folder, cat(m.id, ".delete"), server_base(m.base), failure, nullptr, moving)) return false;
  for (std::string_view op : {".seen", ".unseen"})
    if (!remove(folder, cat(m.id, op), failure)) return false;
  // While the file is there, the move names where it lies: a kill before it
  // goes leaves the replay a copy to drop.
  if (moving && replaced != nullptr)
    *replaced = {folder, cat(m.id, ".move")};
  else if (!remove(folder, cat(m.id, ".move"), failure))
    return false;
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

std::string server_base(std::string_view base) {
  ImapBase parts;
  if (!imap_base(base, parts) || parts.tag.empty()) return std::string(base);
  return cat(cat(cat(kImap, parts.validity), "."), parts.uid);
}

std::string arrival_name(std::string_view name, std::string_view to) {
  std::string_view base = base_of(name);
  std::string_view flags = name.substr(base.size());
  std::string plain = server_base(base);
  ImapBase parts;
  bool imap = imap_base(plain, parts);
  // Only server names repeat from folder to folder (one UIDVALIDITY in two
  // mailboxes, one JMAP email in two); the store's own are unique, and a
  // folder of 100,000 messages is not read for each of their moves.
  if (!imap && !starts(plain, kJmapPrefix)) return plain + std::string(flags);
  // Every name it may take begins with this.
  std::string stem = imap ? cat(kImap, parts.validity) : plain;
  std::unordered_set<std::string> held = bases_in(to, stem);
  if (held.count(plain) == 0) return plain + std::string(flags);
  if (!imap) return {};
  std::uint64_t tag = next_tag(to, stem);
  if (tag == 0) return {};
  return cat(cat(cat(stem, "-"), std::to_string(tag)), ".") + std::string(parts.uid) + std::string(flags);
}

std::string_view box_of(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return {};
  std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? std::string_view{} : path.substr(0, before);
}

std::string account_of(std::string_view path) { return account_under(path, mail_folders::root()); }

std::string origin_of(std::string_view account, std::string_view base, std::string_view folder) {
  std::string found, buffer;
  auto visit = [&](Fd journal, const std::string& where) {
    if (!each_move(std::move(journal), buffer,
                   [&](std::string_view, const Moved& m) { return m.base == base && m.to == folder; }))
      return false;
    found = where;
    return true;
  };
  walk(std::string(account), visit);
  return found;
}

namespace {

// The folder whose ".move" took the message `base` out of the accounts below
// `under` and sent it to `folder`; or, when none did, to a place outside
// them that no longer holds it (a Local folder renamed or moved since).
std::string taken_out(std::string_view under, std::string_view base, std::string_view folder,
                      const std::string& root) {
  std::string found = origin_of(under, base, folder), buffer;
  auto visit = [&](Fd journal, const std::string& where) {
    if (!each_move(std::move(journal), buffer, [&](std::string_view, const Moved& m) {
          return m.base == base && !in_account(m.to, root) && m.to != folder &&
                 bases_in(m.to, base).count(std::string(base)) == 0;
        }))
      return false;
    found = where;
    return true;
  };
  if (found.empty()) walk(std::string(under), visit);
  return in_account(found, root) ? found : std::string();
}

}  // namespace

void note_seen(std::string_view path, bool seen) noexcept {
  guarded([&](Failure& failure) {
    ServerMessage m;
    if (!server_message(path, m)) return true;
    // Still moving: the mark is the server's message's where the server
    // holds it, and the replay sends it before the move.
    if (std::string home = origin_of(account_under(path, m.root), m.base, m.folder); !home.empty()) {
      mail_log::write(cat(cat("pending: ", path), " is still moving, its flag goes with it"));
      std::string held = server_base(m.base);
      return remove(home, cat(m.id, seen ? ".unseen" : ".seen"), failure) &&
             write(home, cat(m.id, seen ? ".seen" : ".unseen"), held, failure);
    }
    // Not on this folder's server mailbox yet: its upload carries the flag,
    // and the id may name another message there, as it does for a tagged
    // copy that no move names any more.
    if (tagged(m.base) || !uploads(m.folder, m.base).empty()) return true;
    return remove(m.folder, cat(m.id, seen ? ".unseen" : ".seen"), failure) &&
           write(m.folder, cat(m.id, seen ? ".seen" : ".unseen"), m.base, failure);
  });
}

void note_delete(std::string_view path) noexcept {
  guarded([&](Failure& failure) {
    auto drop = [](const ServerMessage& m, bool& found, Failure& f) { return drop_uploads(m.folder, m.base, found, f); };
    auto origin = [&](const ServerMessage& m) { return origin_of(account_under(path, m.root), m.base, m.folder); };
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
  auto visit = [&](Fd journal, const std::string& where) {
    each_move(std::move(journal), buffer_, [&](std::string_view marker, const Moved& m) {
      moves_.try_emplace(cat(cat(m.to, "\n"), m.base), Move{where, std::string(marker)});
      return false;
    });
    return false;
  };
  walk(account, visit);
}

void Deletions::note(std::string_view path) noexcept {
  replaced_ = {};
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
      auto hit = moves_.find(cat(cat(m.folder, "\n"), m.base));
      if (hit == moves_.end()) return std::string();
      Moved now;
      if (read_move(hit->second.folder, hit->second.marker, buffer_, now) && now.to == m.folder && now.base == m.base)
        return hit->second.folder;
      return origin_of(account_under(path, m.root), m.base, m.folder);
    };
    return journal_delete(path, drop, origin, failure, &replaced_);
  });
}

void Deletions::gone() noexcept {
  if (replaced_.folder.empty()) return;
  tidy(replaced_.folder, replaced_.marker);
  replaced_ = {};
}

namespace {

// The entry `base` of `home`'s record; empty when it has none or cannot be read.
std::string entry_text(std::string_view home, std::string_view base) {
  Fd record = archive_of(home);
  struct stat st {};
  Fd in = record && entry_name(base) ? mail_boxes::open_regular(record.get(), std::string(base).c_str(), st) : Fd();
  if (!in || st.st_size <= 0 || static_cast<std::size_t>(st.st_size) >= kMoveLimit) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return text;
}

bool is_state(std::string_view text) { return text == "S" || text == "-"; }

// The state a plain entry or a returned one keeps (see note_archived).
std::string state_of(std::string_view home, std::string_view base) {
  std::string text = entry_text(home, base);
  if (is_state(text)) return text;
  std::optional<Returned> back = returned(home, base);
  return back ? back->left : std::string();
}

// Writes the entry `base` of `home`'s record (see note_archived) with
// `content`, on disk before it answers; `held` keeps it locked (see
// being_written) until the caller lets it go.
bool write_entry(std::string_view home, std::string_view base, std::string_view content, Failure& failure,
                 Fd* held = nullptr) {
  Fd dir(::open(std::string(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd record = dir ? made_below(dir.get(), home, archived_dir.substr(1).data(), failure) : Fd();
  Fd tmp = record ? made_below(dir.get(), home, "tmp", failure) : Fd();
  Fd lock;
  if (tmp && entry_name(base) && placed(tmp.get(), record.get(), std::string(base), content, held ? held : &lock))
    return true;
  if (failure.message.empty()) failure.message = cat(cat(cat("cannot write ", home), archived_dir), "/") + std::string(base);
  return false;
}

// The move of a message whose server copy the entry `key` of `record`'s
// record believes in (see returned): the entry follows the file, back into
// the account or on within it, and goes plain when the file leaves it
// (uploaded when it goes to another account). Nothing else is journalled:
// a check settles what the entry believes.
bool move_recorded(const std::string& record, const std::string& key, const std::optional<Returned>& back,
                   std::string_view path, std::string_view to, std::string_view there,
                   const std::vector<std::string>& carried, Mover move_file, std::vector<Fd>& held,
                   Failure& failure) {
  std::string root = mail_folders::root();
  bool into = in_account(to, root) && account_under(to, root) == account_under(record, root);
  bool elsewhere = in_account(to, root) && !into;
  std::string upload = cat(there, ".append");
  if (elsewhere && !write(to, upload, there, failure, &held.emplace_back())) return false;
  // The state it left the account with goes along, in either form.
  std::string left = state_of(record, key);
  auto with_left = [&](std::string entry) { return left.empty() ? entry : entry.empty() ? left : entry + "\n" + left; };
  std::string before = with_left(back ? cat(cat(back->folder, "\n"), back->base) : std::string());
  std::string now = with_left(into ? cat(cat(to, "\n"), base_of(there)) : std::string());
  bool done = write_entry(record, key, now, failure, &held.emplace_back());
  if (done && move_file && !move_file()) {
    Failure ignored;
    write_entry(record, key, before, ignored);
    done = false;  // the mover has said why
  }
  if (!done) {
    if (elsewhere) tidy(to, upload);
    return false;
  }
  for (const std::string& marker : carried) tidy(box_of(path), marker);
  return true;
}

}  // namespace

bool note_move(std::string_view path, std::string_view to, std::string_view arrived,
               Mover move_file) noexcept {
  // The markers that carry the move stay locked until the file lies where
  // they say: a check that meets one meanwhile leaves it for the next.
  std::vector<Fd> held;
  return guarded([&](Failure& failure) {
    std::string_view name = name_of(path);
    std::string_view id = uid_of(name);
    std::string_view base = base_of(name);
    // One move of a message at a time, should two engines share the mail
    // root: the other would take the markers of this one for its own.
    if (move_file && !hold_file(path, held.emplace_back())) {
      failure.message = cat(cat("a move of ", path), " is under way");
      return false;
    }
    // The name it has now, in `to`.
    std::string_view there = arrived.empty() ? name : arrived;
    std::string_view folder = box_of(path);
    std::string root = mail_folders::root();
    bool from_account = in_account(path, root);
    bool to_account = in_account(to, root);
    bool same_account = from_account && to_account && account_under(path, root) == account_under(to, root);
    // An upload not yet made goes with the message.
    std::vector<std::string> carried;
    if (from_account) carried = uploads(folder, base);
    std::string home;
    // Coming into the account from outside it: the server message that a
    // move took out and that is still journalled is that message, and no
    // upload.
    if (!id.empty() && to_account && !same_account) home = taken_out(account_under(to, root), base, folder, root);
    // One whose move was made and recorded, or that came back so and moves
    // on, is only believed to be on the server: its record says where the
    // file lies until a check settles it.
    // A server message of another account that shares the name is not it.
    bool incoming = to_account && !same_account && (!from_account || !carried.empty());
    if (home.empty() && !id.empty() && (incoming || from_account)) {
      std::string key = server_base(base);
      if (std::string record = archived_folder(account_under(incoming ? to : path, root), key); !record.empty()) {
        std::optional<Returned> back = returned(record, key);
        if (incoming || (back && back->folder == folder && back->base == base))
          return move_recorded(record, key, back, path, to, there, carried, move_file, held, failure);
      }
    }
    bool returning = !home.empty();
    bool alone = false;  // a tagged copy that no move names any more
    if (!returning && carried.empty() && !id.empty() && from_account) {
      // A chain of moves collapses into one move from where the server holds
      // the message: the folder whose ".move" sent it here.
      home = origin_of(account_under(path, root), base, folder);
      alone = home.empty() && tagged(base);
      if (home.empty() && !alone) home = folder;
    } else if (!id.empty() && !from_account && !to_account) {
      // Moved on between folders outside the accounts: a move that took it
      // out of one and is still journalled follows it, so that it is known
      // when it comes back.
      home = taken_out(root, base, folder, root);
    }
    // A delete that a kill left journalled before its file went: the file
    // the user moves now was never deleted.
    std::string deleted = cat(id, ".delete");
    if (!home.empty() && names(home, deleted, server_base(base)) && !remove(home, deleted, failure)) return false;
    // The markers that carry the move are on disk before the file moves:
    // when one cannot be written, the journal is left as it was and the
    // file stays.
    std::string upload = cat(there, ".append");
    bool uploading = !returning && to_account && (!carried.empty() || !same_account || alone);
    if (uploading && !write(to, upload, there, failure, &held.emplace_back())) return false;
    std::string marker = cat(id, ".move");
    bool home_again = !home.empty() && to == home;
    std::optional<std::string> before;  // the marker the move replaces
    std::string state;                  // the read state journalled at home
    std::string content;                // the marker once the file has moved
    auto undo = [&] {
      if (uploading) tidy(to, upload);
      if (!state.empty()) tidy(home, state);
      if (before) {
        Failure ignored;
        write(home, marker, *before, ignored);
      } else if (!home.empty() && !home_again) {
        tidy(home, marker);
      }
    };
    if (home_again) {
      // The move it undoes stays held until the file is home, so that no
      // check makes it meanwhile.
      if (!hold(home, marker, held.emplace_back())) {
        failure.message = cat(cat(cat("a move of ", path), " is under way in "), home);
        return false;
      }
      // Home again from outside the account, with the read state the user
      // gave it there, where no mark is journalled; a mark made within the
      // account is journalled at home already, and the copy's state alone
      // is the server's to decide.
      bool read = there.substr(base_of(there).size()).find('S') != std::string_view::npos;
      if (returning) {
        state = cat(id, read ? ".seen" : ".unseen");
        if (!remove(home, cat(id, read ? ".unseen" : ".seen"), failure) ||
            !write(home, state, base_of(there), failure)) {
          undo();
          return false;
        }
      }
    } else if (!home.empty()) {
      Moved old;
      std::string buffer;
      if (read_move(home, marker, buffer, old)) before = std::string(old.to) + "\n" + std::string(old.base);
      // Where the file lies until it has moved, when that is not the
      // marker's own folder: a check that finds it still there goes on from
      // that step.
      content = cat(cat(to, "\n"), base_of(there));
      std::string step = move_file && folder != home ? cat(cat(cat("\n", folder), "\n"), base) : std::string();
      if (!write(home, marker, content + step, failure, &held.emplace_back())) {
        undo();
        return false;
      }
    }
    if (move_file && !move_file()) {
      undo();  // the mover has said why
      return false;
    }
    if (home_again) {
      tidy(home, marker);
    } else if (!home.empty()) {
      // The step is done: the marker as any other reader knows it. Should
      // this fail, the longer one says the same.
      if (move_file && folder != home) {
        Failure ignored;
        write(home, marker, content, ignored);
      }
      // A read mark the user journalled stays: the replay sends it before
      // the move.
    }
    for (const std::string& marker : carried) tidy(folder, marker);
    // Its record goes, should a check have made it as the message came back.
    if (returning) forget_archived(home, server_base(base));
    return true;
  });
}

std::string taken_copy(std::string_view folder, std::string_view base) {
  Dir dir(::opendir(cat(folder, "/tmp").c_str()));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > taken_suffix.size() && name.ends_with(taken_suffix) && base_of(name) == base)
      return std::string(name);
  }
  return {};
}

void note_arrival(std::string_view folder, std::string_view base, std::string_view arrived) noexcept {
  guarded([&](Failure& failure) {
    Fd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd records = dir ? made_below(dir.get(), folder, arrivals.substr(1).data(), failure) : Fd();
    Fd tmp = records ? made_below(dir.get(), folder, "tmp", failure) : Fd();
    if (!tmp) {
      if (failure.message.empty()) failure.message = cat("cannot open ", folder);
      return false;
    }
    // Complete before it has its name: the host reads it at any moment.
    std::string name(base);
    if (placed(tmp.get(), records.get(), name, arrived)) return true;
    failure.message = cat(cat(cat("cannot write ", folder), arrivals), "/") + name;
    return false;
  });
}

std::string arrival_of(std::string_view folder, std::string_view base) {
  Fd dir(::open(cat(folder, arrivals).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  Fd in;
  if (dir && base.find('/') == std::string_view::npos)
    in = mail_boxes::open_regular(dir.get(), std::string(base).c_str(), st);
  if (!in || st.st_size <= 0 || st.st_size > kArrivalLimit) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return uid_of(text).empty() || text.find('/') != std::string::npos ? std::string() : text;
}

void sweep_arrivals(std::string_view folder) noexcept {
  guarded([&](Failure&) {
    Dir dir = listing(Fd(::open(cat(folder, arrivals).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir) return true;
    auto cut = std::chrono::system_clock::now() - kArrivalAge;
    auto cut_seconds = std::chrono::duration_cast<std::chrono::seconds>(cut.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(dir.get())) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_mtime < cut_seconds)
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
    return true;
  });
}

MoveNote move_note(std::string_view content) {
  std::size_t lf = content.find('\n');
  if (lf == std::string_view::npos) return {content, {}, {}, {}};
  Moved m = parsed_move(content, lf);
  return {m.to, m.base, m.from, m.from_base};
}

bool being_written(const std::string& marker) {
  Fd in(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return in && ::flock(in.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool note_archived(std::string_view folder, std::string_view base, std::optional<bool> read) noexcept {
  return guarded([&](Failure& failure) {
    if (!entry_name(base)) return true;
    Fd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd record = dir ? made_below(dir.get(), folder, archived_dir.substr(1).data(), failure) : Fd();
    if (!record) {
      if (failure.message.empty()) failure.message = cat("cannot open ", folder);
      return false;
    }
    Fd entry(::openat(record.get(), std::string(base).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // An entry that says more already stays as it is.
    struct stat st {};
    std::string_view left = !read ? "" : *read ? "S" : "-";
    if (entry && (::fstat(entry.get(), &st) != 0 || st.st_size != 0)) left = {};
    if (!entry || ::write(entry.get(), left.data(), left.size()) != static_cast<ssize_t>(left.size()) ||
        ::fsync(entry.get()) != 0 || ::fsync(record.get()) != 0) {
      failure.message = cat(cat(cat("cannot write ", folder), archived_dir), "/") + std::string(base);
      return false;
    }
    return true;
  });
}

void forget_archived(std::string_view folder, std::string_view base) noexcept {
  guarded([&](Failure&) {
    if (Fd record = archive_of(folder); record && entry_name(base))
      ::unlinkat(record.get(), std::string(base).c_str(), 0);
    return true;
  });
}

std::vector<std::string> archived(std::string_view folder) {
  std::vector<std::string> found;
  Dir dir = listing(archive_of(folder));
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir.get()))
    if (entry_name(entry->d_name) && kind_is(dir.get(), entry, DT_REG, S_IFREG)) found.emplace_back(entry->d_name);
  return found;
}

std::optional<bool> left_read(std::string_view folder, std::string_view base) {
  std::string state = state_of(folder, base);
  if (state.empty()) return std::nullopt;
  return state == "S";
}

std::optional<Returned> returned(std::string_view home, std::string_view base) {
  std::string text = entry_text(home, base);
  std::size_t lf = text.find('\n');
  // A third line keeps the state it left with.
  std::size_t third = lf == std::string::npos ? lf : text.find('\n', lf + 1);
  std::string left = third == std::string::npos ? std::string() : text.substr(third + 1);
  // Anything else is no entry of ours: the record stays a plain one.
  if (lf == std::string::npos || lf == 0 || (third != std::string::npos && !is_state(left)) ||
      !in_account(text.substr(0, lf), mail_folders::root()))
    return std::nullopt;
  Returned back{text.substr(0, lf), text.substr(lf + 1, third == std::string::npos ? third : third - lf - 1), left};
  if (back.base.empty() || back.base.find('/') != std::string::npos || base_of(back.base) != back.base)
    return std::nullopt;
  return back;
}

namespace {

// The name below `folder` ("cur/NAME" or "new/NAME") of its regular file of
// the base name `base`; empty when there is none.
std::string file_named(std::string_view folder, std::string_view base) {
  for (std::string_view sub : {std::string_view("cur"), std::string_view("new")}) {
    Dir dir(::opendir(cat(cat(folder, "/"), sub).c_str()));
    while (const dirent* entry = dir ? ::readdir(dir.get()) : nullptr)
      if (base_of(entry->d_name) == base && kind_is(dir.get(), entry, DT_REG, S_IFREG))
        return cat(cat(sub, "/"), entry->d_name);
  }
  return {};
}

// A base name of the store's kind, which names no server message.
std::string own_name() {
  return std::to_string(mail_boxes::seconds_since_2000()) + "." + std::to_string(::getpid()) + random_name(".r") +
         ".quillheron";
}

}  // namespace

std::string settle_returned(std::string_view home, std::string_view id, std::string_view base, bool listed,
                            std::string_view here) noexcept {
  std::string sent;
  guarded([&](Failure& failure) {
    std::optional<Returned> back = returned(home, base);
    if (!back && !here.empty()) back = Returned{std::string(home), std::string(here), {}};
    // A move of it under way holds the entry: the next check settles it.
    if (!back || being_written(cat(cat(cat(home, archived_dir), "/"), base))) return true;
    std::string file = file_named(back->folder, back->base);
    if (file.empty()) {
      // A kill before the file moved left it outside, where the server's
      // copy, if any, is still archived from.
      if (!listed) forget_archived(home, base);
      return !listed || write_entry(home, base, back->left, failure);
    }
    if (listed) {
      // A read state the user gave it outside the account, where no mark is
      // journalled, goes before the move; one it merely left with is the
      // server's to decide.
      std::string_view name = std::string_view(file).substr(4);
      bool read = name.substr(base_of(name).size()).find('S') != std::string_view::npos;
      if (back->folder != home && !back->left.empty() && read != (back->left == "S") &&
          !(remove(home, cat(id, read ? ".unseen" : ".seen"), failure) &&
            write(home, cat(id, read ? ".seen" : ".unseen"), base, failure)))
        return false;
      // The same message: a move from where the server holds it.
      if (back->folder != home &&
          !write(home, cat(id, ".move"), cat(cat(back->folder, "\n"), back->base), failure))
        return false;
      forget_archived(home, base);
      return true;
    }
    // Gone from the server: the file is the only copy. It takes a name of
    // its own before it goes up, so that no check takes it for a server
    // message of that number; the upload is journalled first, and a kill
    // before the rename leaves one that names no file and the entry for
    // the next check.
    std::string_view name = std::string_view(file).substr(4);
    std::string flags(name.substr(base_of(name).size()));
    std::string own = own_name() + (flags.empty() ? std::string(kFlags) : flags);
    if (!write(back->folder, cat(own, ".append"), own, failure)) return false;
    std::string from = cat(cat(back->folder, "/"), file), into = cat(cat(back->folder, "/cur/"), own);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, into.c_str(), RENAME_NOREPLACE) != 0) {
      failure.message = "cannot rename " + from + ": " + system_error(errno);
      tidy(back->folder, cat(own, ".append"));
      return false;
    }
    forget_archived(home, base);
    sent = cat(cat(back->folder, "/cur/"), own);
    return true;
  });
  return sent;
}

std::unordered_set<std::string> returns_into(std::string_view account, std::string_view folder) {
  std::unordered_set<std::string> bases;
  auto visit = [&](Fd record, const std::string& where) {
    Dir dir = listing(std::move(record));
    while (const dirent* entry = dir ? ::readdir(dir.get()) : nullptr) {
      struct stat st {};
      if (!entry_name(entry->d_name) ||
          ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size == 0)
        continue;
      if (std::optional<Returned> back = returned(where, entry->d_name); back && back->folder == folder)
        bases.insert(back->base);
    }
    return false;
  };
  walk(std::string(account), visit, archived_dir.substr(1));
  return bases;
}

std::string archived_folder(std::string_view account, std::string_view base) {
  std::string found;
  if (!entry_name(base)) return found;
  auto visit = [&](Fd record, const std::string& where) {
    struct stat st {};
    if (::fstatat(record.get(), std::string(base).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return false;
    found = where;
    return true;
  };
  walk(std::string(account), visit, archived_dir.substr(1));
  return found;
}

void note_make(std::string_view parent, std::string_view name) noexcept {
  guarded([&](Failure& failure) {
    if (!in_account(parent, mail_folders::root()) || name.empty()) return true;
    if (!write(parent, folder_key(name) + ".mkdir", name, failure)) return false;
    mail_log::write(cat(cat("pending: mkdir ", name), " in ") + std::string(parent));
    return true;
  });
}

bool note_copy(std::string_view folder, std::string_view name) noexcept {
  return guarded([&](Failure& failure) {
    if (!in_account(folder, mail_folders::root())) return true;
    return write(folder, cat(name, ".append"), name, failure);
  });
}

bool rewrite(std::string_view folder, std::string_view marker, std::string_view content) noexcept {
  return guarded([&](Failure& failure) { return write(folder, marker, content, failure); });
}

}  // namespace mail_pending
