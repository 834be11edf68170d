#pragma once
// The message store: one cached box of messages per folder row, loaded from
// the folder's Maildir through its summary file, and the host callbacks that
// list, sort and look up those messages.
//
// Everything here runs on the host's thread, one call at a time; nothing is
// locked. The synchronisation worker renames and deletes files of account
// folders at the same time, so a message file is only ever put in place by
// renaming a complete, flushed file, and no rename ever replaces a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// Seconds from 2000-01-01 00:00:00 local time to now, a half second rounding
// away from zero.
std::int64_t seconds_since_2000();
// Writes `bytes` to `folder`/tmp/`name`, flushes it to disk and renames it to
// `folder`/cur/`name`. False when it is not there; then nothing is left in tmp.
bool stored(const std::string& folder, const std::string& name, std::string_view bytes);
// Renames without ever replacing an existing file (also not one that appears
// meanwhile). Equal paths answer true and touch nothing. A failure is
// reported, or told in `failure` when one is given.
bool renamed(const std::string& old_path, const std::string& new_path, std::string* failure = nullptr);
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

// ---- Memory of large boxes ----

// Requests of kBulkPage bytes and more are aligned to it and advised to use
// huge pages: in a fresh process, touching new memory one small page at a
// time costs more than the rest of loading a large folder. Smaller ones come
// from the heap as usual.
inline constexpr std::size_t kBulkPage = 2 * 1024 * 1024;
void* bulk_allocate(std::size_t bytes);
void bulk_release(void* block, std::size_t bytes) noexcept;
// The size that bulk_allocate really provides for a request.
std::size_t bulk_size(std::size_t bytes);

