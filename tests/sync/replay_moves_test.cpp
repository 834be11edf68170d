// Moves within an account, made through the message store and replayed
// against Dovecot, while the host goes on marking the moved copies read, and
// into a mailbox that shares the origin's UIDVALIDITY: once the copy pass
// has run, each message has one local copy and the server the read state
// the user gave it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "store/mail_pending.h"
#include "sync/account_peers.h"
#include "sync/mail_imap_tree.h"
#include "sync/mail_imap_visit.h"
#include "sync/touch_watch.h"
#include "sync/visit_fixture.h"

namespace {

using account_test::files;
using Lines = std::vector<std::string>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;

class Moves : public account_test::Account {
 protected:
  void TearDown() override {
    touch_watch::disarm();
    for (int row : opened) mail_boxes::forget(row);
    account_test::Account::TearDown();
  }

  // The folder row of a mailbox's local folder, opened in the store.
  int row(const std::string& mailbox) { return row_at(folder(mailbox)); }
  // The same for any folder of the mail root, made when missing.
  int row_at(const std::string& path) {
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
    mail_folders::rescan();
    for (int r = 0; mail_folders::store().has(r); ++r) {
      if (mail_folders::path_of(r) != path) continue;
      std::int64_t size = 0;
      EXPECT_GE(mail_boxes::open(r, &size), 0);
      opened.push_back(r);
      return r;
    }
    ADD_FAILURE() << "no folder row for " << path;
    return -1;
  }
  int id(int folder_row, const std::string& base) {
    return mail_boxes::id_named(folder_row, base.data(), static_cast<int>(base.size()));
  }
  // The host's move of a message, by its base name.
  void move(int from, const std::string& base, int to) {
    ASSERT_EQ(mail_boxes::move(from, id(from, base), to), 1) << base;
    mail_boxes::commit(to);
  }
  // The host marks the message read (or unread) where it lies now.
  void mark_as(int folder_row, const std::string& base, bool read) {
    int shown = mail_boxes::row_of(folder_row, id(folder_row, base));
    ASSERT_GE(shown, 0) << base;
    mail_boxes::mark_read(folder_row, shown, read ? 1 : 0);
  }
  void mark_read(int folder_row, const std::string& base) { mark_as(folder_row, base, true); }
  Lines copy(const std::string& mailbox) {
    mail_imap::Mailbox box;
    box.personality = "Acct";
    box.account_dir = account_dir;
    box.name = mailbox;
    box.delimiter = sep();
    mail_imap::copy_mailbox(link, channel, box);
    return account_test::lines(channel);
  }
  // Gives a mailbox the UIDVALIDITY; the connection is opened again.
  void validity(const std::string& mailbox, unsigned value) {
    imap.reset();
    d->doveadm("mailbox update", {"--uid-validity", std::to_string(value), mailbox});
    imap = open();
    link.imap = imap.get();
  }
  // P's messages 1 to 3 and Q's 1 to 4 on the server, the two mailboxes
  // given one UIDVALIDITY; the flags of P's UID 3 and of Q's UID 3.
  void one_validity(const std::string& p, const std::string& q, int n, unsigned value, const std::string& p_3,
                    const std::string& q_3) {
    for (int i = 1; i <= 3; ++i) {
      d->put(p, sep(), 10 * n + i, message(10 * n + i), i == 3 ? p_3 : "");
      select(p);
    }
    for (int i = 1; i <= 4; ++i) {
      d->put(q, sep(), 100 * n + i, message(100 * n + i), i == 3 ? q_3 : "");
      select(q);
    }
    validity(p, value);
    validity(q, value);
    ASSERT_EQ(select(p), value);
    ASSERT_EQ(select(q), value);
  }
  static std::string base(unsigned validity, unsigned uid) {
    return "imap." + std::to_string(validity) + "." + std::to_string(uid);
  }

  // Prunes the account against the server's list, as a check does last.
  Lines prune() {
    mail_imap::prune::Account a;
    std::istringstream lines(list());
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 4 && line.compare(1, 3, "\t0\t") == 0)
        a.server_set.insert(mail_imap::local_path(account_dir, line.substr(4), sep()));
    a.directory = account_dir;
    a.personality = "Acct";
    a.put = [this](std::string_view text) { channel.put(text); };
    mail_imap::prune::sweep(a, account_dir);
    return account_test::lines(channel);
  }

  // Runs `act` in a child process that is killed as it first renames or
  // unlinks `watched`; whether it was.
  static bool killed_at(const std::string& watched, void (*act)(int), int row) {
    pid_t child = ::fork();
    if (child == 0) {
      touch_watch::every_rename = true;
      touch_watch::every_unlink = true;
      touch_watch::arm(watched, [] { ::raise(SIGKILL); });
      act(row);
      ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status);
  }
  static void empty(int row) { (void)mail_boxes::empty(row); }

  std::vector<int> opened;
};

