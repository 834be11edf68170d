// The folder operations the host asks of an account's server: each is made
// on the server first and, once the server took it, in the local tree.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/worker.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/imap_shim.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_tree.h"
#include "sync/mail_imap_visit.h"
#include "text/mail_log.h"

namespace mail_imap {
namespace {

namespace fs = std::filesystem;

// Links count as present: nothing is renamed or made over them.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The names of the mailbox list's lines ("delimiter TAB flag TAB name") that
// can be selected.
std::set<std::string> selectable(std::string_view list) {
  std::set<std::string> names;
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (line.size() > 4 && line[1] == '\t' && line.substr(2, 2) == "0\t") names.emplace(line.substr(4));
  }
  return names;
}

// Names a folder's rename from before the server is asked until the local
// tree has followed it: the old server name, LF, the new one, LF, then each
// subscribed name of the folder and of those below it as it stood before the
// rename, each with its LF. Some servers drop those subscriptions with the
// rename: read again after a kill, they would be lost.
constexpr std::string_view kRenaming = "/.quillheron-renaming";
// More than any record of ours holds; a bigger file is someone else's and is
// never read whole.
constexpr std::size_t kRenamingLimit = std::size_t{1} << 22;

// Writes `text` to `path` whole and on disk before it carries that name.
// Either name holding what the engine did not make there (a link, a
// directory) is left alone: the line that says so, empty once written.
std::string write_durably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  for (const std::string& own : {path, temporary})
    if (std::string refusal = mail_boxes::refused(own, false); !refusal.empty()) return refusal;
  mail_boxes::Fd fd = mail_boxes::create_new(temporary, 0600);
  const bool made = static_cast<bool>(fd);
  bool ok = made && mail_boxes::write_whole(fd.get(), text) && ::fsync(fd.get()) == 0;
  int error = errno;
  ok = fd.close() && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) error = errno;
    // Only a temporary file this call made goes.
    if (made) ::unlink(temporary.c_str());
    throw fs::filesystem_error("cannot write", path, std::error_code(error, std::generic_category()));
  }
  return {};
}

// `path` in the renamed tree (the folder `from` or one below it) under its
// new name `to`; empty for a path outside it. Server names (with the
// delimiter `below`) and local paths (below ".sbd/") alike.
std::string renamed_path(std::string_view path, const std::string& from, const std::string& to,
                         std::string_view below) {
  if (path == from) return to;
  if (path.size() > from.size() && path.starts_with(from) && path.substr(from.size()).starts_with(below))
    return to + std::string(path.substr(from.size()));
  return {};
}

// A ".move" marker's content with the folders it names (its destination
// and, while the host moves it on, the folder it comes from: its first and
// third lines) in the renamed tree under their new paths.
std::string renamed_move(std::string_view content, const std::string& from, const std::string& to) {
  std::string carried;
  for (int line = 0;; ++line) {
    std::size_t lf = content.find('\n');
    std::string_view part = content.substr(0, lf);
    std::string moved = line == 0 || line == 2 ? renamed_path(part, from, to, ".sbd/") : std::string();
    carried += moved.empty() ? std::string(part) : moved;
    if (lf == std::string_view::npos) return carried;
    carried += '\n';
    content.remove_prefix(lf + 1);
  }
}

// The markers of every journal of the account that name the renamed folder
// or one below it (a move into it, a move on from it, a mailbox still to be
// made in it) name them anew: else a move into it would find its folder
// gone and stay where it came from, doubled by the server's copy, and the
// old name would be made again on the server.
void carry_journal(const std::string& account_dir, const std::string& old_local, const std::string& new_local,
                   const std::string& from, const std::string& to, char delimiter) {
  for (const std::string& folder : journalled_folders(account_dir)) {
    const std::string journal = folder + std::string(pending_dir) + "/";
    for (const std::string& marker : pending_files(folder)) {
      const bool move = marker.ends_with(".move");
      if (!move && !marker.ends_with(".mkdir")) continue;
      // Written anew, it would lose the hold of a move under way on the
      // host's thread, whose replay then takes its file for one never moved.
      if (move && mail_pending::being_written(journal + marker)) continue;
      std::optional<std::string> content = read_file(journal + marker);
      if (!content) continue;
      std::string carried = move ? renamed_move(*content, old_local, new_local)
                                 : renamed_path(*content, from, to, std::string_view(&delimiter, 1));
      if (!carried.empty() && carried != *content && !mail_pending::rewrite(folder, marker, carried))
        throw fs::filesystem_error("cannot write", journal + marker, std::make_error_code(std::errc::io_error));
    }
  }
}