template <class T>
struct bulk_allocator {
  using value_type = T;
  bulk_allocator() = default;
  template <class U>
  bulk_allocator(const bulk_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(bulk_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { bulk_release(p, n * sizeof(T)); }
  friend bool operator==(const bulk_allocator&, const bulk_allocator&) { return true; }
};

// One block of bulk memory, released with it.
class bulk_bytes {
 public:
  explicit bulk_bytes(std::size_t size) : size_(bulk_size(size)), data_(static_cast<char*>(bulk_allocate(size_))) {}
  ~bulk_bytes() {
    if (data_ != nullptr) bulk_release(data_, size_);
  }
  bulk_bytes(bulk_bytes&& other) noexcept : size_(other.size_), data_(other.data_) { other.data_ = nullptr; }
  bulk_bytes& operator=(bulk_bytes&& other) noexcept;
  bulk_bytes(const bulk_bytes&) = delete;
  bulk_bytes& operator=(const bulk_bytes&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  char* data_;
};

// ---- Texts of message records ----

// A text of a message record: a view of bytes that a text_store holds,
// normally the store of the record's box, which keeps them as long as the
// box lives. Only a store makes one, so a record never refers to a string
// that goes away before it.
class text {
 public:
  text() = default;
  operator std::string_view() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // A part of the text, which lives as long as the text.
  text substr(std::size_t pos, std::size_t count = std::string_view::npos) const {
    return text(bytes_.substr(pos, count));
  }
  friend bool operator==(const text& a, std::string_view b) { return a.bytes_ == b; }

 private:
  friend class text_store;
  explicit text(std::string_view bytes) : bytes_(bytes.data() != nullptr ? bytes : std::string_view("", 0)) {}
  // Never null, so a text always reads as a text (a sort key, say).
  std::string_view bytes_{"", 0};
};

// The bytes of many texts in a few large blocks. Bytes are only ever added,
// never moved or freed before the store goes, so a text stays valid; a
// record whose text changes (a renamed file) gets new bytes.
class text_store {
 public:
  text_store() = default;
  text_store(text_store&&) noexcept = default;
  text_store& operator=(text_store&&) noexcept = default;

  // A copy of the pieces, one after another.
  text hold(std::initializer_list<std::string_view> pieces);
  text hold(std::string_view bytes) { return hold({bytes}); }
  // A copy of the bytes, each one replaced by its entry in `table`.
  text hold(std::string_view bytes, const std::array<unsigned char, 256>& table);
  // The bytes as a text of this store: themselves when the store holds
  // them already, else a copy.
  text held(std::string_view bytes);
  // `size` bytes of a block of their own for the caller to fill; held from
  // then on.
  std::span<char> room(std::size_t size);
  // Keeps everything that `other` holds for as long as this store lives.
  void take(text_store&& other);
  void clear();

 private:
  bool holds(std::string_view bytes) const;
  // `size` bytes (at least one) at the end of the block that hold() fills.
  char* claim(std::size_t size);
  std::vector<bulk_bytes> blocks_;
  // The block that hold() fills, and how much of it is used.
  std::size_t current_ = SIZE_MAX;
  std::size_t used_ = 0;
};

// ---- Message record ----

struct message {
  text PATH;     // folder + "/cur/" or "/new/" + file name
  text WHO;      // sender for display
  text SUBJECT;  // decoded subject
  text DATE;     // date for display, at most 40 bytes
  std::optional<text> WHO_KEY;      // set by set_keys
  std::optional<text> SUBJECT_KEY;  // set by set_keys
  std::int64_t MINUTES = 0;  // sort key of the Date field
  std::int32_t SIZE_K = 0;   // file size in KiB, rounded up
  char STATUS = ' ';         // status letter, see status_of
  std::int32_t PRIORITY = 3;  // 1 highest .. 5 lowest
  std::int32_t LABEL = 0;     // 0 none, 1..7
  std::int32_t JUNK = -1;     // junk percentage, -1 unknown
  bool ATTACHED = false;      // multipart/mixed
  bool GONE = false;          // the file has left the folder; the id stays
};

// The record with every text held again by `texts` (for a record that
// enters another box).
message copied_into(const message& record, text_store& texts);

// The reply and forward prefixes that subject_key strips, in order.
inline constexpr std::string_view prefixes[] = {"re:", "fwd:", "fw:", "aw:", "wg:", "r:"};

// The list's status letter for a file name: 'Q' queued, 'D' draft, 'Z' being
// sent, 'S' sent, 'U' unread, 'R' replied, 'F' forwarded, ' ' read.
char status_of(std::string_view name, bool in_new);
// Bytes lower-cased by the Latin-1 rule (A-Z, C0-D6, D8-DE).
std::string lowered(std::string_view text);
// Lower-cased, trimmed, with leading reply and forward prefixes stripped.
std::string subject_key(std::string_view subject);
// Sets the record's sort keys; a key that differs from its text is held by
// `texts`.
void set_keys(message& record, text_store& texts);
// The record digested from the file's header, its texts held by `texts`;
// PATH, STATUS and the keys are left for the caller. Nothing when the file
// has gone (its size cannot be taken); then `failure`, when given, says why.
std::optional<message> parsed(const std::string& path, text_store& texts, std::string* failure = nullptr);
// The junk percentage of an X-Bogosity value, -1 when it has none.
std::int32_t junk_of(std::string_view bogosity);

// ---- Summary file ----

inline constexpr std::string_view summary_name = "/.quillheron-summary";
inline constexpr std::string_view summary_head = "quillheron-summary 4";
// The head of summaries written while a From value that was one encoded word
// was shown decoded: their entries whose sender holds an '@' (which might
// read as an address it only decoded to) are read again from their files.
inline constexpr std::string_view summary_head_3 = "quillheron-summary 3";

// An entry line of a summary, read once: its numbers, and where its texts
// stand in it.
struct summary_entry {
  text line;                   // the whole line, held by the map's store
  std::uint32_t key_size = 0;  // the base name: the line's first key_size bytes
  std::uint32_t date_at = 0;   // where the DATE field begins
  std::int64_t minutes = 0;
  std::int32_t size_k = 0;
  std::int8_t priority = 0;  // 0 once replaced or erased
  std::int8_t label = 0;
  std::int8_t junk = -1;
  bool attached = false;
  std::string_view key() const { return line.view().substr(0, key_size); }
};

// Summary entries by base name, each read into a record only when a file
// takes it. Lines are views into the map's own store (the summary file it
// was read from, or copies of other lines), and the index is one flat
// table, so reading a summary of many thousand lines costs no allocation
// per line. The records it gives hold views into that store.
class summary_map {
 public:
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
  // Sets the entry of its base name, replacing an earlier one; its line
  // must be held by texts().
  void put(const summary_entry& entry);
  void erase(std::string_view base);
  // The same, kept until settle() (or the next put or erase) applies it:
  // putting many entries together hides the wait for memory.
  void put_later(const summary_entry& entry);
  void settle();
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Room for this many entries, so that putting them moves none; the index
  // grows with the entries that come.
  void reserve(std::size_t entries);
  void clear();
  // The bytes that the lines and the records' texts are views of.
  text_store& texts() { return texts_; }

 private:
  struct Place {
    std::uint32_t slot = kFree;
    std::uint32_t hash = 0;
  };
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  static std::uint32_t hash_of(std::string_view key);
  std::size_t find(std::string_view key, std::uint32_t hash) const;
  // Indexes entries_[slot], already there, under its key.
  void place(std::uint32_t slot, std::uint32_t hash);
  void erase(std::string_view base, std::uint32_t hash);
  // Moves every entry into a table of `size` places (a power of two).
  void rehash(std::size_t size);

  text_store texts_;
  std::vector<summary_entry, bulk_allocator<summary_entry>> entries_;
  std::vector<Place, bulk_allocator<Place>> table_;  // open addressing, linear probing
  std::size_t used_ = 0;
  std::size_t settled_ = 0;  // entries_ before this are indexed
};

// Fills `map` from the folder's summary; answers the lines read (the head
// line and a last line without LF included), 0 for a missing summary or one
// of another format.
int read_summary(const std::string& folder, summary_map& map);
// Applies one summary line (without its LF), at once or, with `later`, when
// the map is next settled.
void take_line(std::string_view line, summary_map& map, bool later = false);
// The entry line of a record under a base name, without LF.
std::string entry_line(std::string_view base, const message& record);
// Rewrites the folder's summary from the records, in id order.
void write_summary(const std::string& folder, std::span<const message> messages);
// Appends the line to the folder's summary when the summary exists.
void append_summary(const std::string& folder, std::string_view line);
// Appends the record's entry line to the summary of its folder.
void remember(const message& record);
// Appends the forget line of the record's base name to its folder's summary.
void forget(const message& record);

// ---- Box cache (host callbacks) ----

inline constexpr int kSlots = 4096;

using message_list = std::vector<message, bulk_allocator<message>>;

struct box {
  text_store texts;        // the bytes of its records' texts
  message_list messages;  // message id = 1-based position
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
// Renames message `id` of the box, its first flag `old_letter` turned into
// `new_letter`, into cur; answers the new path, empty when nothing changed
// (reported, or told in `failure` when one is given).
std::string reflagged(box& b, int id, char old_letter, char new_letter, std::string* failure = nullptr);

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
// 20: the composer's sheet of it; the draft's attachment list only for a
// draft the engine made.
int sheet_of(int folder, int id, char* buf, int cap) noexcept;
// 49: its inline-image list (id NUL size NUL content, one after another).
int images_of(int folder, int id, char* buf, int cap) noexcept;
// Copies `transform` of the whole file of message `id`; a file over
// kWholeLimit gets "The message is too large for this" instead.
int with_whole(int folder, int id, char* buf, int cap, std::string (*transform)(std::string_view)) noexcept;

// ---- Out queue (host callbacks) ----
//
// The Out folder keeps drafts (flags DS), queued messages (Sq), messages
// claimed for sending (Sz) and sent ones (Ss).

// A claim is made only while more than this many bytes of the buffer are free.
inline constexpr int kClaimRoom = 8192;

// 21: stores the built message in the Out folder as a draft or queued, and
// answers its id; minus the length of a refusal copied into the buffer; 0
// after any other failure (then nothing is stored when it could be known
// before).
int compose(int out_folder, const char* sheet, int sheet_len, const char* html, int html_len, int queue,
            int encrypt, int sign, int mode, int source_folder, int source_id, int replaced_draft, char* buf,
            int cap) noexcept;
// 27: claims queued messages (q becomes z) and writes their job lines.
int claim_queued(int out_folder, char* buf, int cap) noexcept;
// 28: marks a claimed message sent, or queues it again; files the copy of a
// sent reply that asked for one.
void send_done(int out_folder, int id, int sent) noexcept;
// 47: queues what was sent for the Sent mailbox of the account directory
// `personality`; answers 0.
int queue_sent(int folder, int id, const char* personality, int len) noexcept;

}  // namespace mail_boxes
