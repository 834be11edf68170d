// Indexing a folder's new files: their cache lines are built on a few
// threads, a bounded distance ahead of the search, which takes them in
// order. Reading and taking apart a message costs far more than comparing
// its texts, so a first search of a large folder runs at the pace of the
// helpers.

#include <algorithm>
#include <exception>
#include <system_error>

#include "search/mail_find_internal.h"

namespace mail_find {
namespace {

// Fewer new files are indexed on the search's own thread.
constexpr std::size_t kManyToIndex = 64;
constexpr std::size_t kHelpers = 4;
// Lines built but not taken yet, at most (each up to about 1 MiB).
constexpr std::size_t kAhead = 32;

}  // namespace

line_queue::line_queue(std::vector<new_file> files) : files_(std::move(files)), built_(files_.size()) {
  if (files_.size() < kManyToIndex) return;
  std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kHelpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there do the work
    }
  }
}

line_queue::~line_queue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

line_queue::built line_queue::build(std::size_t i, std::string& message) const {
  built out;
  try {
    out.line = index_line(files_[i].path, files_[i].base, message);
  } catch (const std::exception& e) {
    out.failure = e.what();
    if (out.failure.empty()) out.failure = "failure";
  }
  return out;
}

void line_queue::help() {
  std::string message;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || (next_ < files_.size() && next_ < taken_ + kAhead); });
    if (ending_) return;
    std::size_t i = next_++;
    lock.unlock();
    built made = build(i, message);
    lock.lock();
    built_[i] = std::move(made);
    built_[i].ready = true;
    changed_.notify_all();
  }
}

line_queue::built line_queue::take(std::size_t i) {
  if (helpers_.empty()) return build(i, message_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return built_[i].ready; });
  built out = std::move(built_[i]);
  built_[i] = built{};
  taken_ = i + 1;
  changed_.notify_all();
  return out;
}

}  // namespace mail_find
