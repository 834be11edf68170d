// The per-folder search text cache: one line of searchable texts per
// message, read whole at every search and only ever appended to.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "search/mail_find_internal.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"

namespace mail_find {
namespace {

constexpr int kTabs = 6;  // the seventh field, the body, runs to the line's end

// Opens a regular file for reading; a link is not followed and a FIFO is not
// waited on.
file_handle open_regular(const std::string& path) {
  file_handle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return file_handle();
  }
  return fd;
}

// Up to `limit` bytes of the file (no more than its size when opened) into
// `out`; throws when a read fails.
void read_up_to(int fd, std::size_t limit, const std::string& path, std::string& out) {
  struct stat st {};
  std::size_t want = limit;
  if (::fstat(fd, &st) == 0) want = std::min(limit, static_cast<std::size_t>(st.st_size));
  out.resize(want);
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = ::read(fd, out.data() + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
}

// Blanks every byte below 32 and DEL. Eight bytes at a time are passed over
// when none of them is one: message texts have few.
void blank_controls(char* text, std::size_t length) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto blank = [](char& c) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = ' ';
  };
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, 8);
    std::uint64_t below = (word - kOnes * 32) & ~word & kHighs;  // some byte below 32
    std::uint64_t del = word ^ (kOnes * 127);
    std::uint64_t is_del = (del - kOnes) & ~del & kHighs;        // some byte 127
    if ((below | is_del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) blank(text[j]);
  }
  for (; i < length; ++i) blank(text[i]);
}

// Cuts first, then blanks control bytes, and appends with a TAB before it.
void add_field(std::string& line, std::string_view text, std::size_t limit) {
  line.push_back('\t');
  std::size_t start = line.size();
  line.append(text.substr(0, limit));
  blank_controls(line.data() + start, line.size() - start);
}

std::string header_text(std::string_view message, std::string_view name) {
  return mail_header::to_utf_8(mail_header::decode_words(mail_header::field(message, name)));
}

}  // namespace

bool split(std::string_view line, cache_line& out) {
  std::array<std::string_view, kTabs + 1> fields;
  std::size_t from = 0;
  for (int i = 0; i < kTabs; ++i) {
    std::size_t tab = line.find('\t', from);
    if (tab == std::string_view::npos) return false;
    fields[static_cast<std::size_t>(i)] = line.substr(from, tab - from);
    from = tab + 1;
  }
  fields[kTabs] = line.substr(from);
  out.base = fields[0];
  out.texts = {fields[1], fields[2], fields[3], fields[4], fields[6]};
  out.date = fields[5];
  return true;
}

reading read_cache(const std::string& path, const std::function<bool()>& halted,
                   const std::function<bool(std::string_view)>& take) {
  reading result;
  file_handle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) result.outcome = reading::unreadable;
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.outcome = reading::unreadable;
    return result;
  }
  std::vector<char> buffer(read_buffer);
  std::size_t have = 0;
  bool skipping = false;  // inside a line longer than the buffer
  for (;;) {
    if (halted()) {
      result.outcome = reading::halted;
      return result;
    }
    ssize_t n = ::read(fd.get(), buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.outcome = reading::unreadable;
      return result;
    }
    if (n == 0) break;
    std::size_t end = have + static_cast<std::size_t>(n);
    result.ends_with_lf = buffer[end - 1] == '\n';
    std::size_t start = 0;
    while (start < end) {
      const void* lf = std::memchr(buffer.data() + start, '\n', end - start);
      if (lf == nullptr) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data());
      if (skipping) {
        skipping = false;
      } else if (!take(std::string_view(buffer.data() + start, at - start))) {
        result.outcome = reading::halted;
        return result;
      }
      start = at + 1;
    }
    have = end - start;
    if (have == buffer.size()) {
      skipping = true;
      have = 0;
    } else if (start > 0 && have > 0) {
      std::memmove(buffer.data(), buffer.data() + start, have);
    }
  }
  return result;
}

std::optional<std::string> index_line(const std::string& path, std::string_view base, std::string& message) {
  file_handle fd = open_regular(path);
  if (!fd) return std::nullopt;
  read_up_to(fd.get(), message_limit, path, message);
  std::string body = mail_mime::readable(message);
  if (body.find(pgp_marker) != std::string::npos) body.clear();
  std::string line(base);
  blank_controls(line.data(), line.size());
  line.reserve(line.size() + 256 + std::min(body.size(), body_limit));
  add_field(line, header_text(message, "from"), header_limit);
  add_field(line, header_text(message, "to"), header_limit);
  add_field(line, header_text(message, "cc"), header_limit);
  add_field(line, header_text(message, "subject"), header_limit);
  add_field(line, mail_header::parse_date(mail_header::field(message, "date")).display(), date_limit);
  add_field(line, body, body_limit);
  line.push_back('\n');
  return line;
}

bool cache_writer::open(const std::string& path, bool ends_with_lf) {
  // Created private in the call that creates it: no moment with wider rights.
  fd_ = file_handle(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_ = file_handle();
    return false;
  }
  size_ = st.st_size;
  return ends_with_lf || append("\n");
}

bool cache_writer::append(std::string_view line) {
  if (!fd_) return false;
  ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    size_ += n;
    return true;
  }
  // A cut line would join the next one written: take it back. Should that
  // fail, it stays last and unfinished, and the next reading ignores it.
  [[maybe_unused]] int undone = n > 0 ? ::ftruncate(fd_.get(), size_) : 0;
  fd_ = file_handle();
  return false;
}

}  // namespace mail_find
