#include "classify/classifier_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "classify/mail_junk.h"
#include "engine/worker.h"

extern char** environ;

namespace classifier_program {
namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How often a stop is looked for while the child runs: a cancel is seen
// within this, and the waiting costs next to nothing.
constexpr int kStopCheckMs = 50;

// Waits for `pid`, ending its group as `access` allows once `stop` is true.
// The exit status, or -1.
int wait_for(pid_t pid, const Stop& stop, Access access, bool& stopped) {
  int wstatus = 0;
  if (!stop) {
    pid_t got;
    do {
      got = ::waitpid(pid, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  // Readable once the child has ended; without it the loop only sleeps.
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (got < 0 && errno != EINTR) return -1;
    if (!stopped && stop()) {
      stopped = true;
      ::kill(-pid, access == Access::reads ? SIGKILL : SIGTERM);
    }
    pollfd watch{exited.get(), POLLIN, 0};
    if (exited.get() >= 0) ::poll(&watch, 1, kStopCheckMs);
    else ::usleep(kStopCheckMs * 1000);
  }
}

}  // namespace

std::string locate(std::string_view name, std::string_view path_variable) {
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    std::string_view dir = path_variable.substr(start, end - start);
    // An empty or relative entry would make the program depend on the
    // directory the host happens to run in.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string locate(std::string_view name) {
  const char* path = std::getenv("PATH");
  return locate(name, path ? std::string_view(path) : std::string_view());
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& output,
            const Stop& stop, Access access) {
  Outcome outcome;
  if (program.empty()) return outcome;
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && fd <= 2) {
    // A host that closed its standard streams: keep the output apart from
    // the descriptors the child's streams are put on.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = high;
  }
  if (fd < 0) {
    outcome.cannot_write = true;
    return outcome;
  }
  SpawnActions actions;
  SpawnAttributes attributes;
  // A group of its own, so that a stop also reaches what the child started.
  bool ready = attributes.ok() && ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP) == 0 &&
               ::posix_spawnattr_setpgroup(attributes.get(), 0) == 0 && actions.ok() &&
               ::posix_spawn_file_actions_adddup2(actions.get(), fd, 1) == 0 &&
               ::posix_spawn_file_actions_adddup2(actions.get(), fd, 2) == 0 &&
               ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) == 0;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (ready && ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0)
    pid = -1;
  ::close(fd);
  if (pid < 0) return outcome;
  outcome.status = wait_for(pid, stop, access, outcome.stopped);
  return outcome;
}

std::string output_head(const std::string& path, std::size_t limit) {
  try {
    return qh::clean(mail_junk::read_file(path, limit));
  } catch (...) {
    return {};
  }
}

}  // namespace classifier_program
