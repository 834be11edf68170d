#pragma once
// Cyrus JMAP with its SMTP relay on 127.0.0.1, started by the project's peer
// scripts, and small helpers around the JMAP client's handle and results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/https_peers.h"
#include "security/reaper.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "sync/jmap_shim.h"

namespace jmap_test {

// A user id with "@", so that Cyrus gives it an identity with that email.
inline constexpr const char* kUser = "test@example.org";
// Distinct enough to be searched for in everything a run prints.
inline constexpr const char* kPass = "pw-Zq8vK1-never-shown";

// Cyrus (with its relay) in `dir`, stopped with stop.sh.
class Cyrus {
 public:
  Cyrus(const std::string& dir, const std::string& tls_dir)
      : peer_("cyrus-jmap.sh", dir,
              {{"PEER_TLS_DIR", tls_dir},
               {"PEER_JMAP_USER", kUser},
               {"PEER_JMAP_PASS", kPass},
               {"PEER_JMAP_EXTRAS", "0"}}) {}

  bool running() const { return peer_.values().count("PEER_JMAP_PORT") > 0; }
  // The server as a user types it: the session comes from /.well-known/jmap.
  std::string server() const { return "127.0.0.1:" + peer_.values().at("PEER_JMAP_PORT"); }
  std::string value(const std::string& key) const { return peer_.values().at(key); }

 private:
  security_test::Peer peer_;
};

// One Cyrus with its own CA for a whole test program, stopped at its exit.
struct World {
  test_support::TempDir dir;
  std::unique_ptr<Cyrus> cyrus;
  std::unique_ptr<test_support::ScopedEnv> ca_env;
};

inline void build(World& w) {
  security_test::after_exit(security_test::stop_command(w.dir / "jmap") + "; rm -rf " +
                            security_test::quoted(w.dir.path()));
  ASSERT_FALSE(security_test::start_peer("tls-ca.sh", w.dir / "tls").empty());
  w.cyrus = std::make_unique<Cyrus>(w.dir / "jmap", w.dir / "tls");
  ASSERT_TRUE(w.cyrus->running());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.cyrus->value("PEER_CA").c_str());
}

struct Close {
  void operator()(qh_jmap* jmap) const { qh_jmap_close(jmap); }
};
using Handle = std::unique_ptr<qh_jmap, Close>;

// A status buffer that shows whether anything was written to it.
struct Err {
  char text[512];
  Err() { std::fill(std::begin(text), std::end(text), '#'); }
  std::string str() const { return std::string(text, strnlen(text, sizeof text)); }
};

// A result text taken over and released; none for a null result.
inline std::optional<std::string> taken(char* result) {
  if (result == nullptr) return std::nullopt;
  std::string text(result);
  qh_jmap_free(result);
  return text;
}

inline Handle open(const std::string& server, const std::string& user, const std::string& secret, Err& err) {
  return Handle(qh_jmap_open(server.c_str(), user.c_str(), secret.c_str(), err.text, sizeof err.text));
}

// The JMAP answers of Cyrus's own API, for what the client must not be
// trusted to check itself; run by Debian's python3.
inline constexpr const char* kAdmin = R"PY(
import base64, json, ssl, sys, urllib.request
api, user, password, ca, command = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
auth = 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()
using = ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail']

def call(name, args):
    args['accountId'] = user
    body = json.dumps({'using': using, 'methodCalls': [[name, args, 'x']]}).encode()
    req = urllib.request.Request(api, body, {'Authorization': auth, 'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, context=ctx, timeout=300) as answer:
        return json.load(answer)['methodResponses'][0][1]

def box(name):
    return [b['id'] for b in call('Mailbox/get', {'ids': None})['list']
            if b['name'] == name or (name == 'INBOX' and b.get('role') == 'inbox')][0]

if command == 'bulk':  # bulk MAILBOX COUNT: emails with distinct times; their id lines, newest first
    target, count = box(sys.argv[6]), int(sys.argv[7])
    create, flags = {}, {}
    for i in range(count):
        keywords = {}
        if i % 3 == 0: keywords['$seen'] = True
        if i % 7 == 0: keywords['$flagged'] = True
        if i % 11 == 0: keywords['$answered'] = True
        create['k%d' % i] = {'mailboxIds': {target: True}, 'keywords': keywords,
                             'from': [{'email': 'bulk@example.org'}], 'subject': 'bulk %d' % i,
                             'receivedAt': '2024-01-01T%02d:%02d:%02dZ' % (i // 3600, i // 60 % 60, i % 60),
                             'bodyStructure': {'type': 'text/plain', 'partId': '1'},
                             'bodyValues': {'1': {'value': 'body %d\n' % i}}}
        flags['k%d' % i] = ''.join(l for l, k in (('F', '$flagged'), ('R', '$answered'), ('S', '$seen'))
                                   if keywords.get(k))
    created = {}
    keys = sorted(create)
    for start in range(0, count, 100):  # Cyrus answers a long request with 102 first
        made = call('Email/set', {'create': {k: create[k] for k in keys[start:start + 100]}})
        if made.get('notCreated'):
            sys.exit('not created: %s' % made['notCreated'])
        created.update(made['created'])
    for i in reversed(range(count)):
        print('%s\t%s' % (created['k%d' % i]['id'], flags['k%d' % i]))
elif command == 'destroy':  # destroy ID: another client deletes the email
    gone = call('Email/set', {'destroy': [sys.argv[6]]})
    if gone.get('notDestroyed'):
        sys.exit('not destroyed: %s' % gone['notDestroyed'])
elif command == 'subjects':  # subjects MAILBOX: the subjects of its emails, sorted
    ids = call('Email/query', {'filter': {'inMailbox': box(sys.argv[6])}})['ids']
    got = call('Email/get', {'ids': ids, 'properties': ['subject']})['list']
    print('\n'.join(sorted(e['subject'] for e in got)))
)PY";

// Runs a command of kAdmin against Cyrus; its output, or none when it failed.
inline std::optional<std::string> admin(const Cyrus& cyrus, const std::string& dir,
                                        const std::vector<std::string>& args) {
  std::string script = dir + "/jmap_admin.py";
  test_support::ScopedEnv none("PYTHONDONTWRITEBYTECODE", "1");
  if (test_support::read_file(script).empty()) std::ofstream(script) << kAdmin;
  std::vector<std::string> all = {script, cyrus.value("PEER_JMAP_API_URL"), kUser, kPass, cyrus.value("PEER_CA")};
  all.insert(all.end(), args.begin(), args.end());
  // Bulk fills make hundreds of messages, which Cyrus indexes as it goes.
  constexpr int kAdminSeconds = 900;
  test_support::HostRun run = test_support::run_program("/usr/bin/python3", all, "", {}, kAdminSeconds);
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return std::nullopt;
  return run.out;
}

}  // namespace jmap_test
