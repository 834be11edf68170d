// Folder scan against a bare walk of the same tree: a mail root of 5,000
// folders over three accounts, four levels deep, first without messages and
// then with 100,000 message files in their cur directories. The scan must
// not list cur or new, so its time should not move when the messages come.
//
// Usage: folders_scan_bench [DIR]   (a temp directory by default)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "folders/mail_folders.h"

namespace {

constexpr int kFolders = 5000;
constexpr int kAccounts = 3;
constexpr int kFanOut[] = {6, 6, 6, 8};  // children per level, four levels
constexpr int kMessages = 100000;
constexpr int kRuns = 15;

void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

void make_maildir(const std::string& path) {
  make_dir(path);
  for (const char* part : {"/cur", "/new", "/tmp"}) make_dir(path + part);
}

// Makes folders depth-first below `dir` until `left` runs out; returns the
// Maildir paths made.
void grow(const std::string& dir, int level, int& left, std::vector<std::string>& made) {
  if (level >= static_cast<int>(std::size(kFanOut))) return;
  for (int i = 0; i < kFanOut[level] && left > 0; ++i) {
    std::string folder = dir + "/Folder" + std::to_string(level) + "_" + std::to_string(i);
    make_maildir(folder);
    made.push_back(folder);
    --left;
    if (level + 1 < static_cast<int>(std::size(kFanOut)) && left > 0) {
      make_dir(folder + ".sbd");
      grow(folder + ".sbd", level + 1, left, made);
    }
  }
}

std::vector<std::string> build_tree(const std::string& root) {
  std::vector<std::string> made;
  make_dir(root);
  for (int a = 0; a < kAccounts; ++a) {
    std::string account = root + "/Account" + std::to_string(a);
    make_dir(account);
    make_maildir(account + "/INBOX");
    made.push_back(account + "/INBOX");
    int left = kFolders / kAccounts + (a < kFolders % kAccounts ? 1 : 0) - 1;
    grow(account, 0, left, made);
  }
  return made;
}

void add_messages(const std::vector<std::string>& folders) {
  for (int i = 0; i < kMessages; ++i) {
    const std::string& folder = folders[static_cast<std::size_t>(i) % folders.size()];
    std::string name = folder + "/cur/17000" + std::to_string(i) + ".M1P1.bench:2,S";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

// opendir/readdir of every directory below `dir`, links not followed;
// `skip_maildir` leaves out the contents of cur, new and tmp.
long bare_walk(const std::string& dir, bool skip_maildir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  long entries = 0;
  std::vector<std::string> below;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    if (e->d_type != DT_DIR) continue;
    if (skip_maildir && (name == "cur" || name == "new" || name == "tmp")) continue;
    below.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& b : below) entries += bare_walk(b, skip_maildir);
  return entries;
}

// Best of several runs on warm caches: the least disturbed by other load.
double best_ms(const std::function<void()>& run) {
  run();
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct Times {
  double scan, walk_all, walk_folders;
  int rows;
};

Times measure(const std::string& root) {
  Times t{};
  t.scan = best_ms([] { mail_folders::rescan(); });
  t.walk_all = best_ms([&] { bare_walk(root, false); });
  t.walk_folders = best_ms([&] { bare_walk(root, true); });
  while (mail_folders::shown_at(t.rows) >= 0) ++t.rows;
  return t;
}

void print(const char* what, const Times& t) {
  std::printf("%-22s rows %5d  scan %8.2f ms  bare walk %8.2f ms (ratio %.2f)  walk without Maildir contents %8.2f ms (ratio %.2f)\n",
              what, t.rows, t.scan, t.walk_all, t.scan / t.walk_all, t.walk_folders, t.scan / t.walk_folders);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "qh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    base = pattern;
  }
  std::string root = base + "/mail";
  ::setenv("QUILLHERON_MAIL", root.c_str(), 1);
  ::setenv("QUILLHERON_LOG", base.c_str(), 1);

  std::vector<std::string> folders = build_tree(root);
  mail_folders::rescan();  // makes Local and its fixed folders
  std::printf("%zu account folders, %d messages\n", folders.size(), kMessages);
  Times empty = measure(root);
  print("without messages", empty);
  add_messages(folders);
  Times full = measure(root);
  print("with messages", full);
  std::printf("scan with messages / scan without: %.2f\n", full.scan / empty.scan);

  if (argc <= 1) {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  return 0;
}
