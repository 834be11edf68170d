/*
 * Tests mail_log. start() opens quillheron.log in a directory taken from QUILLHERON_LOG or HOME
 * and writes a "---- start" line. write() adds time-stamped lines, and in the cases shown it also
 * copies messages beginning with upper-case "ERR" to standard error without a time. CaptureStderr
 * redirects descriptor 2 for the length of a test. messages() checks each file line's stamp and
 * strips it. The tests cover restarting, null text, logs that cannot be opened, and many threads
 * writing at once.
 */
#include "text/mail_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_host.h"
#include "support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// Sends standard error into a file while it lives.
class CaptureStderr {
 public:
  // Flushes first so earlier output goes to the real standard error. The saved duplicate keeps the
  // original open, and the new fd is closed once descriptor 2 refers to the file.
  explicit CaptureStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureStderr() { restore(); }
  // Restores before reading so stdio's buffered bytes are flushed into the file first.
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    // saved_ is set to -1 after the first restore, so the destructor does nothing after text() has
    // run.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

using test_support::lines_of;

// The stamp "YYYY-MM-DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters, which is why messages() cuts
// at 20.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// The message part of each log line, after checking its time stamp.
std::vector<std::string> messages(const std::string& file) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(read_file(file))) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    // A line shorter than the stamp is kept whole, so the failed check above still shows something
    // useful.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

TEST(Log, ErrorMessagesAlsoGoToStandardErrorWithoutTime) {
  TempDir dir;
  ScopedEnv log_dir("QUILLHERON_LOG", (dir / "state/deep").c_str());
  CaptureStderr err(dir / "stderr");
  mail_log::start();
  struct {
    std::string message;
    bool error;
  } cases[] = {
      {"ERR", true},
      {"ERR mailbox: cannot read x", true},
      {"ER", false},
      {"Err folders: lower case", false},
      {"note without prefix", false},
      {"", false},
  };
  for (const auto& c : cases) mail_log::write(c.message);
  std::string expected_err;
  // Every case goes to the file, including the error lines and the empty message; only the error
  // cases reach standard error.
  std::vector<std::string> expected_file = {"---- start"};
  for (const auto& c : cases) {
    if (c.error) expected_err += c.message + "\n";
    expected_file.push_back(c.message);
  }
  // For these cases the expected standard error is "ERR\nERR mailbox: cannot read x\n". "ER" and
  // "Err" do not qualify.
  EXPECT_EQ(err.text(), expected_err);
  EXPECT_EQ(messages(dir / "state/deep/quillheron.log"), expected_file);
}

TEST(Log, StartingAgainAppends) {
  TempDir dir;
  ScopedEnv log_dir("QUILLHERON_LOG", dir.path().c_str());
  mail_log::start();
  mail_log::write("first run");
  // A second start must not truncate the file: both runs and both start markers remain.
  mail_log::start();
  mail_log::write("second run");
  EXPECT_EQ(messages(dir / "quillheron.log"),
            (std::vector<std::string>{"---- start", "first run", "---- start", "second run"}));
}

TEST(Log, WriteCTakesATextAndIgnoresNull) {
  TempDir dir;
  ScopedEnv log_dir("QUILLHERON_LOG", dir.path().c_str());
  mail_log::start();
  // A null text adds no line at all, not even an empty one.
  mail_log::write_c(nullptr);
  mail_log::write_c("from the host");
  EXPECT_EQ(messages(dir / "quillheron.log"), (std::vector<std::string>{"---- start", "from the host"}));
}

TEST(Log, AnEmptyDirectoryVariableMeansNoLog) {
  TempDir dir;
  // An empty value gives the path "/quillheron.log", as DirectoryComesFromTheEnvironment shows.
  // The failed open is reported as an ERR line, and later ERR messages still reach standard error.
  ScopedEnv log_dir("QUILLHERON_LOG", "");
  CaptureStderr err(dir / "stderr");
  mail_log::start();
  EXPECT_FALSE(mail_log::is_open());
  mail_log::write("a note goes nowhere");
  mail_log::write("ERR still reported");
  EXPECT_EQ(err.text(), "ERR log: cannot open /quillheron.log\nERR still reported\n");
}

TEST(Log, ALogThatCannotBeOpenedOrTakeItsFirstLineMeansNoLog) {
  struct {
    const char* name;
    // Prepares the trap under `dir` and gives the log directory.
    std::string (*prepare)(const std::string& dir);
  } cases[] = {
      {"directory below a file",
       [](const std::string& dir) {
         // A regular file named "file" means "file/sub" can never be a directory.
         std::ofstream(dir + "/file") << "x";
         return dir + "/file/sub";
       }},
      {"file that takes no bytes",
       [](const std::string& dir) {
         // /dev/full can be opened but refuses every write, so the "---- start" line fails and
         // start() must still report no log.
         std::filesystem::create_symlink("/dev/full", dir + "/quillheron.log");
         return dir;
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string log_dir = c.prepare(dir.path());
    ScopedEnv env("QUILLHERON_LOG", log_dir.c_str());
    CaptureStderr err(dir / "stderr");
    mail_log::start();
    EXPECT_FALSE(mail_log::is_open()) << c.name;
    mail_log::write("a note goes nowhere");
    // Only the open failure appears; the plain note written afterwards produces nothing.
    EXPECT_EQ(err.text(), "ERR log: cannot open " + log_dir + "/quillheron.log\n") << c.name;
  }
}

TEST(Log, DirectoryComesFromTheEnvironment) {
  struct {
    const char* log;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/x/logs", "/home/u", "/x/logs/quillheron.log"},
      {"", "/home/u", "/quillheron.log"},
      {nullptr, "/home/u", "/home/u/.local/state/QuillHeron/quillheron.log"},
      {nullptr, nullptr, "/.local/state/QuillHeron/quillheron.log"},
  };
  for (const auto& c : cases) {
    ScopedEnv log_dir("QUILLHERON_LOG", c.log);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(mail_log::file_path(), c.expected);
  }
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
  TempDir dir;
  ScopedEnv log_dir("QUILLHERON_LOG", dir.path().c_str());
  mail_log::start();
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and filler length, from 40 'a' for thread 0 to 89 'h' for
      // thread 7. A torn or mixed line therefore fails the regex or the filler check.
      std::string filler(40 + t * 7, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) mail_log::write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = lines_of(read_file(dir / "quillheron.log"));
  // One "---- start" line plus 8 × 10000 written lines gives 80001.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) ([a-z]+)$)");
  // Starts at 1 to skip the start marker.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    int t = std::stoi(m[1]);
    // next[t] holds the index thread t should write next, so any reordering within one thread
    // fails this check.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
    EXPECT_EQ(m[3].str(), std::string(40 + t * 7, static_cast<char>('a' + t)));
  }
}

}  // namespace
