/*
 * Keeps one worker for the whole process, built on the first call to worker() with serve as its
 * handler; init, clean, cancel, start and poll each reach it through worker(), and serve passes a
 * request's first entry to serve_request.
 */
#include "sync/mail_imap.h"

#include "engine/no_destroy.h"
#include "sync/mail_imap_visit.h"

namespace mail_imap {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-sync", 16u << 20, false, "!\tthe check could not start"};

void serve(qh::Channel& channel, qh::Request& request) {
  // An empty request is dropped unanswered; any entries after the first are not served.
  if (!request.empty()) serve_request(channel, request.front());
}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }
void cancel() { worker().channel().stop(); }

void start(const char* request, int length) noexcept { worker().start_text(request, length); }

int poll(char* buf, int cap, int* more) noexcept { return qh::poll_channel(worker().channel(), buf, cap, more); }

}  // namespace mail_imap
