#include "store/mail_pending.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "text/mail_log.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::FileSizeLimit;
using test_support::ScopedEnv;
using test_support::TempDir;
using Markers = std::map<std::string, std::string>;

// A mail root with a fresh log; markers are read back from the whole tree.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override { mail_log::start(); }

  // A Maildir folder below the mail root.
  std::string folder(const std::string& relative) {
    std::string path = root + "/" + relative;
    for (const char* part : {"/cur", "/new", "/tmp"}) fs::create_directories(path + part);
    return path;
  }

  void put(const std::string& folder, const std::string& file, const std::string& content) {
    fs::create_directories(folder + std::string(mail_pending::pending));
    std::ofstream(folder + std::string(mail_pending::pending) + "/" + file, std::ios::binary) << content;
  }

  // Every marker under the root, keyed by folder (relative to the root), "/"
  // and file name.
  Markers markers() const {
    Markers found;
    std::error_code ec;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      fs::path path = entry.path();
      if (!entry.is_regular_file() || path.parent_path().filename() != ".quillheron-pending") continue;
      std::string folder = fs::relative(path.parent_path().parent_path(), root).string();
      found[folder + "/" + path.filename().string()] = read_file(path.string());
    }
    return found;
  }

  // Files left in any tmp directory under the root.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().parent_path().filename() == "tmp")
        found.push_back(entry.path().string());
    return found;
  }

  // The logged messages since SetUp, without their time.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir / "log/quillheron.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf - start);
      if (line.size() > 20 && line.substr(20) != "---- start") lines.push_back(line.substr(20));
      start = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
  }

  TempDir dir;
  std::string root = dir / "Mail";
  ScopedEnv mail{"QUILLHERON_MAIL", root.c_str()};
  ScopedEnv log{"QUILLHERON_LOG", (dir / "log").c_str()};
};

TEST(JournalNames, ServerIdentityBaseNameAndFolder) {
  struct {
    std::string name, id, base;
  } names[] = {
      {"imap.7.42:2,S", "42", "imap.7.42"},
      {"imap.7.42", "42", "imap.7.42"},
      {"imap.1.2.3:2,", "3", "imap.1.2.3"},
      {"imap.42:2,S", "", "imap.42"},  // no UIDVALIDITY
      {"imap.7.:2,", "", "imap.7."},
      {"jmap.Mf00d:2,RS", "Mf00d", "jmap.Mf00d"},
      {"jmap.a.b:2,", "", "jmap.a.b"},
      {"jmap", "", "jmap"},
      {"imap.", "", "imap."},
      {"1700000000.123.4.quillheron:2,S", "", "1700000000.123.4.quillheron"},
      {"x:2,imap.7.42", "", "x"},
      {"imap.7.42:2,S:2,T", "42", "imap.7.42"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(mail_pending::uid_of(c.name), c.id) << c.name;
    EXPECT_EQ(mail_pending::base_of(c.name), c.base) << c.name;
  }
  EXPECT_EQ(mail_pending::box_of("/m/Work/A/cur/imap.7.42:2,S"), "/m/Work/A");
  EXPECT_EQ(mail_pending::box_of("/m/Work/A.sbd/B/new/x"), "/m/Work/A.sbd/B");
  EXPECT_EQ(mail_pending::box_of("cur/x"), "");
  EXPECT_EQ(mail_pending::box_of("x"), "");
  EXPECT_TRUE(mail_pending::starts("/m/Work", "/m/"));
  EXPECT_FALSE(mail_pending::starts("/m", "/m/"));
}

TEST_F(Journal, AccountOfIsTheFirstComponentBelowTheRoot) {
  EXPECT_EQ(mail_pending::account_of(root + "/Work/A.sbd/B/cur/x"), root + "/Work");
  EXPECT_EQ(mail_pending::account_of(root + "/Work"), root + "/Work");
}

TEST_F(Journal, ReadThenUnreadLeavesOnlyUnseen) {
  std::string a = folder("Work/A");
  mail_pending::note_seen(a + "/cur/imap.7.42:2,S", true);
  mail_pending::note_seen(a + "/cur/jmap.Mx:2,S", true);
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.seen", "imap.7.42"}, {"Work/A/Mx.seen", "jmap.Mx"}}));
  mail_pending::note_seen(a + "/cur/imap.7.42:2,", false);
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.unseen", "imap.7.42"}, {"Work/A/Mx.seen", "jmap.Mx"}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Journal, NothingIsJournalledOutsideAccountsOrWithoutServerIdentity) {
  std::string work = folder("Work/A");
  std::string local = folder("Local/INBOX");
  std::string beside = dir / "Mail2/Work/A";  // shares the root's bytes, not its directory
  folder("Local/Trash");
  struct {
    std::string path;
    std::string to;
  } cases[] = {
      {local + "/cur/imap.7.42:2,S", root + "/Local/Trash"},
      {work + "/cur/1700000000.1.1.quillheron:2,S", work + ".sbd/B"},
      {beside + "/cur/imap.7.42:2,S", beside + ".sbd/B"},
  };
  for (const auto& c : cases) {
    mail_pending::note_seen(c.path, true);
    EXPECT_TRUE(mail_pending::note_move(c.path, c.to));
    mail_pending::note_delete(c.path);
  }
  mail_pending::note_make(local, "Archive");
  mail_pending::note_make(work, "");
  mail_pending::note_copy(local, "1700000000.1.1.quillheron:2,S");
  EXPECT_EQ(markers(), Markers{});
  EXPECT_FALSE(fs::exists(beside + std::string(mail_pending::pending)));
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Journal, MovesWithinAnAccountKeepOneMoveInTheOrigin) {
  std::string a = folder("Work/A"), b = folder("Work/B"), c = folder("Work/A.sbd/C");
  mail_pending::note_seen(a + "/cur/imap.7.42:2,S", true);
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b));
  // The user's mark stays, to go before the move.
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", b + "\nimap.7.42"}, {"Work/A/42.seen", "imap.7.42"}}));
  EXPECT_TRUE(mail_pending::note_move(b + "/cur/imap.7.42:2,S", c));
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", c + "\nimap.7.42"}, {"Work/A/42.seen", "imap.7.42"}}));
  // Home again: the user's mark goes to the server, and nothing else.
  EXPECT_TRUE(mail_pending::note_move(c + "/cur/imap.7.42:2,S", a));
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.seen", "imap.7.42"}}));
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.43:2,S", b));
  EXPECT_TRUE(mail_pending::note_move(b + "/cur/imap.7.43:2,S", a));
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.seen", "imap.7.42"}}));
}

