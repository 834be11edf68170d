// The IMAP client against real Dovecot servers: one with "/" as separator,
// one with ".", and one that announces neither MOVE nor UIDPLUS. Each change
// the client makes is checked with doveadm or in the Maildir itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/world_test.h"
#include "support/temp_dir.h"
#include "sync/imap_peers.h"
#include "sync/imap_shim.h"
#include "support/patience.h"

namespace {

using imap_test::Dovecot;
using imap_test::Err;
using imap_test::taken;
using test_support::ScopedEnv;
using test_support::TempDir;

// One server setup per parameter. name labels the test instance and keys World::servers. separator
// is the hierarchy delimiter expected in names and listings. move_and_uidplus picks the outcome
// that MovesAMessage, RemovesAMessage and the MOVE/COPY error prefix expect. env is handed to the
// Dovecot start.
struct Variant {
  const char* name;
  char separator;
  bool move_and_uidplus;
  std::map<std::string, std::string> env;
};

// gtest calls this to print the parameter, so a failure names the variant instead of dumping the
// struct's bytes.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

// "dot" changes only the separator. "no_move" replaces the announced capability list with one that
// lacks the MOVE and UIDPLUS words.
const Variant kVariants[] = {
    {"slash", '/', true, {}},
    {"dot", '.', true, {{"PEER_IMAP_SEPARATOR", "."}}},
    {"no_move", '/', false,
     {{"PEER_IMAP_CAPABILITY", "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE UNSELECT CHILDREN NAMESPACE "
                               "LIST-EXTENDED CONDSTORE ESEARCH LITERAL+ SPECIAL-USE"}}},
};

// Per-process state built once by build and shared by the fixture. dir holds the TLS material
// under "tls" and one directory per started variant.
struct World {
  TempDir dir;
  // Values returned by start_peer; build reads PEER_CA from it.
  std::map<std::string, std::string> tls;
  // Held here so the environment setting lives as long as the World rather than ending with build.
  std::unique_ptr<ScopedEnv> ca_env;
  // Started by the first test that asks for the variant: ctest runs every
  // test in a process of its own.
  std::map<std::string, std::unique_ptr<Dovecot>> servers;
};

// Starts the CA peer under dir/tls, then sets QUILLHERON_CA_FILE to its PEER_CA path for the
// client under test.
void build(World& w) {
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  // ASSERT in a void function returns from build only. An empty map therefore stops here, before
  // at() would throw for a missing PEER_CA.
  ASSERT_FALSE(w.tls.empty());
  w.ca_env = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
}

// Deleter so a Handle closes its connection with qh_imap_close on every exit path, including an
// early ASSERT return.
struct Close {
  void operator()(qh_imap* imap) const { qh_imap_close(imap); }
};
using Handle = std::unique_ptr<qh_imap, Close>;

class ImapPeer : public security_test::WorldTest<World, build>, public ::testing::WithParamInterface<Variant> {
 protected:
  // The base SetUp runs first so that w exists. operator[] makes an empty slot the first time a
  // variant is asked for, so each variant's server starts once per process and later tests in it
  // reuse it. Its env is the variant's plus PEER_TLS_DIR pointing at the certificates build made.
  void SetUp() override {
    security_test::WorldTest<World, build>::SetUp();
    std::unique_ptr<Dovecot>& server = w.servers[GetParam().name];
    if (!server) {
      std::map<std::string, std::string> env = GetParam().env;
      env["PEER_TLS_DIR"] = w.dir / "tls";
      server = std::make_unique<Dovecot>(w.dir / GetParam().name, env);
    }
    // A failed start ends SetUp here, and gtest then skips the test body; d stays null.
    ASSERT_TRUE(server->running());
    d = server.get();
  }

