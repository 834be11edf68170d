// The host's request for a new server mailbox: only account folders journal
// it; everything else answers -1 and writes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "folders/folder_tree.h"
#include "quillheron/engine.h"
#include "text/mail_log.h"

namespace {

namespace fs = std::filesystem;

// Every file under the root's journal directories, relative to the root.
std::map<std::string, std::string> journal(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().parent_path().filename() == ".quillheron-pending")
      found[fs::relative(entry.path(), root).string()] = test_support::read_file(entry.path().string());
  return found;
}

// A mail root holding the account folder Work/INBOX, with a log of its own.
class MakeRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_log::start();
    folder_tree::maildir(root / "Work/INBOX");
    mail_folders::scan();
    for (const folder_tree::Row& r : folder_tree::shown())
      if (r.path == root / "Work/INBOX") inbox = r.row;
    ASSERT_GE(inbox, 0);
  }
  folder_tree::MailRoot root;
  test_support::ScopedEnv log_dir{"QUILLHERON_LOG", (root.temp() / "log").c_str()};
  int inbox = -1;
};

TEST_F(MakeRemote, OnlyAnAccountFolderJournalsTheName) {
  struct Case {
    int row;
    const char* name;
    int length;
    int answer;
  };
  const std::vector<Case> cases = {
      {-1, nullptr, 0, -1},  // the start-up call
      {1, "Archive", 7, -1},  // a Local folder
      {0, "Archive", 7, -1},  // Local itself
      {9999, "Archive", 7, -1},
      {inbox, "Archive", -1, -1},
      {inbox, "Archive", 0, -1},
      {inbox, "Archive", 7, 1},
      {inbox, "../x", 4, 1},  // kept inside the journal, sent as it stands
  };
  for (const Case& c : cases) EXPECT_EQ(qh_make_remote(c.row, c.name, c.length), c.answer) << c.row << " " << c.length;

  std::map<std::string, std::string> expected = {
      {"Work/INBOX/.quillheron-pending/Archive.mkdir", "Archive"},
      {"Work/INBOX/.quillheron-pending/%2E.%2Fx.mkdir", "../x"},
  };
  EXPECT_EQ(journal(root.path()), expected);
  std::string log = test_support::read_file(root.temp() / "log/quillheron.log");
  EXPECT_NE(log.find("pending: mkdir Archive in " + root / "Work/INBOX"), std::string::npos) << log;
}

// A line end inside a name would end the CREATE command at the next check
// and send the rest as commands of their own; a NUL would cut the name.
TEST_F(MakeRemote, ANameWithALineEndOrNulIsRefused) {
  using namespace std::string_literals;
  const std::vector<std::string> names = {"Notes\r\nA1 DELETE Work\r\nA2 NOOP"s, "Notes\nA1 DELETE Work"s,
                                          "Notes\rA1 DELETE Work"s, "Notes\0A1 DELETE Work"s, "\n"s, "Notes\r\n"s};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(qh_make_remote(inbox, names[i].data(), static_cast<int>(names[i].size())), -1) << "name " << i;

  EXPECT_EQ(journal(root.path()), (std::map<std::string, std::string>{}));
  std::string log = test_support::read_file(root.temp() / "log/quillheron.log");
  EXPECT_EQ(log.find("A1 DELETE Work"), std::string::npos) << log;
}

}  // namespace