TEST_F(Journal, FlagOfAMovingMessageGoesWithIt) {
  std::string a = folder("Work/A"), b = folder("Work/B");
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b));
  mail_pending::note_seen(b + "/cur/imap.7.42:2,", false);
  // Journalled where the server holds the message, to go before the move.
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", b + "\nimap.7.42"}, {"Work/A/42.unseen", "imap.7.42"}}));
  EXPECT_EQ(logged(), std::vector<std::string>{"pending: " + b + "/cur/imap.7.42:2, is still moving, its flag goes with it"});
}

TEST_F(Journal, UploadFollowsAMessageFromTheLocalTree) {
  std::string local = folder("Local/INBOX"), trash = folder("Local/Trash");
  std::string a = folder("Work/A"), b = folder("Work/B");
  const std::string name = "1700000000.1.1.quillheron:2,S";
  EXPECT_TRUE(mail_pending::note_move(local + "/cur/" + name, a));
  EXPECT_EQ(markers(), (Markers{{"Work/A/" + name + ".append", name}}));
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/" + name, b));
  EXPECT_EQ(markers(), (Markers{{"Work/B/" + name + ".append", name}}));
  EXPECT_TRUE(mail_pending::note_move(b + "/cur/" + name, trash));
  EXPECT_EQ(markers(), Markers{});
}

TEST_F(Journal, MoveOutOfAnAccountJournalsTheMoveAndAnyUpload) {
  struct {
    std::string to;
    bool upload;
  } cases[] = {{"Home/INBOX", true}, {"Local/Trash", false}, {"Local/Archive", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string a = folder("Work/A"), to = folder(c.to);
    EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", to));
    Markers expected{{"Work/A/42.move", to + "\nimap.7.42"}};
    if (c.upload) expected[c.to + "/imap.7.42:2,S.append"] = "imap.7.42:2,S";
    EXPECT_EQ(markers(), expected);
    fs::remove_all(root);
  }
}

TEST_F(Journal, DeleteReplacesTheMessagesOtherMarkers) {
  std::string a = folder("Work/A");
  for (const char* op : {"seen", "unseen", "move", "delete"}) put(a, std::string("42.") + op, "old");
  put(a, "43.seen", "imap.7.43");
  mail_pending::note_delete(a + "/cur/imap.7.42:2,S");
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.delete", "imap.7.42"}, {"Work/A/43.seen", "imap.7.43"}}));
  EXPECT_EQ(logged(), std::vector<std::string>{"pending: delete 42 in " + a});
}

TEST_F(Journal, NoteCopyQueuesAnUpload) {
  std::string sent = folder("Work/Sent");
  mail_pending::note_copy(sent, "1700000000.1.2.quillheron:2,S");
  EXPECT_EQ(markers(), (Markers{{"Work/Sent/1700000000.1.2.quillheron:2,S.append", "1700000000.1.2.quillheron:2,S"}}));
}

TEST_F(Journal, OriginIsTheFirstFolderWhoseMoveNamesTheBaseNameAndTheFolder) {
  std::string account = root + "/Work";
  std::string a = folder("Work/A"), sub = folder("Work/A.sbd/Sub"), b = folder("Work/B");
  put(a, "42.move", b + "\nimap.7.43");       // another message
  put(a, "41.move", b + " imap.7.42");        // no LF
  put(a, "42.moved", b + "\nimap.7.42");      // not a move
  put(a + "/cur", "42.move", b + "\nimap.7.42");  // inside cur: never looked at
  EXPECT_EQ(mail_pending::origin_of(account, "imap.7.42", b), "");
  put(sub, "42.move", b + "\nimap.7.42");
  EXPECT_EQ(mail_pending::origin_of(account, "imap.7.42", b), sub);
  EXPECT_EQ(mail_pending::origin_of(account, "imap.7.4", b), "");
  // The same base name in another folder is another message.
  EXPECT_EQ(mail_pending::origin_of(account, "imap.7.42", a), "");
  EXPECT_EQ(mail_pending::origin_of(account, "imap.7.42", b + "/"), "");
  EXPECT_EQ(mail_pending::origin_of(root + "/Gone", "imap.7.42", b), "");
}

// A journal that cannot be made costs the marker, not the caller's change.
TEST_F(Journal, UnwritableJournalLogsOneErrorPerOperation) {
  std::string a = folder("Work/A"), b = folder("Work/B"), home = folder("Home/INBOX"), local = folder("Local/INBOX");
  for (const std::string& blocked : {a, home}) std::ofstream(blocked + std::string(mail_pending::pending)) << "";
  std::vector<std::function<void()>> operations = {
      [&] { mail_pending::note_seen(a + "/cur/imap.7.42:2,S", true); },
      [&] { mail_pending::note_delete(a + "/cur/imap.7.42:2,S"); },
      [&] { EXPECT_FALSE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b)); },
      [&] { EXPECT_FALSE(mail_pending::note_move(local + "/cur/x:2,", home)); },
      [&] { mail_pending::note_make(a, "Archive"); },
      [&] { mail_pending::note_copy(a, "x:2,S"); },
  };
  std::size_t before = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    operations[i]();
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), before + 1) << "operation " << i;
    EXPECT_EQ(lines.back().rfind("ERR pending: cannot create " + (i == 3 ? home : a), 0), 0u) << lines.back();
    before = lines.size();
  }
  EXPECT_EQ(markers(), Markers{});
}

