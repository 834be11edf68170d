// Texts that would end an IMAP command line early (CR, LF, NUL) against
// Dovecot: a new-mailbox marker, the folder of an "@" request made by another
// tool, and malformed account lines. The rest of such a text would run as
// commands of its own ("A1 DELETE Work"); the server's mailboxes must stay
// as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/exception_trace.h"
#include "sync/account_peers.h"
#include "sync/visit_fixture.h"
#include "text/mail_log.h"

namespace {

using account_test::Account;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::string_literals;

class LineEnds : public Account {
 protected:
  void SetUp() override {
    Account::SetUp();
    if (HasFatalFailure()) return;
    d->put("Work", sep(), 1, message(1), "");
    d->put("Work", sep(), 2, message(2), "S");
    d->put(name("Archive", "Work"), sep(), 3, message(3), "");
    before = d->mailboxes();
  }
  // The request's account line for this server.
  std::string account_line(const std::string& password) const {
    return "Acct\t127.0.0.1\t" + std::to_string(d->port(2)) + "\t2\t0\t" + d->value("PEER_IMAP_USER") + "\t" +
           password;
  }
  void unchanged() const {
    EXPECT_EQ(d->mailboxes(), before);
    EXPECT_EQ(d->status("Work", "messages"), 2u);
    EXPECT_EQ(d->status(name("Archive", "Work"), "messages"), 1u);
  }
  std::string before;
};

TEST_P(LineEnds, AMarkerNamingOneIsDroppedWithItsLine) {
  const std::vector<std::string> names = {"Notes\r\nA1 DELETE Work\r\nA2 NOOP", "Notes\nA1 DELETE Work",
                                          "Notes\rA1 DELETE Work", "Notes\0A1 DELETE Work"s};
  for (std::size_t i = 0; i < names.size(); ++i) mark("INBOX", "n" + std::to_string(i) + ".mkdir", names[i]);

  Lines lines = flush("INBOX");
  unchanged();
  EXPECT_EQ(lines.size(), names.size());
  for (const std::string& line : lines)
    EXPECT_TRUE(line.starts_with("!\tINBOX: create Notes") &&
                line.ends_with(": a mailbox name may not hold CR, LF or NUL"))
        << line;
  EXPECT_TRUE(journal("INBOX").empty());
  // Gone for good: not tried again at the next check.
  EXPECT_EQ(flush("INBOX"), Lines{});
}

// The host names a folder by its place; a folder that another tool made with
// a line end in its name must not become a command, nor another folder's
// place (the text before a LF is a folder of its own: Work).
TEST_P(LineEnds, APlaceHoldingOneChangesNothing) {
  std::string work = folder("Work"), archived = folder(name("Archive", "Work"));
  for (const std::string& end : {"\rOld"s, "\nOld"s, "\r\nOld"s}) {
    for (const std::string& place : {"Work" + end, "Archive.sbd/Work" + end}) {
      fs::create_directories(account_dir + "/" + place + "/cur");
      for (const std::string& header : {"@RENAME\t" + place + "\tNew", "@MOVE\t" + place + "\t",
                                        "@MOVE\t" + place + "\tArchive", "@DELETE\t" + place + "\t"}) {
        SCOPED_TRACE(::testing::PrintToString(header));
        EXPECT_EQ(visit_test::run(header + "\n" + account_line(d->value("PEER_IMAP_PASS"))),
                  Lines{"!\tthat cannot be done to this folder"});
        unchanged();
        EXPECT_TRUE(fs::is_directory(work + "/cur") && fs::is_directory(archived + "/cur"));
        EXPECT_TRUE(fs::is_directory(account_dir + "/" + place + "/cur"));
      }
    }
  }
}

// A malformed number field fails its own line; the good account after it is
// still mirrored, and the password's text shows nowhere.
TEST_P(LineEnds, ABadAccountLineLeavesTheNextOneServed) {
  test_support::ScopedEnv log("QUILLHERON_LOG", (root / "log").c_str());
  mail_log::start();
  exception_trace::enable();  // as the engine runs: every throw goes to stderr
  d->put("INBOX", sep(), 4, message(4), "");
  const std::string port = std::to_string(d->port(2)), user = d->value("PEER_IMAP_USER");
  const std::string bad[] = {
      "Bad\t127.0.0.1\tx\t2\t0\t" + user + "\thunter2",
      "Bad\t127.0.0.1\t-1\t2\t0\t" + user + "\thunter2",
      "Bad\t127.0.0.1\t" + port + "\t-2\t0\t" + user + "\thunter2",
      "Bad\t127.0.0.1\t" + port + "\t2\t0\t" + user + "\thunter2\tsesame",
  };
  std::string request;
  for (const std::string& line : bad) request += line + "\n";
  testing::internal::CaptureStderr();
  Lines lines = visit_test::run(request + account_line(d->value("PEER_IMAP_PASS")));
  std::string err = testing::internal::GetCapturedStderr();

  Lines failures(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 4));
  EXPECT_EQ(failures, (Lines{"!\tBad: the port of the account line is not a number",
                             "!\tBad: the port of the account line is not a number",
                             "!\tBad: the security of the account line is not a number",
                             "!\tBad: the junk threshold of the account line is not a number"}));
  EXPECT_EQ(visit_test::count_tag(lines, '!'), 4) << ::testing::PrintToString(lines);
  EXPECT_EQ(account_test::files(account_dir + "/INBOX/cur").size(), 1u) << ::testing::PrintToString(lines);
  std::string written = test_support::read_file(mail_log::file_path());
  for (const char* secret : {"hunter2", "sesame"}) {
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(written.find(secret), std::string::npos) << written;
  }
}

INSTANTIATE_TEST_SUITE_P(Dovecot, LineEnds, ::testing::ValuesIn(account_test::kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
