#pragma once
// Calls that might hang on a FIFO: each runs on a thread of its own, so that
// a call stuck opening or reading a FIFO fails its test instead of holding
// up the whole run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace unstuck {

inline constexpr int kNudges = 500;

inline bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call` and answers whether it returned by itself. One still running
// after the wait is stuck: each of `fifos` is then opened for writing and
// closed again, which lets a reader waiting on it go on, until the call
// returns; it answers false then.
inline bool returns_by_itself(const std::function<void()>& call, const std::vector<std::string>& fifos) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  bool by_itself = test_support::wait_until([&] { return done.load(); });
  for (int i = 0; i < kNudges && !done; ++i) {
    for (const std::string& fifo : fifos) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    std::fprintf(stderr, "a call stays stuck on a FIFO\n");
    std::abort();
  }
  runner.join();
  return by_itself;
}

}  // namespace unstuck
