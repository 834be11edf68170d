// Folder renames against Cyrus IMAP, which drops the subscriptions of a
// renamed mailbox and of those below it with the rename (Dovecot keeps them
// under the old names): what Dovecot cannot show.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "security/https_peers.h"
#include "security/world_test.h"
#include "support/temp_dir.h"
#include "sync/imap_peers.h"
#include "sync/imap_shim.h"
#include "sync/visit_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kUser = "rename@example.org";
constexpr const char* kPass = "pw-rename-7Qx";

// Cyrus with its IMAP service, for the whole test program.
struct World {
  test_support::TempDir dir;
  std::unique_ptr<security_test::Peer> cyrus;
  std::unique_ptr<test_support::ScopedEnv> ca_env;
};

void build(World& w) {
  ASSERT_FALSE(security_test::start_peer("tls-ca.sh", w.dir / "tls").empty());
  w.cyrus = std::make_unique<security_test::Peer>(
      "cyrus-jmap.sh", w.dir / "cyrus",
      std::map<std::string, std::string>{
          {"PEER_TLS_DIR", w.dir / "tls"}, {"PEER_JMAP_USER", kUser}, {"PEER_JMAP_PASS", kPass}});
  ASSERT_TRUE(w.cyrus->values().count("PEER_JMAP_IMAPS_PORT")) << "Cyrus IMAP did not start";
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.cyrus->values().at("PEER_CA").c_str());
}

struct Close {
  void operator()(qh_imap* imap) const { qh_imap_close(imap); }
};

class CyrusRename : public security_test::WorldTest<World, build> {
 protected:
  void SetUp() override {
    security_test::WorldTest<World, build>::SetUp();
    imap_test::Err err;
    imap.reset(qh_imap_open("127.0.0.1", port(), 2, kUser, kPass, err.text, sizeof err.text));
    ASSERT_NE(imap, nullptr) << err.str();
  }
  int port() const { return std::stoi(w.cyrus->values().at("PEER_JMAP_IMAPS_PORT")); }
  std::string account_line() const {
    visit_test::Account a;
    a.personality = "Cy";
    a.server = "127.0.0.1";
    a.port = std::to_string(port());
    a.user = kUser;
    a.password = kPass;
    return a.line();
  }
  // A subscribed mailbox holding `count` messages.
  void mailbox(const std::string& name, int count) {
    imap_test::Err err;
    ASSERT_EQ(qh_imap_create(imap.get(), name.c_str(), err.text, sizeof err.text), 1) << err.str();
    ASSERT_EQ(qh_imap_subscribe(imap.get(), name.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
    for (int i = 1; i <= count; ++i) {
      std::string data = "From: a@example.org\r\nSubject: " + name + " " + std::to_string(i) + "\r\nMessage-ID: <" +
                         std::to_string(i) + "." + name + "@test>\r\n\r\nbody\r\n";
      ASSERT_EQ(qh_imap_append(imap.get(), name.c_str(), 0, data.data(), data.size(), err.text, sizeof err.text), 1)
          << err.str();
    }
  }
  std::set<std::string> subscribed() {
    imap_test::Err err;
    std::istringstream lines(imap_test::taken(qh_imap_lsub(imap.get(), err.text, sizeof err.text)));
    std::set<std::string> names;
    for (std::string name; std::getline(lines, name);) names.insert(name);
    return names;
  }
  std::string folder(const std::string& relative) const { return root.path() + "/Cy/" + relative; }

  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
  std::unique_ptr<qh_imap, Close> imap;
};

// A move of Z0 (with Z0/B) below P that the local tree cannot follow at
// once (a file stands where P's subfolders go, as a kill there leaves it):
// the server has made it and dropped the subscriptions. The next check
// finishes it with the subscriptions as they were before the move, and
// both folders keep their mail rather than becoming empty placeholders.
TEST_F(CyrusRename, AMoveFinishedAfterTheServerMadeItKeepsTheSubscriptionsItHadBefore) {
  mailbox("P", 0);
  mailbox("Z0", 3);
  mailbox("Z0/B", 2);
  Lines lines = visit_test::run(account_line());
  ASSERT_EQ(visit_test::names_in(folder("Z0/cur")).size(), 3u) << ::testing::PrintToString(lines);
  ASSERT_EQ(visit_test::names_in(folder("Z0.sbd/B/cur")).size(), 2u);
  std::ofstream(folder("P.sbd")) << "in the way";

  lines = visit_test::run("@MOVE\tZ0\tP\n" + account_line());
  ASSERT_TRUE(visit_test::any_starting(lines, "!\tfilesystem error: ")) << ::testing::PrintToString(lines);
  const std::set<std::string> now = subscribed();
  ASSERT_FALSE(now.count("P/Z0") || now.count("P/Z0/B") || now.count("Z0")) << "Cyrus kept a subscription";
  fs::remove(folder("P.sbd"));

  lines = visit_test::run(account_line());
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("P.sbd/Z0/cur")).size(), 3u);
  EXPECT_EQ(visit_test::names_in(folder("P.sbd/Z0.sbd/B/cur")).size(), 2u);
  for (const char* placeholder : {"P.sbd/Z0/.quillheron-unsubscribed", "P.sbd/Z0.sbd/B/.quillheron-unsubscribed"})
    EXPECT_FALSE(visit_test::exists(folder(placeholder))) << placeholder;
  const std::set<std::string> after = subscribed();
  EXPECT_TRUE(after.count("P/Z0") && after.count("P/Z0/B"));
  EXPECT_FALSE(visit_test::exists(folder(".quillheron-renaming")));
}

}  // namespace
