#include "sync/mail_imap_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/worker.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"
#include "text/mail_header.h"

namespace mail_imap {
namespace {

namespace fs = std::filesystem;

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && !is_dir(path)) throw fs::filesystem_error("cannot create " + path, path, ec);
}

// Subdirectories of `dir` (never links) whose names do not begin with ".".
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_directory() || entry.is_symlink()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string_view base_of(std::string_view name) { return name.substr(0, name.find(":2,")); }

// A message moved into `folder` locally that its journal still has to upload,
// or whose upload is under way (its record names it). The marker keeps the
// name the file had then; reading the message renames it, so it is found
// again by its base name.
std::vector<std::string> unsent_names(const std::string& folder) {
  std::vector<std::string> names = upload::named_files(folder);
  for (const std::string& marker : pending_files(folder))
    if (marker.ends_with(".append"))
      names.push_back(read_file(folder + std::string(pending_dir) + "/" + marker).value_or(std::string()));
  return names;
}

bool holds_unsent(const std::string& folder) {
  std::vector<std::string> names = unsent_names(folder);
  std::set<std::string> bases;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (exists(folder + "/cur/" + name)) return true;
    bases.emplace(base_of(name));
  }
  if (bases.empty() || !is_dir(folder + "/cur")) return false;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder + "/cur"))
    if (bases.count(std::string(base_of(entry.path().filename().string())))) return true;
  return false;
}

// The entries of a folder's own directory that the engine makes beside its
// Maildir (journal, summary, text cache, upload records, markers).
constexpr std::string_view kEngineFiles = ".quillheron-";

bool empty_dir(const std::string& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

// A folder being removed is first renamed to this prefix and its name, in
// the directory holding it: one step on disk. A kill while its files go then
// leaves no half folder that would pass for someone else's, only this, which
// the next sweep finishes.
constexpr std::string_view kRemoving = ".quillheron-removing-";

// Finishes the removals that a kill cut short in `dir`.
void finish_removals(const prune::Account& account, const std::string& dir) {
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kRemoving)) continue;
    if (entry.is_directory() && !entry.is_symlink()) left.push_back(std::move(name));
    else account.put("!\t" + account.personality + ": " + qh::clean(mail_boxes::refused(dir + "/" + name, true)));
  }
  for (const std::string& name : left) {
    fs::remove_all(dir + "/" + name);
    std::string folder = dir + "/" + name.substr(kRemoving.size());
    std::string_view relative = std::string_view(folder).substr(account.directory.size() + 1);
    account.put("-\t" + account.personality + "\t" + qh::clean(relative));
  }
}

// The message files of `folder`/cur whose base name is `base`.
std::vector<std::string> copies_of(const std::string& folder, std::string_view base) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder + "/cur", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (base_of(name) == base) names.push_back(std::move(name));
  }
  return names;
}

std::string relative_of(const prune::Account& account, std::string_view folder) {
  return qh::clean(folder.substr(std::min(folder.size(), account.directory.size() + 1)));
}

// The message of the copy `name` in `dest`, whose move `marker` of the gone
// `folder` journals, moved on the server from where it is now; the copy
// then bears the name the server gave it there, and a read mark the user
// journalled goes with it.
bool relocated(const prune::Account& account, const std::string& folder, const std::string& marker,
               const std::string& dest, const std::string& name) {
  if (!account.relocate) return false;
  std::optional<std::string> arrived = account.relocate(dest + "/cur/" + name, dest);
  if (!arrived) return false;
  std::string path = dest + "/cur/" + name;
  std::string now = arrived->empty() ? std::string() : *arrived + name.substr(base_of(name).size());
  // Unnamed, the copy goes: the next check fetches the message.
  if (now.empty() || ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dest + "/cur/" + now).c_str(),
                                 RENAME_NOREPLACE) != 0)
    fs::remove(path);
  std::string journal = folder + std::string(pending_dir) + "/", key = marker.substr(0, marker.rfind('.'));
  for (bool seen : {true, false}) {
    std::string mark = journal + key + (seen ? ".seen" : ".unseen");
    if (!exists(mark)) continue;
    if (!now.empty() && exists(dest + "/cur/" + now)) mail_pending::note_seen(dest + "/cur/" + now, seen);
    fs::remove(mark);
  }
  return true;
}

// The message of base name `base` in `folder`, by its subject and folder.
std::string message_named(const prune::Account& account, const std::string& folder, std::string_view base) {
  std::vector<std::string> copies = base.empty() ? std::vector<std::string>{} : copies_of(folder, base);
  std::string subject;
  if (!copies.empty()) {
    std::string text = read_file(folder + "/cur/" + copies.front()).value_or(std::string());
    subject = mail_header::decode_words(mail_header::field(text, "subject"));
  }
  std::string where = relative_of(account, folder);
  return subject.empty() ? "a message of " + where : "\"" + qh::clean(subject) + "\" in " + where;
}

