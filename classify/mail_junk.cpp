/*
 * Holds the junk service's process-wide state and its C entry points. worker() and program() are
 * function-local statics kept in NoDestroy and built on first call; init calls program() first so
 * the PATH lookup happens at load, then launches the worker. run wraps classifier_program::run,
 * reports a file it cannot write and logs failing statuses, and problem reports to the log and the
 * channel. Each exported function runs its body inside qh::guarded or qh::guarded_void.
 */
#include "classify/mail_junk.h"

#include <cstdlib>

#include "classify/classifier_program.h"
#include "engine/boundary.h"
#include "engine/no_destroy.h"
#include "quillheron/engine.h"
#include "text/mail_log.h"

namespace mail_junk {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-junk", 64u << 20, false, "!\tthe junk training could not start"};
// Bytes of bogofilter's output quoted in the log.
constexpr std::size_t kLoggedOutput = 300;

// Only the first item of the request is used; an empty one is served as "".
void serve(qh::Channel& channel, qh::Request& request) { learn(channel, request.empty() ? "" : request[0]); }

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

const std::string& program() {
  // Looked up once: a PATH changed later by the host does not move it.
  static qh::NoDestroy<const std::string> found(classifier_program::locate("bogofilter"));
  return *found;
}

void init() {
  program();
  worker().launch();
}
void clean() { worker().shutdown(); }
void cancel() { worker().channel().stop(); }

std::string word_dir() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/QuillHeron/bogofilter";
}

int run(const std::vector<std::string>& args, const std::string& output, const qh::Channel* training) {
  if (program().empty()) return -1;
  classifier_program::Stop stop;
  // Without a channel no stop test is given, so such a run is not ended by a stop.
  if (training) stop = [training] { return training->stopped(); };
  classifier_program::Outcome outcome =
      classifier_program::run(program(), args, output, stop, classifier_program::Access::writes);
  // An unwritable output answers -1 whatever the status was.
  if (outcome.cannot_write) {
    mail_log::write("ERR junk: cannot write " + qh::clean(output));
    return -1;
  }
  if (outcome.status != 0 && !outcome.stopped)
    mail_log::write("ERR junk: bogofilter " + std::to_string(outcome.status) + ": " +
                    classifier_program::output_head(output, kLoggedOutput));
  return outcome.status;
}

void problem(qh::Channel& channel, std::string_view text) {
  // File names and exception texts come from outside: no line breaks in the
  // log either.
  std::string cleaned = qh::clean(text);
  mail_log::write("ERR junk: " + cleaned);
  channel.put("!\t" + cleaned);
}

}  // namespace mail_junk

extern "C" int qh_junk_available(void) {
  // 0 is also the answer qh::guarded gives when the call fails.
  return qh::guarded(0, [] { return mail_junk::program().empty() ? 0 : 1; });
}

extern "C" void qh_junk_train(const char* request, int len) {
  qh::guarded_void([&] {
    qh::Worker& worker = mail_junk::worker();
    std::optional<std::string_view> text = qh::text_in(request, len);
    std::optional<std::string> rewritten;
    try {
      if (text) rewritten = mail_junk::worker_request(*text);
    } catch (...) {
      rewritten.reset();
    }
    if (!rewritten) return worker.refuse();
    worker.start({std::move(*rewritten)});
  });
}

extern "C" int qh_junk_poll(char* buf, int cap, int* more) {
  return qh::guarded(0, [&] { return qh::poll_channel(mail_junk::worker().channel(), buf, cap, more); });
}

extern "C" void qh_junk_cancel(void) {
  qh::guarded_void([] { mail_junk::cancel(); });
}
