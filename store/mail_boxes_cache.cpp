// The box cache: one box per folder row, loaded through the summary file,
// refreshed against the folder's directories, and the host's lookups
// between rows, message ids and base names.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/no_destroy.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_boxes_sending.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

// A summary at least this large is read on a thread of its own while the
// folder's directories are listed (about ten thousand messages).
constexpr off_t kReadAside = 1024 * 1024;
// The fewest bytes that a name takes in a directory's own size.
constexpr std::size_t kSmallestEntry = 12;
// Files not in the summary are read on up to kReaders threads when there are
// at least kManyToRead of them, kReadBatch at a time.
constexpr std::size_t kManyToRead = 64;
constexpr std::size_t kReaders = 4;
constexpr std::size_t kReadBatch = 16;

}  // namespace

State& state() {
  static qh::NoDestroy<State> instance;
  return *instance;
}

void init() {
  State& s = state();
  for (auto& slot : s.boxes) slot.reset();
  s.sequence = 0;
  s.keys.clear();
}

void clean() {
  sending::retire_reported();
  State& s = state();
  for (auto& slot : s.boxes) slot.reset();
  s.keys = {};
}

std::int32_t next_sequence() { return ++state().sequence; }

std::string image(std::int64_t number) {
  return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

std::string range_failure(std::string_view what, std::int64_t value, std::string_view bounds) {
  std::string text = "range: ";
  text += what;
  text += " " + std::to_string(value) + " outside ";
  text += bounds;
  return text;
}

std::string current_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "exception: unknown";
  }
}

void Listing::add(std::string_view name) {
  if (bytes_.size() + name.size() >= UINT32_MAX) throw std::length_error("directory listing");
  std::size_t at = bytes_.size();
  starts_.push_back(static_cast<std::uint32_t>(at));
  bytes_.resize(at + name.size() + 1);  // the last one is the NUL
  std::memcpy(bytes_.data() + at, name.data(), name.size());
}

// The most room a listing takes ahead of reading the directory.
constexpr std::size_t kMostReserved = std::size_t{64} << 20;

void Listing::reserve(std::size_t directory_size) {
  // A directory entry takes more room than its name, so this is enough:
  // what is not used is never touched. Some file systems report sizes that
  // are no size at all: beyond the cap the listing grows as it is read.
  directory_size = std::min(directory_size, kMostReserved);
  bytes_.reserve(directory_size);
  starts_.reserve(directory_size / kSmallestEntry);
}

std::string_view Listing::operator[](std::size_t i) const {
  std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  return {bytes_.data() + starts_[i], end - starts_[i] - 1};
}

