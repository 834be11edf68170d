// The journal replay of one folder against Dovecot: markers written by the
// journal itself become server commands, checked with doveadm, and go or
// stay as the server answered.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/mail_pending.h"
#include "sync/account_peers.h"

namespace {

using account_test::Account;
using account_test::files;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

using Replay = Account;

TEST_P(Replay, FlagsReachTheServerAndUninterpretableMarkersGo) {
  std::string one = held("Flags", 1, 1, "");
  std::string two = held("Flags", 2, 2, "S");
  fs::rename(one, one + "S");
  mail_pending::note_seen(one + "S", true);
  std::string unread = two.substr(0, two.size() - 1);
  fs::rename(two, unread);
  mail_pending::note_seen(unread, false);
  mark("Flags", "x1.seen", "");         // no UID
  mark("Flags", "4294967296.seen", "");  // beyond 32 bits
  mark("Flags", "3.frobnicate", "");
  ASSERT_EQ(journal("Flags"), (std::set<std::string>{"1.seen", "2.unseen", "x1.seen", "4294967296.seen",
                                                     "3.frobnicate"}));

  EXPECT_EQ(flush("Flags"), Lines{});
  EXPECT_EQ(d->flags("Flags"), "1 \\Seen\n2\n");
  EXPECT_TRUE(journal("Flags").empty());
}

TEST_P(Replay, RefusedCommandsKeepTheirMarkers) {
  held("Refused", 1, 1, "");
  held("Refused", 2, 2, "S");
  mark("Refused", "1.seen", "");
  mark("Refused", "2.unseen", "");
  mark("Refused", "2.delete", "");
  unsigned validity = select("Refused");
  account_test::doveadm_plain(*d, {"kick", d->value("PEER_IMAP_USER")});  // the connection is gone: every command fails
  mail_imap::flush(link, channel, folder("Refused"), account_dir, "Refused", sep(), validity, "Trash");
  // One line for the first marker; the others wait for the next check
  // instead of failing one by one on a connection that is gone.
  Lines got = account_test::lines(channel);
  ASSERT_EQ(got.size(), 1u);
  for (const std::string& line : got) {
    EXPECT_TRUE(line.starts_with("!\tRefused: ")) << line;
    EXPECT_GT(line.size(), std::string("!\tRefused: ").size()) << line;
  }
  EXPECT_EQ(journal("Refused"), (std::set<std::string>{"1.seen", "2.unseen", "2.delete"}));
  EXPECT_EQ(d->flags("Refused"), "1\n2 \\Seen\n");
}

TEST_P(Replay, DeleteExpungesExactlyThatMessage) {
  held("Del", 1, 1, "S");
  std::string two = held("Del", 2, 2, "");
  held("Del", 3, 3, "");
  mail_pending::note_delete(two);
  fs::remove(two);
  EXPECT_EQ(flush("Del"), Lines{});
  EXPECT_EQ(d->flags("Del"), "1 \\Seen\n3\n");
  EXPECT_TRUE(journal("Del").empty());
}

TEST_P(Replay, MoveWithinTheAccountSendsTheReadStateFirst) {
  std::string src = name("INBOX", "Src");
  std::string dest_box = name(src, "Dest");
  std::string path = held(src, 1, 1, "");
  d->put(dest_box, sep(), 2, message(2), "");  // UID 1 there is another message
  std::string dest = folder(dest_box);
  // Moved by the store, then read in its new folder.
  std::string moved = dest + "/cur/" + fs::path(path).filename().string();
  fs::rename(path, moved);
  ASSERT_TRUE(mail_pending::note_move(path, dest));
  fs::rename(moved, moved + "S");
  mail_pending::note_seen(moved + "S", true);
  ASSERT_EQ(journal(src), (std::set<std::string>{"1.move", "1.seen"}));

  EXPECT_EQ(flush(src), Lines{});
  EXPECT_EQ(d->flags(src), "");
  EXPECT_EQ(d->flags(dest_box), "1\n2 \\Seen\n");
  EXPECT_TRUE(journal(src).empty());
  // The next copy fetches it under its new identity.
  EXPECT_TRUE(files(dest + "/cur").empty());
}

TEST_P(Replay, MovesOutOfTheAccount) {
  struct Case {
    const char* label;
    const char* dest;  // below the mail root
    const char* trash;
    Lines lines;
    const char* left;  // in the origin on the server
    const char* trash_flags;
  };
  const Case cases[] = {
      // The copy's read state is no mark of the user's: the server's stays.
      {"into the server's Trash", "Local/Trash", "Trash", {}, "", "1\n"},
      {"no Trash on the server", "Local/Trash", "", {"!\tno Trash on the server: a message stays in "}, "1\n", ""},
      {"another Local folder", "Local/Keep", "Trash", {}, "1\n", ""},
      {"another account", "Other/INBOX", "Trash", {}, "1\n", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    d->doveadm("expunge", {"mailbox", "Trash", "all"});
    std::string out = "Out" + std::to_string(n++);
    std::string path = held(out, 1, 1, "");
    std::string dest = root / c.dest;
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(dest + sub);
    std::string moved = dest + "/cur/" + fs::path(path).filename().string() + "S";
    fs::rename(path, moved);
    ASSERT_TRUE(mail_pending::note_move(path, dest));
    Lines expected;
    for (const std::string& line : c.lines) expected.push_back(line + out);
    EXPECT_EQ(flush(out, c.trash), expected);
    EXPECT_EQ(d->flags(out), c.left);
    EXPECT_EQ(d->flags("Trash"), c.trash_flags);
    EXPECT_TRUE(journal(out).empty());
    EXPECT_TRUE(fs::exists(moved));  // only a move within the account drops it
    fs::remove(moved);
  }
}

TEST_P(Replay, StaleMarkersAfterAUidValidityChangeTouchNothing) {
  std::string one = held("Stale", 1, 1, "");
  std::string two = held("Stale", 2, 2, "");
  std::string three = held("Stale", 3, 3, "");
  std::string dest = folder(name("Stale", "Dest"));
  d->doveadm("mailbox create", {name("Stale", "Dest")});
  fs::rename(one, one + "S");
  mail_pending::note_seen(one + "S", true);
  mail_pending::note_delete(two);
  fs::remove(two);
  std::string moved = dest + "/cur/" + fs::path(three).filename().string();
  fs::rename(three, moved);
  ASSERT_TRUE(mail_pending::note_move(three, dest));
  ASSERT_EQ(journal("Stale"), (std::set<std::string>{"1.seen", "2.delete", "3.move"}));

  unsigned old = select("Stale");
  imap.reset();
  d->doveadm("mailbox update", {"--uid-validity", std::to_string(old + 7), "Stale"});
  imap = open();
  link.imap = imap.get();
  ASSERT_EQ(select("Stale"), old + 7);
  // The deletion of a copy no longer held has nothing to go by: the user
  // hears that the message is back.
  EXPECT_EQ(flush("Stale"), Lines{"!\tStale: 1 message deleted here before Stale was renumbered on the server is "
                                  "still there and comes back: delete it again"});
  EXPECT_EQ(d->flags("Stale"), "1\n2\n3\n");
  EXPECT_EQ(d->flags(name("Stale", "Dest")), "");
  // The mark and the move wait for the copy, which finds the messages' new
  // numbers.
  EXPECT_EQ(journal("Stale"), (std::set<std::string>{"1.seen", "3.move"}));
}

TEST_P(Replay, MarkersWithoutContentAreReplayed) {
  held("Bare", 1, 1, "");
  held("Bare", 2, 2, "");
  std::string dest = folder(name("Bare", "Dest"));
  d->doveadm("mailbox create", {name("Bare", "Dest")});
  mark("Bare", "1.seen", "");
  mark("Bare", "2.move", dest);
  EXPECT_EQ(flush("Bare"), Lines{});
  EXPECT_EQ(d->flags("Bare"), "1 \\Seen\n");
  EXPECT_EQ(d->flags(name("Bare", "Dest")), "1\n");
}

TEST_P(Replay, MkdirTakesItsNameFromTheContent) {
  std::string inbox = folder("INBOX");
  std::string made = name("INBOX", "Made");
  mail_pending::note_make(inbox, made);
  mail_pending::note_make(inbox, "Archive");  // no parent is put before it
  EXPECT_EQ(flush("INBOX"), Lines{});
  std::string subscribed = d->mailboxes(true);
  EXPECT_NE(subscribed.find(made + "\n"), std::string::npos) << subscribed;
  EXPECT_NE(("\n" + subscribed).find("\nArchive\n"), std::string::npos) << subscribed;
  EXPECT_TRUE(journal("INBOX").empty());

  // Made meanwhile by someone else: as good as made now.
  mail_pending::note_make(inbox, made);
  EXPECT_EQ(flush("INBOX"), Lines{});
  EXPECT_TRUE(journal("INBOX").empty());

  std::string bad = name(name("INBOX", ""), "x");  // an empty level
  mail_pending::note_make(inbox, bad);
  Lines got = flush("INBOX");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("!\tINBOX: create " + bad + ": ")) << got[0];
  EXPECT_EQ(got[1], "!\tINBOX: " + got[0].substr(std::string("!\tINBOX: create " + bad + ": ").size()));
  EXPECT_EQ(journal("INBOX").size(), 1u);
}

// The bytes the client sent, as Dovecot's rawlog kept them for connections
// opened after the call.
std::string rawlog_on(imap_test::Dovecot& d, const std::string& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  std::ofstream(d.value("PEER_IMAP_CONF"), std::ios::app) << "rawlog_dir = " << dir << "\n";
  account_test::doveadm_plain(d, {"reload"});
  return dir;
}

// What the client sent, without the time that the rawlog puts before each
// line.
std::string sent_bytes(const std::string& dir) {
  std::string all;
  for (const std::string& name : files(dir)) {
    if (!name.ends_with(".in")) continue;
    std::string text = test_support::read_file(dir + "/" + name);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf + 1 - start);
      start = lf == std::string::npos ? text.size() : lf + 1;
      std::size_t blank = line.find(' ');
      all += blank == std::string::npos ? line : line.substr(blank + 1);
    }
  }
  return all;
}

