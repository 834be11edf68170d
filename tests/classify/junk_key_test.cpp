// Message keys, the file reader under them, and bogofilter as a child
// program: where it is found and how it runs.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "classify/classifier_program.h"
#include "junk_fixture.h"

namespace {

using junk_fixture::sha1sum;
using junk_fixture::write;
using test_support::TempDir;

// ---- keys ----

struct KeyCase {
  // Each case names itself in SCOPED_TRACE; an empty id means the expected key is "sha1:" and the
  // digest of hashed, otherwise id is the key as it stands.
  const char* name;
  std::string text;
  std::string id;      // the expected Message-ID key, or
  std::string hashed;  // the bytes whose SHA-1 makes the key
};

// A header line of bytes + 11 bytes ("X-Filler: " and the newline); filler(65504) ends at byte
// 65515, so the 19-byte Message-ID line after it still ends inside the first 65536 bytes, while
// filler(70000) puts the field past them and the key falls back to the body digest.
std::string filler(std::size_t bytes) { return "X-Filler: " + std::string(bytes, 'f') + "\n"; }

TEST(JunkKey, MessageIdOrDigestOfTheBody) {
  const std::string body = "Cheap pills\n\nand more\n";
  // The rules these cases pin down: the field name matches in any case, its value is trimmed, a
  // fold or a control byte inside becomes one blank, and a blank value counts as none. Without an
  // id the digest covers everything from the first LF LF, or failing that the first CR LF CR LF,
  // to the end, separator included; a file without an empty line is hashed whole, so an empty file
  // gets the digest of nothing.
  const KeyCase cases[] = {
      {"plain", "Message-ID: <a@b>\n\nbody\n", "<a@b>", ""},
      {"any case, blanks around", "From: x\nmessage-id: \t <a@b> \t\n\nbody\n", "<a@b>", ""},
      {"upper case, CR LF", "MESSAGE-ID: <a@b>\r\nFrom: x\r\n\r\nbody\r\n", "<a@b>", ""},
      {"folded", "Message-ID:\n <a@b>\nFrom: x\n\nbody\n", "<a@b>", ""},
      {"folded inside", "Message-ID: <a\n\t@b>\n\nbody\n", "<a @b>", ""},
      {"control bytes blanked", "Message-ID: <a\x01" "b\x7f" "c>\n\nbody\n", "<a b c>", ""},
      {"no angle brackets", "Message-ID: plain-text-id\n\n", "plain-text-id", ""},
      {"id only in the body", "From: x\n\nMessage-ID: <a@b>\n", "", "\n\nMessage-ID: <a@b>\n"},
      {"missing, LF LF", "From: x\nSubject: s\n\n" + body, "", "\n\n" + body},
      {"blank id", "Message-ID:    \nFrom: x\n\n" + body, "", "\n\n" + body},
      {"blank id with a TAB", "Message-ID: \t\nFrom: x\n\n" + body, "", "\n\n" + body},
      {"CR LF throughout", "From: x\r\nSubject: s\r\n\r\nline\r\n\r\nmore\r\n", "",
       "\r\n\r\nline\r\n\r\nmore\r\n"},
      {"mixed: first LF LF wins, wherever it lies", "From: x\r\n\r\nline\r\n\nmore\n", "", "\n\nmore\n"},
      {"no empty line: the whole file", "From: x\nSubject: s\nno body", "", "From: x\nSubject: s\nno body"},
      {"empty file", "", "", ""},
      {"id beyond 64 KiB", filler(70000) + "Message-ID: <late@b>\n\nbody\n", "", "\n\nbody\n"},
      {"id ending just inside 64 KiB", filler(65536 - 10 - 1 - 21) + "Message-ID: <in@b>\n\nbody\n", "<in@b>", ""},
  };
  TempDir dir;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One file is rewritten for each case, so no case sees another's bytes.
    std::string path = dir / "message";
    write(path, c.text);
    std::string expected = c.id.empty() ? "sha1:" + sha1sum(c.hashed) : c.id;
    EXPECT_EQ(mail_junk::key_of(path), expected);
  }
}

