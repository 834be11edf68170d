// The filing store: where it lies, the keys file and the lessons files as
// they are read back, and gathering a folder's messages through the key
// cache.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "filing_fixture.h"
#include "support/file_size_limit.h"

namespace {

using namespace filing_fixture;
using test_support::ScopedEnv;

// ---- where the store lies ----

struct RootCase {
  // Used both as the gtest parameter name, via the lambda given to INSTANTIATE_TEST_SUITE_P, and
  // by PrintTo, so it must be a valid test-name suffix.
  const char* name;
  const char* filing;  // nullptr: unset
  const char* home;    // nullptr: unset
  // An empty QUILLHERON_FILING stands as the root ("set_empty" expects ""), rather than falling
  // back to HOME.
  std::string root;
};

// gtest calls this to print a parameter in failure messages, so a failure shows the case name
// instead of a byte dump of the struct.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class Root : public testing::TestWithParam<RootCase> {};

// The cases run in one process with the environment changed between them, so a root worked out
// once and kept would fail every case after the first.
TEST_P(Root, FromTheEnvironmentEachTime) {
  const RootCase& c = GetParam();
  ScopedEnv filing("QUILLHERON_FILING", c.filing), home("HOME", c.home);
  EXPECT_EQ(mail_filing::root(), c.root);
  EXPECT_EQ(mail_filing::keys_path(), c.root + "/keys");
  // SHA-1 of "abc".
  EXPECT_EQ(mail_filing::dir_of("abc"), c.root + "/a9993e364706816aba3e25717850c26c9cd0d89d");
}

// With HOME unset the default path is built on an empty string, giving
// "/.local/share/QuillHeron/filing" in "nothing_set".
INSTANTIATE_TEST_SUITE_P(
    Cases, Root,
    testing::Values(RootCase{"set", "/x/filing", "/home/u", "/x/filing"},
                    RootCase{"set_empty", "", "/home/u", ""},
                    RootCase{"unset", nullptr, "/home/u", "/home/u/.local/share/QuillHeron/filing"},
                    RootCase{"nothing_set", nullptr, nullptr, "/.local/share/QuillHeron/filing"}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

// The base is what comes before the first ":2,", so "a:2,:2,S" gives "a". A name counts as seen
// only when S appears among the flags after that marker, so "1.S.host" is not seen.
TEST(Names, BaseAndSeen) {
  struct Case {
    const char* name;
    const char* base;
    bool seen;
  };
  for (const Case& c : std::vector<Case>{{"1.a.host:2,S", "1.a.host", true},
                                         {"1.a.host:2,FRS", "1.a.host", true},
                                         {"1.a.host:2,RT", "1.a.host", false},
                                         {"1.a.host", "1.a.host", false},
                                         {"1.S.host", "1.S.host", false},
                                         {"a:2,:2,S", "a", true},
                                         {":2,S", "", true}}) {
    EXPECT_EQ(mail_filing::base_of(c.name), c.base) << c.name;
    EXPECT_EQ(mail_filing::is_seen(c.name), c.seen) << c.name;
  }
}

// ---- the two files read back ----

TEST(KeysFile, ReadsWholeLinesAndLaterLinesWin) {
  World world;
  dir(world.filing());
  // A line counts only with a nonempty path, a TAB, a nonempty key and a closing LF. The key is
  // everything after the first TAB, so "key\twith tab" keeps its TAB, and the unterminated
  // "/m/A/4" line is dropped.
  file(world.filing() + "/keys",
       "/m/A/1\t<one@x>\n"
       "\t<no cache key>\n"
       "/m/A/2\t\n"
       "no tab\n"
       "\n"
       "/m/A/3\tkey\twith tab\n"
       "/m/A/1\t<again@x>\n"
       "/m/A/4\t<no line end>");
  mail_filing::KeyCache cache;
  mail_filing::load_keys(cache);
  EXPECT_TRUE(cache.loaded);
  // Copied into a std::map so the comparison does not depend on the cache's own order.
  std::map<std::string, std::string> keys(cache.keys.begin(), cache.keys.end());
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"/m/A/1", "<again@x>"}, {"/m/A/3", "key\twith tab"}}));

  mail_filing::KeyCache missing;
  ScopedEnv elsewhere("QUILLHERON_FILING", world.temp("none").c_str());
  mail_filing::load_keys(missing);
  // Marking the cache loaded even without a file keeps later calls from reading again.
  EXPECT_TRUE(missing.loaded) << "a missing keys file is read once all the same";
  EXPECT_TRUE(missing.keys.empty());
}

TEST(LessonsFile, LastSideOfAKeyWins) {
  World world;
  std::string target = world.temp("target");
  dir(target);
  // The side must be H or S and be followed by a TAB and a nonempty key. "S k4" and "X\tk3" are
  // dropped, and so is "H\tk5", which lacks an LF. k1 goes H then S, and ends as S.
  file(target + "/learnt", "H\tk1\nS\tk2\nS\tk1\nX\tk3\nS k4\nS\t\nH\tk5");
  mail_filing::Lessons lessons = mail_filing::read_lessons(target);
  std::map<std::string, char> got(lessons.begin(), lessons.end());
  EXPECT_EQ(got, (std::map<std::string, char>{{"k1", 'S'}, {"k2", 'S'}}));
  EXPECT_TRUE(mail_filing::read_lessons(world.temp("none")).empty());
}

