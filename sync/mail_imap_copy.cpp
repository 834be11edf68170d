#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "classify/mail_junk.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/imap_shim.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_renumber.h"
#include "sync/mail_imap_tmp.h"
#include "sync/mail_imap_visit.h"

namespace mail_imap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkers[] = {".seen", ".unseen", ".delete", ".move"};

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<unsigned> uid_of(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The regular files of a folder's cur or new as they were listed, or the errno
// that stopped the listing (-1: not listed yet), and which directory they
// are of.
struct Entries {
  std::vector<std::string> names;
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

Entries entries_of(const std::string& dir);

// The base names of the messages that the journals of the account move
// into `folder`.
std::set<std::string> moves_into(const std::string& account_dir, const std::string& folder) {
  std::set<std::string> bases;
  for (const std::string& origin : journalled_folders(account_dir)) {
    const std::string journal = origin + std::string(pending_dir) + "/";
    for (const std::string& marker : pending_files(origin)) {
      if (!marker.ends_with(".move")) continue;
      const std::string content = read_file(journal + marker).value_or(std::string());
      const mail_pending::MoveNote note = mail_pending::move_note(content);
      if (note.to == folder) bases.emplace(note.base);
    }
  }
  // Brought back here from outside the account, its server copy not yet
  // confirmed where a record says it is.
  for (const std::string& base : mail_pending::returns_into(account_dir, folder)) bases.insert(base);
  return bases;
}

// The JMAP client takes the window as an int: a larger one means all.
int jmap_window(unsigned window) {
  return window > static_cast<unsigned>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(window);
}

struct Body {
  char* data = nullptr;
  std::size_t length = 0;
  ~Body() { qh_imap_free(data); }
};

// Writes the whole body into `path` and flushes it to disk.
bool write_synced(const std::string& path, std::string_view bytes) {
  std::string refusal;
  int fd = mail_boxes::own_file(path, O_WRONLY | O_CREAT | O_TRUNC, refusal).release();
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// A file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Flushes the file to disk and closes it; false when either failed.
  bool sync_and_close() {
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
    return ok;
  }

 private:
  int fd_;
};

// Writes the whole body into a new file `path` and starts its way to disk
// without waiting; an Fd of -1 when it could not be written, and then the
// file is gone again, unless it was there before (errno EEXIST): it is
// someone else's.
Fd write_started(const std::string& path, std::string_view bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return file;
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(path.c_str());
      return Fd(-1);
    }
    done += static_cast<std::size_t>(n);
  }
  ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return file;
}

// Messages written into tmp are flushed in groups of this many: the file
// system's journal then commits a group at once, where one fsync after
// each write waits for a commit per message.
constexpr std::size_t kFlushGroup = 64;

// One copy's working state.
// A local copy of a message: the file prefix + id + `suffix` (its flags)
// in cur or new, or `odd_name` when its number is written in another way
// ("007"); and whether the server's list named it.
struct Local {
  std::string suffix;
  bool in_new = false;
  std::string odd_name = {};
  bool listed = false;
};

// The local copies of a mailbox by message id. A check of a large mailbox
// is mostly lookups in it, in the order the server lists its messages:
// IMAP ids are UIDs, listed in ascending order, so they are kept sorted by
// number and found by walking on from the last one found; JMAP ids are
// names, kept in a hash map.
class Known {
 public:
  explicit Known(bool numbered) : numbered_(numbered) {}

