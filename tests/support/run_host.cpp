/*
 * Runs a program in a forked child whose standard input comes from a file holding `input` and
 * whose output and errors go to files in a temporary directory, then reads those files back once
 * the child has ended or been killed at the deadline. run_host feeds a script to the host binary
 * this way. start_host forks without waiting, and the caller must kill and reap the child.
 * read_file and lines_of turn what was written into text and lines.
 */
#include "support/run_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each LF ends a line and `start` moves past it, so a trailing LF adds no empty line: "a\n\nb\n"
// gives {"a", "", "b"}.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> HostRun::lines() const { return lines_of(out); }

HostRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env, int seconds) {
  // The directory and its three files go when the function returns, after both outputs have been
  // read.
  TempDir dir;
  std::string in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  {
    std::ofstream(in_path, std::ios::binary) << input;
  }
  HostRun result;
  pid_t pid = ::fork();
  // If fork fails, the result keeps status -1 and empty output.
  if (pid < 0) return result;
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A file that cannot be opened, like a failed exec below, shows up in the parent as exit
    // status 127.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The environment changes only in the child, so the test process keeps its own.
    for (const auto& [name, value] : env) {
      if (value == kUnset) ::unsetenv(name.c_str());
      else ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int wstatus = 0;
  for (;;) {
    // WNOHANG polling every 5 ms lets the deadline be checked; after SIGKILL the blocking waitpid
    // reaps the child, whose status is then a signal and becomes -1.
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

HostRun run_host(const std::string& script, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args, int seconds) {
  return run_program(QH_HOST_BIN, args, script, env, seconds);
}

// There is no deadline or wait here; stdout and stderr share one file, and a failed fork returns
// -1.
int start_host(const std::string& script, const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(script.c_str(), O_RDONLY);
    int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || to < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(to, 1);
    ::dup2(to, 2);
    ::execl(QH_HOST_BIN, QH_HOST_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace test_support
