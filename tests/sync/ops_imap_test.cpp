// Folder operations of an account against Dovecot: each is checked on the
// server with doveadm and in the local tree, with the lines it puts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/mail_pending.h"
#include "support/file_size_limit.h"
#include "sync/account_peers.h"
#include "sync/mail_imap_tree.h"
#include "text/mail_log.h"

namespace {

using account_test::Account;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using Ops = Account;
using namespace std::string_literals;

bool listed(const std::string& mailboxes, const std::string& name) {
  return ("\n" + mailboxes).find("\n" + name + "\n") != std::string::npos;
}

class OpsOn : public Ops {
 protected:
  Lines op(const std::string& word, const std::string& place, const std::string& name) {
    mail_imap::server_op(link, channel, {word, place, name}, account_dir, list(), "Trash");
    return account_test::lines(channel);
  }
  bool folder_at(const std::string& relative) const { return fs::is_directory(account_dir + "/" + relative + "/cur"); }
};

TEST_P(OpsOn, CreateMakesTheMailboxAndItsFolder) {
  EXPECT_EQ(op("CREATE", "", "Projekte"), Lines{"*\tProjekte"});
  EXPECT_TRUE(listed(d->mailboxes(true), "Projekte"));
  for (const char* sub : {"cur", "new", "tmp"}) EXPECT_TRUE(fs::is_directory(account_dir + "/Projekte/" + sub));

  EXPECT_EQ(op("CREATE", "INBOX", "Sub"), Lines{"*\t" + name("INBOX", "Sub")});
  EXPECT_TRUE(listed(d->mailboxes(), name("INBOX", "Sub")));
  EXPECT_TRUE(folder_at("INBOX.sbd/Sub"));

  EXPECT_EQ(op("CREATE", "", "Grüße"), Lines{"*\t" + mail_imap::encoded("Grüße")});
  EXPECT_TRUE(listed(d->mailboxes(), "Grüße"));
  EXPECT_TRUE(folder_at(mail_imap::encoded("Grüße")));

  for (std::string bad : {name("a", "b"), std::string("a/b"), std::string(".hidden")})
    EXPECT_EQ(op("CREATE", "", bad), Lines{"!\tthat name cannot be used: " + bad});
  EXPECT_FALSE(listed(d->mailboxes(), "a"));

  // A line end or NUL typed into a name is refused as typed: the encoded
  // form would hide it in a mailbox name no one meant.
  const std::string before = d->mailboxes();
  for (const std::string& bad : {"Notes\r\nA1 DELETE INBOX"s, "Notes\nX"s, "Notes\rX"s, "Notes\0X"s}) {
    EXPECT_EQ(op("CREATE", "", bad), Lines{"!\tthat name cannot be used: " + qh::clean(bad)});
    EXPECT_EQ(op("RENAME", "Projekte", bad), Lines{"!\tthat name cannot be used: " + qh::clean(bad)});
  }
  EXPECT_EQ(d->mailboxes(), before);
}

TEST_P(OpsOn, RenameMoveAndDeleteFollowTheServer) {
  std::string old = name("INBOX", "Old");
  d->doveadm("mailbox create", {"-s", old, name(old, "Kid"), name(name(old, "Kid"), "Baby")});
  d->doveadm("mailbox create", {"-s", old + "ish"});
  folder(old);
  folder(name(old, "Kid"));

  EXPECT_EQ(op("RENAME", "INBOX.sbd/Old", name("x", "y")), Lines{"!\tthat name cannot be used: " + name("x", "y")});
  std::string renamed = name("INBOX", "New");
  EXPECT_EQ(op("RENAME", "INBOX.sbd/Old", "New"), Lines{"*\t" + renamed});
  std::string all = d->mailboxes();
  EXPECT_TRUE(listed(all, renamed) && listed(all, name(renamed, "Kid")) && !listed(all, old)) << all;
  std::string subscribed = d->mailboxes(true);
  EXPECT_TRUE(listed(subscribed, renamed) && !listed(subscribed, old)) << subscribed;
  // The subfolders' subscriptions follow; a sibling that only begins alike stays.
  for (const std::string& below : {name(renamed, "Kid"), name(name(renamed, "Kid"), "Baby"), old + "ish"})
    EXPECT_TRUE(listed(subscribed, below)) << below << "\n" << subscribed;
  for (const std::string& below : {name(old, "Kid"), name(name(old, "Kid"), "Baby"), renamed + "ish"})
    EXPECT_FALSE(listed(subscribed, below)) << below << "\n" << subscribed;
  EXPECT_TRUE(folder_at("INBOX.sbd/New") && folder_at("INBOX.sbd/New.sbd/Kid"));
  EXPECT_FALSE(fs::exists(account_dir + "/INBOX.sbd/Old") || fs::exists(account_dir + "/INBOX.sbd/Old.sbd"));

  EXPECT_EQ(op("MOVE", "INBOX.sbd/New", ""), Lines{"*\tNew"});
  EXPECT_TRUE(listed(d->mailboxes(), name("New", "Kid")));
  EXPECT_TRUE(listed(d->mailboxes(true), name("New", "Kid"))) << d->mailboxes(true);
  EXPECT_TRUE(folder_at("New") && folder_at("New.sbd/Kid"));

  EXPECT_EQ(op("DELETE", "New.sbd/Kid.sbd/Baby", ""), Lines{});
  EXPECT_EQ(op("DELETE", "New.sbd/Kid", ""), Lines{});
  EXPECT_FALSE(listed(d->mailboxes(), name("New", "Kid")));
  EXPECT_FALSE(fs::exists(account_dir + "/New.sbd/Kid"));

  Lines refused = op("DELETE", "INBOX", "");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("!\tINBOX: ")) << refused[0];
  EXPECT_TRUE(listed(d->mailboxes(), "INBOX"));

