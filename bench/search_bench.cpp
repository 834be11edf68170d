// Searching a large Maildir through its text cache, in fresh processes.
//
//   search_bench [--dir DIR] [--count N] [--runs N]
//
// The folder is the one store_open_bench generates (the same --dir serves
// both). Each figure is the median over --runs rounds of a child process,
// less the start-up of the same program doing nothing:
//   - the first search, which builds the folder's cache, against the
//     store's first open of the folder (no summary), and against
//     `notmuch new` indexing the same Maildir into a throw-away database;
//   - warm searches (the cache in place) for a rare subject word, a body
//     word every message holds (the search ends at its result limit) and a
//     body word no message holds (every body compared), each against
//     `grep -rl WORD cur new | head -n 10000` (grep reads the message files
//     only, and stops where the engine stops) and `notmuch search` of the
//     same word with the same limit.
// Also the disk that the cache and notmuch's database take, and the bytes a
// warm search reads in this process.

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
// Where the engine's search stops (its "=" line): the peers are stopped at
// the same count, so that all of them do the same work.
constexpr int kResultLimit = 10'000;
const char* const kNotmuch = "/usr/bin/notmuch";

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

long lines_of(const std::string& path) {
  std::ifstream in(path);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The disk that a file, or a directory and everything below it, takes.
long long disk_bytes(const std::string& path) {
  struct stat st {};
  long long total = ::lstat(path.c_str(), &st) == 0 ? st.st_blocks * 512LL : 0;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return total;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0) total += st.st_blocks * 512LL;
  }
  return total;
}

