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

}  // namespace test_support