  for (const char* word : {"DELETE", "RENAME", "MOVE", "SUBSCRIBE", "UNSUBSCRIBE", "FROB"})
    EXPECT_EQ(op(word, "", "x"), Lines{"!\tthat cannot be done to this folder"}) << word;
}

// A folder deleted on the server goes here when it holds only mail and the
// engine's own files; beside other files of the user's, it stays with one
// line, as pruning keeps it, and so does what a link in it leads to.
TEST_P(OpsOn, ADeletedFolderKeepsWhatIsNotMail) {
  struct Case {
    const char* label;
    std::vector<const char*> files;  // below the folder; "name>target" a link
    bool stays;
  };
  const Case cases[] = {
      {"mail and the engine's files", {"cur/1:2,S", "tmp/imap.1.2:2,", ".quillheron-summary"}, false},
      {"a document beside the mail", {"cur/1:2,S", "draft.txt"}, true},
      {"a directory of documents in new", {"cur/1:2,S", "new/papers/tax.pdf"}, true},
      {"cur a link to documents", {"cur>docs"}, true},
  };
  test_support::TempDir outside;
  const std::string docs = outside / "docs";
  fs::create_directories(docs);
  std::ofstream(docs + "/mine.txt") << "mine";
  d->doveadm("mailbox create", {"-s", "Gone1", "Gone2", "Gone3", "Gone4"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string box = "Gone" + std::to_string(++n);
    const std::string dir = account_dir + "/" + box;
    fs::create_directories(dir);
    for (const char* f : c.files) {
      std::string entry = f;
      if (std::size_t arrow = entry.find('>'); arrow != std::string::npos) {
        fs::create_symlink(outside / entry.substr(arrow + 1), dir + "/" + entry.substr(0, arrow));
        continue;
      }
      fs::create_directories(fs::path(dir + "/" + entry).parent_path());
      std::ofstream(dir + "/" + entry) << "x";
    }
    for (const char* sub : {"/cur", "/new", "/tmp"})
      if (!fs::exists(fs::symlink_status(dir + sub))) fs::create_directories(dir + sub);

    Lines got = op("DELETE", box, "");
    EXPECT_EQ(got, c.stays ? Lines{"!\t" + box + ": kept here for the files in it that are not mail"} : Lines{});
    EXPECT_EQ(fs::exists(dir), c.stays);
    for (std::string f : c.files) {
      if (c.stays) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/" + f.substr(0, f.find('>'))))) << f;
      }
    }
    EXPECT_EQ(test_support::read_file(docs + "/mine.txt"), "mine");
  }
  const std::string left = d->mailboxes();
  for (const char* box : {"Gone1", "Gone2", "Gone3", "Gone4"}) EXPECT_FALSE(listed(left, box)) << left;
}

