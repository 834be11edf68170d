#pragma once
// A libetpan stream driver that runs TLS over GnuTLS on a connected socket,
// checking the server's certificate against the trusted authorities and the
// host name.

#include <libetpan/libetpan.h>

#include <chrono>
#include <string>

#include "sync/imap_guard.h"

namespace tls_driver {

// Seconds a read waits for the socket before it gives up, until set_wait.
constexpr int kFirstWait = 15;
// Milliseconds the handshake may take.
constexpr unsigned kHandshakeMillis = 15000;
// A command's whole time, from its first byte out to the last of its answer,
// is bounded beside the wait for any one read: a server that trickles a
// byte now and then would otherwise hold it for ever. Past the read-wait
// limit a command must have moved this many bytes (both ways) for each
// further second: a slow line still carries a 256 MiB message in under a
// day, a trickle ends soon after the read-wait.
constexpr unsigned kFloorBytesPerSecond = 4096;
// How often a wait looks whether the check was stopped: a cancel then ends
// any wait within this time.
constexpr int kStopLookMillis = 250;

// Asked at every wait of a stream (and of its handshake), at least every
// kStopLookMillis: true ends the wait, and the stream with it.
struct Stop {
  int (*stopped)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return stopped != nullptr && stopped(context) != 0; }
};

// Waits until the socket is ready for `events` (poll's), the deadline has
// passed or `stop` says so, looking at `stop` every kStopLookMillis. True
// when the socket is ready.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline, const Stop& stop);

// Starts TLS as a client on `fd` for `host`; the socket is made
// non-blocking, and every wait of the stream looks at `stop`. A stream that
// owns the socket from then on, or null with the reason in `reason` (the
// socket then stays the caller's).
mailstream_low* start(int fd, const char* host, const Stop& stop, std::string& reason);

// The stream of a connection before it starts TLS, on `fd` made
// non-blocking: its waits, bounds and stop are those of a TLS stream, as
// anyone on the way may speak for the server there. Null when out of
// memory (the socket then stays the caller's).
mailstream_low* plain(int fd, const Stop& stop);

// True when the stream runs over this driver (made by start or plain).
bool is_tls(const mailstream_low* low) noexcept;

// Changes the read-wait limit of a stream made by start or plain.
void set_wait(mailstream_low* low, int seconds) noexcept;

// True once a read or write of a stream made by start or plain has failed (a read
// that timed out included); from then on every read and write fails at once
// without touching the socket.
bool broken(mailstream_low* low) noexcept;

// What the stream's reads saw of the server's numbers and literals; null
// for a stream not made by start or plain.
imap_guard::Guard* guard(mailstream_low* low) noexcept;

}  // namespace tls_driver
