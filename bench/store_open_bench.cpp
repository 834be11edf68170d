// Loading a large Maildir into the message store, against bare loops over
// the same files.
//
//   store_open_bench [--dir DIR] [--count N] [--runs N] [--cold-runs N] [--host QH_HOST]
//
// Without --dir the Maildir is generated in a fresh temp directory and
// removed at the end; with --dir it is generated there once and reused.
// Prints each timing and its ratio to the bare loop it is compared with:
// first within this process (the folder forgotten between opens), then
// for the first open in a fresh process, as a user meets it: qh-host opens
// the folder, store_open_bare runs the bare loops, and mblaze's
// `mlist | mscan` reads the same headers, each as a child process whose
// start-up alone (the same program doing nothing) is subtracted. --runs
// rounds of the warm figures and --cold-runs rounds of the cold ones
// (every file dropped from the page cache first; 0 leaves them out) are
// taken, interleaved, and their medians compared.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_maildir.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "text/mail_log.h"

namespace {

using namespace bench_maildir;

constexpr int kRuns = 3;
constexpr std::size_t kBareRead = 16 * 1024;

// The fastest of kRuns runs, each after `prepare`.
double best_of(const std::function<void()>& prepare, const std::function<void()>& body) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    prepare();
    best = std::min(best, seconds_of(body));
  }
  return best;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// ---- Fresh processes ----

// Drops every message file of the box, and its summary, from the page
// cache, as after a restart of the machine.
void evict(const std::string& box) {
  auto drop = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  for (const char* sub : {"/cur/", "/new/"}) {
    for (const std::string& name : listing(box + sub)) drop(box + sub + name);
  }
  drop(box + "/.quillheron-summary");
}

