// Replays one folder's change journal on its selected server mailbox: each
// marker becomes one server command and goes once the command succeeded or
// can never succeed; a refusal that may pass later keeps it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/worker.h"
#include "store/mail_pending.h"
#include "store/mail_boxes_internal.h"
#include "sync/imap_shim.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"
#include "sync/mail_imap_visit.h"

namespace mail_imap {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string_view base_of(std::string_view name) { return name.substr(0, name.find(":2,")); }

// A UID as a marker's key gives it: decimal digits, 1 to 2^32 - 1.
std::optional<unsigned> uid_of_key(std::string_view key) {
  std::uint32_t uid = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), uid);
  if (key.empty() || error != std::errc() || end != key.data() + key.size() || uid == 0) return std::nullopt;
  return uid;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file name that stays inside the directory it is looked up in.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The message files of `dir` (directory order) by base name; none when the
// directory is missing. Throws when it exists but cannot be read.
using Listing = std::unordered_map<std::string, std::vector<std::string>>;
Listing listing(const std::string& dir) {
  Listing names;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    throw std::system_error(errno, std::generic_category(), "cannot read " + dir);
  }
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names[std::string(base_of(name))].emplace_back(name);
  }
  return names;
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
}

// LF gets the CR in front that IMAP requires; CR LF stays as it is.
std::string with_crlf(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 32);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out += '\r';
    out += data[i];
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The copy of a moved message is taken out of the destination's cur into
// its tmp under its name and mail_pending::taken_suffix before its read state
// goes out: a mark the host makes on it from then on renames it there, and a
// copy left there by a replay that was cut short is taken up by the next one.
// The host renames a copy whenever the user marks it; each take that finds
// it renamed looks it up again, this many times in a row at most.
constexpr int kTakeTries = 8;

class Replay {
 public:
  Replay(const Link& link, qh::Channel& channel, const std::string& folder, const std::string& account_dir,
         const std::string& mailbox, char delimiter, unsigned uidvalidity, const std::string& trash)
      : link_(link),
        channel_(channel),
        folder_(folder),
        account_dir_(account_dir),
        mailbox_(qh::clean(mailbox)),
        server_mailbox_(mailbox),
        delimiter_(delimiter),
        uidvalidity_(uidvalidity),
        trash_(trash) {}

  void run() {
    for (const std::string& name : pending_files(folder_)) {
      status_.clear();
      // A connection gone for good would fail every marker left, each with
      // its own line (or its own wait, over JMAP): they wait for the next check.
      if (!marker(name) && connection_lost()) break;
    }
    // Their files are gone: nothing tells which of the renumbered messages
    // they were, and the user must hear that they are back.
    if (lost_deletions_ != 0)
      channel_.put("!\t" + mailbox_ + ": " + std::to_string(lost_deletions_) +
                   (lost_deletions_ == 1 ? " message" : " messages") + " deleted here before " + mailbox_ +
                   " was renumbered on the server " + (lost_deletions_ == 1 ? "is" : "are") +
                   " still there and " + (lost_deletions_ == 1 ? "comes" : "come") + " back: delete " +
                   (lost_deletions_ == 1 ? "it" : "them") + " again");
  }

 private:
  // Whether the marker may go.
  enum class Outcome { done, keep };

  int lost_deletions_ = 0;  // made before a renumbering, dropped

  // Whether the marker went.
  bool marker(const std::string& name) {
    std::string path = folder_ + std::string(pending_dir) + "/" + name;
    std::size_t dot = name.rfind('.');
    std::string_view key = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(0, dot);
    std::string_view op = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    // A move under way on the host's thread: its file is not where the
    // marker says yet.
    if ((op == "move" || op == "append") && mail_pending::being_written(path)) return false;
    if (perform(path, key, op) != Outcome::done) return false;
    remove_file(path);
    return true;
  }

  bool connection_lost() const {
    return link_.is_jmap() ? unanswered(status_.view()) : qh_imap_alive(link_.imap) == 0;
  }

