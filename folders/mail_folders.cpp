// The mail root and the scan of its folder tree.

#include "folders/mail_folders.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <unordered_set>

#include "folders/mail_folders_disk.h"
#include "text/mail_log.h"

namespace mail_folders {
namespace {

// The folders made under Local when missing, each as a Maildir with the parts below. One that
// exists in any form, a link included, is left as it is.
constexpr std::string_view kFixedFolders[] = {"INBOX", "Sent", "Junk", "Trash"};
constexpr std::string_view kMaildirParts[] = {"cur", "new", "tmp"};
// Added to the label of a folder whose real directory holds the marker below. Any kind other than
// missing counts, so the marker may be a file, a directory or a link.
constexpr std::string_view kOffSuffix = " (unsubscribed)";
constexpr std::string_view kOffMarker = "/.quillheron-unsubscribed";
// An account directory with exactly this name moves to the front of the account list; the rest
// keep display order.
constexpr std::string_view kDominant = "Dominant";
// The highest value rank() answers; walk_level makes one pass per rank from 0 up to this.
constexpr int kLastRank = 4;

struct SpecialLabel {
  std::string_view directory;
  std::string_view label;
};
// These labels apply only to directories at the top of the Local tree. Every other name, and every
// account name, is shown through decoded().
constexpr SpecialLabel kSpecialLabels[] = {
    {"INBOX", "In"},
    {"Sent", "Out"},
    {"Entw&APw-rfe", "Drafts"},
    {"Gel&APY-scht", "Trash"},
    {"Spamverdacht", "Junk"},
    {"Gesendet", "Sent"},
};

// A failed test sets `failure` to the path and the system's message.
disk::Kind probe_or_fail(const std::string& path, std::string& failure) {
  int error = 0;
  disk::Kind kind = disk::probe(path, error);
  if (kind == disk::Kind::failed) failure = path + ": " + disk::error_text(error);
  return kind;
}

// Display order, with the raw bytes deciding between names that display
// order holds equal, so that every scan lists them alike.
void sort_names(std::vector<std::string>& names) {
  // Example: before() holds "inbox" and "INBOX" equal, so the bytes decide and "INBOX" comes
  // first, since 'I' is below 'i'. "Foo" likewise precedes "Foo.sbd".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (before(a, b)) return true;
    if (before(b, a)) return false;
    return a < b;
  });
}

std::string label_of(std::string_view name, bool top) {
  if (top) {
    for (const SpecialLabel& s : kSpecialLabels)
      if (s.directory == name) return std::string(s.label);
  }
  return decoded(name);
}

class Scan {
 public:
  explicit Scan(std::string r) : r_(std::move(r)) {}

  // False with `failure` set when the scan as a whole fails.
  bool run(std::string& failure) {
    // Missing fixed folders are made with make_dirs trusting local.size() bytes. Local itself may
    // therefore be a link, while every directory made inside it must be real.
    const std::string local = r_ + "/Local";
    for (std::string_view name : kFixedFolders) {
      std::string folder = local + "/" + std::string(name);
      disk::Kind kind = probe_or_fail(folder, failure);
      // A failed test aborts the whole scan.
      if (kind == disk::Kind::failed) return false;
      if (kind != disk::Kind::missing) continue;
      for (std::string_view part : kMaildirParts)
        if (!disk::make_dirs(folder + "/" + std::string(part), local.size(), failure)) return false;
    }
    // Local is the first row, at depth 0 with no Maildir path, and its tree follows it before any
    // account.
    walked_.push_back(Folder{"Local", "", 0, local});
    walk(local, 1, true, false);

    std::vector<std::string> names;
    // Listed as the text its accounts hang from, so that an empty root is "/".
    if (int error = disk::list_dirs(r_ + "/", true, names); error != 0) {
      failure = disk::error_text(error);
      return false;
    }
    // Local was walked above and is not an account.
    names.erase(std::remove(names.begin(), names.end(), "Local"), names.end());
    sort_names(names);
    auto dominant = std::find(names.begin(), names.end(), kDominant);
    // Rotating the range up to and including "Dominant" moves it to the front and shifts the names
    // before it back by one, keeping their order.
    if (dominant != names.end()) std::rotate(names.begin(), dominant, dominant + 1);
    // Any account that fails ends the scan, so rescan() installs nothing; failures inside walk()
    // only cut a level short.
    for (const std::string& name : names)
      if (!account(name, failure)) return false;
    return true;
  }

  std::vector<Folder>& rows() { return walked_; }