bool list_dir(const std::string& dir, Listing& names, std::string& failure) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) {
    if (errno == ENOENT) return true;
    failure = "directory: cannot list " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(::dirfd(handle.get()), &st) == 0) names.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] != '.') names.add(entry->d_name);
  }
  if (errno != 0) {
    failure = "directory: cannot list " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string folder_path(int folder) { return mail_folders::path_of(folder); }

box* cached(int folder) {
  if (folder < 0 || folder >= kSlots) return nullptr;
  return state().boxes[static_cast<std::size_t>(folder)].get();
}

box* box_for(int folder, std::string& failure) {
  if (folder < 0 || folder >= kSlots) {
    failure = range_failure("folder row", folder, "0 to 4095");
    return nullptr;
  }
  box* b = cached(folder);
  if (b == nullptr) failure = "state: folder " + std::to_string(folder) + " is not open";
  return b;
}

std::int32_t id_at(const box& b, int row, std::string& failure) {
  std::size_t rows = b.order ? b.order->size() : 0;
  if (row < 0 || static_cast<std::size_t>(row) >= rows) {
    failure = range_failure("row", row, "the " + std::to_string(rows) + " shown rows");
    return 0;
  }
  return (*b.order)[static_cast<std::size_t>(row)];
}

namespace {

// The directory, opened for opening its files by name; not open when that
// fails, and then files are opened by their whole path.
Fd open_dir(const std::string& dir) { return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
int at_dir(const Fd& dir_fd) { return dir_fd ? dir_fd.get() : AT_FDCWD; }
const char* at_name(const Fd& dir_fd, std::string_view name, const std::string& path) {
  return dir_fd ? name.data() : path.c_str();
}

bool exists(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

// A record entering a box from the file `name` of `dir`.
void enter(box& b, const message& record, const std::string& dir, std::string_view name, bool in_new) {
  message& m = b.messages.emplace_back(record);
  set_keys(m, b.texts);
  m.PATH = b.texts.hold({dir, "/", name});
  m.STATUS = status_of(name, in_new);
  b.total_k += m.SIZE_K;
}

struct Counts {
  int known = 0;
  int parsed = 0;
};

// A file of the folder that the summary does not know, and its digest.
struct Unknown {
  bool in_new = false;
  std::string_view name;
  std::optional<message> record;
  std::string why;  // when there is no record
};

// Digests the unknown files, on a few threads at once when there are many:
// a file that is not in memory makes its reader wait for the disk, and
// several reads under way keep the disk busy while headers are parsed. The
// records' texts go to `texts`.
void digest(const std::array<std::string, 2>& dirs, std::vector<Unknown>& files, text_store& texts) {
  std::size_t threads = 1;
  if (files.size() >= kManyToRead) {
    threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kReaders);
  }
  std::atomic<std::size_t> taken{0};
  std::vector<text_store> stores(threads);
  auto work = [&](text_store& store) {
    std::array<Fd, 2> dir_fds{open_dir(dirs[0]), open_dir(dirs[1])};
    std::vector<char> buffer;
    // A few files at a time, so that the files are read about in order.
    for (std::size_t from; (from = taken.fetch_add(kReadBatch)) < files.size();) {
      for (std::size_t i = from; i < std::min(from + kReadBatch, files.size()); ++i) {
        Unknown& file = files[i];
        const Fd& dir_fd = dir_fds[file.in_new ? 1 : 0];
        std::string path = dirs[file.in_new ? 1 : 0] + "/" + std::string(file.name);
        file.record = parsed_at(at_dir(dir_fd), at_name(dir_fd, file.name, path), path, buffer, store, &file.why);
      }
    }
  };
  {
    std::vector<std::future<void>> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.push_back(std::async(std::launch::async, work, std::ref(stores[t])));
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those there do the work
      }
    }
    work(stores[0]);
    for (std::future<void>& helper : helpers) helper.get();
  }
  for (text_store& store : stores) texts.take(std::move(store));
}

// Loads the files of the folder's two directories, cur first. Two files of
// one base name both take its summary entry.
void load_files(box& b, const std::array<std::string, 2>& dirs, const std::array<Listing, 2>& listed,
                const summary_map& map, Counts& counts) {
  // Which files the summary knows, in listing order; the others are digested
  // before any record enters, so that ids follow the listing.
  std::array<std::vector<std::ptrdiff_t>, 2> slots;
  std::vector<Unknown> unknown;
  std::ptrdiff_t next = 0;  // the summary's place that the next file likely takes
  for (int d = 0; d < 2; ++d) {
    slots[d].reserve(listed[d].size());
    for (std::size_t i = 0; i < listed[d].size(); ++i) {
      std::ptrdiff_t slot = map.slot_of(base_of(listed[d][i]), next);
      if (slot >= 0) next = slot + 1;
      if (slot < 0) unknown.push_back(Unknown{d == 1, listed[d][i], std::nullopt, {}});
      slots[d].push_back(slot);
    }
  }
  digest(dirs, unknown, b.texts);
  std::size_t u = 0;
  for (int d = 0; d < 2; ++d) {
    for (std::size_t i = 0; i < listed[d].size(); ++i) {
      std::string_view name = listed[d][i];
      if (slots[d][i] >= 0) {
        enter(b, map.record(slots[d][i]), dirs[d], name, d == 1);
        ++counts.known;
        continue;
      }
      Unknown& file = unknown[u++];
      if (!file.record) {
        report(dirs[d] + "/" + std::string(name) + ": " + file.why);
        continue;
      }
      enter(b, *file.record, dirs[d], name, d == 1);
      ++counts.parsed;
    }
  }
}

// The folder's summary read into `map` on a thread of its own, when it is
// large enough for that to pay; no future (the caller reads it) otherwise.
std::future<int> read_aside(const std::string& path, summary_map& map) {
  struct stat st {};
  if (::lstat((path + std::string(summary_name)).c_str(), &st) != 0 || st.st_size < kReadAside) return {};
  try {
    return std::async(std::launch::async, [&path, &map] { return read_summary(path, map); });
  } catch (const std::system_error&) {
    return {};  // no thread to be had: it is read in turn
  }
}

// Loads a folder that is not cached; null with `failure` set when one of its
// directories cannot be listed.
std::unique_ptr<box> load(const std::string& path, std::string& failure) {
  auto b = std::make_unique<box>();
  summary_map map;
  const std::array<std::string, 2> dirs{path + "/cur", path + "/new"};
  std::array<Listing, 2> listed;
  bool all_listed = false;
  int lines = 0;
  {
    // A large summary is read while the directories are listed.
    std::future<int> reading = read_aside(path, map);
    all_listed = list_dir(dirs[0], listed[0], failure) && list_dir(dirs[1], listed[1], failure);
    lines = reading.valid() ? reading.get() : read_summary(path, map);
  }
  if (!all_listed) return nullptr;
  b->messages.reserve(listed[0].size() + listed[1].size());
  Counts counts;
  load_files(*b, dirs, listed, map, counts);
  // Records taken from the summary refer to its text.
  if (counts.known > 0) b->texts.take(std::move(map.texts()));
  mail_log::write("summary of " + path + ": " + std::to_string(counts.known) + " known, " +
                  std::to_string(counts.parsed) + " read, " + std::to_string(lines) + " lines");
  if (counts.parsed > 0 || lines != counts.known + 1) write_summary(path, b->messages);
  return b;
}

// How often cur is listed again while it changes, before a message whose
// base name none of those listings holds is taken as gone.
constexpr int kListings = 6;

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A listing of cur with, for each base name, its entries in listing order.
struct CurListing {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Listing names;
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<std::size_t> next;  // the entry's next of the same base name, or kNone
  // Nothing in the directory changed while it was listed, so a name that is
  // not in the listing was not there. A listing that runs beside a rename
  // may miss the file renamed.
  bool complete = false;

  // The entry that a message of this base name that lost its file takes:
  // the first that no message holds. Of several, the first that is still
  // there, since a listing beside a rename may hold the old name and the new
  // one; `vanished` tells that one of them has gone since. kNone when there
  // is none.
  std::size_t free_entry(std::string_view base, const std::string& dir,
                         const std::unordered_set<std::string_view>& claimed, bool& vanished) const {
    auto found = first.find(base);
    if (found == first.end()) return kNone;
    std::size_t one = kNone;
    int free = 0;
    for (std::size_t e = found->second; e != kNone; e = next[e]) {
      if (claimed.count(names[e]) == 0 && free++ == 0) one = e;
    }
    if (free <= 1) return one;
    for (std::size_t e = found->second; e != kNone; e = next[e]) {
      if (claimed.count(names[e]) != 0) continue;
      if (exists(dir + "/" + std::string(names[e]))) return e;
      vanished = true;
    }
    return kNone;
  }
};

bool list_cur(const std::string& dir, CurListing& cur, std::string& failure) {
  timespec start{}, tick{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  struct stat before {}, after {};
  bool before_ok = ::stat(dir.c_str(), &before) == 0;
  if (!list_dir(dir, cur.names, failure)) return false;
  bool after_ok = ::stat(dir.c_str(), &after) == 0;
  // The directory's times show every change made while it was listed. Where
  // they only move by the clock's tick, a change within the tick before the
  // listing cannot be told from one during it, so that does not count.
  cur.complete = (!before_ok && !after_ok) ||
                 (before_ok && after_ok && before.st_ino == after.st_ino &&
                  nanos(before.st_mtim) == nanos(after.st_mtim) && nanos(before.st_ctim) == nanos(after.st_ctim) &&
                  nanos(after.st_ctim) < nanos(start) - nanos(tick));
  cur.next.assign(cur.names.size(), CurListing::kNone);
  cur.first.reserve(cur.names.size());
  for (std::size_t i = cur.names.size(); i-- > 0;) {
    auto [at, fresh] = cur.first.try_emplace(base_of(cur.names[i]), i);
    if (!fresh) {
      cur.next[i] = at->second;
      at->second = i;
    }
  }
  return true;
}

// Brings a cached box up to date with the folder's directories; counts the
// changes into `changes` and answers false, with `failure` set, when a
// directory cannot be listed.
bool refresh(int folder, box& b, int& changes, std::string& failure) {
  std::string path = folder_path(folder);
  if (path.empty()) {
    failure = "state: folder " + std::to_string(folder) + " has no directory";
    return false;
  }
  const std::string cur_dir = path + "/cur";

  // Messages whose file is no longer where it was.
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < b.messages.size(); ++i) {
    const message& m = b.messages[i];
    if (!m.GONE && !exists(m.PATH)) lost.push_back(i);
  }

  // Each file of cur is held by one message at most: two messages of one
  // base name (a file linked into cur before its name in new went) must
  // not both take it. The names are views into the records' paths and the
  // listings, which stay put until the end.
  std::deque<CurListing> listings;
  std::unordered_set<std::string_view> claimed;
  auto in_cur = [&](std::string_view file) {
    return file.size() > cur_dir.size() && file.compare(0, cur_dir.size(), cur_dir) == 0 &&
           file[cur_dir.size()] == '/' && file.find('/', cur_dir.size() + 1) == std::string_view::npos;
  };
  if (!lost.empty()) {
    std::size_t next_lost = 0;
    for (std::size_t i = 0; i < b.messages.size(); ++i) {
      if (next_lost < lost.size() && lost[next_lost] == i) {
        ++next_lost;
        continue;
      }
      const message& m = b.messages[i];
      if (!m.GONE && in_cur(m.PATH)) claimed.insert(file_part(m.PATH));
    }
  }
  // Relocated by base name; a message is only taken as gone when a complete
  // listing lacks its base name, or when kListings listings all did.
  for (int pass = 0; pass < kListings && !lost.empty(); ++pass) {
    CurListing& cur = listings.emplace_back();
    if (!list_cur(cur_dir, cur, failure)) return false;
    std::vector<std::size_t> again;
    for (std::size_t i : lost) {
      message& m = b.messages[i];
      if (pass > 0 && exists(m.PATH)) {
        if (in_cur(m.PATH)) claimed.insert(file_part(m.PATH));
        continue;
      }
      bool vanished = false;
      std::size_t entry = cur.free_entry(base_of(file_part(m.PATH)), cur_dir, claimed, vanished);
      if (entry != CurListing::kNone) {
        std::string_view name = cur.names[entry];
        m.PATH = b.texts.hold({cur_dir, "/", name});
        m.STATUS = status_of(name, false);
        claimed.insert(name);
        ++changes;
      } else if (vanished || !cur.complete) {
        again.push_back(i);
      } else {
        m.GONE = true;
        b.total_k -= m.SIZE_K;
        ++changes;
      }
    }
    lost.swap(again);
  }
  for (std::size_t i : lost) {
    b.messages[i].GONE = true;
    b.total_k -= b.messages[i].SIZE_K;
    ++changes;
  }

  // Base names of every message, gone or not, and of every file taken in
  // below: a file linked into cur while its name in new stays is one
  // message, not two.
  std::unordered_set<std::string_view> known;
  known.reserve(b.messages.size());
  for (const message& m : b.messages) known.insert(base_of(file_part(m.PATH)));

  std::vector<char> buffer;
  auto take_new = [&](const Listing& names, const std::string& dir, bool in_new) {
    Fd dir_fd = open_dir(dir);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string_view name = names[i];
      if (known.count(base_of(name)) != 0) continue;
      std::string file = dir + "/" + std::string(name);
      std::optional<message> record =
          parsed_at(at_dir(dir_fd), at_name(dir_fd, name, file), file, buffer, b.texts, nullptr);
      if (!record) continue;
      known.insert(base_of(name));
      enter(b, *record, dir, name, in_new);
      ++changes;
    }
  };
  if (listings.empty() && !list_cur(cur_dir, listings.emplace_back(), failure)) return false;
  take_new(listings.back().names, cur_dir, false);
  Listing fresh_new;
  bool listed = list_dir(path + "/new", fresh_new, failure);
  if (listed) take_new(fresh_new, path + "/new", true);
  return listed;
}

}  // namespace

