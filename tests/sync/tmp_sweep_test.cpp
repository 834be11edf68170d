// The clean-up of a folder's tmp directory: what a fetch cut short by a kill
// left there goes at the next check that holds the account, else after a
// day; a file another writer may be writing now
// (the store's new messages and rewrites, an Fcc copy) never does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "sync/mail_imap_tmp.h"

namespace {

namespace fs = std::filesystem;

// Sets the file's access and modification times `age` in the past.
void age_by(const std::string& path, std::chrono::seconds age) {
  auto then = std::chrono::system_clock::now() - age;
  timespec when{static_cast<time_t>(std::chrono::system_clock::to_time_t(then)), 0};
  timespec both[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TmpSweep, OnlyOldFilesOfTheCopysOwnNamesGo) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto old_age = std::chrono::duration_cast<std::chrono::seconds>(mail_imap::stale_tmp_age + hours(1));
  const auto fresh_age = std::chrono::duration_cast<std::chrono::seconds>(minutes(10));
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"imap.4242.17:2,", true, true},
      {"imap.4242.18:2,FS", true, true},
      {"imap.4242.19:2,S.scored", true, true},
      {"jmap.M1a-b_c:2,S", true, true},
      // Named by the process and the fetch that wrote them.
      {"imap.4242.22:2,S.31337.4", true, true},
      {"jmap.M2:2,.31337.5.scored", true, true},
      {"imap.4242.23:2,.31337.6", false, false},
      // A fetch under way: written a moment ago.
      {"imap.4242.20:2,", false, false},
      {"jmap.Mfresh:2,.scored", false, false},
      // The store's own temporaries: a new message or an Fcc copy on its way
      // in, and the rewrite of a synchronised message's header.
      {"815140212.4711.3.quillheron:2,S", true, false},
      {"815140212.4711.4.quillheron", true, false},
      {"imap.4242.21:2,S.quillheron", true, false},
      // Near misses of the copy's names.
      {"imap.4242:2,", true, false},
      {"imap.x.21:2,", true, false},
      {"imap.4242.21", true, false},
      {"jmap.:2,S", true, false},
      {"imap.4242.21:2,S.scored.part", true, false},
      {"imap.4242.21:2,S.31337", true, false},
      {"imap.4242.21:2,S.31337.x", true, false},
      {"imap.4242.21:2,S.31337.6.part", true, false},
      {"notes.txt", true, false},
  };
  test_support::TempDir dir;
  const std::string folder = dir / "INBOX";
  fs::create_directories(folder + "/tmp");
  int expected = 0;
  for (const Case& c : cases) {
    std::string path = folder + "/tmp/" + c.name;
    std::ofstream(path) << "From: a@example.org\r\n\r\npartial";
    age_by(path, c.old ? old_age : fresh_age);
    expected += c.removed ? 1 : 0;
  }
  // A directory and a link of the copy's names are nobody's message.
  fs::create_directory(folder + "/tmp/imap.4242.30:2,");
  ::symlink("/nonexistent", (folder + "/tmp/imap.4242.31:2,").c_str());
  age_by(folder + "/tmp/imap.4242.30:2,", old_age);
  age_by(folder + "/tmp/imap.4242.31:2,", old_age);

  EXPECT_EQ(mail_imap::sweep_tmp(folder), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/tmp/" + c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(folder + "/tmp/imap.4242.30:2,"));
  EXPECT_TRUE(fs::is_symlink(folder + "/tmp/imap.4242.31:2,"));
  // Nothing is left to remove; a folder without tmp is no failure.
  EXPECT_EQ(mail_imap::sweep_tmp(folder), 0);
  EXPECT_EQ(mail_imap::sweep_tmp(dir / "Missing"), 0);
}