TEST(KeysFile, AWriteThatFailsKeepsTheLinesForTheNextSave) {
  World world;
  dir(world.filing() + "/keys");  // a directory where the file should be
  mail_filing::KeyCache cache;
  cache.pending = "/m/A/1\tk1\n";
  // A save that fails leaves pending untouched, so nothing queued is lost.
  EXPECT_THROW(mail_filing::save_keys(cache), std::runtime_error);
  EXPECT_EQ(cache.pending, "/m/A/1\tk1\n");
  ::rmdir((world.filing() + "/keys").c_str());
  cache.pending += "/m/A/2\tk2\n";
  mail_filing::save_keys(cache);
  // After a successful save pending is emptied, and both lines land in the file in their order.
  EXPECT_EQ(cache.pending, "");
  EXPECT_EQ(slurp(world.filing() + "/keys"), "/m/A/1\tk1\n/m/A/2\tk2\n");
}

// A full disk in the middle of a save takes back what it wrote; a last line
// cut by a crash gets its LF first. Either way the next save's first line
// stays whole.
TEST(KeysFile, NoCutLineJoinsTheNextSave) {
  const struct {
    const char* what;
    std::string before;
    bool full_disk;
  } cases[] = {
      {"full disk", "/m/A/0\tk0\n", true},
      {"crash", "/m/A/0\tk0\n/m/A/9\tsha1:12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    dir(world.filing());
    const std::string keys = world.filing() + "/keys";
    file(keys, c.before);
    mail_filing::KeyCache cache;
    cache.pending = "/m/A/1\t<one@example.org>\n/m/A/2\t<two@example.org>\n";
    if (c.full_disk) {
      test_support::FileSizeLimit limit(c.before.size() + 12);
      EXPECT_THROW(mail_filing::save_keys(cache), std::runtime_error);
      EXPECT_EQ(slurp(keys), c.before);
    }
    // In the crash case `before` ends in "sha1:12" without an LF. Unless save adds one first,
    // "/m/A/1" would be glued onto that line and its key lost.
    mail_filing::save_keys(cache);
    mail_filing::KeyCache fresh;
    mail_filing::load_keys(fresh);
    // operator[] inserts an empty string for a missing path, so an absent key fails as a mismatch
    // against "".
    EXPECT_EQ(fresh.keys["/m/A/0"], "k0");
    EXPECT_EQ(fresh.keys["/m/A/1"], "<one@example.org>");
    EXPECT_EQ(fresh.keys["/m/A/2"], "<two@example.org>");
  }
}

// ---- gathering ----

std::vector<std::string> paths_of(const mail_filing::MessageList& list) {
  std::vector<std::string> out;
  for (const mail_filing::Message& m : list) out.push_back(m.path);
  std::sort(out.begin(), out.end());
  return out;
}

// With the seen flag, only cur entries whose flags hold S are taken, so new/6.a:2,S is left out.
// The hidden ".7.a" and the sub-directory are skipped in both passes.
TEST(Gather, SeenOnlyTakesSeenFilesOfCur) {
  World world;
  std::string f = world.path("F");
  maildir(f);
  for (const char* name : {"cur/1.a:2,S", "cur/2.a:2,RS", "cur/3.a:2,R", "cur/4.a", "new/5.a", "new/6.a:2,S",
                           "cur/.7.a:2,S"})
    file(f + "/" + name, message(kMoney, name, 1));
  dir(f + "/cur/sub:2,S");
  Direct run;
  mail_filing::MessageList seen, all;
  mail_filing::gather(run.work, f, true, seen);
  mail_filing::gather(run.work, f, false, all);
  EXPECT_EQ(paths_of(seen), (std::vector<std::string>{f + "/cur/1.a:2,S", f + "/cur/2.a:2,RS"}));
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{f + "/cur/1.a:2,S", f + "/cur/2.a:2,RS", f + "/cur/3.a:2,R",
                                                     f + "/cur/4.a", f + "/new/5.a", f + "/new/6.a:2,S"}));
  // One keys-file line per file keyed; none for the sub-directory.
  EXPECT_EQ(count_lines(run.cache.pending), 6);
  EXPECT_EQ(run.cache.pending.find("sub"), std::string::npos);
  EXPECT_EQ(run.lines(), "");
}

// One Maildir "F" in a fresh world, gathered directly.
struct OneFolder {
  World world;
  std::string f = world.path("F");
  Direct run;
  OneFolder() { maildir(f); }
  mail_filing::MessageList gathered() {
    mail_filing::MessageList list;
    mail_filing::gather(run.work, f, false, list);
    return list;
  }
};