// A folder asked for here that no check has made yet is known only to the
// journal: deleting it takes back the request, and the server never hears
// of it. One that holds messages stays with its request.
TEST_P(OpsOn, AFolderNotYetMadeIsDeletedWithItsRequest) {
  folder("INBOX");
  const std::string parent = mail_imap::local_path(account_dir, "INBOX", sep());
  const std::string empty = name("INBOX", "Plans"), full = name("INBOX", "Notes");
  for (const std::string& box : {empty, full}) {
    mail_pending::note_make(parent, box);
    folder(box);
  }
  account_test::write(folder(full) + "/cur/1.quillheron:2,S", message(1));

  // Asked for and never made here: no folder to hold a message.
  mail_pending::note_make(parent, name("INBOX", "Someday"));

  EXPECT_EQ(op("DELETE", "INBOX.sbd/Plans", ""), Lines{});
  EXPECT_FALSE(fs::exists(account_dir + "/INBOX.sbd/Plans"));
  EXPECT_EQ(op("DELETE", "INBOX.sbd/Someday", ""), Lines{});
  EXPECT_FALSE(fs::exists(account_dir + "/INBOX.sbd/Someday"));
  EXPECT_EQ(op("DELETE", "INBOX.sbd/Notes", ""),
            Lines{"!\tINBOX.sbd/Notes: not yet made on the server; kept here for the messages in it: move them away"});
  EXPECT_TRUE(fs::exists(account_dir + "/INBOX.sbd/Notes/cur/1.quillheron:2,S"));
  EXPECT_EQ(journal("INBOX").size(), 1u);

  // The next check makes only the folder that is still asked for.
  EXPECT_EQ(flush("INBOX"), Lines{});
  const std::string all = d->mailboxes();
  EXPECT_TRUE(listed(all, full) && !listed(all, empty) && !listed(all, name("INBOX", "Someday"))) << all;
}

// A mailbox asked for below a folder is made on the server before the
// folder is renamed: its subscription goes along with the others, and the
// renamed mailbox is shown.
TEST_P(OpsOn, ARenameCarriesTheSubscriptionOfAMailboxItMadeFirst) {
  d->doveadm("mailbox create", {"-s", "W1"});
  mail_pending::note_make(folder("W1"), name("W1", "N1"));

  EXPECT_EQ(op("RENAME", "W1", "W2"), Lines{"*\tW2"});
  const std::string subscribed = d->mailboxes(true);
  EXPECT_TRUE(listed(subscribed, "W2") && listed(subscribed, name("W2", "N1"))) << subscribed;
  EXPECT_FALSE(listed(subscribed, name("W1", "N1"))) << subscribed;
  EXPECT_TRUE(folder_at("W2"));
}

