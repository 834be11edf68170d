#pragma once
// One Dovecot account mirrored into a mail root of its own: the server,
// its account line and a look at the local folders.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/https_peers.h"
#include "support/temp_dir.h"
#include "sync/imap_peers.h"
#include "sync/mail_imap_visit.h"
#include "sync/visit_fixture.h"

namespace visit_test {

struct World {
  test_support::TempDir dir;
  std::unique_ptr<imap_test::Dovecot> dovecot;
  std::unique_ptr<test_support::ScopedEnv> ca_env, mail_env, home_env;
};

inline void build(World& w) {
  security_test::after_exit(security_test::stop_command(w.dir / "imap") + "; rm -rf " +
                            security_test::quoted(w.dir.path()));
  ASSERT_FALSE(security_test::start_peer("tls-ca.sh", w.dir / "tls").empty());
  w.dovecot = std::make_unique<imap_test::Dovecot>(w.dir / "imap",
                                                   std::map<std::string, std::string>{{"PEER_TLS_DIR", w.dir / "tls"}});
  ASSERT_TRUE(w.dovecot->running());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.dovecot->value("PEER_CA").c_str());
  w.mail_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_MAIL", (w.dir / "mail").c_str());
  w.home_env = std::make_unique<test_support::ScopedEnv>("HOME", (w.dir / "home").c_str());
}

// A server of its own for every test: each one changes its mailboxes.
class DovecotAccount : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(build(w)); }
  World w;

  imap_test::Dovecot& server() { return *w.dovecot; }
  Account account(unsigned window = 0) {
    Account a;
    a.server = "127.0.0.1";
    a.port = std::to_string(w.dovecot->port(2));
    a.window = window;
    a.user = w.dovecot->value("PEER_IMAP_USER");
    a.password = w.dovecot->value("PEER_IMAP_PASS");
    return a;
  }
  std::vector<std::string> check(const Account& a) { return run(a.line()); }
  std::string folder(const std::string& relative) { return w.dir / ("mail/acct/" + relative); }
  std::vector<std::string> cur(const std::string& relative) { return names_in(folder(relative) + "/cur"); }
  static std::string message(int number) {
    std::string n = std::to_string(number);
    return "From: a@example.org\r\nSubject: message " + n + "\r\nMessage-ID: <" + n + "@peer>\r\n\r\nbody " + n +
           "\r\n";
  }
  // Messages 1..count into the mailbox, every third one seen.
  void fill(const std::string& mailbox, int first, int last) {
    for (int i = first; i <= last; ++i) server().put(mailbox, '/', i, message(i), i % 3 == 0 ? "S" : "");
  }
  // The copy of one mailbox on its own, without the visit's journal replay
  // before it; its answer lines.
  std::vector<std::string> copy_only(const std::string& mailbox, unsigned window = 0) {
    imap_test::Err err;
    mail_imap::Link link;
    link.imap = qh_imap_open("127.0.0.1", server().port(2), 2, server().value("PEER_IMAP_USER").c_str(),
                             server().value("PEER_IMAP_PASS").c_str(), err.text, sizeof err.text);
    EXPECT_NE(link.imap, nullptr) << err.str();
    if (link.imap == nullptr) return {};
    qh::Channel channel;
    mail_imap::Mailbox box;
    box.personality = "acct";
    box.account_dir = w.dir / "mail/acct";
    box.name = mailbox;
    box.window = window;
    mail_imap::copy_mailbox(link, channel, box);
    qh_imap_close(link.imap);
    return lines_of(channel.take(1 << 20).lines);
  }
  unsigned validity(const std::string& mailbox) { return server().status(mailbox, "uidvalidity"); }
};

}  // namespace visit_test
