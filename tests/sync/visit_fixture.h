#pragma once
// Synchronisation requests driven as the host drives them (a start, then
// polls until the request has ended) against a mail root of their own, and
// a look at the account folders they fill.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/run_host.h"
#include "support/temp_dir.h"
#include "sync/mail_imap.h"

namespace visit_test {

using test_support::lines_of;

// How long collect() waits for a request to end: only a guard against one
// that never ends. A check makes many requests, each bounded by the engine
// (a JMAP call at 120 s, an IMAP command by its minute's read-wait), and on
// a busy machine an honest check may take minutes: this deadline must not
// be what decides a verdict.
inline constexpr std::chrono::seconds kCollectLimit{600};

// Polls until the request has ended (at most kCollectLimit); `each` sees
// every line as it arrives.
template <class Each>
std::vector<std::string> collect(Each each) {
  std::vector<std::string> lines;
  std::vector<char> buffer(1 << 16);
  std::string partial;
  auto limit = std::chrono::steady_clock::now() + kCollectLimit;
  for (int i = 0; i < 10'000'000; ++i) {
    int more = 0;
    int n = mail_imap::poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    for (const std::string& line : lines_of(std::string(buffer.data(), static_cast<std::size_t>(std::max(n, 0))))) {
      lines.push_back(line);
      each(line);
    }
    if (more == 0 || std::chrono::steady_clock::now() > limit) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lines;
}

inline std::vector<std::string> run(const std::string& request) {
  mail_imap::start(request.data(), static_cast<int>(request.size()));
  return collect([](const std::string&) {});
}

inline int count_tag(const std::vector<std::string>& lines, char tag) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [tag](const std::string& l) { return !l.empty() && l[0] == tag; }));
}

inline bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool any_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The entries of a directory but "." and "..", sorted; none when it is missing.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* stream = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `request` and cancels it as soon as its first "~" line arrives; every
// line of the request.
inline std::vector<std::string> cancelled_at_first_arrival(const std::string& request) {
  mail_imap::start(request.data(), static_cast<int>(request.size()));
  bool cancelled = false;
  return collect([&](const std::string& line) {
    if (!cancelled && line.rfind("~\t", 0) == 0) {
      mail_imap::cancel();
      cancelled = true;
    }
  });
}

// How many "~" lines tell of an unseen message.
inline int unseen_arrivals(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("~\t", 0) == 0 && !l.empty() && l.back() == '0';
  }));
}

// Teaches the junk word list of the user whose HOME is `home` one spam
// message; false when bogofilter failed.
inline bool train_junk(const std::string& home) {
  std::string words = home + "/.local/share/QuillHeron/bogofilter";
  std::filesystem::create_directories(words);
  test_support::HostRun run = test_support::run_program(
      "/usr/bin/bogofilter", {"-d", words, "-s"}, "From: x\r\nSubject: cheap pills\r\n\r\nbuy cheap pills now\r\n",
      {});
  return run.status == 0 && exists(words + "/wordlist.db");
}

// One account line of a request.
struct Account {
  std::string personality = "acct";
  std::string server;
  std::string port = "0";
  std::string security = "2";
  unsigned window = 0;
  std::string user, password;
  int threshold = -1;  // -1: no eighth field
  std::string line() const {
    std::string text = personality + "\t" + server + "\t" + port + "\t" + security + "\t" + std::to_string(window) +
                       "\t" + user + "\t" + password;
    if (threshold >= 0) text += "\t" + std::to_string(threshold);
    return text;
  }
};

}  // namespace visit_test
