#pragma once
// Pieces shared by the store's source files, not by other modules.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "store/mail_boxes.h"

namespace mail_boxes {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor over to a new owner.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; false when the close reported an error.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens `name` (relative to `dir_fd`, AT_FDCWD: a path) for reading only
// when it is a regular file, with its status in `st`. A symbolic link is not
// followed and a FIFO or device is not waited on: anything else answers a
// closed Fd with errno set.
Fd open_regular(int dir_fd, const char* name, struct stat& st);
// Writes all of `bytes`, going on after a short write or a signal; false
// on a failure, errno set.
bool write_whole(int fd, std::string_view bytes);
// Creates `path` as a new file for writing, never through a symbolic link
// nor into an existing file: whatever stands at the name (a leftover of an
// earlier attempt) is removed first. A closed Fd, errno set, on failure.
Fd create_new(const std::string& path, mode_t mode);

// The engine's own names in the mail root (its dot-files and
// dot-directories) are only ever reached as what the engine makes there: a
// link may point at any of the user's files, which would then be read,
// overwritten, uploaded or deleted as the engine's own. Anything else
// standing at such a name is left alone, and `refusal` says so in one line
// (empty for any other failure).
//
// Opens the directory `path` (O_RDONLY, or O_PATH to reach its entries
// only), never through a link; `make` creates it first when missing. A
// closed Fd on failure, errno set: ENOENT when nothing is there, ENOTDIR
// when something else is.
Fd own_dir(const std::string& path, std::string& refusal, bool make = false, int flags = O_RDONLY);
// Opens the file `path` with `flags` (O_CREAT and O_EXCL with `mode` as
// they come) only when it is a regular file and never through a link nor
// into a FIFO or device. A closed Fd on failure, errno set: ENOENT when
// nothing is there, EISDIR when something else is.
Fd own_file(const std::string& path, int flags, std::string& refusal, mode_t mode = 0600);
// The line that tells what stands at the engine's own name `path` in place
// of its directory (`dir`) or file; empty when nothing does, or what is
// there is of the right kind.
std::string refused(const std::string& path, bool dir);

// What read_head read, as a view into the caller's buffer (reused from
// call to call, so loading a folder allocates no buffer per file), and the
// file's size when it was opened (-1 when it could not be opened).
struct Head {
  std::string_view bytes;
  off_t size = -1;
};
// `name` is opened relative to the directory `dir_fd` (AT_FDCWD: the path
// itself), which spares a path walk per file when a folder loads; `path`
// names the file in log lines.
Head read_head_into(int dir_fd, const char* name, const std::string& path, std::vector<char>& buffer);
// parsed() reading through the caller's directory and buffer.
std::optional<message> parsed_at(int dir_fd, const char* name, const std::string& path, std::vector<char>& buffer,
                                 text_store& texts, std::string* failure);

// The store's module state, built once and never destroyed.
struct State {
  std::array<std::unique_ptr<box>, kSlots> boxes;
  std::int32_t sequence = 0;
  // Only for the duration of one sort.
  struct sort_key {
    std::int64_t number = 0;
    std::string_view text;  // the record's own key text; unused (null) for numeric columns
    std::int64_t minutes = 0;
  };
  std::vector<sort_key> keys;
  bool sort_down = false;
};
State& state();

// Increments the sequence counter and answers it.
std::int32_t next_sequence();

// A number as the store's log lines write it: a blank, or "-" for a negative
// number, then the decimal digits.
std::string image(std::int64_t number);

// A failure described on one line: kind, colon, cause.
std::string range_failure(std::string_view what, std::int64_t value, std::string_view bounds);
// The description of the exception being handled (call inside a catch).
std::string current_failure();

// The names of a directory in listing order, held in one buffer; each name
// is followed by a NUL there, so names[i].data() is a C string.
class Listing {
 public:
  void add(std::string_view name);
  // Room for the names of a directory of this size (as stat gives it).
  void reserve(std::size_t directory_size);
  std::size_t size() const { return starts_.size(); }
  std::string_view operator[](std::size_t i) const;

 private:
  std::vector<char, bulk_allocator<char>> bytes_;
  std::vector<std::uint32_t, bulk_allocator<std::uint32_t>> starts_;
};

// Lists a directory without the names beginning with "."; a missing
// directory lists as empty. False, with `failure` set, when it exists but
// cannot be listed.
bool list_dir(const std::string& dir, Listing& names, std::string& failure);

// The box of a folder row, or null with `failure` set.
box* box_for(int folder, std::string& failure);
// Finds the message's file again once it is no longer at its `PATH` (a
// check gave it the server's flags): the entry of its folder's cur with its
// base name that no other message of the box holds. False, `m` unchanged,
// when there is none.
bool found_again(box& b, message& m);
// The id shown in a row of a box, or 0 with `failure` set.
std::int32_t id_at(const box& b, int row, std::string& failure);

// The folder's Maildir directory from the folder tree; empty for a row that
// holds no messages.
std::string folder_path(int folder);

}  // namespace mail_boxes
