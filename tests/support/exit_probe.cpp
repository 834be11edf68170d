// Leaves main while a worker is in the middle of a long request: the process
// must exit cleanly (status 0), neither crashing nor waiting for the request.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/no_destroy.h"
#include "engine/worker.h"
#include "support/patience.h"

int main() {
  static std::atomic<bool> started{false};
  constexpr qh::WorkerConfig config{"qh-probe", 1u << 20, false, "!\tthe probe could not start"};
  // A worker object that is destroyed at exit while it still serves.
  static qh::Worker worker(config, [](qh::Channel& channel, qh::Request&) {
    started = true;
    for (int i = 0; i < 3000; ++i) {  // at most 30 s
      channel.put("~\tworking");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  if (!worker.launch() || !worker.hand_over({"long request"})) return 3;
  // Well within the request's 30 s, however busy the machine.
  test_support::wait_until([] { return started.load(); }, std::chrono::seconds(20), 1);
  std::puts(started ? "leaving while busy" : "never started");
  return started ? 0 : 4;
}