  // A later put of an id takes the earlier one's place, which becomes its
  // twin. IMAP ids are numbers written as std::to_string writes them.
  void put(std::string id, Local copy) {
    if (!numbered_) {
      auto [at, added] = named_.try_emplace(id, std::move(copy));
      if (!added) {
        twins_.emplace(id, std::move(at->second));
        at->second = std::move(copy);
      }
      return;
    }
    if (std::optional<unsigned> uid = uid_of(id)) {
      by_uid_.emplace_back(*uid, std::move(copy));
      sorted_ = false;
    }
  }
  Local* find(const std::string& id) {
    if (!numbered_) {
      auto found = named_.find(id);
      return found == named_.end() ? nullptr : &found->second;
    }
    std::optional<unsigned> uid = uid_of(id);
    if (!uid) return nullptr;
    seal();
    if (next_ < by_uid_.size() && by_uid_[next_].first == *uid) return &by_uid_[next_++].second;
    auto at = std::lower_bound(by_uid_.begin(), by_uid_.end(), *uid,
                               [](const auto& entry, unsigned wanted) { return entry.first < wanted; });
    if (at == by_uid_.end() || at->first != *uid) return nullptr;
    next_ = static_cast<std::size_t>(at - by_uid_.begin()) + 1;
    return &at->second;
  }
  template <class Each>
  void each(Each&& each) {
    if (!numbered_) {
      for (auto& [id, copy] : named_) each(id, copy);
      return;
    }
    seal();
    for (auto& [uid, copy] : by_uid_) each(std::to_string(uid), copy);
  }
  // Calls `each` with every other file of the message `id` (in cur and
  // new, its number written in two ways), which goes with it.
  template <class Each>
  void each_twin(const std::string& id, Each&& each) const {
    for (auto [at, end] = twins_.equal_range(id); at != end; ++at) each(at->second);
  }
  void clear() {
    named_.clear();
    twins_.clear();
    by_uid_.clear();
    sorted_ = true;
    next_ = 0;
  }

 private:
  void seal() {
    if (sorted_) return;
    std::stable_sort(by_uid_.begin(), by_uid_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t at = 0; at < by_uid_.size(); ++at) {
      if (kept != 0 && by_uid_[kept - 1].first == by_uid_[at].first) {
        twins_.emplace(std::to_string(by_uid_[at].first), std::move(by_uid_[kept - 1].second));
        by_uid_[kept - 1].second = std::move(by_uid_[at].second);
      } else {
        if (kept != at) by_uid_[kept] = std::move(by_uid_[at]);
        ++kept;
      }
    }
    by_uid_.erase(by_uid_.begin() + static_cast<std::ptrdiff_t>(kept), by_uid_.end());
    sorted_ = true;
    next_ = 0;
  }

  bool numbered_;
  std::unordered_map<std::string, Local> named_;
  std::multimap<std::string, Local> twins_;
  std::vector<std::pair<unsigned, Local>> by_uid_;
  bool sorted_ = true;
  std::size_t next_ = 0;  // where the next lookup looks first
};

class Copy {
 public:
  Copy(const Link& link, qh::Channel& channel, const Mailbox& box)
      : link_(link), channel_(channel), box_(box), shown_(qh::clean(box.name)), known_(!link.is_jmap()) {}

  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() {
    for (const Written& left : written_) ::unlink(left.temporary.c_str());
  }

  CopyOutcome run();

