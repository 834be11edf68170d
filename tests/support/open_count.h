#pragma once
// Counts how many times a file is opened while a test acts: how a test sees
// that the engine reads a CA file once and not for every connection.

#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_support {

// Opens of `path` by any process while `act` runs; -1 when it cannot be
// watched. Use a file that only the test's own process opens.
inline int opens_during(const std::string& path, const std::function<void()>& act) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // Closes are watched too: inotify merges an event into an identical one
  // still unread, so opens alone would show as one.
  if (::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    ::close(fd);
    act();
    return -1;
  }
  act();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  // Each read empties what is queued; the queue is finite, so this ends.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return opens;
}

}  // namespace test_support
