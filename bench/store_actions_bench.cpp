// Message actions under load: marking 10,000 messages read, one call each,
// and emptying a folder of 10,000 messages, in an account folder of an
// account with 300 folders and 1,000 pending moves. The same runs in an
// account without pending moves and in a folder of the Local tree (never
// journalled) show what the journal costs: it reads every ".move" of the
// account on each call.
//
//   store_actions_bench [MESSAGES]   (default 10000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_pending.h"
#include "text/mail_log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 300;
constexpr int kMoves = 1000;

struct Scenario {
  const char* label;
  std::string account;  // directory under the mail root
  int folders;
  int moves;
};

void maildir(const std::string& path) {
  for (const char* part : {"/cur", "/new", "/tmp"}) fs::create_directories(path + part);
}

std::string folder_of(const std::string& account, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%03d", i);
  return account + "/" + (i == 0 ? std::string("INBOX") : std::string(name));
}

void fill(const std::string& folder, int messages) {
  const std::string text =
      "From: Ann <ann@example.org>\nSubject: a message\nDate: 3 Jun 2024 10:00\n\n" + std::string(900, 'x') + "\n";
  for (int i = 0; i < messages; ++i) std::ofstream(folder + "/cur/imap.7." + std::to_string(i) + ":2,") << text;
}

// The account's folders, with `moves` markers of messages that left long
// ago, none of them among those marked here.
void lay_out(const std::string& account, int folders, int moves) {
  for (int f = 0; f < folders; ++f) maildir(folder_of(account, f));
  for (int m = 0; m < moves; ++m) {
    std::string journal = folder_of(account, m % folders) + std::string(mail_pending::pending);
    fs::create_directories(journal);
    std::ofstream(journal + "/" + std::to_string(900000 + m) + ".move")
        << folder_of(account, (m + 1) % folders) << "\nimap.7." << 900000 + m;
  }
}

int row_of(const std::string& path) {
  mail_folders::rescan();
  for (int row = 0; mail_folders::store().has(row); ++row)
    if (mail_folders::path_of(row) == path) return row;
  return -1;
}

template <class Body>
double seconds_of(Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Result {
  double mark = 0;   // mark_read calls per second
  double empty = 0;  // files deleted per second by empty
};

Result run(const std::string& root, const Scenario& s, int messages) {
  std::string account = root + "/" + s.account;
  std::string folder = s.folders > 0 ? folder_of(account, 0) : account;
  if (s.folders > 0) {
    lay_out(account, s.folders, s.moves);
  } else {
    maildir(folder);
  }
  fill(folder, messages);
  int row = row_of(folder);
  std::int64_t size = 0;
  if (row < 0 || mail_boxes::open(row, &size) != messages) {
    std::fprintf(stderr, "cannot open %s\n", folder.c_str());
    std::exit(1);
  }
  Result r;
  r.mark = messages / seconds_of([&] {
    for (int i = 0; i < messages; ++i) mail_boxes::mark_read(row, i, 1);
  });
  int deleted = 0;
  r.empty = messages / seconds_of([&] { deleted = mail_boxes::empty(row); });
  if (deleted != messages) std::fprintf(stderr, "empty deleted %d of %d\n", deleted, messages);
  std::printf("%-44s mark_read %9.1f calls/s   empty %9.1f files/s\n", s.label, r.mark, r.empty);
  std::fflush(stdout);
  mail_boxes::forget(row);
  fs::remove_all(account);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (messages <= 0) return 2;
  std::string base = (fs::temp_directory_path() / "qh-actions-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  std::string root = base + "/Mail";
  ::setenv("QUILLHERON_MAIL", root.c_str(), 1);
  ::setenv("QUILLHERON_LOG", (base + "/log").c_str(), 1);
  mail_log::start();
  mail_folders::rescan();

  std::printf("%d messages, one mark_read call each, then one empty\n", messages);
  Result busy = run(root, {"account, 300 folders, 1,000 pending moves:", "Work", kFolders, kMoves}, messages);
  Result quiet = run(root, {"account, 300 folders, no pending move:", "Calm", kFolders, 0}, messages);
  Result small = run(root, {"account, 1 folder, no pending move:", "Tiny", 1, 0}, messages);
  Result local = run(root, {"Local tree (never journalled):", "Local/Bench", 0, 0}, messages);
  std::printf("\nratio to the Local tree (calls per second there / here):\n");
  std::printf("  mark_read: %.1f with 1,000 moves, %.1f without, %.1f in a one-folder account\n",
              local.mark / busy.mark, local.mark / quiet.mark, local.mark / small.mark);
  std::printf("  empty:     %.1f with 1,000 moves, %.1f without, %.1f in a one-folder account\n",
              local.empty / busy.empty, local.empty / quiet.empty, local.empty / small.empty);
  fs::remove_all(base);
  return 0;
}
