// Account visits against Dovecot: personalities, subscriptions (also when
// they cannot be read), pruning of mailboxes deleted behind the engine's
// back, parents that remain only as containers, and a cancelled first mirror.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sync/dovecot_account.h"
#include "folders/mail_folders.h"
#include "store/mail_pending.h"
#include "quillheron/engine.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_queue.h"

namespace {

using test_support::read_file;
using visit_test::count_tag;
using visit_test::DovecotAccount;
using visit_test::has;
using visit_test::run;

TEST_F(DovecotAccount, PersonalitiesAreCheckedAndDominantIsItsDirectory) {
  fill("INBOX", 1, 1);
  visit_test::Account a = account();
  a.personality = "<Dominant>";
  std::vector<std::string> lines = check(a);
  EXPECT_TRUE(has(lines, "+\t<Dominant>\tINBOX\t1"));
  EXPECT_EQ(visit_test::names_in(w.dir / "mail/Dominant/INBOX/cur").size(), 1u);

  for (const char* refused : {"Local", ".hidden", "cur"}) {
    a.personality = refused;
    EXPECT_EQ(check(a), (std::vector<std::string>{std::string("!\tpersonality name refused: ") + refused}));
  }
  a.personality = "acct";
  a.password = "wrong";
  lines = check(a);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("!\tacct: ", 0), 0u) << lines[0];
}

// Dovecot subscribes only its special mailboxes at first.
TEST_F(DovecotAccount, AnUnsubscribedMailboxIsAPlaceholderUntilSubscribed) {
  server().doveadm("mailbox create", {"Quiet"});
  fill("Quiet", 1, 2);
  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(visit_test::exists(folder("Quiet/.quillheron-unsubscribed")));
  EXPECT_TRUE(cur("Quiet").empty());
  EXPECT_FALSE(has(lines, "+\tacct\tQuiet\t2"));

  server().doveadm("mailbox subscribe", {"Quiet"});
  lines = check(account());
  EXPECT_TRUE(has(lines, "+\tacct\tQuiet\t2"));
  EXPECT_FALSE(visit_test::exists(folder("Quiet/.quillheron-unsubscribed")));
  EXPECT_EQ(cur("Quiet").size(), 2u);
}

// Subscriptions that cannot be read mean that none are kept: no mailbox is
// a placeholder, an old placeholder is filled again, and the refusal is a
// server's answer, so pruning goes on.
TEST_F(DovecotAccount, AnUnreadableSubscriptionListMarksNothingUnsubscribed) {
  server().doveadm("mailbox create", {"Quiet"});
  server().doveadm("mailbox subscribe", {"Trash"});
  fill("Quiet", 1, 2);
  check(account());
  ASSERT_TRUE(visit_test::exists(folder("Quiet/.quillheron-unsubscribed")));
  std::filesystem::create_directories(folder("Stale/cur"));

  std::string subscriptions = server().value("PEER_IMAP_MAILDIR") + "/subscriptions";
  ASSERT_TRUE(visit_test::exists(subscriptions));
  ASSERT_EQ(::chmod(subscriptions.c_str(), 0), 0);  // Dovecot answers LSUB with NO [NOPERM]
  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(has(lines, "+\tacct\tQuiet\t2")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::exists(folder("Quiet/.quillheron-unsubscribed")));
  EXPECT_EQ(cur("Quiet").size(), 2u);
  for (const char* special : {"Drafts", "Sent", "Trash", "Junk"}) {
    EXPECT_TRUE(has(lines, std::string("+\tacct\t") + special + "\t0")) << special;
    EXPECT_FALSE(visit_test::exists(folder(special) + "/.quillheron-unsubscribed")) << special;
  }
  EXPECT_EQ(count_tag(lines, '!'), 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "-\tacct\tStale"));
}

