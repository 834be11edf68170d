#pragma once
// The sending service: the send form of a stored message, and the worker
// that hands claimed messages to an SMTP server or to JMAP submission.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/worker.h"

namespace mail_send {

// What goes to the server for one message. When `problem` is not empty the
// other texts are incomplete and must not be used.
struct send_form {
  std::string sender;      // bare envelope sender
  std::string recipients;  // "<address>" LF per recipient, in order found
  std::string wire;        // the message without Bcc and private fields, CR LF line ends
  std::string problem;     // empty when the message can be sent
};

// The length of a redirect's own Resent block: from its first field, which
// is Resent-Date, up to and including its first Resent-Message-ID (or the
// end of the header). 0 when the message is no redirect.
std::size_t resent_block(std::string_view message);

// Larger message files are refused by sending rather than read into memory;
// composing refuses to queue them.
inline constexpr std::size_t largest_message = std::size_t{256} << 20;
// Why a message holding a bare CR or a NUL is not sent: no server may take
// either (RFC 5321), and changing the bytes would change what was signed.
inline constexpr std::string_view cannot_carry = "the message holds a bare CR or a NUL byte, which mail cannot carry";

// The send form of a whole message file of the Out folder. A redirect's
// Resent block alone names the sender and the recipients; no Bcc or
// Resent-Bcc field is sent, wherever it stands.
send_form prepare(std::string_view message);
// The problem of prepare() alone, without building the wire text.
std::string problem_of(std::string_view message);

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();

// 29: clears the SMTP abort flag, then hands the account and jobs texts over.
void start(const char* account, int account_len, const char* jobs, int jobs_len) noexcept;
// 30: whole answer lines into the host's buffer.
int poll(char* buf, int cap, int* more) noexcept;
// Raises the stop flag and aborts a transfer under way.
void cancel();
}  // namespace mail_send
