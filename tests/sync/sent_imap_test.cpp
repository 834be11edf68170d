// The Sent queue of an IMAP account uploaded to Dovecot's Sent mailbox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "store/mail_boxes_internal.h"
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

// A queue directory whose own path still opens but whose longer entries'
// paths exceed PATH_MAX: such an entry is listed but cannot be opened, as
// root too. The long entry goes through the directory at the end, which
// removal by path could not do.
class DeepQueue {
 public:
  explicit DeepQueue(const std::string& base) : account(base) {
    while (account.size() + mail_imap::pending_dir.size() < PATH_MAX - 200) account += "/" + std::string(100, 'd');
    queue = account + std::string(mail_imap::pending_dir);
    std::filesystem::create_directories(queue);
    dir = mail_boxes::Fd(::open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~DeepQueue() {
    if (dir) ::unlinkat(dir.get(), kLong.c_str(), 0);
  }
  DeepQueue(const DeepQueue&) = delete;
  DeepQueue& operator=(const DeepQueue&) = delete;

  bool put(const std::string& name, const std::string& data) const {
    mail_boxes::Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    bool whole = fd && ::write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return fd.close() && whole;
  }

  static inline const std::string kLong = std::string(200, 'q') + ".append";
  std::string account, queue;
  mail_boxes::Fd dir;
};

TEST_P(SentQueue, AMessageThatCannotBeReadStaysQueued) {
  d->doveadm("expunge", {"mailbox", "Sent", "all"});
  DeepQueue deep(root.path() + "/Deep");
  ASSERT_TRUE(deep.dir);
  ASSERT_TRUE(deep.put("100.1.1.quillheron.append", kFirst));
  ASSERT_TRUE(deep.put(DeepQueue::kLong, kSecond));
  ASSERT_GT(deep.queue.size() + 1 + DeepQueue::kLong.size(), static_cast<std::size_t>(PATH_MAX));

  mail_imap::flush_sent(link, channel, deep.account, "Sent");
  Lines got = account_test::lines(channel);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("!\tSent: cannot read " + deep.queue + "/" + DeepQueue::kLong + ": ")) << got[0];
  EXPECT_EQ(files(deep.queue), std::set<std::string>{DeepQueue::kLong});
  // Only the readable one reached the server.
  std::string subjects = d->doveadm("fetch", {"hdr.subject", "mailbox", "Sent", "all"});
  EXPECT_NE(subjects.find("first"), std::string::npos) << subjects;
  EXPECT_EQ(subjects.find("second"), std::string::npos) << subjects;
}

INSTANTIATE_TEST_SUITE_P(Dovecot, SentQueue, ::testing::Values(account_test::kVariants[0]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
