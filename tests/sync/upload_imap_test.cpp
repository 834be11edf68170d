// Uploads cut off after Dovecot stored them: the engine died (or lost the
// connection) between sending the message and the server's answer, leaving
// its record of the upload, the journal's ".append" marker or the queued
// Sent message, and the message file. The next check must look for the
// message on the server and send it only when it is not there.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/mail_pending.h"
#include "sync/account_peers.h"
#include "sync/mail_imap_upload.h"

namespace {

using account_test::Account;
using account_test::files;
using Lines = std::vector<std::string>;
using Uploads = Account;
namespace upload = mail_imap::upload;

std::string mail(const std::string& subject, const std::string& id) {
  std::string head = "From: a@example.org\r\nSubject: " + subject + "\r\n";
  if (!id.empty()) head += "Message-ID: " + id + "\r\n";
  return head + "\r\n" + subject + "\r\n";
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Case {
  const char* label;
  bool cut;     // an earlier upload was cut off: its record is on disk
  bool stored;  // ... and the server had stored it
  bool has_id;  // the message has a Message-ID
  bool other;   // another message of the mailbox has the same Message-ID
  std::size_t copies;  // messages in the mailbox afterwards
};

const Case kCases[] = {
    {"a plain upload", false, false, true, false, 1},
    {"stored before the engine died", true, true, true, false, 1},
    {"cut off before the message went out", true, false, true, false, 1},
    // Only the very bytes count as ours: the other message is not taken for it.
    {"stored, beside another message of its Message-ID", true, true, true, true, 2},
    {"not stored, beside another message of its Message-ID", true, false, true, true, 2},
    // Nothing to look for: sent again, a duplicate rather than a loss.
    {"stored, without a Message-ID", true, true, false, false, 2},
};

class Cut : public Uploads {
 protected:
  void append(const std::string& mailbox, const std::string& bytes) {
    imap_test::Err err;
    ASSERT_EQ(qh_imap_append(imap.get(), mailbox.c_str(), 1, bytes.data(), bytes.size(), err.text, sizeof err.text), 1)
        << err.str();
  }
  // What the server and the disk hold when the check begins.
  void before(const Case& c, const std::string& mailbox, const std::string& bytes, const upload::Job& job) {
    if (c.other) append(mailbox, mail("someone else's", "<cut@test>"));
    if (c.cut) {
      ASSERT_TRUE(upload::note(job));
    }
    if (c.stored) append(mailbox, bytes);
  }
};

TEST_P(Cut, AJournalledUploadReachesTheMailboxOnce) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string box = "Journal" + std::to_string(++n);
    d->doveadm("mailbox create", {box});
    std::string dir = folder(box);
    std::string name = "900.1." + std::to_string(n) + ".quillheron:2,";
    std::string bytes = mail("mine", c.has_id ? "<cut@test>" : "");
    account_test::write(dir + "/cur/" + name, bytes);
    mail_pending::note_copy(dir, name);
    ASSERT_NO_FATAL_FAILURE(before(c, box, bytes, {dir, name, name, box}));

    EXPECT_EQ(flush(box), Lines{});
    EXPECT_EQ(count_lines(d->flags(box)), c.copies);
    EXPECT_NE(d->doveadm("fetch", {"text", "mailbox", box, "all"}).find("\nmine\n"), std::string::npos);
    EXPECT_TRUE(journal(box).empty());
    EXPECT_TRUE(files(dir + std::string(upload::records_dir)).empty());
    EXPECT_TRUE(files(dir + "/cur").empty());
  }
}

