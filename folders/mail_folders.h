#pragma once
// The folder tree: where the mail root is, the scan that turns its
// directories into folder rows, the locked store of those rows, the host's
// queries about them and the operations on folders of the Local tree.
//
// A folder row number stays valid for the life of the engine: a folder that
// vanishes keeps its number with an empty path, and one that comes back
// under the same directory gets its old number again. Other modules name a
// folder by its row or by path_of(row); everything here is safe to call from
// any thread, though only the host's thread scans and changes folders.
//
// Paths are plain texts built as root + "/" + name; they are compared byte
// for byte and never normalised.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mail_folders {

// ---- Lifecycle (library load and unload, engine start-up) ----

// Creates the empty folder store.
void init();
// Empties the folder store; it stays usable (and empty) afterwards.
void clean();
// The start-up scan: the same as rescan().
int scan();

// ---- Mail root and scan ----

// The mail root, worked out afresh at every call: $QUILLHERON_MAIL when the
// variable exists (even empty), else $HOME (empty when unset) + "/Mail".
std::string root();

// Host callback 34. Creates the missing fixed folders Local/INBOX, Sent,
// Junk and Trash, lists the Local tree and every account directory, installs
// the rows and answers how many rows are new (0 after a failed scan, which
// leaves the store as it was). Symbolic links are never followed below the
// mail root and its Local directory.
int rescan() noexcept;

// Logs "ERR folders: " followed by `text`.
void report(std::string_view text);

// ---- Folder names (pure functions over bytes) ----

// The folder-name rule for folders, accounts and personalities: 1 to 200
// bytes, no leading ".", not "cur", "new" or "tmp", no ".sbd" ending, no "/",
// control byte or DEL.
bool safe(std::string_view name);
// IMAP modified UTF-7 decoded to UTF-8; the name unchanged when it is not
// valid modified UTF-7.
std::string decoded(std::string_view name);
// Display order: stems compared after Latin-1 lower-casing of each byte.
// Names whose lowered stems are equal compare equal.
bool before(std::string_view a, std::string_view b);
// The name without a final ".sbd".
std::string_view stem(std::string_view name);
bool ends_with(std::string_view text, std::string_view ending);
// Place of a stem in the Local tree's top level: INBOX 0, Sent 1, Junk 2,
// Trash 3, anything else 4; always 4 when `top` is false.
int rank(std::string_view stem_name, bool top);
// Value of a byte in the modified base64 alphabet, or -1.
int sextet(unsigned char byte);
// UTF-8 form of a code point up to 10FFFF hex.
std::string utf_8(std::uint32_t code_point);

// ---- Folder store ----

// One folder row. KEY identifies the row across scans; PATH is the Maildir
// directory, empty when the row holds no messages or has vanished.
struct Folder {
  std::string name;  // label shown to the user
  std::string path;
  std::int32_t depth = 0;
  std::string key;
};

// Every row ever installed, plus the display order of the last scan.
// Readers (the host and the search worker) share the lock; install excludes
// them.
class Store {
 public:
  // Merges a scan's rows: rows are matched by KEY and keep their numbers,
  // new keys are appended, rows the scan did not see lose their PATH.
  // Answers the number of rows appended.
  int install(std::vector<Folder> scanned);
  // True when 0 <= row < number of rows.
  bool has(int row) const;
  // A copy of the row's record; false for an absent row.
  bool item(int row, Folder& out) const;
  // The row shown at a display position, or -1 beyond the end.
  int at_position(int position) const;
  // Forgets every row (library unload).
  void clear();

 private:
  mutable std::shared_mutex lock_;
  std::vector<Folder> rows_;
  std::vector<int> shown_;
  std::unordered_map<std::string, int> by_key_;  // KEY to the first row holding it
};

// The engine's one folder store.
Store& store();

// ---- Queries ----

// The row's Maildir directory; empty for an absent row, a row without
// messages and a vanished row. Callable from any thread.
std::string path_of(int row);
// Whether a row KEY lies in the Local tree (Local itself included).
bool under_local(std::string_view key);

// Host callbacks; none of them touches the disk or logs.
// 35: the row at a display position, or -1.
int shown_at(int position) noexcept;
// 1: copies the row's label (cut at cap) and writes its depth; -1 for an
// absent row or a negative cap, with depth 0.
int folder_at(int row, int* depth, char* buf, int cap) noexcept;
// 41: 1 when the row holds a Maildir.
int has_box(int row) noexcept;
// 36: where subfolders of the row are made: 0 absent, 1 on disk (Local),
// 2 on the server.
int can_hold(int row) noexcept;
// 38: 0 the row may not change, 1 a Local folder changed by change_folder,
// 2 an account folder changed on the server.
int can_change(int row) noexcept;
// 42: account, TAB, inner path; -1 when absent or longer than cap (never cut).
int place(int row, char* buf, int cap) noexcept;

// ---- Local folder operations (the host rescans to see their result) ----

// 37: makes `name` below a Local row, as a Maildir when mailbox is non-zero,
// else as a subfolder directory only. 1 made, 0 the name exists, -1 refused
// or failed.
int make_folder(int parent, const char* name, int length, int mailbox) noexcept;
// 39: an empty name and a negative target delete the folder with its
// subfolders; a name renames it; an empty name and a target row move it
// below that row. 1 done, 0 the new name is taken, -1 refused or failed.
int change_folder(int row, const char* name, int length, int target) noexcept;

}  // namespace mail_folders
