// The journal replay, the Sent queue and folder operations on a JMAP account
// through Cyrus: flags, moves, uploads and new mailboxes reach the server;
// a deletion cannot, and its marker stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/world_test.h"
#include "support/run_host.h"
#include "store/mail_pending.h"
#include "sync/jmap_peers.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"
#include "sync/mail_imap_visit.h"
#include "sync/touch_watch.h"
#include "sync/visit_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using jmap_test::World;
using jmap_test::build;

std::set<std::string> files(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

class JmapAccount : public security_test::WorldTest<World, build> {
 protected:
  void SetUp() override {
    security_test::WorldTest<World, build>::SetUp();
    jmap_test::Err err;
    jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
    ASSERT_TRUE(jmap) << err.str();
    link.jmap = jmap.get();
    list = jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)).value_or("");
    ASSERT_FALSE(list.empty()) << err.str();
  }
  std::string folder(const std::string& mailbox) const {
    std::string path = mail_imap::local_path(account_dir, mailbox, '/');
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
    return path;
  }
  // "<id>\t<flags>" lines of the mailbox.
  std::string ids(const std::string& mailbox) {
    jmap_test::Err err;
    EXPECT_EQ(qh_jmap_select(jmap.get(), mailbox.c_str(), err.text, sizeof err.text), 1) << err.str();
    return jmap_test::taken(qh_jmap_ids(jmap.get(), 0, err.text, sizeof err.text)).value_or("<failed>");
  }
  Lines flush(const std::string& mailbox) {
    ids(mailbox);
    mail_imap::flush(link, channel, folder(mailbox), account_dir, mailbox, '/', 0, "Trash");
    return taken();
  }
  Lines taken() {
    return test_support::lines_of(channel.take(1u << 20).lines);
  }
  std::set<std::string> journal(const std::string& mailbox) const {
    return files(mail_imap::local_path(account_dir, mailbox, '/') + std::string(mail_imap::pending_dir));
  }

  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
  std::string account_dir = root.path() + "/J";
  jmap_test::Handle jmap;
  mail_imap::Link link;
  std::string list;
  qh::Channel channel;
};

TEST_F(JmapAccount, MarkersBecomeJmapCalls) {
  // Upload of a message moved in locally, with bare LF line ends.
  std::string inbox = folder("INBOX");
  std::ofstream(inbox + "/cur/800.1.1.quillheron:2,S", std::ios::binary)
      << "From: a@example.org\nSubject: up\nMessage-ID: <up@test>\n\nbody\n";
  mail_pending::note_copy(inbox, "800.1.1.quillheron:2,S");
  EXPECT_EQ(flush("INBOX"), Lines{});
  EXPECT_TRUE(journal("INBOX").empty());
  EXPECT_TRUE(files(inbox + "/cur").empty());
  std::string listed = ids("INBOX");
  ASSERT_NE(listed.find("\tS\n"), std::string::npos) << listed;
  std::string id = listed.substr(0, listed.find('\t'));

  // Its synchronised copy marked unread, then deleted: JMAP cannot delete.
  std::string copy = inbox + "/cur/jmap." + id + ":2,";
  std::ofstream(copy) << "x";
  mail_pending::note_seen(copy, false);
  EXPECT_EQ(flush("INBOX"), Lines{});
  EXPECT_EQ(ids("INBOX"), id + "\t\n");
  mail_pending::note_delete(copy);
  fs::remove(copy);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(flush("INBOX"), Lines{"!\tcannot delete a message through JMAP"});
    EXPECT_EQ(journal("INBOX"), std::set<std::string>{id + ".delete"});
  }
  fs::remove(inbox + std::string(mail_imap::pending_dir) + "/" + id + ".delete");

  // Moved to Archive and read there.
  std::string archive = folder("Archive");
  std::string moved = archive + "/cur/jmap." + id + ":2,";
  std::ofstream(moved) << "x";
  ASSERT_TRUE(mail_pending::note_move(inbox + "/cur/jmap." + id + ":2,", archive));
  fs::rename(moved, moved + "S");
  mail_pending::note_seen(moved + "S", true);
  EXPECT_EQ(flush("INBOX"), Lines{});
  EXPECT_EQ(ids("INBOX"), "");
  EXPECT_EQ(ids("Archive"), id + "\tS\n");
  EXPECT_TRUE(files(archive + "/cur").empty());

  // A new mailbox, made once even when asked twice.
  for (int round = 0; round < 2; ++round) {
    mail_pending::note_make(inbox, "Projekte");
    EXPECT_EQ(flush("INBOX"), Lines{});
    EXPECT_TRUE(journal("INBOX").empty());
  }
  jmap_test::Err err;
  jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text));
  EXPECT_NE(jmap_test::taken(qh_jmap_lsub(jmap.get(), err.text, sizeof err.text)).value_or("").find("Projekte\n"),
            std::string::npos);
}

