#pragma once
// Bounded waits for something that is bound to happen (a server's log line, a
// worker's start). The bound is generous on purpose: on a machine running
// twice as many jobs as it has cores a moment's work can take seconds, and
// slowness must never decide a verdict; only a fault runs into it.

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kPatience{120};

// Waits until `ready` holds, looking every `poll_ms`; false after `limit`.
template <class Ready>
bool wait_until(Ready ready, std::chrono::seconds limit = kPatience, int poll_ms = 10) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

// An engine bound set through `set` while this lives; 0 then restores the
// engine's own.
template <class Seconds>
class ScopedBound {
 public:
  ScopedBound(void (*set)(Seconds), Seconds seconds) : set_(set) { set_(seconds); }
  ~ScopedBound() { set_(0); }
  ScopedBound(const ScopedBound&) = delete;
  ScopedBound& operator=(const ScopedBound&) = delete;

 private:
  void (*set_)(Seconds);
};

}  // namespace test_support
