#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// The dot-separated parts of a fresh name; empty when it is not
// seconds.pid.counter.quillheron with plain decimal numbers.
std::vector<std::string> fresh_parts(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t dot; (dot = name.find('.', from)) != std::string::npos; from = dot + 1) {
    parts.push_back(name.substr(from, dot - from));
  }
  parts.push_back(name.substr(from));
  if (parts.size() != 4 || parts[3] != "quillheron") return {};
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[static_cast<std::size_t>(i)];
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
  EXPECT_EQ(std::stoll(b[2]), std::stoll(a[2]) + 1);
  // Seconds since 2000 in local time: more than 24 years' worth by now.
  EXPECT_GT(std::stoll(a[0]), 24LL * 365 * 24 * 3600);
}

TEST(MaildirNames, PathAndNameParts) {
  EXPECT_EQ(mail_boxes::base_of("1.2.3.quillheron:2,RS"), "1.2.3.quillheron");
  EXPECT_EQ(mail_boxes::base_of("plain-name"), "plain-name");
  EXPECT_EQ(mail_boxes::base_of("a:2,S:2,T"), "a");
  EXPECT_EQ(mail_boxes::maildir_of("/m/Local/INBOX/cur/x:2,S"), "/m/Local/INBOX");
  EXPECT_EQ(mail_boxes::maildir_of("x"), "");
  EXPECT_EQ(mail_boxes::maildir_of("cur/x"), "");
  EXPECT_EQ(mail_boxes::last_slash("/a/b"), 3u);
  EXPECT_EQ(mail_boxes::last_slash("ab"), 0u);
  EXPECT_EQ(mail_boxes::file_part("/a/b"), "b");
  EXPECT_EQ(mail_boxes::file_part("ab"), "ab");
  EXPECT_EQ(mail_boxes::trimmed("  a b \t "), "a b \t");
  EXPECT_EQ(mail_boxes::trimmed("   "), "");
  EXPECT_EQ(mail_boxes::clean("a\tb\nc\rd"), "a b c d");
}

TEST(MaildirNames, PutCutsAtTheCapacity) {
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(mail_boxes::put("hello", buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(mail_boxes::put("hello", buf, 3), 3);
  EXPECT_EQ(std::string(buf, 4), "helx");
  EXPECT_EQ(mail_boxes::put("hi", buf, 8), 2);
  EXPECT_EQ(mail_boxes::put("hi", buf, -1), -1);
}

class MaildirFiles : public ::testing::Test {
 protected:
  Root root;
  std::string box = root.local("Box");
  void SetUp() override { maildir(box); }
};

TEST_F(MaildirFiles, StoredPutsTheFileIntoCurAndLeavesTmpEmpty) {
  ASSERT_TRUE(mail_boxes::stored(box, "m1:2,S", "Subject: x\n\nbody\n"));
  EXPECT_EQ(slurp(box + "/cur/m1:2,S"), "Subject: x\n\nbody\n");
  EXPECT_TRUE(names(box + "/tmp").empty());
  EXPECT_TRUE(names(box + "/new").empty());
  EXPECT_NE(root.log().find("rename " + box + "/tmp/m1:2,S -> " + box + "/cur/m1:2,S"), std::string::npos);
}

TEST_F(MaildirFiles, StoredNeverReplacesAndLeavesNothingBehind) {
  file(box + "/cur/m1", "original");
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
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A symbolic link to /dev/full makes the write fail with a full disk.
  ASSERT_EQ(::symlink("/dev/full", (box + "/tmp/m1").c_str()), 0);
  EXPECT_FALSE(mail_boxes::stored(box, "m1", "x"));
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
  std::string big_body(3 * chunk, 'b');
  std::string short_head = "Subject: x\n\n" + big_body;
  std::string long_head = header_of(chunk + 100) + "\n" + big_body;
  std::string crlf = "Subject: x\r\n\r\n" + big_body;
  // The empty line split across two chunks: LF at the last byte of chunk 1.
  std::string split = std::string(chunk - 1, 'h') + "\n\n" + big_body;
  std::string split_crlf = std::string(chunk - 2, 'h') + "\n\r\n" + big_body;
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
    EXPECT_EQ(head, c.text.substr(0, c.expected)) << c.name;
  }
}

TEST_F(MaildirFiles, ReadsOfAMissingFile) {
  std::string missing = box + "/cur/none";
  EXPECT_EQ(mail_boxes::read_head(missing), "");
  EXPECT_EQ(mail_boxes::read_file(missing, 10), "");
  EXPECT_FALSE(mail_boxes::read_all(missing).has_value());
  std::string log = root.log();
  EXPECT_NE(log.find("ERR mailbox: cannot read " + missing), std::string::npos);
}

TEST_F(MaildirFiles, ReadFileAndReadAll) {
  file(box + "/cur/m", "0123456789");
  EXPECT_EQ(mail_boxes::read_file(box + "/cur/m", 4), "0123");
  EXPECT_EQ(mail_boxes::read_file(box + "/cur/m", 100), "0123456789");
  EXPECT_EQ(mail_boxes::read_all(box + "/cur/m").value_or("?"), "0123456789");
  file(box + "/cur/e", "");
  EXPECT_EQ(mail_boxes::read_all(box + "/cur/e").value_or("?"), "");
}

}  // namespace
