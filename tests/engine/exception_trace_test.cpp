/*
 * Checks that exception_trace writes a report to standard error only after enable(), and only for
 * throws made inside engine worker code. The helper points descriptor 2 at a file and runs a
 * one-thread qh::Worker whose body throws. It waits until the channel is no longer busy, then
 * restores the descriptor and returns the file's text. A plain throw in the test's own code, made
 * after enable(), must leave its capture empty.
 */
#include "engine/exception_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/worker.h"
#include "support/temp_dir.h"
#include "support/patience.h"

namespace {

// Throws from a worker body: the engine's own thread code is on the stack.
std::string trace_of_a_throw_inside_the_engine(const std::string& stderr_file) {
  // Flushing before the redirect sends text already buffered to the real standard error, not into
  // the capture file.
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  {
    // Positional fields, as in kConfig of the worker tests: a name, a 1 MiB stack (1u << 20 =
    // 1048576 bytes), output not kept, and the failure line.
    constexpr qh::WorkerConfig config{"qh-trace", 1u << 20, false, "!\tno"};
    qh::Worker worker(config, [](qh::Channel&, qh::Request&) { throw std::invalid_argument("a traced failure"); });
    worker.launch();
    worker.hand_over({"go"});
    // Waiting for busy to clear means the throw, and any trace it causes, has happened before
    // standard error is restored.
    test_support::wait_until([&] { return !worker.channel().busy(); });
  }
  // Flushes trace text still held by stdio into the file before descriptor 2 is pointed back.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return test_support::read_file(stderr_file);
}

TEST(ExceptionTrace, ReportsTypeMessageAndStackWhenRaised) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer takes over the throw hook";
#endif
  test_support::TempDir dir;
  EXPECT_EQ(trace_of_a_throw_inside_the_engine(dir / "before"), "") << "off until the engine runs";
  exception_trace::enable();
  std::string trace = trace_of_a_throw_inside_the_engine(dir / "after");
  EXPECT_NE(trace.find("exception std::invalid_argument: a traced failure\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("    at "), std::string::npos) << trace;
  // The trace must name the worker's thread function in readable form, not as a mangled symbol.
  EXPECT_NE(trace.find("qh::Worker::thread_main"), std::string::npos) << "frames carry demangled names\n" << trace;
}

TEST(ExceptionTrace, ThrowsOutsideTheEngineAreNotReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer takes over the throw hook";
#endif
  exception_trace::enable();
  test_support::TempDir dir;
  std::string path = dir / "err";
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  try {
    throw std::runtime_error("the host's own");
  } catch (const std::exception&) {
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(test_support::read_file(path), "");
}

}  // namespace
