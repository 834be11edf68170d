#pragma once
// The junk filter's tests: a mail root, a log and a HOME of their own, message
// files, the worker's answer lines, an independent SHA-1, and a way to run a
// test again in a fresh process whose PATH finds a bogofilter of the test's
// choosing (the engine looks bogofilter up once, when the library loads).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "classify/mail_junk.h"
#include "quillheron/engine.h"
#include "store/store_fixture.h"
#include "support/run_host.h"
#include "support/temp_dir.h"

namespace junk_fixture {

using store_fixture::slurp;

// Tools the tests run, found also where PATH holds only a test's script.
inline constexpr const char* kTools = "PATH=/usr/local/bin:/usr/bin:/bin ";

// The SHA-1 of `bytes` in hex, as sha1sum(1) computes it.
inline std::string sha1sum(const std::string& bytes) {
  test_support::TempDir dir;
  std::string path = dir / "bytes";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string command = std::string(kTools) + "sha1sum '" + path + "'";
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[128];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out.substr(0, 40);
}

// The spam and ham message counts of a word list, as bogoutil(1) dumps them:
// "S H".
inline std::string taught(const std::string& word_dir) {
  std::string command = std::string(kTools) + "bogoutil -d '" + word_dir + "/wordlist.db'";
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  std::size_t at = out.find(".MSG_COUNT ");
  if (at == std::string::npos) return "";
  std::size_t end = out.find(' ', out.find(' ', at + 11) + 1);
  return out.substr(at + 11, end - at - 11);
}

inline void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A small message; `id` empty leaves out the Message-ID field.
inline std::string message(const std::string& id, const std::string& subject, const std::string& body) {
  std::string text = "From: someone@example.org\nTo: me@example.org\nSubject: " + subject + "\n";
  if (!id.empty()) text += "Message-ID: " + id + "\n";
  return text + "\n" + body + "\n";
}

using test_support::lines_of;

// Polls the junk worker until its request has ended (bounded to about two
// minutes) and answers the lines it put.
inline std::vector<std::string> collect() {
  std::string got;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 120000; ++i) {
    int more = 0;
    int n = qh_junk_poll(buf.data(), static_cast<int>(buf.size()), &more);
    if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    if (more == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lines_of(got);
}

inline std::vector<std::string> train(const std::string& request) {
  qh_junk_train(request.data(), static_cast<int>(request.size()));
  return collect();
}

// A mail root, a log and a HOME in temp directories, for one test.
class Junk : public testing::Test {
 protected:
  Junk() : env_home_("HOME", home_.path().c_str()) {}

  std::string word_dir() const { return home_.path() + "/.local/share/QuillHeron/bogofilter"; }
  std::string learnt() const { return slurp(word_dir() + "/learnt"); }
  std::string log() const { return root_.log(); }
  // A Local folder's path and row.
  std::string folder(const std::string& name) {
    store_fixture::maildir(root_.local(name));
    return root_.local(name);
  }
  int row(const std::string& name) { return root_.row_of(folder(name)); }

  store_fixture::Root root_;
  test_support::TempDir home_;
  test_support::ScopedEnv env_home_;
};

// ---- a fresh process with a bogofilter of the test's choosing ----

inline constexpr const char* kChild = "QH_JUNK_TEST_CHILD";

inline bool in_child() { return std::getenv(kChild) != nullptr; }

// Writes an executable script `bogofilter` into `bin`.
inline void script(const std::string& bin, const std::string& body) {
  std::string path = bin + "/bogofilter";
  write(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A bogofilter that appends its arguments as one line to $QH_RUNS and hands
// over to the real one.
inline void counting_script(const std::string& bin, const std::string& real) {
  script(bin, "printf '%s\\n' \"$*\" >> \"$QH_RUNS\"\nexec '" + real + "' \"$@\"\n");
}

// In the test process: runs the current test again in a fresh process with
// PATH set to `bin` and `env` added, and expects it to pass; answers false.
// In that fresh process: answers true, and the test runs its body.
inline bool fresh_process(const std::string& bin, std::map<std::string, std::string> env = {}) {
  if (in_child()) return true;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  env["PATH"] = bin;
  env[kChild] = "1";
  test_support::HostRun run = test_support::run_program("/proc/self/exe", {"--gtest_filter=" + filter}, "", env, 240);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return false;
}

// A test fixture `Base` whose tests may run again in a fresh process.
template <class Base>
class Fresh : public Base {
 protected:
  // True in the fresh process, whose PATH holds only the script `make` wrote
  // (or nothing); the test process runs the test there and answers false.
  bool relaunch(const std::function<void(const std::string& bin)>& make) {
    if (in_child()) {
      tools_ = std::getenv("QH_DIR");
      return true;
    }
    std::string bin = tools_dir_ / "bin";
    folder_tree::dir(bin);
    make(bin);
    fresh_process(bin, {{"QH_DIR", tools_dir_.path()}, {"QH_RUNS", tools_dir_ / "runs"}});
    return false;
  }

  // Where the script keeps its files ($QH_DIR), in the fresh process.
  std::string tools_;

 private:
  test_support::TempDir tools_dir_;
};

// The runs a counting script recorded: each the option and the number of
// message files after "--".
struct Launch {
  std::string option;
  int files = 0;
  bool operator==(const Launch&) const = default;
};

inline void PrintTo(const Launch& r, std::ostream* os) { *os << r.option << " x" << r.files; }

inline std::vector<Launch> runs_in(const std::string& log) {
  std::vector<Launch> out;
  for (const std::string& line : lines_of(slurp(log))) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t blank = line.find(' ', start);
      if (blank == std::string::npos) blank = line.size();
      words.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    Launch r;
    if (words.size() > 3) r.option = words[3];
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == "--") r.files = static_cast<int>(words.size() - i - 1);
    out.push_back(r);
  }
  return out;
}

}  // namespace junk_fixture