 private:
  bool jmap() const { return link_.is_jmap(); }
  bool has_marker(const std::string& id) const;
  // Whether the journal still owes the server a move of message `id` out of
  // this mailbox: its copy lies where the user put it.
  bool moving_out(const std::string& id) const;
  // Whether the journal holds a marker for the file `copy` of message `id`:
  // the host names it by the number as the file's name writes it.
  bool marked(const std::string& id, const Local& copy) const {
    if (has_marker(id)) return true;
    if (copy.odd_name.empty()) return false;
    std::string_view written = std::string_view(copy.odd_name).substr(prefix_.size());
    return has_marker(std::string(written.substr(0, written.find(":2,"))));
  }
  // Whether any file of message `id` is marked: the host's change waits for
  // its replay, and every file of the message stays as it is till then.
  bool any_marked(const std::string& id, const Local& copy) const {
    bool found = marked(id, copy);
    known_.each_twin(id, [&](const Local& twin) { found = found || marked(id, twin); });
    return found;
  }
  // Takes the local copies among the entries of cur or new; entries not
  // listed yet are listed now.
  void look(const char* sub, Entries listed = {{}, -1});
  // A message to fetch: its id, its file name and whether it was read.
  struct Wanted {
    std::string id, name;
    bool seen;
  };
  // Fetches and stores the wanted messages in order; false when a stop came.
  bool fetch(const std::vector<Wanted>& wanted);
  bool fetch_imap(const std::vector<Wanted>& wanted);
  // What the IMAP client's hand-over needs to reach this copy.
  struct Taking;
  static int take(void* context, unsigned uid, const char* data, std::size_t length, const char* failure) noexcept;
  // Stores one fetched message, or reports why it did not come. A stored
  // message waits in tmp for the flush of its group.
  void store(const Wanted& message, std::string_view body, const char* failure);
  // Flushes the waiting messages and moves each into cur, in order.
  void flush_written();
  void finish(const Wanted& message, std::string temporary);
  void remember(const std::string& id);
  void failed_call(const Status& status);
  void read_retry();
  void write_retry() const;
  // The messages the user moved out of the account from this folder, under
  // the current prefix (over IMAP, older records wait for their match).
  void read_archived();
  bool moved_here(std::string_view base);

  const Link& link_;
  qh::Channel& channel_;
  const Mailbox& box_;
  const std::string shown_;
  CopyOutcome outcome_;
  std::string local_, prefix_;
  unsigned validity_ = 0;
  std::string place_of(const std::string& id, const Local& copy) const {
    return (copy.in_new ? "/new/" : "/cur/") + (copy.odd_name.empty() ? prefix_ + id + copy.suffix : copy.odd_name);
  }
  Known known_;
  bool any_local_ = false;
  unsigned low_ = 0, high_ = 0;
  std::set<unsigned> retry_;
  std::unordered_map<std::string, bool> archived_;  // id -> listed
  // Written into tmp, not yet flushed; their files go if the copy fails.
  struct Written {
    const Wanted* message;
    std::string temporary;
    Fd file;
  };
  std::vector<Written> written_;
  bool retry_changed_ = false;
  bool retry_refused_ = false;  // something not ours stands at its name
  int unseen_ = 0;
  unsigned long serial_ = 0;  // of the last temporary name
  bool older_prefix_ = false;  // a file of another UIDVALIDITY was listed
  std::optional<Renumbering> renumbering_;  // IMAP, once the prefix is known
  std::optional<std::set<std::string>> moved_in_;  // see moved_here; read when first needed
};

bool Copy::has_marker(const std::string& id) const {
  std::string base = local_ + std::string(pending_dir) + "/" + id;
  for (std::string_view marker : kMarkers)
    if (is_regular(base + std::string(marker))) return true;
  return false;
}

bool Copy::moving_out(const std::string& id) const {
  std::string marker = local_ + std::string(pending_dir) + "/" + id + ".move";
  if (!is_regular(marker)) return false;
  std::string content = read_file(marker).value_or(std::string());
  std::string_view base = mail_pending::move_note(content).base;
  // An older engine's marker names no base; one of another UIDVALIDITY is
  // of another message.
  return base.empty() || mail_pending::server_base(base) == prefix_ + id;
}

Entries entries_of(const std::string& dir) {
  Entries found;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  struct stat st {};
  if (!stream || ::fstat(::dirfd(stream.get()), &st) != 0) {
    found.error = errno;
    return found;
  }
  found.device = st.st_dev;
  found.inode = st.st_ino;
  while (dirent* entry = ::readdir(stream.get())) {
    // Only a regular file is a copy: a link, a directory or a FIFO named
    // like one is someone else's, neither renamed nor deleted.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat kind {};
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &kind, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(kind.st_mode))
        continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    found.names.emplace_back(entry->d_name);
  }
  return found;
}

