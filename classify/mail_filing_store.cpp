/*
 * Keeps the filing store on disk and gathers each folder's messages with their keys. gather lists
 * a folder's "cur" and "new" through look, which asks key_for for each entry; key_for answers from
 * the KeyCache when it can, otherwise computes the key with mail_junk::key_of and queues a
 * keys-file line in `pending` for save_keys to append later. key_for only consults `keys`, so keys
 * on disk are hits only once load_keys has run. read_lessons parses one target folder's "learnt"
 * file, and Work::problem reports to both the log and the channel.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "classify/mail_filing_internal.h"
#include "classify/mail_junk.h"
#include "text/mail_log.h"

namespace mail_filing {
namespace {

// Owns one DIR handle so that every return out of look closes it; copying is deleted because two
// copies would close the same handle twice.
class Listing {
 public:
  explicit Listing(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

std::string whole_file(const std::string& path) { return mail_junk::read_file(path, mail_junk::max_file); }

// Calls `line` for every LF-terminated line; a last line without LF is lost.
template <class F>
void each_line(std::string_view text, F&& line) {
  for (std::size_t at = 0;;) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return;
    line(text.substr(at, lf - at));
    at = lf + 1;
  }
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends one directory's messages, skipping dot names, unseen names when seen_only, and entries
// whose key is empty; a stop ends the listing early, leaving what was appended so far.
void look(Work& work, std::string_view folder_path, const std::string& directory, bool seen_only,
          MessageList& list) {
  Listing listing(directory);
  if (!listing.get()) {
    // Saved before is_dir, whose stat may overwrite errno.
    int error = errno;
    // A folder that is not there (any more) has nothing to gather.
    if (error == ENOENT && !is_dir(directory)) return;
    work.problem(directory + ": " + std::strerror(error));
    return;
  }
  // key_for can throw (a file too large for read_file, a failing hash); this ends only this
  // directory's listing, with one "!" line, and keeps what was appended.
  try {
    for (;;) {
      // readdir answers null both at the end and on an error; clearing errno first tells them
      // apart.
      errno = 0;
      dirent* entry = ::readdir(listing.get());
      if (!entry) {
        if (errno != 0) work.problem(directory + ": " + std::strerror(errno));
        return;
      }
      if (work.stopped()) return;
      std::string name = entry->d_name;
      if (name.empty() || name.front() == '.') continue;
      if (seen_only && !is_seen(name)) continue;
      std::string key = key_for(work, folder_path, directory, name);
      if (key.empty()) continue;
      list.push_back(Message{directory + "/" + name, std::move(key)});
    }
  } catch (const std::exception& e) {
    work.problem(directory + ": " + e.what());
  }
}

}  // namespace

std::string root() {
  if (const char* set = std::getenv("QUILLHERON_FILING")) return set;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/QuillHeron/filing";
}

std::string keys_path() { return root() + "/keys"; }

// Every target folder gets a fixed-length name: the 20 digest bytes become 40 lowercase hex
// digits, high nibble first, so byte 0xa5 gives "a5".
std::string dir_of(std::string_view folder_path) {
  unsigned char digest[20];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA1, folder_path.data(), folder_path.size(), digest) != 0)
    throw std::runtime_error("SHA-1 is not available");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = root() + "/";
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A name without ":2," is its own base; with it, "123.host:2,S" gives "123.host", so a message
// keeps its cache key when its flags change.
std::string_view base_of(std::string_view name) { return name.substr(0, name.find(":2,")); }

bool is_seen(std::string_view name) {
  std::size_t flags = name.find(":2,");
  // The search starts after ":2,", so only flag letters count: "x:2,RS" is seen, "Sx:2,R" is not.
  return flags != std::string_view::npos && name.find('S', flags + 3) != std::string_view::npos;
}

void load_keys(KeyCache& cache) {
  try {
    std::string text = whole_file(keys_path());
    each_line(text, [&](std::string_view line) {
      std::size_t tab = line.find('\t');
      // Lines with no TAB, an empty cache key or an empty message key are skipped; a later line
      // for the same cache key overrides an earlier one.
      if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) return;
      cache.keys.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    });
  } catch (const std::exception&) {
    // An unreadable keys file reads as empty: its messages are keyed again.
  }
  cache.loaded = true;
}

void append_file(const std::string& path, std::string_view text) { mail_junk::append_whole(path, text, false); }

void save_keys(KeyCache& cache) {
  if (cache.pending.empty()) return;
  // When append_file throws, the clear below is not reached and the lines stay for the next save.
  append_file(keys_path(), cache.pending);
  cache.pending.clear();
}

Lessons read_lessons(const std::string& target_dir) {
  Lessons lessons;
  std::string text;
  try {
    text = whole_file(target_dir + "/learnt");
  } catch (const std::exception&) {
    return lessons;
  }
  each_line(text, [&](std::string_view line) {
    // Lines shorter than three bytes would carry an empty key and are skipped; a later line for a
    // key wins, so a message retaught from S to H reads back as H.
    if (line.size() < 3 || (line[0] != 'S' && line[0] != 'H') || line[1] != '\t') return;
    lessons.insert_or_assign(std::string(line.substr(2)), line[0]);
  });
  return lessons;
}

std::string key_for(Work& work, std::string_view folder_path, const std::string& directory, const std::string& name) {
  std::string cache_key;
  cache_key.reserve(folder_path.size() + 1 + name.size());
  cache_key.append(folder_path).append("/").append(base_of(name));
  KeyCache& cache = work.cache();
  // A hit is answered without touching the file.
  if (auto hit = cache.keys.find(cache_key); hit != cache.keys.end()) return hit->second;
  std::string path = directory + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string key = qh::clean(mail_junk::key_of(path));
  // Could not be opened after all (renamed or moved meanwhile): cached, the
  // key of nothing would stand for this message in every later pass.
  if (key == mail_junk::empty_key) return {};
  // A name holding a TAB or a line break would not read back as its own
  // line: such a file is keyed again by each process.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; };
  if (std::none_of(cache_key.begin(), cache_key.end(), control))
    cache.pending.append(cache_key).append("\t").append(key).append("\n");
  // The cache takes the key even when it was not queued, so this process does not key the file
  // twice.
  cache.keys.emplace(std::move(cache_key), key);
  return key;
}

void gather(Work& work, const std::string& folder_path, bool seen_only, MessageList& list) {
  look(work, folder_path, folder_path + "/cur", seen_only, list);
  // A message in "new" has not been seen yet.
  if (!seen_only) look(work, folder_path, folder_path + "/new", false, list);
}

// The log gets the text as given; the channel line is cleaned first so it stays one line.
void Work::problem(std::string_view text) {
  mail_log::write("ERR filing: " + std::string(text));
  channel_.put("!\t" + qh::clean(text));
}

}  // namespace mail_filing