  Outcome perform(const std::string& path, std::string_view key, std::string_view op) {
    if (op == "append" || op == "mkdir") {
      std::optional<std::string> content = read_file(path);
      if (!content) return unreadable(path, errno);
      return op == "append" ? append(*content) : make(*content);
    }
    bool seen = op == "seen";
    if (!seen && op != "unseen" && op != "delete" && op != "move") return Outcome::done;
    if (key.empty() || (!link_.is_jmap() && !uid_of_key(key))) return Outcome::done;
    std::optional<std::string> content = read_file(path);
    if (!content) return unreadable(path, errno);
    std::string_view text = *content;
    marker_ = {path, *content};
    mail_pending::MoveNote note = mail_pending::move_note(text);
    std::string_view dest = note.to;
    // The base name the message had when the change was made; a mailbox
    // whose UIDVALIDITY changed since holds another message under that UID.
    std::string_view base = op == "move" ? note.base : text;
    std::string synced = synced_name(key);
    // Only a move names a copy that arrived tagged in its destination; any
    // other marker of a tagged name is of another mailbox's message.
    std::string plain = op == "move" ? mail_pending::server_base(base) : std::string(base);
    if (!base.empty() && plain != synced) {
      // Made before the mailbox was renumbered: the copy that follows finds
      // the message's new number and carries the change to it. A tagged
      // arrival is its destination's own message once its move is dropped.
      if (op != "delete" && (op != "move" || plain == base) && renumbered(plain, key)) return Outcome::keep;
      if (op == "delete" && renumbered(plain, key)) ++lost_deletions_;
      if (op == "move") orphaned(dest, base);
      return Outcome::done;
    }
    if (op == "move" && !dest.starts_with(account_dir_.substr(0, account_dir_.rfind('/') + 1))) {
      // Left empty or garbled (its bytes never reached the disk): where the
      // user put the message is not known, and it stays where it is.
      channel_.put("!\t" + mailbox_ + ": a move journalled here names no folder: it was not made");
      return Outcome::done;
    }
    if (op == "move") {
      // A kill before the host moved the file leaves it where it was: that
      // step never happened, and the move goes on from the step before it
      // (none: it was never made). A marker without a base name is an older
      // engine's, written once its file had moved.
      if (!base.empty() && !holds(dest, base)) {
        bool first = note.from.empty();
        if (holds(first ? std::string_view(folder_) : note.from, first ? std::string_view(synced) : note.from_base))
          return first ? Outcome::done : move(key, note.from, note.from_base);
      }
      return move(key, dest, base.empty() ? std::string_view(synced) : base);
    }
    if (op == "delete") return remove(key);
    return outcome(c_store(link_, key, seen, status_));
  }

  // A move that can no longer be made leaves a copy that arrived tagged in
  // its destination without the marker that gave it its server identity:
  // it is a message of that folder alone, and goes to its mailbox.
  void orphaned(std::string_view dest, std::string_view base) {
    if (mail_pending::server_base(base) == base || !dest.starts_with(account_dir_ + "/")) return;
    std::string folder(dest), cur = folder + "/cur";
    give_back(folder, base);
    if (const std::vector<std::string>& copies = current(cur, base); !copies.empty())
      mail_pending::note_copy(folder, copies.front());
  }