void Copy::look(const char* sub, Entries listed) {
  std::string dir = local_ + sub;
  // A listing taken before SELECT is of no use once the directory at this
  // path is another one (removed, made again, replaced by a link): its
  // copies are not there.
  struct stat now {};
  if (listed.error == 0 &&
      (::stat(dir.c_str(), &now) != 0 || now.st_dev != listed.device || now.st_ino != listed.inode))
    listed.error = -1;
  if (listed.error != 0) listed = entries_of(dir);
  if (listed.error != 0) throw fs::filesystem_error("cannot list", dir, std::error_code(listed.error, std::generic_category()));
  for (const std::string& entry : listed.names) {
    std::string_view name = entry;
    if (name.size() <= prefix_.size() || name.substr(0, prefix_.size()) != prefix_) {
      older_prefix_ = older_prefix_ || (!jmap() && name.starts_with("imap."));
      continue;
    }
    std::string_view id = name.substr(0, name.find(":2,")).substr(prefix_.size());
    Local copy{std::string(name.substr(prefix_.size() + id.size())), std::strcmp(sub, "/new") == 0};
    if (jmap()) {
      known_.put(std::string(id), std::move(copy));
      continue;
    }
    std::optional<unsigned> uid = uid_of(id);
    if (!uid) throw std::runtime_error("a file of this mailbox without a number: " + std::string(name));
    std::string key = std::to_string(*uid);
    if (key != id) copy.odd_name = name;
    known_.put(std::move(key), std::move(copy));
    low_ = any_local_ ? std::min(low_, *uid) : *uid;
    high_ = any_local_ ? std::max(high_, *uid) : *uid;
    any_local_ = true;
  }
}

void Copy::failed_call(const Status& status) {
  channel_.put("!\t" + shown_ + ": " + std::string(status.view()));
  outcome_.unanswered = outcome_.unanswered || unanswered(status.view());
}

// A message that could not be fetched or stored is tried again at the next
// check even once newer ones lie above it.
void Copy::read_retry() {
  std::string path = local_ + std::string(retry_file);
  // Nothing behind a link is a record of ours to read or replace.
  if (std::string refusal = mail_boxes::refused(path, false); !refusal.empty()) {
    channel_.put("!\t" + shown_ + ": " + qh::clean(refusal));
    retry_refused_ = true;
    return;
  }
  std::string text = read_file(path).value_or(std::string());
  std::string_view rest = text;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    std::string_view line = rest.substr(0, end);
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::optional<unsigned> validity = uid_of(line.substr(0, blank));
    std::optional<unsigned> uid = uid_of(line.substr(blank + 1));
    if (validity && uid && *validity == validity_) retry_.insert(*uid);
    else retry_changed_ = true;  // records of an older UIDVALIDITY go
  }
}

void Copy::write_retry() const {
  std::string path = local_ + std::string(retry_file);
  if (retry_refused_) return;
  if (retry_.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string text;
  for (unsigned uid : retry_) text += std::to_string(validity_) + " " + std::to_string(uid) + "\n";
  std::string temporary = path + ".new";
  if (write_synced(temporary, text)) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
  } else if (mail_boxes::refused(temporary, false).empty()) {
    ::unlink(temporary.c_str());
  }
}

void Copy::read_archived() {
  if (!jmap()) {
    renumbering_.emplace(channel_, local_, box_.account_dir, prefix_, shown_);
    for (std::string& id : renumbering_->archived_ids()) archived_.emplace(std::move(id), false);
    return;
  }
  for (const std::string& base : mail_pending::archived(local_)) {
    if (base.starts_with(prefix_))
      archived_.emplace(base.substr(prefix_.size()), false);
    else
      mail_pending::forget_archived(local_, base);
  }
}

void Copy::remember(const std::string& id) {
  if (jmap()) return;
  retry_changed_ = retry_.insert(static_cast<unsigned>(std::stoul(id))).second || retry_changed_;
}