TEST(JunkKey, SameBodyUnderOtherHeadersAndRenamedFilesKeepTheirKey) {
  TempDir dir;
  write(dir / "a", "From: one\nSubject: first\n\nsame body\n");
  write(dir / "b", "From: two\nReceived: elsewhere\n\nsame body\n");
  write(dir / "c", "From: two\n\nanother body\n");
  // Only the part from the empty line on is hashed, so a and b, which differ in their headers
  // alone, share a key.
  EXPECT_EQ(mail_junk::key_of(dir / "a"), mail_junk::key_of(dir / "b"));
  EXPECT_NE(mail_junk::key_of(dir / "a"), mail_junk::key_of(dir / "c"));
  // The part after ":2," holds maildir flags; renaming to add them, as a flag change does, must
  // not change a key taken from the contents.
  write(dir / "id:2,", "Message-ID: <x@y>\n\nbody\n");
  std::string before = mail_junk::key_of(dir / "id:2,");
  ASSERT_EQ(::rename((dir / "id:2,").c_str(), (dir / "id:2,FS").c_str()), 0);
  EXPECT_EQ(mail_junk::key_of(dir / "id:2,FS"), before);
}

// A file that gives no bytes has the key of the empty text; a device would
// otherwise be read without end.
TEST(JunkKey, UnreadableFilesHaveTheKeyOfNothing) {
  TempDir dir;
  std::string nothing = "sha1:" + sha1sum("");
  // empty_key is the same digest of zero bytes, so callers can compare a key against it.
  EXPECT_EQ(mail_junk::empty_key, nothing);
  EXPECT_EQ(mail_junk::key_of(dir / "missing"), nothing);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  EXPECT_EQ(mail_junk::key_of(dir / "directory"), nothing);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  EXPECT_EQ(mail_junk::key_of(dir / "zero"), nothing);
  // A FIFO with no writer: a blocking open or read would wait forever, so the test returning at
  // all shows key_of does not wait on it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(mail_junk::key_of(dir / "fifo"), nothing);
}

TEST(JunkKey, ReadFileStopsAtItsLimitAndRefusesTwoGibibytes) {
  TempDir dir;
  write(dir / "small", "0123456789");
  // The limit caps the bytes returned: 4 of 10 gives the first four, a limit above the size gives
  // the whole file, and 0 gives nothing.
  EXPECT_EQ(mail_junk::read_file(dir / "small", 4), "0123");
  EXPECT_EQ(mail_junk::read_file(dir / "small", 100), "0123456789");
  EXPECT_EQ(mail_junk::read_file(dir / "small", 0), "");
  EXPECT_EQ(mail_junk::read_file(dir / "missing", 100), "");
  // Sizes on either side of 2^31: 2,147,483,647 bytes is still read, while 2,147,483,648 and more
  // make both read_file and key_of throw rather than answer a key.
  for (off_t size : {off_t{2'147'483'647}, off_t{2'147'483'648}, off_t{5'000'000'000}}) {
    SCOPED_TRACE(size);
    std::string path = dir / "sparse";
    // ftruncate grows a sparse file, so these sizes take no disk space and read back as zero
    // bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    if (size < 2'147'483'648) {
      EXPECT_EQ(mail_junk::read_file(path, 3), std::string(3, '\0'));
    } else {
      EXPECT_THROW(mail_junk::read_file(path, 3), std::runtime_error);
      EXPECT_THROW(mail_junk::key_of(path), std::runtime_error);
    }
  }
}

// Only blanks, tabs, CR and LF are cut from the ends; other control bytes such as \x01 stay.
TEST(JunkKey, Trimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {" \t\r\n", ""}, {" a b ", "a b"}, {"\t<x>\r\n", "<x>"}, {"a", "a"}, {"\x01a\x01", "\x01a\x01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mail_junk::trimmed(in), out) << in;
}

// ---- finding the program ----

void executable(const std::string& path, mode_t mode = 0755) {
  // With mode 0644 the file exists but is not executable, which locate must pass over.
  write(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), mode);
}

TEST(ClassifierProgram, LocateTakesTheFirstRegularExecutableOnAnAbsoluteEntry) {
  TempDir dir;
  for (const char* d : {"none", "plain", "folder", "good", "later", "here"}) ::mkdir((dir / d).c_str(), 0700);
  executable(dir / "plain/bogofilter", 0644);
  ::mkdir((dir / "folder/bogofilter").c_str(), 0755);
  executable(dir / "good/bogofilter");
  executable(dir / "later/bogofilter");
  executable(dir / "here/bogofilter");
  ::symlink((dir / "good/bogofilter").c_str(), (dir / "none/linked").c_str());
  const std::string none = dir / "none", plain = dir / "plain", folder = dir / "folder", good = dir / "good",
                    later = dir / "later";
  // Empty entries are skipped, a directory named bogofilter and a non-executable file are passed
  // over, a trailing slash on an entry gives no doubled slash, and relative entries such as "."
  // and "here" never match even where dir/here/bogofilter exists.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {":", ""},
      {none, ""},
      {none + ":" + good + ":" + later, good + "/bogofilter"},
      {plain + ":" + later, later + "/bogofilter"},
      {folder + ":" + later, later + "/bogofilter"},
      {"::" + good, good + "/bogofilter"},
      {good + "/:", good + "/bogofilter"},
      {".:here:" + later, later + "/bogofilter"},
      {"here", ""},
  };
  // Relative entries would name dir/here from this working directory.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const auto& [path, found] : cases) EXPECT_EQ(classifier_program::locate("bogofilter", path), found) << path;
  // From dir/here, "." itself holds bogofilter, and it is still refused.
  ASSERT_EQ(::chdir((dir / "here").c_str()), 0);
  EXPECT_EQ(classifier_program::locate("bogofilter", ".:" + none), "");
  EXPECT_EQ(classifier_program::locate("linked", none), none + "/linked");
  // The working directory is shared by the whole process, so it is put back before the test ends.
  ASSERT_EQ(::chdir(old), 0);
}

