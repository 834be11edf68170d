// Pruning an account's folders after a copy pass, and unsubscribed
// placeholders, written as scenarios: the local tree before, the server's
// mailboxes, then the tree and the answer lines after.

#include "sync/mail_imap_tree.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "folders/folder_tree.h"

namespace {

// The entry whose removal kills this process, as a kill -9 at that moment
// would; none when empty.
std::string_view kill_after;

}  // namespace

// Stands in front of the C library's, which the removal of a directory tree
// calls for each entry.
extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  // Looked up once: the next unlinkat after this one, in practice the C library's, which does the
  // real removal.
  static auto next = reinterpret_cast<int (*)(int, const char*, int)>(::dlsym(RTLD_NEXT, "unlinkat"));
  // The entry is removed before the check, so the kill lands just after that entry is gone and the
  // next sweep sees exactly that state.
  int result = next(dirfd, path, flags);
  // The path is compared as given, relative to `dirfd` during a tree removal, so a bare name such
  // as "cur" or "1:2,S" matches. SIGKILL cannot be caught, so no clean-up of the sweep runs.
  if (!kill_after.empty() && kill_after == path) ::raise(SIGKILL);
  return result;
}

namespace {

namespace fs = std::filesystem;
using folder_tree::file;
using folder_tree::maildir;

// Every directory and file below `dir`, relative to it, sorted; cur/new/tmp
// directories themselves are left out to keep the scenarios short.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> found;
  // A skipped cur/new/tmp directory is still descended into, since `continue` only skips recording
  // it: "Gone/cur/1:2,S" is listed while "Gone/cur" is not.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory() && (name == "cur" || name == "new" || name == "tmp")) continue;
    found.push_back(fs::relative(entry.path(), dir).string());
  }
  // Sorted so that the comparison with a scenario's `after` does not depend on the order in which
  // the file system returns directory entries.
  std::sort(found.begin(), found.end());
  return found;
}

// One run of the sweep. Each entry of `files` is split at its last '=', so "Old/cur/1:2,S=x"
// writes "x" to Old/cur/1:2,S, and a content can never hold '='.
struct Scenario {
  const char* what;
  std::vector<std::string> folders;   // Maildir folders of the account, relative
  std::vector<std::string> files;     // "path=content" below the account
  std::vector<std::string> server;    // the server's mailboxes as local paths
  std::vector<std::string> after;     // tree() of the account afterwards
  std::vector<std::string> lines;     // answer lines, sorted
};