// The local side of a rename the server made: the folder, with its journal,
// and its subfolders take the new name, and the journal markers naming them
// follow. Made again after a kill, it takes up what is left.
void rename_locally(const std::string& account_dir, const std::string& from, const std::string& to,
                    char delimiter) {
  const std::string old_local = local_path(account_dir, from, delimiter);
  const std::string new_local = local_path(account_dir, to, delimiter);
  fs::create_directories(fs::path(new_local).parent_path());
  if (exists(old_local) && !exists(new_local)) fs::rename(old_local, new_local);
  if (exists(old_local + ".sbd") && !exists(new_local + ".sbd")) fs::rename(old_local + ".sbd", new_local + ".sbd");
  carry_journal(account_dir, old_local, new_local, from, to, delimiter);
}

void subscribe(const Link& link, const std::string& name, bool on) {
  Status scratch;
  if (link.is_jmap())
    qh_jmap_subscribe(link.jmap, name.c_str(), on ? 1 : 0, scratch.text, Status::size);
  else
    qh_imap_subscribe(link.imap, name.c_str(), on ? 1 : 0, scratch.text, Status::size);
}

// The server keeps the subscriptions of a renamed folder and of those below
// it under their old names; left there, the next check would take those
// folders for unsubscribed ones and empty them.
void carry_subscriptions(const Link& link, const std::set<std::string>& subscribed, const std::string& from,
                         const std::string& to, char delimiter) {
  const std::string below = from + delimiter;
  for (const std::string& old : subscribed) {
    if (old != from && !old.starts_with(below)) continue;
    subscribe(link, to + old.substr(from.size()), true);
    subscribe(link, old, false);
  }
}

// What a rename's record names.
struct Renaming {
  std::string from, to;
  // None in an older engine's record ("from LF to").
  std::optional<std::set<std::string>> subscribed;
};

