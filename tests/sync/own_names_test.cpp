// The engine's own names in an account's directory and folders, each taken
// by something the engine did not make there: a link to a directory of the
// user's documents, a link to one document, a directory where a file
// belongs or a document where a directory belongs. A whole check against
// Dovecot leaves every document as it was, sends none of them to the
// server, and says what it left alone in one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/mail_pending.h"
#include "sync/dovecot_account.h"
#include "sync/mail_imap_queue.h"

namespace {

namespace fs = std::filesystem;
using visit_test::DovecotAccount;
using Files = std::map<std::string, std::string>;

// Every regular file below `dir` with its bytes, by relative path.
Files documents(const fs::path& dir) {
  Files found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) found[fs::relative(e.path(), dir).string()] = test_support::read_file(e.path());
  return found;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Named as the engine's own files would be, and each a message a server takes.
const Files kDocuments = {
    {"report.append", "From: user@example.org\r\nSubject: user document\r\n\r\nreport\r\n"},
    {"42.seen", "From: user@example.org\r\nSubject: user document\r\n\r\nseen\r\n"},
    {"notes.txt", "From: user@example.org\r\nSubject: user document\r\n\r\nnotes\r\n"},
    {"sub/deeper.append", "From: user@example.org\r\nSubject: user document\r\n\r\ndeeper\r\n"},
};

enum class Stand { link_to_dir, link_to_file, dir_for_file, file_for_dir };

TEST_F(DovecotAccount, NothingAtTheEnginesOwnNamesLeadsItToTheUsersFiles) {
  struct Case {
    std::string name;  // below the account's directory
    Stand stand;
    std::string line;  // the start of the answer line that tells of it
    // A folder of that name that the server no longer lists, which pruning
    // removes.
    bool gone_folder = false;
  };
  const std::string acct = w.dir / "mail/acct";
  const std::vector<Case> cases = {
      {".quillheron-pending", Stand::link_to_dir, "!\tSent: " + acct + "/.quillheron-pending is a link"},
      {".quillheron-pending", Stand::file_for_dir, "!\tSent: " + acct + "/.quillheron-pending is a file"},
      {".quillheron-uploading", Stand::link_to_dir, "!\tSent: " + acct + "/.quillheron-uploading is a link"},
      {"INBOX/.quillheron-pending", Stand::link_to_dir, "!\tINBOX: " + acct + "/INBOX/.quillheron-pending is a link"},
      {"INBOX/.quillheron-uploading", Stand::link_to_dir,
       "!\tINBOX: " + acct + "/INBOX/.quillheron-uploading is a link"},
      {"INBOX/.quillheron-retry", Stand::link_to_file, "!\tINBOX: " + acct + "/INBOX/.quillheron-retry is a link"},
      {"INBOX/.quillheron-retry", Stand::dir_for_file,
       "!\tINBOX: " + acct + "/INBOX/.quillheron-retry is a directory"},
      {"INBOX/.quillheron-unsubscribed", Stand::link_to_file,
       "!\tINBOX: " + acct + "/INBOX/.quillheron-unsubscribed is a link"},
      {".quillheron-checking", Stand::link_to_file, "!\tacct: cannot lock the account: "},
      {".quillheron-removing-Old", Stand::link_to_dir, "!\tacct: " + acct + "/.quillheron-removing-Old is a link"},
      {".quillheron-removing-Old", Stand::link_to_dir, "!\tacct: " + acct + "/.quillheron-removing-Old is a link", true},
      {".quillheron-removing-Old", Stand::file_for_dir, "!\tacct: " + acct + "/.quillheron-removing-Old is a file", true},
  };
  fill("INBOX", 1, 1);
  const fs::path docs = w.dir / "documents";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.stand)) + (c.gone_folder ? " beside Old" : ""));
    fs::remove_all(acct);
    fs::remove_all(docs);
    fs::create_directories(docs / "sub");
    for (const auto& [name, bytes] : kDocuments) write(docs / name, bytes);
    // A first check makes the account's folders.
    ASSERT_TRUE(visit_test::has(check(account()), "+\tacct\tINBOX\t1"));
    // A message waiting for its upload, so that the replay reaches its
    // records; and one queued for Sent.
    write(acct + "/INBOX/cur/local.1:2,S", "From: a@example.org\r\nSubject: mine\r\n\r\nmine\r\n");
    mail_pending::note_copy(acct + "/INBOX", "local.1:2,S");
    const fs::path at = acct + "/" + c.name;
    if (c.name != ".quillheron-pending") {
      ASSERT_TRUE(mail_imap::queue_sent("acct", "From: a@example.org\r\nSubject: sent\r\n\r\nsent\r\n", "1.2.3.quillheron"));
    }
    fs::remove_all(at);
    if (c.gone_folder)
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(acct + "/Old/" + sub);
    switch (c.stand) {
      case Stand::link_to_dir: fs::create_directory_symlink(docs, at); break;
      case Stand::link_to_file: fs::create_symlink(docs / "notes.txt", at); break;
      case Stand::dir_for_file:
        fs::create_directory(at);
        write(at / "notes.txt", kDocuments.at("notes.txt"));
        break;
      case Stand::file_for_dir: write(at, kDocuments.at("notes.txt")); break;
    }

    std::vector<std::string> lines = check(account());

    EXPECT_EQ(documents(docs), kDocuments);
    if (c.stand == Stand::dir_for_file) {
      EXPECT_EQ(documents(at), (Files{{"notes.txt", kDocuments.at("notes.txt")}}));
    }
    if (c.stand == Stand::file_for_dir) {
      EXPECT_EQ(test_support::read_file(at), kDocuments.at("notes.txt"));
    }
    EXPECT_TRUE(fs::is_symlink(at) || c.stand == Stand::dir_for_file || c.stand == Stand::file_for_dir);
    if (c.gone_folder) {
      EXPECT_FALSE(fs::exists(acct + "/Old"));
    }
    EXPECT_EQ(server().doveadm("search", {"mailbox", "*", "subject", "user document"}), "");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }), 1)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