  // Whether `base` names message `key` under another UIDVALIDITY of an IMAP
  // mailbox.
  bool renumbered(std::string_view base, std::string_view key) const {
    if (link_.is_jmap() || !base.starts_with("imap.") || !base.ends_with(key)) return false;
    std::string_view validity = base.substr(5, base.size() - 5 - key.size());
    if (validity.size() < 2 || validity.back() != '.') return false;
    validity.remove_suffix(1);
    return std::all_of(validity.begin(), validity.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  std::string synced_name(std::string_view key) const {
    if (link_.is_jmap()) return "jmap." + std::string(key);
    return "imap." + std::to_string(uidvalidity_) + "." + std::string(key);
  }

  void fail() { channel_.put("!\t" + mailbox_ + ": " + std::string(status_.view())); }

  // A file that is there but cannot be read keeps its marker, the change
  // still to be made; one renamed meanwhile is found at the next check.
  Outcome unreadable(const std::string& path, int error) {
    if (error != ENOENT)
      channel_.put("!\t" + mailbox_ + ": cannot read " + qh::clean(path) + ": " +
                   std::generic_category().message(error));
    return Outcome::keep;
  }

  Outcome outcome(int ok) {
    if (ok) return Outcome::done;
    fail();
    return Outcome::keep;
  }

  Outcome remove(std::string_view key) {
    if (link_.is_jmap()) {
      channel_.put("!\tcannot delete a message through JMAP");
      return Outcome::keep;
    }
    return outcome(qh_imap_remove(link_.imap, *uid_of_key(key), status_.text, Status::size));
  }

  // The message file an upload names: by its name, or, once the host has
  // renamed it (its flags changed), by its base name. Empty when gone.
  std::string upload_file(std::string_view name) {
    if (!plain_name(name)) return {};
    std::string cur = folder_ + "/cur";
    struct stat st {};
    if (::stat((cur + "/" + std::string(name)).c_str(), &st) == 0) return cur + "/" + std::string(name);
    const std::vector<std::string>& found = files_of(cur, base_of(name));
    return found.empty() ? std::string() : cur + "/" + found.front();
  }

  Outcome append(const std::string& name) {
    upload::tidy(folder_, folder_ + "/cur");
    std::string file = upload_file(name);
    if (file.empty()) return Outcome::done;
    std::optional<std::string> text = read_file(file);
    if (!text) return unreadable(file, errno);
    std::string data = with_crlf(*text);
    if (data.empty()) return Outcome::done;
    bool selected = true;
    // Filed by the user, it arrives read or unread as its file is now: a
    // mark made before the upload was journalled nowhere else.
    std::string now = file.substr(file.rfind('/') + 1);
    upload::Job job{folder_, name, now, server_mailbox_, read_in(now)};
    if (!upload::send(link_, job, data, selected, status_)) return outcome(0);
    // The next copy fetches the server's copy under its synchronised name.
    // The file goes before the record: a record without its file is idle.
    remove_file(file);
    upload::finish(folder_, name);
    std::string_view gone = std::string_view(file).substr(file.rfind('/') + 1);
    if (auto cur = listings_.find(folder_ + "/cur"); cur != listings_.end())
      if (auto same = cur->second.find(std::string(base_of(gone))); same != cur->second.end())
        std::erase(same->second, gone);
    return Outcome::done;
  }

  Outcome make(const std::string& name) {
    if (name.empty()) return Outcome::done;
    // Journalled by another writer or an older engine: sent, a line end would
    // run the rest as commands, and it can never be created as it stands.
    if (!one_line(name)) {
      channel_.put("!\t" + mailbox_ + ": create " + qh::clean(name) + ": a mailbox name may not hold CR, LF or NUL");
      return Outcome::done;
    }
    int ok = link_.is_jmap() ? qh_jmap_create(link_.jmap, name.c_str(), status_.text, Status::size)
                             : qh_imap_create(link_.imap, name.c_str(), status_.text, Status::size);
    if (!ok && !contains(status_.view(), "ALREADYEXISTS") && !contains(status_.view(), "already exists")) {
      channel_.put("!\t" + mailbox_ + ": create " + qh::clean(name) + ": " + std::string(status_.view()));
      fail();
      return Outcome::keep;
    }
    ok = link_.is_jmap() ? qh_jmap_subscribe(link_.jmap, name.c_str(), 1, status_.text, Status::size)
                         : qh_imap_subscribe(link_.imap, name.c_str(), 1, status_.text, Status::size);
    if (!ok) channel_.put("!\t" + mailbox_ + ": subscribe " + qh::clean(name) + ": " + std::string(status_.view()));
    return Outcome::done;
  }

  // `base` is the copy's base name in `dest`.
  Outcome move(std::string_view key, std::string_view dest, std::string_view base) {
    std::string root = account_dir_.substr(0, account_dir_.rfind('/'));
    bool same_account = dest.starts_with(account_dir_ + "/");
    bool to_trash = dest == root + "/Local/Trash";
    std::string target = same_account ? server_name(dest.substr(account_dir_.size() + 1), delimiter_)
                         : to_trash   ? trash_
                                      : std::string();
    if (target.empty()) {
      if (to_trash) channel_.put("!\tno Trash on the server: a message stays in " + mailbox_);
      // The server keeps it here, where the user no longer has it: no check
      // fetches it again while that holds.
      // With the read state its file left with: only a change the user
      // makes to it outside goes to the server should it come back.
      std::optional<bool> left;
      const std::vector<std::string>& files = current(std::string(dest) + "/cur", base);
      if (!files.empty()) left = read_in(files.front());
      if (!mail_pending::note_archived(folder_, synced_name(key), left)) {
        channel_.put("!\t" + mailbox_ + ": cannot record a message moved out of it; its move waits");
        return Outcome::keep;
      }
      // Brought back by the host meanwhile: it is in the mirror again.
      if (moved_since()) {
        mail_pending::forget_archived(folder_, synced_name(key));
        return Outcome::keep;
      }
      return Outcome::done;
    }
    if (!same_account) {
      // A read mark the user made before the move goes first.
      send_mark(key);
      return outcome(move_on_server(key, target));
    }
    std::optional<Taken> taken = take(std::string(dest), base);
    // Renamed again and again meanwhile, or moved again by the host since
    // its marker was read: the next check moves it.
    if (!taken || (taken->name.empty() && moved_since())) return Outcome::keep;
    // A read mark the user made before the move (or on the way) goes first;
    // one the host makes on the copy from now on is journalled for the
    // message where the server puts it.
    send_mark(key);
    std::string now = mail_pending::taken_copy(dest, base);
    bool sent_read = read_in(now.empty() ? taken->name : now.substr(0, now.size() - mail_pending::taken_suffix.size()));
    unsigned validity = 0, uid = 0;
    if (!move_on_server(key, target, validity, uid)) {
      give_back(std::string(dest), base);
      if (vanished(std::string(dest), target)) return stays(key, target);
      return outcome(0);
    }
    if (taken->name.empty()) {
      drop_marks(key);
      return Outcome::done;
    }
    std::string arrived = link_.is_jmap() ? "jmap." + std::string(key)
                          : uid != 0      ? "imap." + std::to_string(validity) + "." + std::to_string(uid)
                                          : std::string();
    // Marks the host makes on the copy from now on go to the message where
    // the server put it.
    if (!arrived.empty()) {
      if (swept_.insert(std::string(dest)).second) mail_pending::sweep_arrivals(dest);
      mail_pending::note_arrival(dest, base, arrived);
    }
    drop_taken(std::string(dest), base, arrived, sent_read);
    // A mark the host journalled here during the move names a message this
    // mailbox no longer holds: drop_taken carried it.
    drop_marks(key);
    // The next copy fetches it again under its identity in the new mailbox.
    if (!link_.is_jmap() && mail_pending::server_base(base) == base) fetch_again(std::string(dest), key);
    return Outcome::done;
  }

  // Whether the host has moved the message since its marker was read: the
  // marker then holds another move, is gone (the message came home) or is
  // held while the file moves.
  bool moved_since() {
    if (mail_pending::being_written(marker_.path)) return true;
    std::optional<std::string> now = read_file(marker_.path);
    return !now || *now != marker_.text;
  }

  // Whether `folder` holds a file of the message `base`, in cur or new, or
  // taken by a replay.
  bool holds(std::string_view folder, std::string_view base) {
    std::string dir(folder);
    if (!current(dir + "/cur", base).empty() || !mail_pending::taken_copy(dir, base).empty()) return true;
    std::string fresh = dir + "/new";
    return !listing(fresh)[std::string(base)].empty();
  }

  // A target that another client deleted or renamed: its folder pruned
  // here, nothing asks for it to be made, and the server lists it no more.
  bool vanished(const std::string& dest, const std::string& target) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 || !pending_makes(account_dir_, target).empty()) return false;
    Status listing;
    char* text = link_.is_jmap() ? qh_jmap_list(link_.jmap, listing.text, Status::size)
                                 : qh_imap_list(link_.imap, listing.text, Status::size);
    if (text == nullptr) return false;
    std::string list = std::string(text) + "\n";
    qh_imap_free(text);
    return list.find("\t" + target + "\n") == std::string::npos;
  }