// The record at `record`, read without following a link nor waiting on a
// FIFO, and never more of it than a record of ours holds. None with
// `refusal` empty when there is none; none with the line that says why
// when what stands there is no record of ours.
std::optional<Renaming> read_renaming(const std::string& record, char delimiter, std::string& refusal) {
  mail_boxes::Fd fd = mail_boxes::own_file(record, O_RDONLY, refusal);
  if (!fd) {
    if (refusal.empty() && errno != ENOENT) refusal = record + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::string text(kRenamingLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      refusal = record + ": " + std::generic_category().message(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  refusal = record + " is no record of a rename of ours: left alone";
  if (got > kRenamingLimit || text.find('\0') != std::string::npos) return std::nullopt;
  Renaming renaming;
  std::size_t lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  renaming.from = text.substr(0, lf);
  std::string_view rest = std::string_view(text).substr(lf + 1);
  std::size_t end = rest.find('\n');
  renaming.to = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) {
    renaming.subscribed.emplace();
    for (rest.remove_prefix(end + 1); !rest.empty(); rest.remove_prefix(end + 1)) {
      end = rest.find('\n');
      if (end == std::string_view::npos) return std::nullopt;  // cut short
      renaming.subscribed->emplace(rest.substr(0, end));
    }
  }
  const std::string below(1, delimiter);
  if (renaming.from.empty() || renaming.to.empty() || renaming.from == renaming.to ||
      !renamed_path(renaming.to, renaming.from, renaming.to, below).empty() ||
      !renamed_path(renaming.from, renaming.to, renaming.from, below).empty() ||
      local_path("", renaming.from, delimiter).empty() || local_path("", renaming.to, delimiter).empty())
    return std::nullopt;
  refusal.clear();
  return renaming;
}

// Whether the connection still stands after calls whose outcomes are
// ignored: when it fell, some of them never reached the server.
bool alive(const Link& link) { return link.is_jmap() || qh_imap_alive(link.imap) != 0; }

class ServerOp {
 public:
  ServerOp(const Link& link, qh::Channel& channel, const Operation& op, const std::string& account_dir,
           const std::string& list, const std::string& trash)
      : link_(link),
        channel_(channel),
        op_(op),
        account_dir_(account_dir),
        list_(list),
        trash_(trash),
        delimiter_(list.empty() ? '/' : list[0]),
        place_(op.place.empty() ? std::string() : server_name(op.place, delimiter_)),
        local_(local_path(account_dir, place_, delimiter_)) {}

  void run() {
    status_.clear();
    bool reshapes = op_.word == "RENAME" || op_.word == "MOVE" || op_.word == "DELETE";
    if (op_.word != "CREATE" && (op_.place.empty() || local_.empty()))
      return refuse("that cannot be done to this folder");
    if (reshapes && !settled()) return refuse(op_.place + ": the folder still has changes for the server");
    // Read once the journal made the mailboxes it owed below the place: a
    // rename carries their subscriptions too.
    subscribed_ = subscribed_names(link_);
    if (op_.word == "CREATE") return create();
    if (op_.word == "RENAME") return rename();
    if (op_.word == "MOVE") return move();
    if (op_.word == "DELETE") return remove();
    if (op_.word == "SUBSCRIBE") return subscription(true);
    if (op_.word == "UNSUBSCRIBE") return subscription(false);
  }

 private:
  void refuse(std::string_view text) { channel_.put("!\t" + qh::clean(text)); }

  // False, after the refusal line, when the server refused.
  bool check(int result, std::string_view name) {
    if (result == 1) return true;
    refuse(std::string(name) + ": " + std::string(status_.view()));
    return false;
  }

  // Whether the journal of `folder` holds a change that deleting or renaming
  // the place would strand: any of the place's own (the server deletes its
  // messages with it, so for a deletion only what leaves it or is made below
  // it), those of the folders below a renamed place, and moves from anywhere
  // into what the operation takes away or gives another path. A JMAP email
  // keeps its id in a renamed mailbox and the journal goes with the folder:
  // there a rename strands only the mailboxes still to be made below it.
  bool owes(const std::string& folder) const {
    const bool renamed = op_.word != "DELETE";
    const bool own = folder == local_;
    const bool below = renamed && folder.starts_with(local_ + ".sbd/");
    const std::string journal = folder + std::string(pending_dir) + "/";
    for (const std::string& marker : pending_files(folder)) {
      std::string_view change = std::string_view(marker).substr(marker.rfind('.') + 1);
      if (own && !renamed && change != "move" && change != "mkdir") continue;
      if ((own || below) && (!renamed || !link_.is_jmap() || change == "mkdir")) return true;
      if (change != "move") continue;
      std::string dest = read_file(journal + marker).value_or(std::string());
      dest.resize(std::min(dest.size(), dest.find('\n')));
      if (dest == local_ || (renamed && dest.starts_with(local_ + ".sbd/"))) return true;
    }
    return false;
  }

  // Replays what the folders of the account owe the place first: deleting
  // it would destroy the server's only copy of a message moved out of it,
  // and a rename would leave moves into it naming a mailbox that is gone.
  // False while any of it is still owed.
  bool settled() {
    std::vector<std::pair<std::string, std::string>> owing;  // folder, mailbox
    for (const std::string& name : selectable(list_)) {
      std::string folder = local_path(account_dir_, name, delimiter_);
      if (!folder.empty() && owes(folder)) owing.emplace_back(std::move(folder), name);
    }
    for (const auto& [folder, name] : owing)
      replay_folder(link_, channel_, folder, account_dir_, name, delimiter_, trash_);
    // Dovecot ends the connection when the selected mailbox is deleted.
    if (!owing.empty() && !link_.is_jmap()) {
      unsigned uidvalidity = 0, uidnext = 0;
      Status ignored;
      qh_imap_select(link_.imap, "INBOX", &uidvalidity, &uidnext, ignored.text, Status::size);
    }
    for (const auto& [folder, name] : owing)
      if (owes(folder)) return false;
    return true;
  }

  void subscribe(const std::string& name, bool on) { mail_imap::subscribe(link_, name, on); }

  // A name as typed, in the form the server's names take.
  std::string server_form(const std::string& name) const { return link_.is_jmap() ? name : encoded(name); }

  // A name typed with a line end or NUL is refused as typed, though its
  // encoded form would hide it.
  bool usable(const std::string& name) const {
    return name.find('/') == std::string::npos && name.find(delimiter_) == std::string::npos && one_line(name);
  }

  void create() {
    std::string name = server_form(op_.name);
    if (!op_.place.empty()) name = place_ + delimiter_ + name;
    std::string local = local_path(account_dir_, name, delimiter_);
    if (local.empty() || !usable(op_.name)) return refuse("that name cannot be used: " + op_.name);
    int ok = link_.is_jmap() ? qh_jmap_create(link_.jmap, name.c_str(), status_.text, Status::size)
                             : qh_imap_create(link_.imap, name.c_str(), status_.text, Status::size);
    if (!check(ok, op_.name)) return;
    for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(local + sub);
    if (!subscribed_.empty()) subscribe(name, true);
    channel_.put("*\t" + qh::clean(name));
  }

  void rename() {
    if (!usable(op_.name)) return refuse("that name cannot be used: " + op_.name);
    std::string name = server_form(op_.name);
    std::size_t slash = op_.place.rfind('/');
    if (slash != std::string::npos) name = server_name(op_.place.substr(0, slash), delimiter_) + delimiter_ + name;
    rename_to(name);
  }

  void move() {
    std::size_t slash = op_.place.rfind('/');
    std::string leaf = slash == std::string::npos ? op_.place : op_.place.substr(slash + 1);
    rename_to(op_.name.empty() ? leaf : server_name(op_.name, delimiter_) + delimiter_ + leaf);
  }

  void rename_to(const std::string& name) {
    std::string local = local_path(account_dir_, name, delimiter_);
    if (local.empty()) return refuse("that name cannot be used: " + name);
    // Recorded first: a kill once the server has renamed the folder would
    // else leave the old folder, journal and all, to be pruned.
    const std::string record = account_dir_ + std::string(kRenaming);
    std::string text = place_ + "\n" + name + "\n";
    for (const std::string& subscribed : subscribed_)
      if (!renamed_path(subscribed, place_, name, std::string_view(&delimiter_, 1)).empty()) text += subscribed + "\n";
    if (std::string refusal = write_durably(record, text); !refusal.empty()) return refuse(op_.place + ": " + refusal);
    int ok = link_.is_jmap() ? qh_jmap_rename(link_.jmap, place_.c_str(), name.c_str(), status_.text, Status::size)
                             : qh_imap_rename(link_.imap, place_.c_str(), name.c_str(), status_.text, Status::size);
    if (!check(ok, place_)) {
      // Without the server's answer the rename may have been made: the next
      // check finds out from the server's list.
      if (!unanswered(status_.view())) fs::remove(record);
      return;
    }
    rename_locally(account_dir_, place_, name, delimiter_);
    carry_subscriptions(link_, subscribed_, place_, name, delimiter_);
    // Kept till the subscriptions followed: else the folders below would be
    // taken for unsubscribed ones and emptied.
    if (alive(link_)) fs::remove(record);
    channel_.put("*\t" + qh::clean(name));
  }

  bool on_server(const std::string& name) const {
    std::string_view list = list_;
    while (!list.empty()) {
      std::size_t end = list.find('\n');
      std::string_view line = list.substr(0, end);
      list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
      if (line.size() > 4 && line.substr(4) == name) return true;
    }
    return false;
  }

  // Only the journal knows such a folder: it goes with its marker, and the
  // server never hears of it.
  void remove_unmade(const std::vector<std::string>& makes) {
    // A folder never made here holds nothing: only its request goes.
    bool holds = false;
    for (const char* sub : {"/cur", "/new"}) {
      std::error_code ec;
      holds = holds || (exists(local_ + sub) && !fs::is_empty(local_ + sub, ec));
    }
    std::error_code ec;
    if (holds || (exists(local_ + ".sbd") && !fs::is_empty(local_ + ".sbd", ec)))
      return refuse(op_.place + ": not yet made on the server; kept here for the messages in it: move them away");
    if (exists(local_) && !fs::is_symlink(fs::symlink_status(local_)) && !prune::only_mail(local_))
      return refuse(op_.place + ": kept here for the files in it that are not mail");
    for (const std::string& marker : makes) fs::remove(marker);
    if (exists(local_ + ".sbd")) fs::remove(local_ + ".sbd");
    if (exists(local_)) prune::remove_folder(local_);
  }

  void remove() {
    if (!on_server(place_)) {
      if (std::vector<std::string> makes = pending_makes(account_dir_, place_); !makes.empty()) return remove_unmade(makes);
    }
    int ok = link_.is_jmap() ? qh_jmap_delete(link_.jmap, place_.c_str(), status_.text, Status::size)
                             : qh_imap_delete(link_.imap, place_.c_str(), status_.text, Status::size);
    // Its subfolders are left to the next synchronisation's pruning.
    if (!check(ok, place_) || !exists(local_)) return;
    // A link goes alone, whatever it leads to.
    if (fs::is_symlink(fs::symlink_status(local_)) || prune::only_mail(local_))
      prune::remove_folder(local_);
    else
      refuse(op_.place + ": kept here for the files in it that are not mail");
  }

  void subscription(bool on) {
    // A server without subscriptions shows every mailbox; once one is
    // unsubscribed, only the subscribed ones would still be shown.
    if (!on && subscribed_.empty())
      for (const std::string& name : selectable(list_))
        if (name != place_) subscribe(name, true);
    int ok = link_.is_jmap() ? qh_jmap_subscribe(link_.jmap, place_.c_str(), on ? 1 : 0, status_.text, Status::size)
                             : qh_imap_subscribe(link_.imap, place_.c_str(), on ? 1 : 0, status_.text, Status::size);
    if (!check(ok, place_) || !exists(local_)) return;
    std::string marker = local_ + std::string(unsubscribed);
    if (!on) {
      if (!exists(marker)) create_marker(marker);
    } else if (!exists(marker)) {
      mail_log::write("subscribe: nessun segno in " + local_);
    } else if (std::string refusal = mail_boxes::refused(marker, false); !refusal.empty()) {
      // Only the marker the engine made goes; a link there is someone else's.
      refuse(op_.place + ": " + refusal);
    } else {
      fs::remove(marker);
      mail_log::write("subscribe: segno tolto in " + local_);
    }
  }

  static void create_marker(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  }

  const Link& link_;
  qh::Channel& channel_;
  const Operation& op_;
  const std::string& account_dir_;
  const std::string& list_;
  const std::string& trash_;
  char delimiter_;
  std::string place_;  // the server name of the place
  std::string local_;  // its folder
  std::set<std::string> subscribed_;
  Status status_;
};

}  // namespace

bool finish_rename(const Link& link, qh::Channel& channel, const std::string& shown, const std::string& account_dir,
                   const std::string& list) {
  const std::string record = account_dir + std::string(kRenaming);
  const char delimiter = list.empty() ? '/' : list[0];
  std::string refusal;
  std::optional<Renaming> renaming = read_renaming(record, delimiter, refusal);
  if (!renaming && refusal.empty()) return true;
  // A record not of ours may stand for a rename the server made: pruning on
  // the server's list would then take the folder, journal and all.
  if (!renaming) {
    channel.put("!\t" + qh::clean(shown) + ": " + qh::clean(refusal) + "; no folder is pruned while it is there");
    return false;
  }
  const std::set<std::string> listed = selectable(list);
  auto local = [&](const std::string& name) { return exists(local_path(account_dir, name, delimiter)); };
  std::string from = renaming->from, to = renaming->to;
  // The server's list tells whether the rename was made; a record naming
  // the two the other way round is followed as the server and this tree
  // show it (the old folder here, the new one only there).
  if (!listed.count(to) && listed.count(from) && local(to) && !local(from)) {
    std::swap(from, to);
    renaming->subscribed.reset();  // of the other folder: the server's own are taken
    channel.put("!\t" + qh::clean(shown) + ": " + qh::clean(from) + " is " + qh::clean(to) +
                " on the server, the other way round from the record of its rename: the folder follows the server");
  }
  if (listed.count(to) && !listed.count(from)) {
    rename_locally(account_dir, from, to, delimiter);
    // The subscriptions as they stood before the rename: a server may have
    // dropped them with it. An older engine's record holds none.
    carry_subscriptions(link, renaming->subscribed ? *renaming->subscribed : subscribed_names(link), from, to,
                        delimiter);
    if (!alive(link)) return true;
  }
  fs::remove(record);
  return true;
}

void server_op(const Link& link, qh::Channel& channel, const Operation& op, const std::string& account_dir,
               const std::string& list, const std::string& trash) {
  ServerOp(link, channel, op, account_dir, list, trash).run();
}

}  // namespace mail_imap