TEST_P(Cut, AQueuedSentMessageReachesTheMailboxOnce) {
  int n = 0;
  std::string queue = account_dir + std::string(mail_imap::pending_dir);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string box = "Sent" + std::to_string(++n);
    d->doveadm("mailbox create", {box});
    std::string base = "901.1." + std::to_string(n) + ".quillheron";
    std::string bytes = mail("mine", c.has_id ? "<cut@test>" : "");
    mail_imap::queue_sent("Acct", bytes, base);
    ASSERT_NO_FATAL_FAILURE(before(c, box, bytes, {account_dir, base + ".append", base + ".append", box}));
    select("INBOX");  // the check begins with no mailbox of its choice selected

    mail_imap::flush_sent(link, channel, account_dir, box);
    EXPECT_EQ(account_test::lines(channel), Lines{});
    EXPECT_EQ(count_lines(d->flags(box)), c.copies);
    EXPECT_NE(d->doveadm("fetch", {"text", "mailbox", box, "all"}).find("\nmine\n"), std::string::npos);
    EXPECT_TRUE(files(queue).empty());
    EXPECT_TRUE(files(account_dir + std::string(upload::records_dir)).empty());
  }
}

// A record whose message is gone (sent meanwhile, or moved on) holds
// nothing back and is dropped; a record whose lookup fails keeps the upload
// for the next check, sending nothing.
TEST_P(Cut, RecordsWithoutTheirMessageGoAndAFailedLookupWaits) {
  d->doveadm("mailbox create", {"Idle"});
  std::string dir = folder("Idle");
  ASSERT_TRUE(upload::note({dir, "902.1.1.quillheron:2,", "902.1.1.quillheron:2,S", "Idle"}));
  ASSERT_TRUE(upload::note({account_dir, "902.1.2.quillheron.append", "902.1.2.quillheron.append", "Idle"}));
  std::string name = "902.1.3.quillheron:2,";
  account_test::write(dir + "/cur/" + name, mail("waits", "<waits@test>"));
  mail_pending::note_copy(dir, name);
  ASSERT_TRUE(upload::note({dir, name, name, "Idle"}));
  mail_imap::queue_sent("Acct", mail("queued", "<queued@test>"), "902.1.4.quillheron");
  ASSERT_TRUE(upload::note({account_dir, "902.1.4.quillheron.append", "902.1.4.quillheron.append", "Idle"}));

  unsigned validity = select("Idle");
  account_test::doveadm_plain(*d, {"kick", d->value("PEER_IMAP_USER")});
  mail_imap::flush(link, channel, dir, account_dir, "Idle", sep(), validity, "Trash");
  mail_imap::flush_sent(link, channel, account_dir, "Idle");
  Lines got = account_test::lines(channel);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("!\tIdle: SEARCH failed")) << got[0];
  EXPECT_TRUE(got[1].starts_with("!\tSent: SELECT failed")) << got[1];
  EXPECT_EQ(files(dir + std::string(upload::records_dir)), std::set<std::string>{name});
  EXPECT_EQ(files(account_dir + std::string(upload::records_dir)), std::set<std::string>{"902.1.4.quillheron.append"});
  EXPECT_EQ(journal("Idle"), std::set<std::string>{name + ".append"});
  EXPECT_EQ(d->flags("Idle"), "");
}

TEST_P(Cut, SearchByMessageIdFindsOnlyThatIdAndRefusesLineEnds) {
  d->doveadm("mailbox create", {"Ids"});
  append("Ids", mail("one", "<a@test>"));
  append("Ids", mail("two", "<b@test>"));
  append("Ids", mail("three", "<a@test>"));
  append("Ids", mail("four", ""));
  select("Ids");
  imap_test::Err err;
  EXPECT_EQ(imap_test::taken(qh_imap_search_id(imap.get(), "<a@test>", err.text, sizeof err.text)), "1\n3\n");
  EXPECT_EQ(imap_test::taken(qh_imap_search_id(imap.get(), "<none@test>", err.text, sizeof err.text)), "");
  for (const char* bad : {"<a@test>\r\nA1 DELETE Ids", "<a@test>\n", "\r", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(imap_test::taken(qh_imap_search_id(imap.get(), bad, err.text, sizeof err.text)), "<null>");
  }
  EXPECT_EQ(count_lines(d->flags("Ids")), 4u);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Cut, ::testing::Values(account_test::kVariants[0]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
