// Copying IMAP mailboxes from Dovecot into Maildir folders, with changes
// made behind the engine's back through doveadm and the server's Maildir.

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"
#include "sync/dovecot_account.h"
#include "sync/mail_imap_tmp.h"

namespace {

using test_support::read_file;
using visit_test::count_tag;
using visit_test::DovecotAccount;
using visit_test::has;

std::string name_of(unsigned validity, int uid, const std::string& flags) {
  return "imap." + std::to_string(validity) + "." + std::to_string(uid) + ":2," + flags;
}

TEST_F(DovecotAccount, AWindowKeepsTheNewestMessagesAndReportsThem) {
  fill("INBOX", 1, 25);
  std::vector<std::string> lines = check(account(10));
  unsigned v = validity("INBOX");

  auto created = std::find(lines.begin(), lines.end(), "*\tINBOX");
  ASSERT_NE(created, lines.end());
  std::vector<std::string> expected_cur;
  for (int uid = 16; uid <= 25; ++uid) {
    bool seen = uid % 3 == 0;
    std::string arrival = "~\tacct\timap." + std::to_string(v) + "." + std::to_string(uid) + "\t" + (seen ? "1" : "0");
    auto at = std::find(lines.begin(), lines.end(), arrival);
    EXPECT_NE(at, lines.end()) << arrival;
    EXPECT_LT(created - lines.begin(), at - lines.begin()) << "the folder is announced first";
    expected_cur.push_back(name_of(v, uid, seen ? "S" : ""));
    EXPECT_EQ(read_file(folder("INBOX/cur/") + expected_cur.back()), message(uid));
  }
  std::sort(expected_cur.begin(), expected_cur.end());
  EXPECT_EQ(count_tag(lines, '~'), 10);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t7"));  // 18, 21 and 24 are seen
  EXPECT_EQ(cur("INBOX"), expected_cur);
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/tmp")).empty());
}

// Flags set on the server rename the local file; a local change still
// waiting in the journal keeps the local name.
TEST_F(DovecotAccount, ServerFlagsRenameUnlessAChangeIsPending) {
  fill("INBOX", 1, 6);
  check(account());
  unsigned v = validity("INBOX");
  struct Case {
    int uid;
    const char* flag;
    const char* marker;  // in the journal; none when empty
    std::string after;
  };
  const Case cases[] = {
      {1, "\\Flagged", "", "F"},         // unseen on both sides
      {3, "\\Flagged", "", "FS"},        // seen: F joins S
      {2, "\\Flagged", ".unseen", ""},   // the user's unread wins for now
      {6, "\\Answered", ".seen", "S"},   // the local name stays as it was
      {4, "\\Seen", ".delete", ""},
  };
  std::string journal = folder("INBOX/.quillheron-pending");
  std::filesystem::create_directories(journal);
  for (const Case& c : cases) {
    server().doveadm("flags add", {c.flag, "mailbox", "INBOX", "uid", std::to_string(c.uid)});
    if (*c.marker != '\0') std::ofstream(journal + "/" + std::to_string(c.uid) + c.marker);
  }
  std::vector<std::string> lines = copy_only("INBOX");
  EXPECT_EQ(count_tag(lines, '~'), 0);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t0"));
  for (const Case& c : cases)
    EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, c.uid, c.after))) << c.uid;
  EXPECT_EQ(cur("INBOX").size(), 6u);
}

// A copy deleted locally whose deletion could not be replayed yet comes
// back only from outside the range of UIDs held locally.
TEST_F(DovecotAccount, APendingDeletionIsFetchedAgainOnlyAtTheEdges) {
  fill("INBOX", 1, 5);
  check(account());
  unsigned v = validity("INBOX");
  std::filesystem::create_directories(folder("INBOX/.quillheron-pending"));
  for (int uid : {3, 5}) {
    ASSERT_TRUE(std::filesystem::remove(folder("INBOX/cur/") + name_of(v, uid, uid == 3 ? "S" : "")));
    std::ofstream(folder("INBOX/.quillheron-pending/") + std::to_string(uid) + ".delete");
  }
  std::vector<std::string> lines = copy_only("INBOX");
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 3, "S")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 5, "")));
  EXPECT_EQ(count_tag(lines, '~'), 1);
}

