/*
 * Runs requests on one long-lived pthread per Worker and streams their text back to the host
 * through a Channel. start hands a request over through a one-element slot and waits until the
 * thread takes it. The thread then opens the channel, runs on_accept and runs body, turning any
 * escaping exception into a "!\t" line before closing the channel. The host reads with
 * poll_channel, which returns whole lines only and says whether more may follow. The State is
 * shared by the Worker and its thread, so either may go first. shutdown joins an idle thread and
 * detaches a busy one.
 */
#include "engine/worker.h"

#include <cstring>
#include <exception>
#include <utility>

#include "engine/boundary.h"

namespace qh {

// Control bytes become spaces, so a message cannot break the line protocol; "a\nb" becomes "a b".
std::string clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = ' ';
  }
  return out;
}

// ---- Channel ----

void Channel::open(bool keep_output) {
  std::lock_guard lock(mutex_);
  busy_ = true;
  stop_ = false;
  // With keep_output, text the host has not yet taken from the previous request survives into this
  // one.
  if (!keep_output) {
    output_.clear();
    head_ = 0;
  }
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

void Channel::put(std::string_view line) {
  std::lock_guard lock(mutex_);
  output_.append(line);
  output_.push_back('\n');
}

// Returns at most cap bytes and cuts at the last LF inside them. With "ab\ncd\n", head 0 and cap
// 4, rfind starts at index 3 and finds 2, so "ab\n" is taken. A line longer than cap is never
// split: cut stays 0 until cap is large enough.
Channel::Taken Channel::take(std::size_t cap) {
  std::lock_guard lock(mutex_);
  Taken taken;
  std::size_t waiting = output_.size() - head_;
  std::size_t n = cap < waiting ? cap : waiting;
  std::size_t cut = 0;
  if (n > 0) {
    std::size_t lf = output_.rfind('\n', head_ + n - 1);
    if (lf != std::string::npos && lf >= head_) cut = lf + 1 - head_;
  }
  taken.lines.assign(output_, head_, cut);
  head_ += cut;
  if (head_ == output_.size()) {
    output_.clear();
    head_ = 0;
  } else if (head_ > 65536 && head_ * 2 > output_.size()) {
    // Drop collected text now and then, so that many small polls stay linear.
    output_.erase(0, head_);
    head_ = 0;
  }
  // more stays 1 while a request runs, even when nothing is waiting.
  taken.more = busy_ || head_ < output_.size();
  return taken;
}

void Channel::stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
}

bool Channel::stopped() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool Channel::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

void Channel::clear() {
  std::lock_guard lock(mutex_);
  output_.clear();
  head_ = 0;
}

// A null more returns 0 without writing. A negative cap, or a null buf with positive cap, returns
// 0 with more set to 0. A null buf with cap 0 is a valid probe of more.
int poll_channel(Channel& channel, char* buf, int cap, int* more) noexcept {
  if (more == nullptr) return 0;
  try {
    if (cap < 0 || (buf == nullptr && cap > 0)) {
      *more = 0;
      return 0;
    }
    Channel::Taken taken = channel.take(static_cast<std::size_t>(cap));
    if (!taken.lines.empty()) std::memcpy(buf, taken.lines.data(), taken.lines.size());
    *more = taken.more ? 1 : 0;
    return static_cast<int>(taken.lines.size());
  } catch (...) {
    *more = 0;
    return 0;
  }
}

// ---- Worker ----

struct Worker::State {
  WorkerConfig config;
  Body body;
  Hook on_accept;
  Channel channel;

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  // The one pending request. hand_over waits until the thread empties it.
  std::optional<Request> slot;
  bool running = false;
  bool serving = false;
  bool ending = false;
  // True from a successful pthread_create until shutdown joins or detaches the thread.
  bool joinable = false;
  pthread_t thread{};

  std::mutex start_mutex;  // one hand-over at a time
};

Worker::Worker(WorkerConfig config, Body body, Hook on_accept) : state_(std::make_shared<State>()) {
  state_->config = config;
  state_->body = std::move(body);
  state_->on_accept = std::move(on_accept);
}

Worker::~Worker() { shutdown(); }