  // The move can never be made: the message stays where the server has it,
  // and comes back into this folder at the copy that follows.
  Outcome stays(std::string_view key, const std::string& target) {
    channel_.put("!\t" + mailbox_ + ": " + qh::clean(target) +
                 " is gone from the server; a message moved there stays in " + mailbox_);
    if (!link_.is_jmap()) fetch_again(folder_, key);
    return Outcome::done;
  }

  int move_on_server(std::string_view key, const std::string& target) {
    unsigned validity = 0, uid = 0;
    return move_on_server(key, target, validity, uid);
  }

  int move_on_server(std::string_view key, const std::string& target, unsigned& validity, unsigned& uid) {
    return link_.is_jmap() ? qh_jmap_move(link_.jmap, std::string(key).c_str(), target.c_str(), status_.text,
                                          Status::size)
                           : qh_imap_move_to(link_.imap, *uid_of_key(key), target.c_str(), &validity, &uid,
                                             status_.text, Status::size);
  }

  // Deletes the copy taken for a move the server made. A mark the host made
  // on it since its read state went out is journalled first for the message
  // where the server put it (`arrived`), so that a later mark, which the
  // host can only make through the arrival record, comes after it.
  void drop_taken(const std::string& dest, std::string_view base, const std::string& arrived, bool sent_read) {
    std::string tmp = dest + "/tmp";
    bool journalled = false;
    bool unsent = false;  // a read state that could not be sent, and which
    bool unsent_read = false;
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
      std::string now = mail_pending::taken_copy(dest, base);
      if (now.empty()) break;
      bool read = read_in(now);
      if (read != sent_read || journalled) {
        if (arrived.empty()) {
          unsent = read != sent_read;
          unsent_read = read;
        } else {
          mail_pending::note_seen(dest + "/cur/" + arrived + ":2," + (read ? "S" : ""), read);
          journalled = true;
        }
      }
      if (::unlink((tmp + "/" + now).c_str()) == 0) break;
      if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot delete " + tmp + "/" + now);
    }
    if (unsent)
      channel_.put("!\t" + mailbox_ + ": " + (unsent_read ? "read" : "unread") +
                   " mark made during a move not sent: the server did not say where the message went");
  }

  void drop_marks(std::string_view key) {
    for (const char* op : {".seen", ".unseen"})
      remove_file(folder_ + std::string(pending_dir) + "/" + std::string(key) + op);
  }

  // Sends the read mark journalled for the message `key` of this mailbox and
  // drops it. Only a mark the user made goes: a copy whose state merely
  // differs from the server's (another client changed it since) leaves the
  // server's alone.
  void send_mark(std::string_view key) {
    for (bool seen : {true, false}) {
      std::string path = folder_ + std::string(pending_dir) + "/" + std::string(key) + (seen ? ".seen" : ".unseen");
      std::optional<std::string> text = read_file(path);
      if (!text) continue;
      // Another message's, under a UIDVALIDITY gone since: dropped.
      if (*text == synced_name(key) && !c_store(link_, key, seen, status_)) {
        channel_.put("!\t" + mailbox_ + ": read or unread not sent before a move: " + std::string(status_.view()));
        return;
      }
      remove_file(path);
    }
  }

  // A moved message's copy taken out of its destination's cur.
  struct Taken {
    std::string name;  // its name in cur; empty when there is no copy
    std::string path;  // where it lies until the move is done
  };

  // Takes the copy of `base` out of `dest`/cur by the exact name it has at
  // that moment; none when it is renamed on every try.
  std::optional<Taken> take(const std::string& dest, std::string_view base) {
    std::string cur = dest + "/cur", tmp = dest + "/tmp";
    if (!is_dir(cur)) return Taken{};
    if (std::string left = mail_pending::taken_copy(dest, base); !left.empty())
      return Taken{left.substr(0, left.size() - mail_pending::taken_suffix.size()), tmp + "/" + left};
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + tmp);
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
      std::vector<std::string>& names = current(cur, base);
      if (names.empty()) return Taken{};
      std::string name = names.front();
      std::string path = tmp + "/" + name + std::string(mail_pending::taken_suffix);
      if (::rename((cur + "/" + name).c_str(), path.c_str()) == 0) {
        names.erase(names.begin());
        return Taken{name, path};
      }
      if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot take " + cur + "/" + name);
      relist(cur);
    }
    return std::nullopt;
  }

  // A move the server refused leaves the copy where it was, under the name
  // the host's marks gave it meanwhile; should that name be taken, it waits
  // in tmp for the next check.
  void give_back(const std::string& dest, std::string_view base) {
    std::string tmp = dest + "/tmp", cur = dest + "/cur";
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
      std::string now = mail_pending::taken_copy(dest, base);
      if (now.empty()) return;
      std::string name = now.substr(0, now.size() - mail_pending::taken_suffix.size());
      if (::renameat2(AT_FDCWD, (tmp + "/" + now).c_str(), AT_FDCWD, (cur + "/" + name).c_str(), RENAME_NOREPLACE) ==
          0) {
        files_of(cur, base_of(name)).push_back(name);
        return;
      }
      if (errno != ENOENT) return;
    }
  }

  // A mailbox may share the origin's UIDVALIDITY (RFC 3501 allows it): then
  // the copy pass may have taken the moved copy for the destination's own
  // message of that UID, and fetches that message again.
  void fetch_again(const std::string& dest, std::string_view key) {
    std::string refusal, line = std::to_string(uidvalidity_) + " " + std::string(key) + "\n";
    mail_boxes::Fd out = mail_boxes::own_file(dest + std::string(retry_file), O_WRONLY | O_CREAT | O_APPEND, refusal);
    if (!refusal.empty()) channel_.put("!\t" + mailbox_ + ": " + qh::clean(refusal));
    if (out) mail_boxes::write_whole(out.get(), line);
  }

  // The files of a cur directory with that base name, the directory read
  // once per replay: many moves into a large folder would read it again and
  // again.
  std::vector<std::string>& files_of(const std::string& cur, std::string_view base) {
    auto [at, fresh] = listings_.try_emplace(cur);
    if (fresh) at->second = listing(cur);
    return at->second[std::string(base)];
  }

  // files_of, read again when the first name it gives is gone or it gives
  // none: the host renames and moves files while the replay runs.
  std::vector<std::string>& current(const std::string& cur, std::string_view base) {
    std::vector<std::string>& names = files_of(cur, base);
    struct stat st {};
    if (!names.empty() && ::lstat((cur + "/" + names.front()).c_str(), &st) == 0) return names;
    relist(cur);
    return files_of(cur, base);
  }

  void relist(const std::string& cur) { listings_[cur] = listing(cur); }

  const Link& link_;
  qh::Channel& channel_;
  const std::string& folder_;
  const std::string& account_dir_;
  std::string mailbox_;  // cleaned for answer lines
  const std::string& server_mailbox_;
  char delimiter_;
  unsigned uidvalidity_;
  const std::string& trash_;
  Status status_;
  std::unordered_map<std::string, Listing> listings_;
  struct {
    std::string path, text;
  } marker_;  // the marker being replayed, as it was read
  std::unordered_set<std::string> swept_;  // folders whose old arrival records went
};

}  // namespace