  // security selects both the port from d and the mode passed to qh_imap_open; 2 is the default
  // most tests use. A failed open yields an empty Handle and records the error text, and callers
  // ASSERT on it themselves.
  Handle open(int security = 2) {
    Err err;
    Handle imap(qh_imap_open("127.0.0.1", d->port(security), security, d->value("PEER_IMAP_USER").c_str(),
                             d->value("PEER_IMAP_PASS").c_str(), err.text, sizeof err.text));
    EXPECT_NE(imap, nullptr) << err.str();
    return imap;
  }
  // A mailbox name in the server's hierarchy.
  std::string name(const std::string& parent, const std::string& child) const {
    // For example name("Top", "Child") is "Top/Child" for slash and "Top.Child" for dot.
    return parent + GetParam().separator + child;
  }
  // Stores message(number) in mailbox with the given Maildir flag letters and returns the stored
  // file's path, which tests read back to compare fetched bytes.
  std::string put(const std::string& mailbox, int number, const std::string& flags = "") const {
    return d->put(mailbox, GetParam().separator, number, message(number), flags);
  }
  // Subject and Message-ID carry the number, so each message can be told apart. Lines end in CR
  // LF, and the body holds non-ASCII bytes to show that 8-bit content survives.
  static std::string message(int number) {
    std::string n = std::to_string(number);
    return "From: a@example.org\r\nSubject: message " + n + "\r\nMessage-ID: <" + n +
           "@peer>\r\n\r\nline one\r\neight bits: caf\xc3\xa9\r\n\r\n" + n + "\r\n";
  }
  // Selects the mailbox and answers its message list.
  std::string listed(qh_imap* imap, const std::string& mailbox, unsigned last_n) {
    Err err;
    unsigned validity = 0, next = 0;
    EXPECT_EQ(qh_imap_select(imap, mailbox.c_str(), &validity, &next, err.text, sizeof err.text), 1) << err.str();
    return taken(qh_imap_uids(imap, last_n, err.text, sizeof err.text));
  }

