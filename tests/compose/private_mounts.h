#pragma once
// The SMTP client trusts the system's certificate authorities only. To reach
// a server signed by a throw-away CA, a program runs itself again in a mount
// namespace of its own, where the system bundle is replaced by one that adds
// that CA; the machine's trust store never changes. Used by the sending tests
// and the sending benchmark, so it needs nothing but POSIX.
//
// In main():  if (int status = private_mounts::rerun(argc, argv); status >= 0) return status;

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace private_mounts {

// What libcurl (GnuTLS build, CA path /etc/ssl/certs) reads for the system's
// trust: every file of that directory, this bundle among them.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kNoNamespace =
    "no mount namespace of its own (unshare --mount refused): the test CA cannot be trusted";
// Holds the mount namespace of the run that started this one.
inline constexpr const char* kEnv = "QH_PRIVATE_MOUNTS_FROM";

inline std::string readlink_of(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline std::string mount_namespace() { return readlink_of("/proc/self/ns/mnt"); }

// Runs a program (no shell) and answers its exit status, -1 when it did not
// exit normally or did not start.
inline int spawn_wait(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// This process lives in a mount namespace that rerun() made for it.
inline bool own() {
  const char* from = std::getenv(kEnv);
  return from != nullptr && *from != '\0' && mount_namespace() != from;
}

// Runs this program again under `unshare --mount` (mounts kept private) and
// answers its exit status; -1 when this process is to run the program itself:
// it is that run already, only lists tests, or no namespace can be made (then
// own() stays false and the tests that need trust skip).
inline int rerun(int argc, char** argv) {
  if (std::getenv(kEnv) != nullptr) {
    // unshare execs this run in place: its parent is the first run, and when
    // that one is killed (a test timeout) this one goes with it.
    if (own()) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return -1;
  }
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return -1;
  std::string self = readlink_of("/proc/self/exe");
  if (self.empty() || spawn_wait({"unshare", "--mount", "--propagation", "private", "true"}, true) != 0) {
    ::setenv(kEnv, "", 1);
    return -1;
  }
  ::setenv(kEnv, mount_namespace().c_str(), 1);
  std::vector<std::string> args{"unshare", "--mount", "--propagation", "private", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = spawn_wait(args);
  return status < 0 ? 1 : status;
}

inline std::string whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// While it lives, the system bundle of this namespace also holds the CA of
// `ca_pem`; the bundle file is written to `bundle`. why() is empty when that
// worked.
class Trust {
 public:
  Trust(const std::string& ca_pem, const std::string& bundle) {
    if (!own()) {
      why_ = kNoNamespace;
      return;
    }
    std::string ca = whole(ca_pem), system = whole(kSystemBundle);
    if (ca.empty() || system.empty()) {
      why_ = "cannot read " + (ca.empty() ? ca_pem : std::string(kSystemBundle));
      return;
    }
    std::ofstream(bundle, std::ios::binary) << system << "\n" << ca;
    if (::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot bind the test bundle over the system's: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Trust() {
    if (mounted_) ::umount2(kSystemBundle, MNT_DETACH);
  }
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  const std::string& why() const { return why_; }

 private:
  std::string why_;
  bool mounted_ = false;
};

}  // namespace private_mounts
