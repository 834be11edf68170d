#pragma once
// A libetpan stream driver that runs TLS over GnuTLS on a connected socket,
// checking the server's certificate against the trusted authorities and the
// host name.

#include <libetpan/libetpan.h>

#include <string>

#include "sync/imap_guard.h"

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

// True once a read or write of a stream made by start has failed (a read
// that timed out included); from then on every read and write fails at once
// without touching the socket.
bool broken(mailstream_low* low) noexcept;

// What the stream's reads saw of the server's numbers and literals; null
// for a stream not made by start.
imap_guard::Guard* guard(mailstream_low* low) noexcept;

}  // namespace tls_driver
