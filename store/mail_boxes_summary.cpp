// The per-folder summary file: the list fields of every message by base
// name, so that a folder loads without opening its message files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

constexpr int kMaxTabs = 9;
constexpr std::size_t kWritePiece = 256 * 1024;

template <class T>
bool decimal(std::string_view field, T& out) {
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
  return error == std::errc() && end == field.data() + field.size() && !field.empty();
}

template <class T>
bool decimal_in(std::string_view field, T low, T high, T& out) {
  return decimal(field, out) && out >= low && out <= high;
}

std::string errno_text(int error) { return std::string("file: ") + std::strerror(error); }

// A base name holding a line break or a TAB would split its entry line and
// so could make another message's entry: such a file gets none, and its
// header is read at every load instead.
bool fits_a_line(std::string_view base) { return base.find_first_of("\n\t") == std::string_view::npos; }

// The positions of the first TABs of a line, at most `max` of them, into
// `at` (when given); answers how many were found. A summary has a line per
// message, so this looks at sixteen bytes at a time where it can.
std::size_t find_tabs(std::string_view line, std::size_t* at, std::size_t max) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  for (; i + 16 <= line.size() && count < max; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, tab)));
    for (; mask != 0 && count < max; mask &= mask - 1) {
      if (at != nullptr) at[count] = i + static_cast<std::size_t>(__builtin_ctz(mask));
      ++count;
    }
  }
#endif
  for (; i < line.size() && count < max; ++i) {
    if (line[i] != '\t') continue;
    if (at != nullptr) at[count] = i;
    ++count;
  }
  return count;
}

// The first TABs of a line.
struct Tabs {
  std::array<std::size_t, kMaxTabs> at{};
  int count = 0;
};

// The length of the line that `text` begins with (up to its LF, or all of
// it), and the places of its first TABs: one look at each byte.
std::size_t scan_line(std::string_view text, Tabs& tabs) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf_byte = _mm_set1_epi8('\n'), tab_byte = _mm_set1_epi8('\t');
  for (; i + 16 <= text.size(); i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf_byte)));
    auto tab = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, tab_byte)));
    if (lf != 0) tab &= (lf & (0u - lf)) - 1;  // only those before the LF
    for (; tab != 0 && tabs.count < kMaxTabs; tab &= tab - 1) {
      tabs.at[static_cast<std::size_t>(tabs.count++)] = i + static_cast<std::size_t>(__builtin_ctz(tab));
    }
    if (lf != 0) return i + static_cast<std::size_t>(__builtin_ctz(lf));
  }
#endif
  for (; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == '\t' && tabs.count < kMaxTabs) tabs.at[static_cast<std::size_t>(tabs.count++)] = i;
  }
  return i;
}

// How many LFs and TABs a text holds.
std::pair<std::size_t, std::size_t> count_lf_tab(std::string_view text) {
  std::size_t lf = 0, tab = 0, i = 0;
#if defined(__SSE2__)
  const __m128i lf_byte = _mm_set1_epi8('\n'), tab_byte = _mm_set1_epi8('\t'), zero = _mm_setzero_si128();
  // Each matching byte counts one down in its lane, for at most 255 rounds;
  // then the lanes are added up.
  auto total = [&](__m128i lanes) {
    __m128i sums = _mm_sad_epu8(_mm_sub_epi8(zero, lanes), zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  };
  while (i + 16 <= text.size()) {
    __m128i lfs = zero, tabs = zero;
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lfs = _mm_add_epi8(lfs, _mm_cmpeq_epi8(chunk, lf_byte));
      tabs = _mm_add_epi8(tabs, _mm_cmpeq_epi8(chunk, tab_byte));
    }
    lf += total(lfs);
    tab += total(tabs);
  }
#endif
  for (; i < text.size(); ++i) {
    lf += text[i] == '\n';
    tab += text[i] == '\t';
  }
  return {lf, tab};
}

}  // namespace

std::uint32_t summary_map::hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

std::size_t summary_map::find(std::string_view key, std::uint32_t hash) const {
  std::size_t mask = table_.size() - 1;
  std::size_t at = hash & mask;
  while (table_[at].slot != kFree && (table_[at].hash != hash || entries_[table_[at].slot].key() != key)) {
    at = (at + 1) & mask;
  }
  return at;
}

