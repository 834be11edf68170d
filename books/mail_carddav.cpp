#include "books/mail_carddav.h"

#include "engine/no_destroy.h"
#include "books/carddav_shim.h"
namespace mail_carddav {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-books", 32u << 20, false, "!\tthe synchronization could not start"};

// Requests are served by the service's own module once it is built.
void serve(qh::Channel&, qh::Request&) {}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve, [] { qh_dav_cancel(0); });
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }
void cancel() { qh_dav_cancel(1); }

}  // namespace mail_carddav

extern "C" void mail_carddav_cancel(void) {
  try {
    mail_carddav::cancel();
  } catch (...) {
  }
}