// Narrowing the window keeps the older copies, which the server did not
// list; an expunge inside the window deletes its copy, and files the engine
// made itself are never touched. Widening it to everything again fetches
// nothing twice, and only then does an expunge below the old window tell.
TEST_F(DovecotAccount, NarrowingTheWindowKeepsOlderCopiesAndExpungesDeleteOnlySynchronisedCopies) {
  fill("INBOX", 1, 25);
  check(account());
  ASSERT_EQ(cur("INBOX").size(), 25u);
  std::string own = folder("INBOX/cur/800000000.42.1.quillheron:2,S");
  std::ofstream(own) << "From: me\r\n\r\nmine\r\n";
  server().doveadm("expunge", {"mailbox", "INBOX", "uid", "20"});
  server().doveadm("expunge", {"mailbox", "INBOX", "uid", "5"});
  std::vector<std::string> lines = check(account(10));
  unsigned v = validity("INBOX");
  EXPECT_EQ(cur("INBOX").size(), 25u);
  EXPECT_TRUE(visit_test::exists(own));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 20, "")));
  // Below the newest ten (15 to 25 without 20) the copies stay, 5 too: the
  // list does not say what left there.
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 14, "")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 5, "")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 15, "S")));
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t0"));

  lines = check(account(0));
  EXPECT_EQ(count_tag(lines, '~'), 0) << testing::PrintToString(lines);
  EXPECT_EQ(cur("INBOX").size(), 24u);
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 5, "")));
  EXPECT_TRUE(visit_test::exists(own));
}

// Without a window the server lists its whole mailbox: a message another
// client expunged loses its copy even when it was the oldest one, below
// every UID the server still lists. What is not the mailbox's copy of a gone
// message stays: a marked copy, a tagged arrival, a link, a file of an
// older UIDVALIDITY and one the engine made itself.
TEST_F(DovecotAccount, AnExpungedMessageGoesBelowTheLowestListedUidWithoutAWindow) {
  fill("INBOX", 1, 6);
  check(account());
  unsigned v = validity("INBOX");
  struct Kept {
    const char* what;
    std::string path;
  };
  const std::vector<Kept> kept = {
      {"a copy with a journal marker", folder("INBOX/cur/") + name_of(v, 2, "")},
      {"a tagged arrival", folder("INBOX/cur/imap.") + std::to_string(v) + "-1.1:2,S"},
      {"a link", folder("INBOX/new/imap.") + std::to_string(v) + ".3"},
      {"an older UIDVALIDITY", folder("INBOX/cur/") + name_of(v - 1, 1, "S")},
      {"the engine's own", folder("INBOX/cur/800000000.42.1.quillheron:2,S")},
      {"a message still listed", folder("INBOX/cur/") + name_of(v, 4, "")},
  };
  std::filesystem::create_directories(folder("INBOX/.quillheron-pending"));
  std::ofstream(folder("INBOX/.quillheron-pending/2.seen")) << "imap." << v << ".2";
  for (const Kept& k : kept)
    if (!visit_test::exists(k.path) && k.what != std::string("a link")) std::ofstream(k.path) << message(9);
  ASSERT_EQ(::symlink(folder("INBOX/cur/" + name_of(v, 3, "S")).c_str(), kept[2].path.c_str()), 0);
  server().doveadm("expunge", {"mailbox", "INBOX", "uid", "1:3"});

  std::vector<std::string> lines = copy_only("INBOX");
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t0")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 1, "")));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 3, "S")));
  for (const Kept& k : kept) {
    struct stat st {};
    EXPECT_EQ(::lstat(k.path.c_str(), &st), 0) << k.what;
  }
}

// After a new UIDVALIDITY every message is stored again; an old file with
// the same bytes as one of them is that message and goes, one without a
// twin (here a message the server lost) stays.
TEST_F(DovecotAccount, ANewUidValidityStoresEverythingAgainAndKeepsOldFilesWithoutATwin) {
  fill("INBOX", 1, 3);
  check(account());
  unsigned old_v = validity("INBOX");
  const std::string lost = name_of(old_v, 9, "S");
  std::ofstream(folder("INBOX/cur/") + lost) << message(9);
  unsigned new_v = old_v + 1000;
  server().doveadm("mailbox update", {"--uid-validity", std::to_string(new_v), "INBOX"});
  std::vector<std::string> lines = check(account());
  EXPECT_EQ(count_tag(lines, '~'), 3);
  std::vector<std::string> names = cur("INBOX");
  EXPECT_EQ(names.size(), 4u) << testing::PrintToString(names);
  EXPECT_TRUE(has(names, lost));
  for (int uid = 1; uid <= 3; ++uid)
    EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(new_v, uid, uid == 3 ? "S" : "")), message(uid));
}