// The change a journal marker still owed the server, for a line that ends
// "... is gone from the server before ".
std::string owed(const prune::Account& account, const std::string& folder, const std::string& journal,
                 const std::string& marker) {
  std::string content = read_file(journal + marker).value_or(std::string());
  std::string_view op = std::string_view(marker).substr(marker.rfind('.') + 1);
  if (op == "seen" || op == "unseen" || op == "delete")
    return message_named(account, folder, content) + " was " +
           (op == "seen" ? "marked read" : op == "unseen" ? "marked unread" : "deleted") + " there";
  if (op == "move") {
    std::size_t lf = content.find('\n');
    std::string dest = content.substr(0, lf);
    std::string base = lf == std::string::npos ? std::string() : content.substr(lf + 1, content.find('\n', lf + 1) - lf - 1);
    return message_named(account, dest, base) + " was moved there from it";
  }
  if (op == "mkdir") return "its folder " + qh::clean(content) + " was made there";
  return "this change was made there: " + qh::clean(marker);
}

// A folder whose mailbox left the server goes with its journal: each change
// it still owed the server is named, and a message moved out of it stays
// where the user put it, to be sent there, since the server's copy went
// with the mailbox.
void settle_own(const prune::Account& account, const std::string& folder) {
  const std::string relative = relative_of(account, folder);
  const std::string journal = folder + std::string(pending_dir) + "/";
  for (const std::string& marker : pending_files(folder)) {
    if (marker.ends_with(".append")) continue;  // such a folder is kept
    if (!exists(journal + marker)) continue;    // carried with its message
    if (marker.ends_with(".move")) {
      std::string content = read_file(journal + marker).value_or(std::string());
      std::size_t lf = content.find('\n');
      std::string dest = content.substr(0, lf);
      std::string base = lf == std::string::npos ? std::string() : content.substr(lf + 1);
      std::vector<std::string> copies;
      if (!base.empty() && dest.starts_with(account.directory + "/")) copies = copies_of(dest, base);
      // Renamed by another client: the server holds the message there.
      if (!copies.empty() && relocated(account, folder, marker, dest, copies.front())) continue;
      if (!copies.empty() && mail_pending::note_copy(dest, copies.front())) {
        account.put("!\t" + account.personality + ": " + relative +
                    " is gone from the server before a message moved out of it got to " + relative_of(account, dest) +
                    "; it is kept there and sent to it");
        continue;
      }
    }
    account.put("!\t" + account.personality + ": " + relative + " is gone from the server before " +
                owed(account, folder, journal, marker));
  }
}

// Copies moved into `folder` whose moves the server never made go back to
// the folder they came from, where the server still has them.
void settle_moved_in(const prune::Account& account, const std::string& folder) {
  for (const std::string& origin : journalled_folders(account.directory)) {
    if (origin == folder) continue;
    const std::string journal = origin + std::string(pending_dir) + "/";
    for (const std::string& marker : pending_files(origin)) {
      if (!marker.ends_with(".move")) continue;
      std::string content = read_file(journal + marker).value_or(std::string());
      std::size_t lf = content.find('\n');
      if (lf == std::string::npos || content.substr(0, lf) != folder) continue;
      std::string base = content.substr(lf + 1);
      std::vector<std::string> copies = copies_of(folder, base);
      if (base.empty() || copies.empty()) continue;  // the replay ends such a move
      const std::string& copy = copies.front();
      std::string home = mail_pending::server_base(base) + copy.substr(base.size());
      make_dirs(origin + "/cur");
      if (::renameat2(AT_FDCWD, (folder + "/cur/" + copy).c_str(), AT_FDCWD, (origin + "/cur/" + home).c_str(),
                      RENAME_NOREPLACE) != 0)
        throw fs::filesystem_error("cannot put back " + copy, origin, std::error_code(errno, std::generic_category()));
      // A read mark the user gave it meanwhile is in the origin's journal.
      fs::remove(journal + marker);
      account.put("!\t" + account.personality + ": " + relative_of(account, folder) +
                  " is gone from the server; a message moved there stays in " + relative_of(account, origin));
    }
  }
}

