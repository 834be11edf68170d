// The change journal under load: an account of 300 folders with 1,000
// pending moves, and note_seen then note_delete called once for each of
// 10,000 messages. Every call walks the account and reads every ".move", so
// the same run over an account without moves, and over a one-folder account,
// shows what that walk costs.
//
// store_pending_bench [MESSAGES]   (default 10000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/mail_pending.h"

namespace {

namespace fs = std::filesystem;

struct Scenario {
  const char* label;
  int folders;
  int moves;
};

std::string folder_path(const std::string& account, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%03d", i);
  return account + "/" + name;
}

std::string message(const std::string& account, int folders, int i) {
  return folder_path(account, i % folders) + "/cur/imap.7." + std::to_string(i) + ":2,S";
}

template <class Call>
double calls_per_second(int count, Call call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) call(i);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

void run(const std::string& root, const Scenario& s, int messages) {
  std::string account = root + "/Work";
  for (int f = 0; f < s.folders; ++f)
    for (const char* part : {"/cur", "/new", "/tmp"}) fs::create_directories(folder_path(account, f) + part);
  // Messages that moved away long ago, none of them among those marked below.
  for (int m = 0; m < s.moves; ++m) {
    std::string from = folder_path(account, m % s.folders) + std::string(mail_pending::pending);
    fs::create_directories(from);
    std::ofstream(from + "/" + std::to_string(900000 + m) + ".move")
        << folder_path(account, (m + 1) % s.folders) << "\nimap.7." << 900000 + m;
  }
  double seen = calls_per_second(messages, [&](int i) { mail_pending::note_seen(message(account, s.folders, i), true); });
  // The walk alone, over the journals as note_seen left them.
  double walks = calls_per_second(std::max(1, messages / 50), [&](int) { mail_pending::origin_of(account, "imap.7.x", account + "/F000"); });
  double deleted = calls_per_second(messages, [&](int i) { mail_pending::note_delete(message(account, s.folders, i)); });
  std::printf("%-34s note_seen %8.1f/s   origin_of alone %8.1f/s   note_delete %8.1f/s\n", s.label, seen, walks,
              deleted);
  std::fflush(stdout);
  fs::remove_all(account);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (messages <= 0) return 2;
  std::string base = (fs::temp_directory_path() / "qh-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  std::string root = base + "/Mail";
  ::setenv("QUILLHERON_MAIL", root.c_str(), 1);
  const Scenario scenarios[] = {
      {"300 folders, 1,000 pending moves:", 300, 1000},
      {"300 folders, no pending move:", 300, 0},
      {"1 folder, no pending move:", 1, 0},
  };
  std::printf("%d messages, one call each\n", messages);
  for (const Scenario& s : scenarios) run(root, s, messages);
  fs::remove_all(base);
  return 0;
}