// A parent deleted on the server while its child stays: Dovecot still lists
// it (as a parent) but cannot select it. It is only a container: no failure
// is reported, its own folder is pruned and the child's stays.
TEST_F(DovecotAccount, ADeletedParentWithAChildLeftIsOnlyAContainer) {
  server().doveadm("mailbox create", {"-s", "Parent", "Parent/Child"});
  fill("Parent", 1, 1);
  fill("Parent/Child", 2, 2);
  check(account());
  ASSERT_EQ(cur("Parent").size(), 1u);
  ASSERT_EQ(cur("Parent.sbd/Child").size(), 1u);

  server().doveadm("mailbox delete", {"Parent"});
  fill("Parent/Child", 4, 4);
  std::vector<std::string> lines = check(account());
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tParent\t"));
  EXPECT_TRUE(has(lines, "+\tacct\tParent/Child\t1"));
  EXPECT_TRUE(has(lines, "-\tacct\tParent"));
  EXPECT_FALSE(visit_test::exists(folder("Parent")));
  EXPECT_EQ(cur("Parent.sbd/Child").size(), 2u);

  lines = check(account());
  EXPECT_FALSE(visit_test::exists(folder("Parent"))) << "a container gets no folder of its own";
  EXPECT_EQ(count_tag(lines, '-'), 0);
  EXPECT_EQ(count_tag(lines, '*'), 0);
}

// A mailbox deleted on the server loses its folder, unless the folder holds
// a message moved into it locally that was never uploaded, also when the
// user has read it since (the marker keeps its first name).
TEST_F(DovecotAccount, ADeletedMailboxIsPrunedUnlessItHoldsUnsentMail) {
  struct Case {
    const char* mailbox;
    const char* unsent;  // file name in the marker; none when empty
    const char* now;     // its name in cur at the check
  };
  const Case cases[] = {{"Gone", "", ""}, {"Held", "900.1.2.quillheron:2,", "900.1.2.quillheron:2,S"}};
  for (const Case& c : cases) {
    server().doveadm("mailbox create", {"-s", c.mailbox});
    fill(c.mailbox, 1, 1);
  }
  check(account());
  for (const Case& c : cases) {
    ASSERT_EQ(cur(c.mailbox).size(), 1u) << c.mailbox;
    if (*c.unsent == '\0') continue;
    std::filesystem::create_directories(folder(c.mailbox) + "/.quillheron-pending");
    std::ofstream(folder(c.mailbox) + "/.quillheron-pending/" + c.unsent + ".append") << c.unsent;
    std::ofstream(folder(c.mailbox) + "/cur/" + c.now) << "From: me\r\n\r\nunsent\r\n";
  }
  for (const Case& c : cases) server().doveadm("mailbox delete", {c.mailbox});
  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(has(lines, "-\tacct\tGone"));
  EXPECT_FALSE(visit_test::exists(folder("Gone")));
  EXPECT_TRUE(has(lines, "!\tacct: Held is gone from the server; kept here for the messages never sent to it: "
                         "move them away"));
  EXPECT_TRUE(visit_test::exists(folder("Held/cur/900.1.2.quillheron:2,S")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX")));
}

// The user moves a message out of Proj (or files a message of the Local
// tree into it); another client renames Proj before the check. The check's
// list shows the renamed mailbox holding Proj's messages: the moved one goes
// from there where the user put it, and none of them is here twice. A
// message filed into Proj and never sent keeps its folder, and only it.
// A check killed after it made the move on the server, before the move's
// marker went, left the renamed mailbox already mirrored: the next check
// finds the message where the move put it and sends it nowhere again.
TEST_F(DovecotAccount, AMoveOutOfAFolderAnotherClientRenamedIsMadeFromItsNewName) {
  struct Case {
    const char* label;
    bool moved_out;  // message 2 moved into Misc
    bool filed_in;   // a Local message filed into Proj
    bool killed;     // the state a kill after the server's move leaves
  };
  const Case cases[] = {
      {"a message moved out", true, false, false},
      {"a message filed in", false, true, false},
      {"both", true, true, false},
      {"moved, then killed", true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string proj = "Proj" + std::to_string(++n), renamed = proj + "x", misc = "Misc" + std::to_string(n);
    server().doveadm("mailbox create", {"-s", proj, misc});
    fill(proj, 10 * n + 1, 10 * n + 3);
    check(account());
    ASSERT_EQ(cur(proj).size(), 3u);
    if (c.moved_out) {
      std::string from = folder(proj) + "/cur/" + cur(proj)[1];
      std::string to = folder(misc) + "/cur/" + cur(proj)[1];
      std::filesystem::rename(from, to);
      ASSERT_TRUE(mail_pending::note_move(from, folder(misc)));
    }
    const std::string filed = "1700000000.9" + std::to_string(n) + ".1.quillheron:2,";
    if (c.filed_in) {
      std::ofstream(folder(proj) + "/cur/" + filed) << message(10 * n + 9);
      ASSERT_TRUE(mail_pending::note_copy(folder(proj), filed));
    }
    server().doveadm("mailbox rename", {"-s", proj, renamed});
    if (c.killed) {
      server().doveadm("move", {misc, "mailbox", renamed, "uid", "2"});
      for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(folder(renamed) + sub);
    }

    std::vector<std::string> lines = check(account());
    EXPECT_FALSE(visit_test::any_starting(lines, "!\tacct: " + proj + " is gone from the server before"))
        << ::testing::PrintToString(lines);
    const std::size_t moved = c.moved_out ? 1 : 0;
    auto held = [&](const std::string& mailbox) {
      std::string flags = server().flags(mailbox);
      return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), '\n'));
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the check after the rename" : "the next check");
      EXPECT_EQ(held(misc), moved);
      EXPECT_EQ(cur(misc).size(), moved);
      EXPECT_EQ(cur(renamed).size(), 3u - moved);
      EXPECT_EQ(held(renamed), 3u - moved);
      std::vector<std::string> kept = c.filed_in ? std::vector<std::string>{filed} : std::vector<std::string>{};
      EXPECT_EQ(visit_test::exists(folder(proj)) ? cur(proj) : std::vector<std::string>{}, kept);
      lines = check(account());
    }
  }
}

