/*
 * Builds a repeatable Maildir of generated messages and times external programs against it.
 * prepare picks or makes the base directory, exports the mail-root and log variables, and calls
 * generate only when the stored message count differs; generate draws every name and text from one
 * seeded generator through message_text. run starts programs as a pipeline and returns their wall
 * time and child CPU time. Measure collects those figures round by round, less a start-up run, and
 * print_ratio sets the medians side by side.
 */
#pragma once
// Pieces shared by the benchmarks that load a large Maildir: its generator,
// child processes timed from outside, and medians of their figures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

namespace bench_maildir {

// Wall time of one call of body, taken on the monotonic clock so that changes to the system clock
// cannot skew it.
inline double seconds_of(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pools indexed by message_text. Its pick bounds (16, 7, 12) must match these array lengths, or an
// index runs past the end.
inline const char* const kWords[] = {"meeting", "report", "invoice", "holiday", "plan", "update", "question", "coffee",
                        "release", "budget", "review", "party", "ticket", "draft", "summary", "news"};
inline const char* const kNames[] = {"Ann Smith", "=?utf-8?q?J=C3=BCrgen_M=C3=BCller?=", "\"Bob, the builder\"",
                        "=?iso-8859-1?Q?Ren=E9e?=", "Zoe", "=?UTF-8?B?5bGx55Sw?=", "carol"};
inline const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One message for index i: random headers drawn from rng, a blank line, then filler up to a target
// size. Every draw advances rng, so the same seed and the same call order give the same messages.
inline std::string message_text(std::mt19937& rng, int i) {
  // Value in [0, n) by modulo; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string h;
  // Between 2 and 7 Received lines (2 + pick(6)).
  for (int r = 0, n = 2 + pick(6); r < n; ++r) {
    h += "Received: from relay" + std::to_string(pick(100)) + ".example.net (relay.example.net [192.0.2." +
         std::to_string(pick(255)) + "])\n\tby mx.example.org with ESMTPS id " + std::to_string(rng()) +
         "\n\tfor <me@example.org>; Mon, 3 Jun 2024 10:00:00 +0200\n";
  }
  h += "From: " + std::string(kNames[pick(7)]) + " <sender" + std::to_string(pick(500)) + "@example.org>\n";
  h += "To: me@example.org\n";
  std::string subject;
  // Up to three Re:/Fwd: prefixes. The index i at the end of the subject keeps every subject
  // distinct.
  for (int p = pick(4); p > 0; --p) subject += pick(2) ? "Re: " : "Fwd: ";
  subject += std::string(kWords[pick(16)]) + " " + kWords[pick(16)] + " " + std::to_string(i);
  // About one subject in five gets an encoded-word prefix.
  if (pick(5) == 0) subject = "=?utf-8?q?" + std::string(kWords[pick(16)]) + "_=C3=A9t=C3=A9?= " + subject;
  h += "Subject: " + subject + "\n";
  // Minutes run from 10 to 59, so they always have two digits. Hours from pick(24) are not padded.
  h += "Date: Mon, " + std::to_string(1 + pick(28)) + " " + kMonths[pick(12)] + " " + std::to_string(2015 + pick(10)) +
       " " + std::to_string(pick(24)) + ":" + std::to_string(10 + pick(50)) + ":00 +0100\n";
  h += "Message-ID: <" + std::to_string(rng()) + "." + std::to_string(i) + "@example.org>\n";
  if (pick(4) == 0) h += "X-Priority: " + std::to_string(1 + pick(5)) + "\n";
  if (pick(6) == 0) h += "X-QuillHeron-Label: " + std::to_string(1 + pick(7)) + "\n";
  if (pick(3) == 0) h += "X-Bogosity: Ham, tests=bogofilter, spamicity=0." + std::to_string(100000 + pick(899999)) + ", version=1.2.5\n";
  h += pick(4) == 0 ? "Content-Type: multipart/mixed; boundary=\"b\"\n" : "Content-Type: text/plain; charset=utf-8\n";
  h += "\n";
  // Target size from 2048 to 2048 + 49151 bytes. For example, rng() % 49152 = 1000 gives 3048.
  std::size_t size = 2048 + rng() % (48 * 1024);
  std::string body;
  while (h.size() + body.size() < size) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  // Cuts the last filler line so the message hits size exactly. When the headers alone reach size,
  // the body is empty and the message is just the headers.
  body.resize(size > h.size() ? size - h.size() : 0);
  return h + body;
}

// Writes count messages into box. About one in ten goes to new without flags; the rest go to cur
// with one of five flag suffixes. Because the seed is fixed, the order of rng draws per message
// decides every name and text, so reordering them changes the generated box.
inline void generate(const std::string& box, int count) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(box + sub);
  std::mt19937 rng(20240603);
  const char* flags[] = {":2,S", ":2,RS", ":2,", ":2,FS", ":2,PS"};
  for (int i = 0; i < count; ++i) {
    bool in_new = rng() % 10 == 0;
    // 10000000 + i keeps the names distinct. The random M part need not be unique.
    std::string name = "17" + std::to_string(10000000 + i) + ".M" + std::to_string(rng() % 1000000) + "P42.bench";
    std::string path = box + (in_new ? "/new/" + name : "/cur/" + name + flags[rng() % 5]);
    std::string text = message_text(rng, i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed open or a short write prints the path's error and exits with status 1.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
  // On disk, so that the cold runs can drop the files from the page cache.
  int dir_fd = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open of the directory only skips the sync.
  if (dir_fd >= 0) {
    ::syncfs(dir_fd);
    ::close(dir_fd);
  }
  // The count is stored one level above the folder, where prepare reads it back to decide whether
  // to regenerate.
  std::ofstream(box + "/../bench-count") << count;
}

// The benchmark's folder "Local/Bench" under DIR/mail, with `count`
// messages: generated unless DIR holds it already. An empty DIR is made
// anew in the temp directory (`temporary`, for the caller to remove).
struct Box {
  // dir is the base, root is dir/mail (exported as the mail root), and path is the benchmark
  // folder below it.
  std::string dir, root, path;
  bool temporary = false;
};

// Returns nothing only when mkdtemp fails. It sets the environment for the code under test, so it
// must run before anything reads those variables. A stored count equal to count reuses the box.
// Any other value, or no file (read as 0), removes the folder and regenerates it, timed. So a
// count of 0 with no file generates nothing.
inline std::optional<Box> prepare(std::string dir, int count, const char* prefix) {
  Box box;
  box.temporary = dir.empty();
  if (box.temporary) {
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    dir = pattern;
  }
  box.dir = dir;
  box.root = dir + "/mail";
  box.path = box.root + "/Local/Bench";
  ::setenv("QUILLHERON_MAIL", box.root.c_str(), 1);
  ::setenv("QUILLHERON_LOG", (dir + "/log").c_str(), 1);
  int had = 0;
  // The same file that generate writes: box.path/../bench-count.
  std::ifstream(box.path + "/../bench-count") >> had;
  if (had != count) {
    std::filesystem::remove_all(box.path);
    std::printf("generating %d messages in %s ...\n", count, box.path.c_str());
    // Flushed so the notice shows before the long generation.
    std::fflush(stdout);
    std::printf("generated in %.1f s\n", seconds_of([&] { generate(box.path, count); }));
  }
  return box;
}

// A number from a /proc file's line that begins with `key`; -1 when absent.
inline long proc_value(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind(key, 0) matches only at the line's start. atol skips leading blanks, stops at the
    // first non-digit, and gives 0 when no digits follow.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// ---- Fresh processes ----

struct Spent {
  double wall = 0;  // seconds from the start of the first child to the end of the last
  double cpu = 0;   // user and system time of the children
};

// Seconds and microseconds are summed separately, so the microsecond sum may pass 1e6 and still
// converts correctly.
inline double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the programs as a pipeline (each one's output into the next one's
// input; the first reads nothing, the last writes into `out`, /dev/null
// when empty) and waits for all of them. Nothing when one cannot start or
// ends in failure (`also_ok`: one more exit status taken as success).
inline std::optional<Spent> run(const std::vector<std::vector<std::string>>& pipeline, const std::string& out = "",
                                int also_ok = 0) {
  std::vector<pid_t> pids;
  // The first program's standard input. Between iterations, input holds the read end of the
  // previous pipe for the next program.
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    int ends[2] = {-1, -1};
    bool last = i + 1 == pipeline.size();
    if (last) {
      // The last program writes to out (created or truncated) or to /dev/null. ends[0] stays -1,
      // so input is -1 after the loop.
      ends[1] = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    // Standard error of every child goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& word : pipeline[i]) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and passes this process's environment, so the
    // variables set by prepare reach the child.
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input);
    ::close(ends[1]);
    input = ends[0];
    // On a failed start, the children already started are reaped, their statuses ignored, before
    // nothing is returned.
    if (error != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
      if (input >= 0) ::close(input);
      for (pid_t p : pids) ::waitpid(p, nullptr, 0);
      return std::nullopt;
    }
    pids.push_back(pid);
  }
  Spent spent;
  bool ok = true;
  // Every child is reaped before the result is judged. CPU time is summed from the usage wait4
  // reports for each child.
  for (pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    // Success needs a normal exit with status 0 or also_ok, so at its default of 0 also_ok adds
    // nothing. A child killed by a signal counts as a failure.
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != also_ok)) ok = false;
    spent.cpu += cpu_of(usage);
  }
  // Taken after the last child is reaped, so it spans the whole pipeline.
  spent.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return std::nullopt;
  return spent;
}

// Sorts its own copy. Empty input gives 0, and an even count averages the middle pair: {4, 1, 3,
// 2} sorts to 1 2 3 4 and gives (2 + 3) / 2 = 2.5.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians of one measure, less its program's start-up, over the rounds.
struct Measure {
  std::vector<double> wall, cpu;
  // Each round's figure less the start-up run's. A default Spent subtracts nothing.
  void add(const Spent& spent, const Spent& start_up) {
    wall.push_back(spent.wall - start_up.wall);
    cpu.push_back(spent.cpu - start_up.cpu);
  }
  double ms() const { return median(wall) * 1e3; }
  double cpu_ms() const { return median(cpu) * 1e3; }
};

// The ratio divides the two medians, not per-round ratios. A zero base median gives inf or nan.
inline void print_ratio(const char* what, const Measure& m, const char* against, const Measure& base, const char* goal) {
  std::printf("  %-44s %8.1f ms   %-30s %8.1f ms   ratio %5.2f%s (cpu %.1f / %.1f ms)\n", what, m.ms(), against,
              base.ms(), m.ms() / base.ms(), goal, m.cpu_ms(), base.cpu_ms());
}

}  // namespace bench_maildir
