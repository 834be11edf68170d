#include "sync/tls_driver.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/imap_guard.h"

namespace tls_driver {
namespace {

using Clock = std::chrono::steady_clock;

// What one TLS stream holds; the socket is closed by tls_close, not here.
struct TlsState {
  int fd = -1;
  int wait_seconds = kFirstWait;
  // Set by the first failed read or write: the stream may be cut inside a
  // record or an answer, and a server that went silent stays silent, so
  // nothing touches the socket again.
  bool broken = false;
  // libetpan's own cancel, which may come from another thread.
  std::atomic<bool> cancelled{false};
  Stop stop;
  // The command under way: it began with the first write after a read.
  bool read_since_write = true;
  Clock::time_point command_started = Clock::now();
  std::uint64_t command_bytes = 0;
  imap_guard::Guard guard;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;

  TlsState() = default;
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;
  ~TlsState() {
    if (session != nullptr) gnutls_deinit(session);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  // When the command under way has had its time: the read-wait limit, then
  // one second for each kFloorBytesPerSecond bytes it moved.
  Clock::time_point command_deadline() const {
    return command_started + std::chrono::seconds(wait_seconds) +
           std::chrono::milliseconds(command_bytes * 1000 / kFloorBytesPerSecond);
  }
  bool wait(short events, Clock::time_point deadline) {
    Stop either{[](void* context) {
                  auto* state = static_cast<TlsState*>(context);
                  return state->cancelled.load() || state->stop() ? 1 : 0;
                },
                this};
    return wait_ready(fd, events, std::min(deadline, command_deadline()), either);
  }
};

TlsState* state_of(mailstream_low* low) { return static_cast<TlsState*>(low->data); }

// The socket's own calls for a stream without TLS yet, their failures told
// as GnuTLS tells its own.
ssize_t as_record(ssize_t done) {
  if (done >= 0) return done;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return GNUTLS_E_AGAIN;
  return errno == EINTR ? GNUTLS_E_INTERRUPTED : GNUTLS_E_PULL_ERROR;
}
ssize_t receive(TlsState* state, void* buf, size_t count) {
  if (state->session != nullptr) return gnutls_record_recv(state->session, buf, count);
  return as_record(::recv(state->fd, buf, count, 0));
}
ssize_t send_some(TlsState* state, const void* buf, size_t count) {
  if (state->session != nullptr) return gnutls_record_send(state->session, buf, count);
  return as_record(::send(state->fd, buf, count, MSG_NOSIGNAL));
}

ssize_t broke(TlsState* state) {
  state->broken = true;
  return -1;
}

// A silent server holds a read for wait_seconds; a trickling one holds the
// command no longer than its deadline.
ssize_t tls_read(mailstream_low* low, void* buf, size_t count) {
  TlsState* state = state_of(low);
  if (state->broken) return -1;
  state->read_since_write = true;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(state->wait_seconds);
  for (;;) {
    ssize_t got = receive(state, buf, count);
    // A literal announced beyond what a check fetches ends the stream before
    // libetpan reserves it.
    if (got > 0) {
      state->command_bytes += static_cast<std::uint64_t>(got);
      return state->guard.take(static_cast<const char*>(buf), static_cast<std::size_t>(got)) ? got : broke(state);
    }
    if (got == 0) {  // the server closed the connection
      state->broken = true;
      return 0;
    }
    if (got == GNUTLS_E_INTERRUPTED) continue;
    if (got != GNUTLS_E_AGAIN) return broke(state);
    if (!state->wait(POLLIN, deadline)) return broke(state);
  }
}

// A server that stops reading holds a write no longer than a silent one
// holds a read.
ssize_t tls_write(mailstream_low* low, const void* buf, size_t count) {
  TlsState* state = state_of(low);
  if (state->broken) return -1;
  if (state->read_since_write) {
    state->read_since_write = false;
    state->command_started = Clock::now();
    state->command_bytes = 0;
    state->guard.command_sent();
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(state->wait_seconds);
  for (;;) {
    ssize_t sent = send_some(state, buf, count);
    if (sent >= 0) {
      state->command_bytes += static_cast<std::uint64_t>(sent);
      return sent;
    }
    if (sent == GNUTLS_E_INTERRUPTED) continue;
    if (sent != GNUTLS_E_AGAIN) return broke(state);
    if (!state->wait(POLLOUT, deadline)) return broke(state);
  }
}

int tls_close(mailstream_low* low) {
  TlsState* state = state_of(low);
  if (state->fd < 0) return 0;
  // A closure alert to a server that stopped reading could block the send.
  if (!state->broken && state->session != nullptr) gnutls_bye(state->session, GNUTLS_SHUT_WR);
  ::close(state->fd);
  state->fd = -1;
  return 0;
}

int tls_fd(mailstream_low* low) { return state_of(low)->fd; }

// libetpan leaves the release of the stream record itself to its driver.
void tls_free(mailstream_low* low) {
  std::unique_ptr<TlsState>(state_of(low)).reset();
  low->data = nullptr;
  std::free(low);
}

void tls_cancel(mailstream_low* low) { state_of(low)->cancelled.store(true); }

mailstream_low_driver kDriver = {tls_read, tls_write, tls_close, tls_fd, tls_free, tls_cancel,
                                 nullptr,  nullptr,   nullptr,   nullptr, nullptr};

// The authorities the server's certificate must chain to: the file named by
// QUILLHERON_CA_FILE when the variable exists at all, else the system's.
int load_trust(gnutls_certificate_credentials_t credentials) {
  if (const char* file = std::getenv("QUILLHERON_CA_FILE"))
    return gnutls_certificate_set_x509_trust_file(credentials, file, GNUTLS_X509_FMT_PEM);
  return gnutls_certificate_set_x509_system_trust(credentials);
}

// The handshake on the non-blocking socket, within kHandshakeMillis.
int handshake(TlsState& state) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHandshakeMillis);
  for (;;) {
    int rc = gnutls_handshake(state.session);
    if (rc >= 0 || gnutls_error_is_fatal(rc) != 0) return rc;
    if (rc != GNUTLS_E_AGAIN) continue;  // a warning alert, an interrupted call
    short events = gnutls_record_get_direction(state.session) == 1 ? POLLOUT : POLLIN;
    if (!wait_ready(state.fd, events, deadline, state.stop))
      return state.stop() ? GNUTLS_E_INTERRUPTED : GNUTLS_E_TIMEDOUT;
  }
}

bool non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline, const Stop& stop) {
  for (;;) {
    if (stop()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, kStopLookMillis)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

mailstream_low* start(int fd, const char* host, const Stop& stop, std::string& reason) {
  auto state = std::make_unique<TlsState>();
  state->fd = fd;
  state->stop = stop;
  if (gnutls_certificate_allocate_credentials(&state->credentials) != GNUTLS_E_SUCCESS) {
    reason = "out of memory";
    return nullptr;
  }
  if (load_trust(state->credentials) < 1) {
    reason = "no certificate authorities to trust";
    return nullptr;
  }
  // GNUTLS_NO_SIGNAL: a peer that went away must not raise SIGPIPE in the host.
  int rc = gnutls_init(&state->session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  if (rc == GNUTLS_E_SUCCESS) rc = gnutls_set_default_priority(state->session);
  if (rc == GNUTLS_E_SUCCESS)
    rc = gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, state->credentials);
  if (rc == GNUTLS_E_SUCCESS) rc = gnutls_server_name_set(state->session, GNUTLS_NAME_DNS, host, std::strlen(host));
  if (rc != GNUTLS_E_SUCCESS) {
    reason = std::string("TLS refused: ") + gnutls_strerror(rc);
    return nullptr;
  }
  gnutls_session_set_verify_cert(state->session, host, 0);
  gnutls_transport_set_int(state->session, fd);
  // Every wait of the stream is a poll that also looks at the stop.
  if (!non_blocking(fd)) {
    reason = "cannot connect to " + std::string(host);
    return nullptr;
  }
  rc = handshake(*state);
  if (rc < 0) {
    reason = state->stop() ? std::string("the check was stopped") : std::string("TLS refused: ") + gnutls_strerror(rc);
    return nullptr;
  }
  mailstream_low* low = mailstream_low_new(state.get(), &kDriver);
  if (low == nullptr) {
    reason = "out of memory";
    return nullptr;
  }
  state.release();
  return low;
}

mailstream_low* plain(int fd, const Stop& stop) {
  if (!non_blocking(fd)) return nullptr;
  auto state = std::make_unique<TlsState>();
  state->fd = fd;
  state->stop = stop;
  mailstream_low* low = mailstream_low_new(state.get(), &kDriver);
  if (low != nullptr) state.release();
  return low;
}

bool is_tls(const mailstream_low* low) noexcept { return low != nullptr && low->driver == &kDriver; }

void set_wait(mailstream_low* low, int seconds) noexcept {
  if (is_tls(low)) state_of(low)->wait_seconds = seconds;
}

bool broken(mailstream_low* low) noexcept { return is_tls(low) && state_of(low)->broken; }

imap_guard::Guard* guard(mailstream_low* low) noexcept { return is_tls(low) ? &state_of(low)->guard : nullptr; }

}  // namespace tls_driver
