// Copying a JMAP mailbox from Cyrus: file names by email id, bodies as the
// server gives them, the message window without any UID rule, the arrival
// lines of INBOX and a copy cancelled half way.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "security/world_test.h"
#include "sync/jmap_peers.h"
#include "sync/visit_fixture.h"

namespace {

using jmap_test::Err;

struct World {
  test_support::TempDir dir;
  std::unique_ptr<jmap_test::Cyrus> cyrus;
  std::unique_ptr<test_support::ScopedEnv> ca_env, mail_env;
};

void build(World& w) {
  security_test::after_exit(security_test::stop_command(w.dir / "jmap") + "; rm -rf " +
                            security_test::quoted(w.dir.path()));
  ASSERT_FALSE(security_test::start_peer("tls-ca.sh", w.dir / "tls").empty());
  w.cyrus = std::make_unique<jmap_test::Cyrus>(w.dir / "jmap", w.dir / "tls");
  ASSERT_TRUE(w.cyrus->running());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.cyrus->value("PEER_CA").c_str());
  w.mail_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_MAIL", (w.dir / "mail").c_str());
}

class CyrusCopy : public security_test::WorldTest<World, build> {
 protected:
  visit_test::Account account(const std::string& personality) const {
    visit_test::Account a;
    a.personality = personality;
    a.server = w.cyrus->server();
    a.security = "3";
    a.user = jmap_test::kUser;
    a.password = jmap_test::kPass;
    return a;
  }
  std::string folder(const std::string& relative) const { return w.dir / ("mail/" + relative); }
  // Creates the mailboxes `made` and subscribes them and `kept`.
  void subscribed(const std::vector<std::string>& made, const std::vector<std::string>& kept) const {
    Err err;
    jmap_test::Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
    ASSERT_TRUE(jmap) << err.str();
    ASSERT_TRUE(jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
    for (const std::string& name : made)
      ASSERT_EQ(qh_jmap_create(jmap.get(), name.c_str(), err.text, sizeof err.text), 1) << err.str();
    for (const std::vector<std::string>* names : {&made, &kept})
      for (const std::string& name : *names)
        ASSERT_EQ(qh_jmap_subscribe(jmap.get(), name.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
  }
  // The server's bytes of one email of INBOX.
  std::string body_of(const std::string& id) const {
    Err err;
    jmap_test::Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
    if (!jmap) return "<no connection: " + err.str() + ">";
    // The client fetches only emails of the mailbox it has listed.
    if (!jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)) ||
        qh_jmap_select(jmap.get(), "INBOX", err.text, sizeof err.text) != 1 ||
        !jmap_test::taken(qh_jmap_ids(jmap.get(), 0, err.text, sizeof err.text)))
      return "<no INBOX: " + err.str() + ">";
    std::size_t length = 0;
    char* body = qh_jmap_body(jmap.get(), id.c_str(), &length, err.text, sizeof err.text);
    if (body == nullptr) return "<no body: " + err.str() + ">";
    std::string bytes(body, length);
    qh_jmap_free(body);
    return bytes;
  }
};

// The email id of a stored file's name.
std::string id_of(const std::string& name) { return name.substr(5, name.find(':') - 5); }

TEST_F(CyrusCopy, MirrorsByEmailIdWithinTheWindow) {
  ASSERT_NO_FATAL_FAILURE(subscribed({"Bulk"}, {}));
  std::optional<std::string> listed = jmap_test::admin(*w.cyrus, w.dir.path(), {"bulk", "Bulk", "25"});
  ASSERT_TRUE(listed);
  std::vector<std::string> all = visit_test::lines_of(*listed);  // newest first
  ASSERT_EQ(all.size(), 25u);

  visit_test::Account a;
  a.server = w.cyrus->server();
  a.security = "3";
  a.user = jmap_test::kUser;
  a.password = jmap_test::kPass;
  std::string bulk = w.dir / "mail/acct/Bulk/cur";
  auto expected = [&](std::size_t newest) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < newest; ++i) {
      std::size_t tab = all[i].find('\t');
      names.push_back("jmap." + all[i].substr(0, tab) + ":2," + all[i].substr(tab + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Step {
    unsigned window;
    std::size_t held;
  };
  // Narrowed again, the window lists the newest ten alone: the copies of
  // the older emails stay, since the list does not say which of them left.
  for (Step step : {Step{10, 10}, Step{0, 25}, Step{10, 25}}) {
    SCOPED_TRACE(step.window);
    a.window = step.window;
    std::vector<std::string> lines = visit_test::run(a.line());
    EXPECT_EQ(visit_test::names_in(bulk), expected(step.held));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("+\tacct\tBulk\t", 0) == 0; }),
              1);
  }
  Err err;
  jmap_test::Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
  ASSERT_TRUE(jmap) << err.str();
  ASSERT_TRUE(jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
  ASSERT_EQ(qh_jmap_select(jmap.get(), "Bulk", err.text, sizeof err.text), 1) << err.str();
  ASSERT_TRUE(jmap_test::taken(qh_jmap_ids(jmap.get(), 0, err.text, sizeof err.text)));
  for (const std::string& name : visit_test::names_in(bulk)) {
    std::string id = name.substr(5, name.find(':') - 5);
    std::size_t length = 0;
    char* body = qh_jmap_body(jmap.get(), id.c_str(), &length, err.text, sizeof err.text);
    ASSERT_NE(body, nullptr) << err.str();
    EXPECT_EQ(test_support::read_file(bulk + "/" + name), std::string(body, length)) << name;
    qh_jmap_free(body);
  }
}

// Every message stored in INBOX is announced by its base name and whether
// it was seen, after the line that announces the new folder; a check that
// stores nothing announces nothing.
TEST_F(CyrusCopy, NewInboxMailIsAnnouncedByItsEmailId) {
  ASSERT_TRUE(jmap_test::admin(*w.cyrus, w.dir.path(), {"bulk", "INBOX", "6"}));
  std::vector<std::string> lines = visit_test::run(account("arrivals").line());
  std::vector<std::string> stored = visit_test::names_in(folder("arrivals/INBOX/cur"));
  ASSERT_GE(stored.size(), 6u) << testing::PrintToString(lines);
  auto created = std::find(lines.begin(), lines.end(), "*\tINBOX");
  ASSERT_NE(created, lines.end());
  int unseen = 0;
  for (const std::string& name : stored) {
    bool seen = name.substr(name.find(":2,")).find('S') != std::string::npos;
    unseen += seen ? 0 : 1;
    std::string arrival = "~\tarrivals\tjmap." + id_of(name) + "\t" + (seen ? "1" : "0");
    auto at = std::find(lines.begin(), lines.end(), arrival);
    EXPECT_NE(at, lines.end()) << arrival;
    EXPECT_LT(created - lines.begin(), at - lines.begin()) << arrival;
  }
  EXPECT_EQ(visit_test::count_tag(lines, '~'), static_cast<int>(stored.size())) << "only INBOX mail is announced";
  EXPECT_TRUE(visit_test::has(lines, "+\tarrivals\tINBOX\t" + std::to_string(unseen)));

  lines = visit_test::run(account("arrivals").line());
  EXPECT_EQ(visit_test::count_tag(lines, '~'), 0);
  EXPECT_TRUE(visit_test::has(lines, "+\tarrivals\tINBOX\t0")) << testing::PrintToString(lines);
}

// A cancel during a JMAP copy ends it after the current message: the "+"
// line still comes and counts what was stored, every stored file is whole,
// nothing is pruned and the later account is not visited. The next check
// completes the copy and prunes.
TEST_F(CyrusCopy, ACancelledCopyStopsAfterTheCurrentMessage) {
  ASSERT_TRUE(jmap_test::admin(*w.cyrus, w.dir.path(), {"bulk", "INBOX", "200"}));
  std::filesystem::create_directories(folder("cancelled/Stale/cur"));
  std::string request = account("cancelled").line() + "\n" + account("later").line();
  std::vector<std::string> lines = visit_test::cancelled_at_first_arrival(request);
  ASSERT_TRUE(visit_test::count_tag(lines, '~') > 0) << "no message arrived before the end";
  int unseen = visit_test::unseen_arrivals(lines);
  EXPECT_TRUE(visit_test::has(lines, "+\tcancelled\tINBOX\t" + std::to_string(unseen)))
      << testing::PrintToString(lines);
  std::vector<std::string> stored = visit_test::names_in(folder("cancelled/INBOX/cur"));
  EXPECT_LT(stored.size(), 200u);
  EXPECT_EQ(static_cast<int>(stored.size()), visit_test::count_tag(lines, '~'));
  EXPECT_TRUE(visit_test::names_in(folder("cancelled/INBOX/tmp")).empty());
  for (const std::string& name : stored)
    EXPECT_EQ(test_support::read_file(folder("cancelled/INBOX/cur/") + name), body_of(id_of(name))) << name;
  EXPECT_TRUE(visit_test::exists(folder("cancelled/Stale")));
  EXPECT_EQ(visit_test::count_tag(lines, '-'), 0);
  EXPECT_FALSE(visit_test::exists(folder("later"))) << "the later account is not visited";

  lines = visit_test::run(account("cancelled").line());
  EXPECT_GE(visit_test::names_in(folder("cancelled/INBOX/cur")).size(), 200u);
  EXPECT_TRUE(visit_test::has(lines, "-\tcancelled\tStale")) << testing::PrintToString(lines);
}

// The mailbox with the junk role is scored like INBOX; other mailboxes are
// not.
TEST_F(CyrusCopy, NewMailOfTheJunkRoleIsScored) {
  test_support::ScopedEnv home("HOME", (w.dir / "home").c_str());
  ASSERT_TRUE(visit_test::train_junk(w.dir / "home"));
  ASSERT_NO_FATAL_FAILURE(subscribed({"Plain"}, {"Junk"}));
  for (const char* mailbox : {"Junk", "Plain"})
    ASSERT_TRUE(jmap_test::admin(*w.cyrus, w.dir.path(), {"bulk", mailbox, "1"}));
  visit_test::Account a = account("scored");
  a.threshold = 50;
  std::vector<std::string> lines = visit_test::run(a.line());
  struct Case {
    const char* mailbox;
    bool scored;
  };
  for (const Case c : {Case{"Junk", true}, Case{"Plain", false}}) {
    SCOPED_TRACE(c.mailbox);
    std::vector<std::string> stored = visit_test::names_in(folder(std::string("scored/") + c.mailbox + "/cur"));
    ASSERT_EQ(stored.size(), 1u) << testing::PrintToString(lines);
    std::string bytes = test_support::read_file(folder(std::string("scored/") + c.mailbox + "/cur/") + stored[0]);
    EXPECT_NE(bytes.find("body 0"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("X-Bogosity: ") != std::string::npos, c.scored) << bytes;
  }
}

}  // namespace