// A replay cut short left a moved copy taken out of its destination; then
// the move's origin is deleted on the server and pruned with its journal.
// The copy stays taken while a journal holds its move, and goes back into
// the destination's cur at the check after the one that pruned the origin.
TEST_F(DovecotAccount, ATakenCopyThatNoMoveNamesGoesBackIntoCur) {
  for (const char* mailbox : {"Origin", "Dest"}) server().doveadm("mailbox create", {"-s", mailbox});
  fill("Origin", 1, 1);
  check(account());
  const std::string copy = "imap.9.1:2,S";
  std::filesystem::create_directories(folder("Origin/.quillheron-pending"));
  std::ofstream(folder("Origin/.quillheron-pending/1.move")) << folder("Dest") << "\nimap.9.1";
  std::ofstream(folder("Dest/tmp/") + copy + ".moving") << message(1);
  server().doveadm("mailbox delete", {"Origin"});

  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(has(lines, "-\tacct\tOrigin"));
  EXPECT_FALSE(visit_test::exists(folder("Origin")));
  EXPECT_TRUE(visit_test::exists(folder("Dest/tmp/") + copy + ".moving")) << "taken up while its move was held";

  check(account());
  EXPECT_EQ(cur("Dest"), std::vector<std::string>{copy});
  EXPECT_EQ(visit_test::names_in(folder("Dest/tmp")), std::vector<std::string>{});
}

// A request with a folder operation copies nothing; the next request
// without one mirrors again.
TEST_F(DovecotAccount, AnOperationHeaderReplacesTheMirrorForOneRequestOnly) {
  fill("INBOX", 1, 1);
  std::vector<std::string> lines = run("@NOTHING\tINBOX\tx\n" + account().line());
  EXPECT_EQ(count_tag(lines, '+'), 0);
  EXPECT_FALSE(visit_test::exists(folder("INBOX")));
  lines = check(account());
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1"));
}

// A folder that cannot be read fails its own copy; the other mailboxes are
// still copied.
TEST_F(DovecotAccount, AFolderWithoutNewFailsOnlyItsOwnCopy) {
  fill("INBOX", 1, 1);
  std::filesystem::create_directories(folder("INBOX/cur"));
  std::vector<std::string> lines = check(account());
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: ")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX"));
  EXPECT_TRUE(has(lines, "+\tacct\tTrash\t0"));
}

// A cancel during a first mirror ends it after the current message: the
// "+" line still comes, every stored file is whole, nothing is pruned, and
// the next request is served.
TEST_F(DovecotAccount, ACancelledMirrorStopsAfterTheCurrentMessage) {
  constexpr int kMessages = 400;
  fill("INBOX", 1, kMessages);
  std::filesystem::create_directories(w.dir / "mail/acct/Stale/cur");
  visit_test::Account other = account();
  other.personality = "other";
  std::string request = account().line() + "\n" + other.line();
  std::vector<std::string> lines = visit_test::cancelled_at_first_arrival(request);
  ASSERT_TRUE(visit_test::count_tag(lines, '~') > 0) << "no message arrived before the end";
  int unseen = visit_test::unseen_arrivals(lines);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t" + std::to_string(unseen)));
  std::vector<std::string> names = cur("INBOX");
  EXPECT_LT(names.size(), static_cast<std::size_t>(kMessages));
  for (const std::string& name : names) {
    int uid = std::atoi(name.substr(name.rfind('.', name.find(':')) + 1).c_str());
    EXPECT_EQ(read_file(folder("INBOX/cur/") + name), message(uid)) << name;
  }
  EXPECT_TRUE(visit_test::exists(w.dir / "mail/acct/Stale"));
  EXPECT_EQ(count_tag(lines, '-'), 0);
  EXPECT_FALSE(visit_test::exists(w.dir / "mail/other")) << "the later account is not visited";

  lines = check(account());
  EXPECT_EQ(cur("INBOX").size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(has(lines, "-\tacct\tStale"));
}

}  // namespace