// A throw-away notmuch under `home` (its config, database and an empty hook
// directory) for the folder `box`, named by NOTMUCH_CONFIG to every notmuch
// this process starts; answers the database's directory. notmuch reads
// dot files as mail too, so the engine's own files are kept from it.
std::string notmuch_setup(const std::string& home, const std::string& box) {
  std::filesystem::remove_all(home);
  std::string database = home + "/database", hooks = home + "/hooks", config = home + "/config";
  std::filesystem::create_directories(database);
  std::filesystem::create_directories(hooks);
  std::ofstream(config) << "[database]\npath=" << database << "\nmail_root=" << box << "\nhook_dir=" << hooks
                        << "\n[new]\nignore=.quillheron-text;.quillheron-summary\n"
                           "[user]\nname=Bench\nprimary_email=bench@example.org\n";
  ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
  return database;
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
  // The shell's status is head's; grep ends on the closed pipe once head has
  // its lines.
  auto grep = [&](const std::string& word) {
    return std::vector<std::string>{"/bin/sh", "-c",
                                    "grep -rl " + word + " '" + box + "/cur' '" + box + "/new' | head -n " +
                                        std::to_string(kResultLimit)};
  };
  auto notmuch = [&](const std::string& query) {
    return std::vector<std::string>{kNotmuch, "search", "--output=files", "--limit=" + std::to_string(kResultLimit),
                                    query};
  };
  const bool have_notmuch = ::access(kNotmuch, X_OK) == 0;
  const std::string notmuch_home = dir + "/notmuch";
  std::string notmuch_database;
  auto must = [](std::optional<Spent> spent) {
    if (!spent) {
      std::fprintf(stderr, "a child process failed\n");
      std::exit(1);
    }
    return *spent;
  };

  Measure first_search, first_open, notmuch_new, warm_rare, grep_rare, warm_body, grep_body, warm_absent, grep_absent,
      notmuch_rare, notmuch_body, notmuch_absent;
  const Spent nothing{};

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
  for (const std::string& word : {rare_subject, body_word, absent_word}) {
    must(run({grep(word)}, answer));
    std::printf("grep over cur and new, \"%s\": %ld files\n", word.c_str(), lines_of(answer));
  }
  if (have_notmuch) {
    // One index only, timed here: it takes minutes at this size, and the
    // bench is to stay within about a quarter of an hour.
    notmuch_database = notmuch_setup(notmuch_home, box);
    notmuch_new.add(must(run({{kNotmuch, "new"}})), nothing);
    must(run({{kNotmuch, "count", "*"}}, answer));
    std::printf("notmuch %s: %s messages indexed\n", notmuch_database.c_str(), first_line(answer).c_str());
    for (const std::string& query : {"subject:" + rare_subject, "body:" + body_word, "body:" + absent_word}) {
      must(run({notmuch(query)}, answer));
      std::printf("notmuch search %s: %ld files\n", query.c_str(), lines_of(answer));
    }
  } else {
    std::printf("notmuch: not installed (Debian package notmuch)\n");
  }

  struct stat st {};
  ::stat(cache.c_str(), &st);
  std::printf("cache %s: %.1f MB, %.0f bytes per message\n", cache.c_str(), static_cast<double>(st.st_size) / 1e6,
              static_cast<double>(st.st_size) / std::max(count, 1));
  const long long cache_disk = disk_bytes(cache), notmuch_disk = have_notmuch ? disk_bytes(notmuch_database) : 0;

  // A warm search in this process: the bytes it reads.
  long rchar_before = proc_value("/proc/self/io", "rchar: ");
  long syscr_before = proc_value("/proc/self/io", "syscr: ");
  long found = searched(request_text(row, kSubject, rare_subject));
  long rchar = proc_value("/proc/self/io", "rchar: ") - rchar_before;
  long syscr = proc_value("/proc/self/io", "syscr: ") - syscr_before;
  std::printf("warm search in this process: %ld result(s), %ld bytes read in %ld reads (cache %lld bytes)\n", found, rchar,
              syscr, static_cast<long long>(st.st_size));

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
    warm_rare.add(must(run({search_child(kSubject, rare_subject)})), start);
    grep_rare.add(must(run({grep(rare_subject)})), nothing);
    warm_body.add(must(run({search_child(kBody, body_word)})), start);
    grep_body.add(must(run({grep(body_word)})), nothing);
    warm_absent.add(must(run({search_child(kBody, absent_word)})), start);
    grep_absent.add(must(run({grep(absent_word)})), nothing);
    if (have_notmuch) {
      notmuch_rare.add(must(run({notmuch("subject:" + rare_subject)})), nothing);
      notmuch_body.add(must(run({notmuch("body:" + body_word)})), nothing);
      notmuch_absent.add(must(run({notmuch("body:" + absent_word)})), nothing);
    }
  }

  std::printf("\n%d messages; medians of %d runs in fresh processes, the search's start-up subtracted\n", count, runs);
  print_ratio("first search (builds the cache)", first_search, "store's first open (no summary)", first_open,
              " (goal <= 3)");
  const char* grep_text = "grep -rl cur new | head";
  print_ratio("warm search, rare subject word", warm_rare, grep_text, grep_rare, " (goal <= 1)");
  print_ratio("warm search, body word in every message", warm_body, grep_text, grep_body, " (goal <= 1)");
  print_ratio("warm search, body word in no message", warm_absent, grep_text, grep_absent, " (goal <= 1)");
  if (have_notmuch) {
    std::printf("beside notmuch (one index; its searches list files, at most %d)\n", kResultLimit);
    print_ratio("first search (builds the cache)", first_search, "notmuch new (builds its index)", notmuch_new, "");
    print_ratio("warm search, rare subject word", warm_rare, "notmuch search subject:", notmuch_rare, "");
    print_ratio("warm search, body word in every message", warm_body, "notmuch search body:", notmuch_body, "");
    print_ratio("warm search, body word in no message", warm_absent, "notmuch search body:", notmuch_absent, "");
    std::printf("  disk: the engine's text cache %.1f MB, notmuch's database %.1f MB (ratio %.2f)\n",
                static_cast<double>(cache_disk) / 1e6, static_cast<double>(notmuch_disk) / 1e6,
                static_cast<double>(cache_disk) / static_cast<double>(std::max(notmuch_disk, 1LL)));
  }

  std::filesystem::remove_all(notmuch_home);
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
