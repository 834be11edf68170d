#pragma once
// One synchronisation request: its header line and account lines, the
// account visit, and the copy of one mailbox into its local folder.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker.h"
#include "sync/mail_imap_account.h"

namespace mail_imap {

// Fields of one account line, as written.
struct AccountLine {
  std::vector<std::string> fields;  // 7 or 8
};

struct Request {
  Operation op;  // empty word without a header line
  // A header line without its NAME field: a line end inside PLACE cut it.
  bool header_cut = false;
  // Account lines in order; a line of the wrong shape has no value.
  std::vector<std::optional<AccountLine>> accounts;
};

// Parses a request text. Never fails: bad lines become empty entries.
Request parse_request(std::string_view text);

// Serves one request on the worker's thread.
void serve_request(qh::Channel& channel, std::string_view text);

// What the copy of one mailbox needs from its visit.
struct Mailbox {
  std::string personality;  // field 1 as the request wrote it
  std::string account_dir;
  std::string name;         // as the server spells it
  unsigned window = 0;      // newest N; 0 = all
  bool has_children = false;
  int threshold = 0;        // junk cut-off percent; 0 = no scoring
  char delimiter = '/';
};

// What a copy learnt about the server beyond its answer lines.
struct CopyOutcome {
  bool container = false;   // not selectable, but a parent of others
  bool unanswered = false;  // a server call failed without a server answer
};

// Mirrors one mailbox into its local folder within the message window.
CopyOutcome copy_mailbox(const Link& link, qh::Channel& channel, const Mailbox& box);

// True when a client's failure text tells of a lost answer (stream error,
// timeout, no answer) rather than of a server's refusal.
bool unanswered(std::string_view failure);

// The failed-fetch record of a folder: UIDs to fetch again under the
// folder's UIDVALIDITY.
inline constexpr std::string_view retry_file = "/.quillheron-retry";

}  // namespace mail_imap