// The markers of a move are in place, and held, while its file moves: a check
// meeting one then leaves it for the next; while the host moves the message
// on, the marker also says where the file still lies. A file that does not
// move leaves the journal as it was.
TEST_F(Journal, AMoveIsJournalledBeforeItsFileMovesAndTakenBackWhenItDoesNot) {
  std::string a = folder("Work/A"), b = folder("Work/B"), c = folder("Work/C"), local = folder("Local/INBOX");
  const std::string marker = a + std::string(mail_pending::pending) + "/42.move";
  const std::string name = "1700000000.1.1.quillheron:2,";
  const std::string upload = b + std::string(mail_pending::pending) + "/" + name + ".append";
  struct Step {
    const char* label;
    std::string from, to, name, held;
    Markers during;  // what a check would see while the file moves
  } steps[] = {
      {"a move within the account", a, b, "imap.7.42:2,S", marker, {{"Work/A/42.move", b + "\nimap.7.42"}}},
      {"moved on", b, c, "imap.7.42:2,S", marker,
       {{"Work/A/42.move", c + "\nimap.7.42\n" + b + "\nimap.7.42"}}},
      {"an upload", local, b, name, upload, {{"Work/A/42.move", c + "\nimap.7.42"}, {"Work/B/" + name + ".append", name}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    Markers before = markers();
    EXPECT_FALSE(mail_pending::note_move(step.from + "/cur/" + step.name, step.to, {}, [&] {
      EXPECT_TRUE(mail_pending::being_written(step.held));
      return false;
    }));
    EXPECT_EQ(markers(), before);
    bool moving = false;
    Markers seen;
    EXPECT_TRUE(mail_pending::note_move(step.from + "/cur/" + step.name, step.to, {}, [&] {
      moving = mail_pending::being_written(step.held);
      seen = markers();
      return true;
    }));
    EXPECT_TRUE(moving);
    EXPECT_EQ(seen, step.during);
    EXPECT_FALSE(mail_pending::being_written(step.held));
  }
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", c + "\nimap.7.42"}, {"Work/B/" + name + ".append", name}}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Two engines on one mail root move one message at once, into two folders:
// one move is made, and the journal says where the file went.
TEST_F(Journal, TwoMovesOfOneMessageAtOnceJournalTheOneMade) {
  std::string a = folder("Work/A"), b = folder("Work/B"), c = folder("Work/C");
  const std::string origin = a + "/cur/imap.7.42:2,";
  std::ofstream(origin) << "message";
  auto mover = [&](const std::string& to) {
    return [&origin, to] {
      std::error_code ec;
      fs::rename(origin, to + "/cur/imap.7.42:2,", ec);
      return !ec;
    };
  };
  bool inner = true;
  bool outer = mail_pending::note_move(origin, b, {}, [&] {
    inner = mail_pending::note_move(origin, c, {}, mover(c));
    return mover(b)();
  });
  EXPECT_NE(inner, outer);
  std::string there = fs::exists(b + "/cur/imap.7.42:2,") ? b : c;
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", there + "\nimap.7.42"}}));
}

// The record of messages moved out of the account: one file per synchronised
// name, found from the account, never through a link.
TEST_F(Journal, TheRecordOfMessagesMovedOutHoldsSynchronisedNamesOnly) {
  std::string a = folder("Work/A"), b = folder("Work/A.sbd/B"), linked = folder("Work/L");
  const std::string account = root + "/Work";
  for (const char* base : {"imap.7.42", "jmap.M1", "1700000000.1.1.quillheron", "imap.7.42:2,S"})
    EXPECT_TRUE(mail_pending::note_archived(b, base)) << base;
  std::vector<std::string> held = mail_pending::archived(b);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"imap.7.42", "jmap.M1"}));
  EXPECT_EQ(mail_pending::archived_folder(account, "imap.7.42"), b);
  EXPECT_EQ(mail_pending::archived_folder(account, "imap.7.43"), "");
  mail_pending::forget_archived(b, "imap.7.42");
  EXPECT_EQ(mail_pending::archived(b), std::vector<std::string>{"jmap.M1"});
  EXPECT_EQ(mail_pending::archived(a), std::vector<std::string>{});

  // A link in the record's place is never followed, and says so.
  fs::create_symlink(b + std::string(mail_pending::archived_dir), linked + std::string(mail_pending::archived_dir));
  EXPECT_FALSE(mail_pending::note_archived(linked, "imap.7.44"));
  EXPECT_EQ(mail_pending::archived(linked), std::vector<std::string>{});
  EXPECT_EQ(mail_pending::archived(b), std::vector<std::string>{"jmap.M1"});
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERR pending: cannot create " + linked, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ERR pending: " + linked + std::string(mail_pending::archived_dir) + " is not a directory: not used");
}

