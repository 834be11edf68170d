#pragma once
// What the steps of one account visit share: the open connection (IMAP or
// JMAP), the status buffer the client functions write their failures into,
// and the steps that the visit calls.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker.h"

extern "C" {
typedef struct qh_imap qh_imap;
struct qh_jmap;
}

namespace mail_imap {

// One account's connection: exactly one of the two handles is set.
struct Link {
  qh_imap* imap = nullptr;
  qh_jmap* jmap = nullptr;
  bool is_jmap() const { return jmap != nullptr; }
};

// The clients' failure text: cleared when a step starts, kept from one
// call to the next within it.
struct Status {
  static constexpr std::size_t size = 512;
  char text[size] = {};
  void clear() { text[0] = '\0'; }
  std::string_view view() const { return text; }
};

// The folder operation of a request's "@" header line; an empty word means
// none.
struct Operation {
  std::string word, place, name;
};

// Flag store of one message by its key (a UID, or a JMAP email id).
int c_store(const Link& link, std::string_view key, bool seen, Status& status);

// Replays `folder`'s change journal on the selected mailbox `mailbox`.
void flush(const Link& link, qh::Channel& channel, const std::string& folder, const std::string& account_dir,
           const std::string& mailbox, char delimiter, unsigned uidvalidity, const std::string& trash);

// Selects `mailbox` and replays the journal of its `folder`; false when the
// select failed, the journal then left as it is.
bool replay_folder(const Link& link, qh::Channel& channel, const std::string& folder, const std::string& account_dir,
                   const std::string& mailbox, char delimiter, const std::string& trash);

// A mailbox the server lists, as a check found it.
struct ListedBox {
  std::string name;
  char delimiter = '/';
};

// The message whose file is `copy`, moved by the user out of a mailbox that
// another client renamed before the move reached the server: looked for by
// its Message-ID and its very bytes in `candidates` (the mailboxes the
// server lists that the mirror did not hold before this check) and moved
// from there into `target`, unless `target` holds it already. The base name
// the server gave it there (empty when it did not say), or none when it is
// nowhere to be found or the move failed (then `status` says why).
std::optional<std::string> move_found(const Link& link, const std::string& account_dir, const std::string& copy,
                                      const std::string& target, const std::vector<ListedBox>& candidates,
                                      Status& status);

// Puts back into `folder`'s cur each copy that a replay took out of it for a
// move that no journal of the account holds any more (the replay was cut
// short, and the move's folder went with its journal); answers how many.
int restore_taken(const std::string& folder, const std::string& account_dir);

// Uploads the Sent queue of an IMAP account to its Sent mailbox (`sent`,
// empty when it has none).
void flush_sent(const Link& link, qh::Channel& channel, const std::string& account_dir, const std::string& sent);

// The subscribed mailbox names; empty when the server keeps none or the
// listing fails.
std::set<std::string> subscribed_names(const Link& link);

// Performs `op` on the server and in the local tree of the account; `trash`
// is the server's Trash mailbox (empty when none), for the journal replayed
// before a folder is deleted or renamed.
void server_op(const Link& link, qh::Channel& channel, const Operation& op, const std::string& account_dir,
               const std::string& list, const std::string& trash);

// Finishes here a rename or move of a folder that the server made but a
// kill or a lost answer kept from reaching the local tree, so that the
// folder keeps its journal; `list` is the server's mailbox list, `shown`
// the account as its "!" lines name it. False when a record stands there
// that cannot be followed (said in a "!" line): pruning would then take a
// renamed folder for a vanished one. Throws
// std::filesystem::filesystem_error when the tree cannot be changed.
bool finish_rename(const Link& link, qh::Channel& channel, const std::string& shown, const std::string& account_dir,
                   const std::string& list);

}  // namespace mail_imap