// Cyrus imported the message but the engine died before the answer came:
// its record of the upload and the marker are left, and the next check
// looks the message up by its Message-ID before it imports anything.
TEST_F(JmapAccount, AnUploadCutOffAfterTheServerTookItIsNotRepeated) {
  struct Case {
    const char* label;
    const char* id;  // the message's Message-ID, if any
    bool other;      // another email of the mailbox has that Message-ID
    bool stored;     // Cyrus had imported the cut-off upload
    std::size_t copies;
  };
  const Case cases[] = {
      {"stored before the engine died", "<cut1@jmap>", false, true, 1},
      {"cut off before the message went out", "<cut2@jmap>", false, false, 1},
      {"stored, beside another email of its Message-ID", "<cut3@jmap>", true, true, 2},
  };
  auto bytes = [](const std::string& subject, const std::string& id) {
    return "From: a@example.org\r\nSubject: " + subject + "\r\n" + (id.empty() ? "" : "Message-ID: " + id + "\r\n") +
           "\r\n" + subject + "\r\n";
  };
  auto import = [&](const std::string& box, const std::string& data) {
    jmap_test::Err err;
    EXPECT_EQ(qh_jmap_append(jmap.get(), box.c_str(), 1, data.data(), data.size(), err.text, sizeof err.text), 1)
        << err.str();
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string box = "Cut" + std::to_string(++n);
    jmap_test::Err err;
    ASSERT_EQ(qh_jmap_create(jmap.get(), box.c_str(), err.text, sizeof err.text), 1) << err.str();
    std::string dir = folder(box);
    std::string name = "910.1." + std::to_string(n) + ".quillheron:2,";
    std::string mine = bytes("mine " + std::to_string(n), c.id);
    std::ofstream(dir + "/cur/" + name, std::ios::binary) << mine;
    mail_pending::note_copy(dir, name);
    if (c.other) import(box, bytes("someone else's", c.id));
    ASSERT_TRUE(mail_imap::upload::note({dir, name, name, box}));
    if (c.stored) import(box, mine);

    EXPECT_EQ(flush(box), Lines{});
    std::string listed = ids(box);
    EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')), c.copies) << listed;
    EXPECT_TRUE(journal(box).empty());
    EXPECT_TRUE(files(dir + std::string(mail_imap::upload::records_dir)).empty());
    EXPECT_TRUE(files(dir + "/cur").empty());
  }
}

// Cyrus keeps one email for the same bytes in one account: the second
// upload of a message into another mailbox is answered "alreadyExists".
// That email then belongs to both mailboxes, and the marker goes.
TEST_F(JmapAccount, TheSameMessageUploadedIntoTwoMailboxesIsInBoth) {
  const std::string data = "From: a@example.org\r\nSubject: twice\r\n\r\nno Message-ID\r\n";
  jmap_test::Err err;
  for (const char* box : {"Twice1", "Twice2"})
    ASSERT_EQ(qh_jmap_create(jmap.get(), box, err.text, sizeof err.text), 1) << err.str();
  int n = 0;
  for (const char* box : {"Twice1", "Twice2"}) {
    SCOPED_TRACE(box);
    std::string dir = folder(box);
    std::string name = "920.1." + std::to_string(++n) + ".quillheron:2,";
    std::ofstream(dir + "/cur/" + name, std::ios::binary) << data;
    mail_pending::note_copy(dir, name);
    EXPECT_EQ(flush(box), Lines{});
    EXPECT_TRUE(journal(box).empty());
    EXPECT_TRUE(files(dir + "/cur").empty());
  }
  std::string first = ids("Twice1");
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_EQ(ids("Twice2"), first);
}

