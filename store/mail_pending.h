#pragma once
// The change journal of account folders: one small marker file for each
// local change that the synchronisation still has to make on the server,
// kept in the folder's ".quillheron-pending" directory. Folders of the Local
// tree are never journalled, and nothing is cached: every decision is taken
// from the markers on disk at the time of the call.
//
// Markers (ID is the message's server identity, NAME a file name in cur/):
//   ID.seen, ID.unseen, ID.delete   content: the message's base name
//   ID.move                         destination folder, LF, its base name
//                                   there (see arrival_name); while the
//                                   host moves it on from a folder other
//                                   than the marker's own, LF, that folder,
//                                   LF, its base name there
//   NAME.append                     NAME (the file to upload)
//   KEY.mkdir                       the new server folder's name as given;
//                                   KEY is that name with "%", "/", NUL and
//                                   a leading "." written as %XX
//
// The note operations run on the host's thread while the synchronisation
// worker replays and deletes the same files without a lock, so a marker
// appears under its name only once its content is complete. No link is ever
// followed into or inside a journal: one that is not a real directory is a
// journal that cannot be written. They never throw: a failure logs
// "ERR pending: ", skips the rest of the operation and leaves the caller's
// local change done (but for a move: see note_move).

#include <string>
#include <string_view>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <unordered_map>
#include <vector>

namespace mail_pending {

// Appended to a folder's path to name its journal directory.
inline constexpr std::string_view pending = "/.quillheron-pending";
// The copy of a message whose server move a check replays lies in its
// folder's tmp under its name and this ending until the move is made.
inline constexpr std::string_view taken_suffix = ".moving";
// The name in `folder`/tmp of the copy of the message `base` that a replay
// took; empty when there is none.
std::string taken_copy(std::string_view folder, std::string_view base);
// Once the server moved it, a record under its base name in this directory
// of the folder names the message where the server put it.
inline constexpr std::string_view arrivals = "/.quillheron-moved";

// A read state change; `path` is the message file after its rename.
void note_seen(std::string_view path, bool seen) noexcept;
// Called just before the store deletes the file at `path`.
void note_delete(std::string_view path) noexcept;
// note_delete for the messages of one folder deleted one after another (a
// folder emptied): the folder's uploads and the account's moves are listed
// once rather than for every message, so that emptying a large folder does
// not read its growing journal again for each file. The ".move" of a
// message still moving stays until gone() says that its file is deleted: a
// kill between leaves it beside the delete, which the replay then makes.
class Deletions {
 public:
  void note(std::string_view path) noexcept;
  // Called once the file that note() was last called for is deleted.
  void gone() noexcept;

  struct Move {
    std::string folder;  // whose journal holds the marker
    std::string marker;  // its file name, read again before it is used
  };

 private:
  void read(std::string_view folder, const std::string& account);

  std::string folder_;  // whose journal was listed; empty before the first
  std::unordered_map<std::string, std::vector<std::string>> uploads_;  // by base name
  std::unordered_map<std::string, Move> moves_;  // by content (destination, LF, base name), first in walk order
  std::string buffer_;
  Move replaced_;  // the ".move" that note() left for gone()
};
// A callable borrowed for one call of note_move, which calls it once at most.
class Mover {
 public:
  Mover() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Mover>>>
  Mover(F&& f)  // NOLINT: converts like a function reference
      : object_(static_cast<void*>(&f)),
        call_([](void* object) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(object))()); }) {}
  explicit operator bool() const { return call_ != nullptr; }
  bool operator()() const { return call_(object_); }

 private:
  void* object_ = nullptr;
  bool (*call_)(void*) = nullptr;
};

// The file at `path` goes to `to`/cur under the name `arrived`
// (arrival_name; empty: the same name as before): `move_file` moves it,
// once the markers that carry the move are on disk, so that a kill at any
// moment leaves the journal saying where the file is or was going (a check
// that finds the file still where it was drops that step). Without
// `move_file`, the file has moved already.
// A message coming in from outside the account that a move took out of it
// (still journalled, or recorded by note_archived) is that server message:
// its move is undone or redirected, and nothing is uploaded. One that comes
// home gets its read state journalled there from its flags.
// False when the markers could not be written (after logging) or
// `move_file` failed: the journal is then as it was, and the file stays,
// since a move that the journal does not hold never reaches the server (an
// upload would be lost).
[[nodiscard]] bool note_move(std::string_view path, std::string_view to, std::string_view arrived = {},
                             Mover move_file = {}) noexcept;

// A ".move" marker's content read apart; `from` is empty but while the
// host was moving the message on (see above).
struct MoveNote {
  std::string_view to, base, from, from_base;
};
MoveNote move_note(std::string_view content);
// Whether the marker at this path is held by a move under way: its file
// has not reached the place the marker names yet.
bool being_written(const std::string& marker);