bool found_again(box& b, message& m) {
  std::string cur_dir = std::string(maildir_of(m.PATH)) + "/cur";
  std::string_view base = base_of(file_part(m.PATH));
  Listing names;
  std::string failure;
  if (!list_dir(cur_dir, names, failure)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (base_of(names[i]) != base) continue;
    std::string path = cur_dir + "/" + std::string(names[i]);
    bool held = std::any_of(b.messages.begin(), b.messages.end(),
                            [&](const message& other) { return &other != &m && !other.GONE && other.PATH == path; });
    if (held || !exists(path)) continue;
    m.PATH = b.texts.hold(path);
    m.STATUS = status_of(names[i], false);
    return true;
  }
  return false;
}

int open(int folder, std::int64_t* size_kib) noexcept {
  if (size_kib != nullptr) *size_kib = 0;
  try {
    if (folder < 0 || folder >= kSlots) {
      report(range_failure("folder row", folder, "0 to 4095"));
      return -1;
    }
    box* b = cached(folder);
    if (b != nullptr) {
      if (absorb(folder) > 0) commit(folder);
    } else {
      std::string path = folder_path(folder);
      if (path.empty()) {
        report("state: folder " + std::to_string(folder) + " holds no messages");
        return -1;
      }
      std::string failure;
      std::unique_ptr<box> loaded = load(path, failure);
      if (!loaded) {
        report(failure);
        return -1;
      }
      b = loaded.get();
      state().boxes[static_cast<std::size_t>(folder)] = std::move(loaded);
      commit(folder);
    }
    if (size_kib != nullptr) *size_kib = b->total_k;
    return b->order ? static_cast<int>(b->order->size()) : 0;
  } catch (...) {
    report(current_failure());
    if (size_kib != nullptr) *size_kib = 0;
    return -1;
  }
}

