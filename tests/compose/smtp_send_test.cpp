/*
 * Runs the SMTP send path end to end and compares each batch's answer lines ("+\tid" for sent,
 * "-\tid\t..." for a failed job, "!\t..." for a batch-wide refusal) with what the sink stored. The
 * sink world is built once per suite and shared, and every fixture test skips when it gives a
 * reason. stored() is read before each batch so that only the messages added by that batch are
 * checked. Scripted servers cover a missing STARTTLS offer and a data phase that stalls. main
 * hands the whole run to send_test::main_in_private_mounts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "compose/mail_send.h"
#include "compose/send_peers.h"
#include "compose/smtp_bridge.h"
#include "quillheron/engine.h"
#include "support/open_count.h"
#include "support/patience.h"

namespace {

using send_test::account;
using send_test::job;
using send_test::run_batch;

// The sink's certificate comes from a CA that the system bundle of this
// process's own mount namespace holds; the machine's bundle stays as it is.
class SmtpSend : public ::testing::Test {
 protected:
  // Built once for all tests of the fixture, so the sink and its temporary directory outlive each
  // single test; TearDownTestSuite releases them.
  static void SetUpTestSuite() { world_ = std::make_unique<send_test::SinkWorld>(); }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    // A non-empty reason from skip() means the sink world could not be set up, and the test is
    // then skipped rather than failed.
    if (std::string why = world_->skip(); !why.empty()) GTEST_SKIP() << why;
  }
  // Both ports are read from the sink's values on each call; kind 1 goes to the STARTTLS port and
  // kind 2 to the SMTPS port, with the suite's user and password.
  static std::string starttls() { return account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTP_PORT")), 1, send_test::kUser, send_test::kPass); }
  static std::string smtps() { return account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTPS_PORT")), 2, send_test::kUser, send_test::kPass); }
  // The count taken here is the base that later checks add their expected deliveries to.
  static std::size_t stored() { return send_test::received(world_->sink().received(), 0).size(); }

  static std::unique_ptr<send_test::SinkWorld> world_;
};
std::unique_ptr<send_test::SinkWorld> SmtpSend::world_;

// Every answer line, including error text built from the server's reply, must carry neither of the
// two strings.
void no_password(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pw-Hk7q2x"), std::string::npos) << line;
    EXPECT_EQ(line.find("never-shown"), std::string::npos) << line;
  }
}

// Its Fcc and Label headers and its Bcc line must never reach the wire. The body holds a line with
// only a dot, which SMTP would read as the end of the data, and a last line without a line end.
const std::string kMessage =
    "X-QuillHeron-Fcc: /mail/Local/INBOX\nFrom: Ann <ann@example.org>\nTo: \"Bob, B.\" <bob@example.org>\n"
    "Cc: carl@example.org\nBcc: dora@example.org\nSubject: hello\nX-QuillHeron-Label: 2\n\nfirst\n.\nlast line";

TEST_F(SmtpSend, StarttlsAndSmtpsDeliverTheWireTextToExactlyTheRecipients) {
  std::size_t before = stored();
  // It is kMessage without its first (Fcc) line, with Resent- headers in front. The expectations
  // below take its envelope sender from Resent-From and its recipients from Resent-Cc and
  // Resent-Bcc only; the empty Resent-To adds nobody.
  const std::string redirect =
      "Resent-Date: Mon, 5 Jan 2026 09:03:07 +0100\nResent-From: Zoe <zoe@example.net>\nResent-To: \n"
      "Resent-Cc: yan@example.net\nResent-Bcc: xena@example.net\nResent-Message-ID: <9.quillheron@example.net>\n" +
      kMessage.substr(kMessage.find('\n') + 1);
  // Jobs 1 and 2 share one STARTTLS batch and job 3 goes alone over SMTPS, so got[before + 2] is
  // the SMTPS delivery.
  std::string jobs = job(world_->dir().path(), 1, kMessage) + job(world_->dir().path(), 2, redirect);
  std::vector<std::string> lines = run_batch(starttls(), jobs);
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t1", "+\t2"}));
  lines = run_batch(smtps(), job(world_->dir().path(), 3, kMessage));
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t3"}));

  // This asks for before + 3 messages, and the ASSERT stops the test before the indexing below if
  // fewer came.
  std::vector<send_test::Received> got = send_test::received(world_->sink().received(), before + 3);
  ASSERT_EQ(got.size(), before + 3);
  // dora, the Bcc recipient, is in the envelope here, while the loop checks that her address is
  // nowhere in the delivered text.
  const std::string plain_to = R"("rcpt_tos": ["bob@example.org","carl@example.org","dora@example.org"])";
  struct Expect {
    std::string message, from, rcpt;
  } expects[] = {{kMessage, R"("mail_from": "ann@example.org")", plain_to},
                 {redirect, R"("mail_from": "zoe@example.net")", R"("rcpt_tos": ["yan@example.net","xena@example.net"])"},
                 {kMessage, R"("mail_from": "ann@example.org")", plain_to}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const send_test::Received& r = got[before + i];
    // The server ends a text without a final line end with CR LF.
    EXPECT_EQ(r.data, mail_send::prepare(expects[i].message).wire + "\r\n");
    EXPECT_NE(r.json.find(expects[i].from), std::string::npos) << r.json;
    EXPECT_NE(r.json.find(expects[i].rcpt), std::string::npos) << r.json;
    EXPECT_NE(r.json.find(R"("tls": true)"), std::string::npos) << r.json;
    // Checked against each delivered text: no Bcc header, no blind recipient, no private header
    // and no Fcc path.
    for (const char* hidden : {"Bcc", "dora@", "xena@", "X-QuillHeron", "/mail/Local"})
      EXPECT_EQ(r.data.find(hidden), std::string::npos) << hidden;
  }
  // got[before + 1] is the redirect. Its original To, with the comma inside quotes, and its Cc
  // stay as they were, joined by CR LF.
  EXPECT_NE(got[before + 1].data.find("To: \"Bob, B.\" <bob@example.org>\r\nCc: carl@example.org\r\n"),
            std::string::npos);
}

TEST_F(SmtpSend, EachRefusalGivesItsLineAndTheNextBatchStillSends) {
  // Every case below expects this server to stay unmarked, so that only the STARTTLS case ever
  // connects to it.
  send_test::Scripted no_tls(world_->dir().path(), "plain");
  ASSERT_GT(no_tls.port(), 0);
  const std::string refused_to = "From: ann@example.org\nTo: reject-me@example.org\n\nx\n";
  struct Case {
    const char* name;
    std::string account, message, start;
  } cases[] = {
      {"wrong password", account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTP_PORT")), 1, send_test::kUser, "wrong"),
       kMessage, "-\t4\tserver said 535, curl 67: .+"},
      {"refused recipient", starttls(), refused_to, "-\t4\tserver said 550, curl 55: .+"},
      {"no STARTTLS offered", account("127.0.0.1", no_tls.port(), 1, send_test::kUser, send_test::kPass), kMessage,
       "-\t4\tserver said [0-9]+, curl 64: .+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = stored();
    // Each case sends job 4 alone. Its single line must match the case's pattern, with libcurl's
    // code after "curl": 67 for a refused login, 55 for a send error, 64 for a failed demand for
    // TLS.
    std::vector<std::string> lines = run_batch(c.account, job(world_->dir().path(), 4, c.message));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.start))) << lines[0];
    no_password(lines);
    // A refused job stores nothing at the sink.
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(no_tls.marked());
  }
  // A clean batch after all three refusals must still deliver, so a failure leaves nothing behind
  // that blocks the next start.
  std::vector<std::string> lines = run_batch(starttls(), job(world_->dir().path(), 5, kMessage));
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t5"}));
}

TEST_F(SmtpSend, ABatchReadsTheSystemsTrustOnceNotPerMessage) {
  std::size_t before = stored();
  std::string jobs;
  for (int id = 21; id <= 23; ++id) jobs += job(world_->dir().path(), id, kMessage);
  std::vector<std::string> lines;
  // Counts the opens of the system bundle while three messages go in one batch. At most one open
  // means trust is loaded once per batch.
  int opens = test_support::opens_during(private_mounts::kSystemBundle, [&] { lines = run_batch(starttls(), jobs); });
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t21", "+\t22", "+\t23"}));
  EXPECT_EQ(stored(), before + 3);
  // A negative count means the opens could not be watched, which fails here rather than passing
  // without a check.
  EXPECT_GE(opens, 0) << "the bundle of this namespace can be watched";
  EXPECT_LE(opens, 1);
}

// A server whose CA is not among the system's is refused, over STARTTLS and
// over SMTPS, even when QUILLHERON_CA_FILE names that CA. Needs no namespace
// of its own: the system bundle does not know a CA made a moment ago.
TEST(SmtpTrust, AnAuthorityOutsideTheSystemsIsRefusedWhateverQuillheronCaFileSays) {
  test_support::TempDir dir;
  // This sink gets its own CA, made just now, so no system bundle can hold it.
  send_test::SmtpSink sink(dir / "sink", dir / "tls");
  if (!sink.running()) GTEST_SKIP() << "the SMTP sink did not start";
  std::string message_job = job(dir.path(), 4, kMessage);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "QUILLHERON_CA_FILE naming the sink's CA" : "QUILLHERON_CA_FILE unset");
    // Each pass sets or unsets the variable for its own scope, so the first pass runs with it
    // absent.
    test_support::ScopedEnv env("QUILLHERON_CA_FILE", named ? sink.value("PEER_CA").c_str() : nullptr);
    struct Case {
      const char* port;
      int kind;
      const char* start;
    } cases[] = {{"PEER_SMTP_PORT", 1, "-\t4\tserver said [0-9]+, curl 60: .+"},
                 {"PEER_SMTPS_PORT", 2, "-\t4\tserver said 0, curl 60: .+"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.port);
      std::vector<std::string> lines = run_batch(
          account("127.0.0.1", std::stoi(sink.value(c.port)), c.kind, send_test::kUser, send_test::kPass), message_job);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.start))) << lines[0];
      no_password(lines);
    }
  }
  // None of the four attempts may have delivered anything.
  EXPECT_EQ(send_test::received(sink.received(), 0).size(), 0u);
}

TEST_F(SmtpSend, BatchShapes) {
  std::string good = job(world_->dir().path(), 6, kMessage);
  std::string big = world_->dir().path() + "/big.eml";
  // Creates the file empty so that truncate can grow it.
  std::ofstream{big};
  // Sparse: one byte over the largest message that is read.
  ASSERT_EQ(::truncate(big.c_str(), (off_t{256} << 20) + 1), 0);
  struct Case {
    const char* name;
    std::string account, jobs;
    std::vector<std::string> lines;
    std::size_t sent;
  } cases[] = {
      {"three TABs", "127.0.0.1\t25\t1\tuser", good, {"!\tthe account has the wrong shape"}, 0},
      {"unknown kind", account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTP_PORT")), 7, send_test::kUser, send_test::kPass),
       good, {"!\tthe account has an unknown kind"}, 0},
      {"port not a number", "127.0.0.1\t2x\t1\tu\tp", good, {"!\tthe port is not a number"}, 0},
      {"empty path, too large, unusable From, then a line without TAB", starttls(),
       "7\t\n8\t" + big + "\n" + job(world_->dir().path(), 9, "From: nobody\nTo: a@b.org\n\n") + good + "10 no tab\n" + good,
       {"-\t7\tcannot read the message", "-\t8\tthe message is too large", "-\t9\tthe From line has no usable address",
        "+\t6", "!\ta job line has no TAB"},
       1},
      {"no jobs", starttls(), "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = stored();
    std::vector<std::string> lines = run_batch(c.account, c.jobs);
    EXPECT_EQ(lines, c.lines);
    no_password(lines);
    EXPECT_EQ(send_test::received(world_->sink().received(), before + c.sent).size(), before + c.sent);
  }
}

// The sink answers at once; only a scripted server that stops answering in
// the data phase holds a transfer open long enough to cancel it.
TEST_F(SmtpSend, CancelDuringATransferEndsThatJobAndTheBatch) {
  send_test::Scripted stalled(world_->dir().path(), "stall");
  ASSERT_GT(stalled.port(), 0);
  // Far more than the sockets' buffers hold while the server reads nothing.
  std::string body(32 << 20, 'x');
  // A line end at index 76 and then every 78 bytes keeps the lines at 76 or 77 characters.
  for (std::size_t i = 76; i < body.size(); i += 78) body[i] = '\n';
  std::string jobs = job(world_->dir().path(), 11, kMessage + body) + job(world_->dir().path(), 12, kMessage);
  std::string acct = account("127.0.0.1", stalled.port(), 0, "", "");
  // start returns at once, so cancel can be called while job 11's data is still in transit.
  mail_send::start(acct.data(), static_cast<int>(acct.size()), jobs.data(), static_cast<int>(jobs.size()));
  // The server is marked once it stops reading in the data phase; cancelling earlier would not hit
  // a transfer.
  test_support::wait_until([&] { return stalled.marked(); });
  ASSERT_TRUE(stalled.marked());
  mail_send_cancel();
  std::vector<std::string> lines = send_test::collect();
  ASSERT_EQ(lines.size(), 1u);
  // 354 is the last reply, the server's answer to DATA. libcurl's code 42 is a transfer aborted by
  // a callback. Job 12 gets no line at all.
  EXPECT_EQ(lines[0].substr(0, 21), "-\t11\tserver said 354,");
  EXPECT_NE(lines[0].find(", curl 42: "), std::string::npos) << lines[0];

  // The next start clears the abort: its transfer is not cut short.
  std::size_t before = stored();
  // A normal batch after the cancel must send its message in full.
  EXPECT_EQ(run_batch(starttls(), job(world_->dir().path(), 13, kMessage)), (std::vector<std::string>{"+\t13"}));
  EXPECT_EQ(send_test::received(world_->sink().received(), before + 1).size(), before + 1);
}

TEST(SmtpBridge, RefusesBadArgumentsWithoutText) {
  // Seven '#' and the NUL fill the buffer, so any text written into it would show.
  char error[8] = "#######";
  long reply = -1;
  // A null host gives 43, libcurl's bad-argument code. The reply is set to 0 and the error text is
  // left empty.
  EXPECT_EQ(qh_smtp_send(nullptr, 25, "", "", 1, "a@b", "<c@d>\n", "x", 1, 5, &reply, error, sizeof error), 43);
  EXPECT_EQ(reply, 0);
  EXPECT_EQ(error[0], '\0');
  // Security values outside 0 to 2 are refused the same way, before any connection is tried.
  for (int security : {-1, 3, 4}) {
    error[0] = '#';
    EXPECT_EQ(qh_smtp_send("127.0.0.1", 9, "u", "p", security, "a@b", "<c@d>\n", "x", 1, 5, &reply, error, sizeof error), 43);
    EXPECT_EQ(error[0], '\0');
  }
  // Nothing listens on port 9; a buffer of one byte takes only the NUL.
  char one[1] = {'#'};
  // A null reply pointer is accepted. With a one-byte buffer only the terminating NUL fits,
  // whatever the connection error says.
  EXPECT_NE(qh_smtp_send("127.0.0.1", 9, "", "", 0, "a@b", "<c@d>\n", "x", 1, 5, nullptr, one, sizeof one), 0);
  EXPECT_EQ(one[0], '\0');
}

}  // namespace

// Every test runs through send_test::main_in_private_mounts rather than a plain gtest main.
int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
