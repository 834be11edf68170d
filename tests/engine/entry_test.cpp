// Start-up through qh_engine_run, with the test programs' stand-in host.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "classify/mail_filing.h"
#include "engine/engine_entry.h"
#include "quillheron/engine.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "sync/mail_imap.h"
#include "text/mail_log.h"

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// The messages of the log, without their time stamps.
std::vector<std::string> log_messages(const std::string& file) {
  std::vector<std::string> out;
  std::string text = read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start + 20, lf - start - 20));
    start = lf + 1;
  }
  return out;
}

class EngineRun : public testing::Test {
 protected:
  void SetUp() override {
    test_host::single_instance_answer = 1;
    test_host::already_open_calls = 0;
    test_host::run_calls = 0;
    test_host::last_table.fill(nullptr);
    test_host::during_run = nullptr;
  }
  TempDir dir;
  ScopedEnv log{"QUILLHERON_LOG", (dir / "log").c_str()};
  ScopedEnv mail{"QUILLHERON_MAIL", (dir / "mail").c_str()};
};

TEST_F(EngineRun, AnotherInstanceMakesThisOneLeave) {
  test_host::single_instance_answer = 0;
  qh_engine_run();
  EXPECT_EQ(test_host::already_open_calls, 1);
  EXPECT_EQ(test_host::run_calls, 0);
  EXPECT_EQ(log_messages(dir / "log/quillheron.log"),
            (std::vector<std::string>{"---- start", "another QuillHeron is open: this one leaves"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "mail")) << "no folder scan may happen";
}

TEST_F(EngineRun, ANormalRunHandsOverTheTableAndLogsItsEnd) {
  test_host::during_run = [] {
    auto write = reinterpret_cast<qh_mail_log_write_c_fn>(test_host::last_table[11]);
    ASSERT_NE(write, nullptr);
    write("inside the host");
  };
  qh_engine_run();
  EXPECT_EQ(test_host::run_calls, 1);
  EXPECT_EQ(test_host::already_open_calls, 0);
  EXPECT_EQ(log_messages(dir / "log/quillheron.log"),
            (std::vector<std::string>{"---- start", "inside the host", "---- exit"}));
  // The synchronisation worker is asked to stop once the host is done.
  EXPECT_TRUE(mail_imap::worker().channel().stopped());
}

TEST_F(EngineRun, TheTableHasItsEntriesInOrder) {
  qh_engine_run();
  auto table = engine_entry::table();
  ASSERT_EQ(table.size(), 52u);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(test_host::last_table[i], table[i]) << "entry " << i + 1;
  EXPECT_EQ(table[30], table[42]) << "entries 31 and 43 are one operation";
  EXPECT_EQ(table[11], reinterpret_cast<void (*)()>(static_cast<qh_mail_log_write_c_fn>(&mail_log::write_c)));
}

TEST_F(EngineRun, TheStartUpStopOfTheFilingWorkerDoesNotLast) {
  qh_engine_run();
  qh::Channel& filing = mail_filing::worker().channel();
  EXPECT_TRUE(filing.stopped());
  ASSERT_TRUE(mail_filing::worker().hand_over({""}));
  EXPECT_FALSE(filing.stopped()) << "accepting a request lowers the stop flag";
}

}  // namespace
