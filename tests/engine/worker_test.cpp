/*
 * Tests the qh engine's Channel, poll_channel, clean and Worker. A Channel queues lines, and put()
 * ends each one with LF. poll_channel copies out only whole lines that fit the caller's cap and
 * sets more to 1 while queued lines or a busy request remain. A Worker runs requests on its own
 * thread with a configured stack: launch() starts it, and hand_over() and start() pass requests to
 * the body. The body writes to the channel; a request that cannot be handed over, or an exception,
 * becomes a "!" failure line. The last tests check the six services' settings and a clean exit
 * while busy.
 */
#include "engine/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "books/mail_carddav.h"
#include "classify/mail_filing.h"
#include "classify/mail_junk.h"
#include "compose/mail_send.h"
#include "search/mail_find.h"
#include "support/run_host.h"
#include "sync/mail_imap.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;

// bytes is poll_channel's return value, text is the bytes it copied, and more is the flag written
// through the pointer.
struct Poll {
  int bytes;
  std::string text;
  int more;
};

Poll poll(qh::Channel& channel, int cap) {
  // The buffer has at least one byte so data() is valid for a zero or negative cap. The cap itself
  // is still passed through unchanged.
  std::string buffer(cap > 0 ? static_cast<std::size_t>(cap) : 1, '\0');
  int more = -1;
  int n = qh::poll_channel(channel, buffer.data(), cap, &more);
  // A zero or negative count yields empty text.
  return {n, buffer.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), more};
}

// Polls until the request has ended.
std::string collect_all(qh::Channel& channel) {
  std::string collected;
  test_support::wait_until(
      [&] {
        // Keeps collecting 1024-byte polls until more reports 0, meaning the request has ended and
        // nothing is queued.
        Poll p = poll(channel, 1024);
        collected += p.text;
        return p.more == 0;
      },
      test_support::kPatience, 1);
  return collected;
}

// ---- the poll's cut rules ----

struct CutCase {
  const char* name;
  // Each line comes back with an LF added.
  std::vector<std::string> lines;  // put before the poll, without LF
  bool busy;
  int cap;
  Poll expected;
  // Queued text that the first poll did not take.
  std::string left;  // what a later unlimited poll still finds
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PollCut : public testing::TestWithParam<CutCase> {};

TEST_P(PollCut, HandsOutWholeLinesOnly) {
  const CutCase& c = GetParam();
  qh::Channel channel;
  // open() marks the channel busy, so more stays 1 even when nothing is queued.
  if (c.busy) channel.open(false);
  for (const std::string& line : c.lines) channel.put(line);
  Poll got = poll(channel, c.cap);
  EXPECT_EQ(got.bytes, c.expected.bytes);
  EXPECT_EQ(got.text, c.expected.text);
  EXPECT_EQ(got.more, c.expected.more);
  // A 1 MiB poll takes whatever the capped poll left behind.
  EXPECT_EQ(poll(channel, 1 << 20).text, c.left);
}

// Each "+\ta\n" line is 4 bytes. A cap of 6 fits one line but not two (8), so it returns 4 with
// more 1; a cap of 8 takes both and ends with more 0. The 17-byte long line never fits a cap of 5,
// so nothing is copied and the line stays queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollCut,
    testing::Values(
        CutCase{"cap0_idle_empty", {}, false, 0, {0, "", 0}, ""},
        CutCase{"cap0_busy", {}, true, 0, {0, "", 1}, ""},
        CutCase{"cap0_lines_waiting", {"+\ta"}, false, 0, {0, "", 1}, "+\ta\n"},
        CutCase{"two_lines_cap6", {"+\ta", "+\tb"}, false, 6, {4, "+\ta\n", 1}, "+\tb\n"},
        CutCase{"exact_fit", {"+\ta", "+\tb"}, false, 8, {8, "+\ta\n+\tb\n", 0}, ""},
        CutCase{"one_byte_short", {"+\ta", "+\tb"}, false, 7, {4, "+\ta\n", 1}, "+\tb\n"},
        CutCase{"line_longer_than_cap", {"!\ta long message"}, false, 5, {0, "", 1}, "!\ta long message\n"},
        CutCase{"bare_tag_line", {"="}, false, 2, {2, "=\n", 0}, ""},
        CutCase{"busy_keeps_more", {"+\ta"}, true, 100, {4, "+\ta\n", 1}, ""}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// After close(), the first poll still reports more 1 because "+\tb" is queued; the second poll
// drains it and reports 0.
TEST(Poll, SecondPollEndsTheRequest) {
  qh::Channel channel;
  channel.open(false);
  channel.put("+\ta");
  channel.put("+\tb");
  channel.close();
  Poll first = poll(channel, 6);
  Poll second = poll(channel, 6);
  EXPECT_EQ(first.text, "+\ta\n");
  EXPECT_EQ(first.more, 1);
  EXPECT_EQ(second.text, "+\tb\n");
  EXPECT_EQ(second.more, 0);
}

// A negative cap, a null buffer or a null more pointer each return 0, set more to 0 where there is
// one, and leave the queued line untouched.
TEST(Poll, FailuresAnswerZeroAndChangeNothing) {
  qh::Channel channel;
  channel.open(false);
  channel.put("+\ta");
  char buffer[16];
  int more = 7;
  EXPECT_EQ(qh::poll_channel(channel, buffer, -1, &more), 0);
  EXPECT_EQ(more, 0);
  more = 7;
  EXPECT_EQ(qh::poll_channel(channel, nullptr, 16, &more), 0);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(qh::poll_channel(channel, buffer, 16, nullptr), 0);
  EXPECT_EQ(poll(channel, 16).text, "+\ta\n");
}

// 20000 short lines read through 64-byte polls. The 100000 limit only keeps a broken flag from
// looping forever.
TEST(Poll, ManySmallPollsCollectEverythingInOrder) {
  qh::Channel channel;
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "~\t" + std::to_string(i);
    channel.put(line);
    all += line + "\n";
  }
  std::string collected;
  for (int i = 0; i < 100000; ++i) {
    Poll p = poll(channel, 64);
    collected += p.text;
    if (p.more == 0) break;
  }
  EXPECT_EQ(collected, all);
}

// Tab, LF, CR, NUL and DEL each become a space, while UTF-8 bytes above 0x7f pass through
// unchanged.
TEST(Clean, BlanksControlBytesOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\rd", "a b c d"},
      {std::string("nul\0x", 5), "nul x"},
      {"del\x7f!", "del !"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qh::clean(c.in), c.out) << c.in;
}

// ---- the worker ----

// A gate that a worker body waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if the limit passes before open(). open_ is checked under the mutex, so an
  // open() that comes before the wait is not missed.
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// One MiB of stack, output not kept, and the failure line the channel gets when a request cannot
// be handed over.
constexpr qh::WorkerConfig kConfig{"qh-test", 1u << 20, false, "!\tthe test could not start"};

TEST(Worker, StartBlocksWhileAnEarlierRequestRuns) {
  Gate release;
  std::atomic<int> served{0};
  // The "first" body parks at the gate, holding its request open until the test releases it.
  qh::Worker worker(kConfig, [&](qh::Channel& channel, qh::Request& request) {
    channel.put("+\t" + request[0]);
    if (request[0] == "first") release.wait();
    ++served;
  });
  ASSERT_TRUE(worker.launch());
  ASSERT_TRUE(worker.hand_over({"first"}));

  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    worker.start({"second"});
    second_returned = true;
  });
  // The pause gives start() time to return if it were not blocked; served still at 0 shows the
  // first body is still waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_returned) << "the second start must wait for the first request";
  EXPECT_EQ(served, 0);
  release.open();
  second.join();
  EXPECT_TRUE(second_returned);
  EXPECT_GE(served, 1);

  // The first request's uncollected line was dropped on acceptance.
  std::string collected = collect_all(worker.channel());
  EXPECT_EQ(collected, "+\tsecond\n");
}

