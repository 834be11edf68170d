// The Sent queue of an IMAP account uploaded to Dovecot's Sent mailbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/account_peers.h"

namespace {

using account_test::Account;
using account_test::files;
using Lines = std::vector<std::string>;
using SentQueue = Account;

const std::string kFirst = "From: a@example.org\r\nSubject: first\r\n\r\none\r\n";
const std::string kSecond = "From: a@example.org\r\nSubject: second\r\n\r\ntwo\r\n";

TEST_P(SentQueue, UploadsEveryQueuedMessageWithSeen) {
  mail_imap::queue_sent("Acct", kFirst, "100.1.1.quillheron");
  mail_imap::queue_sent("Acct", kSecond, "100.1.2.quillheron");
  std::string queue = account_dir + std::string(mail_imap::pending_dir);
  ASSERT_EQ(files(queue).size(), 2u);

  // Without a Sent mailbox every message waits, with one line each.
  mail_imap::flush_sent(link, channel, account_dir, "");
  EXPECT_EQ(account_test::lines(channel), (Lines{"!\tno Sent mailbox on the server", "!\tno Sent mailbox on the server"}));
  EXPECT_EQ(files(queue).size(), 2u);

  // A refused upload keeps its message for the next check.
  mail_imap::flush_sent(link, channel, account_dir, name("No", "Such"));
  Lines refused = account_test::lines(channel);
  ASSERT_EQ(refused.size(), 2u);
  for (const std::string& line : refused) EXPECT_TRUE(line.starts_with("!\tSent: APPEND")) << line;
  EXPECT_EQ(files(queue).size(), 2u);

  mail_imap::flush_sent(link, channel, account_dir, "Sent");
  EXPECT_EQ(account_test::lines(channel), Lines{});
  EXPECT_TRUE(files(queue).empty());
  EXPECT_EQ(d->flags("Sent"), "1 \\Seen\n2 \\Seen\n");
  std::string subjects = d->doveadm("fetch", {"hdr.subject", "mailbox", "Sent", "all"});
  EXPECT_NE(subjects.find("first"), std::string::npos);
  EXPECT_NE(subjects.find("second"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, SentQueue, ::testing::Values(account_test::kVariants[0]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
