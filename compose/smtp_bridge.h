#pragma once
// A thin SMTP client over libcurl: login when a user is given, and a
// process-wide abort flag that the host's thread sets while the transfer runs
// on the sending worker's thread. The connection of one message is kept for
// the next one to the same server and security for up to a minute, until
// released, so a batch pays for one handshake and one reading of the
// system's trust.

#include <cstddef>

extern "C" {

// Hands one message to the server. `security`: 0 plain SMTP, 1 STARTTLS
// required, 2 TLS from the first byte; any other value answers 43 (bad
// argument), so that no account of an unknown kind goes out in clear.
// `recipients`: one "<address>" per LF-terminated line; `from`: the bare
// envelope sender. Answers libcurl's result (0 when the server took the
// message), the server's last reply code in *reply_code (0 when none) and a
// one-line text in `error` (control bytes blanked). Server certificates are
// checked against the system's authorities only: QUILLHERON_CA_FILE does not
// reach the SMTP connection.
int qh_smtp_send(const char* host, int port, const char* user, const char* password, int security, const char* from,
                 const char* recipients, const char* data, std::size_t length, long timeout_seconds,
                 long* reply_code, char* error, std::size_t error_size);

// 1 when the last qh_smtp_send of this process ran out of time before any
// byte of its message went out: the server stopped answering in the
// dialogue, so it has not taken the message, and the next one would wait
// just as long.
int qh_smtp_silent_before_data(void);

// 1 asks every transfer to stop at its next progress call, and keeps asking
// until it is called with 0.
void qh_smtp_cancel(int abort);

// Ends the kept connection (QUIT), and with it libcurl's copy of the login:
// a batch's end, so that no login outlives the batch that needed it.
void qh_smtp_release(void);
}