TEST(Worker, KeptOutputSurvivesTheNextRequest) {
  qh::WorkerConfig config = kConfig;
  // With keep_output set, lines from "one" stay queued while "two" runs.
  config.keep_output = true;
  qh::Worker worker(config, [](qh::Channel& channel, qh::Request& request) { channel.put("+\t" + request[0]); });
  ASSERT_TRUE(worker.launch());
  ASSERT_TRUE(worker.hand_over({"one"}));
  ASSERT_TRUE(worker.hand_over({"two"}));
  std::string collected = collect_all(worker.channel());
  EXPECT_EQ(collected, "+\tone\n+\ttwo\n");
}

TEST(Worker, CancelWhileIdleDoesNotStopTheNextRequest) {
  std::atomic<int> stopped_seen{-1};
  qh::Worker worker(kConfig, [&](qh::Channel& channel, qh::Request&) { stopped_seen = channel.stopped() ? 1 : 0; });
  ASSERT_TRUE(worker.launch());
  // Stopping while no request runs must not leave the flag set for the next request.
  worker.channel().stop();
  ASSERT_TRUE(worker.hand_over({"go"}));
  test_support::wait_until([&] { return !worker.channel().busy(); });
  EXPECT_EQ(stopped_seen, 0);
}

TEST(Worker, CancelReachesARunningRequest) {
  Gate checkpoint;
  qh::Worker worker(kConfig, [&](qh::Channel& channel, qh::Request&) {
    checkpoint.wait();
    channel.put(channel.stopped() ? "-\tstopped" : "+\tdone");
  });
  ASSERT_TRUE(worker.launch());
  ASSERT_TRUE(worker.hand_over({"go"}));
  // The stop comes after hand_over and before the gate opens, so the body reads stopped() only
  // after it is set.
  worker.channel().stop();
  checkpoint.open();
  std::string collected = collect_all(worker.channel());
  EXPECT_EQ(collected, "-\tstopped\n");
}