void commit(int folder) noexcept {
  try {
    box* b = cached(folder);
    if (b == nullptr) return;
    std::vector<std::int32_t> order;
    order.reserve(b->messages.size());
    for (std::size_t i = 0; i < b->messages.size(); ++i) {
      if (!b->messages[i].GONE) order.push_back(static_cast<std::int32_t>(i + 1));
    }
    b->order = std::move(order);
  } catch (...) {
    report(current_failure());
  }
}

int absorb(int folder) noexcept {
  int changes = 0;
  try {
    box* b = cached(folder);
    if (b == nullptr) return 0;
    std::string failure;
    if (!refresh(folder, *b, changes, failure)) report("Absorb: " + failure);
  } catch (...) {
    report("Absorb: " + current_failure());
  }
  return changes;
}

int forget(int folder) noexcept {
  if (folder >= 0 && folder < kSlots) state().boxes[static_cast<std::size_t>(folder)].reset();
  return 0;
}

int last_id(int folder) noexcept {
  box* b = cached(folder);
  return b == nullptr ? 0 : static_cast<int>(b->messages.size());
}

int id_of(int folder, int row) noexcept {
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    std::int32_t id = b ? id_at(*b, row, failure) : 0;
    if (id > 0) return id;
    report("Id_Of" + image(folder) + image(row) + ": " + failure);
  } catch (...) {
    report("Id_Of" + image(folder) + image(row) + ": " + current_failure());
  }
  return 1;
}