// An answer line starting "-" names a folder that was removed. One starting "!" tells why a folder
// or a change was kept. "Work" is the personality each run gives the account.
const std::vector<Scenario> kScenarios = {
    {"a deleted mailbox goes with its subtree",
     {"INBOX", "Old", "Old.sbd/Child"},
     {"Old/cur/1:2,S=x"},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tOld", "-\tWork\tOld.sbd/Child"}},
    {"a vanished parent keeps the child that stays",
     {"INBOX", "Old", "Old.sbd/Child"},
     {},
     {"INBOX", "Old.sbd/Child"},
     {"INBOX", "Old.sbd", "Old.sbd/Child"},
     {"-\tWork\tOld"}},
    {"a vanished folder holding a message never uploaded stays whole",
     {"INBOX", "Gone"},
     {"Gone/cur/7.quillheron:2,S=mine", "Gone/.quillheron-pending/7.quillheron.append=7.quillheron:2,S"},
     {"INBOX"},
     {"Gone", "Gone/.quillheron-pending", "Gone/.quillheron-pending/7.quillheron.append", "Gone/cur/7.quillheron:2,S",
      "INBOX"},
     {"!\tWork: Gone is gone from the server; kept here for the messages never sent to it: move them away"}},
    {"a message never uploaded and read since keeps the folder",
     {"INBOX", "Gone"},
     {"Gone/cur/7.quillheron:2,RS=mine", "Gone/.quillheron-pending/7.quillheron.append=7.quillheron:2,"},
     {"INBOX"},
     {"Gone", "Gone/.quillheron-pending", "Gone/.quillheron-pending/7.quillheron.append", "Gone/cur/7.quillheron:2,RS",
      "INBOX"},
     {"!\tWork: Gone is gone from the server; kept here for the messages never sent to it: move them away"}},
    {"an upload marker whose file is gone does not keep the folder",
     {"INBOX", "Gone"},
     {"Gone/cur/8.quillheron:2,S=other", "Gone/.quillheron-pending/7.quillheron.append=7.quillheron:2,S"},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tGone"}},
    {"an empty upload marker does not keep the folder",
     {"INBOX", "Gone"},
     {"Gone/cur/=", "Gone/.quillheron-pending/8.append="},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tGone"}},
    {"a vanished folder whose upload is under way stays whole",
     {"INBOX", "Gone"},
     {"Gone/cur/7.quillheron:2,RS=mine", "Gone/.quillheron-uploading/7.quillheron:2,=7.quillheron:2,S"},
     {"INBOX"},
     {"Gone", "Gone/.quillheron-uploading", "Gone/.quillheron-uploading/7.quillheron:2,", "Gone/cur/7.quillheron:2,RS",
      "INBOX"},
     {"!\tWork: Gone is gone from the server; kept here for the messages never sent to it: move them away"}},
    {"an upload record whose file is gone does not keep the folder",
     {"INBOX", "Gone"},
     {"Gone/cur/8.quillheron:2,S=other", "Gone/.quillheron-uploading/7.quillheron:2,=7.quillheron:2,"},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tGone"}},
    {"dot directories, the Sent queue among them, are never touched",
     {"INBOX"},
     {".quillheron-pending/1.append=queued", ".hidden/x=y"},
     {"INBOX"},
     {".hidden", ".hidden/x", ".quillheron-pending", ".quillheron-pending/1.append", "INBOX"},
     {}},
    {"a directory that is no Maildir stays with what it holds",
     {"INBOX"},
     {"Papers/tax.pdf=pdf", "Papers/2025/notes.txt=notes"},
     {"INBOX"},
     {"INBOX", "Papers", "Papers/2025", "Papers/2025/notes.txt", "Papers/tax.pdf"},
     {"!\tWork: Papers is gone from the server; kept here for the files in it that are not mail"}},
    {"a vanished folder holding other files beside its mail stays whole",
     {"INBOX", "Gone"},
     {"Gone/cur/1:2,S=x", "Gone/.quillheron-summary=s", "Gone/draft.txt=mine", "Gone/new/sub/x=y"},
     {"INBOX"},
     {"Gone", "Gone/.quillheron-summary", "Gone/cur/1:2,S", "Gone/draft.txt", "Gone/new/sub", "Gone/new/sub/x",
      "INBOX"},
     {"!\tWork: Gone is gone from the server; kept here for the files in it that are not mail"}},
    {"a vanished folder of mail and the engine's own files goes",
     {"INBOX", "Gone"},
     {"Gone/cur/1:2,S=x", "Gone/tmp/imap.1.2:2,=partial", "Gone/.quillheron-summary=s", "Gone/.quillheron-text=t",
      "Gone/.quillheron-unsubscribed="},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tGone"}},
    {"a directory without cur is no Maildir",
     {"INBOX"},
     {"Half/new/2=y"},
     {"INBOX"},
     {"Half", "Half/new/2", "INBOX"},
     {"!\tWork: Half is gone from the server; kept here for the files in it that are not mail"}},
    {"a subfolder directory holding a file stays with it",
     {"INBOX", "Old", "Old.sbd/Child"},
     {"Old.sbd/readme=r"},
     {"INBOX"},
     {"INBOX", "Old.sbd", "Old.sbd/readme"},
     {"!\tWork: Old.sbd is gone from the server; kept here for the files in it that are not mail", "-\tWork\tOld",
      "-\tWork\tOld.sbd/Child"}},
    {"a subfolder directory without its folder goes when nothing below stays",
     {"INBOX", "Lone.sbd/Sub"},
     {},
     {"INBOX"},
     {"INBOX"},
     {"-\tWork\tLone.sbd/Sub"}},
    {"a deep child keeps every .sbd above it",
     {"INBOX", "A", "A.sbd/B", "A.sbd/B.sbd/C"},
     {},
     {"INBOX", "A.sbd/B.sbd/C"},
     {"A.sbd", "A.sbd/B.sbd", "A.sbd/B.sbd/C", "INBOX"},
     {"-\tWork\tA", "-\tWork\tA.sbd/B"}},
    // "$A" in a file's content stands for the account's directory.
    {"a vanished folder names each change it owed; a message moved out of it stays and is sent where it lies",
     {"INBOX", "Gone", "Kept"},
     {"Gone/cur/imap.5.1:2,=Subject: one\n\na", "Gone/.quillheron-pending/1.seen=imap.5.1", "Gone/.quillheron-pending/2.delete=imap.5.2",
      "Gone/.quillheron-pending/3.move=$A/Kept\nimap.5.3", "Kept/cur/imap.5.3:2,S=moved",
      "Gone/.quillheron-pending/Gone%2ENew.mkdir=Gone.New"},
     {"INBOX", "Kept"},
     {"INBOX", "Kept", "Kept/.quillheron-pending", "Kept/.quillheron-pending/imap.5.3:2,S.append",
      "Kept/cur/imap.5.3:2,S"},
     {"!\tWork: Gone is gone from the server before \"one\" in Gone was marked read there",
      "!\tWork: Gone is gone from the server before a message moved out of it got to Kept; it is kept there and sent "
      "to it",
      "!\tWork: Gone is gone from the server before a message of Gone was deleted there",
      "!\tWork: Gone is gone from the server before its folder Gone.New was made there", "-\tWork\tGone"}},
    {"a copy moved into a vanished folder goes back where the server has it, with the user's read mark",
     {"INBOX", "Gone"},
     {"INBOX/.quillheron-pending/4.move=$A/Gone\nimap.5-1.4", "INBOX/.quillheron-pending/4.seen=imap.5.4",
      "Gone/cur/imap.5-1.4:2,S=moved"},
     {"INBOX"},
     {"INBOX", "INBOX/.quillheron-pending", "INBOX/.quillheron-pending/4.seen", "INBOX/cur/imap.5.4:2,S"},
     {"!\tWork: Gone is gone from the server; a message moved there stays in INBOX", "-\tWork\tGone"}},
};

TEST(Prune, Scenarios) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    // A fresh directory per scenario, so no scenario sees another's tree.
    test_support::TempDir tmp;
    // The mail root points at this scenario's directory, so the account "Work" lies beneath it.
    test_support::ScopedEnv mail("QUILLHERON_MAIL", tmp.path().c_str());
    std::string account = tmp / "Work";
    for (const std::string& f : s.folders) maildir(account + "/" + f);
    for (const std::string& f : s.files) {
      std::size_t eq = f.rfind('=');
      std::string path = account + "/" + f.substr(0, eq);
      std::string content = f.substr(eq + 1);
      // Only a leading "$A" is replaced: "$A/Kept\nimap.5.3" becomes "<account>/Kept\nimap.5.3", a
      // full path as a move marker holds it.
      if (content.starts_with("$A")) content.replace(0, 2, account);
      // Parents such as ".quillheron-pending" or "Papers/2025" are made here, because maildir() is
      // called only for the listed folders.
      folder_tree::dir(fs::path(path).parent_path().string());
      file(path, content);
    }
    mail_imap::prune::Account a;
    a.directory = account;
    a.personality = "Work";
    // The server's mailboxes are given as full local paths. A local folder not among them counts
    // as gone from the server.
    for (const std::string& m : s.server) a.server_set.insert(account + "/" + m);
    std::vector<std::string> lines;
    // Collects every answer line the sweep emits.
    a.put = [&](std::string_view line) { lines.emplace_back(line); };
    mail_imap::prune::sweep(a, account);
    // The order of answer lines is not checked, so they are sorted to match the sorted lists in
    // the scenarios.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(tree(account), s.after);
    EXPECT_EQ(lines, s.lines);
  }
}

// A check is killed while a vanished folder's files go: the next sweep
// takes what is left for the rest of that folder and finishes it, rather
// than keeping it for ever as files that are not mail.
TEST(Prune, AKillWhileAFolderGoesIsFinishedByTheNextSweep) {
  // Kills at the removal of the "cur" directory, of "new", and of a message file inside cur. These
  // are the names unlinkat receives relative to its directory handle.
  for (const char* killed_at : {"cur", "new", "1:2,S"}) {
    SCOPED_TRACE(killed_at);
    test_support::TempDir tmp;
    std::string account = tmp / "Work";
    maildir(account + "/INBOX");
    maildir(account + "/Gone");
    // Gone holds only mail and the engine's own files, so an uninterrupted sweep would remove it
    // whole.
    for (const char* f :
         {"cur/1:2,S", "new/2", "tmp/imap.1.3:2,", ".quillheron-summary", ".quillheron-pending/4.seen"}) {
      folder_tree::dir(fs::path(account + "/Gone/" + f).parent_path().string());
      file(account + "/Gone/" + f, "x");
    }
    std::vector<std::string> lines;
    // The server's set holds only INBOX. The two null members are left unset, and `put` is
    // assigned on the next line.
    mail_imap::prune::Account a{{account + "/INBOX"}, account, "Work", nullptr, nullptr};
    a.put = [&](std::string_view line) { lines.emplace_back(line); };
    // The kill ends only the child. The parent survives to run the second sweep on whatever the
    // child left behind.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill_after = killed_at;
      mail_imap::prune::sweep(a, account);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that exits normally never removed the chosen name, so the kill point was never
    // reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sweep never removed " << killed_at;
    // The child's lines went into its own copy of `lines` after the fork. Only this sweep's lines
    // reach the parent's vector, which is why exactly one "-" line is expected.
    mail_imap::prune::sweep(a, account);
    EXPECT_EQ(tree(account), std::vector<std::string>{"INBOX"});
    EXPECT_EQ(lines, std::vector<std::string>{"-\tWork\tGone"});
  }
}

TEST(Prune, FolderNamesAreMadeSingleLine) {
  test_support::TempDir tmp;
  std::string account = tmp / "Work";
  maildir(account + "/Bad\tname\n");
  // No server mailboxes at all, so the only folder is treated as gone and is reported.
  mail_imap::prune::Account a{{}, account, "Work", nullptr, nullptr};
  std::vector<std::string> lines;
  a.put = [&](std::string_view line) { lines.emplace_back(line); };
  mail_imap::prune::sweep(a, account);
  // The tab and the newline in the folder's name each become a space: "Bad\tname\n" is reported as
  // "Bad name ". This keeps the answer on one line with its tab-separated fields intact.
  EXPECT_EQ(lines, (std::vector<std::string>{"-\tWork\tBad name "}));
}

// A placeholder keeps only the local message "…quillheron" in cur. Messages in cur named imap.* or
// jmap.* are removed, as the expected tree shows.
TEST(Unsubscribed, ThePlaceholderKeepsOnlyLocalMessages) {
  test_support::TempDir tmp;
  std::string folder = tmp / "Work/Lists";
  maildir(folder);
  for (const char* name : {"imap.7.1:2,S", "imap.7.2:2,", "jmap.Mx1:2,S", "1700.1.1.quillheron:2,S"})
    file(folder + "/cur/" + name, "m");
  file(folder + "/new/imap.7.3", "m");  // new mail is left for the copy pass
  mail_imap::mark_unsubscribed(folder);
  mail_imap::mark_unsubscribed(tmp / "Work/Fresh");
  EXPECT_EQ(tree(tmp / "Work"),
            (std::vector<std::string>{"Fresh", "Fresh/.quillheron-unsubscribed", "Lists", "Lists/.quillheron-unsubscribed",
                                      "Lists/cur/1700.1.1.quillheron:2,S", "Lists/new/imap.7.3"}));
  EXPECT_TRUE(folder_tree::is_maildir(tmp / "Work/Fresh"));
}

}  // namespace
