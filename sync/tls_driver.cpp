#include "sync/tls_driver.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/imap_guard.h"

namespace tls_driver {
namespace {

// What one TLS stream holds; the socket is closed by tls_close, not here.
struct TlsState {
  int fd = -1;
  int wait_seconds = kFirstWait;
  // Set by the first failed read or write: the stream may be cut inside a
  // record or an answer, and a server that went silent stays silent, so
  // nothing touches the socket again.
  bool broken = false;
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
};

TlsState* state_of(mailstream_low* low) { return static_cast<TlsState*>(low->data); }

ssize_t broke(TlsState* state) {
  state->broken = true;
  return -1;
}

// The socket's receive timeout (set to the same number of seconds by the
// client) and the wait below share one deadline, counted from the start of
// the read: a silent server holds a read for wait_seconds, not for the sum
// of both.
ssize_t tls_read(mailstream_low* low, void* buf, size_t count) {
  TlsState* state = state_of(low);
  if (state->broken) return -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(state->wait_seconds);
  for (;;) {
    ssize_t got = gnutls_record_recv(state->session, buf, count);
    // A literal announced beyond what a check fetches ends the stream before
    // libetpan reserves it.
    if (got > 0)
      return state->guard.take(static_cast<const char*>(buf), static_cast<std::size_t>(got)) ? got : broke(state);
    if (got == 0) {  // the server closed the connection
      state->broken = true;
      return 0;
    }
    if (got == GNUTLS_E_INTERRUPTED) continue;
    if (got != GNUTLS_E_AGAIN) return broke(state);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return broke(state);
    pollfd ready{state->fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return broke(state);
  }
}

ssize_t tls_write(mailstream_low* low, const void* buf, size_t count) {
  TlsState* state = state_of(low);
  if (state->broken) return -1;
  ssize_t sent;
  do sent = gnutls_record_send(state->session, buf, count);
  while (sent == GNUTLS_E_INTERRUPTED);
  return sent < 0 ? broke(state) : sent;
}

int tls_close(mailstream_low* low) {
  TlsState* state = state_of(low);
  if (state->fd < 0) return 0;
  // A closure alert to a server that stopped reading could block the send.
  if (!state->broken) gnutls_bye(state->session, GNUTLS_SHUT_WR);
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

void tls_cancel(mailstream_low*) {}

mailstream_low_driver kDriver = {tls_read, tls_write, tls_close, tls_fd, tls_free, tls_cancel,
                                 nullptr,  nullptr,   nullptr,   nullptr, nullptr};

// The authorities the server's certificate must chain to: the file named by
// QUILLHERON_CA_FILE when the variable exists at all, else the system's.
int load_trust(gnutls_certificate_credentials_t credentials) {
  if (const char* file = std::getenv("QUILLHERON_CA_FILE"))
    return gnutls_certificate_set_x509_trust_file(credentials, file, GNUTLS_X509_FMT_PEM);
  return gnutls_certificate_set_x509_system_trust(credentials);
}

}  // namespace

mailstream_low* start(int fd, const char* host, std::string& reason) {
  auto state = std::make_unique<TlsState>();
  state->fd = fd;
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
  gnutls_handshake_set_timeout(state->session, kHandshakeMillis);
  do rc = gnutls_handshake(state->session);
  while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) {
    reason = std::string("TLS refused: ") + gnutls_strerror(rc);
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

bool is_tls(const mailstream_low* low) noexcept { return low != nullptr && low->driver == &kDriver; }

void set_wait(mailstream_low* low, int seconds) noexcept {
  if (is_tls(low)) state_of(low)->wait_seconds = seconds;
}

bool broken(mailstream_low* low) noexcept { return is_tls(low) && state_of(low)->broken; }

imap_guard::Guard* guard(mailstream_low* low) noexcept { return is_tls(low) ? &state_of(low)->guard : nullptr; }

}  // namespace tls_driver