int row_of(int folder, int id) noexcept {
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    if (b != nullptr && id < 1) failure = range_failure("message id", id, "1 and up");
    if (b == nullptr || id < 1) {
      report("Row_Of" + image(folder) + image(id) + ": " + failure);
      return 0;
    }
    if (!b->order) return 0;
    const std::vector<std::int32_t>& order = *b->order;
    for (std::size_t row = 0; row < order.size(); ++row) {
      if (order[row] == id) return static_cast<int>(row);
    }
  } catch (...) {
    report("Row_Of" + image(folder) + image(id) + ": " + current_failure());
  }
  return 0;
}

int id_named(int folder, const char* base_name, int length) noexcept {
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    if (b != nullptr && length < 0) failure = range_failure("length", length, "0 and up");
    if (b != nullptr && length > 0 && base_name == nullptr) failure = "argument: no base name";
    if (!failure.empty()) {
      report("Id_Named" + image(folder) + ": " + failure);
      return -1;
    }
    std::string_view wanted(base_name, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < b->messages.size(); ++i) {
      const message& m = b->messages[i];
      if (!m.GONE && base_of(file_part(m.PATH)) == wanted) return static_cast<int>(i + 1);
    }
  } catch (...) {
    report("Id_Named" + image(folder) + ": " + current_failure());
  }
  return -1;
}

int unread(int folder) noexcept {
  int count = 0;
  try {
    std::string path = folder_path(folder);
    if (path.empty()) return 0;
    for (bool in_new : {false, true}) {
      Listing names;
      std::string failure;
      if (!list_dir(path + (in_new ? "/new" : "/cur"), names, failure)) {
        report("Unread: " + failure);
        return count;
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (status_of(names[i], in_new) == 'U') ++count;
      }
    }
  } catch (...) {
    report("Unread: " + current_failure());
  }
  return count;
}

}  // namespace mail_boxes
