#include "compose/mail_send.h"

#include "engine/no_destroy.h"
#include "compose/smtp_bridge.h"
namespace mail_send {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-send", 64u << 20, false, "!\tthe sending could not start"};

// Requests are served by the service's own module once it is built.
void serve(qh::Channel&, qh::Request&) {}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }
void cancel() {
  worker().channel().stop();
  qh_smtp_cancel(1);
}

}  // namespace mail_send

extern "C" void mail_send_cancel(void) {
  try {
    mail_send::cancel();
  } catch (...) {
  }
}
