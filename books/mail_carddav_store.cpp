// The books on the local disk: one directory per book under the books root,
// one file "KEY=ETAG.vcf" per card, and the host's contact list read from
// them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "books/mail_carddav.h"

namespace mail_carddav {
namespace {

constexpr std::string_view kSuffix = ".vcf";
// The longest file name the file systems take (NAME_MAX).
constexpr std::size_t kNameMax = 255;
// Names written while a card is stored, before its key.
constexpr std::string_view kTempPrefix = ".tmp-";
// Of a key too long for a file name, this much of the encoded name stays
// (readable in a listing), then the mark and a hash of the whole name.
constexpr std::size_t kKeptPrefix = 64;
// Never made by encode, so a shortened key cannot meet a whole one.
constexpr char kShortMark = '~';
constexpr std::size_t kHashDigits = 16;  // a 64-bit hash in hex
constexpr char kHex[] = "0123456789ABCDEF";

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A regular file of the directory, never reached through a link.
bool regular(DIR* dir, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool read_whole(int dir_fd, const char* name, std::string& out) {
  // Never waits on a FIFO, and reads only a regular file.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// Appends the line when it fits whole in what is left of the buffer.
void give_line(const std::string& line, char* buf, std::size_t cap, std::size_t& used) {
  if (line.size() > cap - used) return;
  std::memcpy(buf + used, line.data(), line.size());
  used += line.size();
}

void list_book(const std::string& root, const char* book, std::string& card, char* buf, std::size_t cap,
               std::size_t& used) {
  std::string dir = root + "/" + book;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return;
  std::string shown_book = qh::clean(book);
  for (const auto& [key, file] : scan_local(dir)) {
    if (!read_whole(::dirfd(handle.get()), file.c_str(), card)) continue;
    Card read = read_card(card);
    for (const std::string& email : read.emails)
      give_line(shown_book + "\t" + key + "\t" + read.full_name + "\t" + email + "\n", buf, cap, used);
  }
}

}  // namespace

std::string books_root() {
  if (const char* books = std::getenv("QUILLHERON_BOOKS")) return books;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/QuillHeron/books";
}

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string card_key(std::string_view name, std::string_view etag) {
  std::string key = encode(name);
  std::size_t tag = encode(etag).size();
  bool fits = key.size() + 1 + tag + kSuffix.size() <= kNameMax && kTempPrefix.size() + key.size() <= kNameMax;
  return fits ? key : short_key(name);
}

std::string short_key(std::string_view name) {
  std::string key = encode(name);
  // A name already this short is not what makes a file name too long.
  if (key.size() <= kKeptPrefix + 1 + kHashDigits) return key;
  // FNV-1a of the whole name: the same name always gives the same key.
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::size_t keep = kKeptPrefix;
  // A %XX escape is kept whole or not at all.
  if (key[keep - 1] == '%') keep -= 1;
  else if (key[keep - 2] == '%') keep -= 2;
  key.resize(keep);
  key += kShortMark;
  for (int shift = 60; shift >= 0; shift -= 4) key += kHex[(hash >> shift) & 15];
  return key;
}

bool shortened(std::string_view key) { return key.find(kShortMark) != std::string_view::npos; }

std::string href_file(std::string_view key) { return ".href-" + std::string(key); }

std::string temp_file(std::string_view key) { return std::string(kTempPrefix) + std::string(key); }

void remove_temp_files(const std::string& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return;
  // Names first: the directory is not changed while it is being read.
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name(entry->d_name);
    if (name.size() > kTempPrefix.size() && name.substr(0, kTempPrefix.size()) == kTempPrefix &&
        regular(handle.get(), entry))
      left.emplace_back(name);
  }
  for (const std::string& name : left) ::unlinkat(::dirfd(handle.get()), name.c_str(), 0);
}

std::string card_file(std::string_view name, std::string_view etag) {
  return card_key(name, etag) + "=" + encode(etag) + std::string(kSuffix);
}

std::string etag_of(std::string_view file) {
  std::size_t eq = file.find('=');
  if (eq == std::string_view::npos || file.size() < kSuffix.size() + eq + 1) return {};
  return decode(file.substr(eq + 1, file.size() - kSuffix.size() - eq - 1));
}

CardFiles scan_files(const std::string& dir) {
  CardFiles files;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return files;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name(entry->d_name);
    if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    std::size_t eq = name.find('=');
    if (eq == std::string_view::npos || !regular(handle.get(), entry)) continue;
    files[std::string(name.substr(0, eq))].emplace_back(name);
  }
  return files;
}

CardMap scan_local(const std::string& dir) {
  CardMap map;
  for (auto& [key, names] : scan_files(dir)) map.emplace(key, std::move(names.back()));
  return map;
}

void make_book_dir(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    std::string partial = dir.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot write in the address book");
    pos = slash + 1;
  }
  // Contacts are private: the book is the user's alone, however it was made.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("cannot write in the address book");
}

int list(int, char* buf, int cap) {
  if (cap < 0 || (buf == nullptr && cap > 0)) return 0;
  std::size_t used = 0;
  try {
    std::string root = books_root();
    DirHandle handle(::opendir(root.c_str()));
    if (!handle) return 0;
    std::string card;
    while (const dirent* entry = ::readdir(handle.get())) {
      if (entry->d_name[0] == '.') continue;
      list_book(root, entry->d_name, card, buf, static_cast<std::size_t>(cap), used);
    }
  } catch (...) {
  }
  return static_cast<int>(used);
}

}  // namespace mail_carddav
