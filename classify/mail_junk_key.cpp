/*
 * Reads message files with size caps, appends whole lines to a file, and derives a message's key:
 * its Message-ID, or else a SHA-1 of its body. key_of reads only the head first, and reads the
 * whole file only when no ID is found. read_file returns an empty string for a path it cannot open
 * or that is not a regular file. append_whole keeps the target file line-aligned when an earlier
 * line was cut or when this write fails.
 */
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "classify/mail_junk.h"
#include "text/mail_header.h"

namespace mail_junk {
namespace {

class File {
 public:
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fd_ is negative when the open
  // fails.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string sha1_hex(std::string_view text) {
  unsigned char digest[20];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest) != 0)
    throw std::runtime_error("SHA-1 is not available");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (unsigned char b : digest) {
    // Each byte gives two lowercase digits, high nibble first: 0xa3 becomes "a3".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string read_file(const std::string& path, std::size_t limit) {
  File file(path);
  if (file.fd() < 0) return {};
  struct stat st {};
  // A device or a pipe in a folder is no message, and one like /dev/zero
  // would never end.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A file past max_file throws rather than coming back cut short; a file that is merely longer
  // than limit is read only up to limit.
  if (static_cast<unsigned long long>(st.st_size) > max_file)
    throw std::runtime_error(path + " is 2 GiB or larger");
  std::string out;
  // A 10-byte file read with a limit of 4096 reserves 10 bytes.
  out.reserve(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)));
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; any other error ends the read with what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void append_whole(const std::string& path, std::string_view text, bool private_file) {
  int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (private_file ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags, private_file ? 0600 : 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  // before is -1 when fstat fails; then nothing is repaired and nothing is truncated after a
  // failed write.
  off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  // A line cut by a crash would swallow the first new one: it gets its LF
  // (and is then read as the damaged line it is).
  std::string repaired;
  char last = '\n';
  // Empty text writes nothing, so no LF is added either.
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n' && !text.empty()) {
    repaired.reserve(text.size() + 1);
    repaired.append(1, '\n').append(text);
    text = repaired;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      // Lines are only ever appended: a cut one would swallow the first
      // line of the next append, so what was written goes again.
      [[maybe_unused]] int undone = before >= 0 ? ::ftruncate(fd, before) : 0;
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The closer is disarmed first so its destructor cannot close the descriptor a second time, and
  // this close is checked because a write error can surface only here.
  int fd_now = closer.fd;
  closer.fd = -1;
  if (::close(fd_now) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::string key_of(const std::string& path) {
  std::string head = read_file(path, key_header_bytes);
  std::string id(trimmed(mail_header::field(head, "message-id")));
  for (char& c : id)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (!id.empty()) return id;
  std::string whole = read_file(path, max_file);
  // Hashing starts at the blank line after the header, so copies of a message that differ only in
  // their header fields get the same key; a file with no blank line is hashed whole.
  std::size_t at = whole.find("\n\n");
  if (at == std::string::npos) at = whole.find("\r\n\r\n");
  std::string_view hashed(whole);
  if (at != std::string::npos) hashed.remove_prefix(at);
  return "sha1:" + sha1_hex(hashed);
}

}  // namespace mail_junk
