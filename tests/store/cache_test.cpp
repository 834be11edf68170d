/*
 * Tests the mail_boxes cache for one Maildir folder. Opening lists cur and then new, and takes
 * each message from its file or from an entry in the folder's .quillheron-summary file, which it
 * writes back when it changes. Each test uses BoxCache, which makes a fresh Root with a folder row
 * "Box", and checks the cache through the fixture's helpers, which read records by 1-based id.
 * absorb brings changes made on disk into the cache, but the shown rows change only at commit, and
 * forget drops the cache so the next open reads the summary again. Further tests cover
 * out-of-range calls, FIFOs, symbolic links, files renamed while absorbing, and a run through the
 * host script.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"
#include "support/run_host.h"
#include "unstuck.h"

namespace {

using namespace store_fixture;

// Head line the current summary format must start with; a summary with another number in its head
// is treated as older: "quillheron-summary 2" is ignored whole, and under "3" some entries are
// read again.
const std::string kHead = "quillheron-summary 4\n";

// Size in KiB rounded up, the unit open reports: 1 byte gives 1, 1024 gives 1, 1025 gives 2; st
// starts zeroed so a path that cannot be stat'ed should count as 0.
std::int64_t kib_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return (st.st_size + 1023) / 1024;
}

// Each test gets its own Root, so folders, summaries and logs never carry over from one test to
// the next.
class BoxCache : public ::testing::Test {
 protected:
  Root root;
  std::string box = root.local("Box");
  int folder = -1;
  // Rows 0 to 4 are Local, In, Out, Junk and Trash, so a folder the test adds must get row 5 or
  // later.
  void SetUp() override { folder = root.folder("Box"); ASSERT_GE(folder, 5); }

  // Returns the number of rows, or -1 on failure; callers that do not pass size still give open a
  // place to write the total KiB.
  int open(std::int64_t* size = nullptr) {
    std::int64_t ignored = -1;
    return mail_boxes::open(folder, size ? size : &ignored);
  }
  // Ids start at 1 and the messages vector at 0, so id 1 is element 0; at() throws on a bad id,
  // which fails the test rather than reading past the end; cell 7 is the subject.
  std::string subject(int id) {
    return mail_boxes::cell_text(mail_boxes::cached(folder)->messages.at(static_cast<std::size_t>(id - 1)), 7);
  }
  const mail_boxes::message& record(int id) {
    return mail_boxes::cached(folder)->messages.at(static_cast<std::size_t>(id - 1));
  }
  // Ids in the order rows are shown; empty when nothing is cached or no order has been set up yet.
  std::vector<int> shown() {
    std::vector<int> ids;
    const mail_boxes::box* b = mail_boxes::cached(folder);
    if (b && b->order) ids.assign(b->order->begin(), b->order->end());
    return ids;
  }
};

// A real Maildir written by Python's mailbox module: one message in new and three in cur, flagged
// S, RS and none.
TEST_F(BoxCache, AMaildirMadeByPythonsMailboxModule) {
  const char* script = R"(
import mailbox, sys
box = mailbox.Maildir(sys.argv[1], create=True)
def add(subject, subdir, flags):
    m = mailbox.MaildirMessage('From: Ann <ann@example.org>\nSubject: %s\nDate: 3 Jun 2024 10:00\n\nbody\n' % subject)
    m.set_subdir(subdir)
    if flags: m.set_flags(flags)
    box.add(m)
add('fresh', 'new', '')
add('seen', 'cur', 'S')
add('answered', 'cur', 'RS')
add('unseen in cur', 'cur', '')
)";
  test_support::HostRun py = test_support::run_program("/usr/bin/python3", {"-c", script, box}, "", {}, 60);
  // Without a working python3 the test is skipped, not failed.
  if (py.status != 0) GTEST_SKIP() << "python3 cannot run: " << py.err;

  // Expected size is the per-file rounded KiB summed over cur and new, the same rounding open
  // uses.
  std::int64_t expected_k = 0;
  for (const char* sub : {"/cur/", "/new/"}) {
    for (const std::string& name : names(box + sub)) expected_k += kib_of(box + sub + name);
  }
  std::int64_t size = -1;
  ASSERT_EQ(open(&size), 4);
  EXPECT_EQ(size, expected_k);
  EXPECT_EQ(mail_boxes::last_id(folder), 4);
  // Two unread: the message in new and the one in cur without S.
  EXPECT_EQ(mail_boxes::unread(folder), 2);

  std::string statuses;
  // One status character per message: 'U' unread, 'R' answered, ' ' seen.
  for (int id = 1; id <= 4; ++id) statuses += record(id).STATUS;
  // cur first, in listing order, then new: the new message is id 4.
  EXPECT_EQ(record(4).SUBJECT, "fresh");
  EXPECT_EQ(statuses[3], 'U');
  std::string cur_statuses = statuses.substr(0, 3);
  std::sort(cur_statuses.begin(), cur_statuses.end());
  // cur's listing order is up to the system, so the three cur statuses are compared sorted: space,
  // then R, then U.
  EXPECT_EQ(cur_statuses, " RU");

  // The summary holds the head line and one entry per file, in id order.
  std::string expected = kHead;
  for (int id = 1; id <= 4; ++id) {
    // Each entry is keyed by the base name, the file part with its ":2,..." flag suffix cut off.
    expected += mail_boxes::entry_line(mail_boxes::base_of(mail_boxes::file_part(record(id).PATH)), record(id)) + "\n";
  }
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), expected);
  // No summary existed, so all four files were read and no summary lines were counted.
  EXPECT_NE(root.log().find("summary of " + box + ": 0 known, 4 read, 0 lines"), std::string::npos);
}

// After forget, open must trust the summary entries for names it knows, even though both files now
// hold other text.
TEST_F(BoxCache, ForgetThenOpenReadsTheSummaryNotTheFiles) {
  file(box + "/cur/a:2,S", mail({"Subject: first", "Date: 1 Jan 2024 10:00"}));
  file(box + "/new/b", mail({"Subject: second", "X-Priority: 1"}));
  ASSERT_EQ(open(), 2);
  std::string summary = slurp(box + "/.quillheron-summary");

  // Same names, other contents: only a summary read still shows the old ones.
  file(box + "/cur/a:2,S", mail({"Subject: changed"}));
  file(box + "/new/b", mail({"Subject: changed"}));
  // forget returns 0 and leaves nothing cached, so the next open starts again from the disk and
  // the summary.
  EXPECT_EQ(mail_boxes::forget(folder), 0);
  EXPECT_EQ(mail_boxes::cached(folder), nullptr);
  ASSERT_EQ(open(), 2);
  EXPECT_EQ(subject(1), "first");
  EXPECT_EQ(subject(2), "second");
  EXPECT_EQ(record(2).PRIORITY, 1);
  EXPECT_EQ(record(2).STATUS, 'U');
  EXPECT_EQ(*record(2).SUBJECT_KEY, "second");
  // 3 lines are the head plus the two entries; both were known, so no file was read.
  EXPECT_NE(root.log().find("summary of " + box + ": 2 known, 0 read, 3 lines"), std::string::npos);
  // All entries known and no file read, so the summary is left byte for byte as it was.
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), summary);
}

// The names of a directory in the order the system lists them.
std::vector<std::string> listed(const std::string& dir) {
  // Dot names are skipped, which leaves out ".", "..", and the summary; a directory that cannot be
  // opened gives an empty list.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// 300 files are enough to spread reading over several threads; ids must still follow the listing
// order, cur first and then new.
TEST_F(BoxCache, ManyFilesAreDigestedInListingOrderAndKnownOnesTakeTheSummary) {
  // Enough files to be read on several threads, some of them known to the
  // summary.
  const int count = 300;
  std::string lines = kHead;
  for (int i = 0; i < count; ++i) {
    std::string name = "m" + std::to_string(i);
    // Every seventh file goes to new without flags; the rest go to cur flagged S.
    bool in_new = i % 7 == 0;
    file(box + (in_new ? "/new/" : "/cur/") + name + (in_new ? "" : ":2,S"),
         mail({"Subject: file " + std::to_string(i), "X-Priority: " + std::to_string(1 + i % 5)}));
    // Tab-separated entry fields: base name, then by position the fourth is the priority (3 here),
    // the eighth the sender and the ninth the subject; i = 0, 70, 140 and so on lie in new,
    // showing entries match by base name in either directory.
    if (i % 10 == 0) lines += name + "\t1\t0\t3\t0\t0\t\t\tsummary " + std::to_string(i) + "\t-1\n";
  }
  file(box + "/.quillheron-summary", lines);
  // Expected ids come from the listing the system gives now, not from the order the files were
  // made.
  std::vector<std::string> order = listed(box + "/cur");
  for (const std::string& name : listed(box + "/new")) order.push_back(name);

  ASSERT_EQ(open(), count);
  for (int id = 1; id <= count; ++id) {
    const std::string& name = order[static_cast<std::size_t>(id - 1)];
    // The number after "m": "m123" gives 123.
    int i = std::stoi(name.substr(1));
    EXPECT_EQ(mail_boxes::file_part(record(id).PATH), name) << id;
    if (i % 10 == 0) {
      EXPECT_EQ(record(id).SUBJECT, "summary " + std::to_string(i)) << name;
      EXPECT_EQ(record(id).PRIORITY, 3) << name;
    } else {
      EXPECT_EQ(record(id).SUBJECT, "file " + std::to_string(i)) << name;
      EXPECT_EQ(record(id).PRIORITY, 1 + i % 5) << name;
    }
  }
  // 30 entries (every tenth of 300) are known, the other 270 files read, and 31 lines are the head
  // plus 30 entries.
  EXPECT_NE(root.log().find("summary of " + box + ": 30 known, 270 read, 31 lines"), std::string::npos);
}

// One file, a:2,S with subject "real"; each case puts a faulty summary beside it and checks what
// open trusts and that the summary is rewritten.
TEST_F(BoxCache, StaleAndBrokenSummariesAreRewritten) {
  file(box + "/cur/a:2,S", mail({"Subject: real"}));
  struct Case {
    std::string name;
    std::string summary;
    std::string log_line;
  } cases[] = {
      {"a file that is gone", kHead + "ghost\t1\t0\t3\t0\t0\t\t\tboo\t-1\n" + "a\t1\t0\t3\t0\t0\t\t\tsaved\t-1\n",
       ": 1 known, 0 read, 3 lines"},
      {"a last line without LF", kHead + "a\t1\t0\t3\t0\t0\t\t\tsaved\t-1", ": 0 known, 1 read, 2 lines"},
      {"an older head", "quillheron-summary 2\na\t1\t0\t3\t0\t0\t\t\tsaved\t-1\n", ": 0 known, 1 read, 0 lines"},
      {"two entries for one file",
       kHead + "a\t1\t0\t3\t0\t0\t\t\tolder\t-1\n" + "a\t1\t0\t3\t0\t0\t\t\tsaved\t-1\n", ": 1 known, 0 read, 3 lines"},
  };
  // For a ghost entry only "a" is known; a last line without LF is counted but not used; an older
  // head is ignored and its lines not counted; of two entries for "a" the later one, "saved", is
  // the one used.
  for (const Case& c : cases) {
    mail_boxes::forget(folder);
    file(box + "/.quillheron-summary", c.summary);
    ASSERT_EQ(open(), 1) << c.name;
    EXPECT_NE(root.log().find("summary of " + box + c.log_line), std::string::npos) << c.name;
    // "saved" comes only from a summary entry and "real" only from the file, so the subject shows
    // which one was used.
    std::string expected_subject = c.log_line.find("1 known") != std::string::npos ? "saved" : "real";
    EXPECT_EQ(subject(1), expected_subject) << c.name;
    // In every case the summary ends up holding just the head and the entry for "a".
    EXPECT_EQ(slurp(box + "/.quillheron-summary"), kHead + mail_boxes::entry_line("a", record(1)) + "\n") << c.name;
  }
}

// Summaries of the head before this one were written while a From value of
// one encoded word was shown decoded: an entry whose sender could read as
// an address is taken from its file again, once; the others stay.
TEST_F(BoxCache, SendersThatCouldBeDecodedAddressesAreReadAgainOnce) {
  // A From value made of one encoded word, stored in the file as is.
  const std::string spoof = "=?utf-8?q?boss=40company=2Eexample?=";
  file(box + "/cur/spoof:2,S", mail({"From: " + spoof, "Subject: from the file"}));
  file(box + "/cur/ann:2,S", mail({"From: Ann <ann@example.org>", "Subject: from the file"}));
  file(box + "/cur/bare:2,S", mail({"From: bob@example.org", "Subject: from the file"}));
  // Entries under head 3: the sender fields of spoof and bare contain '@', Ann's does not.
  const std::string entries = "spoof\t1\t0\t3\t0\t0\t\tboss@company.example\tsaved\t-1\n"
                              "ann\t1\t0\t3\t0\t0\t\tAnn\tsaved\t-1\n"
                              "bare\t1\t0\t3\t0\t0\t\tbob@example.org\tsaved\t-1\n";
  // The sender cell (4) and subject of the message with this base name, or an empty vector when no
  // message has it.
  auto cells = [&](const std::string& base) {
    int id = mail_boxes::id_named(folder, base.data(), static_cast<int>(base.size()));
    return id > 0 ? std::vector<std::string>{mail_boxes::cell_text(record(id), 4), subject(id)}
                  : std::vector<std::string>{};
  };
  file(box + "/.quillheron-summary", "quillheron-summary 3\n" + entries);
  ASSERT_EQ(open(), 3);
  // Ann's entry is kept, spoof and bare are read from their files, and the 4 lines are the head
  // plus three entries.
  EXPECT_NE(root.log().find("summary of " + box + ": 1 known, 2 read, 4 lines"), std::string::npos);
  // Read from its file, the spoof sender shows the raw encoded word rather than an address.
  EXPECT_EQ(cells("spoof"), (std::vector<std::string>{spoof, "from the file"}));
  EXPECT_EQ(cells("ann"), (std::vector<std::string>{"Ann", "saved"}));
  EXPECT_EQ(cells("bare"), (std::vector<std::string>{"bob@example.org", "from the file"}));
  std::string rewritten = slurp(box + "/.quillheron-summary");
  EXPECT_EQ(rewritten.rfind(kHead, 0), 0u);
  // The rewritten summary holds the current head and the raw sender, so the next open trusts it.
  EXPECT_NE(rewritten.find("spoof\t1\t0\t3\t0\t0\t\t" + spoof + "\tfrom the file\t-1\n"), std::string::npos);

  // Under the current head every entry stands as written.
  mail_boxes::forget(folder);
  // The same entries under the current head: all three are trusted, "@" or not.
  file(box + "/.quillheron-summary", kHead + entries);
  ASSERT_EQ(open(), 3);
  EXPECT_NE(root.log().find("summary of " + box + ": 3 known, 0 read, 4 lines"), std::string::npos);
  EXPECT_EQ(cells("bare"), (std::vector<std::string>{"bob@example.org", "saved"}));
}

// An empty folder opens with no rows, size 0 and a summary of the head line alone.
TEST_F(BoxCache, AnEmptyFolderGetsAHeadOnlySummaryOnce) {
  std::int64_t size = -1;
  EXPECT_EQ(open(&size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(slurp(box + "/.quillheron-summary"), kHead);
  mail_boxes::forget(folder);
  struct stat before {};
  ::stat((box + "/.quillheron-summary").c_str(), &before);
  ::rmdir((box + "/new").c_str());  // a missing directory counts as empty
  // With new removed, open still succeeds and counts only the head line of the summary.
  EXPECT_EQ(open(&size), 0);
  EXPECT_NE(root.log().find("summary of " + box + ": 0 known, 0 read, 1 lines"), std::string::npos);
  struct stat after {};
  ::stat((box + "/.quillheron-summary").c_str(), &after);
  // The same inode shows the summary file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
}

TEST_F(BoxCache, OddFilesLoadAndNoFileIsTouched) {
  // A file name whose bytes are not valid UTF-8, as its subject says.
  std::string latin1_name = "caf\xE9:2,S";
  std::vector<std::pair<std::string, std::string>> files = {
      {"/cur/" + latin1_name, mail({"Subject: name not UTF-8"})},
      {"/cur/empty:2,S", ""},
      {"/cur/no-end:2,S", "Subject: no end"},
      {"/new/dup", mail({"Subject: dup in new"})},
      {"/cur/dup:2,S", mail({"Subject: dup in cur"})},
  };
  for (const auto& [name, text] : files) file(box + name, text);
  // Each of the five files gives a row: an empty file, one without a final newline, and two files
  // named dup in different directories.
  ASSERT_EQ(open(), 5);
  // Opening again from the summary: both files of base name dup take its one entry.
  mail_boxes::forget(folder);
  ASSERT_EQ(open(), 5);
  // The second open takes all five from the summary and reads no file.
  EXPECT_NE(root.log().find(": 5 known, 0 read, 6 lines"), std::string::npos);
  // Loading leaves every message file's contents as they were and leaves nothing in tmp.
  for (const auto& [name, text] : files) EXPECT_EQ(slurp(box + name), text) << name;
  EXPECT_EQ(names(box + "/tmp").size(), 0u);
  // Length 4 covers "caf" plus the one non-UTF-8 byte.
  int id = mail_boxes::id_named(folder, "caf\xE9", 4);
  ASSERT_GT(id, 0);
  EXPECT_EQ(record(id).SUBJECT, "name not UTF-8");
}

// absorb must follow a move with new flags, a delete and an arrival, and keep the ids of messages
// it has seen.
TEST_F(BoxCache, AbsorbFollowsChangesMadeOutside) {
  file(box + "/cur/keep:2,S", mail({"Subject: keep"}));
  file(box + "/new/flagged", mail({"Subject: flagged"}));
  file(box + "/cur/doomed:2,S", mail({"Subject: doomed"}));
  std::int64_t size = 0;
  ASSERT_EQ(open(&size), 3);
  int keep = mail_boxes::id_named(folder, "keep", 4);
  int flagged = mail_boxes::id_named(folder, "flagged", 7);
  int doomed = mail_boxes::id_named(folder, "doomed", 6);
  ASSERT_EQ(flagged, 3);  // new comes after cur
  EXPECT_EQ(record(flagged).STATUS, 'U');

  // Moving from new to cur with flags RS must keep the message's id and change its path and
  // status.
  ASSERT_EQ(::rename((box + "/new/flagged").c_str(), (box + "/cur/flagged:2,RS").c_str()), 0);
  ASSERT_EQ(::unlink((box + "/cur/doomed:2,S").c_str()), 0);
  file(box + "/new/arrived", mail({"Subject: arrived"}));
  // Kept for checking the total size after the delete; the record itself stays, marked GONE.
  std::int64_t doomed_k = record(doomed).SIZE_K;

  // Three changes: the move, the delete and the arrival.
  EXPECT_EQ(mail_boxes::absorb(folder), 3);
  EXPECT_EQ(mail_boxes::id_named(folder, "keep", 4), keep);
  EXPECT_EQ(mail_boxes::id_named(folder, "flagged", 7), flagged);
  EXPECT_EQ(record(flagged).PATH, box + "/cur/flagged:2,RS");
  EXPECT_EQ(record(flagged).STATUS, 'R');
  // A gone message keeps its record but can no longer be found by name.
  EXPECT_TRUE(record(doomed).GONE);
  EXPECT_EQ(mail_boxes::id_named(folder, "doomed", 6), -1);
  EXPECT_EQ(mail_boxes::last_id(folder), 4);
  // The arrival takes the next id, 4, after the last id 3.
  EXPECT_EQ(mail_boxes::id_named(folder, "arrived", 7), 4);
  EXPECT_EQ(record(4).STATUS, 'U');
  // The rows wait for commit; then the gone message has no row.
  EXPECT_EQ(shown().size(), 3u);
  // Until commit the shown rows are still the three from before the absorb.
  mail_boxes::commit(folder);
  // After commit the gone message has no row and the arrival is last.
  EXPECT_EQ(shown(), (std::vector<int>{keep, flagged, 4}));
  std::int64_t after = 0;
  EXPECT_EQ(open(&after), 3);
  // Open on a cached box updates the total: the old size less the deleted file's KiB plus the new
  // one's.
  EXPECT_EQ(after, size - doomed_k + record(4).SIZE_K);
  // Nothing changed since the last absorb, so it reports 0.
  EXPECT_EQ(mail_boxes::absorb(folder), 0);

  // A file that comes back under the base name of a gone message stays out.
  file(box + "/cur/doomed:2,S", mail({"Subject: back"}));
  // A gone base name stays gone even when a file with that name appears again.
  EXPECT_EQ(mail_boxes::absorb(folder), 0);
}

// Files a and b have crossed subjects, so sorting by subject (column 7) up and down gives two
// different orders.
TEST_F(BoxCache, OpeningACachedBoxKeepsTheSortUnlessSomethingChanged) {
  file(box + "/cur/a:2,S", mail({"Subject: b"}));
  file(box + "/cur/b:2,S", mail({"Subject: a"}));
  ASSERT_EQ(open(), 2);
  // Column 7, direction 0; the call below uses direction 1 and must give another order.
  mail_boxes::sort(folder, 7, 0);
  std::vector<int> sorted = shown();
  mail_boxes::sort(folder, 7, 1);
  std::vector<int> reversed = shown();
  ASSERT_NE(sorted, reversed);
  EXPECT_EQ(open(), 2);
  // Opening a box that is cached and unchanged keeps the last sort.
  EXPECT_EQ(shown(), reversed);

  file(box + "/new/c", mail({"Subject: c"}));
  EXPECT_EQ(open(), 3);
  // A new file means the box changed, so the rows go back to id order 1, 2, 3.
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3}));
}

// Fifty files all get new flag suffixes at once, as after a sync with a server, and open must
// match each one by base name.
TEST_F(BoxCache, RenamedEverywhereAfterASynchronisation) {
  const int count = 50;
  for (int i = 0; i < count; ++i) file(box + "/cur/imap.1." + std::to_string(i) + ":2,", mail({"Subject: m"}));
  ASSERT_EQ(open(), count);
  for (int i = 0; i < count; ++i) {
    std::string base = box + "/cur/imap.1." + std::to_string(i);
    // ":2," to ":2,S" marks every message seen.
    ASSERT_EQ(::rename((base + ":2,").c_str(), (base + ":2,S").c_str()), 0);
  }
  EXPECT_EQ(open(), count);
  for (int i = 0; i < count; ++i) {
    std::string base = "imap.1." + std::to_string(i);
    int id = mail_boxes::id_named(folder, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(id, 0);
    EXPECT_EQ(record(id).PATH, box + "/cur/" + base + ":2,S");
    // Status ' ' means seen, so none is left unread.
    EXPECT_EQ(record(id).STATUS, ' ');
  }
  EXPECT_EQ(mail_boxes::unread(folder), 0);
}

// Each bad call must return its fallback value and leave the matching error line in the log.
TEST_F(BoxCache, FailureValuesAreAnsweredAndLogged) {
  std::int64_t size = 99;
  // Rows run from 0 to 4095; out of range, open returns -1 and sets size to 0.
  EXPECT_EQ(mail_boxes::open(-1, &size), -1);
  EXPECT_EQ(size, 0);
  size = 99;
  EXPECT_EQ(mail_boxes::open(4096, &size), -1);
  EXPECT_EQ(size, 0);
  // Row 0 is the Local header and holds no messages.
  EXPECT_EQ(mail_boxes::open(0, &size), -1);  // the Local header row holds no messages

  // Not cached yet.
  EXPECT_EQ(mail_boxes::id_of(folder, 0), 1);
  EXPECT_EQ(mail_boxes::row_of(folder, 1), 0);
  EXPECT_EQ(mail_boxes::id_named(folder, "x", 1), -1);
  EXPECT_EQ(mail_boxes::last_id(folder), 0);
  EXPECT_EQ(mail_boxes::absorb(folder), 0);
  // commit on a folder that is not cached, or on a negative row, must return without harm.
  mail_boxes::commit(folder);
  mail_boxes::commit(-3);

  file(box + "/cur/a:2,S", mail({"Subject: a"}));
  file(box + "/cur/b:2,S", mail({"Subject: b"}));
  ASSERT_EQ(open(), 2);
  EXPECT_EQ(mail_boxes::id_of(folder, 2), 1);
  EXPECT_EQ(mail_boxes::id_of(folder, -1), 1);
  EXPECT_EQ(mail_boxes::id_of(4096, 0), 1);
  EXPECT_EQ(mail_boxes::row_of(folder, 0), 0);
  // An id that is not shown gives row 0 without an error line; the check after the loop makes sure
  // of that.
  EXPECT_EQ(mail_boxes::row_of(folder, 99), 0);  // not shown: no log line
  EXPECT_EQ(mail_boxes::row_of(folder, mail_boxes::id_of(folder, 1)), 1);
  EXPECT_EQ(mail_boxes::id_named(folder, "a", -1), -1);
  EXPECT_EQ(mail_boxes::last_id(-1), 0);
  EXPECT_EQ(mail_boxes::forget(-1), 0);
  EXPECT_EQ(mail_boxes::forget(9999), 0);

  // The folder number with a leading space, as the log lines put it.
  std::string f = " " + std::to_string(folder);
  std::string log = root.log();
  for (std::string line : {std::string("ERR mailbox: range: folder row -1 outside 0 to 4095"),
                           std::string("ERR mailbox: range: folder row 4096 outside 0 to 4095"),
                           std::string("ERR mailbox: state: folder 0 holds no messages"),
                           "ERR mailbox: Id_Of" + f + " 0: state: folder" + f + " is not open",
                           "ERR mailbox: Row_Of" + f + " 1: state: folder" + f + " is not open",
                           "ERR mailbox: Id_Named" + f + ": state: folder" + f + " is not open",
                           "ERR mailbox: Id_Of" + f + " 2: range: row 2 outside the 2 shown rows",
                           "ERR mailbox: Id_Of" + f + "-1: range: row -1 outside the 2 shown rows",
                           std::string("ERR mailbox: Id_Of 4096 0: range: folder row 4096 outside 0 to 4095"),
                           "ERR mailbox: Row_Of" + f + " 0: range: message id 0 outside 1 and up",
                           "ERR mailbox: Id_Named" + f + ": range: length -1 outside 0 and up"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // No log line for row_of of id 99.
  EXPECT_EQ(log.find("Row_Of" + f + " 99"), std::string::npos);
}

// cur replaced by a regular file, so the folder cannot be listed.
TEST_F(BoxCache, AFolderThatCannotBeListedIsNotCached) {
  ::rmdir((box + "/cur").c_str());
  file(box + "/cur", "not a directory");
  std::int64_t size = 5;
  // A failed open reports size 0 and caches nothing.
  EXPECT_EQ(open(&size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(mail_boxes::cached(folder), nullptr);
  EXPECT_NE(root.log().find("ERR mailbox: directory: cannot list " + box + "/cur: "), std::string::npos);
}

// unread counts files on disk without opening the box: here no-flags, replied, delivered and
// new/seen, 4 in all.
TEST_F(BoxCache, UnreadCountsFilesOnDisk) {
  file(box + "/cur/no-flags", "x");          // unread
  file(box + "/cur/seen:2,S", "x");          // read
  file(box + "/cur/replied:2,R", "x");       // unread: no S
  file(box + "/new/delivered", "x");         // unread
  file(box + "/new/seen:2,S", "x");          // unread: in new
  file(box + "/new/draft:2,D", "x");         // draft
  file(box + "/new/queued:2,Sq", "x");       // Out queue
  file(box + "/new/.hidden", "x");           // skipped
  EXPECT_EQ(mail_boxes::unread(folder), 4);
  EXPECT_EQ(mail_boxes::cached(folder), nullptr);  // counted from the disk
  // Out-of-range rows and the header row count no unread messages.
  EXPECT_EQ(mail_boxes::unread(-1), 0);
  EXPECT_EQ(mail_boxes::unread(0), 0);
}

// Each case puts a FIFO where open or absorb would read a file, and each call must come back
// without waiting on it.
TEST_F(BoxCache, AFifoHoldsUpNoCall) {
  struct Case {
    std::string name;
    std::string fifo;  // relative to the folder
    std::string base;  // empty: not a message
    bool before_open;  // else it appears before an absorb
  } cases[] = {
      {"in cur", "/cur/fifo:2,S", "fifo", true},
      {"in new", "/new/fifo", "fifo", true},
      {"appearing before an absorb", "/new/late", "late", false},
      {"as the summary", "/.quillheron-summary", "", true},
  };
  // Each case starts from a forgotten box holding only a:2,S and no summary.
  for (const Case& c : cases) {
    mail_boxes::forget(folder);
    for (const char* sub : {"/cur/", "/new/"}) {
      for (const std::string& name : names(box + sub)) ::unlink((box + sub + name).c_str());
    }
    ::unlink((box + "/.quillheron-summary").c_str());
    file(box + "/cur/a:2,S", mail({"Subject: real"}));
    std::string fifo = box + c.fifo;
    if (c.before_open) {
      ASSERT_TRUE(unstuck::make_fifo(fifo)) << c.name;
    }
    int rows = -1;
    // returns_by_itself gets the FIFO path along with the call it watches.
    EXPECT_TRUE(unstuck::returns_by_itself([&] { rows = open(); }, {fifo})) << c.name;
    // The late case makes the FIFO after open, so absorb must find it, count it as one change and
    // show it after commit.
    if (!c.before_open) {
      ASSERT_TRUE(unstuck::make_fifo(fifo)) << c.name;
      int changes = -1;
      EXPECT_TRUE(unstuck::returns_by_itself([&] { changes = mail_boxes::absorb(folder); }, {fifo})) << c.name;
      EXPECT_EQ(changes, 1) << c.name;
      mail_boxes::commit(folder);
      // After commit the row count comes from the shown order.
      rows = static_cast<int>(shown().size());
    }
    bool a_message = !c.base.empty();
    // A FIFO among the messages is an entry that cannot be read.
    ASSERT_EQ(rows, a_message ? 2 : 1) << c.name;
    EXPECT_EQ(subject(mail_boxes::id_named(folder, "a", 1)), "real") << c.name;
    if (a_message) {
      // A FIFO among the messages becomes a row whose file cannot be read, and the error is
      // logged.
      EXPECT_NE(root.log().find("ERR mailbox: cannot read " + fifo), std::string::npos) << c.name;
      int id = mail_boxes::id_named(folder, c.base.data(), static_cast<int>(c.base.size()));
      int row = mail_boxes::row_of(folder, id);
      // Reading the body and setting the priority on that row must return too, and must leave the
      // FIFO a FIFO.
      EXPECT_TRUE(unstuck::returns_by_itself(
          [&] {
            char buf[256];
            mail_boxes::message_body(folder, row, buf, sizeof buf);
            mail_boxes::set_priority(folder, row, 1);
          },
          {fifo}))
          << c.name;
      struct stat st {};
      // lstat, so the check sees the FIFO itself and opens nothing.
      EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << c.name;
    } else {
      // Rewritten in place of the FIFO.
      EXPECT_EQ(slurp(box + c.fifo), kHead + mail_boxes::entry_line("a", record(1)) + "\n") << c.name;
    }
  }
}

// A symbolic link in cur points at a file outside the folder; its message must not show the
// outside file's contents.
TEST_F(BoxCache, ALinkedMessageFileIsNotFollowed) {
  std::string outside = root.temp() / "outside";
  const std::string secret = mail({"From: Mallory <m@example.org>", "Subject: outside secret"}, "secret body\n");
  file(outside, secret);
  ::chmod(outside.c_str(), 0640);
  file(box + "/cur/a:2,S", mail({"Subject: real"}));
  std::string link = box + "/cur/link:2,S";
  // The link gets its own row, named "link" by its base name.
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

  ASSERT_EQ(open(), 2);
  int id = mail_boxes::id_named(folder, "link", 4);
  ASSERT_GT(id, 0);
  // The linked file is not read, so subject and sender stay empty and the error is logged.
  EXPECT_EQ(record(id).SUBJECT, "");
  EXPECT_EQ(record(id).WHO, "");
  EXPECT_NE(root.log().find("ERR mailbox: cannot read " + link), std::string::npos);
  int row = mail_boxes::row_of(folder, id);
  char buf[4096];
  // If the body is not read, n may be 0 or negative; the check then looks at an empty string.
  int n = mail_boxes::message_body(folder, row, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("secret"), std::string::npos);

  // Setting a priority must not copy the outside file in.
  mail_boxes::set_priority(folder, row, 1);
  // The link must still be a link after setting a priority.
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The priority stays 3, the value it had before the call, so nothing was written.
  EXPECT_EQ(record(id).PRIORITY, 3);
  EXPECT_EQ(slurp(outside), secret);
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  // The outside file keeps its contents and its 0640 mode, and tmp stays empty.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});
}

// Another program moves new/x into cur as x:2,S by a link and then an unlink.
TEST_F(BoxCache, AFileLinkedIntoCurIsOneMessage) {
  // x moves from new to cur as x:2,S, by a hard link and then an unlink.
  const std::string from = box + "/new/x";
  const std::string to = box + "/cur/x:2,S";
  // true: open while both names exist; false: open first, then absorb while both exist.
  for (bool load_between : {true, false}) {
    mail_boxes::forget(folder);
    ::unlink(to.c_str());
    file(box + "/cur/a:2,S", mail({"Subject: a"}));
    if (!load_between) {
      ASSERT_EQ(open(), 1);
    }
    file(from, mail({"Subject: x"}));
    // For a moment both paths name the same file.
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0);
    if (load_between) {
      open();
    } else {
      mail_boxes::absorb(folder);
    }
    // With new/x gone, the next absorb must leave a single row for x.
    ASSERT_EQ(::unlink(from.c_str()), 0);
    mail_boxes::absorb(folder);
    mail_boxes::commit(folder);
    std::vector<std::string> paths;
    for (int id : shown()) paths.emplace_back(record(id).PATH);
    std::sort(paths.begin(), paths.end());
    // Exactly two rows after commit: a, and x under its cur path.
    EXPECT_EQ(paths, (std::vector<std::string>{box + "/cur/a:2,S", to})) << (load_between ? "load" : "absorb");
    int x = mail_boxes::id_named(folder, "x", 1);
    ASSERT_GT(x, 0);
    EXPECT_EQ(record(x).PATH, to);
  }
}

// Another program flips flags in cur and moves files from new to cur by a
// link and an unlink, while the box absorbs again and again.
TEST_F(BoxCache, AbsorbWhileFilesAreRenamedShowsEachFileOnce) {
  // 1500 files in cur and 500 in new; one thread renames while this one absorbs, and at the end
  // each file must have exactly one row.
  constexpr int kCur = 1500;
  constexpr int kNew = 500;
  constexpr int kRenames = 40000;
  constexpr int kMaxAbsorbs = 100000;
  const std::string text = mail({"Subject: m"});
  for (int i = 0; i < kCur; ++i) file(box + "/cur/c" + std::to_string(i) + ":2,", text);
  for (int i = 0; i < kNew; ++i) file(box + "/new/n" + std::to_string(i), text);
  ASSERT_EQ(open(), kCur + kNew);

  // Cleared by the renamer when its steps are done; it ends the absorb loop.
  std::atomic<bool> renaming{true};
  // A fixed seed, 7, gives the same order of renames on every run.
  std::thread renamer([&] {
    std::vector<std::string> in_cur;
    for (int i = 0; i < kCur; ++i) in_cur.push_back("c" + std::to_string(i) + ":2,");
    std::mt19937 pick(7);
    int moved = 0;
    for (int step = 0; step < kRenames; ++step) {
      // Every 16th step moves the next new file into cur; 500 moves need 8000 of the 40000 steps.
      if (step % 16 == 0 && moved < kNew) {
        std::string from = box + "/new/n" + std::to_string(moved);
        std::string name = "n" + std::to_string(moved) + ":2,S";
        // New file's name is dropped only after the cur link exists, so the file always has a name
        // on disk.
        if (::link(from.c_str(), (box + "/cur/" + name).c_str()) == 0) ::unlink(from.c_str());
        in_cur.push_back(name);
        ++moved;
        continue;
      }
      std::string& name = in_cur[pick() % in_cur.size()];
      // Toggles the seen flag: "c3:2," becomes "c3:2,S" and back.
      std::string flipped = name.back() == 'S' ? name.substr(0, name.size() - 1) : name + "S";
      ::rename((box + "/cur/" + name).c_str(), (box + "/cur/" + flipped).c_str());
      name = flipped;
    }
    renaming = false;
  });
  int absorbs = 0;
  // Absorbs again and again while renames go on; kMaxAbsorbs bounds the loop.
  while (renaming && absorbs < kMaxAbsorbs) {
    mail_boxes::absorb(folder);
    ++absorbs;
  }
  renamer.join();
  // One last absorb after the renamer has stopped, then a commit, so the rows match the final disk
  // state.
  mail_boxes::absorb(folder);
  mail_boxes::commit(folder);

  // Row count per path; operator[] below gives 0 for paths with no row.
  std::map<std::string, int> rows_of_path;
  for (int id : shown()) ++rows_of_path[std::string(record(id).PATH)];
  int hidden = 0, doubled = 0;
  std::size_t on_disk = 0;
  for (const char* sub : {"/cur/", "/new/"}) {
    for (const std::string& name : names(box + sub)) {
      ++on_disk;
      // A file with no row is hidden and one with more than one row is doubled; both must stay at
      // 0.
      int rows = rows_of_path[box + sub + name];
      hidden += rows == 0;
      doubled += rows > 1;
    }
  }
  EXPECT_EQ(on_disk, static_cast<std::size_t>(kCur + kNew));
  EXPECT_EQ(hidden, 0) << absorbs << " absorbs";
  EXPECT_EQ(doubled, 0) << absorbs << " absorbs";
  // Rows and files on disk must agree in number as well.
  EXPECT_EQ(shown().size(), on_disk);
}

// The same calls run through the host program's script language, with QUILLHERON_MAIL pointing at
// this root, so Box lands at row 5.
TEST(BoxCacheHost, DrivenThroughQhHost) {
  Root root;
  std::string box = root.local("Box");
  maildir(box);
  file(box + "/cur/a:2,S", mail({"From: Zed <z@example.org>", "Subject: Re: apples", "Date: 2 Jan 2024 10:00"}));
  file(box + "/new/b", mail({"From: Ann <a@example.org>", "Subject: bananas", "Date: 1 Jan 2024 10:00",
                             "X-QuillHeron-Label: 2"}));
  // Rows: Local, In, Out, Junk, Trash, then Box.
  std::string script =
      "mail_boxes.open 5\n"
      "mail_boxes.sort 5 4 0\n"
      "list 5\n"
      "mail_boxes.id_of 5 0\n"
      "mail_boxes.row_of 5 1\n"
      "mail_boxes.cell 5 0 0\n"
      "mail_boxes.cell 5 0 7 3\n"
      "mail_boxes.unread 5\n"
      "mail_boxes.last_id 5\n"
      "mail_boxes.id_named 5 \"b\"\n"
      "mail_boxes.absorb 5\n"
      "mail_boxes.forget 5\n"
      "mail_boxes.open 4096\n";
  // Each script command prints one output line, except list, which prints a heading and then one
  // line per row.
  test_support::HostRun run = test_support::run_host(script, {{"QUILLHERON_MAIL", root.path()}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = run.lines();
  ASSERT_GE(lines.size(), 15u) << run.out;
  // Two messages, each under 1 KiB, which rounds to 1, so 2 KiB.
  EXPECT_EQ(lines[0], "2 2");
  EXPECT_EQ(lines[1], "-");
  // The list heading; Ann's row comes before Zed's because the box was sorted by column 4
  // ascending.
  EXPECT_EQ(lines[2], "2 messages, 2 KiB");
  // Ann's message in new is unread and carries label 2 from its X-QuillHeron-Label header.
  EXPECT_EQ(lines[3], "\xE2\x80\xA2 | 3 |  | Label 2 | Ann | 10:00 AM 1/1/24 | 1 | bananas | ");
  EXPECT_EQ(lines[4], " | 3 |  |  | Zed | 10:00 AM 2/1/24 | 1 | Re: apples | ");
  EXPECT_EQ(lines[5], "2");
  EXPECT_EQ(lines[6], "1");
  // cell of row 0, column 0: a length, then the quoted text.
  EXPECT_EQ(lines[7], "3 \"\xE2\x80\xA2\"");
  // With a limit of 3, the subject cell gives its first three bytes, "ban".
  EXPECT_EQ(lines[8], "3 \"ban\"");
  EXPECT_EQ(lines[9], "1");
  EXPECT_EQ(lines[10], "2");
  EXPECT_EQ(lines[11], "2");
  EXPECT_EQ(lines[12], "0");
  EXPECT_EQ(lines[13], "0");
  // Row 4096 is out of range: open prints -1 and size 0.
  EXPECT_EQ(lines[14], "-1 0");
}

}  // namespace
