#pragma once
// The message store: one cached box of messages per folder row, loaded from
// the folder's Maildir through its summary file, and the host callbacks that
// list, sort and look up those messages.
//
// Everything here runs on the host's thread, one call at a time; nothing is
// locked. The synchronisation worker renames and deletes files of account
// folders at the same time, so a message file is only ever put in place by
// renaming a complete, flushed file, and no rename ever replaces a file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mail_boxes {

// ---- Lifecycle (library load and unload) ----

// Empties the 4096 box slots and the sequence counter.
void init();
// Releases every cached box.
void clean();

// ---- Maildir files ----

// Copies min(cap, size) bytes of `text` into the host's buffer (no NUL) and
// answers the count; -1 for a negative capacity or a missing buffer.
int put(std::string_view text, char* buf, int cap);
// A new base name: seconds since 2000-01-01 00:00:00 local time, the process
// id and the store's sequence number, joined by dots, then ".quillheron".
std::string fresh_name();
// Writes `bytes` to `folder`/tmp/`name`, flushes it to disk and renames it to
// `folder`/cur/`name`. False when it is not there; then nothing is left in tmp.
bool stored(const std::string& folder, const std::string& name, std::string_view bytes);
// Renames without ever replacing an existing file (also not one that appears
// meanwhile). Equal paths answer true and touch nothing.
bool renamed(const std::string& old_path, const std::string& new_path);
// At most `limit` bytes from the start of the file; empty when it cannot be
// read.
std::string read_file(const std::string& path, std::size_t limit);
// The leading bytes of the file up to a little past the empty line that ends
// its header, at most 1 MiB; empty when it cannot be read.
std::string read_head(const std::string& path);
// The whole file, or nothing when it cannot be read whole (nothing logged).
std::optional<std::string> read_all(const std::string& path);
// Logs "ERR mailbox: " followed by the message.
void report(std::string_view message);

// The part of a file name before its first ":2,".
std::string_view base_of(std::string_view name);
// A message file's folder: the path without its last two components.
std::string_view maildir_of(std::string_view path);
// 1-based position of the last "/", 0 when there is none.
std::size_t last_slash(std::string_view path);
// The text after the last "/" (the whole path when there is none).
std::string_view file_part(std::string_view path);
// Without leading and trailing blanks (the space character only).
std::string_view trimmed(std::string_view text);
// LF, TAB and CR turned into blanks; same length.
std::string clean(std::string_view text);

inline constexpr std::size_t kHeadLimit = 1024 * 1024;   // read_head never reads more
inline constexpr std::size_t kHeadChunk = 16 * 1024;     // read_head's read size
inline constexpr std::size_t kBodyLimit = 1024 * 1024;   // what the message view reads

// ---- Message record ----

struct message {
  std::string PATH;     // folder + "/cur/" or "/new/" + file name
  std::string WHO;      // sender for display
  std::string SUBJECT;  // decoded subject
  std::string DATE;     // date for display, at most 40 bytes
  std::optional<std::string> WHO_KEY;      // set by set_keys
  std::optional<std::string> SUBJECT_KEY;  // set by set_keys
  std::int64_t MINUTES = 0;  // sort key of the Date field
  std::int32_t SIZE_K = 0;   // file size in KiB, rounded up
  char STATUS = ' ';         // status letter, see status_of
  std::int32_t PRIORITY = 3;  // 1 highest .. 5 lowest
  std::int32_t LABEL = 0;     // 0 none, 1..7
  std::int32_t JUNK = -1;     // junk percentage, -1 unknown
  bool ATTACHED = false;      // multipart/mixed
  bool GONE = false;          // the file has left the folder; the id stays
};

// The reply and forward prefixes that subject_key strips, in order.
inline constexpr std::string_view prefixes[] = {"re:", "fwd:", "fw:", "aw:", "wg:", "r:"};

// The list's status letter for a file name: 'Q' queued, 'D' draft, 'Z' being
// sent, 'S' sent, 'U' unread, 'R' replied, 'F' forwarded, ' ' read.
char status_of(std::string_view name, bool in_new);
// Bytes lower-cased by the Latin-1 rule (A-Z, C0-D6, D8-DE).
std::string lowered(std::string_view text);
// Lower-cased, trimmed, with leading reply and forward prefixes stripped.
std::string subject_key(std::string_view subject);
void set_keys(message& record);
// The record digested from the file's header; PATH, STATUS and the keys are
// left for the caller. Nothing when the file has gone (its size cannot be
// taken); then `failure`, when given, says why.
std::optional<message> parsed(const std::string& path, std::string* failure = nullptr);
// The junk percentage of an X-Bogosity value, -1 when it has none.
std::int32_t junk_of(std::string_view bogosity);