TEST_P(Replay, UploadsGoOutWithCrLfAndSurviveBeingRead) {
  std::string dir = rawlog_on(*d, fs::path(d->value("PEER_IMAP_CONF")).parent_path() / "rawlog");
  for (int attempt = 0; attempt < 20 && files(dir).empty(); ++attempt) {
    imap = open();
    link.imap = imap.get();
  }
  ASSERT_FALSE(files(dir).empty()) << d->log();
  std::string up = folder("Up");
  d->doveadm("mailbox create", {"Up"});
  const std::string bare = "\nFrom: b@example.org\nSubject: bare\n\nline\r\nend\n";
  const std::string crlf = "From: c@example.org\r\nSubject: crlf\r\n\r\nbody\r\n";
  account_test::write(up + "/cur/700.1.1.quillheron:2,", bare);
  account_test::write(up + "/cur/700.1.2.quillheron:2,S", crlf);
  mail_pending::note_copy(up, "700.1.1.quillheron:2,");
  mail_pending::note_copy(up, "700.1.2.quillheron:2,S");
  mark("Up", "gone.append", "700.1.3.quillheron:2,");  // its file is gone
  mark("Up", "escape.append", "../../Other/cur/x:2,");
  account_test::write(root / "Other/cur/x:2,", "From: x\r\n\r\nnot here\r\n");
  // Read before the check: the host renamed it.
  fs::rename(up + "/cur/700.1.1.quillheron:2,", up + "/cur/700.1.1.quillheron:2,S");

  EXPECT_EQ(flush("Up"), Lines{});
  EXPECT_EQ(d->flags("Up"), "1 \\Seen\n2 \\Seen\n");
  EXPECT_TRUE(journal("Up").empty());
  EXPECT_TRUE(files(up + "/cur").empty());
  EXPECT_TRUE(fs::exists(root / "Other/cur/x:2,"));
  imap.reset();  // the rawlog is complete once the connection ends
  std::string sent = sent_bytes(dir);
  EXPECT_NE(sent.find("\r\nFrom: b@example.org\r\nSubject: bare\r\n\r\nline\r\nend\r\n"), std::string::npos);
  EXPECT_NE(sent.find(crlf), std::string::npos) << sent;
  EXPECT_EQ(sent.find("not here"), std::string::npos);
}

TEST_P(Replay, AnUploadThatCannotBeReadKeepsItsMarker) {
  struct Case {
    const char* label;
    bool fifo;     // else a directory
    bool renamed;  // found by its base name
  };
  const Case cases[] = {
      {"a directory", false, false},
      {"a FIFO", true, false},
      {"a FIFO after the host renamed it", true, true},
  };
  d->doveadm("mailbox create", {"Unread"});
  std::string box = folder("Unread");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "800.1." + std::to_string(++n) + ".quillheron:2,";
    std::string path = box + "/cur/" + name + (c.renamed ? "S" : "");
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else fs::create_directory(path);
    mail_pending::note_copy(box, name);
    std::set<std::string> marker = journal("Unread");
    ASSERT_EQ(marker.size(), 1u);

    Lines got = flush("Unread");
    EXPECT_EQ(journal("Unread"), marker);
    EXPECT_EQ(d->flags("Unread"), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("!\tUnread: cannot read " + path + ": ")) << got[0];

    // Once the file is gone there is nothing left to upload.
    fs::remove(path);
    EXPECT_EQ(flush("Unread"), Lines{});
    EXPECT_TRUE(journal("Unread").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Replay, ::testing::ValuesIn(account_test::kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