  Dovecot* d = nullptr;
};

// getline drops each '\n', and a final newline makes no empty last entry: "a\nb\n" gives {"a",
// "b"}, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Matches whole lines only, so "Top" is not found in a text holding just "Top/Child".
bool has_line(const std::string& text, const std::string& line) {
  std::vector<std::string> all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

TEST_P(ImapPeer, OpensOverStartTlsAndOverTls) {
  // Opens one connection per mode. Each list line is "separator<TAB>noselect 0 or 1<TAB>name".
  for (int security : {1, 2}) {
    SCOPED_TRACE(security);
    Handle imap = open(security);
    ASSERT_NE(imap, nullptr);
    Err err;
    std::string list = taken(qh_imap_list(imap.get(), err.text, sizeof err.text));
    EXPECT_TRUE(has_line(list, std::string{GetParam().separator} + "\t0\tINBOX")) << list << err.str();
  }
  // Both logins went over TLS: Dovecot marks each with "TLS". Its log process writes
  // the lines a moment after the session, so wait a bounded time for the second.
  std::vector<std::string> logins;
  // Each poll rebuilds logins from the whole log, so repeated passes never count a line twice. The
  // exact ASSERT_EQ after the wait also catches a third, unexpected login.
  test_support::wait_until([&] {
    logins.clear();
    for (const std::string& line : lines(d->log()))
      if (line.find("Login: user=<test>") != std::string::npos) logins.push_back(line);
    return logins.size() >= 2;
  });
  ASSERT_EQ(logins.size(), 2u) << d->log();
  for (const std::string& line : logins) EXPECT_NE(line.find(", TLS"), std::string::npos) << line;
}

TEST_P(ImapPeer, ListsMailboxesWithDelimiterAndSelectability) {
  // Creating the child alone is enough: the listing below also expects the parent Top.
  d->doveadm("mailbox create", {name("Top", "Child")});
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  Err err;
  std::string list = taken(qh_imap_list(imap.get(), err.text, sizeof err.text));
  std::string s{GetParam().separator};
  EXPECT_TRUE(has_line(list, s + "\t0\t" + name("Top", "Child"))) << list;
  // A Maildir++ parent that holds no mail of its own is \Noselect.
  EXPECT_TRUE(has_line(list, s + "\t1\tTop")) << list;
  EXPECT_TRUE(has_line(list, s + "\t0\tINBOX")) << list;
  // Equal counts with doveadm's list show the client reports no extra or missing mailboxes.
  EXPECT_EQ(lines(list).size(), lines(d->mailboxes()).size()) << list;

  // Subscribed names come back one per line without the separator and flag columns. They are
  // compared as sets so the server's order does not matter.
  std::string subscribed = taken(qh_imap_lsub(imap.get(), err.text, sizeof err.text));
  std::vector<std::string> names = lines(subscribed);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Drafts", "Sent", "Trash", "Junk"}))
      << subscribed;
}

TEST_P(ImapPeer, SelectsWithTheServersUidValidityAndUidNext) {
  // Three fresh messages get UIDs 1 to 3, hence UIDNEXT 4.
  for (int i = 1; i <= 3; ++i) put("Sel", i);
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  Err err;
  unsigned validity = 0, next = 0;
  ASSERT_EQ(qh_imap_select(imap.get(), "Sel", &validity, &next, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(validity, d->status("Sel", "uidvalidity"));
  EXPECT_NE(validity, 0u);
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(next, d->status("Sel", "uidnext"));
  // An empty mailbox lists nothing, without failing.
  d->doveadm("mailbox create", {"Empty"});
  // The second select on the same handle also checks that reselecting works.
  EXPECT_EQ(listed(imap.get(), "Empty", 10), "");
}

TEST_P(ImapPeer, ListsTheNewestMessagesAndFetchesTheirBytes) {
  const char* flags[] = {"", "S", "FS", "DRT", "DFRST", "R", "T"};
  std::map<unsigned, std::string> files, letters;
  // Flags cycle with i % 7; for example uid 16 gets flags[2], "FS", and uid 21 gets flags[0],
  // none.
  for (int i = 1; i <= 25; ++i) {
    files[i] = put("Many", i, flags[i % 7]);
    letters[i] = flags[i % 7];
  }
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  std::string newest = listed(imap.get(), "Many", 10);
  std::vector<std::string> expected;
  // The ten newest are UIDs 16 to 25, listed in ascending order.
  for (unsigned uid = 16; uid <= 25; ++uid) expected.push_back(std::to_string(uid) + "\t" + letters[uid]);
  EXPECT_EQ(lines(newest), expected) << newest;
  // 0 means no limit, and a limit above the count (30 of 25) also gives all.
  EXPECT_EQ(lines(listed(imap.get(), "Many", 0)).size(), 25u);
  EXPECT_EQ(lines(listed(imap.get(), "Many", 30)).size(), 25u);

  for (unsigned uid = 16; uid <= 25; ++uid) {
    Err err;
    std::size_t length = 0;
    char* raw = qh_imap_body(imap.get(), uid, &length, err.text, sizeof err.text);
    // The fetched bytes must equal the stored file exactly, CR LF and 8-bit bytes included.
    std::string body = taken(raw, length);
    EXPECT_EQ(body, test_support::read_file(files[uid])) << uid << ": " << err.str();
  }
  // Reading a body does not mark it read.
  EXPECT_EQ(lines(listed(imap.get(), "Many", 10)), expected);
}

// Several messages to a command, handed over in the order asked: a UID
// the mailbox does not hold fails in its place, and the taker can stop.
TEST_P(ImapPeer, FetchesMessagesInBatchesInTheOrderAsked) {
  std::map<unsigned, std::string> files;
  // Even UIDs are stored seen, odd ones unseen.
  for (int i = 1; i <= 12; ++i) files[i] = put("Batch", i, i % 2 == 0 ? "S" : "");
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  listed(imap.get(), "Batch", 0);
  struct Taken {
    // stop_after is the entry count at which the callback asks to stop; 100 never stops for this
    // list.
    std::vector<std::string> got;  // "uid:bytes" or "uid!failure"
    std::size_t stop_after = 100;
  };
  // data is null when a UID failed, and then failure carries the reason. Returning 1 asks for
  // more, and 0 stops the batch. With stop_after 3, the third call sees size 3 < 3 false and
  // returns 0.
  qh_imap_take take = [](void* context, unsigned uid, const char* data, std::size_t length,
                         const char* failure) noexcept -> int {
    auto* taken = static_cast<Taken*>(context);
    taken->got.push_back(std::to_string(uid) + (data != nullptr ? ":" + std::string(data, length) : "!" + std::string(failure)));
    return taken->got.size() < taken->stop_after ? 1 : 0;
  };
  // The order is scrambled and includes 999, which the mailbox does not hold, to check that
  // results keep the asked order and the missing UID fails in its own place.
  const std::vector<unsigned> asked = {9, 3, 4, 5, 999, 12, 1, 2};
  Taken all;
  Err err;
  ASSERT_EQ(qh_imap_bodies(imap.get(), asked.data(), asked.size(), take, &all, err.text, sizeof err.text), 1)
      << err.str();
  std::vector<std::string> expected;
  for (unsigned uid : asked)
    expected.push_back(uid == 999 ? "999!the server sent no body for uid 999"
                                  : std::to_string(uid) + ":" + test_support::read_file(files[uid]));
  EXPECT_EQ(all.got, expected);

  Taken some;
  some.stop_after = 3;
  // A stop by the taker makes the whole call return 0 with exactly three entries handed over.
  EXPECT_EQ(qh_imap_bodies(imap.get(), asked.data(), asked.size(), take, &some, err.text, sizeof err.text), 0);
  EXPECT_EQ(some.got, std::vector<std::string>(expected.begin(), expected.begin() + 3));
  // Fetching leaves every message unread that was.
  EXPECT_EQ(lines(listed(imap.get(), "Batch", 0)).size(), 12u);
  // UID 9 is odd, stored unseen, and still lists with an empty flag column.
  EXPECT_TRUE(has_line(listed(imap.get(), "Batch", 0), "9\t"));
}

TEST_P(ImapPeer, StoresTheSeenFlag) {
  put("Flags", 1);
  put("Flags", 2, "F");
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  listed(imap.get(), "Flags", 0);
  Err err;
  // The third argument 1 sets \Seen and 0 clears it. Other flags stay: UID 2 keeps \Flagged
  // through both calls.
  ASSERT_EQ(qh_imap_store(imap.get(), 1, 1, err.text, sizeof err.text), 1) << err.str();
  ASSERT_EQ(qh_imap_store(imap.get(), 2, 1, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(d->flags("Flags"), "1 \\Seen\n2 \\Flagged \\Seen\n");
  ASSERT_EQ(qh_imap_store(imap.get(), 2, 0, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(d->flags("Flags"), "1 \\Seen\n2 \\Flagged\n");
}

TEST_P(ImapPeer, MovesAMessage) {
  put("From", 1);
  put("From", 2);
  d->doveadm("mailbox create", {name("Dest", "Box")});
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  listed(imap.get(), "From", 0);
  Err err;
  ASSERT_EQ(qh_imap_move(imap.get(), 1, name("Dest", "Box").c_str(), err.text, sizeof err.text), 1) << err.str();
  // The moved message is found by the Message-ID that message(1) gave it.
  EXPECT_EQ(d->doveadm("fetch", {"hdr.message-id", "mailbox", name("Dest", "Box"), "all"}),
            "hdr.message-id: <1@peer>\n");
  // Without MOVE and UIDPLUS the source copy stays, marked \Deleted.
  EXPECT_EQ(d->flags("From"), GetParam().move_and_uidplus ? "2\n"
                                                            : "1 \\Deleted\n2\n");
}

TEST_P(ImapPeer, RemovesAMessage) {
  put("Gone", 1);
  put("Gone", 2);
  // Maildir letter T is \Deleted, which tells which expunge the client sent.
  put("Gone", 3, "T");  // already marked \Deleted by someone else
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  listed(imap.get(), "Gone", 0);
  Err err;
  ASSERT_EQ(qh_imap_remove(imap.get(), 1, err.text, sizeof err.text), 1) << err.str();
  // UID EXPUNGE touches that message only; a plain EXPUNGE takes every
  // message marked \Deleted.
  EXPECT_EQ(d->flags("Gone"), GetParam().move_and_uidplus ? "2\n3 \\Deleted\n"
                                                            : "2\n");
}

TEST_P(ImapPeer, AppendsTheBytesUnchanged) {
  d->doveadm("mailbox create", {"Appended"});
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  // The unread copy adds a line holding only a dot, which must be stored as sent with no dot
  // handling.
  std::string read = message(41), unread = message(42) + "\r\n.\r\nafter a lone dot\r\n";
  Err err;
  ASSERT_EQ(qh_imap_append(imap.get(), "Appended", 1, read.data(), read.size(), err.text, sizeof err.text), 1)
      << err.str();
  ASSERT_EQ(qh_imap_append(imap.get(), "Appended", 0, unread.data(), unread.size(), err.text, sizeof err.text), 1)
      << err.str();
  // Append flag 1 stores \Seen, and 0 stores no flags.
  EXPECT_EQ(d->flags("Appended"), "1 \\Seen\n2\n");
  // Dovecot keeps LF line ends on disk and counts them as CR LF.
  EXPECT_EQ(d->doveadm("fetch", {"size.virtual", "mailbox", "Appended", "all"}),
            "size.virtual: " + std::to_string(read.size()) + "\n\f\nsize.virtual: " + std::to_string(unread.size()) +
                "\n");
  // Drops the CR of every CR LF: "a\r\nb\r\n" becomes "a\nb\n", the form that doveadm's text field
  // shows.
  auto lf = [](std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  };
  EXPECT_EQ(d->doveadm("fetch", {"text", "mailbox", "Appended", "uid", "1"}), "text:\n" + lf(read));
  EXPECT_EQ(d->doveadm("fetch", {"text", "mailbox", "Appended", "uid", "2"}), "text:\n" + lf(unread));
}

TEST_P(ImapPeer, CreatesRenamesDeletesAndSubscribes) {
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  Err err;
  std::string plans = name("Work", "Plans"), done = name("Work", "Done");
  const std::string cafe = "Caf&AOk-";  // "Café" in modified UTF-7, as the server spells it
  ASSERT_EQ(qh_imap_create(imap.get(), plans.c_str(), err.text, sizeof err.text), 1) << err.str();
  ASSERT_EQ(qh_imap_create(imap.get(), cafe.c_str(), err.text, sizeof err.text), 1) << err.str();
  EXPECT_TRUE(has_line(d->mailboxes(), plans));
  // doveadm lists the decoded name, while the client speaks the encoded one.
  EXPECT_TRUE(has_line(d->mailboxes(), "Café"));

  ASSERT_EQ(qh_imap_subscribe(imap.get(), plans.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
  ASSERT_EQ(qh_imap_subscribe(imap.get(), cafe.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
  // mailboxes(true) lists only subscribed mailboxes.
  EXPECT_TRUE(has_line(d->mailboxes(true), plans));
  EXPECT_TRUE(has_line(taken(qh_imap_lsub(imap.get(), err.text, sizeof err.text)), cafe));

  ASSERT_EQ(qh_imap_rename(imap.get(), plans.c_str(), done.c_str(), err.text, sizeof err.text), 1) << err.str();
  EXPECT_TRUE(has_line(d->mailboxes(), done));
  EXPECT_FALSE(has_line(d->mailboxes(), plans));

  ASSERT_EQ(qh_imap_subscribe(imap.get(), cafe.c_str(), 0, err.text, sizeof err.text), 1) << err.str();
  EXPECT_FALSE(has_line(d->mailboxes(true), "Café"));
  ASSERT_EQ(qh_imap_subscribe(imap.get(), done.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
  EXPECT_TRUE(has_line(d->mailboxes(true), done));

  // Deleting also ends the subscription.
  ASSERT_EQ(qh_imap_delete(imap.get(), done.c_str(), err.text, sizeof err.text), 1) << err.str();
  EXPECT_FALSE(has_line(d->mailboxes(), done));
  EXPECT_FALSE(has_line(d->mailboxes(true), done));
  EXPECT_FALSE(has_line(taken(qh_imap_lsub(imap.get(), err.text, sizeof err.text)), done));
}

TEST_P(ImapPeer, RefusalsCarryTheCommandAndTheServersText) {
  put("Here", 1);
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  listed(imap.get(), "Here", 0);
  // Without MOVE the client copies instead, so its error starts with COPY.
  const char* move_word = GetParam().move_and_uidplus ? "MOVE" : "COPY";
  struct Case {
    const char* what;
    std::function<int(qh_imap*, char*, std::size_t)> call;
    // start must begin the error text; server_text must appear anywhere in it.
    std::string start;
    std::string server_text;
  };
  const std::vector<Case> cases = {
      {"append", [](qh_imap* i, char* e, std::size_t n) { return qh_imap_append(i, "Missing", 0, "x\r\n", 3, e, n); },
       "APPEND failed (", "Mailbox doesn't exist: Missing"},
      {"move", [](qh_imap* i, char* e, std::size_t n) { return qh_imap_move(i, 1, "Missing", e, n); },
       std::string(move_word) + " failed (", "Mailbox doesn't exist: Missing"},
      {"create", [](qh_imap* i, char* e, std::size_t n) { return qh_imap_create(i, "INBOX", e, n); },
       "CREATE failed (", "already exists"},
      {"rename", [](qh_imap* i, char* e, std::size_t n) { return qh_imap_rename(i, "Missing", "Other", e, n); },
       "RENAME failed (", "Mailbox doesn't exist: Missing"},
      {"delete", [](qh_imap* i, char* e, std::size_t n) { return qh_imap_delete(i, "Missing", e, n); },
       "DELETE failed (", "Mailbox doesn't exist: Missing"},
      {"body", [](qh_imap* i, char* e, std::size_t n) {
         std::size_t length = 0;
         // A null body comes back from taken as "<null>"; this maps it to 0 so the body case is
         // checked like the other refusals.
         return taken(qh_imap_body(i, 999, &length, e, n)) == "<null>" ? 0 : 1;
       },
       "the server sent no body for uid 999", ""},
      // Last: a failed SELECT leaves no mailbox selected.
      {"select", [](qh_imap* i, char* e, std::size_t n) {
         unsigned v = 0, u = 0;
         return qh_imap_select(i, "Missing", &v, &u, e, n);
       },
       "SELECT failed (", "Mailbox doesn't exist: Missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Err err;
    EXPECT_EQ(c.call(imap.get(), err.text, sizeof err.text), 0);
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(err.str().rfind(c.start, 0), 0u) << err.str();
    EXPECT_NE(err.str().find(c.server_text), std::string::npos) << err.str();
  }
}

// libetpan quotes a name without refusing a line end: sent, the name would
// end the command and its rest would run as commands of their own.
TEST_P(ImapPeer, NamesWithALineEndAreRefusedUnsent) {
  // Precious holds two messages that an injected DELETE would destroy; Origin is selected and
  // supplies UID 3 for MOVE and a source for RENAME.
  put("Precious", 1);
  put("Precious", 2);
  put("Origin", 3);
  Handle imap = open();
  ASSERT_NE(imap, nullptr);
  // Captured once, so every command is checked against the untouched server.
  const std::string mailboxes = d->mailboxes();
  listed(imap.get(), "Origin", 0);
  struct Case {
    const char* word;
    std::function<int(qh_imap*, const char*, char*, std::size_t)> call;
  };
  const std::vector<Case> cases = {
      {"SELECT", [](qh_imap* i, const char* m, char* e, std::size_t n) {
         unsigned v = 0, u = 0;
         return qh_imap_select(i, m, &v, &u, e, n);
       }},
      {"APPEND",
       [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_append(i, m, 1, "x\r\n", 3, e, n); }},
      {"CREATE", [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_create(i, m, e, n); }},
      {"RENAME", [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_rename(i, m, "Other", e, n); }},
      {"RENAME",
       [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_rename(i, "Origin", m, e, n); }},
      {"DELETE", [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_delete(i, m, e, n); }},
      {"SUBSCRIBE", [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_subscribe(i, m, 1, e, n); }},
      {"UNSUBSCRIBE",
       [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_subscribe(i, m, 0, e, n); }},
      {"MOVE", [](qh_imap* i, const char* m, char* e, std::size_t n) { return qh_imap_move(i, 1, m, e, n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // CR LF, bare LF and bare CR each split the line, and a real name followed by CR LF must be
    // refused too.
    for (const char* bad : {"Notes\r\nA1 DELETE Precious\r\nA2 NOOP", "Notes\nA1 DELETE Precious\nA2 NOOP",
                            "Notes\rA1 DELETE Precious\rA2 NOOP", "Precious\r\n"}) {
      Err err;
      EXPECT_EQ(c.call(imap.get(), bad, err.text, sizeof err.text), 0);
      EXPECT_EQ(err.str(), std::string(c.word) + " refused: the mailbox name holds a line end");
    }
    // Unchanged mailboxes and counts after each command show nothing reached the server.
    EXPECT_EQ(d->mailboxes(), mailboxes);
    EXPECT_EQ(d->status("Precious", "messages"), 2u);
    EXPECT_EQ(d->status("Origin", "messages"), 1u);
  }
  // Nothing half sent: the connection still serves.
  EXPECT_EQ(lines(listed(imap.get(), "Precious", 0)).size(), 2u);
}

// Names each instance after its variant, such as Dovecot/ImapPeer.MovesAMessage/no_move.
INSTANTIATE_TEST_SUITE_P(Dovecot, ImapPeer, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