std::ptrdiff_t summary_map::slot_of(std::string_view base) const {
  if (table_.empty()) return -1;
  const Place& p = table_[find(base, hash_of(base))];
  return p.slot == kFree ? -1 : static_cast<std::ptrdiff_t>(p.slot);
}

std::ptrdiff_t summary_map::slot_of(std::string_view base, std::ptrdiff_t hint) const {
  if (hint >= 0 && static_cast<std::size_t>(hint) < entries_.size()) {
    const summary_entry& e = entries_[static_cast<std::size_t>(hint)];
    if (e.priority != 0 && e.key() == base) return hint;
  }
  return slot_of(base);
}

message summary_map::record(std::ptrdiff_t slot) const {
  const summary_entry& e = entries_.at(static_cast<std::size_t>(slot));
  message m;
  if (e.priority == 0) return m;
  m.SIZE_K = e.size_k;
  m.MINUTES = e.minutes;
  m.PRIORITY = e.priority;
  m.LABEL = e.label;
  m.JUNK = e.junk;
  m.ATTACHED = e.attached;
  // DATE, WHO and SUBJECT stand between the next three TABs.
  std::string_view rest = e.line.view().substr(e.date_at);
  std::array<std::size_t, 3> tabs{};
  std::size_t count = find_tabs(rest, tabs.data(), tabs.size());
  if (count < tabs.size()) tabs[count] = rest.size();
  m.DATE = e.line.substr(e.date_at, tabs[0]);
  m.WHO = e.line.substr(e.date_at + tabs[0] + 1, tabs[1] - tabs[0] - 1);
  m.SUBJECT = e.line.substr(e.date_at + tabs[1] + 1, tabs[2] - tabs[1] - 1);
  return m;
}

message summary_map::at(std::string_view base) const {
  std::ptrdiff_t slot = slot_of(base);
  if (slot < 0) throw std::out_of_range("summary_map::at");
  return record(slot);
}

void summary_map::rehash(std::size_t size) {
  std::vector<Place, bulk_allocator<Place>> old = std::move(table_);
  table_.assign(size, Place{});
  std::size_t mask = size - 1;
  for (const Place& p : old) {
    if (p.slot == kFree) continue;
    std::size_t at = p.hash & mask;
    while (table_[at].slot != kFree) at = (at + 1) & mask;
    table_[at] = p;
  }
}

void summary_map::place(std::uint32_t slot, std::uint32_t hash) {
  Place& p = table_[find(entries_[slot].key(), hash)];
  if (p.slot != kFree) {
    entries_[p.slot].priority = 0;
  } else {
    ++used_;
  }
  p = Place{slot, hash};
}

void summary_map::put(const summary_entry& entry) {
  settle();
  // Grown as lines come, so a summary of empty lines reserves nothing.
  if (2 * (used_ + 1) > table_.size()) rehash(table_.empty() ? 16 : 2 * table_.size());
  entries_.push_back(entry);
  place(static_cast<std::uint32_t>(entries_.size() - 1), hash_of(entry.key()));
  settled_ = entries_.size();
}

void summary_map::erase(std::string_view base) {
  settle();
  erase(base, hash_of(base));
}