// ---- Faults of the plain design, each mended ----

// The worker must never meet a marker without all of its content.
TEST_F(Journal, ShortWriteLeavesNoMarkerAndNoTemporaryFile) {
  std::string a = folder("Work/A"), far = folder("Work/" + std::string(240, 'x'));
  {
    FileSizeLimit limit(200);  // below the marker's content, above the log's next line
    EXPECT_FALSE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", far));
  }
  EXPECT_EQ(markers(), Markers{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(logged(), std::vector<std::string>{"ERR pending: cannot write 42.move"});
}

// On the server the message is still in the folder it is moving from; its
// id in the destination names another message.
TEST_F(Journal, DeletingAMovingMessageDeletesItWhereTheServerHoldsIt) {
  std::string a = folder("Work/A"), b = folder("Work/B");
  put(b, "42.seen", "imap.9.42");  // B's own message 42
  mail_pending::note_seen(a + "/cur/imap.7.42:2,", false);
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,", b));
  mail_pending::note_delete(b + "/cur/imap.7.42:2,");
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.delete", "imap.7.42"}, {"Work/B/42.seen", "imap.9.42"}}));
  EXPECT_EQ(logged(), std::vector<std::string>{"pending: delete 42 in " + a});
}

TEST_F(Journal, PendingUploadSurvivesAReadMark) {
  std::string local = folder("Local/INBOX"), a = folder("Work/A"), b = folder("Work/B");
  EXPECT_TRUE(mail_pending::note_move(local + "/cur/1700000000.1.1.quillheron:2,", a));
  mail_pending::note_seen(a + "/cur/1700000000.1.1.quillheron:2,S", true);
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/1700000000.1.1.quillheron:2,S", b));
  EXPECT_EQ(markers(),
            (Markers{{"Work/B/1700000000.1.1.quillheron:2,S.append", "1700000000.1.1.quillheron:2,S"}}));
}

// A message that came from another account keeps its old server name; in its
// new folder that id belongs to some other message.
TEST_F(Journal, MessageAwaitingUploadGetsNoServerChanges) {
  std::string a = folder("Work/A"), home = folder("Home/INBOX");
  EXPECT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,", home));
  Markers moved{{"Work/A/42.move", home + "\nimap.7.42"}};
  mail_pending::note_seen(home + "/cur/imap.7.42:2,S", true);
  Markers expected = moved;
  expected["Home/INBOX/imap.7.42:2,.append"] = "imap.7.42:2,";
  EXPECT_EQ(markers(), expected);
  mail_pending::note_delete(home + "/cur/imap.7.42:2,S");
  EXPECT_EQ(markers(), moved);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Journal, NewFolderNameNeverBecomesAPath) {
  std::string a = folder("Work/A");
  struct {
    std::string name, file;
  } cases[] = {
      {"Archive", "Archive.mkdir"},
      {"Projects/2026", "Projects%2F2026.mkdir"},
      {"../../../escape", "%2E.%2F..%2F..%2Fescape.mkdir"},
      {".hidden", "%2Ehidden.mkdir"},
      {"100%", "100%25.mkdir"},
      {std::string("a\0b", 3), "a%00b.mkdir"},
      {"R&AOk-sum&AOk-", "R&AOk-sum&AOk-.mkdir"},
  };
  Markers expected;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    mail_pending::note_make(a, c.name);
    expected["Work/A/" + c.file] = c.name;
    lines.push_back("pending: mkdir " + c.name + " in " + a);
  }
  EXPECT_EQ(markers(), expected);
  EXPECT_EQ(logged(), lines);
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.path().filename().string().find("escape") != std::string::npos) entries.push_back(entry.path().string());
  EXPECT_EQ(entries.size(), 1u);
}