namespace {

// What the host asks for between checks reaches the server through the
// visit: a folder operation in the header, a new mailbox journalled by
// qh_make_remote, a read flag journalled by the store, and the Sent queue.
TEST_F(DovecotAccount, TheVisitCarriesOutWhatWasAskedOfTheServer) {
  fill("INBOX", 1, 1);
  check(account());
  ASSERT_EQ(cur("INBOX").size(), 1u);

  std::vector<std::string> lines = run("@CREATE\t\tProjekte\n" + account().line());
  EXPECT_TRUE(has(lines, "*\tProjekte")) << ::testing::PrintToString(lines);
  EXPECT_NE(server().mailboxes().find("Projekte"), std::string::npos);
  EXPECT_TRUE(visit_test::exists(folder("Projekte/cur")));
  EXPECT_TRUE(cur("INBOX").size() == 1u) << "a request with a header copies nothing";

  mail_folders::scan();
  int inbox = -1;
  for (int row = 0; row < 100; ++row)
    if (mail_folders::path_of(row) == folder("INBOX")) inbox = row;
  ASSERT_GE(inbox, 0);
  ASSERT_EQ(qh_make_remote(inbox, "Archive", 7), 1);
  std::string name = cur("INBOX")[0];
  ASSERT_EQ(name.find(":2,S"), std::string::npos) << name;
  std::string uid = name.substr(name.rfind('.', name.find(":2,")) + 1, name.find(":2,") - name.rfind('.', name.find(":2,")) - 1);
  std::filesystem::create_directories(folder("INBOX/.quillheron-pending"));
  std::ofstream(folder("INBOX/.quillheron-pending/" + uid + ".seen")) << name.substr(0, name.find(":2,"));
  mail_imap::queue_sent("acct", "From: a@example.org\r\nSubject: sent\r\n\r\nsent\r\n", "1.1.1.quillheron");

  lines = check(account());
  EXPECT_NE(server().mailboxes().find("Archive"), std::string::npos) << ::testing::PrintToString(lines);
  EXPECT_NE(server().flags("INBOX").find("\\Seen"), std::string::npos);
  EXPECT_TRUE(mail_imap::pending_files(folder("INBOX")).empty());
  EXPECT_TRUE(mail_imap::pending_files(w.dir / "mail/acct").empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(server().status("Sent", "messages"), 1u);
}

// The account's lock cannot be made at all (its name taken by a directory or
// a link, or the account's place by a file): the check says why, not that
// another check runs, which the user would wait out for ever.
TEST_F(DovecotAccount, ALockThatCannotBeMadeIsNamedForWhatItIs) {
  namespace fs = std::filesystem;
  const fs::path dir = w.dir / "mail/acct";
  const fs::path lock = dir / ".quillheron-checking";
  struct Case {
    const char* label;
    void (*spoil)(const fs::path& dir, const fs::path& lock);
    int error;
  };
  const Case cases[] = {
      {"the lock's name a directory", [](const fs::path&, const fs::path& l) { fs::create_directories(l); },
       EISDIR},
      {"the lock's name a link", [](const fs::path& d, const fs::path& l) { fs::create_symlink(d / "elsewhere", l); },
       ELOOP},
      {"the account's place a file", [](const fs::path& d, const fs::path&) { std::ofstream(d.string()) << "x"; },
       ENOTDIR},
  };
  fill("INBOX", 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    if (c.error != ENOTDIR) fs::create_directories(dir);
    c.spoil(dir, lock);
    EXPECT_EQ(check(account()), (std::vector<std::string>{"!\tacct: cannot lock the account: " +
                                                          std::generic_category().message(c.error)}));
  }
  fs::remove_all(dir);
  EXPECT_TRUE(has(check(account()), "+\tacct\tINBOX\t1"));
}

}  // namespace