// ---- running it ----

TEST(ClassifierProgram, RunPassesArgumentsAsTheyAreAndReturnsTheStatus) {
  TempDir dir;
  std::string out = dir / "run.out";
  // The output file starts with 1000 bytes so the check below shows run truncates it rather than
  // keeping the old tail.
  write(out, std::string(1000, 'x'));
  // Blanks, $, ;, quotes and * come through unchanged, so the arguments reach the program without
  // a shell in between.
  auto r = classifier_program::run("/bin/echo", {"a b", "$HOME;", "'q'", "*"}, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.cannot_write);
  EXPECT_EQ(junk_fixture::slurp(out), "a b $HOME; 'q' *\n");

  // Standard output and standard error go to the same file, and the exit status 3 comes back as it
  // is.
  r = classifier_program::run("/bin/sh", {"-c", "echo to-out; echo to-err >&2; exit 3"}, out);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(junk_fixture::slurp(out), "to-out\nto-err\n");

  // Standard input is empty, so a program that reads it ends.
  r = classifier_program::run("/bin/cat", {}, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(junk_fixture::slurp(out), "");

  // A child killed by a signal reports -1, the same as one that never started.
  r = classifier_program::run("/bin/sh", {"-c", "kill -9 $$"}, out);
  EXPECT_EQ(r.status, -1);

  // An empty program name or a missing program also gives -1, but cannot_write stays false: only
  // an output file that cannot be made sets it.
  r = classifier_program::run("", {}, out);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.cannot_write);

  r = classifier_program::run(dir / "no-such-program", {}, out);
  EXPECT_EQ(r.status, -1);

  r = classifier_program::run("/bin/echo", {"x"}, dir / "missing/run.out");
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.cannot_write);
}

// The child gets its three streams and nothing else of ours, even when our
// own standard input is closed.
TEST(ClassifierProgram, RunKeepsTheOutputWhenStandardInputIsClosed) {
  TempDir dir;
  std::string out = dir / "run.out";
  // Descriptor 0 is saved and closed, so the lowest free descriptor is 0; a file run opens may
  // then land there and must still receive the output.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto r = classifier_program::run("/bin/echo", {"kept"}, out);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(junk_fixture::slurp(out), "kept\n");
}

TEST(ClassifierProgram, RunHandsTheChildNoOtherDescriptor) {
  TempDir dir;
  int leaked = ::open((dir / "open").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
  // At least 3, so it is not one of the three standard streams the child is meant to get.
  ASSERT_GE(leaked, 3);
  // The shell prints "leaked" and exits 0 only if the descriptor exists in the child; exit status
  // 1 and an empty file show it was not passed on.
  auto r = classifier_program::run("/bin/sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked"},
                                   dir / "run.out");
  ::close(leaked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(junk_fixture::slurp(dir / "run.out"), "");
}

TEST(ClassifierProgram, OutputHeadIsCutAndBlanked) {
  TempDir dir;
  write(dir / "out", "Can't\tstat\n'x'\x7f" + std::string(400, 'y'));
  std::string head = classifier_program::output_head(dir / "out", 300);
  EXPECT_EQ(head.size(), 300u);
  // The tab, the newline and the DEL byte each become one blank; "Can't stat 'x' y" is the first
  // 16 of the 300 bytes kept.
  EXPECT_EQ(head.substr(0, 16), "Can't stat 'x' y");
  EXPECT_EQ(classifier_program::output_head(dir / "missing", 300), "");
}

}  // namespace
