/*
 * Checks the summary file a Maildir folder keeps beside its messages. It covers how one
 * tab-separated entry line, or a dash-led forget line, changes a summary_map; how entry_line
 * writes a message back as such a line; and how read_summary, write_summary, remember and
 * append_summary handle the file on disk. A later line for the same base name overrides an earlier
 * one, so reading replays the file from the head line down. The file tests run in a temporary mail
 * root with a Maildir named Box, open the folder through the store and look for lines in its log.
 * One of them runs the open in a forked child under an address-space cap.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;
using mail_boxes::summary_map;

// The head line that read_summary accepts; a head of any other version makes it read nothing.
const std::string kHead = "quillheron-summary 4\n";

// The address space this process takes now, in bytes.
std::size_t address_space() {
  // VmSize is given in kB, and stoull skips the blanks after the colon and stops at the unit. If
  // the line is never found, the answer is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs `body` in a child process whose address space may grow by `room`
// bytes at most; answers what it answered, -1 when it did not end by itself.
int with_room(std::size_t room, const std::function<int()>& body) {
  // The cap is measured from the parent just before fork, since the child starts out with the same
  // address space.
  std::size_t limit = address_space() + room;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Soft and hard limits are both set, so the child cannot raise its cap again, and _exit skips
    // the parent's exit handlers and static destructors.
    rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal all give -1; otherwise the exit code
  // comes back, which can only be 0 to 255.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A line has ten TAB-separated fields, or nine when junk is unknown: base, size, minutes,
// priority, label, attached, date, who, subject and junk. It is taken only when size is not
// negative, minutes is a number (negative allowed), priority is 1 to 5, label 0 to 7 and junk -1
// to 100, with no blank beside a number; otherwise the whole line is dropped.
TEST(SummaryLines, EntryLinesReadOrAreIgnoredWhole) {
  struct Case {
    std::string line;
    bool taken;
  } cases[] = {
      {"b\t4\t100\t2\t3\t1\td\tw\ts\t55", true},
      {"b\t4\t100\t2\t3\t1\td\tw\ts", true},  // nine fields: junk unknown
      {"b\t0\t-5\t5\t0\t0\t\t\t\t-1", true},
      {"b\t4\t100\t0\t3\t1\td\tw\ts\t5", false},   // priority 0
      {"b\t4\t100\t6\t3\t1\td\tw\ts\t5", false},   // priority 6
      {"b\t4\t100\t2\t8\t1\td\tw\ts\t5", false},   // label 8
      {"b\t4\t100\t2\t3\t1\td\tw\ts\t101", false}, // junk 101
      {"b\t4\t100\t2\t3\t1\td\tw\ts\t-2", false},  // junk -2
      {"b\t-1\t100\t2\t3\t1\td\tw\ts\t5", false},  // size -1
      {"b\t4\tsoon\t2\t3\t1\td\tw\ts\t5", false},  // minutes not a number
      {"b\t4\t\t2\t3\t1\td\tw\ts\t5", false},      // minutes empty
      {"b\t4\t100\t2\t3\t1\td\tw", false},         // seven TABs
      {"b\t4\t100\t2\t3\t1\td\tw\ts\t5\textra", false},  // the tenth field holds a TAB
      {"b\t4\t100\t2 \t3\t1\td\tw\ts\t5", false},  // a blank after a number
  };
  for (const Case& c : cases) {
    // A fresh map per row, so a count of one can only come from that row.
    summary_map map;
    mail_boxes::take_line(c.line, map);
    EXPECT_EQ(map.count("b"), c.taken ? 1u : 0u) << c.line;
  }
}

TEST(SummaryLines, FieldsOfAnEntry) {
  summary_map map;
  // The attached field holds yes, and only 1 counts, so ATTACHED stays false. Date, sender and
  // subject are kept as written.
  mail_boxes::take_line("imap.7.42\t12\t1084281925\t1\t7\tyes\t9:05 PM 3/6/24\tAnn\tHi there\t-1", map);
  ASSERT_EQ(map.count("imap.7.42"), 1u);
  const mail_boxes::message& m = map.at("imap.7.42");
  EXPECT_EQ(m.SIZE_K, 12);
  EXPECT_EQ(m.MINUTES, 1084281925);
  EXPECT_EQ(m.PRIORITY, 1);
  EXPECT_EQ(m.LABEL, 7);
  EXPECT_FALSE(m.ATTACHED);  // only "1" counts
  EXPECT_EQ(m.DATE, "9:05 PM 3/6/24");
  EXPECT_EQ(m.WHO, "Ann");
  EXPECT_EQ(m.SUBJECT, "Hi there");
  EXPECT_EQ(m.JUNK, -1);
}

// A dash followed by a base name erases that entry and does nothing when there is none. A later
// entry for the same base replaces the earlier one, so size becomes 9, and a lone dash or an empty
// line changes nothing.
TEST(SummaryLines, ForgetLinesAndLaterEntries) {
  const std::string entry = "x\t1\t2\t3\t0\t0\td\tw\ts\t-1";
  const std::string other = "x\t9\t2\t3\t0\t0\td\tw\ts\t-1";
  summary_map map;
  mail_boxes::take_line("-x", map);
  mail_boxes::take_line(entry, map);
  EXPECT_EQ(map.count("x"), 1u);
  mail_boxes::take_line("-x", map);
  EXPECT_EQ(map.count("x"), 0u);
  mail_boxes::take_line(entry, map);
  mail_boxes::take_line(other, map);
  EXPECT_EQ(map.at("x").SIZE_K, 9);
  mail_boxes::take_line("-", map);  // a lone dash names nothing
  mail_boxes::take_line("", map);
  EXPECT_EQ(map.size(), 1u);
  // A bad line leaves the earlier entry in place.
  mail_boxes::take_line("x\t1\t2\t9\t0\t0\td\tw\ts\t-1", map);
  EXPECT_EQ(map.at("x").SIZE_K, 9);
}

// Of 3000 entries every third is forgotten, leaving 2000, and those with i % 3 == 1 are replaced
// with size 2. Adding back the forgotten ones returns the count to 3000, with size 3 for those.
TEST(SummaryLines, ManyEntriesSurviveErasingAndReplacing) {
  const int count = 3000;
  summary_map map;
  auto line = [](int i, int size) { return "m" + std::to_string(i) + "\t" + std::to_string(size) + "\t0\t3\t0\t0\t\t\t\t-1"; };
  for (int i = 0; i < count; ++i) mail_boxes::take_line(line(i, 1), map);
  for (int i = 0; i < count; i += 3) mail_boxes::take_line("-m" + std::to_string(i), map);
  for (int i = 1; i < count; i += 3) mail_boxes::take_line(line(i, 2), map);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(count - count / 3));
  for (int i = 0; i < count; ++i) {
    std::string base = "m" + std::to_string(i);
    ASSERT_EQ(map.count(base), i % 3 == 0 ? 0u : 1u) << base;
    if (i % 3 != 0) {
      EXPECT_EQ(map.at(base).SIZE_K, i % 3 == 1 ? 2 : 1) << base;
    }
  }
  for (int i = 0; i < count; i += 3) mail_boxes::take_line(line(i, 3), map);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(map.at("m0").SIZE_K, 3);
}

// TAB, LF and CR inside the texts become blanks, so the line keeps its ten fields, and attached is
// written as 1. What take_line reads back writes out the same line again.
TEST(SummaryLines, EntryLineCleansTextsAndReadsBack) {
  mail_boxes::text_store texts;
  mail_boxes::message m;
  m.SIZE_K = 3;
  m.MINUTES = -7;
  m.PRIORITY = 4;
  m.LABEL = 2;
  m.ATTACHED = true;
  m.DATE = texts.hold("d");
  m.WHO = texts.hold("A\tB");
  m.SUBJECT = texts.hold("one\ntwo\rthree");
  m.JUNK = 100;
  std::string line = mail_boxes::entry_line("base", m);
  EXPECT_EQ(line, "base\t3\t-7\t4\t2\t1\td\tA B\tone two three\t100");
  summary_map map;
  mail_boxes::take_line(line, map);
  ASSERT_EQ(map.count("base"), 1u);
  EXPECT_EQ(mail_boxes::entry_line("base", map.at("base")), line);
}

class SummaryFile : public ::testing::Test {
 protected:
  Root root;
  std::string box = root.local("Box");
  std::string summary = box + "/.quillheron-summary";
  void SetUp() override { maildir(box); }
};

// The answer counts every line seen, head included, here 3. Only lines ended by a line feed are
// applied, so the unfinished b entry is left out.
TEST_F(SummaryFile, ReadCountsLinesAndAppliesOnlyFinishedOnes) {
  file(summary, kHead + "a\t1\t0\t3\t0\t0\t\t\t\t-1\n" + "b\t1\t0\t3\t0\t0\t\t\t\t-1");
  summary_map map;
  EXPECT_EQ(mail_boxes::read_summary(box, map), 3);
  EXPECT_EQ(map.count("a"), 1u);
  EXPECT_EQ(map.count("b"), 0u);
}

// Heads of other versions, one of them ended by CR LF, give 0 and an empty map, and the log says
// the messages are read again. An empty file and a missing file also give 0.
TEST_F(SummaryFile, OtherFormatsAreReadAgain) {
  for (std::string text : {std::string("quillheron-summary 2\na\t1\t0\t3\t0\t0\t\t\t\t-1\n"),
                           std::string("quillheron-summary 3\r\na\t1\t0\t3\t0\t0\t\t\t\t-1\n"),
                           std::string("quillheron-summary 33\n")}) {
    file(summary, text);
    summary_map map;
    EXPECT_EQ(mail_boxes::read_summary(box, map), 0);
    EXPECT_TRUE(map.empty());
  }
  EXPECT_NE(root.log().find("summary of " + box + " is of an older format: its messages are read again"),
            std::string::npos);
  summary_map map;
  file(summary, "");
  EXPECT_EQ(mail_boxes::read_summary(box, map), 0);
  ::unlink(summary.c_str());
  EXPECT_EQ(mail_boxes::read_summary(box, map), 0);
}

TEST_F(SummaryFile, LineFeedsAloneTakeNoMemoryPerLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an address space without a limit";
#endif
  // A summary of many line feeds, under a current or an older head line:
  // what it takes must not grow with the line feeds.
  constexpr std::size_t kLineFeeds = 16 * 1024 * 1024;
  // 16 Mi line feeds against 256 MiB of room: a cost of 16 bytes per line would use up the whole
  // room, so the open would fail in the child.
  constexpr std::size_t kRoom = 256 * 1024 * 1024;
  struct Case {
    std::string head;
    std::string logged;
  } cases[] = {
      {kHead, " 0 known, 1 read, " + std::to_string(kLineFeeds + 1) + " lines"},
      {"quillheron-summary 2\n", " 0 known, 1 read, 0 lines"},
  };
  int folder = root.folder("Box");
  file(box + "/cur/m:2,S", mail({"Subject: kept"}));
  for (const Case& c : cases) {
    file(summary, c.head + std::string(kLineFeeds, '\n'));
    // The open runs in the child so its memory cap stays out of the test process. The row count
    // comes back as the exit status, while the rewritten summary and the log lines are left on
    // disk for the parent.
    int rows = with_room(kRoom, [&] {
      std::int64_t size = 0;
      int opened = mail_boxes::open(folder, &size);
      mail_boxes::forget(folder);
      return opened;
    });
    EXPECT_EQ(rows, 1) << c.head;
    EXPECT_NE(root.log().find("summary of " + box + ":" + c.logged), std::string::npos) << c.head;
    // Rewritten from the message; compared whole, not printed whole.
    EXPECT_TRUE(slurp(summary) == kHead + "m\t1\t0\t3\t0\t0\t\t\tkept\t-1\n") << c.head;
  }
}

// Each entry is named by the base of its path without the :2, flags, whether it lies in cur or
// new, and the .tmp file used for writing is gone afterwards.
TEST_F(SummaryFile, WriteThenAppend) {
  mail_boxes::text_store texts;
  std::vector<mail_boxes::message> messages(2);
  messages[0].PATH = texts.hold(box + "/cur/one:2,S");
  messages[0].SUBJECT = texts.hold("first");
  messages[1].PATH = texts.hold(box + "/new/two");
  messages[1].SIZE_K = 5;
  mail_boxes::write_summary(box, messages);
  EXPECT_EQ(slurp(summary), kHead + "one\t0\t0\t3\t0\t0\t\t\tfirst\t-1\n" + "two\t5\t0\t3\t0\t0\t\t\t\t-1\n");
  EXPECT_FALSE(exists(summary + ".tmp"));

  // After the label change, forget and remember add two more lines, so five are read and the later
  // entry gives label 4.
  messages[0].LABEL = 4;
  mail_boxes::forget(messages[0]);
  mail_boxes::remember(messages[0]);
  summary_map map;
  EXPECT_EQ(mail_boxes::read_summary(box, map), 5);
  EXPECT_EQ(map.at("one").LABEL, 4);
  EXPECT_EQ(map.at("two").SIZE_K, 5);

  // Appending needs a summary to append to.
  ::unlink(summary.c_str());
  mail_boxes::remember(messages[0]);
  EXPECT_FALSE(exists(summary));
}

// Each failure is logged as an ERR mailbox line naming the path: writing into a missing folder,
// renaming the temporary file onto a directory, and appending to a directory.
TEST_F(SummaryFile, FailuresAreReported) {
  ::rmdir((box + "/tmp").c_str());
  std::string elsewhere = root.local("Missing");
  mail_boxes::write_summary(elsewhere, {});
  EXPECT_NE(root.log().find("ERR mailbox: cannot write " + elsewhere + "/.quillheron-summary: "), std::string::npos);
  // A directory where the summary should be: the temporary file cannot replace it.
  dir(summary);
  file(summary + "/keep", "x");
  mail_boxes::write_summary(box, {});
  EXPECT_NE(root.log().find("ERR mailbox: cannot rename " + summary + ".tmp"), std::string::npos);
  mail_boxes::append_summary(box, "line");
  EXPECT_NE(root.log().find("ERR mailbox: cannot append to " + summary + ": "), std::string::npos);
}

// Links planted at the summary's two names, to a file outside the mail root:
// that file keeps its bytes and its mode, and the folder its own summary.
TEST_F(SummaryFile, LinksAtTheSummaryNamesAreNotFollowed) {
  int folder = root.folder("Box");
  ASSERT_GE(folder, 0);
  std::string outside = root.temp() / "outside";
  struct Case {
    std::string name;
    std::string link;
    std::string outside_text;
  } cases[] = {
      {"at the temporary name", summary + ".tmp", "not a summary\n"},
      // A summary that would take the message's entry from outside.
      {"at the summary name", summary, kHead + "a\t1\t0\t3\t0\t0\t\tPlanted\tplanted\t-1\n"},
  };
  // Each round starts with no summary and a fresh message and plants one link. It then opens, sets
  // the priority to 2, forgets and reopens; the reopen must show the message's own subject and the
  // priority of 2.
  for (const Case& c : cases) {
    mail_boxes::forget(folder);
    ::unlink(summary.c_str());
    ::unlink((summary + ".tmp").c_str());
    file(box + "/cur/a:2,S", mail({"From: Ann <ann@example.org>", "Subject: real"}));
    file(outside, c.outside_text);
    ::chmod(outside.c_str(), 0640);
    ASSERT_EQ(::symlink(outside.c_str(), c.link.c_str()), 0) << c.name;

    std::int64_t size = 0;
    ASSERT_EQ(mail_boxes::open(folder, &size), 1) << c.name;
    mail_boxes::set_priority(folder, 0, 2);
    mail_boxes::forget(folder);
    ASSERT_EQ(mail_boxes::open(folder, &size), 1) << c.name;
    const mail_boxes::message& m = mail_boxes::cached(folder)->messages.at(0);
    EXPECT_EQ(m.SUBJECT, "real") << c.name;
    EXPECT_EQ(m.PRIORITY, 2) << c.name;

    EXPECT_EQ(slurp(outside), c.outside_text) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    // The link is someone else's too: left where it is, and the log says so.
    ASSERT_EQ(::lstat(c.link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    EXPECT_NE(root.log().find("ERR mailbox: " + c.link + " is a link, not the engine's own: left alone"),
              std::string::npos)
        << c.name;
    ::unlink(c.link.c_str());
  }
}

// A file name holding a line break (or a TAB) must not make another
// message's entry, neither when the summary is rewritten nor appended to.
TEST_F(SummaryFile, AFileNameWithALineBreakForgesNoEntry) {
  int folder = root.folder("Box");
  ASSERT_GE(folder, 0);
  struct Case {
    std::string name;
    std::string odd;  // the odd file's name in new, its own base name
  } cases[] = {
      {"a line break, then a whole entry", "odd\nvictim\t1\t0\t1\t7\t0\t\tMallory\tforged\t-1\nrest"},
      {"a line break, then a base name", "odd\nvictim"},
      {"a TAB and a line break", "odd\tx\nvictim"},
  };
  // The checks below treat the answer as one more than the message's index in messages, and
  // anything not above 0 as not found.
  auto id_named = [&](const std::string& base) {
    return mail_boxes::id_named(folder, base.data(), static_cast<int>(base.size()));
  };
  for (const Case& c : cases) {
    mail_boxes::forget(folder);
    // Both cur and new are emptied each round, so only the victim and the odd file are opened.
    for (const char* sub : {"/cur/", "/new/"}) {
      for (const std::string& name : names(box + sub)) ::unlink((box + sub + name).c_str());
    }
    ::unlink(summary.c_str());
    file(box + "/cur/victim:2,S", mail({"From: Ann <ann@example.org>", "Subject: mine"}));
    file(box + "/new/" + c.odd, mail({"From: Odd <odd@example.org>", "Subject: odd one", "X-Priority: 5"}));
    std::int64_t size = 0;
    ASSERT_EQ(mail_boxes::open(folder, &size), 2) << c.name;
    // row_of turns the odd message's id into its row, and the priority of 4 set there must survive
    // the reopen.
    mail_boxes::set_priority(folder, mail_boxes::row_of(folder, id_named(c.odd)), 4);
    mail_boxes::forget(folder);
    ASSERT_EQ(mail_boxes::open(folder, &size), 2) << c.name;
    // The reopen finds one message in the summary and reads the other from its file, over a head
    // line plus one entry.
    EXPECT_NE(root.log().find("summary of " + box + ": 1 known, 1 read, 2 lines"), std::string::npos) << c.name;

    const mail_boxes::message_list& messages = mail_boxes::cached(folder)->messages;
    int victim = id_named("victim");
    int odd = id_named(c.odd);
    ASSERT_GT(victim, 0) << c.name;
    ASSERT_GT(odd, 0) << c.name;
    const mail_boxes::message& v = messages.at(static_cast<std::size_t>(victim - 1));
    const mail_boxes::message& o = messages.at(static_cast<std::size_t>(odd - 1));
    EXPECT_EQ(v.WHO, "Ann") << c.name;
    EXPECT_EQ(v.SUBJECT, "mine") << c.name;
    EXPECT_EQ(v.PRIORITY, 3) << c.name;
    EXPECT_EQ(v.LABEL, 0) << c.name;
    EXPECT_EQ(o.WHO, "Odd") << c.name;
    EXPECT_EQ(o.SUBJECT, "odd one") << c.name;
    EXPECT_EQ(o.PRIORITY, 4) << c.name;
    // The rewritten summary holds just the victim's entry after the head, so no line was split off
    // the odd name.
    EXPECT_EQ(slurp(summary), kHead + mail_boxes::entry_line("victim", v) + "\n") << c.name;
  }
}

}  // namespace
