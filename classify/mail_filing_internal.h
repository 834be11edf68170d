#pragma once
// The filing service inside: its store (keys file, one directory per target
// folder), the training of one word list per target folder and the
// proposals. Everything here runs on the filing worker's thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classify/classifier_program.h"
#include "engine/worker.h"

namespace mail_filing {

// At most this many message files go to one bogofilter run.
inline constexpr std::size_t kRunFiles = 200;
// Bytes of bogofilter's output that a "!" line carries.
inline constexpr std::size_t kOutputHead = 300;
// Bytes of a run's output read for its verdicts or unreadable files: a line
// per file of the run, each a path of at most PATH_MAX (4096) bytes and a
// short remark; a program writing more is not held whole.
inline constexpr std::size_t kOutputRead = kRunFiles * (4096 + 256);
// Sampling starts at lists of this many messages.
inline constexpr std::size_t kSampleStep = 1000;
// A word list judges once it holds more than this many lessons of each side.
inline constexpr int kReadyAbove = 9;

// ---- the store ----

// The key cache: cache key (folder path "/" base name) to message key,
// filled once per process from the keys file; `pending` holds the keys-file
// lines computed since the last save.
struct KeyCache {
  std::unordered_map<std::string, std::string> keys;
  std::string pending;
  bool loaded = false;
};

// QUILLHERON_FILING when set (even empty), else HOME "/.local/share/QuillHeron/filing".
std::string root();
std::string keys_path();
// root "/" the SHA-1 hex of the folder path's bytes.
std::string dir_of(std::string_view folder_path);

// The file name before its first ":2,".
std::string_view base_of(std::string_view name);
// The name has ":2," and an "S" after it.
bool is_seen(std::string_view name);

// Reads the keys file into the cache (once: it marks the cache loaded even
// when the file cannot be read).
void load_keys(KeyCache& cache);
// Appends the pending lines to the keys file and then forgets them; throws
// when the file cannot be written (the lines stay pending).
void save_keys(KeyCache& cache);
// Appends `text` to the file, creating it; throws when that fails.
void append_file(const std::string& path, std::string_view text);

// The lessons of one word list: message key to side, 'S' or 'H'.
using Lessons = std::unordered_map<std::string, char>;
Lessons read_lessons(const std::string& target_dir);

struct Message {
  std::string path;  // directory "/" file name
  std::string key;   // never empty
};
using MessageList = std::vector<Message>;

// What one request works with.
class Work {
 public:
  Work(qh::Channel& channel, const std::string& program, KeyCache& cache)
      : channel_(channel), program_(program), cache_(cache) {}
  // Logs "ERR filing: " and the text, and puts it as a "!" line.
  void problem(std::string_view text);
  bool stopped() const { return channel_.stopped(); }
  void put(std::string_view line) { channel_.put(line); }
  KeyCache& cache() { return cache_; }
  // bogofilter with `args`, its output into `output`; the exit status, or
  // -1 when it did not run (reported when the output cannot be made) or a
  // stop ended it (as `access` allows).
  int run(const std::vector<std::string>& args, const std::string& output, classifier_program::Access access);

 private:
  qh::Channel& channel_;
  const std::string& program_;
  KeyCache& cache_;
};

// The message key of directory "/" name gathered under folder_path, from the
// cache when it holds it; "" when the entry is not a regular file.
std::string key_for(Work& work, std::string_view folder_path, const std::string& directory, const std::string& name);
// Appends the messages of the folder's "cur" then "new" (only the seen ones
// of "cur" when seen_only).
void gather(Work& work, const std::string& folder_path, bool seen_only, MessageList& list);

// A regular file, the only kind a registration run is given: a FIFO or a
// device would hold bogofilter in open() or read() for ever.
bool regular_file(const std::string& path);

// ---- training ----

// The 32-bit sdbm hash of the bytes.
std::uint32_t sdbm(std::string_view bytes);
// Whether a message of a list of `length` belongs to the sample.
bool taken(std::string_view key, std::size_t length);

// The position of the first path in [from, to) that bogofilter's output
// names as unreadable, or `to`. bogofilter reads no file after such a one.
std::size_t first_unread(std::string_view output, const std::vector<std::string>& paths, std::size_t from,
                         std::size_t to);

struct Batch {
  std::vector<std::string> paths;
  std::vector<std::string> keys;
};
// Registers the batch in runs of kRunFiles; records in "learnt" and in the
// lessons only what bogofilter read. Answers the messages taught.
int teach(Work& work, const std::string& target_dir, const Batch& batch, const std::string& option, char side,
          Lessons& lessons);

struct Learnt {
  int taught = 0;
  int spam = 0;
  int ham = 0;
};
// Brings one target folder's word list up to date: its own messages as
// spam, the others (the lists one after another) as ham.
Learnt learn(Work& work, const std::string& folder_path, const MessageList& own,
             const std::vector<const MessageList*>& others);

// ---- a section ----

struct Box {
  std::string folder;  // the row text as the request gave it
  std::string path;
  bool ready = false;
};

struct Asked {
  std::string folder, id, path;
  int claims = 0;
  bool unsure = false;
  std::string target;
};

// Gathers, saves the keys, trains every target folder and puts "+" when
// anything was taught; sets each folder's `ready`.
void train(Work& work, std::vector<Box>& boxes, const std::string& inbox);
// Lets every ready folder judge the asked messages and puts one "=" or "?"
// line for each, in their order.
void propose(Work& work, const std::vector<Box>& boxes, std::vector<Asked>& asked);

// Serves one rewritten request.
void serve(Work& work, std::string_view request);

}  // namespace mail_filing
