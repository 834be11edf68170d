// The folder tree as the host sees it: qh-host run on a mail root in a temp
// directory, fed a script, its output lines compared.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "folder_tree.h"
#include "support/run_host.h"

namespace {

using folder_tree::file;
using folder_tree::is_maildir;
using folder_tree::maildir;
using test_support::HostRun;
using test_support::TempDir;

// Places the mail root, the log directory and HOME inside one temp directory, so qh-host reads and
// writes nothing outside it. run() joins the commands with LF into a script and returns the host's
// output lines.
struct HostRoot {
  TempDir tmp;
  std::string mail = tmp / "mail";
  std::map<std::string, std::string> env = {
      {"QUILLHERON_MAIL", mail}, {"QUILLHERON_LOG", tmp / "log"}, {"HOME", tmp / "home"}};

  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::string script;
    for (const std::string& c : commands) script += c + "\n";
    HostRun r = test_support::run_host(script, env);
    // A non-zero exit fails the test, but the lines are still returned so the comparison can show
    // what went wrong.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.lines();
  }
  std::string local(const std::string& name) const { return mail + "/Local/" + name; }
};

// A text as qh-host prints it (the labels here hold no other escapes).
std::string quote(const std::string& text) {
  std::string out = "\"";
  // Only tab is escaped, e.g. "Local\tSent" is printed as "Local\\tSent" inside quotes.
  for (char c : text) out += c == '\t' ? std::string("\\t") : std::string(1, c);
  return out + "\"";
}

// What the host learns about one row.
struct Shown {
  std::string label;
  int depth;
  bool box;
  // The account name and the folder path, joined by a tab.
  std::string place;
  int hold, change;
};

std::vector<std::string> questions(int row) {
  std::string r = std::to_string(row);
  // Six questions per row, in the same order that answers() builds the replies.
  return {"mail_folders.shown_at " + r, "mail_folders.folder_at " + r, "mail_folders.has_box " + r,
          "mail_folders.place " + r,    "mail_folders.can_hold " + r,  "mail_folders.can_change " + r};
}

std::vector<std::string> answers(int row, const Shown& s) {
  // The length counts raw bytes before escaping: the label "In" at depth 1 gives "2 1 \"In\"", and
  // the 11-byte place "Local\tINBOX" gives "11 \"Local\\tINBOX\"".
  return {std::to_string(row),
          std::to_string(s.label.size()) + " " + std::to_string(s.depth) + " " + quote(s.label),
          s.box ? "1" : "0",
          std::to_string(s.place.size()) + " " + quote(s.place),
          std::to_string(s.hold),
          std::to_string(s.change)};
}

// Asks about every row of `expected` (rows numbered by position, as after
// the first scan) and one past the end.
void expect_tree(HostRoot& root, const std::vector<Shown>& expected) {
  std::vector<std::string> script, want;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (const std::string& q : questions(static_cast<int>(i))) script.push_back(q);
    for (const std::string& a : answers(static_cast<int>(i), expected[i])) want.push_back(a);
  }
  // One position past the last row must answer -1.
  script.push_back("mail_folders.shown_at " + std::to_string(expected.size()));
  want.push_back("-1");
  std::vector<std::string> got = root.run(script);
  // Stops before the loop could index past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << script[i];
}

// The Local account row, with no box, and four fixed folders whose labels differ from their
// directory names. Each has can_hold 1 and can_change 0.
const std::vector<Shown> kFixed = {
    {"Local", 0, false, "Local\t", 1, 0},   {"In", 1, true, "Local\tINBOX", 1, 0},
    {"Out", 1, true, "Local\tSent", 1, 0},  {"Junk", 1, true, "Local\tJunk", 1, 0},
    {"Trash", 1, true, "Local\tTrash", 1, 0},
};

TEST(FoldersThroughTheHost, AnEmptyRootShowsTheFixedFolders) {
  HostRoot root;
  expect_tree(root, kFixed);
  // Scanning an empty root must create all four fixed Maildirs.
  for (const char* name : {"INBOX", "Sent", "Junk", "Trash"}) EXPECT_TRUE(is_maildir(root.local(name))) << name;
}

