#include "search/mail_find.h"

#include "engine/no_destroy.h"

namespace mail_find {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-search", 128u << 20, false, "!\tthe search could not start"};

// Requests are served by the service's own module once it is built.
void serve(qh::Channel&, qh::Request&) {}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }
void cancel() { worker().channel().stop(); }

}  // namespace mail_find
