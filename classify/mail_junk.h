#pragma once
// The junk filter: message keys, the junk-training service (its worker and
// channel) and the scorer for new mail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/worker.h"

namespace mail_junk {

// Creates the channel, looks bogofilter up on PATH and starts the worker
// (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();

// The longest file read_file() takes: larger files are refused.
inline constexpr std::size_t max_file = 2'147'483'647;
// Bytes of a message searched for its Message-ID.
inline constexpr std::size_t key_header_bytes = 65'536;

// The file's first `limit` bytes (fewer at its end); "" when it cannot be
// opened or is not a regular file. Throws std::runtime_error for a file of
// 2 GiB or more.
std::string read_file(const std::string& path, std::size_t limit);
// Appends `text` to the file, creating it (mode 0600 and no link followed
// when `private_file`, else 0666). A write that fails takes back what it
// had written, and a file whose last line lacks its LF gets one first, so
// no cut line joins the first new one. Throws std::runtime_error naming the
// path.
void append_whole(const std::string& path, std::string_view text, bool private_file);
// The message key of a message file: its Message-ID, or "sha1:" and the
// SHA-1 of its text from the first empty line on. Throws as read_file().
std::string key_of(const std::string& path);
// `text` without blanks (SPACE, TAB, CR, LF) at either end.
std::string_view trimmed(std::string_view text);
// The key of a file that could not be read: "sha1:" and the SHA-1 of nothing.
inline constexpr std::string_view empty_key = "sha1:da39a3ee5e6b4b0d3255bfef95601890afd80709";

// ---- bogofilter ----

// The bogofilter found on PATH at library load; "" when there was none.
const std::string& program();
// Where the junk word list, "learnt" and the run outputs live:
// $HOME/.local/share/QuillHeron/bogofilter.
std::string word_dir();
// Runs bogofilter with `args` (after the program name), its output into
// `output`; the exit status, -1 when it could not run. Logs a status other
// than 0 with the head of the output. A training run passes its channel:
// a stop then ends the run without harm to the word list (see
// classifier_program::Access::writes), and its status is not logged.
int run(const std::vector<std::string>& args, const std::string& output, const qh::Channel* training = nullptr);
// Logs "ERR junk: TEXT" and puts "!\tTEXT", both with controls blanked.
void problem(qh::Channel& channel, std::string_view text);

// ---- training ----

// Class letter by message key.
using Lessons = std::unordered_map<std::string, char>;

// Message files to teach together, with their keys in step.
struct Batch {
  std::vector<std::string> files;
  std::vector<std::string> keys;
};

// The host's request ("S" or "H", a separator, a folder row per line) as the
// worker takes it ("S" or "H", TAB, the folder's path); nullopt when a row is
// not a decimal number.
std::optional<std::string> worker_request(std::string_view host_request);
// Serves one training request on `channel`.
void learn(qh::Channel& channel, std::string_view request);
// Teaches `batch` with bogofilter `option` in slices, records what it took
// in "learnt" and `lessons` as `letter`; answers how many it recorded.
int teach(qh::Channel& channel, const Batch& batch, std::string_view option, char letter, Lessons& lessons);

// ---- scoring ----

// bogofilter's spam cut-off for a whole percentage: "0.07", "0.45", "1.00".
std::string fraction(int percent);
// Writes a copy of the message `in` carrying bogofilter's verdict to `out`;
// true when `out` holds the whole scored copy. Otherwise `out` is removed.
bool score(const std::string& in, const std::string& out, int percent);

}  // namespace mail_junk
