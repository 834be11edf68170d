#pragma once
// What the IMAP client's source files share: the handle, the status
// buffer, the growing result text and owners for libetpan's objects.

#include <libetpan/libetpan.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "sync/imap_shim.h"

namespace imap_shim {

// Closes the stream of a connection that can no longer be used: a failed
// read or write (a timeout included) or an answer that could not be parsed,
// after which the stream is out of step with the server. The connection
// then has no stream, so that every later call fails at once and the
// release below sends no LOGOUT.
void end_if_broken(mailimap* imap, int code) noexcept;

struct ImapRelease {
  void operator()(mailimap* imap) const {
    end_if_broken(imap, MAILIMAP_NO_ERROR);
    mailimap_free(imap);  // logs out first when the stream is still there
  }
};
using Imap = std::unique_ptr<mailimap, ImapRelease>;

// After the greeting: how long a silent server may hold one read (the
// socket's timeouts and the TLS read-wait share this one deadline). The
// first read that runs out ends the connection, so a server that goes
// silent holds an account's check for this long once, not once per command.
inline constexpr int kSessionSeconds = 60;

// Sets that wait for every connection opened afterwards (0 restores it); for
// tests, which cannot wait a minute for a silent server.
void set_session_seconds(int seconds) noexcept;

// The caller's status buffer.
class Status {
 public:
  Status(char* err, std::size_t size) : err_(err), size_(size) {}
  // snprintf into the buffer, then every byte below 32 and 127 blanked.
  void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "<word> failed (<code>): <the server's last response text>"; answers 0.
  // A code that tells of a broken stream ends the connection
  // (end_if_broken).
  int failed(const char* word, int code, mailimap* imap) const;

 private:
  char* err_;
  std::size_t size_;
};

// LF-terminated lines in one malloc'd, NUL-terminated allocation, so that
// qh_imap_free releases it like any other result.
class ResultText {
 public:
  ResultText();
  ~ResultText();
  ResultText(const ResultText&) = delete;
  ResultText& operator=(const ResultText&) = delete;
  // False when not even the empty text could be allocated.
  explicit operator bool() const { return data_ != nullptr; }
  // Throws std::bad_alloc when the line cannot get room: a list missing a
  // line would pass for whole, and a message or mailbox left out of one
  // would cost its local copy.
  void add(std::string_view line);
  char* release();

 private:
  static constexpr std::size_t kFirstSize = 4096;
  char* data_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Runs one client call; anything thrown (only allocation throws here)
// becomes "out of memory" and the failure value.
template <class Result, class Call>
Result guarded(const Status& status, Result failure, Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    status.say("out of memory");
    return failure;
  }
}

}  // namespace imap_shim

struct qh_imap {
  imap_shim::Imap imap;
};
