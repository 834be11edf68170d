// The per-folder summary file: the list fields of every message by base
// name, so that a folder loads without opening its message files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

constexpr int kMaxTabs = 9;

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

}  // namespace

std::string_view summary_map::hold(std::string text) {
  text_ = std::move(text);
  return text_;
}

std::string_view summary_map::keep(std::string_view text) {
  const char* begin = text_.data();
  if (text.data() >= begin && text.data() + text.size() <= begin + text_.size()) return text;
  return own_.emplace_back(text);
}

std::size_t summary_map::find(std::string_view key, std::uint64_t hash) const {
  std::size_t mask = table_.size() - 1;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  while (table_[at].slot != kFree && (table_[at].hash != hash || table_[at].key != key)) at = (at + 1) & mask;
  return at;
}

std::ptrdiff_t summary_map::slot_of(std::string_view base) const {
  if (table_.empty()) return -1;
  const Entry& e = table_[find(base, std::hash<std::string_view>{}(base))];
  return e.slot == kFree ? -1 : static_cast<std::ptrdiff_t>(e.slot);
}

std::ptrdiff_t summary_map::slot_of(std::string_view base, std::ptrdiff_t hint) const {
  if (hint >= 0 && static_cast<std::size_t>(hint) < keys_.size()) {
    std::string_view key = keys_[static_cast<std::size_t>(hint)];
    if (key.data() != nullptr && key == base) return hint;
  }
  return slot_of(base);
}

message summary_map::record(std::ptrdiff_t slot) const {
  message m;
  entry_of(lines_.at(static_cast<std::size_t>(slot)), m);
  return m;
}

message summary_map::at(std::string_view base) const {
  std::ptrdiff_t slot = slot_of(base);
  if (slot < 0) throw std::out_of_range("summary_map::at");
  return record(slot);
}

void summary_map::rehash(std::size_t size) {
  std::vector<Entry> old = std::move(table_);
  table_.assign(size, Entry{});
  for (const Entry& e : old) {
    if (e.slot != kFree) table_[find(e.key, e.hash)] = e;
  }
}

void summary_map::reserve(std::size_t entries) {
  lines_.reserve(entries);
  keys_.reserve(entries);
  std::size_t size = 16;
  while (size < 2 * entries) size *= 2;
  if (size > table_.size()) rehash(size);
}

void summary_map::put(std::string_view base, std::string_view line) {
  if (2 * (used_ + 1) > table_.size()) rehash(table_.empty() ? 16 : 2 * table_.size());
  std::uint64_t hash = std::hash<std::string_view>{}(base);
  Entry& e = table_[find(base, hash)];
  line = keep(line);
  // The key is the line's first field whenever the line holds it.
  std::string_view key = line.substr(0, base.size()) == base ? line.substr(0, base.size()) : keep(base);
  if (e.slot != kFree) {
    keys_[e.slot] = {};
  } else {
    ++used_;
  }
  e = Entry{hash, key, static_cast<std::uint32_t>(lines_.size())};
  lines_.push_back(line);
  keys_.push_back(key);
}

void summary_map::erase(std::string_view base) {
  if (table_.empty()) return;
  std::size_t mask = table_.size() - 1;
  std::size_t hole = find(base, std::hash<std::string_view>{}(base));
  if (table_[hole].slot == kFree) return;
  keys_[table_[hole].slot] = {};
  // Shift later entries of the probe run back, so no lookup stops early.
  for (std::size_t at = (hole + 1) & mask; table_[at].slot != kFree; at = (at + 1) & mask) {
    std::size_t home = static_cast<std::size_t>(table_[at].hash) & mask;
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = Entry{};
  --used_;
}

void summary_map::clear() {
  table_.clear();
  lines_.clear();
  keys_.clear();
  own_.clear();
  used_ = 0;
}

int read_summary(const std::string& folder, summary_map& map) {
  std::optional<std::string> bytes = read_all(folder + std::string(summary_name));
  if (!bytes || bytes->empty()) return 0;
  std::string_view rest = map.hold(std::move(*bytes));
  map.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
  int lines = 0;
  bool first = true;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    ++lines;
    if (first) {
      first = false;
      if (line != summary_head) {
        mail_log::write("summary of " + folder + " is of an older format: its messages are read again");
        map.clear();
        return 0;
      }
    } else if (lf != std::string_view::npos) {
      take_line(line, map);
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

namespace {

// Reads an entry line into `record`, or only checks it when that is null.
bool read_entry(std::string_view line, message* record) {
  std::array<std::size_t, kMaxTabs> tabs{};
  int count = 0;
  for (std::size_t at = line.find('\t'); at != std::string_view::npos && count < kMaxTabs; at = line.find('\t', at + 1)) {
    tabs[count++] = at;
  }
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
      (count == 9 && !decimal_in(field(9), -1, 100, junk))) {
    return false;
  }
  if (record != nullptr) {
    record->SIZE_K = size_k;
    record->MINUTES = minutes;
    record->PRIORITY = priority;
    record->LABEL = label;
    record->JUNK = junk;
    record->ATTACHED = field(5) == "1";
    record->DATE = field(6);
    record->WHO = field(7);
    record->SUBJECT = field(8);
  }
  return true;
}

}  // namespace

bool entry_of(std::string_view line, message& record) { return read_entry(line, &record); }

void take_line(std::string_view line, summary_map& map) {
  if (line.empty()) return;
  if (line.size() >= 2 && line[0] == '-') {
    map.erase(line.substr(1));
    return;
  }
  if (read_entry(line, nullptr)) map.put(line.substr(0, line.find('\t')), line);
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

void write_summary(const std::string& folder, const std::vector<message>& messages) {
  std::string path = folder + std::string(summary_name);
  std::string temporary = path + ".tmp";
  std::string text(summary_head);
  text += '\n';
  for (const message& record : messages) {
    std::string_view base = base_of(file_part(record.PATH));
    if (!fits_a_line(base)) continue;
    append_entry(text, base, record);
    text += '\n';
  }
  Fd fd = create_new(temporary, 0666);
  int error = fd ? 0 : errno;
  std::string_view rest = text;
  while (error == 0 && !rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
