#include "search/mail_find.h"

#include <string>

#include "engine/no_destroy.h"
#include "search/mail_find_internal.h"

namespace mail_find {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-search", 128u << 20, false, "!\tthe search could not start"};

void serve(qh::Channel& channel, qh::Request& request) {
  if (!request.empty()) perform(channel, request.front());
}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }

void start(const char* request, int length) noexcept {
  // A search under way ends at its next checkpoint; the new one begins
  // with stop lowered again.
  try {
    worker().channel().stop();
  } catch (...) {
  }
  worker().start_text(request, length);
}

int poll(char* buf, int cap, int* more) noexcept { return qh::poll_channel(worker().channel(), buf, cap, more); }

void cancel() noexcept {
  try {
    worker().channel().stop();
  } catch (...) {
  }
}

}  // namespace mail_find