// ---- Summary file ----

inline constexpr std::string_view summary_name = "/.quillheron-summary";
inline constexpr std::string_view summary_head = "quillheron-summary 3";

// Summary entries by base name: the entry line of each, read into a record
// only when a file takes it. Keys and lines are views into texts the map
// holds itself (the summary file it was read from, or copies of other
// lines), and the index is one flat table, so reading a summary of many
// thousand lines costs no allocation per line.
class summary_map {
 public:
  // Keeps `text` for the life of the map and answers a view of it.
  std::string_view hold(std::string text);
  // The place of a base name's entry, or -1.
  std::ptrdiff_t slot_of(std::string_view base) const;
  // The same, trying `hint` first: files listed in the order of the summary
  // are found without a lookup.
  std::ptrdiff_t slot_of(std::string_view base, std::ptrdiff_t hint) const;
  std::size_t count(std::string_view base) const { return slot_of(base) < 0 ? 0 : 1; }
  // The record of the entry at a place, or of a base name (which must be
  // there).
  message record(std::ptrdiff_t slot) const;
  message at(std::string_view base) const;
  // Sets the entry line of a base name (a line that reads), replacing an
  // earlier one.
  void put(std::string_view base, std::string_view line);
  void erase(std::string_view base);
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Places run from 0 to slots() - 1; erased and replaced ones stay unused.
  std::size_t slots() const { return lines_.size(); }
  void clear();
  void reserve(std::size_t entries);

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::string_view key;
    std::uint32_t slot = kFree;
  };
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  std::size_t find(std::string_view key, std::uint64_t hash) const;
  // Moves every entry into a table of `size` places (a power of two).
  void rehash(std::size_t size);
  std::string_view keep(std::string_view text);

  std::string text_;
  std::deque<std::string> own_;
  std::vector<std::string_view> lines_;
  std::vector<std::string_view> keys_;  // by place; empty once replaced or erased
  std::vector<Entry> table_;            // open addressing, linear probing
  std::size_t used_ = 0;
};

// Reads an entry line into a record; false when a field does not read.
bool entry_of(std::string_view line, message& record);

// Fills `map` from the folder's summary; answers the lines read (the head
// line and a last line without LF included), 0 for a missing summary or one
// of another format.
int read_summary(const std::string& folder, summary_map& map);
// Applies one summary line (without its LF).
void take_line(std::string_view line, summary_map& map);
// The entry line of a record under a base name, without LF.
std::string entry_line(std::string_view base, const message& record);
// Rewrites the folder's summary from the records, in id order.
void write_summary(const std::string& folder, const std::vector<message>& messages);
// Appends the line to the folder's summary when the summary exists.
void append_summary(const std::string& folder, std::string_view line);
// Appends the record's entry line to the summary of its folder.
void remember(const message& record);
// Appends the forget line of the record's base name to its folder's summary.
void forget(const message& record);

// ---- Box cache (host callbacks) ----

inline constexpr int kSlots = 4096;

struct box {
  std::vector<message> messages;  // message id = 1-based position
  std::optional<std::vector<std::int32_t>> order;  // ids shown in rows; set by commit
  std::int64_t total_k = 0;
};

// The cached box of a folder row, or null.
box* cached(int folder);

// 2: loads the folder (or refreshes its cached box), writes its size in KiB
// and answers the number of shown rows; -1 (size 0) on failure.
int open(int folder, std::int64_t* size_kib) noexcept;
// 10: shows every message that is not gone, in id order.
void commit(int folder) noexcept;
// 33: catches up with the folder's directories; answers the changes found.
int absorb(int folder) noexcept;
// 40: drops the cached box; answers 0.
int forget(int folder) noexcept;
// 22: the highest message id (gone ones count); 0 when not cached.
int last_id(int folder) noexcept;
// 7: the id shown in a row; 1 on failure.
int id_of(int folder, int row) noexcept;
// 8: the first row showing the id; 0 when none (or on failure).
int row_of(int folder, int id) noexcept;
// 26: the id of the first message present with that base name, or -1.
int id_named(int folder, const char* base_name, int length) noexcept;
// 52: unread message files in the folder's cur and new, from the disk.
int unread(int folder) noexcept;

