// A check killed with SIGKILL at a chosen moment: Dovecot has stored an
// upload (a queued Sent message, or a message journalled for a folder) but
// its answer has not reached the engine. The check runs in qh-host, whose
// connection passes through a relay that withholds the server's bytes once
// the message has gone out; when Dovecot holds the message, the host is
// killed. The next check must leave exactly one copy on the server.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "support/hold_relay.h"
#include "sync/dovecot_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_tmp.h"
#include "sync/mail_imap_upload.h"
#include "support/patience.h"

namespace {

namespace fs = std::filesystem;
using mail_boxes::Fd;
using visit_test::DovecotAccount;

// The message is far larger than everything else the engine sends, so the
// relay knows it is under way once this many bytes went out.
constexpr std::size_t kMessageBytes = 512 * 1024;
constexpr std::size_t kHoldAfter = kMessageBytes / 2;
// Bounds on every wait, so that a broken engine fails the test rather than
// hanging it.
constexpr auto kWait = test_support::kPatience;
constexpr int kPollMs = 50;

// qh-host running one check of the account line, its output in `dir`.
pid_t start_check(const std::string& dir, const std::string& line) {
  std::string script = dir + "/script";
  std::string quoted;
  for (char c : line) quoted += c == '\t' ? std::string("\\t") : std::string(1, c);
  std::ofstream(script) << "mail_imap.start \"" << quoted << "\"\ndrain mail_imap.poll\n";
  return test_support::start_host(script, dir + "/out");
}

template <class Ready>
bool wait_for(Ready ready) {
  return test_support::wait_until(ready, kWait, kPollMs);
}

std::string big_message(const std::string& subject) {
  std::string body;
  while (body.size() < kMessageBytes) body += "a line of the body that makes the message large enough\r\n";
  return "From: a@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject + "@kill>\r\n\r\n" + body;
}

struct Case {
  const char* label;
  const char* mailbox;
  bool queued;  // a Sent message; else a message journalled for the folder
};

// One check of an account acts at a time. Two engines check it at once (a
// second process on the same mail root), for its first mirror and then with
// uploads owed to a folder and to Sent: every message is stored once, on the
// server and here, and neither check fails to store one.
TEST_F(DovecotAccount, OneCheckOfAnAccountActsAtATime) {
  constexpr int kMirrored = 40;
  constexpr int kOwed = 20;
  fill("INBOX", 1, kMirrored);
  server().doveadm("mailbox create", {"-s", "Archive"});
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first mirror" : "uploads owed");
    if (!first) {
      for (int i = 1; i <= kOwed; ++i) {
        std::string base = "940.1." + std::to_string(i) + ".quillheron";
        std::ofstream(folder("Archive") + "/cur/" + base + ":2,", std::ios::binary) << message(1000 + i);
        mail_pending::note_copy(folder("Archive"), base + ":2,");
        mail_imap::queue_sent("acct", message(2000 + i), base);
      }
    }
    test_support::TempDir runs[2];
    pid_t hosts[2];
    for (int i = 0; i < 2; ++i) hosts[i] = start_check(runs[i].path(), account().line());
    for (pid_t host : hosts) {
      ASSERT_GT(host, 0);
      int status = -1;
      EXPECT_TRUE(wait_for([&] { return ::waitpid(host, &status, WNOHANG) == host; }));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const test_support::TempDir& run : runs) {
      for (const std::string& line : test_support::lines_of(test_support::read_file(run / "out")))
        EXPECT_TRUE(!line.starts_with("!") || line == "!\tacct: another check of this account is under way") << line;
    }
    std::vector<std::string> lines = check(account());
    EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
    EXPECT_EQ(server().status("INBOX", "messages"), static_cast<unsigned>(kMirrored));
    EXPECT_EQ(cur("INBOX").size(), static_cast<std::size_t>(kMirrored));
    const unsigned owed = first ? 0 : kOwed;
    EXPECT_EQ(server().status("Archive", "messages"), owed);
    EXPECT_EQ(server().status("Sent", "messages"), owed);
    EXPECT_EQ(cur("Archive").size(), owed);
    EXPECT_TRUE(visit_test::names_in(folder("INBOX") + "/tmp").empty());
  }

