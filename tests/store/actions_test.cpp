/*
 * Tests the mailbox actions: marking messages read by renaming maildir flag letters, journalling
 * changes to account folders, moving messages between cached boxes, rewriting header fields for
 * priority and label, swapping a flag letter, and emptying folders. Each test builds a mail root
 * through the store fixture. It opens a folder, which caches its messages, before acting on it by
 * row or by id. It then checks the files on disk, the cached records, the summary file, the
 * journal's marker names and the lines the engine logged. The last test drives the same actions
 * through the host program's script interface.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"
#include "support/run_host.h"

// Journal directories listed by the engine while a test counts them: this
// program's opendir and fdopendir stand in front of the C library's.
static std::atomic<int> journal_listings{0};
// Counts a listing only when the path ends in the journal directory's name. For example,
// "/m/Work/INBOX/.quillheron-pending" counts, but a path to a file inside that directory does not.
static void count_listing(std::string_view path) {
  std::string_view journal = "/.quillheron-pending";
  if (path.size() >= journal.size() && path.substr(path.size() - journal.size()) == journal) ++journal_listings;
}
// A definition with C linkage in the program is found before the C library's. RTLD_NEXT then finds
// the library's own function, and the pointer is looked up once because it is static. A listing is
// counted before the real call, so one that then fails still counts.
extern "C" DIR* opendir(const char* name) {
  static auto next = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
  count_listing(name);
  return next(name);
}
// A descriptor carries no name, so the path comes from the /proc/self/fd link. readlink does not
// end the text with a NUL, so only the n bytes it returns are used. When readlink fails, n is -1,
// the listing goes uncounted, and the real fdopendir is still called.
extern "C" DIR* fdopendir(int fd) {
  static auto next = reinterpret_cast<DIR* (*)(int)>(::dlsym(RTLD_NEXT, "fdopendir"));
  char path[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  if (n > 0) count_listing(std::string_view(path, static_cast<std::size_t>(n)));
  return next(fd);
}

namespace {

using namespace store_fixture;

const std::string kHead = "quillheron-summary 4\n";

// The change journal of a folder: its marker names, sorted.
std::vector<std::string> journal(const std::string& folder) { return names(folder + "/.quillheron-pending"); }

// stat's result is not checked. For a missing path the zero-initialised struct gives 0. The mask
// keeps the permission bits and the setuid, setgid and sticky bits, so 0640 compares directly.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Two folders in the Local tree: Box is the one acted on, and Other is a destination for moves.
// Rows come from the fixture after its directories exist.
class Actions : public ::testing::Test {
 protected:
  // Declared first because members are built in declaration order, and the box and other
  // initialisers already call root.local.
  Root root;
  std::string box = root.local("Box");
  std::string other = root.local("Other");
  // -1 until SetUp finds the row, so an action run before SetUp aims at a row every range check
  // refuses.
  int folder = -1;
  int other_row = -1;

  void SetUp() override {
    folder = root.folder("Box");
    other_row = root.folder("Other");
    // Rows 0 to 4 are the fixed Local, In, Out, Junk and Trash rows, as the host test lists them.
    // A user folder therefore comes at 5 or later.
    ASSERT_GE(folder, 5);
    ASSERT_GE(other_row, 5);
  }

  // Returns the message count that the tests compare with the number of files. The size
  // out-parameter is dropped.
  int open(int row) {
    std::int64_t size = 0;
    return mail_boxes::open(row, &size);
  }
  // Starts at -1, so a call that leaves the out-parameter untouched reads as -1 rather than as an
  // empty box.
  std::int64_t size_of(int row) {
    std::int64_t size = -1;
    mail_boxes::open(row, &size);
    return size;
  }
  // Ids start at 1, so id N is messages[N-1]. at() throws for an id the cache does not hold, which
  // fails the test instead of reading past the vector.
  const mail_boxes::message& record(int row, int id) {
    return mail_boxes::cached(row)->messages.at(static_cast<std::size_t>(id - 1));
  }
  // Finds a message by its base name, the file name without the flag part. Tests treat a result
  // above 0 as found.
  int id_named(int row, const std::string& base) {
    return mail_boxes::id_named(row, base.data(), static_cast<int>(base.size()));
  }
  // The row callbacks (mark_read, set_priority, set_label) take a shown row, not an id, so the id
  // is turned into its row.
  int row_named(int row, const std::string& base) { return mail_boxes::row_of(row, id_named(row, base)); }
  // The shown ids in display order. The result is empty when the box is not cached or has no order
  // yet.
  std::vector<int> shown(int row) {
    const mail_boxes::box* b = mail_boxes::cached(row);
    return b && b->order ? std::vector<int>(b->order->begin(), b->order->end()) : std::vector<int>{};
  }
  // Record the log's length before an action and read only what that action appended, so earlier
  // errors cannot satisfy a later check.
  std::size_t log_size() { return root.log().size(); }
  std::string log_since(std::size_t from) { return root.log().substr(from); }
};

// ---- read and unread ----

TEST_F(Actions, MarkReadRenamesTheFlags) {
  // The flag part after ":2," comes out sorted and without repeats, with lowercase letters after
  // capitals. For example, "T" plus S gives "ST", "Ts" gives "STs", and "SS" gives "S". A file in
  // new moves to cur, and a name without a flag part gains ":2,".
  struct Case {
    std::string from;  // relative to the folder
    int read;
    std::string to;
  } cases[] = {
      {"/cur/r:2,R", 1, "/cur/r:2,RS"},
      {"/cur/t:2,T", 1, "/cur/t:2,ST"},
      {"/cur/dq:2,Dq", 1, "/cur/dq:2,DSq"},
      {"/cur/ss:2,SS", 1, "/cur/ss:2,S"},
      {"/cur/sent:2,Ts", 1, "/cur/sent:2,STs"},
      {"/cur/claimed:2,z", 1, "/cur/claimed:2,Sz"},
      {"/cur/unsorted:2,TS", 1, "/cur/unsorted:2,ST"},
      {"/new/plain", 1, "/cur/plain:2,S"},
      {"/new/seen:2,S", 1, "/cur/seen:2,S"},
      {"/cur/rs:2,RS", 0, "/cur/rs:2,R"},
      {"/cur/s:2,S", 0, "/cur/s:2,"},
      {"/cur/bare", 0, "/cur/bare:2,"},
      {"/cur/queued:2,DSq", 0, "/cur/queued:2,Dq"},
  };
  // Each file's subject is its own starting path, so slurp can tell which file ended up at a
  // renamed path.
  for (const Case& c : cases) file(box + c.from, mail({"Subject: " + c.from}));
  // Every case has its own base name, so every file is one cached message.
  ASSERT_EQ(open(folder), static_cast<int>(std::size(cases)));
  for (const Case& c : cases) {
    // The id is found by base name, for example "r" for "/cur/r:2,R". That name survives the
    // rename, while the full path does not.
    std::string base(mail_boxes::base_of(mail_boxes::file_part(c.from)));
    int id = id_named(folder, base);
    ASSERT_GT(id, 0) << c.from;
    mail_boxes::mark_read(folder, mail_boxes::row_of(folder, id), c.read);
    // The cached record follows the rename, and its status is recomputed from the new file name
    // rather than left as it was.
    EXPECT_EQ(record(folder, id).PATH, box + c.to) << c.from;
    EXPECT_EQ(record(folder, id).STATUS, mail_boxes::status_of(mail_boxes::file_part(c.to), false)) << c.from;
    EXPECT_EQ(slurp(box + c.to), mail({"Subject: " + c.from})) << c.from;
    // The old name must be gone, so the message is renamed and not copied.
    if (c.to != c.from) {
      EXPECT_FALSE(exists(box + c.from)) << c.from;
    }
  }
  // The rows stay as they were.
  std::vector<int> ids(std::size(cases));
  // Ids 1 to 13 in file order. Marking renames files but neither reorders nor drops rows.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i + 1);
  EXPECT_EQ(shown(folder), ids);
}

// A file renamed since the box last looked (a check gave it the server's
// flags) is found by its base name, and the mark goes onto its current
// flags.
TEST_F(Actions, MarkReadOfARenamedFileMarksItUnderItsNewName) {
  file(box + "/cur/a:2,", mail({"Subject: a"}));
  ASSERT_EQ(open(folder), 1);
  // Renamed behind the cache's back, so the cached path no longer exists.
  ASSERT_EQ(::rename((box + "/cur/a:2,").c_str(), (box + "/cur/a:2,F").c_str()), 0);
  mail_boxes::mark_read(folder, 0, 1);
  // The S is added to the flags the file has now ("F" becomes "FS"), not to the ones cached, so
  // the server's F survives.
  EXPECT_EQ(record(folder, 1).PATH, box + "/cur/a:2,FS");
  EXPECT_EQ(record(folder, 1).STATUS, ' ');
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{"a:2,FS"});
  // Finding the file by base name is not reported as an error.
  EXPECT_EQ(root.log().find("ERR mailbox: "), std::string::npos) << root.log();
}

// ---- the journal of account folders ----

class AccountActions : public Actions {
 protected:
  // These folders sit under two accounts, Work and Home, not in the Local tree. Only such folders
  // keep a change journal.
  std::string inbox = root.path() + "/Work/INBOX";
  std::string archive = root.path() + "/Work/Archive";
  std::string home = root.path() + "/Home/INBOX";
  int inbox_row = -1, archive_row = -1, home_row = -1;

  // Actions::SetUp runs first so the Local rows exist. The account maildirs are made before their
  // rows are looked up.
  void SetUp() override {
    Actions::SetUp();
    for (const std::string& path : {inbox, archive, home}) maildir(path);
    inbox_row = root.row_of(inbox);
    archive_row = root.row_of(archive);
    home_row = root.row_of(home);
    ASSERT_GE(inbox_row, 0);
    ASSERT_GE(archive_row, 0);
    ASSERT_GE(home_row, 0);
  }
};

TEST_F(AccountActions, ReadThenUnreadLeavesOnlyTheUnseenMarker) {
  // The marker is named by the part after the last dot of the base name, so "imap.7.42" journals
  // as "42".
  file(inbox + "/cur/imap.7.42:2,", mail({"Subject: server"}));
  // A base name of this form belongs to a message made on this side, which has no server id to
  // journal.
  file(inbox + "/cur/1700000000.1.1.quillheron:2,", mail({"Subject: only here"}));
  file(box + "/cur/imap.7.43:2,", mail({"Subject: local tree"}));
  ASSERT_EQ(open(inbox_row), 2);
  ASSERT_EQ(open(folder), 1);

  int row = row_named(inbox_row, "imap.7.42");
  mail_boxes::mark_read(inbox_row, row, 1);
  // The journal keeps one marker per message for the read state: "42.unseen" replaces "42.seen"
  // rather than joining it.
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.seen"});
  mail_boxes::mark_read(inbox_row, row, 0);
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.unseen"});
  // Unmarking takes S off again, so the file is back at its first name.
  EXPECT_TRUE(exists(inbox + "/cur/imap.7.42:2,"));

  // Marking read a file that carries S already renames nothing and still
  // goes to the journal.
  mail_boxes::mark_read(inbox_row, row, 1);
  std::size_t before = log_size();
  // The file carries S already, so no rename is logged. The marker is still written.
  mail_boxes::mark_read(inbox_row, row, 1);
  EXPECT_EQ(log_since(before).find("rename "), std::string::npos);
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.seen"});
  ::unlink((inbox + "/.quillheron-pending/42.seen").c_str());
  mail_boxes::mark_read(inbox_row, row, 1);
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.seen"});

  // Nothing for a message only this side knows, nor in the Local tree.
  mail_boxes::mark_read(inbox_row, row_named(inbox_row, "1700000000.1.1.quillheron"), 1);
  mail_boxes::mark_read(folder, 0, 1);
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.seen"});
  // A Local folder never gets a journal directory, though its file is still renamed.
  EXPECT_FALSE(exists(box + "/.quillheron-pending"));
  EXPECT_TRUE(exists(box + "/cur/imap.7.43:2,S"));
}

TEST_F(AccountActions, AJournalThatCannotBeWrittenLeavesTheChangeDone) {
  file(inbox + "/cur/imap.7.42:2,", mail({"Subject: server"}));
  // A plain file stands where the journal directory should be, so no marker can be written.
  file(inbox + "/.quillheron-pending", "in the way of the journal");
  ASSERT_EQ(open(inbox_row), 1);
  mail_boxes::mark_read(inbox_row, 0, 1);
  // The rename is kept even though journalling failed. Only an error is logged, and the blocking
  // file is left as it was.
  EXPECT_EQ(record(inbox_row, 1).PATH, inbox + "/cur/imap.7.42:2,S");
  EXPECT_TRUE(exists(inbox + "/cur/imap.7.42:2,S"));
  EXPECT_NE(root.log().find("ERR pending: "), std::string::npos);
  EXPECT_EQ(slurp(inbox + "/.quillheron-pending"), "in the way of the journal");
}

TEST_F(AccountActions, MovesAreJournalled) {
  file(inbox + "/cur/imap.7.42:2,S", mail({"Subject: within the account"}));
  file(inbox + "/cur/imap.7.44:2,S", mail({"Subject: to another account"}));
  file(box + "/cur/local:2,S", mail({"Subject: up to the server"}));
  file(inbox + "/cur/imap.7.45:2,", mail({"Subject: into the Local tree"}));
  ASSERT_EQ(open(inbox_row), 3);
  ASSERT_EQ(open(folder), 1);

  // A move inside one account: the origin's journal gets "<id>.move". It holds the destination
  // folder's path, a newline and the base name, and the file is already in the destination.
  ASSERT_EQ(mail_boxes::move(inbox_row, id_named(inbox_row, "imap.7.42"), archive_row), 1);
  EXPECT_EQ(journal(inbox), std::vector<std::string>{"42.move"});
  EXPECT_EQ(slurp(inbox + "/.quillheron-pending/42.move"), archive + "\nimap.7.42");
  EXPECT_EQ(journal(archive), std::vector<std::string>{});
  EXPECT_TRUE(exists(archive + "/cur/imap.7.42:2,S"));

  ASSERT_EQ(mail_boxes::move(folder, id_named(folder, "local"), archive_row), 1);
  EXPECT_EQ(journal(archive), std::vector<std::string>{"local:2,S.append"});
  EXPECT_EQ(slurp(archive + "/.quillheron-pending/local:2,S.append"), "local:2,S");
  EXPECT_FALSE(exists(box + "/.quillheron-pending"));

  // Across accounts, both journals are written: a move marker in the origin and an append marker,
  // named by the full file name, in the destination.
  ASSERT_EQ(mail_boxes::move(inbox_row, id_named(inbox_row, "imap.7.44"), home_row), 1);
  EXPECT_EQ(slurp(inbox + "/.quillheron-pending/44.move"), home + "\nimap.7.44");
  EXPECT_EQ(journal(home), std::vector<std::string>{"imap.7.44:2,S.append"});

  // From an account into the Local tree, only the origin's move marker is written, naming the
  // Local folder.
  ASSERT_EQ(mail_boxes::move(inbox_row, id_named(inbox_row, "imap.7.45"), folder), 1);
  EXPECT_EQ(slurp(inbox + "/.quillheron-pending/45.move"), box + "\nimap.7.45");
  EXPECT_FALSE(exists(box + "/.quillheron-pending"));
}

// A move that the journal cannot hold is taken back and answers 0: reported
// done, it would never reach the server, and a message from the Local tree
// would never be uploaded at all. Once the journal can take it, the same
// move goes through.
TEST_F(AccountActions, AMoveTheJournalCannotHoldIsTakenBack) {
  // A directory outside the mail root. A journal symlinked to it must receive nothing.
  const std::string outside = root.temp() / "outside";
  dir(outside);
  const std::string inbox_journal = inbox + "/.quillheron-pending";
  struct Case {
    const char* name;
    std::string from;
    int from_row;
    std::string file;  // in from/cur
    std::string to;
    int to_row;
    bool linked;     // the destination's journal a link out of the mail root
    bool blocked;    // a file in place of the origin's journal
    std::string logged;
    std::vector<std::string> journal_after_retry;  // the inbox's, once unblocked; empty: no retry
  } cases[] = {
      {"an upload whose marker name is too long", box, folder, std::string(246, 'x') + ":2,S", inbox, inbox_row, false,
       false, "ERR pending: cannot write " + std::string(246, 'x') + ":2,S.append\n", {}},
      {"an upload into a journal that is a link", box, folder, "local:2,S", inbox, inbox_row, true, false,
       "ERR pending: cannot create " + inbox_journal + ": Not a directory\n", {"local:2,S.append"}},
      {"a server move out of a blocked journal", inbox, inbox_row, "imap.7.42:2,S", archive, archive_row, false, true,
       "ERR pending: cannot create " + inbox_journal + ": Not a directory\n", {"42.move"}},
  };
  for (const Case& c : cases) file(c.from + "/cur/" + c.file, mail({std::string("Subject: ") + c.name}));
  for (int row : {folder, inbox_row, archive_row}) ASSERT_GE(open(row), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(inbox_journal);  // an empty one made by an earlier case
    if (c.linked) {
      // The destination's journal becomes a link to a directory outside the mail root. The engine
      // must refuse to write through it.
      ASSERT_EQ(::symlink(outside.c_str(), inbox_journal.c_str()), 0);
    }
    if (c.blocked) file(inbox_journal, "in the way of the journal");
    int id = id_named(c.from_row, std::string(mail_boxes::base_of(c.file)));
    ASSERT_GT(id, 0);
    // Snapshots of the destination's last id and of both sizes. A move that is taken back must
    // leave all of them as they were.
    int to_last = mail_boxes::last_id(c.to_row);
    std::int64_t from_k = size_of(c.from_row), to_k = size_of(c.to_row);
    std::size_t before = log_size();

    // 0 means the move was undone. The file is back at its origin and the origin record is neither
    // gone nor repointed.
    EXPECT_EQ(mail_boxes::move(c.from_row, id, c.to_row), 0);
    EXPECT_TRUE(exists(c.from + "/cur/" + c.file));
    EXPECT_FALSE(exists(c.to + "/cur/" + c.file));
    EXPECT_FALSE(record(c.from_row, id).GONE);
    EXPECT_EQ(record(c.from_row, id).PATH, c.from + "/cur/" + c.file);
    EXPECT_EQ(mail_boxes::last_id(c.to_row), to_last);
    EXPECT_EQ(size_of(c.from_row), from_k);
    EXPECT_EQ(size_of(c.to_row), to_k);
    EXPECT_NE(log_since(before).find(c.logged), std::string::npos) << log_since(before);
    for (const std::string& where : {box, inbox, archive}) EXPECT_EQ(journal(where), std::vector<std::string>{});
    // Nothing was written through the link.
    EXPECT_EQ(names(outside), std::vector<std::string>{});

    // Clearing the link or the blocking file lets the same id move on the second try.
    std::filesystem::remove_all(inbox_journal);
    if (c.journal_after_retry.empty()) continue;
    EXPECT_EQ(mail_boxes::move(c.from_row, id, c.to_row), 1);
    EXPECT_TRUE(exists(c.to + "/cur/" + c.file));
    // In the link case the inbox is the destination and gets the append marker. In the blocked
    // case it is the origin and gets the move marker.
    EXPECT_EQ(journal(inbox), c.journal_after_retry);
  }
}

TEST_F(AccountActions, EmptyJournalsEachServerMessage) {
  file(inbox + "/cur/imap.7.1:2,S", mail({"Subject: one"}));
  file(inbox + "/new/jmap.Mabc", mail({"Subject: two"}));
  file(inbox + "/cur/1700000000.1.2.quillheron:2,S", mail({"Subject: local"}));
  std::size_t before = log_size();
  // All 3 files are deleted, but only server messages get a delete marker: "imap.7.1" gives
  // "1.delete" and "jmap.Mabc" gives "Mabc.delete". The file made on this side gets none.
  EXPECT_EQ(mail_boxes::empty(inbox_row), 3);  // opens the folder itself
  EXPECT_EQ(open(inbox_row), 0);
  EXPECT_EQ(size_of(inbox_row), 0);
  EXPECT_EQ(names(inbox + "/cur"), std::vector<std::string>{});
  EXPECT_EQ(names(inbox + "/new"), std::vector<std::string>{});
  EXPECT_EQ(journal(inbox), (std::vector<std::string>{"1.delete", "Mabc.delete"}));
  std::string log = log_since(before);
  for (const std::string& line : {"unlink " + inbox + "/cur/imap.7.1:2,S", "unlink " + inbox + "/new/jmap.Mabc",
                                  "unlink " + inbox + "/cur/1700000000.1.2.quillheron:2,S",
                                  "pending: delete 1 in " + inbox, "pending: delete Mabc in " + inbox}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Every deletion looks for the message's uploads and for a move of it, but
// the journal, which grows by one marker per deleted message, is listed once
// and not again for each file.
TEST_F(AccountActions, EmptyListsTheJournalOnceNotOncePerFile) {
  const int messages = 40;
  for (int i = 1; i <= messages; ++i) file(inbox + "/cur/imap.7." + std::to_string(i) + ":2,S", mail({"Subject: x"}));
  // Both journals exist beforehand, so a listing of each can happen during the emptying.
  for (const std::string& folder : {inbox, archive}) dir(folder + "/.quillheron-pending");
  // A pending move of message 5 out of this inbox into the archive, so 5's delete marker belongs
  // in the archive's journal.
  file(archive + "/.quillheron-pending/5.move", inbox + "\nimap.7.5");
  // A pending upload of message 6. Deleting it drops the append marker, and no delete marker is
  // written, since the server never had it.
  file(inbox + "/.quillheron-pending/imap.7.6:2,.append", "imap.7.6:2,");
  ASSERT_EQ(open(inbox_row), messages);
  // Reset after opening, so only the listings made by empty are counted.
  journal_listings = 0;
  EXPECT_EQ(mail_boxes::empty(inbox_row), messages);
  // The folder's uploads once, then each journal of the account once.
  EXPECT_GE(journal_listings.load(), 1);
  // Three at most for 40 messages. One listing per file would give at least 40.
  EXPECT_LE(journal_listings.load(), 3);
  std::vector<std::string> expected;
  for (int i = 1; i <= messages; ++i)
    if (i != 5 && i != 6) expected.push_back(std::to_string(i) + ".delete");
  // Journal names come back sorted as text, so "10.delete" comes before "2.delete".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(journal(inbox), expected);
  // 5 is still where it came from on the server; 6 never reached it.
  EXPECT_EQ(journal(archive), std::vector<std::string>{"5.delete"});
}

// ---- priority and label ----

TEST_F(Actions, SetPriorityOnACrLfMessageWithAFoldedField) {
  // The body repeats "X-Priority: 5" after the blank line. A rewrite must touch only the header.
  const std::string body = "first line\r\n\r\nX-Priority: 5\r\n  trailing blanks  \r\n";
  const std::string path = box + "/cur/crlf:2,S";
  // The X-Priority field continues on a tab-led line, which must go with it.
  file(path, "From: Ann <ann@example.org>\r\nX-Priority: 5\r\n\t(Lowest)\r\nSubject: folded\r\n\r\n" + body);
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(open(folder), 1);
  ASSERT_EQ(record(folder, 1).PRIORITY, 5);
  std::string summary = slurp(box + "/.quillheron-summary");

  mail_boxes::set_priority(folder, 0, 1);
  // The old field and its continuation go. The new field is added at the end of the header with CR
  // LF, the line ending of the first line.
  EXPECT_EQ(slurp(path), "From: Ann <ann@example.org>\r\nSubject: folded\r\nX-Priority: 1\r\n\r\n" + body);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(record(folder, 1).PRIORITY, 1);
  EXPECT_EQ(row_cells(folder, 0)[1], "1");
  // The summary is only appended to: a "-crlf" line drops the old entry, then the new entry
  // follows.
  EXPECT_EQ(slurp(box + "/.quillheron-summary"),
            summary + "-crlf\n" + mail_boxes::entry_line("crlf", record(folder, 1)) + "\n");
  EXPECT_NE(root.log().find("rewrote x-priority of " + path + ": X-Priority: 1"), std::string::npos);
  // The temporary copy in tmp is gone once the rewrite is done.
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});

  // The next load takes the new entry from the summary.
  mail_boxes::forget(folder);
  ASSERT_EQ(open(folder), 1);
  EXPECT_EQ(record(folder, 1).PRIORITY, 1);
  EXPECT_NE(root.log().find("summary of " + box + ": 1 known, 0 read, 4 lines"), std::string::npos);

  mail_boxes::set_label(folder, 0, 7);
  mail_boxes::set_label(folder, 0, 0);
  mail_boxes::set_priority(folder, 0, 3);
  // Label 0 and priority 3 write no field at all. 3 is the priority of a message without the
  // field, as the vanished-file test shows. After label 7 and back, the header holds neither
  // field.
  EXPECT_EQ(slurp(path), "From: Ann <ann@example.org>\r\nSubject: folded\r\n\r\n" + body);
  EXPECT_EQ(record(folder, 1).PRIORITY, 3);
  EXPECT_EQ(record(folder, 1).LABEL, 0);
  EXPECT_NE(root.log().find("rewrote x-quillheron-label of " + path + ": X-QuillHeron-Label: 7"), std::string::npos);
}

TEST_F(Actions, ValuesOutOfRangeChangeNothing) {
  const std::string path = box + "/cur/a:2,S";
  const std::string text = mail({"Subject: a", "X-Priority: 2", "X-QuillHeron-Label: 4"});
  file(path, text);
  ASSERT_EQ(open(folder), 1);
  std::string summary = slurp(box + "/.quillheron-summary");
  std::size_t before = log_size();
  // Priorities outside 1 to 5 and labels outside 0 to 7 are ignored without a log line, a file
  // write or a summary line.
  for (int priority : {0, 6, -1, 1 << 30}) mail_boxes::set_priority(folder, 0, priority);
  for (int label : {-1, 8}) mail_boxes::set_label(folder, 0, label);
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), summary);
  EXPECT_EQ(log_since(before), "");
  EXPECT_EQ(record(folder, 1).PRIORITY, 2);
  EXPECT_EQ(record(folder, 1).LABEL, 4);
}

TEST(Rewritten, OneFieldInPlaceOfEveryEarlierOne) {
  struct Case {
    std::string name;
    std::string before;
    std::string field;
    std::string line;
    // An empty line argument only removes the field. Field names match without regard to case, and
    // the colon must follow the name directly. A new field goes at the end of the header, with the
    // first line's ending.
    std::string after;
  } cases[] = {
      {"every X-Priority goes, capitals too", "X-Priority: 1\nSubject: s\nX-PRIORITY: 2\n\nX-Priority: 4\n",
       "x-priority", "", "Subject: s\n\nX-Priority: 4\n"},
      {"the colon must follow the name", "X-Priority-Extra: 1\nX-Priority : 2\n\nb", "x-priority", "X-Priority: 5",
       "X-Priority-Extra: 1\nX-Priority : 2\nX-Priority: 5\n\nb"},
      {"a folded field goes whole", "X-Priority: 1\n\t(Highest)\n (really)\nSubject: s\n\nb", "x-priority",
       "X-Priority: 2", "Subject: s\nX-Priority: 2\n\nb"},
      {"no empty line: the field ends the file", "Subject: s", "x-quillheron-label", "X-QuillHeron-Label: 3",
       "Subject: s\nX-QuillHeron-Label: 3\n"},
      {"an empty file", "", "x-priority", "X-Priority: 2", "X-Priority: 2\n"},
      {"an empty header", "\nbody\n", "x-priority", "X-Priority: 2", "X-Priority: 2\n\nbody\n"},
      {"CR LF from the first line", "A: 1\r\nB: 2\n\r\nbody\n", "x-priority", "X-Priority: 2",
       "A: 1\r\nB: 2\nX-Priority: 2\r\n\r\nbody\n"},
      {"LF when the first line has none before", "A: 1\nB: 2\r\n\r\nbody", "x-priority", "X-Priority: 2",
       "A: 1\nB: 2\r\nX-Priority: 2\n\r\nbody"},
      {"a Latin-1 capital is lowered too", "X-\xC4: 1\nS: s\n\nb", "x-\xE4", "", "S: s\n\nb"},
  };
  Root root;
  std::string box = root.local("Box");
  maildir(box);
  for (const Case& c : cases) {
    // Every case writes over the same path. A rewrite keeps the name, so cur holds one file at the
    // end.
    std::string path = box + "/cur/m:2,S";
    file(path, c.before);
    // True means the file now holds the rewritten text.
    EXPECT_TRUE(mail_boxes::rewritten(path, c.field, c.line)) << c.name;
    EXPECT_EQ(slurp(path), c.after) << c.name;
  }
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{"m:2,S"});
}

TEST(Rewritten, AFailedRewriteKeepsTheFileAsItWas) {
  Root root;
  std::string box = root.local("Box");
  maildir(box);
  std::string path = box + "/cur/m:2,S";
  // A 64 KiB body, so the rewritten copy passes the 32 KiB file-size limit set below.
  const std::string text = mail({"Subject: s", "X-Priority: 1"}, std::string(64 * 1024, 'x') + "\n");
  file(path, text);

  // A write cut short: the limit lies above the log, below the rewritten file.
  bool done = true;
  with_file_size_limit(32 * 1024, [&] { done = mail_boxes::rewritten(path, "x-priority", "X-Priority: 2"); });
  EXPECT_FALSE(done);
  EXPECT_NE(root.log().find("ERR mailbox: rewrite failed, original kept: " + path), std::string::npos);
  // The failed copy is removed and the original stays byte for byte.
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});

  // No tmp directory to write in.
  ::rmdir((box + "/tmp").c_str());
  // A plain file named tmp means the temporary copy "<name>.quillheron" cannot be created.
  file(box + "/tmp", "");
  EXPECT_FALSE(mail_boxes::rewritten(path, "x-priority", "X-Priority: 2"));
  EXPECT_NE(root.log().find("ERR mailbox: cannot create " + box + "/tmp/m:2,S.quillheron"), std::string::npos);
  EXPECT_EQ(slurp(path), text);

  // A missing file fails at the read, before anything is written.
  EXPECT_FALSE(mail_boxes::rewritten(box + "/cur/gone", "x-priority", "X-Priority: 2"));
  EXPECT_NE(root.log().find("ERR mailbox: cannot read " + box + "/cur/gone"), std::string::npos);
}

TEST(Rewritten, SizeLimit) {
  Root root;
  std::string box = root.local("Box");
  maildir(box);
  std::string path = box + "/cur/big:2,S";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a file of kRewriteLimit + 1 zero bytes. One byte over the limit is refused and
  // the file is left at that size.
  ASSERT_EQ(::ftruncate(fd, mail_boxes::kRewriteLimit + 1), 0);
  EXPECT_FALSE(mail_boxes::rewritten(path, "x-priority", "X-Priority: 2"));
  EXPECT_NE(root.log().find("ERR mailbox: too large to rewrite: " + path), std::string::npos);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, mail_boxes::kRewriteLimit + 1);

  // Exactly at the limit it is rewritten: the file is one header line of
  // NUL bytes without line end, so the field goes after it.
  ASSERT_EQ(::ftruncate(fd, mail_boxes::kRewriteLimit), 0);
  ::close(fd);
  EXPECT_TRUE(mail_boxes::rewritten(path, "x-priority", "X-Priority: 2"));
  ::stat(path.c_str(), &st);
  // The new size is kRewriteLimit + 1 + 14: one line end to close the NUL line, then "X-Priority:
  // 2\n", which is 14 bytes.
  EXPECT_EQ(st.st_size, mail_boxes::kRewriteLimit + 1 + 14);
}

TEST_F(Actions, APriorityForAVanishedFileLeavesTheSummaryWithoutItsEntry) {
  file(box + "/cur/a:2,S", mail({"Subject: a"}));
  ASSERT_EQ(open(folder), 1);
  std::string summary = slurp(box + "/.quillheron-summary");
  ::unlink((box + "/cur/a:2,S").c_str());
  mail_boxes::set_priority(folder, 0, 1);
  // The cached priority stays at 3, the value with no field.
  EXPECT_EQ(record(folder, 1).PRIORITY, 3);
  // The old entry is still dropped from the summary, but no new one is written for the vanished
  // file.
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), summary + "-a\n");
  EXPECT_NE(root.log().find("ERR mailbox: cannot read " + box + "/cur/a:2,S"), std::string::npos);
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{});
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});
}

// ---- swapping a flag letter ----

TEST_F(Actions, ReflaggedSwapsTheFirstLetterAfterTheFlagMark) {
  file(box + "/new/qq:2,Sq", mail({"Subject: queued"}));
  file(box + "/cur/zz:2,Dz", mail({"Subject: claimed"}));
  ASSERT_EQ(open(folder), 2);
  // reflagged works on the cached box itself, updating its record and renaming the file.
  mail_boxes::box& messages = *mail_boxes::cached(folder);
  int queued = id_named(folder, "qq");
  int claimed = id_named(folder, "zz");

  // The first q after ":2," becomes z, and the file moves from new to cur. The status follows the
  // new letter.
  EXPECT_EQ(mail_boxes::reflagged(messages, queued, 'q', 'z'), box + "/cur/qq:2,Sz");
  EXPECT_EQ(record(folder, queued).PATH, box + "/cur/qq:2,Sz");
  EXPECT_EQ(record(folder, queued).STATUS, 'Z');
  EXPECT_TRUE(exists(box + "/cur/qq:2,Sz"));
  EXPECT_FALSE(exists(box + "/new/qq:2,Sq"));
  // Not re-sorted: the letters stay where they were.
  EXPECT_EQ(mail_boxes::reflagged(messages, claimed, 'z', 'q'), box + "/cur/zz:2,Dq");

  // The base name holds a q, the flags do not.
  EXPECT_EQ(mail_boxes::reflagged(messages, queued, 'q', 's'), "");
  EXPECT_NE(root.log().find("ERR mailbox: no flag q in " + box + "/cur/qq:2,Sz"), std::string::npos);
  // Ids 0 and 3 are outside the box's two messages, and both give an empty path.
  EXPECT_EQ(mail_boxes::reflagged(messages, 3, 'q', 's'), "");
  EXPECT_EQ(mail_boxes::reflagged(messages, 0, 'q', 's'), "");
  EXPECT_EQ(names(box + "/cur"), (std::vector<std::string>{"qq:2,Sz", "zz:2,Dq"}));
}

// ---- moving ----

TEST_F(Actions, MoveIntoACachedBox) {
  // A 3000-byte body, so the message has a size in KiB that the totals must move by.
  file(box + "/cur/a:2,S", mail({"Subject: a"}, std::string(3000, 'a')));
  file(box + "/new/b", mail({"Subject: b"}));
  file(box + "/new/c:2,S", mail({"Subject: c"}));
  file(other + "/cur/o:2,S", mail({"Subject: o"}));
  ASSERT_EQ(open(folder), 3);
  ASSERT_EQ(open(other_row), 1);
  std::int64_t box_k = size_of(folder), other_k = size_of(other_row);
  int a = id_named(folder, "a"), b = id_named(folder, "b"), c = id_named(folder, "c");
  std::int64_t a_k = record(folder, a).SIZE_K;

  // 1 means moved. The origin record is marked gone and the totals shift by its size. The
  // destination gets the next id, here 2 after Other's one message.
  ASSERT_EQ(mail_boxes::move(folder, a, other_row), 1);
  EXPECT_TRUE(exists(other + "/cur/a:2,S"));
  EXPECT_FALSE(exists(box + "/cur/a:2,S"));
  EXPECT_TRUE(record(folder, a).GONE);
  EXPECT_EQ(mail_boxes::cached(folder)->total_k, box_k - a_k);
  ASSERT_EQ(mail_boxes::last_id(other_row), 2);
  EXPECT_EQ(record(other_row, 2).PATH, other + "/cur/a:2,S");
  EXPECT_FALSE(record(other_row, 2).GONE);
  EXPECT_EQ(mail_boxes::cached(other_row)->total_k, other_k + a_k);
  // The rows wait for commit.
  EXPECT_EQ(shown(folder), (std::vector<int>{a, b, c}));
  EXPECT_EQ(shown(other_row), std::vector<int>{1});

  // Files from new land in cur, with the status of a file there.
  ASSERT_EQ(mail_boxes::move(folder, b, other_row), 1);
  ASSERT_EQ(mail_boxes::move(folder, c, other_row), 1);
  EXPECT_EQ(record(other_row, 3).PATH, other + "/cur/b");
  EXPECT_EQ(record(other_row, 3).STATUS, 'U');
  EXPECT_EQ(record(other_row, 4).PATH, other + "/cur/c:2,S");
  EXPECT_EQ(record(other_row, 4).STATUS, ' ');
  EXPECT_EQ(mail_boxes::unread(other_row), 1);

  // Committing is what drops the gone rows from the origin and shows the new ones in the
  // destination.
  mail_boxes::commit(folder);
  mail_boxes::commit(other_row);
  EXPECT_EQ(shown(folder), std::vector<int>{});
  EXPECT_EQ(shown(other_row), (std::vector<int>{1, 2, 3, 4}));
  // Opening again finds only the four known messages, so the moved files are not counted twice.
  EXPECT_EQ(open(other_row), 4);  // nothing new for the refresh to find
  EXPECT_EQ(mail_boxes::last_id(other_row), 4);
  // Summaries are not touched by a move.
  EXPECT_EQ(slurp(box + "/.quillheron-summary").find("-a"), std::string::npos);
}

TEST_F(Actions, MovesThatAreRefused) {
  file(box + "/cur/a:2,S", mail({"Subject: a"}));
  file(box + "/cur/clash:2,S", mail({"Subject: mine"}));
  file(other + "/cur/clash:2,S", mail({"Subject: theirs"}));
  ASSERT_EQ(open(folder), 2);
  int a = id_named(folder, "a"), clash = id_named(folder, "clash");
  std::string a_path = box + "/cur/a:2,S";
  std::string f = std::to_string(folder);

  // Each refusal returns 0 and logs why. The destination may be the same folder, the Local header
  // row 0, or rows that do not exist. Ids may be outside 1 to 2, the origin row out of range, or
  // the origin not opened in this test.
  EXPECT_EQ(mail_boxes::move(folder, a, folder), 0);
  EXPECT_EQ(mail_boxes::move(folder, a, 0), 0);  // the Local header row holds no messages
  EXPECT_EQ(mail_boxes::move(folder, a, -1), 0);
  EXPECT_EQ(mail_boxes::move(folder, a, 5000), 0);
  EXPECT_EQ(mail_boxes::move(folder, 0, other_row), 0);
  EXPECT_EQ(mail_boxes::move(folder, 3, other_row), 0);
  EXPECT_EQ(mail_boxes::move(-1, 1, other_row), 0);
  EXPECT_EQ(mail_boxes::move(other_row, 1, folder), 0);  // not cached
  // A file of the same name already in the destination is never overwritten. Both copies keep
  // their own text.
  EXPECT_EQ(mail_boxes::move(folder, clash, other_row), 0);
  EXPECT_TRUE(exists(a_path));
  EXPECT_FALSE(record(folder, a).GONE);
  EXPECT_FALSE(record(folder, clash).GONE);
  EXPECT_EQ(slurp(other + "/cur/clash:2,S"), mail({"Subject: theirs"}));
  EXPECT_EQ(slurp(box + "/cur/clash:2,S"), mail({"Subject: mine"}));

  ASSERT_EQ(mail_boxes::move(folder, a, other_row), 1);
  // The message is gone from this box after the first move, so the same id cannot move again.
  EXPECT_EQ(mail_boxes::move(folder, a, other_row), 0);  // twice

  std::string log = root.log();
  for (const std::string& line : std::vector<std::string>{
           "ERR mailbox: cannot move " + a_path + " to folder " + f, "ERR mailbox: cannot move " + a_path + " to folder 0",
        "ERR mailbox: cannot move " + a_path + " to folder-1", "ERR mailbox: cannot move " + a_path + " to folder 5000",
        "ERR mailbox: range: message id 0 outside 1 to 2", "ERR mailbox: range: message id 3 outside 1 to 2",
        "ERR mailbox: range: folder row -1 outside 0 to 4095",
        "ERR mailbox: state: folder " + std::to_string(other_row) + " is not open",
        "ERR mailbox: refusing to replace " + other + "/cur/clash:2,S",
        "ERR mailbox: cannot move " + a_path + " to folder " + std::to_string(other_row)}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// ---- emptying ----

TEST_F(Actions, EmptyDeletesEveryFileAndShowsNoRow) {
  for (const char* name : {"/cur/a:2,S", "/cur/b:2,RS", "/new/c"}) file(box + name, mail({"Subject: x"}));
  ASSERT_EQ(open(folder), 3);
  std::string summary = slurp(box + "/.quillheron-summary");
  // Returns the number of files deleted. Ids are not reused, so last_id stays at 3. The summary is
  // left alone, and a second empty finds nothing.
  EXPECT_EQ(mail_boxes::empty(folder), 3);
  EXPECT_EQ(shown(folder), std::vector<int>{});
  EXPECT_EQ(size_of(folder), 0);
  EXPECT_EQ(mail_boxes::last_id(folder), 3);
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{});
  EXPECT_EQ(names(box + "/new"), std::vector<std::string>{});
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), summary);
  EXPECT_EQ(mail_boxes::empty(folder), 0);
}

TEST_F(Actions, AFileThatCannotBeDeletedStaysShown) {
  file(box + "/cur/a:2,S", mail({"Subject: a"}));
  file(box + "/cur/stuck:2,S", mail({"Subject: stuck"}));
  ASSERT_EQ(open(folder), 2);
  // Something else now stands at the message's name, which unlink refuses.
  ::unlink((box + "/cur/stuck:2,S").c_str());
  // A directory now stands at the message's name, so unlink fails. That message is counted out of
  // the result and stays shown.
  dir(box + "/cur/stuck:2,S/inside");
  EXPECT_EQ(mail_boxes::empty(folder), 1);
  int stuck = id_named(folder, "stuck");
  EXPECT_EQ(shown(folder), std::vector<int>{stuck});
  EXPECT_NE(root.log().find("ERR mailbox: unlink failed " + box + "/cur/stuck:2,S"), std::string::npos);
  // Row -1 is out of range and row 0 is the Local header, so both delete nothing and return 0.
  EXPECT_EQ(mail_boxes::empty(-1), 0);
  EXPECT_EQ(mail_boxes::empty(0), 0);
}

// ---- failures of the row callbacks ----

TEST_F(Actions, BadRowsAreLoggedAndChangeNothing) {
  const std::string text = mail({"Subject: a"});
  file(box + "/cur/a:2,", text);
  std::string f = std::to_string(folder);
  // Before open, the folder has no cache, so this only logs that the folder is not open.
  mail_boxes::mark_read(folder, 0, 1);  // not open yet
  ASSERT_EQ(open(folder), 1);
  mail_boxes::mark_read(folder, 1, 1);
  mail_boxes::mark_read(folder, -1, 1);
  // Folder rows run from 0 to 4095, so 4096 and -5 are refused.
  mail_boxes::mark_read(4096, 0, 1);
  mail_boxes::set_priority(folder, 1, 1);
  mail_boxes::set_label(-5, 0, 1);
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{"a:2,"});
  EXPECT_EQ(slurp(box + "/cur/a:2,"), text);
  // No "-a" line means no action touched the summary.
  EXPECT_EQ(slurp(box + "/.quillheron-summary").find("-a"), std::string::npos);
  std::string log = root.log();
  for (const std::string& line : {"ERR mailbox: state: folder " + f + " is not open",
                                  std::string("ERR mailbox: range: row 1 outside the 1 shown rows"),
                                  std::string("ERR mailbox: range: row -1 outside the 1 shown rows"),
                                  std::string("ERR mailbox: range: folder row 4096 outside 0 to 4095"),
                                  std::string("ERR mailbox: range: folder row -5 outside 0 to 4095")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// ---- through the host ----

TEST(ActionsHost, DrivenThroughQhHost) {
  Root root;
  std::string in = root.local("INBOX");
  std::string box = root.local("Box");
  maildir(in);
  maildir(box);
  std::string text = mail({"From: Ann <a@example.org>", "X-Priority: 5", "Subject: hello"}, "the body\n");
  // A file without flags in In's new directory. Marking it read later moves it to cur as "m1:2,S".
  file(in + "/new/m1", text);
  // Rows: Local, In, Out, Junk, Trash, then Box.
  std::string script =
      "table\n"
      "mail_boxes.open 1\n"
      "mail_boxes.mark_read 1 0 1\n"
      "mail_boxes.set_priority 1 0 1\n"
      "mail_boxes.set_label 1 0 4\n"
      "list 1\n"
      "mail_boxes.unread 1\n"
      "mail_boxes.move 1 1 1\n"
      "mail_boxes.move 1 1 5\n"
      "mail_boxes.move 1 1 5\n"
      "mail_boxes.open 5\n"
      "mail_boxes.mark_read 5 0 0\n"
      "mail_boxes.empty 5\n"
      "mail_boxes.open 5\n";
  // The host finds the mail root through the environment. A non-zero status means a script line
  // failed.
  test_support::HostRun run = test_support::run_host(script, {{"QUILLHERON_MAIL", root.path()}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = run.lines();
  // The first 52 lines belong to the table command. The 13 later commands give 14 lines, since
  // list prints a heading and a row.
  ASSERT_EQ(lines.size(), 52u + 14u) << run.out;
  for (int entry : {6, 9, 11, 13, 14}) EXPECT_EQ(lines[entry - 1].substr(lines[entry - 1].rfind(' ')), " set");
  std::vector<std::string> rest(lines.begin() + 52, lines.end());
  // The rest, in order: open; three "-" for mark_read, set_priority and set_label; the list
  // heading and row; unread 0; the move to In's own row refused (0); the move to Box (1); the same
  // move refused (0); open of Box; mark_read "-"; empty deletes 1; Box opened empty.
  EXPECT_EQ(rest[0], "1 1");
  EXPECT_EQ(rest[1], "-");
  EXPECT_EQ(rest[2], "-");
  EXPECT_EQ(rest[3], "-");
  EXPECT_EQ(rest[4], "1 messages, 1 KiB");
  // The listed row shows priority 1, "Label 4", the sender's name Ann and the subject.
  EXPECT_EQ(rest[5], " | 1 |  | Label 4 | Ann |  | 1 | hello | ");
  EXPECT_EQ(rest[6], "0");
  EXPECT_EQ(rest[7], "0");
  EXPECT_EQ(rest[8], "1");
  EXPECT_EQ(rest[9], "0");
  EXPECT_EQ(rest[10], "1 1");
  EXPECT_EQ(rest[11], "-");
  EXPECT_EQ(rest[12], "1");
  EXPECT_EQ(rest[13], "0 0");
  EXPECT_EQ(names(box + "/cur"), std::vector<std::string>{});
  EXPECT_EQ(names(in + "/cur"), std::vector<std::string>{});
  EXPECT_EQ(names(in + "/new"), std::vector<std::string>{});
  // The refused move names the file by its path after mark_read, which had already moved it into
  // cur with the S flag.
  EXPECT_NE(run.err.find("ERR mailbox: cannot move " + in + "/cur/m1:2,S to folder 1"), std::string::npos) << run.err;
}

}  // namespace
