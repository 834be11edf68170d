// Copying a JMAP mailbox from Cyrus: file names by email id, bodies as the
// server gives them, and the message window without any UID rule.

#include <gtest/gtest.h>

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

class CyrusCopy : public security_test::WorldTest<World, build> {};

TEST_F(CyrusCopy, MirrorsByEmailIdWithinTheWindow) {
  Err err;
  jmap_test::Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
  ASSERT_TRUE(jmap) << err.str();
  ASSERT_TRUE(jmap_test::taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
  ASSERT_EQ(qh_jmap_create(jmap.get(), "Bulk", err.text, sizeof err.text), 1) << err.str();
  ASSERT_EQ(qh_jmap_subscribe(jmap.get(), "Bulk", 1, err.text, sizeof err.text), 1) << err.str();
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
  for (Step step : {Step{10, 10}, Step{0, 25}, Step{10, 10}}) {
    SCOPED_TRACE(step.window);
    a.window = step.window;
    std::vector<std::string> lines = visit_test::run(a.line());
    EXPECT_EQ(visit_test::names_in(bulk), expected(step.held));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("+\tacct\tBulk\t", 0) == 0; }),
              1);
  }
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

}  // namespace