TEST(Worker, AFailureThatEscapesTheBodyBecomesOneLine) {
  qh::Worker worker(kConfig, [](qh::Channel& channel, qh::Request&) {
    channel.put("+\tbefore");
    // The tab and LF in the message are blanked by clean-style rules. The line written before the
    // throw stays ahead of the failure line.
    throw std::runtime_error("disk\tfull\nnow");
  });
  ASSERT_TRUE(worker.launch());
  ASSERT_TRUE(worker.hand_over({"go"}));
  std::string collected = collect_all(worker.channel());
  EXPECT_EQ(collected, "+\tbefore\n!\tdisk full now\n");
}

TEST(Worker, NoHandOverLeavesTheFailureLine) {
  std::atomic<int> served{0};
  qh::Worker worker(kConfig, [&](qh::Channel&, qh::Request&) { ++served; });
  // Before launch and after shutdown, start() cannot hand over, so each call adds the failure line
  // and the body never runs.
  worker.start({"never launched"});
  ASSERT_TRUE(worker.launch());
  worker.shutdown();
  worker.start({"after the end"});
  Poll p = poll(worker.channel(), 1024);
  EXPECT_EQ(p.text, "!\tthe test could not start\n!\tthe test could not start\n");
  EXPECT_EQ(p.more, 0);
  EXPECT_EQ(served, 0);
}

TEST(Worker, HostTextsAreHandedOverWholeOrRefused) {
  std::mutex mutex;
  std::vector<std::string> served;
  qh::Worker worker(kConfig, [&](qh::Channel& channel, qh::Request& request) {
    std::lock_guard lock(mutex);
    served.push_back(request.at(0));
    channel.put("+");
  });
  ASSERT_TRUE(worker.launch());
  // With a length of 7, the request is "a\tb\0c\n": the NUL and the LF are bytes of the text, and
  // "rest" is left out.
  const char bytes[] = "a\tb\0c\nrest";
  struct {
    const char* data;
    int length;
    const char* answer;
  } cases[] = {
      {bytes, 7, "+\n"},                             // a NUL inside is part of the text
      {nullptr, 0, "+\n"},                           // an empty request
      {bytes, -1, "!\tthe test could not start\n"},  // a negative length
      {nullptr, 3, "!\tthe test could not start\n"}, // no bytes behind a length
  };
  for (const auto& c : cases) {
    worker.start_text(c.data, c.length);
    EXPECT_EQ(collect_all(worker.channel()), c.answer) << c.length;
  }
  std::lock_guard lock(mutex);
  // Only the two accepted cases reached the body; the refused ones produced failure lines instead.
  EXPECT_EQ(served, (std::vector<std::string>{std::string(bytes, 7), ""}));
}

TEST(Worker, RunsOnAThreadWithTheGivenStack) {
  qh::WorkerConfig config = kConfig;
  // 24u << 20 is 25165824 bytes.
  config.stack_bytes = 24u << 20;
  std::atomic<std::size_t> stack{0};
  qh::Worker worker(config, [&](qh::Channel&, qh::Request&) {
    pthread_attr_t attr;
    // pthread_getattr_np reports the attributes of the running thread, including its actual stack
    // size.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      std::size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stack = size;
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(worker.launch());
  ASSERT_TRUE(worker.hand_over({"go"}));
  test_support::wait_until([&] { return stack != 0; });
  EXPECT_GE(stack.load(), config.stack_bytes);
  // Allows up to 1 MiB above the request for whatever the thread library adds.
  EXPECT_LT(stack.load(), config.stack_bytes + (1u << 20));
}

TEST(Worker, TheSixServicesHaveTheirOwnSettings) {
  struct {
    qh::Worker& worker;
    std::size_t mib;
    bool keep;
    const char* failure;
  } services[] = {
      {mail_carddav::worker(), 32, false, "!\tthe synchronization could not start"},
      {mail_junk::worker(), 64, false, "!\tthe junk training could not start"},
      {mail_filing::worker(), 64, true, "!\tthe filing could not start"},
      {mail_imap::worker(), 16, false, "!\tthe check could not start"},
      {mail_find::worker(), 128, false, "!\tthe search could not start"},
      {mail_send::worker(), 64, false, "!\tthe sending could not start"},
  };
  for (const auto& s : services) {
    // mib << 20 turns MiB into bytes, e.g. 32 << 20 = 33554432. Only filing keeps its output
    // between requests.
    EXPECT_EQ(s.worker.config().stack_bytes, s.mib << 20) << s.failure;
    EXPECT_EQ(s.worker.config().keep_output, s.keep) << s.failure;
    EXPECT_EQ(s.worker.config().failure_line, s.failure);
  }
}

TEST(Worker, LeavingTheProcessWhileARequestRunsExitsCleanly) {
  // Runs a separate probe program that leaves the process while a request is running. It expects
  // one line of output and exit status 0; standard error is shown on failure.
  test_support::HostRun run = test_support::run_program(QH_EXIT_PROBE, {}, "", {}, 60);
  EXPECT_EQ(run.out, "leaving while busy\n");
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
