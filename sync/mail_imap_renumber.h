#pragma once
// A mailbox given a new UIDVALIDITY (a rename on some servers, a server
// restored or moved) holds its messages under new numbers. What the engine
// kept under the old ones (copies, journal marks and moves, the records of
// messages moved out of the account) is matched to them here, in one place:
// a message is the same when its bytes are, and each new message stands for
// one old one at most. Nothing is decided from what one pass happened to
// fetch: every check whose list was read whole looks at the whole folder.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker.h"

namespace mail_imap {

// Whether `path` and `other` are both regular files (not links) with the
// very same bytes. Anything that cannot be read says no.
bool same_message(const std::string& path, const std::string& other);

class Renumbering {
 public:
  // `prefix` is the mailbox's current one ("imap.V."), `shown` its name for
  // answer lines.
  Renumbering(qh::Channel& channel, std::string folder, std::string account_dir, std::string prefix,
              std::string shown);

  // The UIDs of the folder's records of messages moved out of the account
  // that stand under the current prefix: no check fetches them. Reads the
  // records once; call before the list is walked.
  std::vector<std::string> archived_ids();

  // Matches what stands under older UIDVALIDITYs to the current copies.
  // Call only after a list that was read to its end and fetched without a
  // stop; `covered` when it was the whole mailbox (no window cut it), so that
  // a message it does not show is not on the server; `old_files` when the
  // folder's listing met a file of another UIDVALIDITY. `moved_here` tells a
  // base name of a message the user moved into the folder. Answers the UIDs
  // to fetch again at the next check.
  std::set<unsigned> settle(bool covered, bool old_files, const std::function<bool(std::string_view)>& moved_here);

  struct Current;
  struct Old;

 private:
  void settle_archived(bool covered, std::vector<Current>& current, std::vector<Old>& olds,
                       std::set<unsigned>& again);
  bool carry_move(const std::string& marker, std::string_view old_key, const Current& now, std::vector<Current>& all);
  void no_twin_for_move(const std::string& marker, bool covered);
  bool carry_mark(const Old& old, const std::string& new_path);
  std::string subject_of(const std::string& path) const;

  qh::Channel& channel_;
  std::string folder_, account_dir_, prefix_, shown_;
  unsigned validity_ = 0;
  // Current records that name the old record they were carried from ("came
  // back" once that one is gone), by current UID.
  std::vector<std::pair<std::string, std::string>> carried_;
  std::vector<std::string> old_records_;  // records under an older prefix, not carried yet
};

}  // namespace mail_imap
