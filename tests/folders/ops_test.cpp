/*
 * Exercises folder creation, renaming, moving and deletion on a fixture mail root, with each
 * operation addressed by row number through make_folder or change_folder. The helpers make,
 * rename_to, move_below and remove choose the change_folder mode by their arguments: a name
 * renames, an empty name with a target moves, and a null name deletes. Rows are looked up by key
 * in the store the fixture's rescan built, so a row found after an operation may still name the
 * old place until rescan runs again. Results are 1 when done, 0 when the name is already taken or
 * nothing would change, and -1 for a refusal that must leave the disk untouched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "folder_tree.h"

namespace {

using folder_tree::exists;
using folder_tree::is_dir;
using folder_tree::is_maildir;
using folder_tree::maildir;

// Every path below a directory, links not followed.
std::set<std::string> snapshot(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk at the first error instead of throwing, so a missing
  // directory gives an empty set; the default options do not follow directory links.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.insert(it->path().string());
  return out;
}

// The name goes in as a pointer and a byte length; mailbox 1 asks for a Maildir, and 0 asks for a
// subfolder directory only, as Top and Top.sbd show below.
int make(int parent, const std::string& name, int mailbox) {
  return mail_folders::make_folder(parent, name.data(), static_cast<int>(name.size()), mailbox);
}

// A nonempty name with target -1 selects a rename.
int rename_to(int row, const std::string& name) {
  return mail_folders::change_folder(row, name.data(), static_cast<int>(name.size()), -1);
}

// An empty name of length 0 together with a target row selects a move below that row.
int move_below(int row, int target) { return mail_folders::change_folder(row, "", 0, target); }

// A null name with no target selects deletion.
int remove(int row) { return mail_folders::change_folder(row, nullptr, 0, -1); }

// Local: the fixed folders, Work (3 messages) with Work.sbd/Projects,
// Archive, Old.sbd/Keep; an account Acct with INBOX and Box; and a
// directory outside the mail root that links point to.
class LocalOps : public ::testing::Test {
 protected:
  // The second maildir argument is the number of messages placed in cur. local() puts a path under
  // Local, while root / "Acct" makes an account beside it. The rescan also creates the fixed
  // folders, which tests reach as Local/INBOX, Local/Sent and so on.
  void SetUp() override {
    maildir(root.local("Work"), 3);
    maildir(root.local("Work.sbd/Projects"), 2);
    maildir(root.local("Archive"));
    maildir(root.local("Old.sbd/Keep"));
    maildir(root / "Acct/INBOX");
    maildir(root / "Acct/Box");
    maildir(outside, 1);
    mail_folders::rescan();
  }
  // Answers -1 when no shown row has this key, which later tests check after a delete.
  int row(const std::string& relative) { return folder_tree::row_keyed(root / relative); }

  folder_tree::MailRoot root;
  // Lies in the temp area outside the mail root, so links to it show whether an operation reached
  // past the root.
  std::string outside = root.temp() / "outside";
};

TEST_F(LocalOps, MakeFolder) {
  int in = row("Local/INBOX");
  // In has a Maildir, so its child goes into INBOX.sbd. A second make of the same name answers 0
  // whether or not a Maildir was asked for.
  EXPECT_EQ(make(in, "Lists", 1), 1);
  EXPECT_TRUE(is_maildir(root.local("INBOX.sbd/Lists")));
  EXPECT_EQ(make(in, "Lists", 1), 0);
  EXPECT_EQ(make(in, "Lists", 0), 0);

  EXPECT_EQ(make(row("Local"), "Top", 0), 1);  // directly in Local, subfolders only
  EXPECT_TRUE(is_dir(root.local("Top.sbd")));
  EXPECT_FALSE(exists(root.local("Top")));
  EXPECT_EQ(make(row("Local"), "Top", 1), 0);  // Top.sbd counts as the name

  EXPECT_EQ(make(row("Local/Old.sbd"), "Fresh", 1), 1);  // a row without a Maildir holds its children itself
  EXPECT_TRUE(is_maildir(root.local("Old.sbd/Fresh")));
  // Projects already sits in Work.sbd and has its own Maildir, so its child goes into a
  // Projects.sbd beside it.
  EXPECT_EQ(make(row("Local/Work.sbd/Projects"), "Q1", 1), 1);
  EXPECT_TRUE(is_maildir(root.local("Work.sbd/Projects.sbd/Q1")));
  // A UTF-8 name is stored as its bytes, with no other encoding applied.
  EXPECT_EQ(make(row("Local"), "Entw\xc3\xbcrfe", 1), 1);
  EXPECT_TRUE(is_maildir(root.local("Entw\xc3\xbcrfe")));
}

TEST_F(LocalOps, RefusalsChangeNothing) {
  // Taken after the fixture's rescan has made the fixed folders, so only changes from the thirty
  // calls below could differ.
  const std::set<std::string> before = snapshot(root.temp().path());
  std::string local_name = "Fine";
  int local = row("Local");
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"below an account", make(row("Acct"), "New", 1)},
      {"below an account folder", make(row("Acct/Box"), "New", 1)},
      {"201 bytes", make(local, std::string(201, 'x'), 1)},
      {"tmp", make(local, "tmp", 1)},
      {"slash", make(local, "a/b", 1)},
      {"sbd ending", make(local, "x.sbd", 1)},
      {"leading dot", make(local, ".x", 1)},
      {"empty", make(local, "", 1)},
      {"negative length", mail_folders::make_folder(local, "Fine", -1, 1)},
      {"null name", mail_folders::make_folder(local, nullptr, 4, 1)},
      {"parent -1", make(-1, "Fine", 1)},
      {"absent parent", make(1 << 20, "Fine", 1)},
      {"rename In", rename_to(row("Local/INBOX"), "Other")},
      {"rename the Local row", rename_to(local, "Other")},
      {"rename an account", rename_to(row("Acct"), "Other")},
      {"rename an account folder", rename_to(row("Acct/Box"), "Other")},
      {"rename to a bad name", rename_to(row("Local/Work"), "cur")},
      {"rename, negative length", mail_folders::change_folder(row("Local/Work"), "X", -1, -1)},
      {"move into itself", move_below(row("Local/Work"), row("Local/Work"))},
      {"move into its subfolder", move_below(row("Local/Work"), row("Local/Work.sbd/Projects"))},
      {"move into an account", move_below(row("Local/Work"), row("Acct/Box"))},
      {"move to an absent row", move_below(row("Local/Work"), 1 << 20)},
      {"move Trash", move_below(row("Local/Trash"), local)},
      {"delete Out", remove(row("Local/Sent"))},
      {"delete In", remove(row("Local/INBOX"))},
      {"delete Junk", remove(row("Local/Junk"))},
      {"delete Trash", remove(row("Local/Trash"))},
      {"delete Local", remove(local)},
      {"delete an account folder", remove(row("Acct/Box"))},
      {"delete row -1", remove(-1)},
  };
  // -1 marks a refusal; 0 would have meant a taken name.
  for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.what;
  // The walk covers the mail root and the outside directory at once, since both lie under the temp
  // area.
  EXPECT_EQ(snapshot(root.temp().path()), before);
}

TEST_F(LocalOps, RenameTakesTheSubfoldersAlong) {
  EXPECT_EQ(rename_to(row("Local/Work"), "Archive"), 0);  // taken
  EXPECT_EQ(rename_to(row("Local/Work"), "Old"), 0);      // Old.sbd takes the name
  // Renaming a folder to its own name answers 0 and leaves its Maildir in place.
  EXPECT_EQ(rename_to(row("Local/Work"), "Work"), 0);
  EXPECT_TRUE(is_maildir(root.local("Work")));

  // The rename moves both Work and Work.sbd, so Work's three messages and the two in Projects
  // follow the new name.
  EXPECT_EQ(rename_to(row("Local/Work"), "Jobs"), 1);
  EXPECT_FALSE(exists(root.local("Work")));
  EXPECT_FALSE(exists(root.local("Work.sbd")));
  EXPECT_EQ(snapshot(root.local("Jobs/cur")).size(), 3u);
  EXPECT_EQ(snapshot(root.local("Jobs.sbd/Projects/cur")).size(), 2u);

  // A row without a Maildir renames its subfolder directory only.
  EXPECT_EQ(rename_to(row("Local/Old.sbd"), "Older"), 1);
  EXPECT_TRUE(is_maildir(root.local("Older.sbd/Keep")));
  EXPECT_FALSE(exists(root.local("Older")));

  // A subfolder keeps its place.
  mail_folders::rescan();
  // The renamed subfolder stays inside Jobs.sbd instead of moving to the top.
  EXPECT_EQ(rename_to(row("Local/Jobs.sbd/Projects"), "Plans"), 1);
  EXPECT_TRUE(is_maildir(root.local("Jobs.sbd/Plans")));
}

TEST_F(LocalOps, MoveBelowAnotherFolder) {
  // A move below a Maildir folder creates Archive.sbd for it and brings Work.sbd along.
  EXPECT_EQ(move_below(row("Local/Work"), row("Local/Archive")), 1);
  EXPECT_EQ(snapshot(root.local("Archive.sbd/Work/cur")).size(), 3u);
  EXPECT_TRUE(is_maildir(root.local("Archive.sbd/Work.sbd/Projects")));
  EXPECT_FALSE(exists(root.local("Work")));
  EXPECT_FALSE(exists(root.local("Work.sbd")));

  // Back to the top (the store still has the old rows until a rescan).
  mail_folders::rescan();
  EXPECT_EQ(move_below(row("Local/Archive.sbd/Work"), row("Local")), 1);
  EXPECT_TRUE(is_maildir(root.local("Work")));
  EXPECT_TRUE(is_maildir(root.local("Work.sbd/Projects")));

  // Into a row without a Maildir, and a name already there.
  mail_folders::rescan();
  EXPECT_EQ(move_below(row("Local/Archive"), row("Local/Old.sbd")), 1);
  EXPECT_TRUE(is_maildir(root.local("Old.sbd/Archive")));
  // This Maildir is made after the rescan, so the refusal below shows that the clash is found on
  // disk and not only among the rows.
  maildir(root.local("Old.sbd/Work"));
  EXPECT_EQ(move_below(row("Local/Work"), row("Local/Old.sbd")), 0);
  EXPECT_TRUE(is_maildir(root.local("Work")));

  // A move into a sibling whose name begins like the folder's is no move into itself.
  maildir(root.local("Work2"));
  mail_folders::rescan();
  // The expected 1 shows that Local/Work2 is not treated as lying inside Local/Work, even though
  // its path begins with it; Work.sbd moves along into Work2.sbd.
  EXPECT_EQ(move_below(row("Local/Work"), row("Local/Work2")), 1);
  EXPECT_TRUE(is_maildir(root.local("Work2.sbd/Work.sbd/Projects")));
}

TEST_F(LocalOps, DeleteRemovesTheFolderAndItsSubfoldersOnly) {
  // One link lies inside a Maildir's cur and one stands as a subfolder; both point outside, and
  // deleting must remove the links but not their targets.
  ASSERT_EQ(::symlink(outside.c_str(), root.local("Work/cur/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), root.local("Work.sbd/Elsewhere").c_str()), 0);
  const std::set<std::string> away = snapshot(outside);
  // Kept to show that a delete leaves the store's rows alone.
  std::vector<folder_tree::Row> rows = folder_tree::shown();

  EXPECT_EQ(remove(row("Local/Work")), 1);
  EXPECT_FALSE(exists(root.local("Work")));
  EXPECT_FALSE(exists(root.local("Work.sbd")));
  EXPECT_TRUE(is_maildir(root.local("Archive")));
  EXPECT_EQ(snapshot(outside), away);
  EXPECT_EQ(folder_tree::shown().size(), rows.size());  // seen only after a rescan

  // A row without a Maildir deletes its subfolder directory.
  EXPECT_EQ(remove(row("Local/Old.sbd")), 1);
  EXPECT_FALSE(exists(root.local("Old.sbd")));

  // A folder directory swapped for a link after the scan: the link goes.
  int archive = row("Local/Archive");
  std::filesystem::remove_all(root.local("Archive"));
  ASSERT_EQ(::symlink(outside.c_str(), root.local("Archive").c_str()), 0);
  EXPECT_EQ(remove(archive), 1);
  EXPECT_FALSE(exists(root.local("Archive")));
  EXPECT_EQ(snapshot(outside), away);

  // A vanished folder deletes to nothing and still answers 1.
  EXPECT_EQ(remove(archive), 1);

  // After the rescan, the deleted folder and its subfolder no longer have rows.
  mail_folders::rescan();
  EXPECT_EQ(row("Local/Work"), -1);
  EXPECT_EQ(row("Local/Work.sbd/Projects"), -1);
}

TEST_F(LocalOps, NothingIsMadeThroughALink) {
  // Archive's subfolder directory is a link to a directory outside the root.
  ASSERT_EQ(::symlink(outside.c_str(), root.local("Archive.sbd").c_str()), 0);
  const std::set<std::string> away = snapshot(outside);
  // Both the make and the move would have to create something in Archive.sbd, which is a link, so
  // both answer -1.
  EXPECT_EQ(make(row("Local/Archive"), "Inner", 1), -1);
  EXPECT_EQ(move_below(row("Local/Work"), row("Local/Archive")), -1);
  // The outside directory is unchanged, and Work stays put after its refused move.
  EXPECT_EQ(snapshot(outside), away);
  EXPECT_TRUE(is_maildir(root.local("Work")));
}

}  // namespace