// Base names are unique only within one folder: two mailboxes may share a
// UIDVALIDITY, and one JMAP email may lie in two mailboxes. A ".move" of A's
// message into B is about the copy that now lies in B, never about C's copy
// of the same base name, which the server holds in C.
TEST_F(Journal, AMoveBelongsOnlyToTheCopyInItsDestination) {
  enum Op { kDelete, kDeleteInBatch, kUnread, kMove };
  struct Marker {
    const char* folder;
    const char* op;
    const char* to;  // a ".move"'s destination; null: the content is the base name
  };
  struct Case {
    const char* name;
    Op op;
    const char* at;  // the folder of the copy acted on
    const char* to;  // for a move
    std::vector<Marker> after;
    const char* deleted_in;  // the folder the deletion is logged in
    bool moving;             // logged as still moving
  } cases[] = {
      {"delete C's copy", kDelete, "C", nullptr, {{"A", "move", "B"}, {"C", "delete", nullptr}}, "C", false},
      {"delete C's copy with others", kDeleteInBatch, "C", nullptr, {{"A", "move", "B"}, {"C", "delete", nullptr}},
       "C", false},
      {"mark C's copy unread", kUnread, "C", nullptr, {{"A", "move", "B"}, {"C", "unseen", nullptr}}, nullptr, false},
      {"move C's copy", kMove, "C", "D", {{"A", "move", "B"}, {"C", "move", "D"}}, nullptr, false},
      {"move C's copy into B as well", kMove, "C", "B", {{"A", "move", "B"}, {"C", "move", "B"}}, nullptr, false},
      {"delete A's copy", kDelete, "B", nullptr, {{"A", "delete", nullptr}}, "A", false},
      {"delete A's copy with others", kDeleteInBatch, "B", nullptr, {{"A", "delete", nullptr}}, "A", false},
      {"mark A's copy unread", kUnread, "B", nullptr, {{"A", "move", "B"}, {"A", "unseen", nullptr}}, nullptr, true},
      {"move A's copy on", kMove, "B", "D", {{"A", "move", "D"}}, nullptr, false},
  };
  for (const std::string base : {"imap.1.42", "jmap.M42"}) {
    std::string id(mail_pending::uid_of(base));
    for (const Case& c : cases) {
      SCOPED_TRACE(base + ": " + c.name);
      fs::remove_all(root);
      auto in = [&](const char* letter) { return root + "/Work/" + letter; };
      for (const char* letter : {"A", "B", "C", "D"}) folder(std::string("Work/") + letter);
      ASSERT_TRUE(mail_pending::note_move(in("A") + "/cur/" + base + ":2,S", in("B")));
      std::size_t before = logged().size();
      std::string path = in(c.at) + "/cur/" + base + (c.op == kUnread ? ":2," : ":2,S");
      if (c.op == kDelete) {
        mail_pending::note_delete(path);
      } else if (c.op == kDeleteInBatch) {
        mail_pending::Deletions journal;
        journal.note(path);
        journal.gone();
      } else if (c.op == kUnread) {
        mail_pending::note_seen(path, false);
      } else {
        EXPECT_TRUE(mail_pending::note_move(path, in(c.to)));
      }
      Markers expected;
      for (const Marker& m : c.after)
        expected[std::string("Work/") + m.folder + "/" + id + "." + m.op] = m.to ? in(m.to) + "\n" + base : base;
      EXPECT_EQ(markers(), expected);
      std::vector<std::string> lines;
      if (c.deleted_in) lines.push_back("pending: delete " + id + " in " + in(c.deleted_in));
      if (c.moving) lines.push_back("pending: " + path + " is still moving, its flag goes with it");
      std::vector<std::string> now = logged();
      EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), lines);
    }
  }
}

// The names and contents of the files in a directory.
Markers files_in(const std::string& directory) {
  Markers found;
  for (const auto& entry : fs::directory_iterator(directory))
    found[entry.path().filename().string()] = read_file(entry.path().string());
  return found;
}

// A link in place of a folder's journal, or of the tmp directory that its
// markers pass through, leads out of the mail root: the journal neither
// writes, removes nor lists anything there, and a write fails as for any
// journal that cannot be made.
TEST_F(Journal, LinksOutOfTheFolderAreNeverFollowed) {
  const std::string outside = dir / "outside";
  const Markers planted{{"42.seen", "imap.7.42"}, {"imap.7.42:2,S.append", "imap.7.42:2,S"}};
  for (const std::string where : {".quillheron-pending", "tmp"}) {
    SCOPED_TRACE(where);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(outside);
    for (const auto& [name, content] : planted) std::ofstream(outside + "/" + name, std::ios::binary) << content;
    std::string a = folder("Work/A"), b = folder("Work/B"), local = folder("Local/INBOX");
    fs::remove_all(a + "/" + where);
    fs::create_directory_symlink(outside, a + "/" + where);
    std::size_t before = logged().size();

    mail_pending::note_seen(a + "/cur/imap.7.42:2,", false);
    mail_pending::note_delete(a + "/cur/imap.7.42:2,S");
    EXPECT_FALSE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b));
    EXPECT_FALSE(mail_pending::note_move(local + "/cur/x:2,", a));
    mail_pending::note_make(a, "Archive");
    mail_pending::note_copy(a, "y:2,S");

    EXPECT_EQ(files_in(outside), planted);
    EXPECT_EQ(markers(), Markers{});
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), before + 6);
    for (std::size_t i = before; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], "ERR pending: cannot create " + a + "/" + where + ": Not a directory");
  }
}