TEST_F(JmapAccount, FolderOperationsAndNoSentUpload) {
  auto fresh = [&] {
    jmap_test::Err err;
    list = jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)).value_or("");
    return list;
  };
  auto op = [&](const char* word, const char* place, const char* name) {
    mail_imap::server_op(link, channel, {word, place, name}, account_dir, fresh(), "Trash");
    return taken();
  };
  EXPECT_EQ(op("CREATE", "", "Neu"), Lines{"*\tNeu"});
  EXPECT_NE(fresh().find("\tNeu\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(account_dir + "/Neu/cur"));
  EXPECT_EQ(op("RENAME", "Neu", "Grüße"), Lines{"*\tGrüße"});
  EXPECT_EQ(fresh().find("\tNeu\n"), std::string::npos);
  EXPECT_NE(list.find("\tGrüße\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(account_dir + "/Grüße/cur"));
  EXPECT_FALSE(fs::exists(account_dir + "/Neu"));
  EXPECT_EQ(op("DELETE", "Grüße", ""), Lines{});
  EXPECT_EQ(fresh().find("\tGrüße\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(account_dir + "/Grüße"));

  mail_imap::queue_sent("J", "From: a@example.org\r\n\r\nsent\r\n", "900.1.1.quillheron");
  mail_imap::flush_sent(link, channel, account_dir, "Sent");
  EXPECT_EQ(taken(), Lines{});
  EXPECT_EQ(files(account_dir + std::string(mail_imap::pending_dir)).size(), 1u);
}

// A message deleted here cannot be deleted through JMAP, so its marker stays
// for good; the folder holding it is renamed or moved all the same: the
// email keeps its id whatever its mailbox is called, and the journal goes
// along with the folder.
TEST_F(JmapAccount, AFolderHoldingADeletionJmapCannotMakeIsRenamedAndMoved) {
  jmap_test::Err err;
  for (const char* box : {"Binned", "Parent"})
    ASSERT_EQ(qh_jmap_create(jmap.get(), box, err.text, sizeof err.text), 1) << err.str();
  const std::string data = "From: a@example.org\r\nSubject: binned\r\nMessage-ID: <binned@test>\r\n\r\nbody\r\n";
  ASSERT_EQ(qh_jmap_append(jmap.get(), "Binned", 1, data.data(), data.size(), err.text, sizeof err.text), 1)
      << err.str();
  std::string listed = ids("Binned");
  ASSERT_NE(listed.find('\t'), std::string::npos) << listed;
  const std::string id = listed.substr(0, listed.find('\t'));
  const std::string copy = folder("Binned") + "/cur/jmap." + id + ":2,S";
  std::ofstream(copy) << data;
  mail_pending::note_delete(copy);
  fs::remove(copy);
  const std::set<std::string> owed{id + ".delete"};
  ASSERT_EQ(journal("Binned"), owed);

  struct Step {
    const char* word;
    const char* place;
    const char* name;
    const char* now;  // the mailbox it is afterwards
  };
  for (const Step& step : {Step{"RENAME", "Binned", "Binned2", "Binned2"},
                           Step{"MOVE", "Binned2", "Parent", "Parent/Binned2"}}) {
    SCOPED_TRACE(step.word);
    list = jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)).value_or("");
    mail_imap::server_op(link, channel, {step.word, step.place, step.name}, account_dir, list, "Trash");
    EXPECT_EQ(taken(), Lines{std::string("*\t") + step.now});
    EXPECT_EQ(ids(step.now), listed);
    EXPECT_EQ(journal(step.now), owed);
  }
}

// A folder operation killed once the server had renamed the mailbox, before
// the local tree followed (its record left as it is at that moment): the
// next check gives the folder its new name with its journal, and the read
// mark made in it reaches the server.
TEST_F(JmapAccount, ARenameCutOffAfterTheServerMadeItIsFinishedWithTheJournal) {
  jmap_test::Err err;
  ASSERT_EQ(qh_jmap_create(jmap.get(), "Halfway", err.text, sizeof err.text), 1) << err.str();
  ASSERT_EQ(qh_jmap_subscribe(jmap.get(), "Halfway", 1, err.text, sizeof err.text), 1) << err.str();
  const std::string data = "From: a@example.org\r\nSubject: cut\r\nMessage-ID: <cut@test>\r\n\r\nbody\r\n";
  ASSERT_EQ(qh_jmap_append(jmap.get(), "Halfway", 0, data.data(), data.size(), err.text, sizeof err.text), 1)
      << err.str();
  const std::string listed = ids("Halfway");
  const std::string id = listed.substr(0, listed.find('\t'));
  const std::string read = folder("Halfway") + "/cur/jmap." + id + ":2,S";
  std::ofstream(read) << data;
  mail_pending::note_seen(read, true);
  ASSERT_EQ(journal("Halfway"), std::set<std::string>{id + ".seen"});

  std::ofstream(account_dir + "/.quillheron-renaming") << "Halfway\nRenamed";
  ASSERT_EQ(qh_jmap_rename(jmap.get(), "Halfway", "Renamed", err.text, sizeof err.text), 1) << err.str();

  visit_test::Account a;
  a.personality = "J";
  a.server = w.cyrus->server();
  a.security = "3";
  a.user = jmap_test::kUser;
  a.password = jmap_test::kPass;
  Lines lines = visit_test::run(a.line());
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
  EXPECT_EQ(ids("Renamed"), id + "\tS\n");
  EXPECT_FALSE(fs::exists(account_dir + "/Halfway"));
  EXPECT_EQ(files(account_dir + "/Renamed/cur"), std::set<std::string>{"jmap." + id + ":2,S"})
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(account_dir + "/.quillheron-renaming"));
}

// The user reads the moved copy just as the replay of its move acts on it:
// the read mark reaches the server and no copy stays behind.
TEST_F(JmapAccount, AMessageReadWhileItsMoveIsReplayedKeepsItsReadMark) {
  jmap_test::Err err;
  ASSERT_EQ(qh_jmap_create(jmap.get(), "Shelf", err.text, sizeof err.text), 1) << err.str();
  std::string inbox = folder("INBOX"), shelf = folder("Shelf");
  std::string before = ids("INBOX");
  std::ofstream(inbox + "/cur/920.1.1.quillheron:2,", std::ios::binary)
      << "From: a@example.org\r\nSubject: read on the way\r\nMessage-ID: <race@test>\r\n\r\nbody\r\n";
  mail_pending::note_copy(inbox, "920.1.1.quillheron:2,");
  ASSERT_EQ(flush("INBOX"), Lines{});
  std::string id, after = ids("INBOX");
  for (std::string_view rest = after; !rest.empty(); rest.remove_prefix(rest.find('\n') + 1)) {
    std::string line(rest.substr(0, rest.find('\n')));
    if (before.find(line.substr(0, line.find('\t')) + "\t") == std::string::npos) id = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(id.empty());
  std::string copy = inbox + "/cur/jmap." + id + ":2,";
  std::ofstream(copy) << "x";
  mail_pending::note_seen(copy, false);
  ASSERT_EQ(flush("INBOX"), Lines{});

  std::string moved = shelf + "/cur/jmap." + id + ":2,";
  fs::rename(copy, moved);
  ASSERT_TRUE(mail_pending::note_move(copy, shelf));
  touch_watch::arm(moved, [&] {
    fs::rename(moved, moved + "S");
    mail_pending::note_seen(moved + "S", true);
  });
  EXPECT_EQ(flush("INBOX"), Lines{});
  EXPECT_TRUE(touch_watch::fired()) << "the replay never acted on the copy";
  EXPECT_EQ(ids("Shelf"), id + "\tS\n");
  EXPECT_TRUE(journal("INBOX").empty());
  EXPECT_TRUE(files(shelf + "/cur").empty());
  EXPECT_TRUE(files(shelf + "/tmp").empty());
}

// An email archived into a Local folder stays in its mailbox on the server:
// the next check leaves it out of the mirror, and brought back it is that
// email again, not an upload.
TEST_F(JmapAccount, AnEmailArchivedIntoALocalFolderStaysOutAndComesBackAsItself) {
  jmap_test::Err err;
  ASSERT_EQ(qh_jmap_create(jmap.get(), "Kept", err.text, sizeof err.text), 1) << err.str();
  std::string kept = folder("Kept");
  std::string local = root.path() + "/Local/Archive";
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(local + sub);
  std::ofstream(kept + "/cur/930.1.1.quillheron:2,S", std::ios::binary)
      << "From: a@example.org\r\nSubject: archived\r\nMessage-ID: <archived@test>\r\n\r\nbody\r\n";
  mail_pending::note_copy(kept, "930.1.1.quillheron:2,S");
  ASSERT_EQ(flush("Kept"), Lines{});
  std::string listed = ids("Kept");
  std::string id = listed.substr(0, listed.find('\t'));
  ASSERT_EQ(listed, id + "\tS\n");
  mail_imap::Mailbox box;
  box.personality = "J";
  box.account_dir = account_dir;
  box.name = "Kept";
  auto copy = [&] {
    mail_imap::copy_mailbox(link, channel, box);
    return taken();
  };
  copy();
  const std::string name = "jmap." + id + ":2,S";
  ASSERT_EQ(files(kept + "/cur"), std::set<std::string>{name});

  fs::rename(kept + "/cur/" + name, local + "/cur/" + name);
  ASSERT_TRUE(mail_pending::note_move(kept + "/cur/" + name, local));
  EXPECT_EQ(flush("Kept"), Lines{});
  EXPECT_EQ(copy(), Lines{"+\tJ\tKept\t0"});
  EXPECT_TRUE(files(kept + "/cur").empty());

  fs::rename(local + "/cur/" + name, kept + "/cur/" + name);
  ASSERT_TRUE(mail_pending::note_move(local + "/cur/" + name, kept));
  EXPECT_EQ(flush("Kept"), Lines{});
  EXPECT_EQ(ids("Kept"), listed);
  copy();
  EXPECT_EQ(files(kept + "/cur"), std::set<std::string>{name});
  EXPECT_TRUE(journal("Kept").empty());
}

// An email archived into a Local folder (a check between) comes back, home or
// into another mailbox, after another client destroyed it or while it is
// still there. The record is only a belief, settled by the next check's
// list: still listed, it is that email (moved when it came into another
// mailbox); gone, the local file is the only copy and goes up. It ends once
// on the server, where the user put it, and once here, with no line.
TEST_F(JmapAccount, AnArchivedEmailBroughtBackIsKeptWhateverTheServerDidMeanwhile) {
  struct Case {
    const char* label;
    bool destroyed;  // by another client while it lay in the Local folder
    bool into_other;
  };
  const Case cases[] = {
      {"destroyed elsewhere, brought back home", true, false},
      {"destroyed elsewhere, brought into another mailbox", true, true},
      {"still on the server, brought back home", false, false},
      {"still on the server, brought into another mailbox", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string home = "Back" + std::to_string(++n), other = "BackTo" + std::to_string(n);
    jmap_test::Err err;
    for (const std::string& mailbox : {home, other})
      ASSERT_EQ(qh_jmap_create(jmap.get(), mailbox.c_str(), err.text, sizeof err.text), 1) << err.str();
    ASSERT_TRUE(jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
    std::string shelf = root.path() + "/Local/BackShelf" + std::to_string(n);
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(shelf + sub);
    std::string subject = "brought back " + std::to_string(n);
    std::ofstream(folder(home) + "/cur/931.1.1.quillheron:2,S", std::ios::binary)
        << "From: a@example.org\r\nSubject: " << subject << "\r\nMessage-ID: <back" << n << "@test>\r\n\r\nbody\r\n";
    mail_pending::note_copy(folder(home), "931.1.1.quillheron:2,S");
    ASSERT_EQ(flush(home), Lines{});
    std::string listed = ids(home);
    std::string id = listed.substr(0, listed.find('\t'));
    auto copy = [&](const std::string& mailbox) {
      mail_imap::Mailbox box;
      box.personality = "J";
      box.account_dir = account_dir;
      box.name = mailbox;
      mail_imap::copy_mailbox(link, channel, box);
      return taken();
    };
    copy(home);
    const std::string name = "jmap." + id + ":2,S";
    ASSERT_EQ(files(folder(home) + "/cur"), std::set<std::string>{name});
    fs::rename(folder(home) + "/cur/" + name, shelf + "/cur/" + name);
    ASSERT_TRUE(mail_pending::note_move(folder(home) + "/cur/" + name, shelf));
    EXPECT_EQ(flush(home), Lines{});
    copy(home);
    if (c.destroyed) {
      ASSERT_TRUE(jmap_test::admin(*w.cyrus, w.dir.path(), {"destroy", id}));
    }
    std::string end = c.into_other ? other : home, left = c.into_other ? home : other;
    fs::rename(shelf + "/cur/" + name, folder(end) + "/cur/" + name);
    ASSERT_TRUE(mail_pending::note_move(shelf + "/cur/" + name, folder(end)));

    // Two checks: the first settles the record, the second makes what it
    // journalled.
    Lines said;
    for (int check = 0; check < 2; ++check) {
      for (const std::string& mailbox : {home, other}) {
        Lines replayed = flush(mailbox);
        said.insert(said.end(), replayed.begin(), replayed.end());
      }
      for (const std::string& mailbox : {home, other}) copy(mailbox);
    }
    EXPECT_FALSE(visit_test::any_starting(said, "!")) << ::testing::PrintToString(said);
    EXPECT_EQ(jmap_test::admin(*w.cyrus, w.dir.path(), {"subjects", end}), subject + "\n");
    EXPECT_EQ(jmap_test::admin(*w.cyrus, w.dir.path(), {"subjects", left}), "\n");
    EXPECT_EQ(files(folder(end) + "/cur").size(), 1u);
    EXPECT_TRUE(files(folder(left) + "/cur").empty());
    EXPECT_TRUE(journal(home).empty() && journal(other).empty());
    EXPECT_TRUE(mail_pending::archived(folder(home)).empty());
  }
}

}  // namespace