// The cache is keyed by folder plus base name ("F/1.a"), without cur/ or the flags. A rename that
// only changes flags therefore hits the cache, and the key read from the old text survives.
TEST(Gather, AFlagChangeKeepsTheKeyWithoutReadingTheFile) {
  OneFolder t;
  const std::string& f = t.f;
  file(f + "/cur/1.a:2,", message(kMoney, "x", 1));
  mail_filing::MessageList first = t.gathered();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].key, "<x.1@example.org>");
  // Marked read and its text changed: the cache key is unchanged.
  ::unlink((f + "/cur/1.a:2,").c_str());
  file(f + "/cur/1.a:2,S", message(kMoney, "other", 2));
  mail_filing::MessageList second = t.gathered();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, f + "/cur/1.a:2,S");
  EXPECT_EQ(second[0].key, "<x.1@example.org>");
  EXPECT_EQ(t.run.cache.pending, f + "/1.a\t<x.1@example.org>\n");
}

// Holds a write lease on a file: opening it without waiting then fails, as
// for a file renamed between its listing and its reading.
class Lease {
 public:
  // old_ is declared before fd_, so SIGIO is ignored before the lease exists. The lease-break
  // signal the holder receives when the gather opens the file is SIGIO by default, and its default
  // action ends the process.
  explicit Lease(const std::string& path)
      : old_(std::signal(SIGIO, SIG_IGN)), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // False if the open failed or the kernel refused the lease; the test then stops at its ASSERT.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  // The lease is released before the descriptor is closed, and only then is the earlier SIGIO
  // handler restored.
  ~Lease() {
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    if (fd_ >= 0) ::close(fd_);
    std::signal(SIGIO, old_);
  }
  // A copy would release the lease and close the descriptor twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  bool held() const { return held_; }

 private:
  void (*old_)(int);
  int fd_;
  bool held_ = false;
};

TEST(Gather, AFileThatCannotBeOpenedIsKeyedWhenItCanBe) {
  OneFolder t;
  std::string path = t.f + "/cur/1.a:2,S";
  file(path, message(kMoney, "x", 1));
  {
    Lease lease(path);
    ASSERT_TRUE(lease.held());
    // A file that cannot be opened is skipped without a key or a report, so a later gather still
    // keys it once it opens.
    EXPECT_TRUE(t.gathered().empty());
    EXPECT_EQ(t.run.cache.pending, "");
  }
  mail_filing::MessageList list = t.gathered();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "<x.1@example.org>");
  EXPECT_EQ(t.run.cache.pending, t.f + "/1.a\t<x.1@example.org>\n");
}

// A TAB in a file name would split its keys-file line elsewhere and hand
// its key to another file in the next process.
TEST(Gather, ANameWithAControlByteIsKeyedButNotSaved) {
  OneFolder t;
  file(t.f + "/cur/a:2,S", message(kMoney, "a", 1));
  t.gathered();
  mail_filing::save_keys(t.run.cache);
  file(t.f + "/cur/a\tb:2,S", message(kMoney, "b", 2));
  // The name with a TAB is still gathered and keyed in memory, but the second save writes no line
  // for it; the reloaded file holds only the entry for "a".
  EXPECT_EQ(t.gathered().size(), 2u);
  mail_filing::save_keys(t.run.cache);
  mail_filing::KeyCache fresh;
  mail_filing::load_keys(fresh);
  EXPECT_EQ((std::map<std::string, std::string>(fresh.keys.begin(), fresh.keys.end())),
            (std::map<std::string, std::string>{{t.f + "/a", "<a.1@example.org>"}}));
}

TEST(Gather, MissingFolderGivesNothingAndAnUnlistableOneIsReported) {
  World world;
  Direct run;
  mail_filing::MessageList list;
  mail_filing::gather(run.work, world.path("gone"), false, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(run.lines(), "");

  std::string f = world.path("F");
  dir(f + "/new");
  file(f + "/cur", "not a directory");
  file(f + "/new/1.a", message(kMoney, "x", 1));
  // The same list is reused and is still empty from the missing folder.
  mail_filing::gather(run.work, f, false, list);
  EXPECT_EQ(paths_of(list), std::vector<std::string>{f + "/new/1.a"}) << "the next directory is still gathered";
  // An unlistable cur gives one "!" line with the system error text and an ERR entry in the log,
  // while new is still gathered.
  EXPECT_EQ(run.lines(), "!\t" + f + "/cur: Not a directory\n");
  EXPECT_NE(world.log().find("ERR filing: " + f + "/cur: Not a directory"), std::string::npos);
}

TEST(Gather, AStopEndsTheListing) {
  World world;
  std::string f = world.path("F");
  maildir(f);
  fill(f, kMoney, "m", 5);
  Direct run;
  // Raised before gather starts; gather checks it while listing, so no file is taken or keyed.
  run.channel.stop();
  mail_filing::MessageList list;
  mail_filing::gather(run.work, f, false, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(run.cache.pending, "") << "no file was keyed";
}

}  // namespace
