#pragma once
// The sending service: the send form of a stored message, and the worker
// that hands claimed messages to an SMTP server or to JMAP submission.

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

// The send form of a whole message file of the Out folder. A redirect's
// Resent block alone names the sender and the recipients; no Bcc or
// Resent-Bcc field is sent, wherever it stands.
send_form prepare(std::string_view message);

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
