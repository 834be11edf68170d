/*
 * Keeps one process-wide log file behind a mutex in a function-local static shared by all threads.
 * start() reopens it in append mode under the directory taken from QUILLHERON_LOG, else from HOME,
 * and keeps it only if a first "---- start" line gets through. write() then appends time-stamped,
 * flushed lines. Messages beginning "ERR", and any failure to write, are echoed to standard error
 * outside the lock. Every public entry point swallows exceptions.
 */
#include "text/mail_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "engine/no_destroy.h"

namespace mail_log {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Log {
  std::mutex mutex;
  std::unique_ptr<std::FILE, FileCloser> file;
};

Log& log() {
  // Built on the first call, so start(), write() and is_open() from any thread all reach the one
  // instance.
  static qh::NoDestroy<Log> instance;
  return *instance;
}

void to_stderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// mkdir -p, without a shell; existing directories are fine.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  // Each prefix up to a slash is created in turn: "a/b" makes "a", then "a/b". A leading slash
  // gives an empty prefix, which is skipped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    pos = slash + 1;
  }
  struct stat st {};
  // EEXIST also comes back for an existing plain file, so the final path must be checked to be a
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string directory() {
  if (const char* dir = std::getenv("QUILLHERON_LOG")) return dir;
  const char* home = std::getenv("HOME");
  // With HOME unset this becomes "/.local/state/QuillHeron".
  return std::string(home ? home : "") + "/.local/state/QuillHeron";
}

bool is_error(std::string_view message) { return message.size() >= 3 && message.substr(0, 3) == "ERR"; }

// One time-stamped line, flushed at once; false when it did not reach the file.
bool put_line(std::FILE* f, std::string_view message) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp "YYYY-MM-DD HH:MM:SS " takes 20 bytes, so it fits the 32-byte buffer, and n is its
  // length.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0) return true;
  // Clearing the error flag lets the next line be tried afresh instead of carrying the old error.
  std::clearerr(f);
  return false;
}

}  // namespace

std::string file_path() { return directory() + "/quillheron.log"; }

void start() {
  std::string path;
  try {
    std::string dir = directory();
    path = dir + "/quillheron.log";
    std::lock_guard lock(log().mutex);
    // Closes any file from an earlier start(), so calling start() twice reopens the log.
    log().file.reset();
    if (make_dirs(dir)) {
      log().file.reset(std::fopen(path.c_str(), "a"));
      // A log that cannot take its first line is no log at all.
      if (log().file && put_line(log().file.get(), "---- start")) return;
      log().file.reset();
    }
  } catch (...) {
  }
  try {
    // path stays empty when directory() threw before it was set.
    to_stderr("ERR log: cannot open " + path);
  } catch (...) {
  }
}

void write(std::string_view message) {
  try {
    bool failed = false;
    {
      std::lock_guard lock(log().mutex);
      // Only the file write is done under the lock; the stderr echoes below run after it is
      // released.
      if (std::FILE* f = log().file.get()) failed = !put_line(f, message);
    }
    if (is_error(message)) to_stderr(message);
    if (failed) to_stderr("ERR log: cannot write");
  } catch (...) {
    try {
      to_stderr("ERR log: cannot write");
    } catch (...) {
    }
  }
}

void write_c(const char* message) noexcept {
  if (message == nullptr) return;
  try {
    write(std::string_view(message));
  } catch (...) {
  }
}

bool is_open() {
  std::lock_guard lock(log().mutex);
  return log().file != nullptr;
}

}  // namespace mail_log