// A folder kept for the messages never sent to its gone mailbox: the
// moves out of it that the server can still make from where the mailbox's
// messages went (another client renamed it) are made, and the copies of
// the mailbox's messages go as they would with the folder, since they are
// wherever the server now holds them.
void settle_kept(const prune::Account& account, const std::string& folder) {
  settle_moved_in(account, folder);
  const std::string journal = folder + std::string(pending_dir) + "/";
  for (const std::string& marker : pending_files(folder)) {
    if (!marker.ends_with(".move")) continue;
    std::string content = read_file(journal + marker).value_or(std::string());
    std::size_t lf = content.find('\n');
    if (lf == std::string::npos || !content.starts_with(account.directory + "/")) continue;
    std::string dest = content.substr(0, lf), base = content.substr(lf + 1);
    std::vector<std::string> copies = copies_of(dest, base);
    if (!base.empty() && !copies.empty() && relocated(account, folder, marker, dest, copies.front()))
      fs::remove(journal + marker);
  }
  std::set<std::string> unsent;
  for (const std::string& name : unsent_names(folder)) unsent.emplace(base_of(name));
  std::vector<fs::path> copies;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder + "/cur")) {
    std::string name = entry.path().filename().string();
    if ((name.starts_with("imap.") || name.starts_with("jmap.")) && !unsent.count(std::string(base_of(name))))
      copies.push_back(entry.path());
  }
  for (const fs::path& copy : copies) fs::remove(copy);
}

}  // namespace

void mark_unsubscribed(const std::string& folder) {
  for (const char* part : {"/cur", "/new", "/tmp"}) make_dirs(folder + part);
  std::string marker = folder + std::string(unsubscribed);
  if (!exists(marker)) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create " + marker, marker, std::error_code(errno, std::generic_category()));
    if (fd >= 0) ::close(fd);
  }
  for (const char* prefix : {"imap.", "jmap."}) {
    std::vector<fs::path> copies;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder + "/cur"))
      if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    for (const fs::path& copy : copies) fs::remove(copy);
  }
}

namespace prune {

bool only_mail(const std::string& folder) {
  bool cur = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // A link at one of the engine's names is someone else's: the folder stays.
    if (name.starts_with(kEngineFiles) && !entry.is_symlink()) continue;
    if ((name != "cur" && name != "new" && name != "tmp") || entry.is_symlink() || !entry.is_directory()) return false;
    cur = cur || name == "cur";
    for (const fs::directory_entry& file : fs::directory_iterator(entry.path()))
      if (file.is_symlink() || !file.is_regular_file()) return false;
  }
  return cur;
}

void remove_folder(const std::string& folder) {
  std::size_t slash = folder.rfind('/');
  std::string removing = folder.substr(0, slash + 1) + std::string(kRemoving) + folder.substr(slash + 1);
  std::error_code failed;
  // Only a removal of ours left there goes first; anything else at that name
  // (a link, a file) is someone else's, and the folder is removed where it is.
  if (mail_boxes::refused(removing, true).empty()) fs::remove_all(removing);
  else failed = std::make_error_code(std::errc::file_exists);
  if (!failed) fs::rename(folder, removing, failed);
  // A name too long for the prefix is removed where it is.
  fs::remove_all(failed ? folder : removing);
}

int sweep(const Account& account, const std::string& dir) {
  finish_removals(account, dir);
  std::set<std::string> names;
  for (const std::string& name : subdirectories(dir)) {
    bool sbd = name.size() > 4 && name.ends_with(".sbd");
    names.insert(sbd ? name.substr(0, name.size() - 4) : name);
  }
  int kept = 0;
  for (const std::string& name : names) {
    std::string folder = dir + "/" + name;
    std::string below = folder + ".sbd";
    int kept_below = is_dir(below) ? sweep(account, below) : 0;
    if (account.server_set.count(folder)) {
      ++kept;
      continue;
    }
    std::string relative = qh::clean(std::string_view(folder).substr(account.directory.size() + 1));
    bool there = is_dir(folder);
    if (there && holds_unsent(folder)) {
      settle_kept(account, folder);
      account.put("!\t" + account.personality + ": " + relative +
                  " is gone from the server; kept here for the messages never sent to it: move them away");
      ++kept;
      continue;
    }
    if (there && !only_mail(folder)) {
      account.put("!\t" + account.personality + ": " + relative +
                  " is gone from the server; kept here for the files in it that are not mail");
      ++kept;
      continue;
    }
    if (there) {
      settle_moved_in(account, folder);
      settle_own(account, folder);
      remove_folder(folder);
      account.put("-\t" + account.personality + "\t" + relative);
    }
    if (kept_below > 0) {
      ++kept;
    } else if (is_dir(below)) {
      // Every folder below went: what is left there is no folder of the
      // account's, and stays with the directory holding it.
      if (empty_dir(below)) {
        fs::remove(below);
      } else {
        std::string shown = qh::clean(std::string_view(below).substr(account.directory.size() + 1));
        account.put("!\t" + account.personality + ": " + shown +
                    " is gone from the server; kept here for the files in it that are not mail");
        ++kept;
      }
    }
  }
  return kept;
}

}  // namespace prune
}  // namespace mail_imap
