/*
 * Opens an authenticated libetpan IMAP connection over a stream built by tls_driver, and exposes
 * it through C entry points. qh_imap_open_until makes up to kAttempts attempts. Each attempt
 * resolves the host and connects a Socket, builds a TLS or plain low stream on it and waits for
 * the greeting. For security 1 it then upgrades with STARTTLS, and only then widens every timeout
 * to session_seconds before LOGIN. The Stop callback goes to every wait. Status writes failures
 * into the caller's buffer, and end_if_broken drops a stream that is out of step, which
 * qh_imap_alive then reports as 0.
 */
#include "sync/imap_shim.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "sync/imap_shim_internal.h"
#include "sync/tls_driver.h"

namespace imap_shim {

// vsnprintf cuts the text at size_ and NUL-terminates it. The loop then blanks control bytes, CR
// and LF among them, so a server's echoed text cannot split the message into several lines.
void Status::say(const char* format, ...) const {
  if (err_ == nullptr || size_ == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(err_, size_, format, args);
  va_end(args);
  for (char* at = err_; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 32 || byte == 127) *at = ' ';
  }
}

// The result is always 0, so a command can return status.failed(...) directly as its failure
// value.
int Status::failed(const char* word, int code, mailimap* imap) const {
  const char* text = imap != nullptr ? imap->imap_response : nullptr;
  say("%s failed (%d): %s", word, code, text != nullptr ? text : "no answer");
  end_if_broken(imap, code);
  return 0;
}

// A stream or parse error, or a TLS layer marked broken, means the next bytes may belong to an
// earlier command. The stream is closed and set to null, so qh_imap_alive returns 0 for this
// handle from then on.
void end_if_broken(mailimap* imap, int code) noexcept {
  if (imap == nullptr || imap->imap_stream == nullptr) return;
  bool broken = code == MAILIMAP_ERROR_STREAM || code == MAILIMAP_ERROR_PARSE ||
                tls_driver::broken(mailstream_get_low(imap->imap_stream));
  if (!broken) return;
  mailstream_close(imap->imap_stream);
  imap->imap_stream = nullptr;
}

// A failed malloc leaves data_ null. add then throws bad_alloc, and release hands back null.
ResultText::ResultText() : data_(static_cast<char*>(std::malloc(kFirstSize))), capacity_(kFirstSize) {
  if (data_ != nullptr) data_[0] = '\0';
}

ResultText::~ResultText() { std::free(data_); }

void ResultText::add(std::string_view line) {
  if (data_ == nullptr) throw std::bad_alloc();
  // used_ + size + 1 leaves room for the NUL. Doubling plus the line's size is always enough in
  // one step: with capacity 64, used 60 and a 100-byte line, 161 bytes are needed and 228 are
  // allocated.
  if (used_ + line.size() + 1 > capacity_) {
    std::size_t wanted = capacity_ * 2 + line.size();
    auto* grown = static_cast<char*>(std::realloc(data_, wanted));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
  }
  std::memcpy(data_ + used_, line.data(), line.size());
  used_ += line.size();
  data_[used_] = '\0';
}

// Ownership passes to the caller, who frees the text with qh_imap_free (std::free, matching malloc
// and realloc). The destructor then frees null.
char* ResultText::release() {
  char* text = data_;
  data_ = nullptr;
  return text;
}

namespace {

constexpr int kAttempts = 3;
constexpr int kGreetingSeconds = 15;
constexpr std::size_t kStreamBuffer = 8192;

// Read once in each attempt, so a new value applies to connections opened after the change.
std::atomic<int> session_seconds{kSessionSeconds};

// A socket until a stream takes it over.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // The descriptor is closed here only while this object still owns it. release() hands it over to
  // a stream.
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

void set_timeouts(int fd, int seconds) {
  // Bounds blocking reads and writes on the descriptor. The connect and greeting use
  // kGreetingSeconds, and attempt() widens the limit once TLS is up.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

struct AddressRelease {
  void operator()(addrinfo* found) const { freeaddrinfo(found); }
};

// Connects within kGreetingSeconds, looking at `stop` while it waits.
bool connected(int fd, const sockaddr* address, socklen_t length, const tls_driver::Stop& stop) {
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so the connect can be waited on with a deadline and the stop check.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGreetingSeconds);
    if (!tls_driver::wait_ready(fd, POLLOUT, deadline, stop)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A writable socket only means the attempt finished; SO_ERROR says whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // Restores the original flags, so later reads and writes block again, bounded by the socket
  // timeouts.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

Socket connect_to(const char* host, int port, const tls_driver::Stop& stop, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  // A failed lookup leaves found null, so the loop is skipped and the reason reads the same as for
  // an unreachable host.
  int rc = getaddrinfo(host, std::to_string(port).c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddressRelease> found(rc == 0 ? raw : nullptr);
  for (addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
    // Each address is tried in the order getaddrinfo returned, IPv4 and IPv6 alike. SOCK_CLOEXEC
    // keeps the descriptor out of child processes.
    Socket socket(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    if (socket.get() < 0) continue;
    set_timeouts(socket.get(), kGreetingSeconds);
    if (connected(socket.get(), at->ai_addr, at->ai_addrlen, stop)) return socket;
    // A stop ends the search at once instead of trying the next address.
    if (stop()) break;
  }
  reason = stop() ? std::string("the check was stopped") : std::string("cannot connect to ") + host;
  return {};
}

// The stream over the socket: TLS at once for security 2, plain for 1.
mailstream* open_stream(Socket& socket, const char* host, int security, const tls_driver::Stop& stop,
                        std::string& reason) {
  mailstream_low* low = nullptr;
  if (security == 2) {
    low = tls_driver::start(socket.get(), host, stop, reason);
    if (low == nullptr) return nullptr;
  } else {
    low = tls_driver::plain(socket.get(), stop);
    if (low == nullptr) {
      reason = "out of memory";
      return nullptr;
    }
  }
  // The Socket gives up the descriptor only once a low stream exists. If start or plain failed,
  // the Socket destructor still closes it.
  socket.release();
  mailstream* stream = mailstream_new(low, kStreamBuffer);
  if (stream == nullptr) {
    // The descriptor now belongs to the low stream, so it is closed through that stream.
    mailstream_low_close(low);
    mailstream_low_free(low);
    reason = "out of memory";
  }
  return stream;
}

// Bytes behind the STARTTLS answer are not covered by TLS: someone in
// between may have put them there. (libetpan itself may already have
// refused the answer for them.)
bool refused_injection(const mailimap* imap, std::string& reason) {
  // Any byte already in libetpan's read buffer after the STARTTLS answer arrived as plain text.
  // attempt checks this before the return code, so the connection is refused whatever that answer
  // said.
  if (imap->imap_stream == nullptr || imap->imap_stream->read_buffer_len == 0) return false;
  reason = "TLS refused: data sent before the handshake";
  return true;
}

// Puts a TLS stream under the connection in place of the plain one.
bool start_tls(mailimap* imap, const char* host, const tls_driver::Stop& stop, std::string& reason) {
  mailstream* stream = imap->imap_stream;
  mailstream_low* plain = mailstream_get_low(stream);
  // The handshake runs on the same descriptor the plain layer used.
  mailstream_low* tls = tls_driver::start(mailstream_low_get_fd(plain), host, stop, reason);
  if (tls == nullptr) return false;
  mailstream_set_low(stream, tls);
  // Freed without mailstream_low_close, so the descriptor stays open for the TLS layer now in its
  // place.
  mailstream_low_free(plain);
  return true;
}

std::string command_failure(const char* word, int code, const mailimap* imap) {
  // Builds the same text as Status::failed, but into a string, because the reason is reported only
  // after the last attempt.
  const char* text = imap->imap_response != nullptr ? imap->imap_response : "no answer";
  return std::string(word) + " failed (" + std::to_string(code) + "): " + text;
}

// A server may quote what it was sent back in its refusal.
void hide(std::string& text, const char* secret) {
  std::size_t length = std::strlen(secret);
  // An empty secret is skipped: find("") matches at every position, so the loop would insert "***"
  // without end. For example, "login failed (3): no s3cret" with secret "s3cret" becomes "login
  // failed (3): no ***".
  if (length == 0) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, length, "***");
}

Imap attempt(const char* host, int port, int security, const char* user, const char* password,
             const tls_driver::Stop& stop, std::string& reason) {
  Socket socket = connect_to(host, port, stop, reason);
  if (socket.get() < 0) return nullptr;
  mailstream* stream = open_stream(socket, host, security, stop, reason);
  if (stream == nullptr) return nullptr;
  Imap imap(mailimap_new(0, nullptr));
  if (imap == nullptr) {
    mailstream_close(stream);
    reason = "out of memory";
    return nullptr;
  }
  // The greeting and STARTTLS run under the short kGreetingSeconds. The session's own limit is
  // applied to the socket, the TLS layer and libetpan only after TLS is in place.
  mailimap_set_timeout(imap.get(), kGreetingSeconds);
  // From here the connection owns the stream, and closes it on failure.
  int rc = mailimap_connect(imap.get(), stream);
  // A greeting that says the session is already authenticated is accepted, and LOGIN is still
  // sent.
  if (rc != MAILIMAP_NO_ERROR && rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    reason = "the server did not greet us (" + std::to_string(rc) + ")";
    return nullptr;
  }
  if (security == 1) {
    rc = mailimap_starttls(imap.get());
    if (refused_injection(imap.get(), reason)) return nullptr;
    if (rc != MAILIMAP_NO_ERROR) {
      reason = command_failure("STARTTLS", rc, imap.get());
      return nullptr;
    }
    if (!start_tls(imap.get(), host, stop, reason)) return nullptr;
  }
  const int seconds = session_seconds.load();
  mailstream_low* low = mailstream_get_low(imap->imap_stream);
  set_timeouts(mailstream_low_get_fd(low), seconds);
  tls_driver::set_wait(low, seconds);
  mailimap_set_timeout(imap.get(), seconds);
  rc = mailimap_login(imap.get(), user, password);
  if (rc != MAILIMAP_NO_ERROR) {
    reason = command_failure("login", rc, imap.get());
    // Every copy of the password in the server's echo is masked before reason leaves this
    // function.
    hide(reason, password);
    return nullptr;
  }
  return imap;
}

}  // namespace

// 0 restores the default; any other value, negative included, is stored as given.
void set_session_seconds(int seconds) noexcept { session_seconds.store(seconds ? seconds : kSessionSeconds); }

}  // namespace imap_shim

using imap_shim::guarded;
using imap_shim::Status;

extern "C" qh_imap* qh_imap_open(const char* host, int port, int security, const char* user, const char* password,
                                 char* err, std::size_t size) noexcept {
  return qh_imap_open_until(host, port, security, user, password, nullptr, nullptr, err, size);
}

extern "C" qh_imap* qh_imap_open_until(const char* host, int port, int security, const char* user,
                                       const char* password, qh_imap_stopped stopped, void* context, char* err,
                                       std::size_t size) noexcept {
  Status status(err, size);
  const tls_driver::Stop stop{stopped, context};
  // Null strings become empty ones, so the code below can use them without checking.
  if (host == nullptr) host = "";
  if (user == nullptr) user = "";
  if (password == nullptr) password = "";
  // Only the two encrypted modes are accepted, and this refusal comes before any network traffic.
  if (security != 1 && security != 2) {
    status.say("IMAP needs TLS");
    return nullptr;
  }
  return guarded(status, static_cast<qh_imap*>(nullptr), [&]() -> qh_imap* {
    std::string reason;
    for (int attempt = 0; attempt < imap_shim::kAttempts; ++attempt) {
      // Each attempt starts with an empty reason, so the message reported is the one from the last
      // attempt.
      reason.clear();
      imap_shim::Imap imap = imap_shim::attempt(host, port, security, user, password, stop, reason);
      if (imap != nullptr) {
        auto handle = std::make_unique<qh_imap>();
        handle->imap = std::move(imap);
        return handle.release();
      }
      // A certificate failure would repeat on every attempt, and a stop must not be followed by a
      // new connection.
      if (reason.find("certificate") != std::string::npos || stop()) break;
    }
    status.say("%s", reason.c_str());
    return nullptr;
  });
}

extern "C" void qh_imap_close(qh_imap* imap) noexcept {
  if (imap == nullptr) return;
  std::unique_ptr<qh_imap> handle(imap);
  // LOGOUT is sent only over a stream that is still up. unique_ptr frees the handle on every path.
  if (qh_imap_alive(imap) == 1) mailimap_logout(handle->imap.get());
}

extern "C" int qh_imap_alive(qh_imap* imap) noexcept {
  // A null handle, no connection, or a stream closed by end_if_broken all read as 0.
  if (imap == nullptr || imap->imap == nullptr || imap->imap->imap_stream == nullptr) return 0;
  return tls_driver::broken(mailstream_get_low(imap->imap->imap_stream)) ? 0 : 1;
}

// Pairs with the malloc'd result texts.
extern "C" void qh_imap_free(void* result) noexcept { std::free(result); }
