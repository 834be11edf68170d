#pragma once
// A libetpan stream driver that runs TLS over GnuTLS on a connected socket,
// checking the server's certificate against the trusted authorities and the
// host name.

#include <libetpan/libetpan.h>

#include <string>

namespace tls_driver {

// Seconds a read waits for the socket before it gives up, until set_wait.
constexpr int kFirstWait = 15;
// Milliseconds the handshake may take.
constexpr unsigned kHandshakeMillis = 15000;

// Starts TLS as a client on `fd` for `host`. A stream that owns the socket
// from then on, or null with the reason in `reason` (the socket then stays
// the caller's).
mailstream_low* start(int fd, const char* host, std::string& reason);

// True when the stream runs over this driver.
bool is_tls(const mailstream_low* low) noexcept;

// Changes the read-wait limit of a stream made by start.
void set_wait(mailstream_low* low, int seconds) noexcept;

}  // namespace tls_driver