// A kill once the server renamed a folder leaves the record and the old
// tree here; the user then moves a message into a folder below it, which
// the journal names by its old path. Finishing the rename carries the move
// along: the message reaches the renamed mailbox, once.
TEST_P(OpsOn, AMoveIntoAFolderWhoseRenameWasCutShortFollowsTheRename) {
  d->doveadm("mailbox create", {"-s", "A", name("A", "Sub"), "B"});
  folder("A");
  folder(name("A", "Sub"));
  const std::string copy = held("B", 2, 1, "");
  std::ofstream(account_dir + "/.quillheron-renaming") << "A\nA2";
  imap_test::Err err;
  ASSERT_EQ(qh_imap_rename(imap.get(), "A", "A2", err.text, sizeof err.text), 1) << err.str();
  const std::string into = account_dir + "/A.sbd/Sub", moved = into + "/cur/" + fs::path(copy).filename().string();
  ASSERT_TRUE(mail_pending::note_move(copy, into, {}, [&] { return ::rename(copy.c_str(), moved.c_str()) == 0; }));

  EXPECT_TRUE(mail_imap::finish_rename(link, channel, "Acct", account_dir, list()));
  EXPECT_EQ(flush("B"), Lines{});
  EXPECT_EQ(d->status(name("A2", "Sub"), "messages"), 1u);
  EXPECT_EQ(d->status("B", "messages"), 0u);
  // The next copy fetches it there, where the server put it.
  EXPECT_EQ(account_test::files(account_dir + "/A2.sbd/Sub" + std::string(mail_pending::arrivals)).size(), 1u);
  EXPECT_EQ(account_test::files(account_dir + "/B/cur"), std::set<std::string>{});
  EXPECT_EQ(journal("B"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(account_dir + "/A.sbd"));
}

TEST_P(OpsOn, SubscriptionsMarkTheFolder) {
  test_support::ScopedEnv log("QUILLHERON_LOG", (root / "log").c_str());
  mail_log::start();
  d->doveadm("mailbox create", {"-s", "Kept"});
  std::string kept = folder("Kept");
  std::string marker = kept + std::string(mail_imap::unsubscribed);

  EXPECT_EQ(op("UNSUBSCRIBE", "Kept", ""), Lines{});
  EXPECT_FALSE(listed(d->mailboxes(true), "Kept"));
  EXPECT_TRUE(fs::exists(marker));

  EXPECT_EQ(op("SUBSCRIBE", "Kept", ""), Lines{});
  EXPECT_TRUE(listed(d->mailboxes(true), "Kept"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(op("SUBSCRIBE", "Kept", ""), Lines{});
  std::string written = test_support::read_file(mail_log::file_path());
  EXPECT_NE(written.find("subscribe: segno tolto in " + kept + "\n"), std::string::npos) << written;
  EXPECT_NE(written.find("subscribe: nessun segno in " + kept + "\n"), std::string::npos) << written;
}

// A link at the name of the rename's record, its temporary file or a
// folder's unsubscribed marker is someone else's: it stays, as does what
// it leads to, the operation that would write or remove it is refused in
// one line, and the server is left as it was.
TEST_P(OpsOn, ALinkAtAnOperationsOwnNameIsLeftAlone) {
  struct Case {
    const char* at;  // below the account's directory
    const char* word;
    const char* place;
    const char* name;
  } cases[] = {
      {".quillheron-renaming", "RENAME", "Linked1", "New1"},
      {".quillheron-renaming.new", "RENAME", "Linked2", "New2"},
      {"Held/.quillheron-unsubscribed", "SUBSCRIBE", "Held", ""},
  };
  const std::string document = root.path() + "/document", text = "the user's own\n";
  std::ofstream(document) << text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    d->doveadm("mailbox create", {"-s", c.place});
    folder(c.place);
    const std::string at = account_dir + "/" + c.at;
    fs::create_symlink(document, at);
    const std::string before = d->mailboxes(true);

    Lines lines = op(c.word, c.place, c.name);

    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "!\t" + std::string(c.place) + ": " + at + " is a link, not the engine's own: left alone");
    EXPECT_TRUE(fs::is_symlink(at));
    EXPECT_EQ(test_support::read_file(document), text);
    EXPECT_EQ(d->mailboxes(true), before);
    EXPECT_TRUE(folder_at(c.place));
    fs::remove(at);
  }
}

// A full disk when the rename's record is written: the request fails naming
// it, nothing is renamed, on the server or here, and no part of the record
// is left.
TEST_P(OpsOn, AFullDiskAtTheRenamesRecordRenamesNothing) {
  d->doveadm("mailbox create", {"-s", "Full"});
  folder("Full");
  const std::string before = d->mailboxes(true);
  Lines lines;
  std::string thrown;
  {
    test_support::FileSizeLimit limit(4);
    try {
      lines = op("RENAME", "Full", "Roomless");
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  }
  // The failure ends the request, which the worker tells in its "!" line.
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_NE(thrown.find(account_dir + "/.quillheron-renaming"), std::string::npos) << thrown;
  EXPECT_EQ(d->mailboxes(true), before);
  EXPECT_TRUE(folder_at("Full"));
  for (const char* own : {"/.quillheron-renaming", "/.quillheron-renaming.new"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(account_dir + own))) << own;
}

TEST_P(OpsOn, AServerWithoutSubscriptionsCountsEveryMailbox) {
  // Special mailboxes made but no longer subscribed by the server itself.
  std::string conf = test_support::read_file(d->value("PEER_IMAP_CONF"));
  for (std::size_t at; (at = conf.find("auto = subscribe")) != std::string::npos;)
    conf.replace(at, 16, "auto = create");
  std::ofstream(d->value("PEER_IMAP_CONF")) << conf;
  account_test::doveadm_plain(*d, {"reload"});
  std::istringstream subscribed(d->mailboxes(true));
  for (std::string mailbox; std::getline(subscribed, mailbox);) d->doveadm("mailbox unsubscribe", {mailbox});
  ASSERT_EQ(d->mailboxes(true), "");
  imap = open();  // a session of the new setting
  link.imap = imap.get();

  EXPECT_EQ(op("CREATE", "", "Fresh"), Lines{"*\tFresh"});
  EXPECT_EQ(d->mailboxes(true), "");

  std::string fresh = mail_imap::local_path(account_dir, "Fresh", sep());
  EXPECT_EQ(op("UNSUBSCRIBE", "Fresh", ""), Lines{});
  std::string others;
  std::istringstream all(d->mailboxes());
  for (std::string mailbox; std::getline(all, mailbox);)
    if (mailbox != "Fresh") others += mailbox + "\n";
  auto sorted = [](const std::string& text) {
    std::multiset<std::string> names;
    std::istringstream in(text);
    for (std::string name; std::getline(in, name);) names.insert(name);
    return names;
  };
  EXPECT_EQ(sorted(d->mailboxes(true)), sorted(others));
  EXPECT_TRUE(fs::exists(fresh + std::string(mail_imap::unsubscribed)));
}

INSTANTIATE_TEST_SUITE_P(Dovecot, OpsOn, ::testing::ValuesIn(account_test::kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
