// The folder store and the queries that read it; nothing here touches the
// disk.

#include <mutex>

#include "engine/boundary.h"
#include "engine/no_destroy.h"
#include "folders/mail_folders.h"

namespace mail_folders {
namespace {

// Appended to root() to form the prefix of the local folder tree; under_local and can_change both
// build root() + kLocal.
constexpr std::string_view kLocal = "/Local";
// Folders directly under the local tree that can_change reports as 0: with root "/m",
// "/m/Local/Trash" gives 0 while "/m/Local/Work" gives 1.
constexpr std::string_view kFixed[] = {"/INBOX", "/Sent", "/Junk", "/Trash"};

enum class Sort { local, account_header, account_folder, elsewhere };

// Where a KEY lies relative to the mail root R.
Sort sort_of(std::string_view key, const std::string& r) {
  // The local test runs first, so a key under root()+"/Local" counts as local even though it also
  // lies under R.
  if (under_local(key)) return Sort::local;
  // R must be followed by '/' and at least one more character: with R "/m", both "/m" and "/mx/a"
  // are elsewhere, while "/m/a" is not.
  if (key.size() <= r.size() || key.substr(0, r.size()) != r || key[r.size()] != '/') return Sort::elsewhere;
  // One segment after R is an account header ("/m/Acct"); a further slash makes it an account
  // folder ("/m/Acct/Box").
  return key.find('/', r.size() + 1) == std::string_view::npos ? Sort::account_header : Sort::account_folder;
}

// Negative rows are refused before Store::item is asked, and item fills out only on success.
bool row_of(int row, Folder& out) { return row >= 0 && store().item(row, out); }

}  // namespace

// ---- Store ----

int Store::install(std::vector<Folder> scanned) {
  std::unique_lock guard(lock_);
  shown_.clear();
  int added = 0;
  for (Folder& f : scanned) {
    // A known key keeps its old row, so row numbers stay stable across installs; a new key gets
    // the next index. A key scanned twice overwrites its own row and appears twice in shown_.
    auto [found, is_new] = by_key_.try_emplace(f.key, static_cast<int>(rows_.size()));
    int row = found->second;
    if (is_new) {
      rows_.push_back(std::move(f));
      ++added;
    } else {
      rows_[static_cast<std::size_t>(row)] = std::move(f);
    }
    shown_.push_back(row);
  }
  // Rows missing from this scan stay in rows_ so their numbers remain valid, but their path is
  // cleared, so has_box then reports 0 for them.
  std::vector<bool> seen(rows_.size(), false);
  for (int row : shown_) seen[static_cast<std::size_t>(row)] = true;
  for (std::size_t row = 0; row < rows_.size(); ++row)
    if (!seen[row]) rows_[row].path.clear();
  // Counts only keys never seen before, not rows that were overwritten.
  return added;
}

bool Store::has(int row) const {
  std::shared_lock guard(lock_);
  return row >= 0 && static_cast<std::size_t>(row) < rows_.size();
}

bool Store::item(int row, Folder& out) const {
  std::shared_lock guard(lock_);
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return false;
  out = rows_[static_cast<std::size_t>(row)];
  return true;
}

// Maps a display position to a row; the -1 returned past the end is what ends the hosts' listing
// loops.
int Store::at_position(int position) const {
  std::shared_lock guard(lock_);
  if (position < 0 || static_cast<std::size_t>(position) >= shown_.size()) return -1;
  return shown_[static_cast<std::size_t>(position)];
}

void Store::clear() {
  std::unique_lock guard(lock_);
  rows_.clear();
  shown_.clear();
  by_key_.clear();
}

Store& store() {
  static qh::NoDestroy<Store> instance;
  return *instance;
}

// ---- Queries for other modules ----

std::string path_of(int row) {
  Folder f;
  // Empty both for an invalid row and for a row whose path install cleared.
  return row_of(row, f) ? f.path : std::string();
}

bool under_local(std::string_view key) {
  std::string local = root();
  local += kLocal;
  if (key.substr(0, local.size()) != local) return false;
  // The key must equal the local root or continue with '/' and at least one more character: for
  // root "/m", "/m/Local" and "/m/Local/A" qualify, but "/m/Local/" and "/m/Localx" do not.
  return key.size() == local.size() || (key[local.size()] == '/' && key.size() > local.size() + 1);
}

// ---- Host callbacks ----

int shown_at(int position) noexcept {
  return qh::guarded(-1, [&] { return store().at_position(position); });
}

int folder_at(int row, int* depth, char* buf, int cap) noexcept {
  return qh::guarded(-1, [&] {
    // Depth is zeroed first so that a failed lookup or copy leaves 0; it is set only after
    // copy_out succeeds.
    if (depth) *depth = 0;
    Folder f;
    if (!row_of(row, f)) return -1;
    int copied = qh::copy_out(f.name, buf, cap);
    if (copied >= 0 && depth) *depth = f.depth;
    return copied;
  });
}

int has_box(int row) noexcept {
  return qh::guarded(0, [&] { return path_of(row).empty() ? 0 : 1; });
}

int can_hold(int row) noexcept {
  return qh::guarded(0, [&] {
    Folder f;
    if (!row_of(row, f)) return 0;
    // 0 for no such row, 1 for a local folder, 2 for any other folder.
    return under_local(f.key) ? 1 : 2;
  });
}

int can_change(int row) noexcept {
  return qh::guarded(0, [&] {
    Folder f;
    if (!row_of(row, f)) return 0;
    std::string r = root();
    // 0 for the local root, its fixed folders, account headers and keys elsewhere; 1 for other
    // local folders; 2 for account folders.
    switch (sort_of(f.key, r)) {
      case Sort::local: {
        std::string local = r + std::string(kLocal);
        if (f.key == local) return 0;
        for (std::string_view fixed : kFixed)
          if (f.key == local + std::string(fixed)) return 0;
        return 1;
      }
      case Sort::account_folder:
        return 2;
      default:
        return 0;
    }
  });
}

int place(int row, char* buf, int cap) noexcept {
  return qh::guarded(-1, [&] {
    Folder f;
    if (!row_of(row, f)) return -1;
    std::string r = root();
    std::string_view key = f.key;
    // Only keys under R followed by '/' count; relative is then the rest of the key past that
    // slash.
    if (key.size() < r.size() + 1 || key.substr(0, r.size()) != r || key[r.size()] != '/') return -1;
    std::string_view relative = key.substr(r.size() + 1);
    std::string text;
    std::size_t slash = relative.find('/');
    if (slash == std::string_view::npos) {
      // An account header gives "Acct" followed by a tab; a deeper key gives "Acct", a tab, then
      // stem of the remainder.
      text = std::string(relative) + "\t";
    } else {
      std::string_view inner = relative.substr(slash + 1);
      text = std::string(relative.substr(0, slash)) + "\t" + std::string(stem(inner));
    }
    // Text longer than cap is refused whole rather than cut.
    if (cap < 0 || text.size() > static_cast<std::size_t>(cap)) return -1;
    return qh::copy_out(text, buf, cap);
  });
}

}  // namespace mail_folders