// Whether `base` is a message of another folder that the user moved here and
// whose move the server has not made yet: whatever the server lists here,
// that file is the user's.
bool Copy::moved_here(std::string_view base) {
  if (!moved_in_) moved_in_ = moves_into(box_.account_dir, local_);
  return moved_in_->count(std::string(base)) != 0;
}

bool Copy::fetch(const std::vector<Wanted>& wanted) {
  if (!jmap()) return fetch_imap(wanted);
  for (const Wanted& message : wanted) {
    if (channel_.stopped()) return false;
    Status status;
    Body body;
    body.data = qh_jmap_body(link_.jmap, message.id.c_str(), &body.length, status.text, Status::size);
    store(message, std::string_view(body.data != nullptr ? body.data : "", body.length),
          body.data != nullptr ? nullptr : status.text);
    if (outcome_.unanswered) return false;  // the server is gone: no message more
  }
  return true;
}

struct Copy::Taking {
  Copy* copy = nullptr;
  const std::vector<Wanted>* wanted = nullptr;
  std::size_t next = 0;
  bool stopped = false;
  std::exception_ptr error;
};

int Copy::take(void* context, unsigned, const char* data, std::size_t length, const char* failure) noexcept {
  auto* taking = static_cast<Taking*>(context);
  try {
    if (taking->copy->channel_.stopped()) {
      taking->stopped = true;
      return 0;
    }
    const Wanted& message = (*taking->wanted)[taking->next++];
    taking->copy->store(message, std::string_view(data != nullptr ? data : "", length),
                        data != nullptr ? nullptr : failure);
    // The connection is gone: the rest would only fail one by one.
    taking->stopped = taking->copy->outcome_.unanswered;
    return taking->stopped ? 0 : 1;
  } catch (...) {
    taking->error = std::current_exception();
    return 0;
  }
}

// The client fetches several messages to a command and hands them over in
// the order asked, so the answer lines keep the server's order. A message
// that failed before is asked for alone: an answer that ended the connection
// then costs no other message its turn at the next check.
bool Copy::fetch_imap(const std::vector<Wanted>& wanted) {
  std::vector<unsigned> uids;
  uids.reserve(wanted.size());
  for (const Wanted& message : wanted) uids.push_back(static_cast<unsigned>(std::stoul(message.id)));
  Taking taking;
  taking.copy = this;
  taking.wanted = &wanted;
  for (std::size_t first = 0, end = 0; first < uids.size(); first = end) {
    end = first + 1;
    if (retry_.count(uids[first]) == 0)
      while (end < uids.size() && retry_.count(uids[end]) == 0) ++end;
    Status status;
    int done =
        qh_imap_bodies(link_.imap, uids.data() + first, end - first, take, &taking, status.text, Status::size);
    if (taking.error) std::rethrow_exception(taking.error);
    if (taking.stopped) {
      // The connection ended inside this batch, maybe for one message of
      // it: each of the rest is asked for alone at the next check.
      if (outcome_.unanswered)
        for (; taking.next < end; ++taking.next) remember(wanted[taking.next].id);
      return false;
    }
    if (done != 1) {
      flush_written();
      failed_call(status);
      for (; taking.next < end; ++taking.next) remember(wanted[taking.next].id);
      if (outcome_.unanswered) return false;
    }
  }
  return true;
}

void Copy::store(const Wanted& message, std::string_view bytes, const char* failure) {
  if (failure != nullptr) {
    flush_written();  // its line comes after those of the messages before it
    channel_.put("!\t" + shown_ + ": " + failure);
    outcome_.unanswered = outcome_.unanswered || unanswered(failure);
    remember(message.id);
    return;
  }
  std::string temporary;
  Fd file(-1);
  for (int attempt = 0; attempt < temporary_tries && file.get() < 0; ++attempt) {
    temporary = local_ + "/tmp/" + copy_temporary_name(message.name, ++serial_);
    file = write_started(temporary, bytes);
    if (file.get() < 0 && errno != EEXIST) break;
  }
  if (file.get() < 0) {
    flush_written();
    channel_.put("!\tcannot store a message in " + shown_);
    remember(message.id);
    return;
  }
  written_.push_back({&message, std::move(temporary), std::move(file)});
  if (written_.size() >= kFlushGroup) flush_written();
}