// The share of the pages of some message files that the page cache holds.
double resident_share(const std::string& box) {
  std::vector<std::string> names = listing(box + "/cur");
  long pages = 0, resident = 0;
  long page = ::sysconf(_SC_PAGESIZE);
  for (std::size_t i = 0; i < names.size(); i += std::max<std::size_t>(1, names.size() / 200)) {
    int fd = ::open((box + "/cur/" + names[i]).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) continue;
    std::size_t n = (static_cast<std::size_t>(st.st_size) + page - 1) / page;
    std::vector<unsigned char> in(n);
    if (::mincore(map, static_cast<std::size_t>(st.st_size), in.data()) == 0) {
      pages += static_cast<long>(n);
      for (unsigned char c : in) resident += c & 1;
    }
    ::munmap(map, static_cast<std::size_t>(st.st_size));
  }
  return pages == 0 ? 0 : static_cast<double>(resident) / static_cast<double>(pages);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int count = 100000;
  int runs = 7;
  int cold_runs = 3;
  std::string host = QH_HOST_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cold-runs") == 0) cold_runs = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
  }
  std::optional<Box> prepared = prepare(dir, count, "qh-store-bench");
  if (!prepared) return 1;
  const bool temporary = prepared->temporary;
  dir = prepared->dir;
  std::string box = prepared->path;
  mail_log::start();
  mail_folders::rescan();
  int folder = -1;
  for (int row = 0; mail_folders::store().has(row); ++row) {
    if (mail_folders::path_of(row) == box) folder = row;
  }
  if (folder < 0) return 1;
  std::string summary = box + "/.quillheron-summary";
  std::vector<char> buffer(kBareRead);

  auto bare_read = [&] {
    for (const char* sub : {"/cur/", "/new/"}) {
      for (const std::string& name : listing(box + sub)) {
        int fd = ::open((box + sub + name).c_str(), O_RDONLY);
        if (fd >= 0) {
          if (::read(fd, buffer.data(), buffer.size()) < 0) std::perror("read");
          ::close(fd);
        }
      }
    }
  };
  auto bare_list = [&] {
    std::size_t n = listing(box + "/cur").size() + listing(box + "/new").size();
    if (n == 0) std::puts("empty");
  };
  std::int64_t size = 0;
  int rows = 0;
  auto open = [&] { rows = mail_boxes::open(folder, &size); };
  auto uncached = [&] { mail_boxes::forget(folder); };
  auto no_summary = [&] {
    mail_boxes::forget(folder);
    ::unlink(summary.c_str());
  };

  bare_read();  // the page cache holds every file from here on
  double t_bare_read = best_of([] {}, bare_read);
  double t_first = best_of(no_summary, open);
  std::printf("rows %d, total %lld KiB\n", rows, static_cast<long long>(size));
  double t_bare_list = best_of([] {}, bare_list);
  long rchar_before = proc_value("/proc/self/io", "rchar: ");
  long syscr_before = proc_value("/proc/self/io", "syscr: ");
  mail_boxes::forget(folder);
  double t_summary_once = seconds_of(open);
  long rchar = proc_value("/proc/self/io", "rchar: ") - rchar_before;
  long syscr = proc_value("/proc/self/io", "syscr: ") - syscr_before;
  struct stat st {};
  ::stat(summary.c_str(), &st);
  double t_summary = std::min(t_summary_once, best_of(uncached, open));

  // Every file's flags change on disk, as after a synchronisation.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const std::string& name : listing(box + "/cur")) {
    std::string base(mail_boxes::base_of(name));
    std::string flags = name.size() > base.size() + 3 ? name.substr(base.size() + 3) : "";
    std::string changed = flags.find('T') == std::string::npos ? flags + "T" : "S";
    moves.emplace_back(box + "/cur/" + name, box + "/cur/" + base + ":2," + changed);
  }
  for (const std::string& name : listing(box + "/new")) moves.emplace_back(box + "/new/" + name, box + "/cur/" + name + ":2,S");
  auto flip = [&](bool back) {
    for (const auto& [from, to] : moves) {
      if (::rename((back ? to : from).c_str(), (back ? from : to).c_str()) != 0) std::perror("rename");
    }
  };
  double t_changed = 0;
  for (int i = 0; i < kRuns; ++i) {
    mail_boxes::forget(folder);
    open();
    flip(false);
    double t = seconds_of(open);
    flip(true);
    t_changed = i == 0 ? t : std::min(t_changed, t);
  }

  // Memory of the cached box: the heap it holds once loaded.
  mail_boxes::forget(folder);
  malloc_trim(0);
  // The heap in use and the blocks mapped apart from it.
  auto heap = [] { struct mallinfo2 m = mallinfo2(); return m.uordblks + m.hblkhd; };
  std::size_t heap_before = heap();
  long rss_before = proc_value("/proc/self/status", "VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS starts again from here
  open();
  std::size_t heap_after = heap();
  long rss_after = proc_value("/proc/self/status", "VmRSS:");
  long hwm = proc_value("/proc/self/status", "VmHWM:");

  std::printf("\nfirst open (no summary)        %8.3f s   bare open+read 16 KiB   %8.3f s   ratio %.2f (target <= 1.5)\n",
              t_first, t_bare_read, t_first / t_bare_read);
  std::printf("open with summary (not cached) %8.3f s   bare listing            %8.3f s   ratio %.2f (target <= 3)\n",
              t_summary, t_bare_list, t_summary / t_bare_list);
  std::printf("  bytes read by that open: %ld in %ld reads (summary file: %lld bytes)\n", rchar, syscr,
              static_cast<long long>(st.st_size));
  std::printf("open of cached box after every file's flags changed %8.3f s   ratio to first open %.2f (target <= 3)\n",
              t_changed, t_changed / t_first);
  double per_row = 1e9 / std::max(rows, 1);
  for (int column = 0; column <= 8; ++column) {
    for (int down = 0; down <= 1; ++down) {
      double t = best_of([] {}, [&] { mail_boxes::sort(folder, column, down); });
      std::printf("sort column %d %s  %8.1f ns per row\n", column, down ? "descending" : "ascending ", t * per_row);
    }
  }
  std::vector<char> cell(4096);
  long total = 0;
  double t_cells = best_of([] {}, [&] {
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column <= 8; ++column) total += mail_boxes::cell(folder, row, column, cell.data(), 4096);
    }
  });
  std::printf("cell, all 9 columns            %8.1f ns per row (%ld bytes)\n", t_cells * per_row, total);
  std::printf("cached box: heap %.1f MB, RSS growth %.1f MB; peak RSS while it loaded %.1f MB above the start (target < 100 MB)\n",
              (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1e6,
              static_cast<double>(rss_after - rss_before) / 1024.0, static_cast<double>(hwm - rss_before) / 1024.0);

  // ---- The first open in a fresh process ----
  mail_boxes::forget(folder);
  std::string open_script = dir + "/open.qh", idle_script = dir + "/idle.qh";
  std::ofstream(open_script) << "mail_boxes.open " << folder << "\n";
  std::ofstream(idle_script) << "# starts the engine and opens nothing\n";
  std::string empty_box = dir + "/empty";
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(empty_box + sub);
  std::string mblaze_home = dir + "/mblaze";
  std::filesystem::create_directories(mblaze_home);
  std::ofstream(mblaze_home + "/seq");  // mscan asks for the current sequence
  ::setenv("MBLAZE", mblaze_home.c_str(), 1);
  const std::vector<std::string> host_open{host, open_script}, host_idle{host, idle_script};
  const std::vector<std::string> list_loop{QH_BARE_BIN, "list", box + "/cur", box + "/new"};
  const std::vector<std::string> read_loop{QH_BARE_BIN, "read", box + "/cur", box + "/new"};
  const std::vector<std::string> bare_idle{QH_BARE_BIN, "none"};
  const std::vector<std::string> scan{"mscan", "-f", "%b %D %f %s"};
  const std::vector<std::vector<std::string>> mblaze{{"mlist", box}, scan}, mblaze_idle{{"mlist", empty_box}, scan};

  // The host must really open the folder: its answer is the number of rows.
  std::string answer = dir + "/answer";
  if (!run({host_open}, answer)) {
    std::printf("\n%s cannot run: no fresh-process figures\n", host.c_str());
  } else {
    std::string first_line;
    std::getline(std::ifstream(answer), first_line);
    if (first_line.rfind(std::to_string(rows) + " ", 0) != 0) {
      std::printf("\nqh-host answered \"%s\" instead of %d rows\n", first_line.c_str(), rows);
      return 1;
    }
    bool have_mblaze = run(mblaze_idle).has_value();
    auto must = [](std::optional<Spent> spent) {
      if (!spent) {
        std::fprintf(stderr, "a child process failed\n");
        std::exit(1);
      }
      return *spent;
    };
    // Each kind of round apart, so that the light runs are not timed just
    // after the heavy ones.
    Measure warm_open, warm_list, warm_first, warm_read, warm_mblaze;
    for (int round = 0; round < runs; ++round) {
      Spent host_start = must(run({host_idle}));
      warm_open.add(must(run({host_open})), host_start);  // the summary is there
      Spent bare_start = must(run({bare_idle}));
      warm_list.add(must(run({list_loop})), bare_start);
    }
    for (int round = 0; round < runs; ++round) {
      Spent host_start = must(run({host_idle}));
      ::unlink(summary.c_str());
      warm_first.add(must(run({host_open})), host_start);  // writes the summary again
      warm_read.add(must(run({read_loop})), must(run({bare_idle})));
      if (have_mblaze) warm_mblaze.add(must(run(mblaze)), must(run(mblaze_idle)));
    }
    Measure cold_first, cold_read, cold_mblaze;
    double resident = 0;
    for (int round = 0; round < cold_runs; ++round) {
      Spent host_start = must(run({host_idle}));
      Spent bare_start = must(run({bare_idle}));
      ::unlink(summary.c_str());
      evict(box);
      resident = std::max(resident, resident_share(box));
      cold_first.add(must(run({host_open})), host_start);
      evict(box);
      cold_read.add(must(run({read_loop})), bare_start);
      if (have_mblaze) {
        Spent mblaze_start = must(run(mblaze_idle));
        evict(box);
        cold_mblaze.add(must(run(mblaze)), mblaze_start);
      }
    }

    std::printf("\nfirst open in a fresh process (medians of %d warm and %d cold runs, each program's start-up subtracted)\n",
                runs, cold_runs);
    print_ratio("warm, summary present (qh-host)", warm_open, "bare listing of cur and new", warm_list, " (goal <= 3)");
    print_ratio("warm, no summary (qh-host)", warm_first, "bare open+read 16 KiB", warm_read, "");
    if (have_mblaze) print_ratio("warm, mlist | mscan", warm_mblaze, "bare open+read 16 KiB", warm_read, "");
    if (cold_runs > 0) {
      print_ratio("cold, no summary (qh-host)", cold_first, "bare open+read 16 KiB", cold_read, " (goal <= 1.5)");
      if (have_mblaze) {
        print_ratio("cold, mlist | mscan", cold_mblaze, "bare open+read 16 KiB", cold_read, "");
        std::printf("  cold open against mlist | mscan: ratio %.2f (goal < 1)\n", cold_first.ms() / cold_mblaze.ms());
      }
      std::printf("  page cache after dropping the files: %.0f%% of their pages still held%s\n", resident * 100,
                  resident > 0.05 ? " (the cold figures are not cold)" : "");
    }
    if (!have_mblaze) std::printf("  mblaze (mlist, mscan) is not installed: no figure for it\n");
  }

  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