  // Another check holds the account: a check or a folder operation then
  // changes nothing, here or on the server, and says so in one line; the
  // other check's temporary stays.
  server().doveadm("mailbox create", {"-s", "Work"});
  check(account());
  std::filesystem::create_directories(folder("INBOX/.quillheron-pending"));
  std::ofstream(folder("INBOX/.quillheron-pending/1.seen")) << "imap." << validity("INBOX") << ".1";
  mail_imap::queue_sent("acct", "From: a@example.org\r\nSubject: sent\r\n\r\nsent\r\n", "1.1.1.quillheron");
  const std::string theirs = folder("INBOX/tmp/imap.1.9:2,.999999.1");
  std::ofstream(theirs) << "From: a@example.org\r\n\r\nbeing written";
  fill("INBOX", kMirrored + 1, kMirrored + 1);
  const std::string mailboxes = server().mailboxes();

  const mail_imap::CheckLock other(w.dir / "mail/acct");
  ASSERT_TRUE(other.held());
  const std::vector<std::string> busy{"!\tacct: another check of this account is under way"};
  for (const std::string& request :
       {account().line(), "@DELETE\tWork\t\n" + account().line(), "@CREATE\t\tNew\n" + account().line()})
    EXPECT_EQ(visit_test::run(request), busy) << request;
  EXPECT_EQ(("\n" + server().flags("INBOX")).find("\n1 \\Seen\n"), std::string::npos);
  EXPECT_EQ(server().status("INBOX", "messages"), kMirrored + 1u);
  EXPECT_EQ(server().status("Sent", "messages"), static_cast<unsigned>(kOwed));
  EXPECT_EQ(server().mailboxes(), mailboxes);
  EXPECT_EQ(cur("INBOX").size(), static_cast<std::size_t>(kMirrored));
  EXPECT_EQ(mail_imap::pending_files(folder("INBOX")).size(), 1u);
  EXPECT_EQ(mail_imap::pending_files(w.dir / "mail/acct").size(), 1u);
  EXPECT_TRUE(visit_test::exists(theirs));
  EXPECT_TRUE(visit_test::exists(folder("Work/cur")));
}

TEST_F(DovecotAccount, AKillAfterTheServerStoredAnUploadLeavesOneCopy) {
  const Case cases[] = {{"the Sent queue", "Sent", true}, {"a journalled upload", "Archive", false}};
  server().doveadm("mailbox create", {"Archive"});
  server().doveadm("mailbox subscribe", {"Archive"});
  check(account());  // the account's folders exist, as after any first check
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = big_message(c.mailbox);
    std::string name = "930.1.1.quillheron:2,";
    if (c.queued) {
      mail_imap::queue_sent("acct", bytes, "930.1.1.quillheron");
    } else {
      std::ofstream(folder(c.mailbox) + "/cur/" + name, std::ios::binary) << bytes;
      mail_pending::note_copy(folder(c.mailbox), name);
    }
    ASSERT_EQ(server().status(c.mailbox, "messages"), 0u);

    test_support::HoldRelay relay(server().port(2), kHoldAfter);
    ASSERT_NE(relay.port(), 0);
    visit_test::Account through = account();
    through.port = std::to_string(relay.port());
    test_support::TempDir run;
    pid_t host = start_check(run.path(), through.line());
    ASSERT_GT(host, 0);
    bool stored = wait_for([&] { return relay.holding() && server().status(c.mailbox, "messages") == 1; });
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    ASSERT_TRUE(stored) << test_support::read_file(run / "out");
    ASSERT_TRUE(WIFSIGNALED(status)) << "the check ended before its upload was answered";

    std::vector<std::string> lines = check(account());
    EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
    EXPECT_EQ(server().status(c.mailbox, "messages"), 1u);
    EXPECT_TRUE(visit_test::names_in(w.dir / "mail/acct/.quillheron-pending").empty());
    EXPECT_TRUE(visit_test::names_in(folder(c.mailbox) + "/.quillheron-pending").empty());
    EXPECT_TRUE(visit_test::names_in(w.dir / ("mail/acct" + std::string(mail_imap::upload::records_dir))).empty());
    EXPECT_TRUE(visit_test::names_in(folder(c.mailbox) + std::string(mail_imap::upload::records_dir)).empty());
  }
}

}  // namespace