 private:
  bool account(const std::string& name, std::string& failure) {
    const std::string a = r_ + "/" + name;
    const std::string inbox = a + "/INBOX";
    // An account's INBOX is a Maildir only when both INBOX and INBOX/cur are real directories;
    // otherwise the account row has an empty path.
    bool has_inbox = false;
    disk::Kind kind = probe_or_fail(inbox, failure);
    if (kind == disk::Kind::failed) return false;
    if (kind == disk::Kind::directory) {
      kind = probe_or_fail(inbox + "/cur", failure);
      if (kind == disk::Kind::failed) return false;
      has_inbox = kind == disk::Kind::directory;
    }
    walked_.push_back(Folder{decoded(name), has_inbox ? inbox : "", 0, a});
    const std::string inbox_sbd = inbox + ".sbd";
    kind = probe_or_fail(inbox_sbd, failure);
    if (kind == disk::Kind::failed) return false;
    // Subfolders of INBOX are listed at depth 1 directly under the account row. The account's
    // other folders follow, with INBOX and INBOX.sbd skipped so nothing is listed twice.
    if (kind == disk::Kind::directory) walk(inbox_sbd, 1, false, false);
    walk(a, 1, false, true);
    return true;
  }

  // One directory level; its failures cost only the rest of this level.
  void walk(const std::string& d, int depth, bool top, bool skip_inbox) {
    std::string failure;
    try {
      // Failure texts and exceptions are both logged with the directory. Rows already pushed from
      // this level stay.
      if (!walk_level(d, depth, top, skip_inbox, failure)) report(d + ": " + failure);
    } catch (const std::exception& e) {
      report(d + ": " + e.what());
    }
  }

  bool walk_level(const std::string& d, int depth, bool top, bool skip_inbox, std::string& failure) {
    std::vector<std::string> dirs, links;
    // The Local directory may be a link the user made; nothing inside it is followed.
    if (int error = disk::list_dirs(d, top, dirs, &links); error != 0) {
      failure = disk::error_text(error);
      return false;
    }
    // Not shown, and the user is told why rather than left with a folder
    // that seems to have lost its messages.
    for (const std::string& name : links) report(d + "/" + name + " is a link, which is not followed: not shown");
    // Names of real directories, used to tell whether a stem such as "Foo" of "Foo.sbd" also
    // exists as a directory of its own.
    const std::unordered_set<std::string_view> real_dirs(dirs.begin(), dirs.end());
    std::vector<std::string> names;
    for (const std::string& name : dirs) {
      if (name == "cur" || name == "new" || name == "tmp") continue;
      if (skip_inbox && stem(name) == "INBOX") continue;
      names.push_back(name);
    }
    sort_names(names);
    const std::unordered_set<std::string_view> listed(names.begin(), names.end());

    // At the top level, INBOX, Sent, Junk and Trash come first in that order, then everything else
    // in display order. Below the top every name has rank 4, so only the last pass emits rows.
    for (int pass = 0; pass <= kLastRank; ++pass) {
      for (const std::string& name : names) {
        std::string_view x = stem(name);
        if (rank(x, top) != pass) continue;
        const std::string f = d + "/" + std::string(x);
        bool subfolders = x.size() != name.size();
        bool maildir = false;
        if (real_dirs.count(x) != 0) {
          disk::Kind kind = probe_or_fail(f + "/cur", failure);
          if (kind == disk::Kind::failed) return false;
          maildir = kind == disk::Kind::directory;
          if (kind == disk::Kind::other) report(f + "/cur is a link or not a directory: its messages are not shown");
        }
        // A plain directory becomes a row only as a Maildir without a sibling ".sbd". When "Foo"
        // and "Foo.sbd" both exist, one row is made, at "Foo.sbd", carrying the Maildir path of
        // "Foo". A directory without cur and without ".sbd" is dropped.
        if (!subfolders && (!maildir || listed.count(name + ".sbd") != 0)) continue;

        std::string label = label_of(x, top);
        if (real_dirs.count(x) != 0) {
          disk::Kind kind = probe_or_fail(f + std::string(kOffMarker), failure);
          if (kind == disk::Kind::failed) return false;
          if (kind != disk::Kind::missing) label += kOffSuffix;
        }
        // The key is the Maildir directory when there is one, otherwise the ".sbd" directory.
        walked_.push_back(Folder{std::move(label), maildir ? f : "", depth, maildir ? f : d + "/" + name});
        // Recursing right after the row is pushed places each folder's subfolders directly below
        // it, one level deeper.
        if (subfolders) walk(d + "/" + name, depth + 1, false, false);
      }
    }
    return true;
  }

  std::string r_;
  std::vector<Folder> walked_;
};

}  // namespace

std::string root() {
  if (const char* mail = std::getenv("QUILLHERON_MAIL")) return mail;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Mail";
}

void report(std::string_view text) {
  std::string line = "ERR folders: ";
  line += text;
  mail_log::write(line);
}

// r lives outside the try so the handlers can name the root. The nested try guards report(), since
// building its line may throw again.
int rescan() noexcept {
  std::string r;
  try {
    r = root();
    Scan scan(r);
    std::string failure;
    // A failed scan reaches return 0 without install, leaving the store as it was.
    if (scan.run(failure)) return store().install(std::move(scan.rows()));
    report(r + ": " + failure);
  } catch (const std::exception& e) {
    try {
      report(r + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return 0;
}

int scan() { return rescan(); }

void init() { store(); }

void clean() { store().clear(); }

}  // namespace mail_folders
