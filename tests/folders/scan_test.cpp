/*
 * Checks how rescan turns the mail root on disk into the shown folder rows: the fixed folders it
 * creates, which directories become rows, which are skipped, and how row numbers carry over to
 * later scans. Each test lays out directories, links and files under a MailRoot, calls rescan, and
 * compares shown() with the expected label, depth, path and key of every row. Failures are checked
 * through the log text, which LogTo sends to a temporary directory. The last tests scan with an
 * empty or missing root inside a forked child whose "/" is a throwaway tmpfs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "folder_tree.h"
#include "text/mail_log.h"

namespace {

using folder_tree::MailRoot;
using folder_tree::Row;
using folder_tree::shown;
using test_support::ScopedEnv;
using test_support::TempDir;

// One expected row. path is empty for a row without a Maildir, such as Local or a subfolder
// directory with no folder beside it, while key names the row's directory.
struct Expect {
  std::string label;
  int depth;
  std::string path;  // relative to the root; "" for none
  std::string key;   // relative to the root
};

// Compares the rows index by index, so the order rescan gives them is checked too. Expected paths
// are joined to the root, and an empty one stays empty.
void expect_rows(const MailRoot& root, const std::vector<Expect>& expected) {
  std::vector<Row> rows = shown();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expect& e = expected[i];
    EXPECT_EQ(rows[i].label, e.label) << i;
    EXPECT_EQ(rows[i].depth, e.depth) << i;
    EXPECT_EQ(rows[i].path, e.path.empty() ? "" : root / e.path) << i;
    EXPECT_EQ(rows[i].key, root / e.key) << i;
  }
}

// What a scan of an otherwise empty Local shows: Local at depth 0, then the four fixed folders in
// their rank order, each with its path equal to its key.
const std::vector<Expect> kFixedRows = {
    {"Local", 0, "", "Local"},
    {"In", 1, "Local/INBOX", "Local/INBOX"},
    {"Out", 1, "Local/Sent", "Local/Sent"},
    {"Junk", 1, "Local/Junk", "Local/Junk"},
    {"Trash", 1, "Local/Trash", "Local/Trash"},
};

// The extra rows are expected to follow the fixed ones.
std::vector<Expect> fixed_then(std::vector<Expect> more) {
  std::vector<Expect> all = kFixedRows;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(FolderScan, AMissingRootGetsTheFixedFolders) {
  MailRoot root;
  // rescan answers the number of rows it adds: 5 for Local and the four fixed folders here, then 0
  // because the second scan finds nothing new.
  EXPECT_EQ(mail_folders::rescan(), 5);
  expect_rows(root, kFixedRows);
  for (const char* name : {"INBOX", "Sent", "Junk", "Trash"}) EXPECT_TRUE(folder_tree::is_maildir(root.local(name)));
  // Drafts is not a fixed folder, so none is created.
  EXPECT_FALSE(folder_tree::exists(root.local("Drafts")));
  EXPECT_EQ(mail_folders::rescan(), 0);
  expect_rows(root, kFixedRows);
}

TEST(FolderScan, AFixedFolderThatExistsIsLeftAsItIs) {
  MailRoot root;
  folder_tree::dir(root.local("Junk"));  // no cur
  // Trash is taken by a plain file.
  folder_tree::file(root.local("Trash"));
  mail_folders::rescan();
  EXPECT_FALSE(folder_tree::exists(root.local("Junk/cur")));
  // Neither Junk nor Trash is replaced or filled in, and neither gets a row, so only Local, In and
  // Out are shown.
  expect_rows(root, {kFixedRows[0], kFixedRows[1], kFixedRows[2]});
}

TEST(FolderScan, NothingInsideAMaildirOrBehindALinkIsListed) {
  MailRoot root;
  // This first rescan makes the fixed folders, so the expected rows below need only the additions.
  mail_folders::rescan();
  folder_tree::maildir(root.local("Real"), 3);
  folder_tree::maildir(root.local("Real/cur/Trap"));       // inside cur
  folder_tree::maildir(root.local("Real/new/Trap.sbd/In"));
  folder_tree::maildir(root.local("cur.sbd/Lost"));        // not hidden: cur.sbd is a subfolder directory
  folder_tree::maildir(root.local(".hidden"));
  folder_tree::maildir(root.local("Plain/Inner"));         // Plain has no cur and no Plain.sbd
  folder_tree::maildir(root.temp() / "elsewhere/Away");
  // Links of several kinds follow: back to Local, up through a subfolder name, to a sibling
  // Maildir, to nowhere, and an account pointing outside. None of them yields a row.
  ASSERT_EQ(::symlink(root.local("").c_str(), root.local("Loop").c_str()), 0);
  ASSERT_EQ(::symlink("..", root.local("Up.sbd").c_str()), 0);
  ASSERT_EQ(::symlink("Real", root.local("Alias").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", root.local("Dangling.sbd").c_str()), 0);
  ASSERT_EQ(::symlink((root.temp() / "elsewhere").c_str(), (root / "Account").c_str()), 0);
  // A subfolder directory whose folder is a link: the link is not a Maildir.
  folder_tree::maildir(root.local("Side.sbd/Kid"));
  ASSERT_EQ(::symlink("Real", root.local("Side").c_str()), 0);

  mail_folders::rescan();
  // cur.sbd and Side.sbd give rows without a path because no Maildir stands beside them under the
  // same name.
  expect_rows(root, fixed_then({
                        {"cur", 1, "", "Local/cur.sbd"},
                        {"Lost", 2, "Local/cur.sbd/Lost", "Local/cur.sbd/Lost"},
                        {"Real", 1, "Local/Real", "Local/Real"},
                        {"Side", 1, "", "Local/Side.sbd"},
                        {"Kid", 2, "Local/Side.sbd/Kid", "Local/Side.sbd/Kid"},
                    }));
}

TEST(FolderScan, TheLocalDirectoryItselfMayBeALink) {
  MailRoot root;
  folder_tree::maildir(root.temp() / "store/Local/Work");
  // The root directory is made first so that Local can be a link inside it.
  folder_tree::dir(root.path());
  // Unlike links found below it, this one is followed: the Work folder behind it is listed, and
  // the fixed folders are created at the link's target.
  ASSERT_EQ(::symlink((root.temp() / "store/Local").c_str(), (root / "Local").c_str()), 0);
  mail_folders::rescan();
  expect_rows(root, fixed_then({{"Work", 1, "Local/Work", "Local/Work"}}));
  EXPECT_TRUE(folder_tree::is_maildir(root.temp() / "store/Local/INBOX"));
}

// Rows keep their numbers; a renamed folder is a new row.
TEST(FolderScan, RescanAfterChangesOnDisk) {
  MailRoot root;
  folder_tree::maildir(root.local("Work"));
  folder_tree::maildir(root.local("Play"));
  mail_folders::rescan();
  // Row numbers are taken by key after the first scan.
  int work = folder_tree::row_keyed(root.local("Work"));
  int play = folder_tree::row_keyed(root.local("Play"));
  ASSERT_GE(work, 0);
  ASSERT_GE(play, 0);

  ASSERT_EQ(::rename(root.local("Work").c_str(), root.local("Jobs").c_str()), 0);
  // The rename adds one row, Jobs, numbered after Play. Work's row stays in the store but is no
  // longer shown.
  EXPECT_EQ(mail_folders::rescan(), 1);
  int jobs = folder_tree::row_keyed(root.local("Jobs"));
  EXPECT_GT(jobs, play);
  EXPECT_EQ(folder_tree::row_keyed(root.local("Work")), -1);  // no longer shown
  // A row that has left the tree still answers row_at with its last label, but its path is empty
  // and has_box gives 0.
  Row old = folder_tree::row_at(work);
  EXPECT_EQ(old.label, "Work");  // still answers its last label
  EXPECT_EQ(old.path, "");
  EXPECT_EQ(mail_folders::has_box(work), 0);
  EXPECT_EQ(folder_tree::row_keyed(root.local("Play")), play);
  // Nothing changed, so no row is added.
  EXPECT_EQ(mail_folders::rescan(), 0);

  // Back under its old name, with what the new scan sees.
  ASSERT_EQ(::rename(root.local("Jobs").c_str(), root.local("Work").c_str()), 0);
  // A .quillheron-unsubscribed file inside the folder changes its label to the unsubscribed form
  // at the next scan.
  folder_tree::file(root.local("Work/.quillheron-unsubscribed"));
  // Work gets its old row number back, so no row is added, and Jobs now has no path.
  EXPECT_EQ(mail_folders::rescan(), 0);
  EXPECT_EQ(folder_tree::row_keyed(root.local("Work")), work);
  EXPECT_EQ(folder_tree::row_at(work).label, "Work (unsubscribed)");
  EXPECT_EQ(folder_tree::row_at(work).path, root.local("Work"));
  EXPECT_EQ(folder_tree::row_at(jobs).path, "");
}

// Logs into a temp directory while it lives.
class LogTo {
 public:
  // dir_ is declared before env_, so the directory exists when QUILLHERON_LOG is set to it, and
  // mail_log::start then opens the log there.
  LogTo() : env_("QUILLHERON_LOG", dir_.path().c_str()) { mail_log::start(); }
  std::string text() const { return test_support::read_file(dir_ / "quillheron.log"); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

TEST(FolderScan, AFailedScanLeavesTheStoreAsItWas) {
  LogTo log;
  MailRoot root;
  folder_tree::maildir(root.local("Work"));
  mail_folders::rescan();
  std::vector<Row> before = shown();

  std::string file = root.temp() / "plain-file";
  folder_tree::file(file);
  {
    // The root names a plain file, so nothing can be created below it and the scan answers 0 while
    // this scope lasts.
    ScopedEnv broken("QUILLHERON_MAIL", file.c_str());
    EXPECT_EQ(mail_folders::rescan(), 0);
  }
  std::vector<Row> after = shown();
  // The rows and their paths match those from before the failed scan, so it neither cleared nor
  // changed the store.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].row, before[i].row);
    EXPECT_EQ(after[i].path, before[i].path);
  }
  // The line names the root twice, once as the scan's subject and once as the failed path, and
  // ends with the system's error text.
  EXPECT_NE(log.text().find(" ERR folders: " + file + ": cannot create " + file + ": Not a directory"), std::string::npos)
      << log.text();
}

// Makes `levels` nested subfolder directories of long names below `top`,
// so that the deepest ones cannot be reached by path.
class DeepTree {
 public:
  // Each level is 196 bytes plus .sbd, 200 in all. Every directory is made and opened relative to
  // the one above it with mkdirat and openat, so path length never limits the build; a failed open
  // stops the loop.
  DeepTree(const std::string& top, int levels) : name_(std::string(196, 'n') + ".sbd") {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < levels && fds_.back() >= 0; ++i) {
      ::mkdirat(fds_.back(), name_.c_str(), 0777);
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
  }
  // Goes deepest first: each descriptor is closed, then its directory is removed through the
  // parent's descriptor, and the top one is closed last.
  ~DeepTree() {
    for (std::size_t i = fds_.size(); i-- > 1;) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }
  // True only if the last open succeeded, which means every level was made.
  bool made() const { return fds_.back() >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<int> fds_;
};

TEST(FolderScan, AFailureInsideAWalkCostsOnlyThatLevel) {
  LogTo log;
  MailRoot root;
  folder_tree::maildir(root.local("Afore"));
  folder_tree::maildir(root.local("Zafter"));
  folder_tree::maildir(root / "Acct/INBOX");
  folder_tree::dir(root.local("Deep.sbd"));
  // Thirty components of 201 bytes each, slash included, come to 6030 bytes, past Linux's
  // 4096-byte path limit, so the deepest levels cannot be reached by path.
  DeepTree deep(root.local("Deep.sbd"), 30);
  ASSERT_TRUE(deep.made());

  // Rows are still added even though part of the walk failed.
  EXPECT_GT(mail_folders::rescan(), 0);
  std::vector<Row> rows = shown();
  auto has_label = [&](const std::string& label) {
    for (const Row& r : rows)
      if (r.label == label) return true;
    return false;
  };
  EXPECT_TRUE(has_label("Afore"));
  EXPECT_TRUE(has_label("Deep"));
  EXPECT_TRUE(has_label("Zafter"));  // the scan went on after the deep branch
  EXPECT_TRUE(has_label("Acct"));
  // Rows reach well below Deep but stop short of the 30 levels, since the failing level is dropped
  // and the walk goes on elsewhere.
  int deepest = 0;
  for (const Row& r : rows) deepest = std::max(deepest, r.depth);
  EXPECT_GT(deepest, 5);
  EXPECT_LT(deepest, 30);
  // Only the start of the failing path is checked: Deep.sbd followed by the first long level name.
  EXPECT_NE(log.text().find(" ERR folders: " + root.local("Deep.sbd/") + deep.name()), std::string::npos);
  EXPECT_NE(log.text().find("File name too long"), std::string::npos) << log.text();
}

// The Out folder, or its cur, a link: not shown, and the log says why
// rather than leave the user with a folder that seems to have lost its mail.
TEST(FolderScan, AFolderOrItsCurThatIsALinkIsNamedInTheLog) {
  struct Case {
    const char* name;
    const char* link;  // below Local
    std::string logged;
  } cases[] = {
      {"the Out folder a link", "Sent", "Sent is a link, which is not followed: not shown"},
      {"its cur a link", "Sent/cur", "Sent/cur is a link or not a directory: its messages are not shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTo log;
    MailRoot root;
    mail_folders::rescan();
    // The link target is a real Maildir with two messages, so a link that was followed would show
    // mail.
    folder_tree::maildir(root.temp() / "elsewhere", 2);
    std::string at = root.local(c.link);
    // The fixed folder made by the first rescan is removed so that the link can take its place.
    std::filesystem::remove_all(at);
    ASSERT_EQ(::symlink((root.temp() / (std::string(c.link).ends_with("cur") ? "elsewhere/cur" : "elsewhere")).c_str(),
                        at.c_str()),
              0);
    mail_folders::rescan();
    // The message must appear exactly once: a second search, starting just past the first match,
    // must find nothing.
    std::string text = log.text(), line = " ERR folders: " + root.local(c.logged);
    std::size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
  }
}

TEST(MailRoot, TheEnvironmentNamesIt) {
  {
    ScopedEnv mail("QUILLHERON_MAIL", "/x/y");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(mail_folders::root(), "/x/y");
  }
  {
    // An empty QUILLHERON_MAIL still counts as set, so the root becomes empty instead of falling
    // back to HOME.
    ScopedEnv mail("QUILLHERON_MAIL", "");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(mail_folders::root(), "");
  }
  {
    ScopedEnv mail("QUILLHERON_MAIL", nullptr);
    ScopedEnv home("HOME", "/h");
    // With QUILLHERON_MAIL unset, the root is Mail under HOME; with HOME unset as well, it is
    // /Mail.
    EXPECT_EQ(mail_folders::root(), "/h/Mail");
  }
  {
    ScopedEnv mail("QUILLHERON_MAIL", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(mail_folders::root(), "/Mail");
  }
}

// Runs `body` in a child whose "/" is a fresh tmpfs in a mount namespace of
// its own, so that a scan at the root of the file system writes nowhere
// real. The child's exit status is the number of failed checks; 125 means
// the namespace could not be made.
int at_a_throwaway_root(const std::function<int()>& body) {
  TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child gets its own mount namespace and marks every mount private, so the tmpfs mount
    // stays out of the parent's view. It then mounts the tmpfs on the temp directory and chroots
    // into it, and any failed step exits with 125.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0 || ::chroot(dir.path().c_str()) != 0 ||
        ::chdir("/") != 0)
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  // The parent polls every 5 ms for up to 60 s. It kills a child that is still running at the
  // deadline and answers -1.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MailRoot, AnEmptyOrMissingRootScansAtTheTopOfTheFileSystem) {
  struct Case {
    const char* mail;  // QUILLHERON_MAIL, or null for unset
    const char* local;
  } cases[] = {{"", "/Local"}, {nullptr, "/Mail/Local"}};
  for (const Case& c : cases) {
    int failures = at_a_throwaway_root([&] {
      if (c.mail) ::setenv("QUILLHERON_MAIL", c.mail, 1);
      else ::unsetenv("QUILLHERON_MAIL");
      ::unsetenv("HOME");
      // Each failed check adds 1, so the child's exit status counts its failures.
      int bad = 0;
      mail_folders::rescan();
      std::string local = c.local;
      bad += !folder_tree::is_maildir(local + "/INBOX");
      bad += !folder_tree::is_maildir(local + "/Trash");
      bad += folder_tree::row_keyed(local) < 0;
      bad += mail_folders::path_of(folder_tree::row_keyed(local + "/Sent")) != local + "/Sent";
      bad += !mail_folders::under_local(local + "/Sent");
      char place[64];
      // place must answer 10 for the Sent row in both cases.
      bad += mail_folders::place(folder_tree::row_keyed(local + "/Sent"), place, sizeof place) != 10;
      return bad;
    });
    // 125 means the child could not make its namespace, so the test is skipped instead of failed.
    if (failures == 125) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(failures, 0) << (c.mail ? "empty QUILLHERON_MAIL" : "no HOME");
  }
}

}  // namespace