// Deletions lists the journals once, at its first server message, while the
// worker may replay markers meanwhile: each case ends as note_delete called
// for each message would end, with what the worker took after the listing
// gone.
TEST_F(Journal, DeletionsEndAsNoteDeleteWould) {
  struct Case {
    const char* name;
    Markers before;    // relative to the root
    Markers replayed;  // taken by the worker after the first deletion
    Markers after;
  };
  std::string a = root + "/Work/A", b = root + "/Work/B";
  Case cases[] = {
      {"plain", {}, {}, {{"Work/B/1.delete", "imap.7.1"}, {"Work/B/42.delete", "imap.7.42"}}},
      {"waiting for its upload",
       {{"Work/B/imap.7.42:2,.append", "imap.7.42:2,"}},
       {},
       {{"Work/B/1.delete", "imap.7.1"}}},
      {"uploaded after the listing",
       {{"Work/B/imap.7.42:2,.append", "imap.7.42:2,"}},
       {{"Work/B/imap.7.42:2,.append", ""}},
       {{"Work/B/1.delete", "imap.7.1"}, {"Work/B/42.delete", "imap.7.42"}}},
      {"still moving",
       {{"Work/A/42.move", b + "\nimap.7.42"}, {"Work/A/42.seen", "imap.7.42"}},
       {},
       {{"Work/B/1.delete", "imap.7.1"}, {"Work/A/42.delete", "imap.7.42"}}},
      {"moved after the listing",
       {{"Work/A/42.move", b + "\nimap.7.42"}},
       {{"Work/A/42.move", ""}},
       {{"Work/B/1.delete", "imap.7.1"}, {"Work/B/42.delete", "imap.7.42"}}},
      {"its move marker now names another message",
       {{"Work/A/42.move", b + "\nimap.7.42"}},
       {{"Work/A/42.move", b + "\nimap.7.99"}},
       {{"Work/B/1.delete", "imap.7.1"}, {"Work/B/42.delete", "imap.7.42"}, {"Work/A/42.move", b + "\nimap.7.99"}}},
  };
  const std::string paths[] = {b + "/cur/imap.7.1:2,S", b + "/cur/imap.7.42:2,S"};
  for (const Case& c : cases) {
    for (bool batch : {false, true}) {
      fs::remove_all(root);
      folder("Work/A");
      folder("Work/B");
      for (const auto& [where, content] : c.before) {
        std::size_t slash = where.rfind('/');
        put(root + "/" + where.substr(0, slash), where.substr(slash + 1), content);
      }
      auto replay = [&] {
        for (const auto& [where, content] : c.replayed) {
          std::size_t slash = where.rfind('/');
          std::string marker = root + "/" + where.substr(0, slash) + std::string(mail_pending::pending) +
                               where.substr(slash);
          if (content.empty()) fs::remove(marker);
          else put(root + "/" + where.substr(0, slash), where.substr(slash + 1), content);
        }
      };
      if (batch) {
        mail_pending::Deletions journal;
        journal.note(paths[0]);
        journal.gone();
        replay();
        journal.note(paths[1]);
        journal.gone();
      } else {
        mail_pending::note_delete(paths[0]);
        replay();
        mail_pending::note_delete(paths[1]);
      }
      EXPECT_EQ(markers(), c.after) << c.name << (batch ? ", in one Deletions" : ", one by one");
    }
  }
}


// Two mailboxes may share a UIDVALIDITY: a message moved into a folder that
// already holds its base name arrives under a tagged one, which the journal
// reads as the same UID and which no mailbox's own files carry.
TEST_F(Journal, AMovedMessageNeverSharesABaseNameInItsNewFolder) {
  struct Case {
    const char* label;
    std::vector<std::string> held;  // in the target, below it
    std::string name;
    std::string arrives;  // empty: refused
  } cases[] = {
      {"a free name", {"cur/imap.7.421:2,", "cur/imap.70.42:2,"}, "imap.7.42:2,S", "imap.7.42:2,S"},
      {"the target's own UID 42", {"cur/imap.7.42:2,"}, "imap.7.42:2,S", "imap.7-1.42:2,S"},
      {"tags taken too", {"cur/imap.7.42:2,", "new/imap.7-1.42:2,F"}, "imap.7.42:2,S", "imap.7-2.42:2,S"},
      {"no flags", {"cur/imap.7.42:2,S"}, "imap.7.42", "imap.7-1.42"},
      {"a tag goes where the plain name is free", {"cur/imap.7-1.42:2,"}, "imap.7-1.42:2,S", "imap.7.42:2,S"},
      {"a tag kept where it is not", {"cur/imap.7.42:2,"}, "imap.7-1.42:2,S", "imap.7-1.42:2,S"},
      {"one JMAP email twice", {"cur/jmap.M42:2,"}, "jmap.M42:2,S", ""},
      {"a local name", {"cur/1700000000.1.2.quillheron:2,"}, "1700000000.1.1.quillheron:2,", "1700000000.1.1.quillheron:2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    std::string to = folder("Work/B");
    for (const std::string& file : c.held) std::ofstream(to + "/" + file) << "held";
    EXPECT_EQ(mail_pending::arrival_name(c.name, to), c.arrives);
  }
  EXPECT_EQ(mail_pending::arrival_name("imap.7.42:2,", root + "/Work/Missing"), "imap.7.42:2,");

  for (auto [base, server] : std::vector<std::pair<std::string, std::string>>{
           {"imap.7-3.42", "imap.7.42"}, {"imap.7.42", "imap.7.42"}, {"imap.7-.42", "imap.7-.42"},
           {"imap.x-1.42", "imap.x-1.42"}, {"jmap.M-1", "jmap.M-1"}, {"1700000000.1.1.quillheron", "1700000000.1.1.quillheron"}})
    EXPECT_EQ(mail_pending::server_base(base), server) << base;
  EXPECT_EQ(mail_pending::uid_of("imap.7-1.42:2,S"), "42");
}

// The moved copy under its tagged name and the target's own message of the
// plain name are two messages to the journal.
TEST_F(Journal, ATaggedCopyIsJournalledApartFromTheTargetsOwnMessage) {
  std::string a = folder("Work/A"), b = folder("Work/B");
  const std::string moved = "imap.7-1.42";
  ASSERT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b, moved + ":2,S"));
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", b + "\n" + moved}}));
  mail_pending::note_seen(b + "/cur/imap.7.42:2,S", true);  // B's own
  mail_pending::note_seen(b + "/cur/" + moved + ":2,", false);
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.move", b + "\n" + moved},
                                {"Work/A/42.unseen", "imap.7.42"},
                                {"Work/B/42.seen", "imap.7.42"}}));
  EXPECT_EQ(logged(), std::vector<std::string>{"pending: " + b + "/cur/" + moved + ":2, is still moving, its flag goes with it"});

  mail_pending::note_delete(b + "/cur/" + moved + ":2,");
  EXPECT_EQ(markers(), (Markers{{"Work/A/42.delete", "imap.7.42"}, {"Work/B/42.seen", "imap.7.42"}}));

  fs::remove_all(root);
  a = folder("Work/A"), b = folder("Work/B");
  ASSERT_TRUE(mail_pending::note_move(a + "/cur/imap.7.42:2,S", b, moved + ":2,S"));
  ASSERT_TRUE(mail_pending::note_move(b + "/cur/" + moved + ":2,S", a, "imap.7.42:2,S"));  // home again
  EXPECT_EQ(markers(), Markers{});
}

