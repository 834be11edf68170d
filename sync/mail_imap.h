#pragma once
// The synchronisation service: its worker and channel, and how server
// mailbox names map to local folders.

#include <span>
#include <string>
#include <string_view>

#include "engine/worker.h"

struct qh_jmap;

namespace mail_imap {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();
// Hands a request over (callbacks 31 and 43, one operation); "!\tthe check
// could not start" when no hand-over happens.
void start(const char* request, int length) noexcept;
// Collects whole answer lines (callback 32).
int poll(char* buf, int cap, int* more) noexcept;

// ---- Mailbox names ----

// The folder of a server mailbox under the account directory `base`: each
// component of `name` (split at `delimiter`) as a directory, ".sbd" after all
// but the last. Empty when any component fails mail_folders::safe.
std::string local_path(std::string_view base, std::string_view name, char delimiter);
// The server name of a folder path relative to the account directory: its
// components without their ".sbd" (when longer than 4 bytes), joined by
// `delimiter`.
std::string server_name(std::string_view relative, char delimiter);
// A UTF-8 name in IMAP's modified UTF-7.
std::string encoded(std::string_view utf_8);
// False when the name holds CR, LF or NUL: inside an IMAP command a line end
// would end the command there and run the rest as commands of their own,
// and a NUL would cut the name short.
bool one_line(std::string_view name);
// The name of the first line of a mailbox list text ("delimiter TAB flag TAB
// name" lines) whose leaf, lower-cased, is one of `leaves`; empty when none.
std::string named_like(std::string_view list, std::span<const std::string_view> leaves);
// The path of the JMAP account's mailbox with that role, or empty.
std::string role(qh_jmap* jmap, const char* role_name);

// An account's Trash, Sent and Junk mailboxes; empty where it has none.
struct Specials {
  std::string trash, sent, junk;
};
// For an IMAP account, by the leaf names of its mailbox list.
Specials specials(std::string_view list);
// For a JMAP account, by the roles of its mailboxes.
Specials specials(qh_jmap* jmap);
}  // namespace mail_imap