// The user moves a message between a folder and its subfolder, then deletes
// or renames the subfolder before any check: the move reaches the server
// first, so the message ends where the user put it. When that move cannot
// be made (its destination is gone from the server), the folder stays as it
// is, on the server and here.
TEST_P(Moves, AFolderDeletedOrRenamedAfterAMoveKeepsTheMovedMessage) {
  struct Case {
    const char* label;
    bool into_sub;       // moved from the parent into Sub, else out of Sub
    const char* word;    // the folder operation on Sub
    const char* to;      // its new name for RENAME
    const char* ends_in; // the mailbox below the top holding the message
  };
  const Case cases[] = {
      {"moved out of the folder, then the folder deleted", false, "DELETE", "", ""},
      {"moved into the folder, then the folder renamed", true, "RENAME", "Sub2", "Sub2"},
      {"moved out of the folder, then the folder renamed", false, "RENAME", "Sub2", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string top = "Tree" + std::to_string(++n), sub = name(top, "Sub");
    d->doveadm("mailbox create", {"-s", top, sub});
    std::string from = c.into_sub ? top : sub, to = c.into_sub ? sub : top;
    held(from, 200 + n, 1, "");
    unsigned v = select(from);
    move(row(from), base(v, 1), row(to));

    mail_imap::server_op(link, channel, {c.word, top + ".sbd/Sub", c.to}, account_dir, list(), "Trash");
    Lines got = account_test::lines(channel);
    EXPECT_FALSE(visit_test::any_starting(got, "!")) << ::testing::PrintToString(got);
    std::string ends_in = *c.ends_in ? name(top, c.ends_in) : top;
    EXPECT_EQ(d->flags(ends_in), "1\n") << d->mailboxes();
    EXPECT_TRUE(journal(top).empty() && journal(ends_in).empty());
    Lines copied = copy(ends_in);
    Names in = files(folder(ends_in) + "/cur");
    ASSERT_EQ(in.size(), 1u) << ::testing::PrintToString(copied);
    EXPECT_EQ(test_support::read_file(folder(ends_in) + "/cur/" + *in.begin()), message(200 + n));
  }

  // Deleted on the server by another program after the user's move into it.
  std::string top = "Held", sub = name(top, "Sub");
  d->doveadm("mailbox create", {"-s", top, sub, "Gone"});
  held(sub, 300, 1, "");
  unsigned v = select(sub);
  move(row(sub), base(v, 1), row("Gone"));
  d->doveadm("mailbox delete", {"Gone"});
  const std::string place = "Held.sbd/Sub";
  mail_imap::server_op(link, channel, {"DELETE", place, ""}, account_dir, list(), "Trash");
  Lines got = account_test::lines(channel);
  EXPECT_TRUE(visit_test::has(got, "!\t" + place + ": the folder still has changes for the server"))
      << ::testing::PrintToString(got);
  EXPECT_EQ(d->flags(sub), "1\n");
  EXPECT_EQ(journal(sub), Names{"1.move"});
  mail_imap::server_op(link, channel, {"RENAME", place, "Other"}, account_dir, list(), "Trash");
  EXPECT_TRUE(visit_test::has(account_test::lines(channel),
                              "!\t" + place + ": the folder still has changes for the server"));
  EXPECT_NE(("\n" + d->mailboxes()).find("\n" + sub + "\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(mail_imap::local_path(account_dir, sub, sep()) + "/cur"));
}

// The replay lists the destination, and the host renames a copy there (the
// user reads it) before the replay acts on it: the copy being moved, or the
// next one whose move comes after it. Or the host marks the copy once the
// replay has taken it out of the destination's cur: while the server move is
// under way, or once its copy is gone and only the server's message is left;
// the mark then reaches the message in its new mailbox at the destination's
// replay.
TEST_P(Moves, AMessageReadWhileItsMoveIsReplayedHasOneCopyAndItsReadMark) {
  enum class When { listed, taken, dropped };
  struct Case {
    const char* label;
    unsigned read;  // the UID of the message the host marks read
    When when;      // as the replay is about to take, drop or forget message 1
    const char* flags;
  };
  const Case cases[] = {
      {"the message being moved", 1, When::listed, "1 \\Seen\n2\n"},
      {"the message moved next", 2, When::listed, "1\n2 \\Seen\n"},
      {"the message whose copy is taken", 1, When::taken, "1 \\Seen\n2\n"},
      {"the message whose copy is dropped", 1, When::dropped, "1 \\Seen\n2\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Race" + std::to_string(++n);
    std::string to = name(from, "Read");
    held(from, 1, 1, "");
    held(from, 2, 2, "");
    d->doveadm("mailbox create", {to});
    unsigned v = select(from);
    int from_row = row(from), to_row = row(to);
    move(from_row, base(v, 1), to_row);
    move(from_row, base(v, 2), to_row);
    std::string there = folder(to);
    std::string armed = there + "/cur/" + base(v, 1) + ":2,";
    if (c.when == When::taken) armed = there + "/tmp/" + base(v, 1) + ":2," + std::string(mail_pending::taken_suffix);
    if (c.when == When::dropped) armed = folder(from) + std::string(mail_imap::pending_dir) + "/1.move";
    touch_watch::arm(armed, [&] { mark_read(to_row, base(v, c.read)); });

    EXPECT_EQ(flush(from), Lines{});
    EXPECT_TRUE(touch_watch::fired()) << "the replay never reached " << armed;
    EXPECT_EQ(d->flags(from), "");
    EXPECT_TRUE(journal(from).empty());
    // A mark made before the copy was taken goes out with the move.
    if (c.when == When::listed) {
      EXPECT_EQ(d->flags(to), c.flags);
    }
    // The next check's replay of the destination.
    EXPECT_EQ(flush(to), Lines{});
    EXPECT_EQ(d->flags(to), c.flags);
    EXPECT_TRUE(journal(to).empty());

    copy(to);
    unsigned w = select(to);
    Names expected{base(w, 1) + (c.read == 1 ? ":2,S" : ":2,"), base(w, 2) + (c.read == 2 ? ":2,S" : ":2,")};
    EXPECT_EQ(files(there + "/cur"), expected);
    EXPECT_TRUE(files(there + "/tmp").empty());
  }
}

// P and Q share a UIDVALIDITY, as RFC 3501 allows (doveadm sets it), and
// P's UID 3 moves into Q. Q's own UID 3 lies in Q already, or is taken for
// the moved copy by a copy pass of Q that runs before P's replay (the move
// was made during a check); either way only the moved copy goes.
TEST_P(Moves, AMoveIntoAMailboxOfTheSameUidValidityTakesOnlyTheMovedCopy) {
  constexpr unsigned kValidity = 4242;
  struct Case {
    const char* label;
    const char* flags;    // of P's UID 3
    unsigned held;        // Q's messages held locally before the move: 1 to this
    bool copied_between;  // Q's copy pass runs between the move and P's replay
  };
  const Case cases[] = {
      {"Q holds its own UID 3", "S", 4, false},
      // That copy pass gives the moved copy the flags of Q's UID 3, which
      // the replay then sends: both are unread here.
      {"Q's UID 3 comes in with the moved copy there", "", 2, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    std::string p = "P" + std::to_string(n), q = "Q" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(one_validity(p, q, n, kValidity, c.flags, ""));
    std::string moved = base(kValidity, 3);
    account_test::write(folder(p) + "/cur/" + moved + ":2," + c.flags, message(10 * n + 3));
    for (unsigned uid = 1; uid <= c.held; ++uid)
      account_test::write(folder(q) + "/cur/" + base(kValidity, uid) + ":2,", message(100 * n + static_cast<int>(uid)));
    int p_row = row(p), q_row = row(q);

    move(p_row, moved, q_row);
    Names in_q = files(folder(q) + "/cur");
    std::size_t named_3 = 0;
    for (const std::string& file : in_q) named_3 += file.starts_with(moved + ":2,");
    EXPECT_LE(named_3, 1u) << "two files of one base name";
    if (c.copied_between) copy(q);

    EXPECT_EQ(flush(p), Lines{});
    EXPECT_EQ(d->flags(p), "1\n2\n");
    std::string seen = *c.flags ? " \\Seen" : "";
    EXPECT_EQ(d->flags(q), "1\n2\n3\n4\n5" + seen + "\n");
    EXPECT_TRUE(journal(p).empty());
    copy(q);
    Names expected;
    for (unsigned uid = 1; uid <= 4; ++uid) expected.insert(base(kValidity, uid) + ":2,");
    expected.insert(base(kValidity, 5) + ":2," + c.flags);
    EXPECT_EQ(files(folder(q) + "/cur"), expected);
    for (unsigned uid = 1; uid <= 4; ++uid)
      EXPECT_EQ(test_support::read_file(folder(q) + "/cur/" + base(kValidity, uid) + ":2,"),
                message(100 * n + static_cast<int>(uid)));
    EXPECT_EQ(test_support::read_file(folder(q) + "/cur/" + base(kValidity, 5) + ":2," + c.flags),
              message(10 * n + 3));
  }
}

// P's UID 3 arrives in Q, which shares P's UIDVALIDITY and holds its own
// UID 3, under a tagged name; then P's UIDVALIDITY changes and its replay
// drops the move. The tagged copy is then Q's own local message: it goes to
// Q's mailbox, and what the user does to it never reaches Q's own UID 3.
TEST_P(Moves, ATaggedCopyWhoseMoveIsDroppedNeverActsOnTheTargetsOwnMessage) {
  constexpr unsigned kValidity = 4343, kChanged = 4344;
  struct Case {
    const char* label;
    bool to_trash;  // marked unread, else moved to the Local Trash
    const char* q_flags;
  };
  const Case cases[] = {
      {"marked unread", false, "1\n2\n3 \\Seen\n4\n5\n"},
      {"moved to the Local Trash", true, "1\n2\n3 \\Seen\n4\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    std::string p = "TP" + std::to_string(n), q = "TQ" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(one_validity(p, q, n, kValidity, "", "S"));
    account_test::write(folder(p) + "/cur/" + base(kValidity, 3) + ":2,", message(10 * n + 3));
    for (unsigned uid = 1; uid <= 4; ++uid)
      account_test::write(folder(q) + "/cur/" + base(kValidity, uid) + (uid == 3 ? ":2,S" : ":2,"),
                          message(100 * n + static_cast<int>(uid)));
    int p_row = row(p), q_row = row(q);
    move(p_row, base(kValidity, 3), q_row);
    const std::string tagged = "imap." + std::to_string(kValidity) + "-1.3";
    ASSERT_GT(id(q_row, tagged), 0) << "the copy did not arrive tagged";

    validity(p, kChanged);
    EXPECT_EQ(flush(p), Lines{});
    EXPECT_TRUE(journal(p).empty());
    if (c.to_trash) {
      mail_folders::rescan();
      int trash = -1;
      for (int r = 0; mail_folders::store().has(r); ++r)
        if (mail_folders::path_of(r) == root.path() + "/Local/Trash") trash = r;
      ASSERT_GE(trash, 0);
      ASSERT_EQ(mail_boxes::move(q_row, id(q_row, tagged), trash), 1);
    } else {
      mail_boxes::mark_read(q_row, mail_boxes::row_of(q_row, id(q_row, tagged)), 0);
    }
    EXPECT_EQ(flush(q), Lines{});
    EXPECT_EQ(d->flags(q), c.q_flags);
    EXPECT_EQ(d->flags("Trash"), "");
    EXPECT_TRUE(journal(q).empty());
  }
}

// The copy that the replay takes out of the destination goes back when the
// server refuses the move; one left taken by a replay that was cut short
// (the engine killed during the move) is taken up by the next replay.
TEST_P(Moves, ATakenCopyGoesBackOnARefusalAndIsTakenUpAfterACut) {
  std::string from = "Cut", to = name(from, "To");
  std::vector<std::string> origins{held(from, 1, 1, ""), held(from, 2, 2, "")};
  d->doveadm("mailbox create", {to});
  std::string there = folder(to);
  Names read;
  for (const std::string& path : origins) {
    std::string name = fs::path(path).filename().string();
    fs::rename(path, there + "/cur/" + name);
    ASSERT_TRUE(mail_pending::note_move(path, there));
    fs::rename(there + "/cur/" + name, there + "/cur/" + name + "S");
    mail_pending::note_seen(there + "/cur/" + name + "S", true);  // the host's read mark
    read.insert(name + "S");
  }
  auto cut = [&] {
    const std::string name = *read.rbegin();
    fs::rename(there + "/cur/" + name, there + "/tmp/" + name + ".moving");
  };

  cut();
  unsigned validity = select(from);
  account_test::doveadm_plain(*d, {"kick", d->value("PEER_IMAP_USER")});  // every command fails
  mail_imap::flush(link, channel, folder(from), account_dir, from, sep(), validity, "Trash");
  Lines got = account_test::lines(channel);
  // The read mark and the move of the first; on a connection that is gone
  // the second waits for the next check, its copy still taken.
  EXPECT_EQ(got.size(), 2u);
  for (const std::string& line : got) EXPECT_TRUE(line.starts_with("!\t" + from + ": ")) << line;
  EXPECT_EQ(journal(from), (Names{"1.move", "1.seen", "2.move", "2.seen"}));
  EXPECT_EQ(files(there + "/cur"), Names{*read.begin()});
  EXPECT_EQ(files(there + "/tmp"), Names{*read.rbegin() + ".moving"});

  imap = open();
  link.imap = imap.get();
  EXPECT_EQ(flush(from), Lines{});
  EXPECT_EQ(d->flags(from), "");
  EXPECT_EQ(d->flags(to), "1 \\Seen\n2 \\Seen\n");
  EXPECT_TRUE(journal(from).empty());
  EXPECT_TRUE(files(there + "/cur").empty());
  EXPECT_TRUE(files(there + "/tmp").empty());
}

// The host is killed during a move, as its marker is put in place or as its
// file moves: after the next check the message is in one folder, the same
// on the server and here, and the journal holds nothing more.
TEST_P(Moves, AMoveKilledAtAnyStepIsMadeOnceOrNotAtAll) {
  struct Case {
    const char* label;
    bool at_marker;  // killed as the marker is renamed into place, else as the file is
  };
  const Case cases[] = {{"killed as its marker is put in place", true}, {"killed as its file moves", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Kill" + std::to_string(++n), to = name(from, "To");
    held(from, 400 + n, 1, "");
    d->doveadm("mailbox create", {to});
    unsigned v = select(from);
    int from_row = row(from), to_row = row(to);
    const std::string origin = folder(from) + "/cur/" + base(v, 1) + ":2,";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      touch_watch::every_rename = true;
      touch_watch::arm(c.at_marker ? "1.move" : origin, [] { ::raise(SIGKILL); });
      (void)mail_boxes::move(from_row, id(from_row, base(v, 1)), to_row);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the move never reached its step";

    Lines replayed = flush(from);
    EXPECT_FALSE(visit_test::any_starting(replayed, "!")) << ::testing::PrintToString(replayed);
    copy(from);
    copy(to);
    bool moved = d->flags(to) == "1\n";
    EXPECT_EQ(d->flags(from), moved ? "" : "1\n");
    EXPECT_EQ(files(folder(from) + "/cur").size(), moved ? 0u : 1u);
    EXPECT_EQ(files(folder(to) + "/cur").size(), moved ? 1u : 0u);
    EXPECT_TRUE(journal(from).empty());
    EXPECT_TRUE(journal(to).empty());
  }
}

// The user moves a message into the trash folder and empties it before a
// check, and the host is killed at each step of that deletion: as the
// delete is put in place, as the move it replaces goes, as the file goes.
// After the next check the message is either still in the trash folder
// (the move made) or deleted, the same on the server and here; never kept
// in its old mailbox while the mirror no longer shows it. Emptying the trash
// folder again then deletes it for good.
TEST_P(Moves, AKillWhileEmptyingTheTrashNeverHalfDeletes) {
  struct Case {
    const char* label;
    const char* watched;  // "delete", "move" or "file": killed as it is touched
  };
  const Case cases[] = {
      {"killed as the delete is put in place", "delete"},
      {"killed as the move goes", "move"},
      {"killed as the file goes", "file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Bin" + std::to_string(++n), bin = name(from, "Trash");
    for (unsigned uid = 1; uid <= 3; ++uid) held(from, 500 + 10 * n + static_cast<int>(uid), uid, "");
    d->doveadm("mailbox create", {bin});
    unsigned v = select(from);
    int from_row = row(from), bin_row = row(bin);
    move(from_row, base(v, 2), bin_row);
    ASSERT_EQ(journal(from), Names{"2.move"});
    const std::string file = folder(bin) + "/cur/" + base(v, 2) + ":2,";
    std::string watched = std::string(c.watched) == "file" ? file : "2." + std::string(c.watched);
    ASSERT_TRUE(killed_at(watched, empty, bin_row)) << "the deletion never reached its step";

    Lines checked = flush(from);
    for (const Lines& more : {flush(bin), copy(from), copy(bin)}) checked.insert(checked.end(), more.begin(), more.end());
    EXPECT_FALSE(visit_test::any_starting(checked, "!")) << ::testing::PrintToString(checked);
    EXPECT_EQ(d->flags(from), "1\n3\n");
    EXPECT_EQ(files(folder(from) + "/cur"), (Names{base(v, 1) + ":2,", base(v, 3) + ":2,"}));
    bool kept = d->flags(bin) == "1\n";
    EXPECT_EQ(files(folder(bin) + "/cur").size(), kept ? 1u : 0u) << d->flags(bin);
    EXPECT_TRUE(journal(from).empty() && journal(bin).empty());

    mail_boxes::empty(bin_row);
    flush(bin);
    copy(bin);
    EXPECT_EQ(d->flags(bin), "");
    EXPECT_TRUE(files(folder(bin) + "/cur").empty());
    EXPECT_EQ(d->flags(from), "1\n3\n");
  }
}

// A kill as the file goes leaves the delete journalled and the message
// still shown, in the trash folder it was moved into or in its own folder;
// the user then files it elsewhere before a check. That move is the user's
// last word: the message ends there, on the server and here.
TEST_P(Moves, AMessageAKilledDeletionLeftShownAndMovedOnIsKept) {
  const bool through_trash_cases[] = {true, false};
  int n = 0;
  for (bool through_trash : through_trash_cases) {
    SCOPED_TRACE(through_trash ? "moved into the trash folder first" : "deleted in its own folder");
    std::string from = "Left" + std::to_string(++n), bin = name(from, "Trash"), keep = name(from, "Keep");
    held(from, 600 + n, 1, "");
    d->doveadm("mailbox create", {bin});
    d->doveadm("mailbox create", {keep});
    unsigned v = select(from);
    int from_row = row(from), bin_row = row(bin), keep_row = row(keep);
    int shown_in = through_trash ? bin_row : from_row;
    if (through_trash) move(from_row, base(v, 1), bin_row);
    const std::string file = folder(through_trash ? bin : from) + "/cur/" + base(v, 1) + ":2,";
    ASSERT_TRUE(killed_at(file, empty, shown_in)) << "the deletion never reached its step";
    ASSERT_TRUE(fs::exists(file));

    move(shown_in, base(v, 1), keep_row);
    Lines checked = flush(from);
    for (const Lines& more : {flush(bin), flush(keep)}) checked.insert(checked.end(), more.begin(), more.end());
    EXPECT_FALSE(visit_test::any_starting(checked, "!")) << ::testing::PrintToString(checked);
    EXPECT_EQ(d->flags(keep), "1\n");
    EXPECT_EQ(d->flags(from), "");
    EXPECT_EQ(d->flags(bin), "");
    for (const std::string& mailbox : {from, bin, keep}) {
      copy(mailbox);
      EXPECT_EQ(files(folder(mailbox) + "/cur").size(), mailbox == keep ? 1u : 0u) << mailbox;
      EXPECT_TRUE(journal(mailbox).empty()) << mailbox;
    }
  }
}

// The user empties the trash folder while a check's replay moves a message
// into it: as the replay comes to take its copy, once it has taken it and
// the server moved it, or once the copy is dropped and the server's name
// for it recorded. After the checks that follow, the server and the mirror
// agree: the message deleted from both or kept in the trash folder of both,
// and the journals hold nothing more.
TEST_P(Moves, EmptyingTheTrashAsAMoveIntoItIsReplayedLeavesOneStory) {
  enum class When { listed, taken, dropped };
  struct Case {
    const char* label;
    When when;
  };
  const Case cases[] = {
      {"as its copy is about to be taken", When::listed},
      {"once its copy is taken and the server moved it", When::taken},
      {"once its copy is dropped", When::dropped},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Race" + std::to_string(++n) + "Bin", bin = name(from, "Trash");
    for (unsigned uid = 1; uid <= 3; ++uid) held(from, 700 + 10 * n + static_cast<int>(uid), uid, "");
    d->doveadm("mailbox create", {bin});
    unsigned v = select(from);
    int from_row = row(from), bin_row = row(bin);
    move(from_row, base(v, 2), bin_row);
    std::string armed = folder(bin) + "/cur/" + base(v, 2) + ":2,";
    if (c.when == When::taken) armed = folder(bin) + "/tmp/" + base(v, 2) + ":2," + std::string(mail_pending::taken_suffix);
    if (c.when == When::dropped) armed = folder(from) + std::string(mail_imap::pending_dir) + "/2.move";
    touch_watch::arm(armed, [&] { mail_boxes::empty(bin_row); });
    Lines checked = flush(from);
    EXPECT_TRUE(touch_watch::fired()) << "the replay never reached " << armed;
    for (int round = 0; round < 2; ++round)
      for (const Lines& more : {flush(from), flush(bin), copy(from), copy(bin)})
        checked.insert(checked.end(), more.begin(), more.end());
    EXPECT_FALSE(visit_test::any_starting(checked, "!")) << ::testing::PrintToString(checked);
    EXPECT_EQ(d->flags(from), "1\n3\n");
    EXPECT_EQ(files(folder(from) + "/cur").size(), 2u);
    std::string kept = d->flags(bin);
    EXPECT_EQ(files(folder(bin) + "/cur").size(), kept.empty() ? 0u : 1u) << kept;
    EXPECT_TRUE(journal(from).empty() && journal(bin).empty());
  }
}

// A check replays the journal while the host's move is under way, its marker
// written and its file not yet moved, on to another folder or back home: the
// check leaves the move to the next one rather than take it for a move that
// was never made, or make the move that the host is undoing.
TEST_P(Moves, AMoveUnderWayIsLeftForTheNextCheck) {
  const bool back_home_cases[] = {false, true};
  int n = 0;
  for (bool back_home : back_home_cases) {
    SCOPED_TRACE(back_home ? "moved back home" : "moved on");
    std::string from = back_home ? "BusyHome" : "Busy", to = name(from, "To");
    std::string origin = held(from, 450 + n++, 1, "");
    d->doveadm("mailbox create", {to});
    std::string there = folder(to) + "/cur/" + fs::path(origin).filename().string();
    if (back_home) {
      ASSERT_TRUE(mail_pending::note_move(origin, folder(to), {}, [&] {
        fs::rename(origin, there);
        return true;
      }));
      std::swap(origin, there);
    }
    Lines during;
    ASSERT_TRUE(mail_pending::note_move(origin, fs::path(there).parent_path().parent_path().string(), {}, [&] {
      during = flush(from);
      fs::rename(origin, there);
      return true;
    }));
    EXPECT_EQ(during, Lines{});
    EXPECT_EQ(d->flags(from), "1\n");
    // Its read state may go at once: the server holds it at home still.
    EXPECT_EQ(journal(from), back_home ? Names{} : Names{"1.move"});
    EXPECT_EQ(flush(from), Lines{});
    EXPECT_EQ(d->flags(from), back_home ? "1\n" : "");
    EXPECT_EQ(d->flags(to), back_home ? "" : "1\n");
    EXPECT_TRUE(journal(from).empty());
  }
}

// A move marker left empty or garbled (a power loss before its bytes reached
// the disk) names no folder: the message stays where the server holds it,
// still in the mirror, and one line says that a move was not made.
TEST_P(Moves, AGarbledMoveMarkerLeavesTheMessageInTheMirror) {
  const char* contents[] = {"", "garbage", "\n"};
  int n = 0;
  for (const char* content : contents) {
    SCOPED_TRACE(::testing::PrintToString(std::string(content)));
    std::string from = "Garbled" + std::to_string(++n);
    held(from, 480 + n, 1, "");
    mark(from, "1.move", content);
    Lines replayed = flush(from);
    EXPECT_EQ(replayed.size(), 1u) << ::testing::PrintToString(replayed);
    EXPECT_TRUE(visit_test::any_starting(replayed, "!")) << ::testing::PrintToString(replayed);
    EXPECT_TRUE(journal(from).empty());
    EXPECT_EQ(d->flags(from), "1\n");
    EXPECT_TRUE(mail_pending::archived(folder(from)).empty());
  }
}

// The host moves a message on, or back home, just as a check's replay of its
// first move comes to take its copy: the server then holds it once, where
// the user last put it, and so does the mirror.
TEST_P(Moves, AMoveMadeAsACheckTakesItsCopyEndsWhereTheUserPutIt) {
  const bool back_home_cases[] = {false, true};
  int n = 0;
  for (bool back_home : back_home_cases) {
    SCOPED_TRACE(back_home ? "moved back home" : "moved on");
    std::string from = "Turn" + std::to_string(++n), to = name(from, "To"), on = name(from, "On");
    held(from, 470 + n, 1, "");
    d->doveadm("mailbox create", {to});
    d->doveadm("mailbox create", {on});
    unsigned v = select(from);
    int from_row = row(from), to_row = row(to), on_row = row(on);
    move(from_row, base(v, 1), to_row);
    touch_watch::arm(folder(to) + "/cur/" + base(v, 1) + ":2,",
                     [&] { move(to_row, base(v, 1), back_home ? from_row : on_row); });
    flush(from);
    EXPECT_TRUE(touch_watch::fired());
    flush(from);
    std::string end = back_home ? from : on;
    EXPECT_EQ(d->flags(end), "1\n");
    EXPECT_EQ(d->flags(to), "");
    if (!back_home) {
      EXPECT_EQ(d->flags(from), "");
    }
    EXPECT_TRUE(journal(from).empty());
    for (const std::string& mailbox : {from, to, on}) {
      copy(mailbox);
      EXPECT_EQ(files(folder(mailbox) + "/cur").size(), mailbox == end ? 1u : 0u) << mailbox;
    }
  }
}

// The user takes a message (the newest of its folder) away and brings it
// back before a check, or with a check between: through a subfolder, where
// it is read, or through a Local folder (or two), back home or into another
// folder.
// The server then holds it once, where the user put it, with the read state
// the user gave it; the check between leaves it out of the mirror, and it is
// never uploaded.
TEST_P(Moves, AMessageBroughtBackIsTheServersMessageWithItsReadMark) {
  struct Case {
    const char* label;
    const char* local;  // the Local folder it goes through; null: the subfolder
    bool read_on_the_way;
    bool checked_between;
    bool back_to_sub;       // else home again
    const char* on_to = nullptr;  // a second Local folder it goes on to
    const char* renamed = nullptr;  // the Local folder's new name, given while it holds it
  };
  const Case cases[] = {
      {"read in a subfolder and moved back", nullptr, true, false, false},
      {"moved to a Local folder and back", "Keep2", false, false, false},
      {"moved to a Local folder, read there and back after a check", "Keep3", true, true, false},
      {"moved to a Local folder and on into a subfolder", "Keep4", false, false, true},
      {"moved to a Local folder and on into a subfolder after a check", "Keep5", false, true, true},
      {"moved to the Local Trash, read there and back", "Trash", true, false, false},
      {"moved to a Local folder, on to another and back", "Keep7", true, false, false, "Keep7b"},
      {"moved to a Local folder, on to another and into a subfolder", "Keep8", false, false, true, "Keep8b"},
      {"moved to a Local folder that is renamed, and back", "Keep9", true, false, false, nullptr, "Keep9r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Back" + std::to_string(++n), sub = name(from, "Sub");
    held(from, 500 + 10 * n + 1, 1, "");
    held(from, 500 + 10 * n + 2, 2, "");
    d->doveadm("mailbox create", {sub});
    unsigned v = select(from);
    int from_row = row(from), sub_row = row(sub);
    int via_row = c.local != nullptr ? row_at(root.path() + "/Local/" + c.local) : sub_row;
    const std::string moved = base(v, 2);
    move(from_row, moved, via_row);
    if (c.checked_between) {
      EXPECT_EQ(flush(from), Lines{});
      Lines copied = copy(from);
      EXPECT_EQ(files(folder(from) + "/cur"), Names{base(v, 1) + ":2,"}) << ::testing::PrintToString(copied);
      EXPECT_FALSE(visit_test::any_starting(copied, "~")) << ::testing::PrintToString(copied);
    }
    if (c.on_to != nullptr) {
      int on_row = row_at(root.path() + "/Local/" + c.on_to);
      move(via_row, moved, on_row);
      via_row = on_row;
    }
    if (c.renamed != nullptr) {
      ASSERT_EQ(mail_folders::change_folder(via_row, c.renamed, static_cast<int>(std::strlen(c.renamed)), -1), 1);
      via_row = row_at(root.path() + "/Local/" + c.renamed);
    }
    if (c.read_on_the_way) mark_read(via_row, moved);
    move(via_row, moved, c.back_to_sub ? sub_row : from_row);

    // Back through the record of a check between, it is settled by the next
    // check that lists its folder, and what that journals goes at the one
    // after.
    for (int check = 0; check < (c.checked_between ? 2 : 1); ++check) {
      EXPECT_EQ(flush(from), Lines{});
      EXPECT_EQ(flush(sub), Lines{});
      if (check == 0 && c.checked_between) {
        copy(from);
        copy(sub);
      }
    }
    std::string seen = c.read_on_the_way ? " \\Seen" : "";
    EXPECT_EQ(d->flags(from), c.back_to_sub ? "1\n" : "1\n2" + seen + "\n");
    EXPECT_EQ(d->flags(sub), c.back_to_sub ? "1" + seen + "\n" : "");
    EXPECT_TRUE(journal(from).empty() && journal(sub).empty());
    copy(from);
    copy(sub);
    Names home{base(v, 1) + ":2,"}, there;
    if (c.back_to_sub)
      there.insert(base(select(sub), 1) + ":2," + (c.read_on_the_way ? "S" : ""));
    else
      home.insert(moved + ":2," + (c.read_on_the_way ? "S" : ""));
    EXPECT_EQ(files(folder(from) + "/cur"), home);
    EXPECT_EQ(files(folder(sub) + "/cur"), there);
  }
}

// The user brings an archived message back home just as the check that
// records it as moved out ends its move: no record of it stays behind.
TEST_P(Moves, AMessageBroughtBackAsItsArchivingEndsLeavesNoRecord) {
  std::string from = "ArchRace";
  held(from, 690, 1, "");
  unsigned v = select(from);
  int from_row = row(from), shelf_row = row_at(root.path() + "/Local/ShelfRace");
  move(from_row, base(v, 1), shelf_row);
  touch_watch::arm(folder(from) + std::string(mail_imap::pending_dir) + "/1.move",
                   [&] { move(shelf_row, base(v, 1), from_row); });
  EXPECT_EQ(flush(from), Lines{});
  EXPECT_TRUE(touch_watch::fired());
  EXPECT_TRUE(mail_pending::archived(folder(from)).empty());
  EXPECT_EQ(flush(from), Lines{});
  copy(from);
  EXPECT_EQ(files(folder(from) + "/cur"), Names{base(v, 1) + ":2,"});
  EXPECT_EQ(d->flags(from), "1\n");
}

// What records a message archived into a Local folder goes once the server
// no longer holds that message there (expunged by another client), and
// follows it to its new number when its mailbox gets a new UIDVALIDITY.
TEST_P(Moves, TheRecordOfAnArchivedMessageGoesWithItsMessageOrItsUidValidity) {
  const bool expunged_cases[] = {true, false};
  int n = 0;
  for (bool expunged : expunged_cases) {
    SCOPED_TRACE(expunged ? "expunged by another client" : "a new UIDVALIDITY");
    std::string from = "Arch" + std::to_string(++n);
    held(from, 600 + 10 * n + 1, 1, "");
    held(from, 600 + 10 * n + 2, 2, "");
    unsigned v = select(from);
    move(row(from), base(v, 2), row_at(root.path() + "/Local/Shelf" + std::to_string(n)));
    EXPECT_EQ(flush(from), Lines{});
    copy(from);
    EXPECT_EQ(mail_pending::archived(folder(from)), std::vector<std::string>{base(v, 2)});
    if (expunged)
      d->doveadm("expunge", {"mailbox", from, "uid", "2"});
    else
      validity(from, v + 100);
    copy(from);
    std::vector<std::string> records = mail_pending::archived(folder(from));
    std::sort(records.begin(), records.end());
    // Under the new UIDVALIDITY the record is carried to the message its
    // Local copy's bytes name, which is not fetched again; the old copy of
    // the first message has a twin and goes.
    const std::vector<std::string> carried = {base(v, 2), base(v + 100, 2)};
    EXPECT_EQ(records, expunged ? std::vector<std::string>() : carried);
    EXPECT_EQ(files(folder(from) + "/cur").size(), 1u);
  }
}

// A message archived into a Local folder (a check between: the server keeps
// it, recorded) comes back into the account, home or into another folder,
// after another client expunged it or while the server still holds it. The
// record is only a belief: the check that lists the folder settles it. Still
// held, it is that message, moved on the server when it came into another
// folder; gone, the local file is the only copy and goes up. Either way the
// message ends once on the server, where the user put it, and once here.
TEST_P(Moves, AnArchivedMessageBroughtBackIsKeptWhateverTheServerDidMeanwhile) {
  struct Case {
    const char* label;
    bool expunged;  // by another client while it lay in the Local folder
    bool into_other;
  };
  const Case cases[] = {
      {"expunged elsewhere, brought back home", true, false},
      {"expunged elsewhere, brought into another folder", true, true},
      {"still on the server, brought back home", false, false},
      {"still on the server, brought into another folder", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Brought" + std::to_string(++n), other = "BroughtTo" + std::to_string(n);
    int number = 700 + 10 * n;
    held(from, number + 1, 1, "");
    held(from, number + 2, 2, "");
    d->doveadm("mailbox create", {other});
    unsigned v = select(from);
    int from_row = row(from), other_row = row(other), shelf_row = row_at(root.path() + "/Local/BroughtShelf" + std::to_string(n));
    move(from_row, base(v, 2), shelf_row);
    EXPECT_EQ(flush(from), Lines{});
    copy(from);
    ASSERT_EQ(mail_pending::archived(folder(from)), std::vector<std::string>{base(v, 2)});
    if (c.expunged) d->doveadm("expunge", {"mailbox", from, "uid", "2"});
    move(shelf_row, base(v, 2), c.into_other ? other_row : from_row);

    // Two checks: the first settles the record, the second makes what it
    // journalled.
    for (int check = 0; check < 2; ++check) {
      for (const std::string& mailbox : {from, other}) EXPECT_EQ(flush(mailbox), Lines{}) << mailbox;
      for (const std::string& mailbox : {from, other}) copy(mailbox);
    }
    std::string end = c.into_other ? other : from, left = c.into_other ? from : other;
    // The server may store its line ends as bare LF.
    std::string body = "body " + std::to_string(number + 2);
    auto held_in = [&](const std::string& mailbox) {
      std::string bodies = d->doveadm("fetch", {"body", "mailbox", mailbox, "all"});
      std::size_t count = 0;
      for (std::size_t at = bodies.find(body); at != std::string::npos; at = bodies.find(body, at + 1))
        count += at + body.size() < bodies.size() && (bodies[at + body.size()] == '\r' || bodies[at + body.size()] == '\n');
      return count;
    };
    EXPECT_EQ(held_in(end), 1u);
    EXPECT_EQ(held_in(left), 0u);
    std::size_t copies = 0;
    for (const std::string& mailbox : {from, other})
      for (const std::string& file : files(folder(mailbox) + "/cur"))
        if (test_support::read_file(folder(mailbox) + "/cur/" + file).find(body) != std::string::npos)
          copies += mailbox == end ? 1 : 100;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(files(folder(from) + "/cur").count(base(v, 1) + ":2,"), 1u);
    EXPECT_TRUE(mail_pending::archived(folder(from)).empty());
    EXPECT_TRUE(journal(from).empty() && journal(other).empty());
  }
}

// A read message archived into a Local folder (a check between) comes back,
// home or into another folder; meanwhile another client marks it unread on the server, or the user
// marks it unread in the Local folder, where no mark is journalled. Only the
// user's change reaches the server: the other client's stands.
TEST_P(Moves, AnArchivedMessageBroughtBackTakesOnlyTheUsersReadChange) {
  struct Case {
    const char* label;
    bool unread_elsewhere;  // by another client while it lay in the Local folder
    bool unread_by_user;    // in the Local folder
    bool into_other;
  };
  const Case cases[] = {
      {"marked unread elsewhere, brought back untouched", true, false, false},
      {"marked unread in the Local folder", false, true, false},
      {"untouched", false, false, false},
      {"marked unread elsewhere, brought into another folder", true, false, true},
      {"marked unread in the Local folder, brought into another folder", false, true, true},
      {"untouched, brought into another folder", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "ReadBack" + std::to_string(++n), other = "ReadTo" + std::to_string(n);
    held(from, 780 + n, 1, "S");
    d->doveadm("mailbox create", {other});
    unsigned v = select(from);
    int from_row = row(from), other_row = row(other);
    int shelf_row = row_at(root.path() + "/Local/ReadShelf" + std::to_string(n));
    EXPECT_EQ(flush(from), Lines{});
    copy(from);
    move(from_row, base(v, 1), shelf_row);
    EXPECT_EQ(flush(from), Lines{});
    copy(from);
    ASSERT_EQ(mail_pending::archived(folder(from)), std::vector<std::string>{base(v, 1)});
    if (c.unread_elsewhere) d->doveadm("flags remove", {"\\Seen", "mailbox", from, "uid", "1"});
    if (c.unread_by_user) mark_as(shelf_row, base(v, 1), false);
    move(shelf_row, base(v, 1), c.into_other ? other_row : from_row);
    // The first check settles the record, the second makes what it journalled.
    for (int check = 0; check < 2; ++check) {
      for (const std::string& mailbox : {from, other}) EXPECT_EQ(flush(mailbox), Lines{}) << mailbox;
      for (const std::string& mailbox : {from, other}) copy(mailbox);
    }
    bool read = !c.unread_elsewhere && !c.unread_by_user;
    std::string end = c.into_other ? other : from;
    EXPECT_EQ(d->flags(end), read ? "1 \\Seen\n" : "1\n");
    EXPECT_EQ(files(folder(end) + "/cur"), Names{base(select(end), 1) + ":2," + (read ? "S" : "")});
    EXPECT_TRUE(journal(from).empty() && journal(other).empty());
  }
}

// Another client answers a message; a check gives its local copy the
// server's flags while the host shows the folder, and the user acts on it
// before the host takes that rename in. The change reaches the file under
// its new name, the list and, through the journal, the server.
TEST_P(Moves, AChangeAfterACheckRenamedTheFileReachesItAndTheServer) {
  enum class Act { read, priority, move, empty };
  const struct Case {
    const char* label;
    Act act;
  } cases[] = {{"read", Act::read}, {"priority", Act::priority}, {"move", Act::move}, {"empty", Act::empty}};
  auto cell = [](int folder_row, int id, int column) {
    char text[64];
    int n = mail_boxes::cell(folder_row, mail_boxes::row_of(folder_row, id), column, text, sizeof text);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // New folders renumber the rows: nothing cached is kept across cases.
    for (int r : opened) mail_boxes::forget(r);
    opened.clear();
    std::string from = std::string("Race") + c.label, to = name(from, "To");
    held(from, 1, 1, "");
    d->doveadm("mailbox create", {to});
    unsigned v = select(from);
    std::string here = folder(from), there = folder(to), answered = base(v, 1) + ":2,R";
    int from_row = row(from), to_row = row(to);
    int message = id(from_row, base(v, 1));
    ASSERT_GT(message, 0);
    d->doveadm("flags add", {"\\Answered", "mailbox", from, "uid", "1"});
    copy(from);
    ASSERT_EQ(files(here + "/cur"), Names{answered});

    switch (c.act) {
      case Act::read:
        mail_boxes::mark_read(from_row, mail_boxes::row_of(from_row, message), 1);
        EXPECT_EQ(files(here + "/cur"), Names{answered + "S"});
        EXPECT_EQ(cell(from_row, message, 0), "R");
        break;
      case Act::priority:
        mail_boxes::set_priority(from_row, mail_boxes::row_of(from_row, message), 1);
        EXPECT_NE(test_support::read_file(here + "/cur/" + answered).find("X-Priority: 1"), std::string::npos);
        EXPECT_EQ(cell(from_row, message, 1), "1");
        break;
      case Act::move:
        EXPECT_EQ(mail_boxes::move(from_row, message, to_row), 1);
        EXPECT_EQ(files(there + "/cur"), Names{answered});
        break;
      case Act::empty:
        EXPECT_EQ(mail_boxes::empty(from_row), 1);
        break;
    }
    EXPECT_EQ(flush(from), Lines{});
    EXPECT_TRUE(journal(from).empty());
    EXPECT_EQ(d->flags(from), c.act == Act::read       ? "1 \\Answered \\Seen\n"
                              : c.act == Act::priority ? "1 \\Answered\n"
                                                       : "");
    EXPECT_EQ(d->flags(to), c.act == Act::move ? "1 \\Answered\n" : "");
  }
}

// Another client deletes the folder a message was moved into before the
// move reached the server. Pruning that folder puts the moved copy back
// where the server has the message, with the user's read mark; a folder
// already gone (pruned by an older engine) ends its move at the replay,
// the message fetched again where it stays. A folder still to be made
// keeps the move. Each says so once.
TEST_P(Moves, AMoveIntoAFolderGoneFromTheServerEndsWhereTheMessageIs) {
  struct Case {
    const char* label;
    bool folder_left;   // the destination's local folder still there
    bool to_be_made;    // a new folder of that name is asked for
  };
  const Case cases[] = {
      {"pruned at this check", true, false},
      {"pruned before", false, false},
      {"asked for again", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string box = "Kept" + std::to_string(++n), gone = "Gone" + std::to_string(n);
    d->doveadm("mailbox create", {"-s", box, gone});
    held(box, 500 + n, 1, "");
    unsigned v = select(box);
    int to = row(gone);
    move(row(box), base(v, 1), to);
    mark_read(to, base(v, 1));
    d->doveadm("mailbox delete", {gone});
    if (!c.folder_left) fs::remove_all(mail_imap::local_path(account_dir, gone, sep()));
    if (c.to_be_made) mail_pending::note_make(folder(box), gone);

    Lines replayed = flush(box);
    Lines pruned = prune();
    const std::string stays = gone + " is gone from the server; a message moved there stays in " + box;
    if (c.to_be_made) {
      EXPECT_TRUE(journal(box).count("1.move")) << ::testing::PrintToString(replayed);
      continue;
    }
    EXPECT_EQ(visit_test::has(pruned, "!\tAcct: " + stays), c.folder_left) << ::testing::PrintToString(pruned);
    if (!c.folder_left) {
      EXPECT_TRUE(visit_test::has(replayed, "!\t" + box + ": " + stays)) << ::testing::PrintToString(replayed);
    }
    EXPECT_FALSE(journal(box).count("1.move"));
    EXPECT_FALSE(fs::exists(mail_imap::local_path(account_dir, gone, sep())));

    // The next check: one copy, in the folder the server has it in, with the
    // user's read mark.
    Lines next = flush(box);
    EXPECT_FALSE(visit_test::any_starting(next, "!")) << ::testing::PrintToString(next);
    copy(box);
    Names in = files(folder(box) + "/cur");
    ASSERT_EQ(in.size(), 1u) << ::testing::PrintToString(in);
    EXPECT_EQ(test_support::read_file(folder(box) + "/cur/" + *in.begin()), message(500 + n));
    EXPECT_EQ(d->flags(box), "1 \\Seen\n");
    EXPECT_TRUE(journal(box).empty()) << ::testing::PrintToString(journal(box));
  }
}

// A move the replay could not make stays journalled, and its copy lies where
// the user put it: the copy pass that follows must not fetch the message
// again into the folder it left (here its only message, so no local copy
// brackets it). Another client renamed the destination: pruning it then
// brings the copy home, the one copy there. A new folder of the
// destination's name is asked for: the move waits, its copy where it went.
TEST_P(Moves, AMessageWhoseMoveWaitsIsNotFetchedAgainWhereItWas) {
  struct Case {
    const char* label;
    bool to_be_made;  // a new folder of the destination's name is asked for
  };
  const Case cases[] = {
      {"destination renamed elsewhere", false},
      {"destination asked for again", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string box = "Waits" + std::to_string(++n), gone = "Went" + std::to_string(n);
    d->doveadm("mailbox create", {"-s", box, gone});
    held(box, 600 + n, 1, "");
    unsigned v = select(box);
    int to = row(gone);
    move(row(box), base(v, 1), to);
    mark_read(to, base(v, 1));
    d->doveadm("mailbox rename", {gone, gone + "x"});
    if (c.to_be_made) mail_pending::note_make(folder(box), gone);

    Lines replayed = flush(box);
    EXPECT_TRUE(journal(box).count("1.move")) << ::testing::PrintToString(replayed);
    copy(box);
    EXPECT_TRUE(files(folder(box) + "/cur").empty()) << ::testing::PrintToString(files(folder(box) + "/cur"));
    Lines pruned = prune();
    EXPECT_FALSE(visit_test::any_starting(pruned, "!\tAcct: filesystem")) << ::testing::PrintToString(pruned);
    Names home = files(folder(box) + "/cur");
    if (c.to_be_made) {
      EXPECT_TRUE(home.empty()) << ::testing::PrintToString(home);
      EXPECT_EQ(files(folder(gone) + "/cur").size(), 1u);
      continue;
    }
    EXPECT_TRUE(visit_test::has(pruned, "!\tAcct: " + gone + " is gone from the server; a message moved there stays in " +
                                            box))
        << ::testing::PrintToString(pruned);
    ASSERT_EQ(home.size(), 1u) << ::testing::PrintToString(home);
    EXPECT_EQ(test_support::read_file(folder(box) + "/cur/" + *home.begin()), message(600 + n));
    EXPECT_FALSE(journal(box).count("1.move"));
    flush(box);
    EXPECT_EQ(d->flags(box), "1 \\Seen\n");
  }
}

// Another client changes a message's read state after a check, then the
// user moves the message: into a subfolder, into the Local Trash, or into
// the subfolder and back home. The server keeps the other client's state
// unless the user marked the message (before the move, or on the way):
// a copy whose state merely differs from the server's is not a mark.
TEST_P(Moves, AMoveCarriesTheUsersReadMarkAndNoOtherReadState) {
  enum class Mark { none, before, on_the_way };
  enum class To { sub, trash, sub_and_back };
  struct Case {
    const char* label;
    bool read;          // the copy here and the server's message at the check
    bool other_client;  // then turned the other way on the server
    Mark mark;          // the user's mark, the other way from `read`
    To to;
    bool read_after;    // on the server once the journal is replayed
  };
  const Case cases[] = {
      {"read here, unread elsewhere", true, true, Mark::none, To::sub, false},
      {"unread here, read elsewhere", false, true, Mark::none, To::sub, true},
      {"read here, unread elsewhere, into the Local Trash", true, true, Mark::none, To::trash, false},
      {"read here, unread elsewhere, away and back", true, true, Mark::none, To::sub_and_back, false},
      {"marked unread, then moved", true, false, Mark::before, To::sub, false},
      {"marked unread, then moved into the Local Trash", true, false, Mark::before, To::trash, false},
      {"moved, then marked unread", true, false, Mark::on_the_way, To::sub, false},
      {"moved, marked read there and back", false, false, Mark::on_the_way, To::sub_and_back, true},
      {"unread elsewhere, moved, marked read there", true, true, Mark::on_the_way, To::sub, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string from = "Own" + std::to_string(++n), sub = name(from, "Sub");
    const int number = 720 + n;
    held(from, number, 1, c.read ? "S" : "");
    d->doveadm("mailbox create", {sub});
    unsigned v = select(from);
    int from_row = row(from), sub_row = row(sub);
    int to_row = c.to == To::trash ? row_at(root.path() + "/Local/Trash") : sub_row;
    const std::string moved = base(v, 1);
    if (c.other_client)
      d->doveadm(c.read ? "flags remove" : "flags add", {"\\Seen", "mailbox", from, "uid", "1"});
    bool mark = c.mark == Mark::on_the_way ? !c.read || c.other_client : !c.read;
    if (c.mark == Mark::before) mark_as(from_row, moved, mark);
    move(from_row, moved, to_row);
    if (c.mark == Mark::on_the_way) mark_as(to_row, moved, mark);
    if (c.to == To::sub_and_back) move(to_row, moved, from_row);

    EXPECT_EQ(flush(from), Lines{});
    EXPECT_TRUE(journal(from).empty()) << ::testing::PrintToString(journal(from));
    const std::string ends_in = c.to == To::trash ? "Trash" : c.to == To::sub ? sub : from;
    std::string flags = d->doveadm("fetch", {"flags", "mailbox", ends_in, "header", "Message-ID",
                                             "<" + std::to_string(number) + "@peer>"});
    ASSERT_NE(flags.find("flags:"), std::string::npos) << d->mailboxes();
    EXPECT_EQ(flags.find("\\Seen") != std::string::npos, c.read_after) << flags;
  }
}

// A message of the Local tree filed into the account arrives read or unread
// as its file is when it is uploaded: the user may mark it before the check,
// and no mark is journalled for a message the server does not hold yet. A
// message of the Sent queue arrives read.
TEST_P(Moves, AFiledMessageArrivesWithItsFilesReadState) {
  struct Case {
    const char* label;
    bool read;                // as filed
    std::optional<bool> mark;  // the user's mark after filing it
  };
  const Case cases[] = {
      {"filed unread", false, std::nullopt},
      {"filed read", true, std::nullopt},
      {"filed read, marked unread", true, false},
      {"filed unread, marked read", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string box = "Filed" + std::to_string(++n);
    d->doveadm("mailbox create", {box});
    std::string local = root.path() + "/Local/Drawer" + std::to_string(n);
    std::string base = "1700000000.7" + std::to_string(n) + ".1.quillheron";
    account_test::write(local + "/cur/" + base + ":2," + (c.read ? "S" : ""), message(740 + n));
    int local_row = row_at(local), box_row = row(box);
    move(local_row, base, box_row);
    if (c.mark) mark_as(box_row, base, *c.mark);

    EXPECT_EQ(flush(box), Lines{});
    EXPECT_EQ(d->flags(box), c.mark.value_or(c.read) ? "1 \\Seen\n" : "1\n");
    EXPECT_TRUE(journal(box).empty());
  }
  d->doveadm("mailbox create", {"Posted"});
  ASSERT_TRUE(mail_imap::queue_sent("Acct", message(750), "1700000000.750.1.quillheron"));
  mail_imap::flush_sent(link, channel, account_dir, "Posted");
  EXPECT_EQ(account_test::lines(channel), Lines{});
  EXPECT_EQ(d->flags("Posted"), "1 \\Seen\n");
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Moves, ::testing::ValuesIn(account_test::kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