// A tagged copy whose move is gone (the replay dropped it: its mailbox's
// UIDVALIDITY changed) is a message of its folder alone: its UID is the
// origin's, so nothing is journalled for it as the folder's own message, and
// a move within the account uploads it.
TEST_F(Journal, ATaggedCopyThatNoMoveNamesIsNeverTheFoldersOwnMessage) {
  const std::string copy = "imap.7-1.42:2,S";
  struct Case {
    const char* label;
    std::function<void(const std::string& q)> act;
    Markers after;  // besides Q's own "42.seen"
  } cases[] = {
      {"marked read", [&](const std::string& q) { mail_pending::note_seen(q + "/cur/" + copy, true); }, {}},
      {"marked unread", [&](const std::string& q) { mail_pending::note_seen(q + "/cur/imap.7-1.42:2,", false); }, {}},
      {"deleted", [&](const std::string& q) { mail_pending::note_delete(q + "/cur/" + copy); }, {}},
      {"deleted with others",
       [&](const std::string& q) {
         mail_pending::Deletions deletions;
         deletions.note(q + "/cur/" + copy);
       },
       {}},
      {"moved to the Local Trash",
       [&](const std::string& q) { EXPECT_TRUE(mail_pending::note_move(q + "/cur/" + copy, root + "/Local/Trash")); },
       {}},
      {"moved within the account",
       [&](const std::string& q) { EXPECT_TRUE(mail_pending::note_move(q + "/cur/" + copy, root + "/Work/R")); },
       {{"Work/R/" + copy + ".append", copy}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    std::string q = folder("Work/Q");
    folder("Work/R");
    put(q, "42.seen", "imap.7.42");  // Q's own UID 42, marked read
    c.act(q);
    Markers expected = c.after;
    expected["Work/Q/42.seen"] = "imap.7.42";
    EXPECT_EQ(markers(), expected);
  }
}

// A tagged copy leaves its folder once its move is made (its server copy
// comes back under the folder's own name); the next message of that name to
// arrive never takes its tag again, which the summary and the search text
// cache would take for the one gone.
TEST_F(Journal, ATagIsNeverHandedOutTwiceInAFolder) {
  std::string b = folder("Work/B");
  std::ofstream(b + "/cur/imap.777.2:2,") << "B's own";
  std::string first = mail_pending::arrival_name("imap.777.2:2,S", b);
  EXPECT_EQ(first, "imap.777-1.2:2,S");
  std::ofstream(b + "/cur/" + first) << "A's";
  fs::remove(b + "/cur/" + first);  // moved on the server, fetched again
  std::ofstream(b + "/cur/imap.777.3:2,S") << "A's, fetched again";

  std::string second = mail_pending::arrival_name("imap.777.2:2,", b);
  EXPECT_NE(mail_pending::base_of(second), mail_pending::base_of(first));
  EXPECT_EQ(second, "imap.777-2.2:2,");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The record of the last tag may be lost or spoilt; a tag that anything in
// the folder or a journal still names is never handed out again all the
// same, and the record is never followed through a link nor waited on as a
// FIFO.
TEST_F(Journal, ALostTagRecordNeverHandsOutANamedTagAgain) {
  const std::string tagged = "imap.777-3.2";
  struct Record {
    const char* what;
    std::function<void(const std::string& tags, const std::string& elsewhere)> make;
    bool refused = false;  // not the engine's own: no tag is handed out, nothing replaced
  } records[] = {
      {"deleted", [](const std::string&, const std::string&) {}},
      {"garbage", [](const std::string& tags, const std::string&) { std::ofstream(tags) << "x\x01"; }},
      {"negative", [](const std::string& tags, const std::string&) { std::ofstream(tags) << "-9"; }},
      {"10^26",
       [](const std::string& tags, const std::string&) { std::ofstream(tags) << "1" << std::string(26, '0'); }},
      {"a link", [](const std::string& tags, const std::string& elsewhere) {
         std::ofstream(elsewhere) << "1000";
         fs::create_symlink(elsewhere, tags);
       },
       true},
      {"a FIFO", [](const std::string& tags, const std::string&) { ASSERT_EQ(::mkfifo(tags.c_str(), 0600), 0); },
       true},
  };
  struct Namer {
    const char* what;
    std::function<void(const std::string& b)> name;
  };
  const Namer namers[] = {
      {"a file of the folder", [&](const std::string& b) { std::ofstream(b + "/new/" + tagged + ":2,F") << "A's"; }},
      {"a copy a check took",
       [&](const std::string& b) { std::ofstream(b + "/tmp/" + tagged + ":2,S.moving") << "A's"; }},
      {"an upload marker", [&](const std::string& b) { put(b, tagged + ":2,S.append", tagged + ":2,S"); }},
      {"an arrival record", [&](const std::string& b) {
         fs::create_directories(b + std::string(mail_pending::arrivals));
         std::ofstream(b + std::string(mail_pending::arrivals) + "/" + tagged) << "imap.9.5";
       }},
      {"the summary", [&](const std::string& b) {
         std::ofstream(b + "/.quillheron-summary")
             << "quillheron-summary 4\n" << tagged << "\t1\t2\t3\t0\t0\t\t\t\t0\n";
       }},
      {"a forgotten summary entry", [&](const std::string& b) {
         std::ofstream(b + "/.quillheron-summary") << "quillheron-summary 4\n-" << tagged << "\n";
       }},
      {"a move into the folder", [&](const std::string& b) { put(folder("Work/C"), "2.move", b + "\n" + tagged); }},
  };
  for (const Record& r : records) {
    for (const Namer& n : namers) {
      SCOPED_TRACE(std::string(r.what) + ", named by " + n.what);
      fs::remove_all(root);
      std::string b = folder("Work/B");
      std::ofstream(b + "/cur/imap.777.2:2,") << "B's own";
      std::string tags = b + "/.quillheron-tags", elsewhere = dir / "elsewhere";
      fs::remove(elsewhere);
      r.make(tags, elsewhere);
      n.name(b);
      if (r.refused) {
        EXPECT_EQ(mail_pending::arrival_name("imap.777.2:2,S", b), "");
        EXPECT_NE(fs::symlink_status(tags).type(), fs::file_type::regular);
      } else {
        EXPECT_EQ(mail_pending::arrival_name("imap.777.2:2,S", b), "imap.777-4.2:2,S");
        EXPECT_EQ(fs::symlink_status(tags).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(tags), "4");
      }
      if (fs::exists(elsewhere)) {
        EXPECT_EQ(read_file(elsewhere), "1000");
      }
    }
  }
}

// The journal's own files in a folder, each taken by something the engine
// did not make: what stands there and what it points to stay as they were,
// and one log line says so.
TEST_F(Journal, NothingAtTheJournalsOwnNamesIsFollowedOrReplaced) {
  const std::string outside = dir / "outside";
  struct Case {
    const char* name;
    bool link_to_dir;  // else a link to one document (or, with `real_dir`, a directory)
    bool real_dir;
    std::function<void(const std::string& b)> act;
    std::string logged;  // relative to the folder B
  };
  const std::vector<Case> cases = {
      {".quillheron-tags", false, false,
       [](const std::string& b) { EXPECT_EQ(mail_pending::arrival_name("imap.7.42:2,S", b), ""); },
       "/.quillheron-tags is a link, not the engine's own: left alone"},
      {".quillheron-tags", false, true,
       [](const std::string& b) { EXPECT_EQ(mail_pending::arrival_name("imap.7.42:2,S", b), ""); },
       "/.quillheron-tags is a directory, not the engine's own: left alone"},
      {".quillheron-moved", true, false,
       [](const std::string& b) { mail_pending::note_arrival(b, "imap.7.42", "imap.8.3"); },
       "/.quillheron-moved: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.real_dir ? " a directory" : " a link"));
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside + "/doc.txt") << "the user's own\n";
    std::string b = folder("Work/B");
    std::ofstream(b + "/cur/imap.7.42:2,") << "Subject: there\n\n";
    std::string at = b + "/" + c.name;
    if (c.real_dir) {
      fs::create_directory(at);
      std::ofstream(at + "/doc.txt") << "the user's own\n";
    } else if (c.link_to_dir) {
      fs::create_directory_symlink(outside, at);
    } else {
      fs::create_symlink(outside + "/doc.txt", at);
    }
    std::size_t before = logged().size();

    c.act(b);

    EXPECT_EQ(read_file(outside + "/doc.txt"), "the user's own\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (c.real_dir) {
      EXPECT_EQ(read_file(at + "/doc.txt"), "the user's own\n");
    } else {
      EXPECT_TRUE(fs::is_symlink(at));
    }
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().ends_with(b + c.logged)) << lines.back();
  }
}

}  // namespace
