// The Sent queue and the journal listing, as the synchronisation worker will
// read them.

#include "sync/mail_imap_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "folders/folder_tree.h"
#include "support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;

// Every file below `dir`, relative to it, with its content.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> found;
  // recursive_directory_iterator throws on a missing directory, so an absent queue yields an empty
  // map instead.
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) found[fs::relative(entry.path(), dir).string()] = test_support::read_file(entry.path());
  return found;
}

TEST(SentQueue, MessagesAppearWholeInTheAccountsQueue) {
  folder_tree::MailRoot root;
  const std::string crlf = "From: a@example.org\r\nTo: b@example.org\r\n\r\nbody\r\n";
  // Each message lands at ".quillheron-pending/<base>.append" in the account's directory.
  mail_imap::queue_sent("Work", crlf, "812.123.1.quillheron");
  mail_imap::queue_sent("Work", "second", "813.123.2.quillheron");
  // Queuing a base that is already queued replaces its file's bytes; it adds no second file.
  mail_imap::queue_sent("Work", "replaced", "813.123.2.quillheron");
  std::map<std::string, std::string> expected = {
      {".quillheron-pending/812.123.1.quillheron.append", crlf},
      {".quillheron-pending/813.123.2.quillheron.append", "replaced"},
  };
  EXPECT_EQ(files_below(root / "Work"), expected);
  EXPECT_EQ(mail_imap::pending_files(root / "Work"),
            (std::vector<std::string>{"812.123.1.quillheron.append", "813.123.2.quillheron.append"}));
  // read_file returns the bytes as stored, with CRLF line ends intact.
  EXPECT_EQ(mail_imap::read_file(root / "Work/.quillheron-pending/812.123.1.quillheron.append"), crlf);
}

TEST(SentQueue, NamesThatLeaveTheMailRootQueueNothing) {
  folder_tree::MailRoot root;
  for (const char* personality : {"", ".", "..", "a/b", "../elsewhere"})
    mail_imap::queue_sent(personality, "data", "1.quillheron");
  for (const char* base : {"", "..", "x/../../y"}) mail_imap::queue_sent("Work", "data", base);
  // The temp directory above the mail root is scanned, so a write that escaped the root through
  // ".." would show up here.
  EXPECT_EQ(files_below(root.temp().path()), (std::map<std::string, std::string>{}));
}

TEST(SentQueue, AMessageThatCannotBeWrittenWholeLeavesNothing) {
  folder_tree::MailRoot root;
  // The queue directory exists beforehand, so the failure comes from writing the 32-byte message
  // and not from creating the directory.
  folder_tree::dir(root / "Work/.quillheron-pending");
  {
    test_support::FileSizeLimit limit(4);
    mail_imap::queue_sent("Work", "a message longer than four bytes", "1.quillheron");
  }
  // files_below lists only files, so the empty queue directory left behind still matches an empty
  // map.
  EXPECT_EQ(files_below(root / "Work"), (std::map<std::string, std::string>{}));
}

// The queue's names taken by a link to the user's files, or the queue's by
// one of them: nothing is written through, or in place of, what stands
// there, and the refusal says what it is.
TEST(SentQueue, ALinkAtTheQueuesNamesQueuesNothing) {
  struct Case {
    const char* name;  // in the account's directory
    bool to_dir;
    const char* what;
  } cases[] = {
      {".quillheron-pending", true, "a link"},
      {".quillheron-pending", false, "a file"},
      {".quillheron-sent-9.1.1.quillheron.tmp", false, "a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.what);
    // A fresh root for each case keeps one case's links and files out of the next.
    folder_tree::MailRoot root;
    const std::string docs = root.temp() / "docs", account = root / "Work", at = account + "/" + c.name;
    fs::create_directories(docs);
    fs::create_directories(account);
    folder_tree::file(docs + "/9.1.1.quillheron.append", "the user's own");
    if (std::string(c.what) == "a file") folder_tree::file(at, "the user's own");
    else if (c.to_dir) fs::create_directory_symlink(docs, at);
    else fs::create_symlink(docs + "/9.1.1.quillheron.append", at);

    std::string refusal;
    // queue_sent returns false and puts the one-line reason into the optional refusal string. The
    // third case's link stands at the temporary name used while writing.
    EXPECT_FALSE(mail_imap::queue_sent("Work", "From: a@example.org\r\n\r\nsent\r\n", "9.1.1.quillheron", &refusal));
    EXPECT_EQ(refusal, at + " is " + c.what + ", not the engine's own: left alone");
    // The target file keeps its content, so nothing was written through the link.
    EXPECT_EQ(files_below(docs), (std::map<std::string, std::string>{{"9.1.1.quillheron.append", "the user's own"}}));
    EXPECT_EQ(fs::is_symlink(at), std::string(c.what) != "a file");
  }
}

TEST(PendingFiles, OnlyRegularFilesAreMarkers) {
  folder_tree::MailRoot root;
  std::string journal = root / "Work/INBOX/.quillheron-pending";
  folder_tree::dir(journal + "/sub");
  folder_tree::file(journal + "/42.seen");
  folder_tree::file(root / "outside", "secret");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (journal + "/43.append").c_str()), 0);
  ASSERT_EQ(::mkfifo((journal + "/44.seen").c_str(), 0600), 0);
  // Only the regular file is listed. The subdirectory, the link to a regular file outside the
  // queue and the FIFO are all left out. A folder with no journal gives an empty list rather than
  // an error.
  EXPECT_EQ(mail_imap::pending_files(root / "Work/INBOX"), (std::vector<std::string>{"42.seen"}));
  EXPECT_EQ(mail_imap::pending_files(root / "Work/Missing"), (std::vector<std::string>{}));
  // Neither a link nor a FIFO is read (a FIFO would block the worker).
  EXPECT_EQ(mail_imap::read_file(journal + "/43.append"), std::nullopt);
  EXPECT_EQ(mail_imap::read_file(journal + "/44.seen"), std::nullopt);
  // A missing file gives nullopt as well, the same as a link or FIFO.
  EXPECT_EQ(mail_imap::read_file(journal + "/none"), std::nullopt);
}

}  // namespace