void summary_map::erase(std::string_view base, std::uint32_t hash) {
  if (table_.empty()) return;
  std::size_t mask = table_.size() - 1;
  std::size_t hole = find(base, hash);
  if (table_[hole].slot == kFree) return;
  entries_[table_[hole].slot].priority = 0;
  // Shift later entries of the probe run back, so no lookup stops early.
  for (std::size_t at = (hole + 1) & mask; table_[at].slot != kFree; at = (at + 1) & mask) {
    std::size_t home = table_[at].hash & mask;
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = Place{};
  --used_;
}

void summary_map::put_later(const summary_entry& entry) { entries_.push_back(entry); }

void summary_map::settle() {
  std::size_t end = entries_.size();
  if (settled_ == end) return;
  std::size_t size = table_.empty() ? 16 : table_.size();
  while (size < 2 * (used_ + end - settled_)) size *= 2;
  if (size > table_.size()) rehash(size);
  std::size_t mask = table_.size() - 1;
  // The hash of each entry a few places ahead, and its place fetched.
  constexpr std::size_t kAhead = 8;
  std::array<std::uint32_t, kAhead> hashes{};
  auto fetch = [&](std::size_t i) {
    hashes[i % kAhead] = hash_of(entries_[i].key());
    __builtin_prefetch(&table_[hashes[i % kAhead] & mask]);
  };
  for (std::size_t i = settled_; i < end && i < settled_ + kAhead; ++i) fetch(i);
  for (std::size_t i = settled_; i < end; ++i) {
    std::uint32_t hash = hashes[i % kAhead];
    if (i + kAhead < end) fetch(i + kAhead);
    place(static_cast<std::uint32_t>(i), hash);
  }
  settled_ = end;
}

void summary_map::reserve(std::size_t entries) { entries_.reserve(entries); }

void summary_map::clear() {
  table_.clear();
  entries_.clear();
  texts_.clear();
  used_ = 0;
  settled_ = 0;
}

namespace {

// Reads up to `size` bytes; answers how many came.
std::size_t read_up_to(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

namespace {

// Reads an entry line whose TABs are found; false when a field does not
// read.
bool read_entry(std::string_view line, const Tabs& found, summary_entry& entry) {
  const std::array<std::size_t, kMaxTabs>& tabs = found.at;
  int count = found.count;
  if (count != 8 && count != 9) return false;
  auto field = [&](int i) {
    std::size_t from = i == 0 ? 0 : tabs[i - 1] + 1;
    std::size_t to = i < count ? tabs[i] : line.size();
    return line.substr(from, to - from);
  };
  std::int32_t size_k = 0, priority = 0, label = 0, junk = -1;
  std::int64_t minutes = 0;
  if (!decimal_in(field(1), 0, INT32_MAX, size_k) || !decimal(field(2), minutes) ||
      !decimal_in(field(3), 1, 5, priority) || !decimal_in(field(4), 0, 7, label) ||
      (count == 9 && !decimal_in(field(9), -1, 100, junk)) || line.size() > UINT32_MAX) {
    return false;
  }
  entry.key_size = static_cast<std::uint32_t>(tabs[0]);
  entry.date_at = static_cast<std::uint32_t>(tabs[5] + 1);
  entry.size_k = size_k;
  entry.minutes = minutes;
  entry.priority = static_cast<std::int8_t>(priority);
  entry.label = static_cast<std::int8_t>(label);
  entry.junk = static_cast<std::int8_t>(junk);
  entry.attached = field(5) == "1";
  return true;
}

// Whether an entry line (its TABs found) of a summary with the head
// summary_head_3 has a sender with an '@' in it.
bool sender_may_be_decoded(std::string_view line, const Tabs& tabs) {
  if (line.empty() || line[0] == '-' || (tabs.count != 8 && tabs.count != 9)) return false;
  std::string_view who = line.substr(tabs.at[6] + 1, tabs.at[7] - tabs.at[6] - 1);
  return who.find('@') != std::string_view::npos;
}

// Applies a line whose TABs are found.
void apply_line(std::string_view line, const Tabs& tabs, summary_map& map, bool later) {
  if (line.empty()) return;
  if (line.size() >= 2 && line[0] == '-') {
    map.erase(line.substr(1));  // applies what waits before it
    return;
  }
  summary_entry entry;
  if (!read_entry(line, tabs, entry)) return;
  entry.line = map.texts().held(line);
  if (later) {
    map.put_later(entry);
  } else {
    map.put(entry);
  }
}

}  // namespace

void take_line(std::string_view line, summary_map& map, bool later) {
  Tabs tabs;
  tabs.count = static_cast<int>(find_tabs(line, tabs.at.data(), kMaxTabs));
  apply_line(line, tabs, map, later);
}

int read_summary(const std::string& folder, summary_map& map) {
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, (folder + std::string(summary_name)).c_str(), st);
  if (!fd || st.st_size <= 0 || st.st_size > INT_MAX) return 0;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // The head line decides before the rest is read or anything is set aside
  // for it.
  static_assert(summary_head_3.size() == summary_head.size());
  std::array<char, summary_head.size() + 1> first{};
  std::size_t want = std::min(size, first.size());
  if (read_up_to(fd.get(), first.data(), want) < want) return 0;
  std::string_view start(first.data(), want);
  std::string_view head = start.substr(0, start.find('\n'));
  const bool senders_unchecked = head == summary_head_3;
  if (head != summary_head && !senders_unchecked) {
    mail_log::write("summary of " + folder + " is of an older format: its messages are read again");
    return 0;
  }
  std::span<char> bytes = map.texts().room(size);
  std::memcpy(bytes.data(), first.data(), want);
  if (read_up_to(fd.get(), bytes.data() + want, size - want) < size - want) {
    map.clear();
    return 0;
  }
  fd.close();
  std::string_view rest(bytes.data(), size);
  rest.remove_prefix(std::min(rest.size(), summary_head.size() + 1));
  // Room for as many entries as there can be: each needs a line of its own
  // and eight TABs. The index is made for those that read.
  auto [lfs, tabs] = count_lf_tab(rest);
  map.reserve(std::min(lfs, tabs / 8));
  int lines = 1;
  while (!rest.empty()) {
    Tabs tabs;
    std::size_t length = scan_line(rest, tabs);
    ++lines;
    if (length == rest.size()) break;  // counted, but without its LF not applied
    std::string_view line = rest.substr(0, length);
    if (senders_unchecked && sender_may_be_decoded(line, tabs)) {
      map.erase(line.substr(0, tabs.at[0]));  // with any earlier entry
    } else {
      apply_line(line, tabs, map, true);
    }
    rest.remove_prefix(length + 1);
  }
  map.settle();
  return lines;
}

namespace {

// Appends `text` with LF, TAB and CR turned into blanks.
void append_clean(std::string& out, std::string_view text) {
  std::size_t from = out.size();
  out += text;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\t' || out[i] == '\r') out[i] = ' ';
  }
}

void append_entry(std::string& out, std::string_view base, const message& record) {
  auto number = [&out](std::int64_t value) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out += '\t';
    out.append(digits, end);
  };
  out += base;
  number(record.SIZE_K);
  number(record.MINUTES);
  number(record.PRIORITY);
  number(record.LABEL);
  out += record.ATTACHED ? "\t1\t" : "\t0\t";
  append_clean(out, record.DATE);
  out += '\t';
  append_clean(out, record.WHO);
  out += '\t';
  append_clean(out, record.SUBJECT);
  number(record.JUNK);
}

}  // namespace

