/*
 * Provides a fixture that runs each test once per Dovecot separator variant, against a world built
 * by `build` with a TLS peer and the CA file set in the environment. Each variant's server starts
 * on first use and stays in the world's map for later tests. SetUp opens an IMAP connection to it
 * and lends it to `link`. The helpers put messages on the server together with local copies named
 * as the copy pass names them, select mailboxes, write journal markers and replay journals,
 * returning the lines put into `channel`.
 */
#pragma once
// An IMAP account against a real Dovecot (with "/" or "." as separator) and
// a mail root of its own, for the steps of an account visit called directly
// with a qh::Channel.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "security/world_test.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "sync/imap_peers.h"
#include "sync/imap_shim.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"

namespace account_test {

namespace fs = std::filesystem;

struct Variant {
  const char* name;
  char separator;
  std::map<std::string, std::string> env;
};

// gtest calls this to name the parameter by the variant's name instead of printing its bytes.
inline void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

// Only the dot variant passes a separator to the server; the slash variant uses the server's
// defaults.
inline const Variant kVariants[] = {
    {"slash", '/', {}},
    {"dot", '.', {{"PEER_IMAP_SEPARATOR", "."}}},
};

struct World {
  test_support::TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<test_support::ScopedEnv> ca_env;
  std::map<std::string, std::unique_ptr<imap_test::Dovecot>> servers;
};

inline void build(World& w) {
  // An ASSERT here only returns from build; an empty map means the TLS peer did not start.
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
}

struct Close {
  void operator()(qh_imap* imap) const { qh_imap_close(imap); }
};
using Handle = std::unique_ptr<qh_imap, Close>;

// Every answer line put into the channel so far.
inline std::vector<std::string> lines(qh::Channel& channel) {
  // Passes 1u << 20 (1048576) to take and splits the text it returns at LF.
  return test_support::lines_of(channel.take(1u << 20).lines);
}

inline std::set<std::string> files(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty set instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// A doveadm command that takes no user (kick, reload).
inline void doveadm_plain(const imap_test::Dovecot& d, std::vector<std::string> args) {
  // The configuration goes before the caller's words: {"reload"} becomes {"-c", conf, "reload"},
  // with a 60-second limit.
  args.insert(args.begin(), {"-c", d.value("PEER_IMAP_CONF")});
  test_support::HostRun run = test_support::run_program("/usr/bin/doveadm", args, "", {}, 60);
  EXPECT_EQ(run.status, 0) << run.err;
}

inline void write(const std::string& path, const std::string& bytes) {
  // Parent directories are made first, so a marker can be written into a journal directory that
  // does not exist yet.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Account : public security_test::WorldTest<World, build>, public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    security_test::WorldTest<World, build>::SetUp();
    // A reference into the map, so a server made here is kept for later tests of the same variant.
    std::unique_ptr<imap_test::Dovecot>& server = w.servers[GetParam().name];
    if (!server) {
      std::map<std::string, std::string> env = GetParam().env;
      env["PEER_TLS_DIR"] = w.dir / "tls";
      server = std::make_unique<imap_test::Dovecot>(w.dir / GetParam().name, env);
    }
    ASSERT_TRUE(server->running());
    d = server.get();
    imap = open();
    ASSERT_NE(imap, nullptr);
    // `imap` is declared before `link` and so is destroyed after it, keeping this pointer valid
    // for link's whole life.
    link.imap = imap.get();
  }

  Handle open() const {
    imap_test::Err err;
    Handle handle(qh_imap_open("127.0.0.1", d->port(2), 2, d->value("PEER_IMAP_USER").c_str(),
                               d->value("PEER_IMAP_PASS").c_str(), err.text, sizeof err.text));
    EXPECT_NE(handle, nullptr) << err.str();
    return handle;
  }
  char sep() const { return GetParam().separator; }
  std::string name(const std::string& parent, const std::string& child) const { return parent + sep() + child; }
  // The local folder of a server mailbox, made with its cur, new and tmp.
  std::string folder(const std::string& mailbox) const {
    // The path comes from local_path with this variant's separator; the three subdirectories are
    // made if they are missing.
    std::string path = mail_imap::local_path(account_dir, mailbox, sep());
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
    return path;
  }
  static std::string message(int number) {
    std::string n = std::to_string(number);
    return "From: a@example.org\r\nSubject: message " + n + "\r\nMessage-ID: <" + n + "@peer>\r\n\r\nbody " + n +
           "\r\n";
  }
  // Puts message `number` on the server (made in `mailbox`) and its copy,
  // named as the copy pass names it, into the local folder; the copy's path.
  std::string held(const std::string& mailbox, int number, unsigned uid, const std::string& flags) {
    d->put(mailbox, sep(), number, message(number), flags);
    unsigned validity = select(mailbox);
    // For example, validity 7, uid 3 and flags "S" give cur/imap.7.3:2,S.
    std::string path = folder(mailbox) + "/cur/imap." + std::to_string(validity) + "." + std::to_string(uid) +
                       ":2," + flags;
    write(path, message(number));
    return path;
  }
  unsigned select(const std::string& mailbox) {
    imap_test::Err err;
    unsigned validity = 0, next = 0;
    // The test fails unless qh_imap_select returns 1; validity stays 0 when it does not.
    EXPECT_EQ(qh_imap_select(imap.get(), mailbox.c_str(), &validity, &next, err.text, sizeof err.text), 1)
        << err.str();
    return validity;
  }
  std::string list() const {
    imap_test::Err err;
    return imap_test::taken(qh_imap_list(imap.get(), err.text, sizeof err.text));
  }
  // Selects the mailbox and replays its folder's journal; the lines put.
  std::vector<std::string> flush(const std::string& mailbox, const std::string& trash = "Trash") {
    unsigned validity = select(mailbox);
    // The mailbox is selected first, so the journal is replayed with the current UIDVALIDITY.
    mail_imap::flush(link, channel, folder(mailbox), account_dir, mailbox, sep(), validity, trash);
    return lines(channel);
  }
  std::set<std::string> journal(const std::string& mailbox) const {
    return files(mail_imap::local_path(account_dir, mailbox, sep()) + std::string(mail_imap::pending_dir));
  }
  void mark(const std::string& mailbox, const std::string& marker, const std::string& content) const {
    write(mail_imap::local_path(account_dir, mailbox, sep()) + std::string(mail_imap::pending_dir) + "/" + marker,
          content);
  }

  // Members are made in declaration order: `root` exists before `mail_env` points at it and
  // `account_dir` is derived from it, and `mail_env` restores the variable before `root` is
  // removed.
  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
  std::string account_dir = root.path() + "/Acct";
  imap_test::Dovecot* d = nullptr;
  Handle imap;
  mail_imap::Link link;
  qh::Channel channel;
};

}  // namespace account_test