Channel& Worker::channel() { return state_->channel; }
const WorkerConfig& Worker::config() const { return state_->config; }

// Takes ownership of the heap copy of the shared_ptr that launch allocated.
void* Worker::thread_main(void* arg) {
  // The thread shares the state, so a worker object that goes away while a
  // request runs does not free the channel under it.
  std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(arg));
  std::shared_ptr<State> state = *owner;
  owner.reset();

  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->slot.has_value() || state->ending; });
    // Ending with a request still in the slot serves that request first. Only an empty slot ends
    // the loop.
    if (!state->slot) break;
    Request request = std::move(*state->slot);
    state->slot.reset();
    state->serving = true;
    // The channel is opened before hand_over is woken, so a poll right after start already sees
    // more set to 1.
    state->channel.open(state->config.keep_output);
    if (state->on_accept) {
      try {
        state->on_accept();
      } catch (...) {
      }
    }
    state->changed.notify_all();
    lock.unlock();

    // body runs without the lock, so shutdown, idle_within and a waiting hand_over can use the
    // mutex meanwhile.
    try {
      state->body(state->channel, request);
    } catch (const std::exception& e) {
      state->channel.put("!\t" + clean(e.what()));
    } catch (...) {
      state->channel.put("!\tunexpected failure");
    }
    state->channel.close();

    lock.lock();
    state->serving = false;
    state->changed.notify_all();
  }
  state->running = false;
  state->changed.notify_all();
  return nullptr;
}

bool Worker::launch() {
  std::lock_guard lock(state_->mutex);
  // Answers whether a thread runs, never starting a second one. It starts none once shutdown has
  // begun.
  if (state_->running || state_->ending) return state_->running;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, state_->config.stack_bytes);
  auto arg = std::make_unique<std::shared_ptr<State>>(state_);
  state_->running = true;
  int rc = pthread_create(&state_->thread, &attr, &Worker::thread_main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    state_->running = false;
    return false;
  }
  arg.release();  // the thread owns it now
  state_->joinable = true;
  if (state_->config.name) {
    char name[16];
    // Thread names are limited to 15 bytes plus NUL, so longer names are cut.
    std::strncpy(name, state_->config.name, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    pthread_setname_np(state_->thread, name);
  }
  return true;
}

// start_mutex keeps a second caller from overwriting a slot the thread has not yet taken. While a
// request is being served, this waits until it ends and the thread takes the new one. If the
// thread stops first, the slot is cleared and the answer is false.
bool Worker::hand_over(Request request) {
  std::lock_guard start_lock(state_->start_mutex);
  std::unique_lock lock(state_->mutex);
  if (!state_->running || state_->ending) return false;
  state_->slot = std::move(request);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return !state_->slot.has_value() || !state_->running; });
  if (state_->slot) {
    state_->slot.reset();
    return false;
  }
  return true;
}

void Worker::start(Request request) {
  if (!hand_over(std::move(request))) refuse();
}

// Reports the failed start to the host as the configured failure line on the channel.
void Worker::refuse() { state_->channel.put(state_->config.failure_line); }

void Worker::start_text(const char* data, int length) noexcept {
  try {
    // A negative length, or a null pointer with a positive length, is refused.
    auto text = text_in(data, length);
    if (!text) {
      refuse();
      return;
    }
    start({std::string(*text)});
  } catch (...) {
    try {
      refuse();
    } catch (...) {
    }
  }
}

// True when, within limit, nothing is being served and nothing is pending.
bool Worker::idle_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->serving && !state_->slot; });
}

void Worker::shutdown() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ending = true;
  state_->changed.notify_all();
  // A worker never launched, or already joined or detached, has nothing more to do.
  if (!state_->joinable) return;
  state_->joinable = false;
  pthread_t thread = state_->thread;
  // A detached thread keeps its own reference to State, so the channel stays valid until it
  // finishes.
  if (state_->serving || state_->slot) {
    // Still at work: it ends by itself after this request.
    lock.unlock();
    pthread_detach(thread);
    return;
  }
  lock.unlock();
  pthread_join(thread, nullptr);
}

}  // namespace qh