// ---- Sorting and cells (host callbacks) ----

// The unread mark of the status column.
inline constexpr std::string_view bullet = "\xE2\x80\xA2";

// 5: orders the shown rows by a column; equal keys by date, then id.
void sort(int folder, int column, int descending) noexcept;
// Whether message id a sorts before id b in the sort under way.
bool earlier(std::int32_t a, std::int32_t b);
// 3: copies the text of one cell.
int cell(int folder, int row, int column, char* buf, int cap) noexcept;
// The text of a column for a record.
std::string cell_text(const message& record, int column);

// ---- Message actions (host callbacks) ----
//
// Read state lives in the file name's flags, priority and label in header
// fields of the file. Every change to a message of an account folder goes to
// the change journal (mail_pending), which decides what an account folder is.

// Files larger than this are never rewritten (they are held whole in memory).
inline constexpr std::int64_t kRewriteLimit = 268'435'456;

// 6: marks the message of a row read (non-zero) or unread by its S flag; a
// file in new moves to cur. The rows are not rebuilt.
void mark_read(int folder, int row, int read) noexcept;
// 13: sets X-Priority (1 to 5; 3 removes the field). Others change nothing.
void set_priority(int folder, int row, int priority) noexcept;
// 14: sets X-QuillHeron-Label (0 to 7; 0 removes the field).
void set_label(int folder, int row, int label) noexcept;
// 9: moves message `id` (not a row) into the target folder's cur, keeping its
// name; 1 moved, 0 not. Neither box's rows are rebuilt.
int move(int folder, int id, int target) noexcept;
// 11: deletes every message file of the folder; answers how many went.
int empty(int folder) noexcept;

// Replaces every header field `name` (lower case, no colon) of the file by
// `line` (a whole field line without line end; empty: the field only goes),
// written through the folder's tmp and flushed; the body stays byte for
// byte. False, with the file as it was, when that could not be done.
bool rewritten(const std::string& path, std::string_view name, std::string_view line);
// Renames message `id` of `messages`, its first flag `old_letter` turned into
// `new_letter`, into cur; answers the new path, empty when nothing changed.
std::string reflagged(std::vector<message>& messages, int id, char old_letter, char new_letter);

// ---- Message view (host callbacks) ----
//
// Texts of one message for the host: callback 4 names it by row, the others
// by message id. Each answers the bytes copied (cut at the capacity), 0 on
// failure.

// Whole-file texts are never made of a larger file.
inline constexpr std::int64_t kWholeLimit = 67'108'864;

// 4: status line, Date, From, To, Subject, an empty line, the readable text.
int message_body(int folder, int row, char* buf, int cap) noexcept;
// 16: display name, TAB, address of the From field.
int sender(int folder, int id, char* buf, int cap) noexcept;
// 18: one header field (name as the host gives it), decoded.
int header_of(int folder, int id, const char* field, char* buf, int cap) noexcept;
// 51: the message file's path, also of a message that has gone.
int path_of(int folder, int id, char* buf, int cap) noexcept;
// Texts made from the whole file:
// 15: the status of opening it, then its decrypted text.
int decrypt(int folder, int id, char* buf, int cap) noexcept;
// 17: the key it carries.
int key_of(int folder, int id, char* buf, int cap) noexcept;
// 19: its plain text, else its HTML made text.
int plain_of(int folder, int id, char* buf, int cap) noexcept;
// 48: its HTML source.
int html_of(int folder, int id, char* buf, int cap) noexcept;
// 50: its attachment list (name NUL size NUL content, one after another).
int attachments_of(int folder, int id, char* buf, int cap) noexcept;
// 49: its inline-image list (id NUL size NUL content, one after another).
int images_of(int folder, int id, char* buf, int cap) noexcept;
// Copies `transform` of the whole file of message `id`; a file over
// kWholeLimit gets "The message is too large for this" instead.
int with_whole(int folder, int id, char* buf, int cap, std::string (*transform)(std::string_view)) noexcept;

}  // namespace mail_boxes
