#include "sync/mail_imap_renumber.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/mail_imap_queue.h"
#include "text/mail_header.h"

namespace mail_imap {
namespace {

namespace fs = std::filesystem;
using mail_boxes::Fd;

// Compared in pieces of this size: a message is read once, never whole
// into memory.
constexpr std::size_t kComparePiece = 64 * 1024;
// A record carried to a new number names the old one: a base name.
constexpr off_t kRecordLimit = 256;

std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The UIDVALIDITY and UID of a plain IMAP base name "imap.V.U"; a tagged
// arrival ("imap.V-N.U") is a move's, and none.
struct Numbers {
  unsigned validity = 0, uid = 0;
};
std::optional<Numbers> numbers_of(std::string_view base) {
  if (!base.starts_with("imap.")) return std::nullopt;
  std::string_view rest = base.substr(5);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<unsigned> validity = number(rest.substr(0, dot)), uid = number(rest.substr(dot + 1));
  if (!validity || !uid) return std::nullopt;
  return Numbers{*validity, *uid};
}

// `name` with the read flag set or cleared, its flags kept in order.
std::string with_read(std::string_view name, bool read) {
  std::size_t mark = name.find(":2,");
  std::string flags(mark == std::string_view::npos ? std::string_view() : name.substr(mark + 3));
  std::erase(flags, 'S');
  if (read) flags.insert(std::find_if(flags.begin(), flags.end(), [](char c) { return c > 'S'; }), 'S');
  return std::string(name.substr(0, mark)) + ":2," + flags;
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Writes `content` as `name` in the directory `into` of `folder`, through a
// temporary file in its tmp, so that no reader meets it without its content.
bool put_file(const std::string& folder, std::string_view into, const std::string& name, std::string_view content) {
  std::string refusal;
  Fd dir = mail_boxes::own_dir(folder + std::string(into), refusal, true);
  Fd tmp = mail_boxes::own_dir(folder + "/tmp", refusal, true);
  if (!dir || !tmp) return false;
  std::string temporary = "renumbered." + std::to_string(::getpid()) + "." + name;
  ::unlinkat(tmp.get(), temporary.c_str(), 0);
  Fd out(::openat(tmp.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool done = out && mail_boxes::write_whole(out.get(), content) && ::fsync(out.get()) == 0;
  done = out.close() && done;
  if (done && ::renameat(tmp.get(), temporary.c_str(), dir.get(), name.c_str()) == 0) return ::fsync(dir.get()) == 0;
  ::unlinkat(tmp.get(), temporary.c_str(), 0);
  return false;
}

// Deletes the marker at `path` while it still holds `content`: the host may
// have written another change of the message since.
void drop_marker(const std::string& path, std::string_view content) {
  if (read_file(path).value_or(std::string()) == content) ::unlink(path.c_str());
}

// The content of the record `base` of `folder`: empty for a record of the
// message itself, the old base name for one carried to a new number.
std::string record_content(const std::string& folder, const std::string& base) {
  std::string refusal;
  Fd dir = mail_boxes::own_dir(folder + std::string(mail_pending::archived_dir), refusal);
  struct stat st {};
  Fd in = dir ? mail_boxes::open_regular(dir.get(), base.c_str(), st) : Fd();
  if (!in || st.st_size <= 0 || st.st_size > kRecordLimit) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return numbers_of(text) ? text : std::string();
}

bool has_record(const std::string& folder, const std::string& base) {
  struct stat st {};
  std::string path = folder + std::string(mail_pending::archived_dir) + "/" + base;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds the file at `path` as a move of the host does (see note_move) while
// it is renamed here; false when a move of the host holds it.
bool held(const std::string& path, Fd& hold) {
  hold = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return hold && ::flock(hold.get(), LOCK_EX | LOCK_NB) == 0;
}

// The file of base name `base` in the cur or new of `folder`; empty when none.
std::string file_of(const std::string& folder, std::string_view base) {
  for (const char* sub : {"/cur", "/new"})
    for (const std::string& name : regular_files(folder + sub))
      if (mail_pending::base_of(name) == base) return folder + sub + "/" + name;
  return {};
}

// The files of the Local tree whose server base names `wanted` takes (a
// message moved out of an account keeps its name), by that base name.
template <class Wanted>
std::unordered_map<std::string, std::string> local_copies(Wanted&& wanted) {
  std::unordered_map<std::string, std::string> found;
  std::error_code error;
  const std::string local = mail_folders::root() + "/Local";
  for (fs::recursive_directory_iterator at(local, fs::directory_options::skip_permission_denied, error), end;
       !error && at != end; at.increment(error)) {
    if (at->is_symlink(error) || !at->is_regular_file(error)) continue;
    std::string sub = at->path().parent_path().filename().string();
    if (sub != "cur" && sub != "new") continue;
    std::string base = mail_pending::server_base(mail_pending::base_of(at->path().filename().string()));
    if (wanted(base)) found.try_emplace(base, at->path().string());
  }
  return found;
}

// A journal marker written under an older UIDVALIDITY: a read mark, or a move
// of the message out of the folder.
struct OldMarker {
  std::string path, content;
  unsigned uid = 0;
  std::string base;  // the message's base name in this folder then
  std::string op;
};

}  // namespace

bool same_message(const std::string& path, const std::string& other) {
  Fd a(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Fd b(::open(other.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sa {}, sb {};
  if (!a || !b || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  std::vector<char> pa(kComparePiece), pb(kComparePiece);
  auto fill = [](int fd, char* into, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, into + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  for (off_t left = sa.st_size; left > 0;) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(kComparePiece)));
    if (fill(a.get(), pa.data(), want) != want || fill(b.get(), pb.data(), want) != want ||
        std::memcmp(pa.data(), pb.data(), want) != 0)
      return false;
    left -= static_cast<off_t>(want);
  }
  return true;
}

// A current copy: a file of the current prefix, and whether an old message
// was matched to it already.
struct Renumbering::Current {
  unsigned uid = 0;
  std::string path;
  off_t size = -1;
  bool used = false;
};

// A copy under an older UIDVALIDITY.
struct Renumbering::Old {
  Numbers numbers;
  std::string base, path;
  bool done = false;
};

namespace {

// The current copies by size, so that bytes are compared only within a size.
class Twins {
 public:
  explicit Twins(std::vector<Renumbering::Current>& all) : all_(all) {
    for (std::size_t i = 0; i < all.size(); ++i) by_size_.emplace(all[i].size, i);
  }
  // The first unused copy with the bytes of `path` (the lowest UID: a
  // renumbered mailbox keeps its order), now used; none when there is none.
  Renumbering::Current* take(const std::string& path) {
    auto [first, last] = by_size_.equal_range(size_of(path));
    for (auto at = first; at != last; ++at) {
      Renumbering::Current& now = all_[at->second];
      if (now.used || !same_message(now.path, path)) continue;
      now.used = true;
      return &now;
    }
    return nullptr;
  }

 private:
  std::vector<Renumbering::Current>& all_;
  std::multimap<off_t, std::size_t> by_size_;
};

}  // namespace

Renumbering::Renumbering(qh::Channel& channel, std::string folder, std::string account_dir, std::string prefix,
                         std::string shown)
    : channel_(channel),
      folder_(std::move(folder)),
      account_dir_(std::move(account_dir)),
      prefix_(std::move(prefix)),
      shown_(std::move(shown)) {
  validity_ = numbers_of(prefix_ + "0").value_or(Numbers{}).validity;
}

std::vector<std::string> Renumbering::archived_ids() {
  std::vector<std::string> ids;
  const std::string record = folder_ + std::string(mail_pending::archived_dir);
  if (std::string refusal = mail_boxes::refused(record, true); !refusal.empty()) {
    // Not ours to read: the messages the user moved out of this folder are
    // told by their Local copies instead, so that none comes back twice.
    channel_.put("!\t" + shown_ + ": " + qh::clean(refusal));
    for (const auto& [base, path] :
         local_copies([&](const std::string& base) { return base.starts_with(prefix_); }))
      ids.push_back(base.substr(prefix_.size()));
    return ids;
  }
  std::vector<std::string> old;
  std::unordered_set<std::string> carried_from;
  for (const std::string& base : mail_pending::archived(folder_)) {
    std::string from = record_content(folder_, base);
    if (base.starts_with(prefix_)) {
      std::string id = base.substr(prefix_.size());
      ids.push_back(id);
      if (!from.empty()) {
        carried_.emplace_back(id, from);
        carried_from.insert(from);
      }
    } else if (!from.empty() || !numbers_of(base)) {
      // Carried under an UIDVALIDITY that changed again: the record it was
      // carried from is matched afresh.
      mail_pending::forget_archived(folder_, base);
    } else {
      old.push_back(base);
    }
  }
  for (std::string& base : old)
    if (carried_from.count(base) == 0) old_records_.push_back(std::move(base));
  return ids;
}

std::string Renumbering::subject_of(const std::string& path) const {
  std::string subject = mail_header::decode_words(mail_header::field(mail_boxes::read_head(path), "subject"));
  return "“" + qh::clean(subject) + "”";
}

bool Renumbering::carry_mark(const Old& old, const std::string& new_path) {
  // Journalled when the user marked the old copy: the user's change goes to
  // the new one. Without it the server's state stands.
  for (std::string_view op : {".seen", ".unseen"}) {
    std::string marker = folder_ + std::string(pending_dir) + "/" + std::to_string(old.numbers.uid) + std::string(op);
    std::string content = read_file(marker).value_or(std::string());
    if (content != old.base) continue;
    bool read = op == ".seen";
    std::string name = new_path.substr(new_path.rfind('/') + 1);
    std::string marked = new_path.substr(0, new_path.rfind('/') + 1) + with_read(name, read);
    // Renamed meanwhile by the host: the next check carries it.
    if (marked != new_path &&
        ::renameat2(AT_FDCWD, new_path.c_str(), AT_FDCWD, marked.c_str(), RENAME_NOREPLACE) != 0)
      return false;
    mail_pending::note_seen(marked, read);
    drop_marker(marker, content);
  }
  return true;
}

std::set<unsigned> Renumbering::settle(bool covered, bool old_files,
                                      const std::function<bool(std::string_view)>& moved_here) {
  std::set<unsigned> again;
  const std::string journal = folder_ + std::string(pending_dir) + "/";
  std::vector<OldMarker> marks, moves;
  for (const std::string& name : pending_files(folder_)) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string op = name.substr(dot + 1);
    std::optional<unsigned> key = number(std::string_view(name).substr(0, dot));
    if (!key || (op != "seen" && op != "unseen" && op != "move")) continue;
    OldMarker marker{journal + name, read_file(journal + name).value_or(std::string()), *key, {}, op};
    std::string_view base = op == "move" ? mail_pending::move_note(marker.content).base : marker.content;
    std::optional<Numbers> was = numbers_of(mail_pending::server_base(base));
    if (!was || was->uid != *key || was->validity == validity_) continue;
    marker.base = base;
    (op == "move" ? moves : marks).push_back(std::move(marker));
  }

  // A folder of 100,000 messages is not listed again at each check for nothing.
  if (!old_files && marks.empty() && moves.empty() && carried_.empty() && old_records_.empty()) return again;
  std::vector<Current> current;
  std::vector<Old> olds;
  for (const char* sub : {"/cur", "/new"}) {
    for (const std::string& name : regular_files(folder_ + sub)) {
      std::string_view base = mail_pending::base_of(name);
      std::string path = folder_ + sub + "/" + name;
      if (base.starts_with(prefix_)) {
        if (std::optional<unsigned> uid = number(base.substr(prefix_.size())))
          current.push_back({*uid, path, size_of(path)});
      } else if (std::optional<Numbers> was = numbers_of(base); was && was->validity != validity_) {
        olds.push_back({*was, std::string(base), path});
      }
    }
  }
  if (olds.empty() && marks.empty() && moves.empty() && carried_.empty() && old_records_.empty()) return again;
  std::sort(current.begin(), current.end(), [](const Current& a, const Current& b) { return a.uid < b.uid; });
  std::sort(olds.begin(), olds.end(), [](const Old& a, const Old& b) { return a.numbers.uid < b.numbers.uid; });
  Twins twins(current);

  settle_archived(covered, current, olds, again);

  // An old copy whose bytes a current copy holds is that message: the old
  // one goes, and a mark the user journalled for it goes with the message.
  // A message the user moved in is no old copy, whatever it holds.
  for (Old& old : olds) {
    if (old.done || moved_here(old.base)) continue;
    Current* twin = twins.take(old.path);
    if (twin == nullptr) continue;
    if (!carry_mark(old, twin->path)) continue;
    ::unlink(old.path.c_str());
    old.done = true;
  }

  // A move the user made before the renumbering: the copy in its
  // destination is matched to the message the server now numbers.
  for (const OldMarker& move : moves) {
    if (mail_pending::being_written(move.path)) continue;
    mail_pending::MoveNote note = mail_pending::move_note(move.content);
    if (!note.from.empty()) continue;  // the host moves it on: the next check
    std::string there = file_of(std::string(note.to), note.base);
    // Its file never left: that step never happened, and the copy here is
    // an old copy like any other.
    if (there.empty()) {
      drop_marker(move.path, move.content);
      continue;
    }
    Current* twin = twins.take(there);
    if (twin == nullptr || !carry_move(move.path, std::to_string(move.uid), *twin, current)) {
      if (twin != nullptr) twin->used = false;
      if (twin == nullptr) no_twin_for_move(move.path, covered);
    }
  }

  // A mark of a message no current copy matches has nothing to go to.
  for (const OldMarker& mark : marks) drop_marker(mark.path, mark.content);
  return again;
}

bool Renumbering::carry_move(const std::string& marker, std::string_view old_key, const Current& now,
                             std::vector<Current>& all) {
  std::string content = read_file(marker).value_or(std::string());
  mail_pending::MoveNote note = mail_pending::move_note(content);
  std::string dest(note.to), old_base(note.base);
  std::string there = file_of(dest, old_base);
  if (there.empty()) return false;
  std::string name = there.substr(there.rfind('/') + 1);
  std::string flags = name.substr(old_base.size());
  std::string arrived = mail_pending::arrival_name(prefix_ + std::to_string(now.uid) + flags, dest);
  const std::string key = std::to_string(now.uid);
  const std::string journal = folder_ + std::string(pending_dir) + "/";
  // Another move of that message is journalled already: not ours to carry.
  if (arrived.empty() || (key != old_key && size_of(journal + key + ".move") >= 0)) return false;
  Fd hold;
  if (!held(there, hold)) return false;
  std::string new_base(mail_pending::base_of(arrived));
  // Written first with the step from the old name: a kill before the file
  // has its new name leaves a move the replay makes from where it lies.
  if (!put_file(folder_, pending_dir, key + ".move", dest + "\n" + new_base + "\n" + dest + "\n" + old_base))
    return false;
  std::string moved = there.substr(0, there.rfind('/') + 1) + arrived;
  if (::renameat2(AT_FDCWD, there.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
    if (key != old_key) ::unlink((journal + key + ".move").c_str());
    else put_file(folder_, pending_dir, key + ".move", content);
    return false;
  }
  put_file(folder_, pending_dir, key + ".move", dest + "\n" + new_base);
  if (key != old_key) drop_marker(marker, content);
  // The user has the message where it was moved: its copy here goes.
  for (const Current& copy : all)
    if (copy.uid == now.uid && !copy.path.empty()) ::unlink(copy.path.c_str());
  return true;
}

void Renumbering::no_twin_for_move(const std::string& marker, bool covered) {
  std::string content = read_file(marker).value_or(std::string());
  mail_pending::MoveNote note = mail_pending::move_note(content);
  std::string dest(note.to);
  std::string there = file_of(dest, note.base);
  if (there.empty()) return;
  bool in_account = dest.starts_with(account_dir_ + "/");
  std::string root = mail_folders::root();
  std::string where = in_account ? dest.substr(account_dir_.size() + 1)
                      : dest.starts_with(root + "/") ? dest.substr(root.size() + 1)
                                                     : dest;
  std::string line = "!\t" + shown_ + ": " + subject_of(there) + ", moved to " + qh::clean(where) + " before " +
                     shown_ + " was renumbered on the server, ";
  // The whole list shows the server holds it here no more: the user's copy
  // is the only one, and goes where the user put it.
  if (covered && in_account && mail_pending::note_copy(dest, there.substr(there.rfind('/') + 1))) {
    line += "is no longer there: it is sent to " + qh::clean(where);
  } else {
    line += "cannot be found there again: it stays in " + qh::clean(where) + " here";
  }
  channel_.put(line);
  drop_marker(marker, content);
}

void Renumbering::settle_archived(bool covered, std::vector<Current>& current, std::vector<Old>& olds,
                                  std::set<unsigned>& again) {
  // A record carried to a new number whose old record is gone: the user
  // brought the message back (the host knows it by its old name). It is
  // the message the record was carried to.
  for (const auto& [id, from] : carried_) {
    // Brought back through its old record, which then names where its file
    // lies: home, the file is the server's message under its new number.
    bool brought_back = mail_pending::returned(folder_, from).has_value();
    if (has_record(folder_, from) && !brought_back) continue;
    std::optional<unsigned> uid = number(id);
    auto old = std::find_if(olds.begin(), olds.end(), [&](const Old& o) { return !o.done && o.base == from; });
    if (uid && old != olds.end()) {
      std::string name = old->path.substr(old->path.rfind('/') + 1);
      std::string home = old->path.substr(0, old->path.rfind('/') + 1) + prefix_ + id + name.substr(from.size());
      if (::renameat2(AT_FDCWD, old->path.c_str(), AT_FDCWD, home.c_str(), RENAME_NOREPLACE) != 0) continue;
      old->done = true;
      if (brought_back) {
        mail_pending::note_seen(home, read_in(home.substr(home.rfind('/') + 1)));
        mail_pending::forget_archived(folder_, from);
      }
      // Its read state came home with it, journalled under the old number.
      for (std::string_view op : {".seen", ".unseen"}) {
        std::string marker =
            folder_ + std::string(pending_dir) + "/" + std::to_string(old->numbers.uid) + std::string(op);
        std::string content = read_file(marker).value_or(std::string());
        if (content != from) continue;
        mail_pending::note_seen(home, op == ".seen");
        drop_marker(marker, content);
      }
    } else if (uid) {
      // Moved on from here, or out again: fetched again as the server has it.
      again.insert(*uid);
    }
    mail_pending::forget_archived(folder_, prefix_ + id);
  }

  if (old_records_.empty()) return;
  // The message a record names lies in a Local folder under its old name:
  // its bytes tell which message the server now numbers.
  std::unordered_set<std::string> wanted(old_records_.begin(), old_records_.end());
  std::unordered_map<std::string, std::string> kept =
      local_copies([&](const std::string& base) { return wanted.count(base) != 0; });
  Twins twins(current);
  for (const std::string& record : old_records_) {
    auto copy = kept.find(record);
    // Nothing tells which message it is: the record stays, so that the
    // message coming back is known for the server's.
    if (copy == kept.end()) continue;
    Current* twin = twins.take(copy->second);
    if (twin == nullptr) {
      if (covered) mail_pending::forget_archived(folder_, record);
      continue;
    }
    std::string id = std::to_string(twin->uid);
    if (!mail_pending::note_archived(folder_, prefix_ + id) ||
        !put_file(folder_, mail_pending::archived_dir, prefix_ + id, record))
      continue;
    // Fetched before the record was carried: the user has it in Local.
    for (const Current& c : current)
      if (c.uid == twin->uid) ::unlink(c.path.c_str());
  }
}

}  // namespace mail_imap