int c_store(const Link& link, std::string_view key, bool seen, Status& status) {
  if (link.is_jmap()) return qh_jmap_store(link.jmap, std::string(key).c_str(), seen ? 1 : 0, status.text, Status::size);
  std::optional<unsigned> uid = uid_of_key(key);
  if (!uid) {
    std::string text = "not a message number: " + qh::clean(key);
    text.resize(std::min(text.size(), Status::size - 1));
    std::copy(text.begin(), text.end(), status.text);
    status.text[text.size()] = '\0';
    return 0;
  }
  return qh_imap_store(link.imap, *uid, seen ? 1 : 0, status.text, Status::size);
}

int restore_taken(const std::string& folder, const std::string& account_dir) {
  std::string tmp = folder + "/tmp", cur = folder + "/cur";
  std::vector<std::string> taken;
  {
    std::unique_ptr<DIR, DirCloser> d(::opendir(tmp.c_str()));
    if (!d) return 0;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name.size() > mail_pending::taken_suffix.size() && name.ends_with(mail_pending::taken_suffix))
        taken.emplace_back(name);
    }
  }
  int restored = 0;
  for (const std::string& file : taken) {
    std::string name = file.substr(0, file.size() - mail_pending::taken_suffix.size());
    // A replay takes it up while the move that took it is in a journal.
    if (!mail_pending::origin_of(account_dir, base_of(name), folder).empty()) continue;
    if (::renameat2(AT_FDCWD, (tmp + "/" + file).c_str(), AT_FDCWD, (cur + "/" + name).c_str(), RENAME_NOREPLACE) == 0)
      ++restored;
  }
  return restored;
}

