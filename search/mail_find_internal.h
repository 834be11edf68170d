#pragma once
// Pieces shared by the search's source files: the request, the judge, the
// per-folder text cache and the search of one request.

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/worker.h"
#include "text/mail_search.h"

namespace mail_find {

// ---- Request ----

enum class field_kind : int {
  ANYWHERE = 0,
  FROM_FIELD = 1,
  TO_FIELD = 2,
  CC_FIELD = 3,
  SUBJECT_FIELD = 4,
  BODY_FIELD = 5,
};

struct condition {
  field_kind field = field_kind::ANYWHERE;
  mail_search::match_kind match = mail_search::match_kind::CONTAINS;
  std::string needle;  // folded
};

struct request {
  std::vector<int> rows;  // searched in this order
  condition first, second;
  std::int64_t join = 0;  // 1 both, 2 either, else the first alone
  bool rebuild = false;
};

// Thrown for a request with fewer than eight TABs.
struct wrong_shape {};

// Reads a request text; throws wrong_shape, or std::runtime_error with a
// failure text for a bad number or kind.
request parse(std::string_view text);

// The five texts of one message, from FROM_FIELD to BODY_FIELD.
using parts = std::array<std::string_view, 5>;

// Whether the message's texts satisfy the request's conditions and join.
bool matches(const request& r, const parts& texts);

// ---- Text cache ----

inline constexpr std::string_view cache_name = "/.quillheron-text";
inline constexpr std::size_t header_limit = 16'384;     // from, to, cc, subject
inline constexpr std::size_t date_limit = 64;
inline constexpr std::size_t body_limit = 1'048'576;
inline constexpr std::size_t message_limit = 33'554'432;  // bytes read of a message file
inline constexpr std::size_t read_buffer = 4'194'304;     // the cache is read through this
inline constexpr std::string_view pgp_marker = "-----BEGIN PGP MESSAGE-----";

// One line of the cache, as views into it.
struct cache_line {
  std::string_view base;
  std::string_view date;
  parts texts;
};

// Splits a line (without its LF); false when it has fewer than six TABs.
bool split(std::string_view line, cache_line& out);

// An owned file descriptor.
class file_handle {
 public:
  explicit file_handle(int fd = -1) : fd_(fd) {}
  ~file_handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_handle(file_handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_handle& operator=(file_handle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct reading {
  enum { done, halted, unreadable } outcome = done;
  bool ends_with_lf = true;  // also for a missing or empty file
};

// Reads the cache at `path` through a read_buffer, handing every whole line
// (without LF) to `take`, which answers false to end the reading. `halted`
// is asked before each read. A missing file has no lines.
reading read_cache(const std::string& path, const std::function<bool()>& halted,
                   const std::function<bool(std::string_view)>& take);

// The cache line of the message file at `path` with base name `base`, LF
// included. Nothing when the file cannot be opened. Throws when it cannot
// be read or taken apart. `message` receives the file's text (a buffer kept
// from file to file, so that its room is not made anew each time).
std::optional<std::string> index_line(const std::string& path, std::string_view base, std::string& message);

// A file to index: its path and base name.
struct new_file {
  std::string path;
  std::string base;
};

// Builds the cache lines of a folder's new files, in many on a few helper
// threads a bounded distance ahead; the caller takes them in order, each
// once. Helpers end with the queue, after the file each one is on.
class line_queue {
 public:
  struct built {
    std::optional<std::string> line;  // nothing: the file could not be opened
    std::string failure;              // not empty: it could not be indexed
    bool ready = false;
  };
  explicit line_queue(std::vector<new_file> files);
  ~line_queue();
  line_queue(const line_queue&) = delete;
  line_queue& operator=(const line_queue&) = delete;
  std::size_t size() const { return files_.size(); }
  const new_file& at(std::size_t i) const { return files_[i]; }
  // The line of file `i`; i counts up from 0 by one.
  built take(std::size_t i);

 private:
  built build(std::size_t i, std::string& message) const;
  void help();

  std::vector<new_file> files_;
  std::vector<built> built_;
  std::string message_;  // the caller's buffer when there are no helpers
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next file a helper takes
  std::size_t taken_ = 0;  // files the caller has taken
  bool ending_ = false;
  std::vector<std::thread> helpers_;  // joined by the destructor
};

// Appends lines to a folder's cache, each with one write.
class cache_writer {
 public:
  // Opens (creating with mode 0600) for appending; false when it cannot.
  // `ends_with_lf` false: an LF goes first, so new lines start on their own.
  bool open(const std::string& path, bool ends_with_lf);
  // False when the line was not written whole; the cut part is taken back
  // and nothing more is written.
  bool append(std::string_view line);

 private:
  file_handle fd_;
  off_t size_ = 0;
};

// ---- Serving ----

// Runs one request text on the search worker's channel.
void perform(qh::Channel& channel, std::string_view text);

}  // namespace mail_find
