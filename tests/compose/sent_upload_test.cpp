// A reply composed, queued, sent over STARTTLS and queued for the account's
// Sent mailbox, as the host does it; the next check of the IMAP account
// uploads exactly what was sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/send_peers.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "sync/dovecot_account.h"

namespace {

// Every message of a mailbox as the server hands it out (BODY.PEEK[]),
// one after another.
constexpr const char* kFetchAll = R"PY(
import imaplib, ssl, sys
port, user, password, ca, mailbox = sys.argv[1:6]
imap = imaplib.IMAP4_SSL('127.0.0.1', int(port), ssl_context=ssl.create_default_context(cafile=ca))
imap.login(user, password)
imap.select(mailbox, readonly=True)
typ, data = imap.fetch('1:*', '(BODY.PEEK[])')
for item in data:
    if isinstance(item, tuple):
        sys.stdout.buffer.write(item[1])
imap.logout()
)PY";

// Reuses the Dovecot account fixture, so the IMAP server, the account and check() come from it.
class SentUpload : public visit_test::DovecotAccount {
 protected:
  // Rescans first so that folders created since the last scan have rows; answers -1 when no row
  // has that path.
  static int row_of(const std::string& path) {
    mail_folders::rescan();
    for (int row = 0; mail_folders::store().has(row); ++row)
      if (mail_folders::path_of(row) == path) return row;
    return -1;
  }
  // Reads the mailbox over IMAPS on the server's port 2 with readonly select and BODY.PEEK, so the
  // fetch itself sets no flag.
  std::string fetch_all(const std::string& mailbox) {
    test_support::HostRun run = test_support::run_program(
        "/usr/bin/python3",
        {"-c", kFetchAll, std::to_string(server().port(2)), server().value("PEER_IMAP_USER"),
         server().value("PEER_IMAP_PASS"), server().value("PEER_CA"), mailbox},
        "", {});
    // A failed script shows its stderr here.
    EXPECT_EQ(run.status, 0) << run.err;
    // The raw bytes of every message, concatenated in fetch order.
    return run.out;
  }
};

TEST_F(SentUpload, AQueuedReplysSentCopyReachesTheSentMailboxAtTheNextCheck) {
  send_test::TrustedCa trusted(w.dir / "tls");
  // Sending over STARTTLS needs a CA this process trusts, which needs a private mount namespace.
  if (!trusted.why().empty()) GTEST_SKIP() << trusted.why();
  send_test::SmtpSink sink(w.dir / "sink", w.dir / "tls");
  ASSERT_TRUE(sink.running());
  fill("INBOX", 1, 1);
  // The first check must end without any '!' line before the reply is made.
  ASSERT_EQ(visit_test::count_tag(check(account()), '!'), 0);

  int out = row_of(w.dir / "mail/Local/Sent");
  int inbox = row_of(folder("INBOX"));
  ASSERT_GE(out, 0);
  ASSERT_GE(inbox, 0);
  ASSERT_EQ(mail_boxes::open(out, nullptr), 0);
  ASSERT_EQ(mail_boxes::open(inbox, nullptr), 1);
  const std::string sheet =
      "From: Ann <ann@example.org>\nTo: a@example.org\nBcc: hidden@example.org\nSubject: Re: message 1\n\nthanks\n";
  // Receives the reason text if compose refuses the sheet.
  char refusal[512];
  int id = mail_boxes::compose(out, sheet.data(), static_cast<int>(sheet.size()), "", 0, 1, 0, 0, 1, inbox, 1, -1,
                               refusal, sizeof refusal);
  ASSERT_GT(id, 0);
  char jobs[16384];
  // Answers the byte count of the job lines written into jobs.
  int n = mail_boxes::claim_queued(out, jobs, sizeof jobs);
  ASSERT_GT(n, 0);
  std::vector<std::string> lines = send_test::run_batch(
      send_test::account("127.0.0.1", std::stoi(sink.value("PEER_SMTP_PORT")), 1, send_test::kUser, send_test::kPass),
      std::string(jobs, static_cast<std::size_t>(n)));
  // The one queued job is sent and answered by its own id.
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  mail_boxes::send_done(out, id, 1);
  // Queues the sent copy for the account's Sent mailbox, where the next check picks it up.
  EXPECT_EQ(mail_boxes::queue_sent(out, id, "acct", 4), 0);

  std::vector<send_test::Received> got = send_test::received(sink.received(), 1);
  ASSERT_EQ(got.size(), 1u);
  std::string queue = w.dir / "mail/acct/.quillheron-pending";
  std::vector<std::string> queued = visit_test::names_in(queue);
  ASSERT_EQ(queued.size(), 1u);
  std::string sent = test_support::read_file(queue + "/" + queued[0]);
  // The queued copy is byte for byte what the sink received, so the upload stores exactly what was
  // sent, without the Bcc address.
  EXPECT_EQ(sent, got[0].data);
  EXPECT_EQ(sent.find("hidden@"), std::string::npos);

  // The upload happens during this check.
  lines = check(account());
  EXPECT_EQ(visit_test::count_tag(lines, '!'), 0) << lines.size();
  // An empty pending directory shows the copy was taken.
  EXPECT_EQ(visit_test::names_in(queue), std::vector<std::string>{});
  // One message, already marked \Seen.
  EXPECT_EQ(server().flags("Sent"), "1 \\Seen\n");
  EXPECT_EQ(fetch_all("Sent"), sent);
}

}  // namespace

// Runs the tests again inside a mount namespace of their own, which TrustedCa needs in order to
// install its CA.
int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