void Copy::flush_written() {
  std::vector<Written> group = std::move(written_);
  written_.clear();
  for (std::size_t at = 0; at < group.size(); ++at) {
    Written& one = group[at];
    bool synced = one.file.sync_and_close();
    std::string temporary = std::move(one.temporary);
    one.temporary.clear();
    if (!synced) {
      ::unlink(temporary.c_str());
      channel_.put("!\tcannot store a message in " + shown_);
      remember(one.message->id);
      continue;
    }
    try {
      finish(*one.message, std::move(temporary));
    } catch (...) {
      // The rest of the group must not stay in tmp.
      for (std::size_t rest = at + 1; rest < group.size(); ++rest) ::unlink(group[rest].temporary.c_str());
      throw;
    }
  }
}

void Copy::finish(const Wanted& message, std::string temporary) {
  const std::string& id = message.id;
  bool seen = message.seen;
  std::string final_path = local_ + "/cur/" + message.name;
  if (box_.threshold != 0) {
    std::string scored = temporary + ".scored";
    if (mail_junk::score(temporary, scored, box_.threshold)) {
      ::unlink(temporary.c_str());
      temporary = scored;
    }
  }
  // Whatever lies under that name is no copy the listing found (a message
  // the host moved in meanwhile, someone else's link): it stays.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(temporary.c_str());
    channel_.put("!\tcannot store a message in " + shown_);
    remember(id);
    return;
  }
  if (!jmap()) retry_changed_ = retry_.erase(static_cast<unsigned>(std::stoul(id))) != 0 || retry_changed_;
  if (!seen) ++unseen_;
  if (box_.name == "INBOX")
    channel_.put("~\t" + qh::clean(box_.personality) + "\t" + prefix_ + qh::clean(id) + "\t" + (seen ? "1" : "0"));
}

