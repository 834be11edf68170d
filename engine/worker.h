#pragma once
// The pattern shared by the engine's six long-running services: a worker
// thread that serves one request at a time, and a locked channel through
// which the host collects its answer lines.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// Returns the text with every byte below 32 and the byte 127 replaced by a
// blank, so that it can stand as one field of an answer line.
std::string clean(std::string_view text);

// The locked output queue of one worker. No operation waits for anything but
// the lock.
class Channel {
 public:
  // On acceptance of a request: busy, stop lowered, output emptied unless kept.
  void open(bool keep_output);
  // At the end of a request.
  void close();
  // Appends the line and one LF.
  void put(std::string_view line);
  // Hands out whole lines that fit `cap`; see take_lines().
  struct Taken {
    std::string lines;
    bool more = false;
  };
  Taken take(std::size_t cap);
  void stop();
  bool stopped() const;
  bool busy() const;
  // Removes everything waiting (for tests and the library's end).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string output_;
  std::size_t head_ = 0;  // bytes of output_ already handed out
  bool busy_ = false;
  bool stop_ = false;
};

// A poll at the host boundary: copies whole lines into buf, sets *more and
// returns the bytes copied; 0 with *more = 0 on any failure.
int poll_channel(Channel& channel, char* buf, int cap, int* more) noexcept;

struct WorkerConfig {
  const char* name;            // for the thread's name
  std::size_t stack_bytes;     // fixed stack of the thread
  bool keep_output;            // the filing worker keeps uncollected lines
  std::string_view failure_line;  // put when a start cannot hand over (no LF)
};

// A request as handed over: one or more texts (the sending worker takes two).
using Request = std::vector<std::string>;

class Worker {
 public:
  // Serves one request, putting answer lines and testing stop at checkpoints.
  using Body = std::function<void(Channel&, Request&)>;
  using Hook = std::function<void()>;

  Worker(WorkerConfig config, Body body, Hook on_accept = nullptr);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the thread; false (and no thread) when that fails.
  bool launch();
  // Hands the request over and returns once the worker has accepted it (the
  // channel is open). Blocks while an earlier request is being served.
  // False when there is no worker to take it.
  bool hand_over(Request request);
  // hand_over(), or the failure line when it cannot happen.
  void start(Request request);
  // The failure line alone: for a start whose request cannot be prepared.
  void refuse();
  // start() with one text from the host, taken as (data, length); a text
  // that cannot be read, or any failure, puts the failure line instead.
  void start_text(const char* data, int length) noexcept;

  Channel& channel();
  const WorkerConfig& config() const;
  // Waits, at most `limit`, until no request is being served or waits to
  // be; true when none is.
  bool idle_within(std::chrono::milliseconds limit);
  // Ends an idle worker and waits for it; a worker still serving a request
  // is left to finish on its own and ends after it.
  void shutdown();

 private:
  struct State;
  static void* thread_main(void* state);
  std::shared_ptr<State> state_;
};

}  // namespace qh
