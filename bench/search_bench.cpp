// Searching a large Maildir through its text cache, in fresh processes.
//
//   search_bench [--dir DIR] [--count N] [--runs N]
//
// The folder is the one store_open_bench generates (the same --dir serves
// both). Each figure is the median over --runs rounds of a child process,
// less the start-up of the same program doing nothing:
//   - the first search, which builds the folder's cache, against the
//     store's first open of the folder (no summary);
//   - warm searches (the cache in place) for a rare subject word, a body
//     word every message holds (the search ends at its result limit) and a
//     body word no message holds (every body compared), each against
//     `grep -rl WORD` over the folder's files.
// Also the cache's size, and the bytes a warm search reads in this process.

#include <sys/stat.h>

#include <thread>

#include "bench/bench_maildir.h"
#include "folders/mail_folders.h"
#include "search/mail_find.h"
#include "store/mail_boxes.h"
#include "text/mail_log.h"

namespace {

using namespace bench_maildir;

constexpr int kSubject = 4, kBody = 5;

std::string request_text(int row, int kind, const std::string& needle) {
  return std::to_string(row) + "\t" + std::to_string(kind) + "\t0\t" + needle + "\t0\t0\t0\t\t0";
}

int row_of(const std::string& box) {
  mail_folders::rescan();
  for (int row = 0; mail_folders::store().has(row); ++row) {
    if (mail_folders::path_of(row) == box) return row;
  }
  return -1;
}

// Runs one search to its end; answers the number of result lines.
long searched(const std::string& request) {
  mail_find::start(request.data(), static_cast<int>(request.size()));
  std::vector<char> buffer(1 << 20);
  long results = 0;
  for (;;) {
    int more = 0;
    int n = mail_find::poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    for (int i = 0; i < n; ++i) {
      if (buffer[static_cast<std::size_t>(i)] == '+' && (i == 0 || buffer[static_cast<std::size_t>(i) - 1] == '\n')) ++results;
    }
    if (more == 0) return results;
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The child: "idle", "open ROW" or "search REQUEST"; prints what it found.
int child(int argc, char** argv) {
  mail_log::start();
  mail_folders::rescan();
  std::string mode = argv[2];
  if (mode == "open" && argc > 3) {
    std::int64_t size = 0;
    std::printf("%d\n", mail_boxes::open(std::atoi(argv[3]), &size));
  } else if (mode == "search" && argc > 3) {
    std::printf("%ld\n", searched(argv[3]));
  }
  return 0;
}

std::string first_line(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
  std::string dir;
  int count = 100000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::optional<Box> prepared = prepare(dir, count, "qh-search-bench");
  if (!prepared) return 1;
  const bool temporary = prepared->temporary;
  dir = prepared->dir;
  std::string box = prepared->path;
  mail_log::start();
  int row = row_of(box);
  if (row < 0) return 1;
  std::string cache = box + "/.quillheron-text";
  std::string summary = box + "/.quillheron-summary";

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string rare_subject = "42424", body_word = "consectetur", absent_word = "zebrafish";
  auto search_child = [&](int kind, const std::string& needle) {
    return std::vector<std::string>{self, "--child", "search", request_text(row, kind, needle)};
  };
  const std::vector<std::string> idle{self, "--child", "idle"};
  const std::vector<std::string> open{self, "--child", "open", std::to_string(row)};
  auto grep = [&](const std::string& word) { return std::vector<std::string>{"grep", "-rl", word, box}; };
  auto must = [](std::optional<Spent> spent) {
    if (!spent) {
      std::fprintf(stderr, "a child process failed\n");
      std::exit(1);
    }
    return *spent;
  };

  // One checked run of each: the answers must be the real ones.
  std::string answer = dir + "/answer";
  ::unlink(cache.c_str());
  must(run({search_child(kSubject, rare_subject)}, answer));
  std::printf("rare subject word \"%s\": %s result(s)\n", rare_subject.c_str(), first_line(answer).c_str());
  must(run({search_child(kBody, body_word)}, answer));
  std::printf("body word \"%s\": %s result lines (at most 10,000)\n", body_word.c_str(), first_line(answer).c_str());
  must(run({search_child(kBody, absent_word)}, answer));
  std::printf("absent body word \"%s\": %s results\n", absent_word.c_str(), first_line(answer).c_str());
  must(run({open}, answer));
  std::printf("store open: %s rows\n", first_line(answer).c_str());

  struct stat st {};
  ::stat(cache.c_str(), &st);
  std::printf("cache %s: %.1f MB, %.0f bytes per message\n", cache.c_str(), static_cast<double>(st.st_size) / 1e6,
              static_cast<double>(st.st_size) / std::max(count, 1));

  // A warm search in this process: the bytes it reads.
  long rchar_before = proc_value("/proc/self/io", "rchar: ");
  long syscr_before = proc_value("/proc/self/io", "syscr: ");
  long found = searched(request_text(row, kSubject, rare_subject));
  long rchar = proc_value("/proc/self/io", "rchar: ") - rchar_before;
  long syscr = proc_value("/proc/self/io", "syscr: ") - syscr_before;
  std::printf("warm search in this process: %ld result(s), %ld bytes read in %ld reads (cache %lld bytes)\n", found, rchar,
              syscr, static_cast<long long>(st.st_size));

  Measure first_search, first_open, warm_rare, grep_rare, warm_body, grep_body, warm_absent, grep_absent;
  for (int round = 0; round < runs; ++round) {
    Spent start = must(run({idle}));
    ::unlink(cache.c_str());
    first_search.add(must(run({search_child(kSubject, rare_subject)})), start);
    ::unlink(summary.c_str());
    mail_boxes::forget(row);
    first_open.add(must(run({open})), start);
  }
  for (int round = 0; round < runs; ++round) {
    Spent start = must(run({idle}));
    Spent nothing{};
    warm_rare.add(must(run({search_child(kSubject, rare_subject)})), start);
    grep_rare.add(must(run({grep(rare_subject)}, "", 1)), nothing);
    warm_body.add(must(run({search_child(kBody, body_word)})), start);
    grep_body.add(must(run({grep(body_word)}, "", 1)), nothing);
    warm_absent.add(must(run({search_child(kBody, absent_word)})), start);
    grep_absent.add(must(run({grep(absent_word)}, "", 1)), nothing);
  }

  std::printf("\n%d messages; medians of %d runs in fresh processes, the search's start-up subtracted\n", count, runs);
  print_ratio("first search (builds the cache)", first_search, "store's first open (no summary)", first_open,
              " (goal <= 3)");
  print_ratio("warm search, rare subject word", warm_rare, "grep -rl", grep_rare, " (goal <= 1)");
  print_ratio("warm search, body word in every message", warm_body, "grep -rl", grep_body, " (goal <= 1)");
  print_ratio("warm search, body word in no message", warm_absent, "grep -rl", grep_absent, " (goal <= 1)");

  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