// Each temporary name is the fetch's own: another process, or another
// message of this one, never writes into it, and the sweep knows it.
TEST(TmpSweep, TemporaryNamesAreTheFetchsOwn) {
  const std::string first = mail_imap::copy_temporary_name("imap.7.1:2,S", 1);
  EXPECT_NE(first, mail_imap::copy_temporary_name("imap.7.1:2,S", 2));
  EXPECT_NE(first, "imap.7.1:2,S");
  EXPECT_TRUE(first.starts_with("imap.7.1:2,S.")) << first;
  EXPECT_NE(first.find("." + std::to_string(::getpid()) + "."), std::string::npos) << first;
  for (const std::string& name : {first, first + ".scored", mail_imap::copy_temporary_name("jmap.Mx:2,", 9)})
    EXPECT_TRUE(mail_imap::copy_temporary(name)) << name;
}

// While a check holds the account, nothing else fetches into it: a kill's
// leftover goes at the next check, however fresh, and only the copy's own
// names do.
TEST(TmpSweep, TheCheckHoldingTheAccountTakesFreshLeftoversToo) {
  test_support::TempDir dir;
  const std::string account = dir / "Acct";
  const std::string folder = account + "/INBOX";
  fs::create_directories(folder + "/tmp");
  const char* names[] = {"imap.4242.20:2,", "jmap.Mfresh:2,S.scored", "815140212.4711.4.quillheron",
                         "imap.4242.21:2,S.quillheron"};
  for (const char* name : names) std::ofstream(folder + "/tmp/" + name) << "partial";
  {
    const mail_imap::CheckLock lock(account);
    ASSERT_TRUE(lock.held());
    // A second check of the same account (another engine) does not get it.
    EXPECT_FALSE(mail_imap::CheckLock(account).held());
    EXPECT_EQ(mail_imap::sweep_tmp(folder, lock.held()), 2);
  }
  EXPECT_FALSE(fs::exists(folder + "/tmp/imap.4242.20:2,"));
  EXPECT_FALSE(fs::exists(folder + "/tmp/jmap.Mfresh:2,S.scored"));
  EXPECT_TRUE(fs::exists(folder + "/tmp/815140212.4711.4.quillheron"));
  EXPECT_TRUE(fs::exists(folder + "/tmp/imap.4242.21:2,S.quillheron"));
  // Released with the check: the next one takes it again.
  EXPECT_TRUE(mail_imap::CheckLock(account).held());
  // An account not yet on disk cannot be held; its sweep keeps to the age rule.
  EXPECT_FALSE(mail_imap::CheckLock(dir / "Absent").held());
}

// The journal's temporaries (a marker being written on the host's thread, or
// one a kill cut short) go once older than the Maildir rule, whether a check
// holds the account or not; a fresh one may still be written, and stays.
TEST(TmpSweep, TheJournalsTemporariesGoOnlyOnceStale) {
  using std::chrono::hours;
  const auto stale = std::chrono::duration_cast<std::chrono::seconds>(mail_imap::stale_pending_age + hours(1));
  const auto fresh = std::chrono::duration_cast<std::chrono::seconds>(mail_imap::stale_pending_age - hours(1));
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"pending.0123456789abcdef", stale, true},
      {"pending.fedcba9876543210", fresh, false},
      {"pending.0123456789ABCDEF", stale, false},
      {"pending.0123456789abcde", stale, false},
      {"pending.0123456789abcdef.part", stale, false},
  };
  for (bool sole_writer : {false, true}) {
    SCOPED_TRACE(sole_writer ? "under the account's lock" : "without it");
    test_support::TempDir dir;
    const std::string folder = dir / "INBOX";
    fs::create_directories(folder + "/tmp");
    int expected = 0;
    for (const Case& c : cases) {
      std::string path = folder + "/tmp/" + c.name;
      std::ofstream(path) << "/mail/Acct/Archive\nimap.7.42";
      age_by(path, c.age);
      expected += c.removed ? 1 : 0;
    }
    EXPECT_EQ(mail_imap::sweep_tmp(folder, sole_writer), expected);
    for (const Case& c : cases)
      EXPECT_EQ(fs::exists(folder + "/tmp/" + c.name), !c.removed) << c.name;
  }
}

}  // namespace