std::string entry_line(std::string_view base, const message& record) {
  std::string line;
  append_entry(line, base, record);
  return line;
}

void write_summary(const std::string& folder, std::span<const message> messages) {
  std::string path = folder + std::string(summary_name);
  std::string temporary = path + ".tmp";
  // A link at either name is someone else's: the rename or the new
  // temporary file would remove it.
  for (const std::string& own : {path, temporary}) {
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      report(refused(own, false));
      return;
    }
  }
  Fd fd = create_new(temporary, 0666);
  int error = fd ? 0 : errno;
  // Written a piece at a time, so that a summary of many thousand entries
  // is never held whole.
  std::string out;
  out.reserve(kWritePiece + 4096);
  out += summary_head;
  out += '\n';
  auto flush = [&] {
    std::string_view rest = out;
    while (error == 0 && !rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out.clear();
  };
  for (const message& record : messages) {
    if (error != 0) break;
    std::string_view base = base_of(file_part(record.PATH));
    if (!fits_a_line(base)) continue;
    append_entry(out, base, record);
    out += '\n';
    if (out.size() >= kWritePiece) flush();
  }
  flush();
  if (error == 0 && !fd.close()) error = errno;
  if (error != 0) {
    report("cannot write " + path + ": " + errno_text(error));
    return;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) report("cannot rename " + temporary);
}

void append_summary(const std::string& folder, std::string_view line) {
  std::string path = folder + std::string(summary_name);
  // Only a regular file is a summary: never a link, nor a FIFO to wait on.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return;
  int error = fd ? 0 : errno;
  struct stat st {};
  if (error == 0 && ::fstat(fd.get(), &st) != 0) error = errno;
  if (error == 0 && !S_ISREG(st.st_mode)) error = EINVAL;
  std::string text(line);
  text += '\n';
  if (error == 0) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) error = n < 0 ? errno : EIO;
  }
  if (error == 0 && !fd.close()) error = errno;
  if (error != 0) report("cannot append to " + path + ": " + errno_text(error));
}

void remember(const message& record) {
  std::string_view base = base_of(file_part(record.PATH));
  if (fits_a_line(base)) append_summary(std::string(maildir_of(record.PATH)), entry_line(base, record));
}

void forget(const message& record) {
  std::string_view base = base_of(file_part(record.PATH));
  if (!fits_a_line(base)) return;
  std::string line = "-";
  line += base;
  append_summary(std::string(maildir_of(record.PATH)), line);
}

}  // namespace mail_boxes
