#include "classify/classifier_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& output) {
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
  bool ready = actions.ok() && ::posix_spawn_file_actions_adddup2(actions.get(), fd, 1) == 0 &&
               ::posix_spawn_file_actions_adddup2(actions.get(), fd, 2) == 0 &&
               ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) == 0;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (ready && ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) pid = -1;
  ::close(fd);
  if (pid < 0) return outcome;
  int wstatus = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &wstatus, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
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