// A message that could not be stored once is fetched at the next check
// although a newer one was stored beside it.
TEST_F(DovecotAccount, AFailedStoreIsTriedAgainInsideTheLocalRange) {
  fill("INBOX", 1, 2);
  check(account());
  unsigned v = validity("INBOX");
  fill("INBOX", 3, 4);
  // Every temporary name the store may take for message 3 is taken.
  std::vector<std::string> blockers;
  for (int serial = 1; serial <= mail_imap::temporary_tries; ++serial) {
    blockers.push_back(folder("INBOX/tmp/") + mail_imap::copy_temporary_name(name_of(v, 3, "S"), serial));
    std::filesystem::create_directories(blockers.back() + "/x");
  }
  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(has(lines, "!\tcannot store a message in INBOX"));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 3, "S")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 4, "")));
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);

  for (const std::string& blocker : blockers) std::filesystem::remove_all(blocker);
  lines = check(account());
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(v, 3, "S")), message(3));
  EXPECT_TRUE(has(lines, "~\tacct\timap." + std::to_string(v) + ".3\t1"));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/.quillheron-retry")));
}

// A server that stops answering in the middle of a check: what it did not
// deliver comes at the next check, and nothing is pruned on the evidence of
// the broken visit.
TEST_F(DovecotAccount, ALostAnswerSkipsThePruneAndTheMessageComesLater) {
  fill("INBOX", 1, 2);
  check(account());
  std::filesystem::create_directories(folder("Stale/cur"));
  std::string hidden = server().put("INBOX", '/', 3, message(3), "");
  fill("INBOX", 4, 4);
  ASSERT_EQ(::chmod(hidden.c_str(), 0), 0);  // Dovecot drops the connection on it
  std::vector<std::string> lines = check(account());
  unsigned v = validity("INBOX");
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: "));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(v, 3, "")));
  EXPECT_TRUE(visit_test::exists(folder("Stale")));
  EXPECT_EQ(count_tag(lines, '-'), 0);

  ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
  lines = check(account());
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(v, 3, "")), message(3));
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(v, 4, "")), message(4));
  EXPECT_TRUE(has(lines, "-\tacct\tStale"));
}

TEST_F(DovecotAccount, NewInboxMailIsScoredOnlyWithATrainedWordList) {
  struct Case {
    bool trained;
    int first;
  };
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.trained ? "trained" : "untrained");
    if (c.trained) {
      ASSERT_TRUE(visit_test::train_junk(w.dir / "home"));
    }
    fill("INBOX", c.first, c.first);
    visit_test::Account a = account();
    a.threshold = 50;
    std::vector<std::string> lines = check(a);
    std::string stored = read_file(folder("INBOX/cur/") + name_of(validity("INBOX"), c.first, ""));
    if (c.trained) {
      EXPECT_NE(stored.find("X-Bogosity: "), std::string::npos) << stored;
      EXPECT_NE(stored.find("body " + std::to_string(c.first)), std::string::npos);
    } else {
      EXPECT_EQ(stored, message(c.first));
    }
    EXPECT_TRUE(visit_test::names_in(folder("INBOX/tmp")).empty());
  }
}

// The account's Junk mailbox is scored like INBOX; other mailboxes are not.
TEST_F(DovecotAccount, NewMailOfInboxAndJunkIsScored) {
  ASSERT_TRUE(visit_test::train_junk(w.dir / "home"));
  server().doveadm("mailbox create", {"-s", "Other"});
  struct Case {
    const char* mailbox;
    int number;
    bool scored;
  };
  const Case cases[] = {{"INBOX", 1, true}, {"Junk", 2, true}, {"Other", 4, false}};
  for (const Case& c : cases) fill(c.mailbox, c.number, c.number);
  visit_test::Account a = account();
  a.threshold = 50;
  std::vector<std::string> lines = check(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailbox);
    // The only message of its mailbox: UID 1.
    std::string stored = read_file(folder(c.mailbox) + "/cur/" + name_of(validity(c.mailbox), 1, ""));
    EXPECT_NE(stored.find("body " + std::to_string(c.number)), std::string::npos) << stored;
    EXPECT_EQ(stored.find("X-Bogosity: ") != std::string::npos, c.scored) << stored;
    EXPECT_TRUE(visit_test::names_in(folder(c.mailbox) + "/tmp").empty());
    EXPECT_TRUE(has(lines, std::string("+\tacct\t") + c.mailbox + "\t1")) << testing::PrintToString(lines);
  }
}

}  // namespace