std::optional<std::string> move_found(const Link& link, const std::string& account_dir, const std::string& copy,
                                      const std::string& target, const std::vector<ListedBox>& candidates,
                                      Status& status) {
  std::optional<std::string> text = read_file(copy);
  if (!text) return std::nullopt;
  std::string data = with_crlf(*text);
  for (const ListedBox& box : candidates) {
    if (box.name == target) continue;
    unsigned validity = 0, next = 0;
    if (!(link.is_jmap() ? qh_jmap_select(link.jmap, box.name.c_str(), status.text, Status::size)
                         : qh_imap_select(link.imap, box.name.c_str(), &validity, &next, status.text, Status::size)))
      continue;
    std::optional<std::string> key = upload::held(link, data, status);
    if (!key) continue;
    unsigned moved_validity = 0, uid = 0;
    if (!(link.is_jmap() ? qh_jmap_move(link.jmap, key->c_str(), target.c_str(), status.text, Status::size)
                         : qh_imap_move_to(link.imap, *uid_of_key(*key), target.c_str(), &moved_validity, &uid,
                                           status.text, Status::size)))
      return std::nullopt;
    // The copy the check fetched there this time is of a message that is
    // there no more.
    std::string there = local_path(account_dir, box.name, box.delimiter);
    std::string old = link.is_jmap() ? "jmap." + *key : "imap." + std::to_string(validity) + "." + *key;
    if (!there.empty()) {
      Listing fetched = listing(there + "/cur");
      for (const std::string& name : fetched[old]) remove_file(there + "/cur/" + name);
    }
    if (link.is_jmap()) return "jmap." + *key;
    return uid == 0 ? std::string() : "imap." + std::to_string(moved_validity) + "." + std::to_string(uid);
  }
  // A check killed after the server made the move, before its marker went,
  // mirrored the renamed mailbox, which is then new no more: the move is
  // made when the target holds the message.
  unsigned validity = 0, next = 0;
  if (!(link.is_jmap() ? qh_jmap_select(link.jmap, target.c_str(), status.text, Status::size)
                       : qh_imap_select(link.imap, target.c_str(), &validity, &next, status.text, Status::size)))
    return std::nullopt;
  std::optional<std::string> key = upload::held(link, data, status);
  if (!key) return std::nullopt;
  return (link.is_jmap() ? "jmap." : "imap." + std::to_string(validity) + ".") + *key;
}

void flush(const Link& link, qh::Channel& channel, const std::string& folder, const std::string& account_dir,
           const std::string& mailbox, char delimiter, unsigned uidvalidity, const std::string& trash) {
  Replay(link, channel, folder, account_dir, mailbox, delimiter, uidvalidity, trash).run();
}

}  // namespace mail_imap