// Dot entries, plain files and a directory without cur produce no rows. A .sbd directory gives
// child rows one level deeper. Old has only Old.sbd, so its row has no box. Local rows can be held
// and changed as 1, account folders as 2; account rows have can_hold 2 and can_change 0.
TEST(FoldersThroughTheHost, AFixtureTree) {
  HostRoot root;
  const std::string& m = root.mail;
  maildir(root.local("Work"), 2);
  maildir(root.local("Work.sbd/Projects"));
  maildir(root.local("Old.sbd/Keep"));
  maildir(root.local("Entw&APw-rfe"));
  maildir(root.local("Drafts"));
  maildir(root.local("Gesendet"));
  maildir(root.local("Empty/Inner"));  // no cur, no Empty.sbd: nothing below is seen
  maildir(root.local(".hidden"));
  file(root.local("notes"));
  maildir(m + "/Dominant/INBOX", 1);
  maildir(m + "/Dominant/INBOX.sbd/Team");
  maildir(m + "/Dominant/Archive");
  maildir(m + "/Dominant/Entw&APw-rfe");
  maildir(m + "/alpha/Lists");
  file(m + "/alpha/Lists/.quillheron-unsubscribed");
  maildir(m + "/alpha/Gel&APY-scht");
  maildir(m + "/Zed/INBOX");
  file(m + "/Zed/INBOX/.quillheron-unsubscribed");  // never on the account's own row
  maildir(m + "/Zed/Old.sbd/Deep");
  maildir(m + "/.pending/x");
  file(m + "/readme");

  std::vector<Shown> tree = kFixed;
  std::vector<Shown> more = {
      {"Drafts", 1, true, "Local\tDrafts", 1, 1},
      {"Drafts", 1, true, "Local\tEntw&APw-rfe", 1, 1},
      {"Sent", 1, true, "Local\tGesendet", 1, 1},
      {"Old", 1, false, "Local\tOld", 1, 1},
      {"Keep", 2, true, "Local\tOld.sbd/Keep", 1, 1},
      {"Work", 1, true, "Local\tWork", 1, 1},
      {"Projects", 2, true, "Local\tWork.sbd/Projects", 1, 1},
      {"Dominant", 0, true, "Dominant\t", 2, 0},
      {"Team", 1, true, "Dominant\tINBOX.sbd/Team", 2, 2},
      {"Archive", 1, true, "Dominant\tArchive", 2, 2},
      {"Entw\xc3\xbcrfe", 1, true, "Dominant\tEntw&APw-rfe", 2, 2},
      {"alpha", 0, false, "alpha\t", 2, 0},
      {"Gel\xc3\xb6scht", 1, true, "alpha\tGel&APY-scht", 2, 2},
      {"Lists (unsubscribed)", 1, true, "alpha\tLists", 2, 2},
      {"Zed", 0, true, "Zed\t", 2, 0},
      {"Old", 1, false, "Zed\tOld", 2, 2},
      {"Deep", 2, true, "Zed\tOld.sbd/Deep", 2, 2},
  };
  tree.insert(tree.end(), more.begin(), more.end());
  expect_tree(root, tree);
}

// The tree holds the five fixed rows, the Acct row at 5 and its folder at 6. Row 6 cut at 5 bytes
// stops inside a UTF-8 character. place needs the full 10 bytes of "Local\tSent", or it returns -1
// and copies nothing.
TEST(FoldersThroughTheHost, BufferAndRowEdges) {
  HostRoot root;
  maildir(root.mail + "/Acct/Entw&APw-rfe");
  std::vector<std::string> got = root.run({
      "mail_folders.folder_at 2 0",   // cap 0: nothing copied, depth still written
      "mail_folders.folder_at 2 -1",  // negative cap
      "mail_folders.folder_at -1",
      "mail_folders.folder_at 7",
      "mail_folders.folder_at 6 5",   // cut inside a UTF-8 sequence
      "mail_folders.shown_at -1",
      "mail_folders.shown_at 7",
      "mail_folders.place 2 9",       // one byte short: nothing, not a cut
      "mail_folders.place 2 10",
      "mail_folders.place 2 -1",
      "mail_folders.place -1",
      "mail_folders.has_box -1",
      "mail_folders.can_hold -1",
      "mail_folders.can_change 7",
      "mail_folders.can_hold 5",
      "mail_folders.can_change 6",
  });
  std::vector<std::string> want = {
      "0 1 \"\"",     "-1 0 \"\"", "-1 0 \"\"", "-1 0 \"\"", "5 1 \"Entw\xc3\"",
      "-1",           "-1",        "-1 \"\"",   "10 \"Local\\tSent\"", "-1 \"\"", "-1 \"\"",
      "0",            "0",         "0",         "2",        "2",
  };
  EXPECT_EQ(got, want);
}

// make_folder answers 1 when it creates, 0 when the folder exists and -1 when refused. New folders
// appear only after a rescan, whose replies here are 2, 1, 0 and 1, the number of rows it added.
// Rows are never renumbered: the renamed Work keeps row 6 without a box, and the moved Jobs gets
// row 8.
TEST(FoldersThroughTheHost, LocalOperationsShowAfterARescan) {
  HostRoot root;
  std::vector<std::string> got = root.run({
      "mail_folders.make_folder 0 \"Work\" 1",  // 1
      "mail_folders.make_folder 0 \"Work\" 1",  // 0: exists
      "mail_folders.make_folder 1 \"Lists\" 1", // below In
      "mail_folders.make_folder 0 \"cur\" 1",   // refused
      "mail_folders.shown_at 5",                // not shown before a rescan
      "mail_folders.rescan",
      "mail_folders.folder_at 5",
      "mail_folders.folder_at 6",
      "mail_folders.change_folder 6 \"Jobs\" -1",
      "mail_folders.rescan",                    // one new row for the new name
      "mail_folders.folder_at 6",               // the old row keeps its label
      "mail_folders.has_box 6",                 // and has no path
      "mail_folders.folder_at 7",
      "mail_folders.place 7",
      "mail_folders.rescan",
      "mail_folders.change_folder 7 \"\" 1",    // move Jobs below In
      "mail_folders.change_folder 2 \"\" -1",   // delete Out: refused
      "mail_folders.rescan",
      "folders",
  });
  std::vector<std::string> want = {
      "1", "0", "1", "-1", "-1", "2", "5 2 \"Lists\"", "4 1 \"Work\"", "1", "1", "4 1 \"Work\"", "0",
      "4 1 \"Jobs\"", "10 \"Local\\tJobs\"", "0", "1", "-1", "1",
      "Local  [0]", "  In  [1]", "    Jobs  [8]", "    Lists  [5]", "  Out  [2]", "  Junk  [3]", "  Trash  [4]",
  };
  // The final listing shows only rows that have a box, which is why rows 6 and 7 are absent.
  EXPECT_EQ(got, want);
  // The move placed Jobs under INBOX.sbd, and the rename left no Work directory behind.
  EXPECT_TRUE(is_maildir(root.local("INBOX.sbd/Jobs")));
  EXPECT_FALSE(folder_tree::exists(root.local("Work")));
}

}  // namespace
