/*
 * Tests the maildir file helpers in mail_boxes: fresh message names, splitting paths and names,
 * bounded copies into caller buffers, storing a message through tmp into cur, renaming without
 * replacing, and bounded reads of a message head or a whole file. The MaildirFiles fixture gives
 * each test its own Root with one maildir box. Checks look both at the files left on disk and at
 * lines in root.log(). Failing cases expect one specific "ERR mailbox:" line and no file left
 * behind in tmp. Odd directory entries and links planted in tmp go through the same reads and
 * writes to show that they are refused, or that the link's target stays untouched.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"
#include "unstuck.h"

namespace {

using namespace store_fixture;

// The dot-separated parts of a fresh name; empty when it is not
// seconds.pid.counter.quillheron with plain decimal numbers.
std::vector<std::string> fresh_parts(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Splits at every dot, so "a..b" gives an empty middle part and a trailing dot gives an empty
  // last part; both then fail the checks below.
  for (std::size_t dot; (dot = name.find('.', from)) != std::string::npos; from = dot + 1) {
    parts.push_back(name.substr(from, dot - from));
  }
  parts.push_back(name.substr(from));
  // Exactly four parts are needed, with the fixed last part; "1.2.quillheron" has three and fails.
  if (parts.size() != 4 || parts[3] != "quillheron") return {};
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[static_cast<std::size_t>(i)];
    // Each of the first three parts must be plain digits with no leading zero, so even a lone "0"
    // fails, and "12.0340.7.quillheron" fails on "0340".
    if (p.empty() || p[0] == '0' || p.find_first_not_of("0123456789") != std::string::npos) return {};
  }
  return parts;
}

TEST(MaildirNames, FreshNamesCountUpWithinOneRun) {
  std::string first = mail_boxes::fresh_name();
  std::string second = mail_boxes::fresh_name();
  std::vector<std::string> a = fresh_parts(first), b = fresh_parts(second);
  ASSERT_FALSE(a.empty()) << first;
  ASSERT_FALSE(b.empty()) << second;
  EXPECT_EQ(a[1], std::to_string(::getpid()));
  // The counter goes up by exactly one per call, so the second name's counter is the first's plus
  // one when nothing else draws a name between the two calls.
  EXPECT_EQ(std::stoll(b[2]), std::stoll(a[2]) + 1);
  // Seconds since 2000 in local time: more than 24 years' worth by now.
  EXPECT_GT(std::stoll(a[0]), 24LL * 365 * 24 * 3600);
}

TEST(MaildirNames, PathAndNameParts) {
  // base_of cuts at the first colon, so "a:2,S:2,T" keeps only "a"; a name with no colon comes
  // back whole.
  EXPECT_EQ(mail_boxes::base_of("1.2.3.quillheron:2,RS"), "1.2.3.quillheron");
  EXPECT_EQ(mail_boxes::base_of("plain-name"), "plain-name");
  EXPECT_EQ(mail_boxes::base_of("a:2,S:2,T"), "a");
  // maildir_of drops the file name and its parent folder; "x" and "cur/x" have too few slashes for
  // that and give an empty string.
  EXPECT_EQ(mail_boxes::maildir_of("/m/Local/INBOX/cur/x:2,S"), "/m/Local/INBOX");
  EXPECT_EQ(mail_boxes::maildir_of("x"), "");
  EXPECT_EQ(mail_boxes::maildir_of("cur/x"), "");
  EXPECT_EQ(mail_boxes::last_slash("/a/b"), 3u);
  // With no slash, last_slash answers 0, the same as for a slash at the very start.
  EXPECT_EQ(mail_boxes::last_slash("ab"), 0u);
  EXPECT_EQ(mail_boxes::file_part("/a/b"), "b");
  EXPECT_EQ(mail_boxes::file_part("ab"), "ab");
  // Leading spaces go, and at the end only the space goes, so the trailing tab stays.
  EXPECT_EQ(mail_boxes::trimmed("  a b \t "), "a b \t");
  EXPECT_EQ(mail_boxes::trimmed("   "), "");
  // Each tab, newline and carriage return becomes one space.
  EXPECT_EQ(mail_boxes::clean("a\tb\nc\rd"), "a b c d");
}

TEST(MaildirNames, PutCutsAtTheCapacity) {
  char buf[8] = "xxxxxxx";
  // Capacity 0 writes nothing and returns 0, so buf keeps its 'x'.
  EXPECT_EQ(mail_boxes::put("hello", buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(mail_boxes::put("hello", buf, 3), 3);
  // Only "hel" is copied and buf[3] is still 'x': put writes no terminating zero.
  EXPECT_EQ(std::string(buf, 4), "helx");
  EXPECT_EQ(mail_boxes::put("hi", buf, 8), 2);
  // A negative capacity comes back as -1.
  EXPECT_EQ(mail_boxes::put("hi", buf, -1), -1);
}

class MaildirFiles : public ::testing::Test {
 protected:
  Root root;
  // root is declared first, so it is built before this initializer calls root.local; swapping the
  // two members would use root before it exists.
  std::string box = root.local("Box");
  void SetUp() override { maildir(box); }
};

// The file is written under tmp, renamed into cur, and the log names that rename.
TEST_F(MaildirFiles, StoredPutsTheFileIntoCurAndLeavesTmpEmpty) {
  ASSERT_TRUE(mail_boxes::stored(box, "m1:2,S", "Subject: x\n\nbody\n"));
  EXPECT_EQ(slurp(box + "/cur/m1:2,S"), "Subject: x\n\nbody\n");
  EXPECT_TRUE(names(box + "/tmp").empty());
  EXPECT_TRUE(names(box + "/new").empty());
  EXPECT_NE(root.log().find("rename " + box + "/tmp/m1:2,S -> " + box + "/cur/m1:2,S"), std::string::npos);
}

TEST_F(MaildirFiles, StoredNeverReplacesAndLeavesNothingBehind) {
  file(box + "/cur/m1", "original");
  // An existing file in cur makes stored fail without touching it, and the temporary file in tmp
  // is removed.
  EXPECT_FALSE(mail_boxes::stored(box, "m1", "new text"));
  EXPECT_EQ(slurp(box + "/cur/m1"), "original");
  EXPECT_TRUE(names(box + "/tmp").empty());
  EXPECT_NE(root.log().find("ERR mailbox: refusing to replace " + box + "/cur/m1"), std::string::npos);
}

TEST_F(MaildirFiles, StoredWithoutTmpReportsCannotCreate) {
  ::rmdir((box + "/tmp").c_str());
  EXPECT_FALSE(mail_boxes::stored(box, "m1", "x"));
  EXPECT_FALSE(exists(box + "/cur/m1"));
  EXPECT_NE(root.log().find("ERR mailbox: cannot create " + box + "/tmp/m1"), std::string::npos);
}

TEST_F(MaildirFiles, StoredThatCannotWriteDeletesItsTemporaryFile) {
  // A write cut short: the limit lies above the log, below the message.
  bool done = true;
  // A 64 KiB message under a 32 KiB file size limit.
  with_file_size_limit(32 * 1024, [&] { done = mail_boxes::stored(box, "m1", std::string(64 * 1024, 'x')); });
  EXPECT_FALSE(done);
  EXPECT_FALSE(exists(box + "/tmp/m1"));
  EXPECT_FALSE(exists(box + "/cur/m1"));
  EXPECT_NE(root.log().find("ERR mailbox: cannot write " + box + "/tmp/m1"), std::string::npos);
}

TEST_F(MaildirFiles, RenamedRefusesAnExistingTargetAndKeepsBothFiles) {
  file(box + "/cur/a", "A");
  file(box + "/cur/b", "B");
  EXPECT_FALSE(mail_boxes::renamed(box + "/cur/a", box + "/cur/b"));
  EXPECT_EQ(slurp(box + "/cur/a"), "A");
  EXPECT_EQ(slurp(box + "/cur/b"), "B");
  EXPECT_NE(root.log().find("ERR mailbox: refusing to replace " + box + "/cur/b"), std::string::npos);
}

TEST_F(MaildirFiles, RenamedWithEqualPathsTouchesNothing) {
  file(box + "/cur/a", "A");
  std::string before = root.log();
  // Equal paths answer true without a system call or a log line, even for a file that does not
  // exist.
  EXPECT_TRUE(mail_boxes::renamed(box + "/cur/a", box + "/cur/a"));
  EXPECT_TRUE(mail_boxes::renamed(box + "/cur/gone", box + "/cur/gone"));
  EXPECT_EQ(root.log(), before);
}

TEST_F(MaildirFiles, RenamedMovesAndLogs) {
  file(box + "/new/a", "A");
  EXPECT_TRUE(mail_boxes::renamed(box + "/new/a", box + "/cur/a:2,S"));
  EXPECT_EQ(slurp(box + "/cur/a:2,S"), "A");
  EXPECT_FALSE(exists(box + "/new/a"));
  EXPECT_NE(root.log().find("rename " + box + "/new/a -> " + box + "/cur/a:2,S"), std::string::npos);
  // The source has already moved, so a second rename fails and is logged with both paths.
  EXPECT_FALSE(mail_boxes::renamed(box + "/new/a", box + "/cur/b"));
  EXPECT_NE(root.log().find("ERR mailbox: rename failed " + box + "/new/a -> " + box + "/cur/b"), std::string::npos);
}

TEST_F(MaildirFiles, ReadHeadStopsAtTheChunkHoldingTheEmptyLine) {
  const std::size_t chunk = mail_boxes::kHeadChunk;
  std::string filler = "X-Filler: " + std::string(100, 'f') + "\n";
  auto header_of = [&](std::size_t at_least) {
    std::string h;
    while (h.size() < at_least) h += filler;
    return h;
  };
  struct Case {
    std::string name;
    std::string text;
    std::size_t expected;  // bytes read_head answers
  };
  // A body of three chunks keeps every file longer than the bytes expected, so a result of one or
  // two chunks shows where reading stopped and not where the file ended.
  std::string big_body(3 * chunk, 'b');
  std::string short_head = "Subject: x\n\n" + big_body;
  // The header runs past chunk + 100 bytes, so its empty line falls in the second chunk and two
  // chunks are read.
  std::string long_head = header_of(chunk + 100) + "\n" + big_body;
  std::string crlf = "Subject: x\r\n\r\n" + big_body;
  // The empty line split across two chunks: LF at the last byte of chunk 1.
  std::string split = std::string(chunk - 1, 'h') + "\n\n" + big_body;
  // Here the LF sits at chunk-2, the CR at chunk-1 and the closing LF at chunk.
  std::string split_crlf = std::string(chunk - 2, 'h') + "\n\r\n" + big_body;
  // No empty line at all and twice the limit in size, so reading stops at kHeadLimit bytes.
  std::string endless = header_of(2 * mail_boxes::kHeadLimit);
  Case cases[] = {
      {"short header", short_head, chunk},
      {"header past the first chunk", long_head, 2 * chunk},
      {"CR LF CR LF", crlf, chunk},
      {"LF LF across chunks", split, 2 * chunk},
      {"LF CR LF across chunks", split_crlf, 2 * chunk},
      {"no empty line: capped", endless, mail_boxes::kHeadLimit},
      {"small file", "Subject: x\n", 11},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    file(box + "/cur/m", c.text);
    std::string head = mail_boxes::read_head(box + "/cur/m");
    EXPECT_EQ(head.size(), c.expected) << c.name;
    // The bytes must match the file's start, not just the count.
    EXPECT_EQ(head, c.text.substr(0, c.expected)) << c.name;
  }
}

TEST_F(MaildirFiles, ReadsOfAMissingFile) {
  std::string missing = box + "/cur/none";
  EXPECT_EQ(mail_boxes::read_head(missing), "");
  EXPECT_EQ(mail_boxes::read_file(missing, 10), "");
  // A missing file gives an empty string from the two text reads and no value at all from
  // read_all.
  EXPECT_FALSE(mail_boxes::read_all(missing).has_value());
  std::string log = root.log();
  EXPECT_NE(log.find("ERR mailbox: cannot read " + missing), std::string::npos);
}

TEST_F(MaildirFiles, ReadFileAndReadAll) {
  file(box + "/cur/m", "0123456789");
  EXPECT_EQ(mail_boxes::read_file(box + "/cur/m", 4), "0123");
  EXPECT_EQ(mail_boxes::read_file(box + "/cur/m", 100), "0123456789");
  // value_or("?") tells a missing value from an empty one; an empty file must give an engaged
  // empty string.
  EXPECT_EQ(mail_boxes::read_all(box + "/cur/m").value_or("?"), "0123456789");
  file(box + "/cur/e", "");
  EXPECT_EQ(mail_boxes::read_all(box + "/cur/e").value_or("?"), "");
}

// Entries of a folder that are not regular files: nothing reads them, and
// none holds up a read.
TEST_F(MaildirFiles, OnlyRegularFilesAreRead) {
  // The target lives outside the box, so any read or write through the link would reach a file the
  // box does not hold.
  std::string outside = root.temp() / "outside";
  file(outside, "Subject: outside\n\nsecret\n");
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;
    bool fifo;
  } cases[] = {
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, true},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, false},
      {"link to a file outside", [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()) == 0; },
       false},
      {"socket",
       [](const std::string& p) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The path and its terminating zero must fit in sun_path; a longer path fails the case
         // instead of overflowing.
         if (p.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         // Closing the socket leaves its bound file in the folder, and that entry is what the
         // reads meet.
         if (fd >= 0) ::close(fd);
         return bound;
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own name with message flags, so a log line from one case never matches
    // another.
    std::string path = box + "/cur/odd" + std::to_string(n++) + ":2,S";
    ASSERT_TRUE(c.make(path)) << c.name;
    // These start as non-empty values, so a call that never ran fails the checks below; rewrote
    // starts true for the same reason.
    std::string head = "?", bytes = "?";
    std::optional<std::string> whole;
    bool rewrote = true;
    std::vector<std::string> fifos;
    if (c.fifo) fifos.push_back(path);
    EXPECT_TRUE(unstuck::returns_by_itself(
        [&] {
          head = mail_boxes::read_head(path);
          bytes = mail_boxes::read_file(path, 100);
          whole = mail_boxes::read_all(path);
          rewrote = mail_boxes::rewritten(path, "x-priority", "X-Priority: 1");
        },
        fifos))
        << c.name;
    EXPECT_EQ(head, "") << c.name;
    EXPECT_EQ(bytes, "") << c.name;
    EXPECT_FALSE(whole.has_value()) << c.name;
    EXPECT_FALSE(rewrote) << c.name;
    // One line each from read_head, read_file and rewritten.
    std::string log = root.log();
    std::string line = "ERR mailbox: cannot read " + path + "\n";
    int lines = 0;
    // Each search restarts one byte past the previous match; the trailing newline in line keeps a
    // longer path from matching.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 3) << c.name;
  }
  // The file behind the link still holds its original bytes.
  EXPECT_EQ(slurp(outside), "Subject: outside\n\nsecret\n");
  // rewritten left no temporary file behind for any case.
  EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{});
}

// A link planted at the temporary name that a new or rewritten message file
// takes: the file it points to keeps its bytes and mode, and the message is
// written all the same.
TEST_F(MaildirFiles, WritesNeverGoThroughALinkInTmp) {
  // Each case plants a link at the tmp name its write will use, then checks that the target
  // outside kept its bytes and mode and that a regular file holding the expected text reached cur.
  std::string outside = root.temp() / "outside";
  const std::string original = "From: someone\n\nkeep me\n";
  struct Case {
    std::string name;
    std::string temporary;  // in tmp
    std::function<bool()> write;
    std::string message;  // its path in cur
    std::string expected;
  } cases[] = {
      {"stored", "1.2.3.quillheron:2,S", [&] { return mail_boxes::stored(box, "1.2.3.quillheron:2,S", "Subject: new\n\nb\n"); },
       "1.2.3.quillheron:2,S", "Subject: new\n\nb\n"},
      {"rewritten", "m:2,S.quillheron",
       [&] { return mail_boxes::rewritten(box + "/cur/m:2,S", "x-priority", "X-Priority: 1"); }, "m:2,S",
       "Subject: s\nX-Priority: 1\n\nbody\n"},
  };
  for (const Case& c : cases) {
    // Both files are reset on each pass, and the message gets mode 0600 against the target's 0644,
    // so a mode change made through the link would show.
    file(box + "/cur/m:2,S", "Subject: s\n\nbody\n");
    ::chmod((box + "/cur/m:2,S").c_str(), 0600);
    file(outside, original);
    ::chmod(outside.c_str(), 0644);
    // For stored the temporary name equals the final one; for rewritten it is the message name
    // with ".quillheron" added.
    ASSERT_EQ(::symlink(outside.c_str(), (box + "/tmp/" + c.temporary).c_str()), 0) << c.name;
    EXPECT_TRUE(c.write()) << c.name;
    EXPECT_EQ(slurp(outside), original) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
    std::string message = box + "/cur/" + c.message;
    // lstat, so a link moved into cur would not pass as a regular file.
    ASSERT_EQ(::lstat(message.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(slurp(message), c.expected) << c.name;
    // The planted link is gone from tmp as well.
    EXPECT_EQ(names(box + "/tmp"), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