// The folder's record of its server messages that a move took out of the
// account (into a Local folder, or another account) while the server keeps
// them in the folder's mailbox: one empty file per synchronised base name,
// so that a check never fetches them again.
inline constexpr std::string_view archived_dir = "/.quillheron-archived";
// Records `base`; false, after logging, when it could not be made durable.
// `read`: the read state its file left the account with ("S" or "-" in the
// entry), so that only a change the user made to it outside goes to the
// server when it comes back.
bool note_archived(std::string_view folder, std::string_view base, std::optional<bool> read = {}) noexcept;
// The read state the entry `base` of `folder`'s record says its message left
// with; none when it says nothing (an older entry).
std::optional<bool> left_read(std::string_view folder, std::string_view base);
void forget_archived(std::string_view folder, std::string_view base) noexcept;
// The base names recorded in `folder`. A record that is not a real
// directory is never used, with one log line.
std::vector<std::string> archived(std::string_view folder);
// The folder below `account` whose record holds `base`; or empty.
std::string archived_folder(std::string_view account, std::string_view base);
// A message that a move brought back into the account from outside it while
// the record of `home` says the server keeps it there is recorded, not
// journalled: the record is only the engine's belief, which the next check
// whose list covers its place confirms or refutes (settle_returned). The
// record's entry then names where the file lies: its folder and its base
// name there.
struct Returned {
  std::string folder, base;
  std::string left;  // the state it left with, "S", "-" or empty (see note_archived)
};
// The entry of `home`'s record for the synchronised base name `base` when it
// says the message came back; none for a plain entry or none at all.
std::optional<Returned> returned(std::string_view home, std::string_view base);
// The check of `home` has read a list that covers the place of its message
// `id` (synchronised base name `base`) and whose entry says it came back:
// `listed` tells whether the server still holds it there. Held: it is that
// message, and a move from `home` is journalled when the file lies in
// another folder. Not held: the file is the only copy and goes up to the
// folder it lies in under a name of its own. A file no longer where the
// entry says leaves the entry plain again (the server holds the message) or
// drops it. `here`, the base name of a file of the message in `home`
// itself, stands for an entry left plain by a kill as its file came back.
// Answers the path of the copy that goes up, or empty.
std::string settle_returned(std::string_view home, std::string_view id, std::string_view base, bool listed,
                            std::string_view here = {}) noexcept;
// The base names that records of the account say came back into `folder`.
std::unordered_set<std::string> returns_into(std::string_view account, std::string_view folder);
// A server folder `name` (exactly as the server is to receive it) to be made
// under the account folder `parent`.
void note_make(std::string_view parent, std::string_view name) noexcept;
// The file `name` in `folder`/cur is to be uploaded to that folder's mailbox.
// False, after logging, when its marker could not be written.
bool note_copy(std::string_view folder, std::string_view name) noexcept;
// Writes the marker `marker` of `folder`'s journal anew with `content`, as
// the note operations write theirs (a folder renamed under it names it
// anew). False, after logging, when it could not.
bool rewrite(std::string_view folder, std::string_view marker, std::string_view content) noexcept;

// The folder below `account` whose journal holds a ".move" of the message
// with base name `base` into `folder`, where it lies now; or empty. A base
// name is unique only within one folder (two mailboxes may share a
// UIDVALIDITY, one JMAP email may lie in two mailboxes), so a ".move" into
// another folder is of another message. Reads every ".move" it meets, depth
// first, and stops at the first hit.
std::string origin_of(std::string_view account, std::string_view base, std::string_view folder);

// Records that the message with base name `base`, whose copy in `folder`
// a check's replay took, now is `arrived` (its synchronised base name) on
// the server. Failures are logged; the mark it serves is then reported lost.
void note_arrival(std::string_view folder, std::string_view base, std::string_view arrived) noexcept;
// The base name note_arrival recorded for `base` in `folder`, or empty.
std::string arrival_of(std::string_view folder, std::string_view base);
// Drops the records of `folder` older than any list the host still shows.
void sweep_arrivals(std::string_view folder) noexcept;

// ---- Names and paths, byte for byte ----

bool starts(std::string_view text, std::string_view prefix);
// The file name up to its first ":2,".
std::string_view base_of(std::string_view name);
// The server identity in a synchronised file name ("imap.V.UID..." gives
// UID, "jmap.ID..." gives ID); empty for a message that exists only here.
std::string_view uid_of(std::string_view name);
// The name the message file `name` takes when it is moved into the folder
// `to`, so that no folder ever holds two files of one base name: its own
// name, unless `to` already holds a message of that base name (two
// mailboxes may share a UIDVALIDITY). An IMAP name then gets its
// UIDVALIDITY tagged, "imap.V-N.U": no mailbox's own files begin that way,
// and the journal still reads its UID. A tag goes again wherever the plain
// name is free. Empty when no name is free: the move is refused.
std::string arrival_name(std::string_view name, std::string_view to);
// The synchronised base name that `base` stands for: "imap.V-N.U" gives
// "imap.V.U"; any other base stands for itself.
std::string server_base(std::string_view base);
// FOLDER of FOLDER/cur/NAME.
std::string_view box_of(std::string_view path);
// The mail root, "/" and the first component of `path` after it.
std::string account_of(std::string_view path);

}  // namespace mail_pending