CopyOutcome Copy::run() {
  local_ = local_path(box_.account_dir, box_.name, box_.delimiter);
  if (local_.empty()) {
    channel_.put("!\tmailbox name refused: " + shown_);
    return outcome_;
  }
  // Listed while the server answers SELECT, which in a large mailbox
  // takes about as long.
  std::future<std::pair<Entries, Entries>> early;
  try {
    early = std::async(std::launch::async,
                       [dir = local_] { return std::pair{entries_of(dir + "/cur"), entries_of(dir + "/new")}; });
  } catch (const std::system_error&) {
    // No thread to spare: listed after SELECT.
  }
  Status status;
  unsigned next = 0;
  int selected = jmap() ? qh_jmap_select(link_.jmap, box_.name.c_str(), status.text, Status::size)
                        : qh_imap_select(link_.imap, box_.name.c_str(), &validity_, &next, status.text, Status::size);
  if (selected != 1) {
    outcome_.unanswered = unanswered(status.view());
    // Without an answer nothing says that the mailbox is only a parent.
    if (box_.has_children && !outcome_.unanswered)
      outcome_.container = true;
    else
      channel_.put("!\t" + shown_ + ": " + std::string(status.view()));
    return outcome_;
  }
  std::pair<Entries, Entries> listed{{{}, -1}, {{}, -1}};
  if (early.valid()) listed = early.get();
  if (!is_dir(local_ + "/cur")) {
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(local_ + sub);
    channel_.put("*\t" + shown_);
    // A directory made again may come back under the number of the one
    // that was listed.
    listed = {{{}, -1}, {{}, -1}};
  }
  prefix_ = jmap() ? "jmap." : "imap." + std::to_string(validity_) + ".";
  look("/cur", std::move(listed.first));
  look("/new", std::move(listed.second));
  if (!jmap()) read_retry();
  read_archived();

  status.clear();
  char* listed_text = jmap() ? qh_jmap_ids(link_.jmap, jmap_window(box_.window), status.text, Status::size)
                             : qh_imap_uids(link_.imap, box_.window, status.text, Status::size);
  if (listed_text == nullptr) {
    failed_call(status);
    if (retry_changed_) write_retry();
    return outcome_;
  }
  std::unique_ptr<char, void (*)(void*)> owner(listed_text, qh_imap_free);
  // A JMAP list that did not end as a whole list does not show which emails
  // left the mailbox: its gaps must not cost local copies.
  bool whole = true;
  if (jmap()) {
    Status cut;
    whole = qh_jmap_listed_whole(link_.jmap, cut.text, Status::size) == 1;
    if (!cut.view().empty()) channel_.put("!\t" + shown_ + ": " + std::string(cut.view()));
  }
  std::string_view rest = listed_text;
  std::vector<unsigned> listed_uids;  // sorted once the list is read
  std::string name;
  std::size_t count = 0;
  bool any_listed = false;
  unsigned lowest_listed = 0;
  bool stopped = false;
  std::vector<Wanted> wanted;
  std::unordered_map<std::string, std::size_t> wanted_at;  // id -> its place in `wanted`
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    if (channel_.stopped()) {
      stopped = true;
      break;
    }
    std::string_view line = rest.substr(0, end);
    std::size_t tab = line.find('\t');
    std::string_view flags = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    std::string id(line.substr(0, tab));
    std::optional<unsigned> uid;
    if (!jmap()) {
      uid = uid_of(id);
      if (!uid) continue;
      id = std::to_string(*uid);
      lowest_listed = any_listed ? std::min(lowest_listed, *uid) : *uid;
    }
    any_listed = true;
    name.assign(prefix_).append(id).append(":2,").append(flags);
    ++count;
    if (uid) listed_uids.push_back(*uid);
    if (Local* found = known_.find(id)) {
      Local& copy = *found;
      copy.listed = true;
      if (auto out = archived_.find(id); out != archived_.end()) {
        out->second = true;
        // Come home through a Local folder, it takes the read state the user
        // gave it there; one it merely left with is the server's to decide.
        bool read = copy.suffix.find('S') != std::string::npos;
        std::optional<bool> left = mail_pending::left_read(local_, prefix_ + id);
        if (read != (flags.find('S') != std::string_view::npos) && !any_marked(id, copy) && left != read) {
          mail_pending::note_seen(local_ + place_of(id, copy), read);
          continue;
        }
      }
      bool as_listed = !copy.in_new && copy.odd_name.empty() &&
                       std::string_view(name).substr(prefix_.size() + id.size()) == copy.suffix;
      if (as_listed || any_marked(id, copy)) continue;
      // What holds the new name already is not this copy: it stays, and so
      // do the copy's flags.
      std::string suffix = name.substr(prefix_.size() + id.size());
      if (::renameat2(AT_FDCWD, (local_ + place_of(id, copy)).c_str(), AT_FDCWD, (local_ + "/cur/" + name).c_str(),
                      RENAME_NOREPLACE) == 0) {
        // A later line for the message (its flags changed on the way) starts from here.
        copy.suffix = suffix;
        copy.in_new = false;
        copy.odd_name.clear();
        continue;
      }
      // Another file of this very message already has the name: this one
      // is a second copy of it. Only while that name still holds the same
      // bytes: a link or another message put there since the listing leaves
      // this copy the only one.
      bool taken = errno == EEXIST;
      bool twin_there = false;
      known_.each_twin(id, [&](const Local& twin) {
        twin_there = twin_there || (!twin.in_new && twin.odd_name.empty() && twin.suffix == suffix);
      });
      std::string here = local_ + place_of(id, copy);
      if (taken && twin_there && same_message(local_ + "/cur/" + name, here)) ::unlink(here.c_str());
      continue;
    }
    // Moved out of the account by the user: the server keeps it here.
    if (auto out = archived_.find(id); out != archived_.end()) {
      out->second = true;
      continue;
    }
    if (moving_out(id)) continue;
    if (uid && any_local_ && *uid >= low_ && *uid <= high_ && retry_.count(*uid) == 0) continue;
    bool seen = flags.find('S') != std::string_view::npos;
    // Listed again: one message still, with the flags of its later line.
    auto [earlier, first_time] = wanted_at.try_emplace(id, wanted.size());
    if (!first_time) {
      wanted[earlier->second].name = name;
      wanted[earlier->second].seen = seen;
      continue;
    }
    wanted.push_back({std::move(id), name, seen});
  }
  if (!stopped) stopped = !fetch(wanted);
  flush_written();

  if (!stopped) {
    // A list the window cut short names only the newest messages: the
    // copies of older ones stay, and IMAP's numbers tell which those are.
    // JMAP's ids do not: none of its copies is known to be gone.
    bool cut = box_.window != 0 && count >= box_.window;
    auto covers = [&](const std::string& id) {
      return whole && (!cut || (!jmap() && uid_of(id).value_or(0) >= lowest_listed));
    };
    known_.each([&](const std::string& id, const Local& copy) {
      if (!covers(id) || copy.listed || any_marked(id, copy)) return;
      // Its record decides below: it came home, not yet confirmed.
      if (archived_.count(id) != 0) return;
      // Moved here, its move not made yet, or brought back from outside the
      // account; two mailboxes may share a UIDVALIDITY: the name is the
      // origin's.
      if (moved_here(prefix_ + id)) return;
      // What holds a listed name now may no longer be the file listed: a
      // link put there since is someone else's.
      auto drop = [&](const Local& file) {
        std::string path = local_ + place_of(id, file);
        if (is_regular(path)) ::unlink(path.c_str());
      };
      drop(copy);
      known_.each_twin(id, drop);
    });
    // A record is the engine's belief, settled by a list that covers the
    // place of its message: one whose message came back into the account
    // is that server message when listed, else the only copy, which goes
    // up; a plain one goes when the server no longer holds it here.
    for (const auto& [id, listed] : archived_) {
      if (!covers(id)) continue;
      const Local* here = known_.find(id);
      std::string base = prefix_ + id;
      mail_pending::settle_returned(local_, id, base, listed, here != nullptr ? base : std::string());
      if (!listed && !mail_pending::returned(local_, base)) mail_pending::forget_archived(local_, base);
    }
    std::sort(listed_uids.begin(), listed_uids.end());
    for (auto at = retry_.begin(); at != retry_.end();) {
      bool gone = !std::binary_search(listed_uids.begin(), listed_uids.end(), *at);
      retry_changed_ = retry_changed_ || gone;
      at = gone ? retry_.erase(at) : std::next(at);
    }
    // What stands under an older UIDVALIDITY is matched at every check that
    // read its list whole, so that one cut short leaves nothing twice.
    if (renumbering_ && !outcome_.unanswered) {
      bool covered = box_.window == 0 || count < box_.window;
      for (unsigned uid : renumbering_->settle(covered, older_prefix_, [&](std::string_view base) { return moved_here(base); }))
        retry_changed_ = retry_.insert(uid).second || retry_changed_;
    }
  }
  if (retry_changed_) write_retry();
  // A copy cut short by a lost connection is not a copied mailbox.
  if (!outcome_.unanswered)
    channel_.put("+\t" + qh::clean(box_.personality) + "\t" + shown_ + "\t" + std::to_string(unseen_));
  return outcome_;
}

}  // namespace

CopyOutcome copy_mailbox(const Link& link, qh::Channel& channel, const Mailbox& box) {
  return Copy(link, channel, box).run();
}

}  // namespace mail_imap
