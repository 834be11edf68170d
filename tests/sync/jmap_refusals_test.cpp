// The JMAP client's refusals: broken sessions and answers, redirects, the
// answer limit, tokens, certificate authorities, identities, and secrets
// kept out of everything a failing run prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "security/reaper.h"
#include "security/world_test.h"
#include "sync/big_answers.h"
#include "sync/jmap_peers.h"

namespace {

using jmap_test::Err;
using jmap_test::Handle;
using jmap_test::taken;

// libcurl's own texts for the failures the client passes on.
constexpr const char* kUnverified = "SSL peer certificate or SSH remote key was not OK";
// Expected when a redirect chain runs past the client's limit. The fake's /hop/N path redirects N
// times before it answers, and the cases show five redirects are followed while six give this
// text.
constexpr const char* kTooManyRedirects = "Number of redirects hit maximum amount";
// Expected when the client stops taking an answer's body. /big announces a Content-Length one byte
// past 268435456 (256 MiB), and this is the text the open reports for it.
constexpr const char* kWriteError = "Failed writing received data to disk/application";
// Expected when the file named by QUILLHERON_CA_FILE cannot be used, as for a path that does not
// exist.
constexpr const char* kBadCaFile = "Problem with the SSL CA cert (path? access rights?)";

// A scripted JMAP server, for answers Cyrus never gives: broken sessions and
// API answers, redirect chains and redirects to http, an answer past 256 MiB
// and one of exactly 256 MiB, a mailbox table with bad ids, cycles and
// slashes, and a "*@domain" identity (Cyrus 3.6 has one identity per user
// and no way to add another), and an import refused as "alreadyExists" of an
// email whose bytes it chooses (Cyrus says so only of the very same bytes).
// It logs each request line and each method call.
constexpr const char* kFakeJmap = R"PY(
import json
log_dir = os.path.dirname(port_file)
LIMIT = 268435456
lock = threading.Lock()

def note(name, text):
    with lock, open(os.path.join(log_dir, name), 'a') as f:
        f.write(text + '\n')

def session(api):
    return {'capabilities': {'urn:ietf:params:jmap:core': {'maxObjectsInGet': 1000},
                             'urn:ietf:params:jmap:mail': {}, 'urn:ietf:params:jmap:submission': {}},
            'primaryAccounts': {'urn:ietf:params:jmap:mail': 'acc'},
            'apiUrl': api, 'downloadUrl': '/download/{accountId}/{blobId}/{name}?accept={type}',
            'uploadUrl': '/upload/{accountId}/'}

BOXES = [
    {'id': 'in', 'name': 'Posteingang', 'role': 'inbox', 'isSubscribed': True},
    {'id': 'kid', 'name': 'Kid', 'parentId': 'in', 'isSubscribed': 'true'},
    {'id': 'sent1', 'name': 'Sent', 'role': 'sent', 'isSubscribed': True},
    {'id': 'bad id!', 'name': 'Bad id'},
    {'id': 'slash', 'name': 'a/b'},
    {'id': 'empty', 'name': ''},
    {'id': 'orphan', 'name': 'Orphan', 'parentId': 'gone'},
    {'id': 'c1', 'name': 'C1', 'parentId': 'c2'},
    {'id': 'c2', 'name': 'C2', 'parentId': 'c1'},
    {'id': 'under-slash', 'name': 'x', 'parentId': 'slash'},
    {'id': 'sent2', 'name': 'Sent too', 'role': 'sent'},
]

def method(name, args, call_id):
    note('calls.log', json.dumps([name, args, call_id], sort_keys=True))
    if name == 'Mailbox/get':
        return [name, {'list': BOXES}, call_id]
    if name == 'Identity/get':
        return [name, {'list': [{'id': 'exact', 'email': 'other@example.org'},
                                {'id': 'wild', 'email': '*@Example.ORG'}]}, call_id]
    if name == 'Email/import':
        return [name, {'created': {'m': {'id': 'E1'}}}, call_id]
    if name == 'EmailSubmission/set':
        if args['create']['s']['identityId'] == 'wild':
            return [name, {'created': {'s': {'id': 'S1'}}}, call_id]
        return [name, {'notCreated': {'s': {'type': 'forbiddenFrom', 'description': 'not\tallowed'}}}, call_id]
    return [name, {}, call_id]

# Session kinds whose imports the server calls duplicates of an email: of
# the bytes just uploaded (blob B1), or of another message (blob B9).
DUPLICATE_OF = {'dup-same': 'E8', 'dup-other': 'E9'}
BLOB_OF = {'E8': 'B1', 'E9': 'B9'}
blobs = {'B9': b'From: b@example.org\r\nMessage-ID: <same@example.org>\r\n\r\nanother message\r\n'}

def duplicate(kind, name, args, call_id):
    if name == 'Email/import':
        note('calls.log', json.dumps([name, args, call_id], sort_keys=True))
        return [name, {'notCreated': {'m': {'type': 'alreadyExists', 'existingId': DUPLICATE_OF[kind]}}}, call_id]
    if name == 'Email/get':
        note('calls.log', json.dumps([name, args, call_id], sort_keys=True))
        return [name, {'list': [{'id': i, 'blobId': BLOB_OF[i]} for i in args['ids'] if i in BLOB_OF]}, call_id]
    return method(name, args, call_id)

def api(kind, body):
    if kind in DUPLICATE_OF:
        return {'methodResponses': [duplicate(kind, *call) for call in json.loads(body)['methodCalls']]}
    if kind == 'not-jmap':
        return {'methodResponses': {'not': 'an array'}}
    if kind == 'error':
        return {'methodResponses': [['error', {'type': 'serverFail', 'description': 'broken\nbadly'}, 'm']]}
    return {'methodResponses': [method(*call) for call in json.loads(body)['methodCalls']]}

def ok(data, kind='application/json'):
    if not isinstance(data, bytes):
        data = json.dumps(data).encode()
    return head('200 OK', ['Content-Type: ' + kind, 'Content-Length: %d' % len(data)]) + data

def moved(to):
    return head('302 Found', ['Location: ' + to, 'Content-Length: 0'])

def answer(verb, path, body):
    if verb == 'POST' and '/api/' in path:
        return ok(api(path.rsplit('/', 1)[1], body))
    if verb == 'POST' and path.startswith('/upload/'):
        blobs['B1'] = body
        return ok({'blobId': 'B1'})
    if path.startswith('/download/acc/') and path.split('/')[3] in blobs:
        return ok(blobs[path.split('/')[3]], 'message/rfc822')
    if path.startswith('/session/'):
        return ok(session('api/' + path[9:]))  # relative to the session's own URL
    if path.startswith('/hop/'):
        left = int(path[5:])
        return moved('/hop/%d' % (left - 1)) if left > 0 else ok(session('/api/wild'))
    if path == '/to-http':
        return moved('http://127.0.0.1:%d/session/wild' % port)
    if path == '/http-api':
        return ok(session('http://127.0.0.1:%d/api/wild' % port))
    if path == '/no-account':
        s = session('/api/wild'); del s['primaryAccounts']
        return ok(s)
    if path == '/not-json':
        return ok(b'<html>not json</html>', 'text/html')
    return head('404 Not Found', ['Content-Length: 0'])

PIECE = b' ' * (1 << 20)

def send_exact(tls):
    # Sent piece by piece as it is made, so that on a busy machine the
    # answer starts at once instead of after building 256 MiB (twice).
    data = json.dumps(session('/api/wild')).encode()
    tls.sendall(head('200 OK', ['Content-Type: application/json', 'Content-Length: %d' % LIMIT]) + data)
    left = LIMIT - len(data)
    while left > 0:
        tls.sendall(PIECE[:min(left, len(PIECE))])
        left -= len(PIECE)

def serve(tls, request):
    note('requests.log', request.verb + ' ' + request.path)
    if request.path == '/big':  # one byte past the limit, sent in pieces
        tls.sendall(head('200 OK', ['Content-Length: %d' % (LIMIT + 1)]))
        piece = b'x' * (1 << 20)
        for _ in range(LIMIT >> 20):
            tls.sendall(piece)
        tls.sendall(b'x')
    elif request.path == '/exact':
        send_exact(tls)
    else:
        tls.sendall(answer(request.verb, request.path, request.body))

serve_each(serve)
)PY";

struct World {
  test_support::TempDir dir;
  // Each map holds the peer script's values, such as PEER_CERT, PEER_KEY and PEER_CA. other_ca is
  // a second authority, used where verification must fail.
  std::map<std::string, std::string> tls, other_ca;
  std::unique_ptr<jmap_test::Cyrus> cyrus;
  std::unique_ptr<security_test::ScriptedHttps> fake;
  // Points QUILLHERON_CA_FILE at the first authority's certificate, so an open verifies against it
  // unless a test sets the variable itself.
  std::unique_ptr<test_support::ScopedEnv> ca_env;
};

// Each step asserts before the next one runs, since later steps read earlier results, such as the
// certificate and key handed to the fake server.
void build(World& w) {
  // Registered before anything starts, so the stop command for the Cyrus directory and the removal
  // of the temporary directory are in place even when a step below fails.
  security_test::after_exit(security_test::stop_command(w.dir / "jmap") + "; rm -rf " +
                            security_test::quoted(w.dir.path()));
  // An empty map means the peer script gave no values.
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.other_ca = security_test::start_peer("tls-ca.sh", w.dir / "other-ca");
  ASSERT_FALSE(w.other_ca.empty());
  // Cyrus works from the tls directory; the CA cases below show its certificate is verified by
  // that directory's PEER_CA.
  w.cyrus = std::make_unique<jmap_test::Cyrus>(w.dir / "jmap", w.dir / "tls");
  ASSERT_TRUE(w.cyrus->running());
  // The fake runs kFakeJmap with the first authority's certificate and key, and writes its logs
  // beside its port file under fake.
  w.fake = std::make_unique<security_test::ScriptedHttps>(w.dir / "fake", w.tls.at("PEER_CERT"),
                                                          w.tls.at("PEER_KEY"), kFakeJmap);
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
}

// Fixture whose w is a World made by build.
class JmapRefusals : public security_test::WorldTest<World, build> {
 protected:
  // An https URL on the fake for a path; the path alone chooses the fake's answer.
  std::string fake(const std::string& path) const { return w.fake->url(path); }
  // One line per request, as verb and path. The file only grows, so checks search it or compare
  // its size with one taken earlier.
  std::string requests() const { return test_support::read_file(w.dir / "fake/requests.log"); }
  // Each method call the fake logged, as sorted-key JSON of name, arguments and call id.
  std::string calls() const { return test_support::read_file(w.dir / "fake/calls.log"); }
};

// The text of a failed open, or "opened".
std::string open_result(const std::string& server, const std::string& user = jmap_test::kUser,
                        const std::string& secret = jmap_test::kPass) {
  Err err;
  Handle jmap = jmap_test::open(server, user, secret, err);
  // A null handle means the open failed, and err then holds its text.
  return jmap ? "opened" : err.str();
}

TEST_F(JmapRefusals, SessionsThatCannotBeUsed) {
  std::string http_url = fake("/session/wild");
  // Swaps the leading "https" for "http", keeping host, port and path, so that the scheme is the
  // only fault.
  http_url.replace(0, 5, "http");
  struct Case {
    std::string server, result;
  };
  // /hop/5 redirects to /hop/4 and on down to /hop/0, which answers a session: five redirects, so
  // it opens, while /hop/6 needs six. /not-json gives the same text as /no-account, so an answer
  // that is not JSON counts as a session with no mail account.
  const Case cases[] = {
      {fake("/session/wild"), "opened"},
      {fake("/not-json"), "the server's session has no mail account"},
      {fake("/no-account"), "the server's session has no mail account"},
      {fake("/http-api"), "the server's API is not on https"},
      {fake("/to-http"), "only https is accepted"},
      {http_url, "only https is accepted"},
      {fake("/hop/5"), "opened"},
      {fake("/hop/6"), kTooManyRedirects},
      {fake("/nothing"), "the server answered 404"},
      // The answer limit: the whole limit is taken, one byte more is not.
      {fake("/exact"), "opened"},
      {fake("/big"), kWriteError},
  };
  {
    // Held only while the table runs; the wrong-password check against Cyrus below runs after it
    // ends.
    jmap_test::BigAnswers big_answers;
    for (const Case& c : cases) EXPECT_EQ(open_result(c.server), c.result) << c.server;
  }
  // Cyrus, not the fake, checks the password; a wrong one comes back as HTTP 401.
  EXPECT_EQ(open_result(w.cyrus->server(), jmap_test::kUser, "wrong"), "the server refused the login (401)");
}

// Both sessions open, and the fault shows only at the first API call, which list makes.
TEST_F(JmapRefusals, AnswersThatAreNotJmap) {
  struct Case {
    const char* session;
    const char* text;
  };
  // The error's description "broken\nbadly" comes back with its line end turned into a space.
  const Case cases[] = {{"/session/not-jmap", "the server's answer is not JMAP"},
                        {"/session/error", "serverFail: broken badly"}};
  for (const Case& c : cases) {
    Err err;
    // An empty user sends the secret as a token, and the fake checks no credentials.
    Handle jmap = jmap_test::open(fake(c.session), "", "token", err);
    ASSERT_TRUE(jmap) << err.str();
    // The call fails and leaves its text in err.text.
    EXPECT_FALSE(taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)));
    EXPECT_EQ(err.str(), c.text);
  }
  // The API URL was resolved against the session's own URL.
  EXPECT_NE(requests().find("POST /session/api/error\n"), std::string::npos) << requests();
}

// The fake's mailbox table mixes good and bad entries; only boxes with a full path of usable names
// reach the list.
TEST_F(JmapRefusals, MailboxesWithoutAPathAreLeftOut) {
  Err err;
  Handle jmap = jmap_test::open(fake("/session/wild"), "", "token", err);
  ASSERT_TRUE(jmap) << err.str();
  // Posteingang has role inbox and is shown as INBOX, with Kid under it. Left out: bad id!, a/b
  // and its child x, the empty name, Orphan (its parent is gone), and the C1/C2 cycle.
  EXPECT_EQ(taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text)),
            "/\t0\tINBOX\n/\t0\tINBOX/Kid\n/\t0\tSent\n/\t0\tSent too\n");
  // Kid's isSubscribed is the string "true" and Sent too has none, so only boxes with a boolean
  // true count as subscribed.
  EXPECT_EQ(taken(qh_jmap_lsub(jmap.get(), err.text, sizeof err.text)), "INBOX\nSent\n");
  // Two boxes have role sent; the first in the table, Sent, is the answer.
  EXPECT_EQ(taken(qh_jmap_role(jmap.get(), "sent")), "Sent");
  // No box has role trash, so the answer is empty.
  EXPECT_EQ(taken(qh_jmap_role(jmap.get(), "trash")), "");
  // Each name is one the server holds but not a path the list shows, so select refuses it.
  for (const char* unnamed : {"C1", "C1/C2", "Orphan", "a/b", "a/b/x", "Bad id", "Posteingang"}) {
    EXPECT_EQ(qh_jmap_select(jmap.get(), unnamed, err.text, sizeof err.text), 0) << unnamed;
    EXPECT_EQ(err.str(), std::string("no mailbox ") + unnamed + " on the server");
  }
}

TEST_F(JmapRefusals, SubmissionFindsItsIdentity) {
  Err err;
  Handle jmap = jmap_test::open(fake("/session/wild"), "", "token", err);
  ASSERT_TRUE(jmap) << err.str();
  std::string text = "Subject: x\r\n\r\nx\r\n";
  // No exact identity: the "*@domain" one, whatever the case.
  EXPECT_EQ(qh_jmap_submit(jmap.get(), "me@example.org", "<a@example.net>\r\n\r\nb@example.net", text.data(),
                           text.size(), err.text, sizeof err.text),
            1)
      << err.str();
  EXPECT_NE(calls().find("\"envelope\": {\"mailFrom\": {\"email\": \"me@example.org\"}, \"rcptTo\": [{\"email\": "
                         "\"a@example.net\"}, {\"email\": \"b@example.net\"}]}, \"identityId\": \"wild\""),
            std::string::npos)
      << calls();
  // The copy goes into sent1, the first box with role sent, marked $seen, from the uploaded blob
  // B1, with call id i.
  EXPECT_NE(calls().find("[\"Email/import\", {\"accountId\": \"acc\", \"emails\": {\"m\": {\"blobId\": \"B1\", "
                         "\"keywords\": {\"$seen\": true}, \"mailboxIds\": {\"sent1\": true}}}}, \"i\"]"),
            std::string::npos)
      << calls();
  // The fake accepted this submission, so the copy in Sent stays and no Email/set is made.
  EXPECT_EQ(calls().find("Email/set"), std::string::npos);

  EXPECT_EQ(qh_jmap_submit(jmap.get(), "me@elsewhere.org", "a@example.net", text.data(), text.size(), err.text,
                           sizeof err.text),
            0);
  // Neither identity's address or domain matches elsewhere.org.
  EXPECT_EQ(err.str(), "the server has no identity for me@elsewhere.org");

  // The exact identity comes first; the server refuses it here, and the
  // copy in Sent is destroyed.
  EXPECT_EQ(qh_jmap_submit(jmap.get(), "OTHER@example.org", "a@example.net", text.data(), text.size(), err.text,
                           sizeof err.text),
            0);
  // The fake refuses every identity but wild; its description "not\tallowed" has the tab turned
  // into a space.
  EXPECT_EQ(err.str(), "forbiddenFrom: not allowed");
  EXPECT_NE(calls().find("\"identityId\": \"exact\""), std::string::npos);
  // E1 is the id the fake gives each import, so this destroys the Sent copy made for the refused
  // submission, with call id f.
  EXPECT_NE(calls().find("[\"Email/set\", {\"accountId\": \"acc\", \"destroy\": [\"E1\"]}, \"f\"]"), std::string::npos)
      << calls();
}

// An import refused as a duplicate adds the existing email to the mailbox
// only when that email holds these very bytes; another message that the
// server takes for the same (its Message-ID, say) is not ours, and the
// upload fails so that the local copy is kept and tried again.
TEST_F(JmapRefusals, AnImportCalledADuplicateCountsOnlyForTheSameBytes) {
  struct Case {
    const char* kind;
    int appended;
    const char* failure;
  };
  // dup-same names E8, whose blob B1 is what the upload just stored; dup-other names E9, whose
  // blob B9 is a different message with the same Message-ID.
  const Case cases[] = {
      {"dup-same", 1, ""},
      {"dup-other", 0, "the server took this message for its email E9, which holds other bytes"},
  };
  // Its Message-ID matches B9's, so only the bytes tell the two apart.
  const std::string text = "From: a@example.org\r\nMessage-ID: <same@example.org>\r\n\r\nmine\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Err err;
    // The session path chooses which duplicate the fake claims.
    Handle jmap = jmap_test::open(fake(std::string("/session/") + c.kind), "", "token", err);
    ASSERT_TRUE(jmap) << err.str();
    // Loads the mailbox table, so INBOX can be mapped to the box id in.
    taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text));
    // Only calls made from here on, by the append below, are checked.
    std::size_t before = calls().size();
    EXPECT_EQ(qh_jmap_append(jmap.get(), "INBOX", 0, text.data(), text.size(), err.text, sizeof err.text), c.appended);
    if (c.appended == 0) {
      EXPECT_EQ(err.str(), c.failure);
    }
    std::string made = calls().substr(before);
    const std::string existing = c.appended == 1 ? "E8" : "E9";
    // Both cases fetch the existing email to learn its blob, whose bytes are then compared.
    EXPECT_NE(made.find("[\"Email/get\", {\"accountId\": \"acc\", \"ids\": [\"" + existing + "\"]"),
              std::string::npos)
        << made;
    // An update adds the existing email to INBOX only when its bytes match.
    EXPECT_EQ(made.find("\"update\": {\"" + existing + "\": {\"mailboxIds/in\": true}}") != std::string::npos,
              c.appended == 1)
        << made;
  }
}

// The limit is 500 characters: 501 is refused and 500 opens.
TEST_F(JmapRefusals, LongTokensAreRefusedBeforeAnyRequest) {
  // The log size before the open; the same size after shows the refused open sent no request.
  std::size_t before = requests().size();
  EXPECT_EQ(open_result(fake("/session/token"), "", std::string(501, 't')), "the token is too long");
  EXPECT_EQ(requests().size(), before) << "nothing was sent";
  EXPECT_EQ(open_result(fake("/session/token"), "", std::string(500, 't')), "opened");
  // Cyrus takes no bearer token.
  EXPECT_EQ(open_result(w.cyrus->server(), "", "token"), "the server refused the login (401)");
}

// QUILLHERON_CA_FILE decides which authority's certificate verifies Cyrus.
TEST_F(JmapRefusals, CertificateAuthorities) {
  struct Case {
    const char* what;
    std::string ca_file;
    std::string result;
  };
  const Case cases[] = {
      {"the server's CA", w.tls.at("PEER_CA"), "opened"},
      {"a CA that did not sign the certificate", w.other_ca.at("PEER_CA"),
       kUnverified},
      // Empty: libcurl's default trust, which does not know the test CA
      // (and is not an unreadable CA file).
      {"empty", "", kUnverified},
      {"a file that is not there", w.dir / "none.pem", kBadCaFile},
  };
  for (const Case& c : cases) {
    // Each case sets its own value for its pass of the loop.
    test_support::ScopedEnv ca("QUILLHERON_CA_FILE", c.ca_file.c_str());
    EXPECT_EQ(open_result(w.cyrus->server()), c.result) << c.what;
  }
  // With the variable unset, the open fails just as with the empty value.
  test_support::ScopedEnv unset("QUILLHERON_CA_FILE", nullptr);
  EXPECT_EQ(open_result(w.cyrus->server()), kUnverified);
}

// Run by SecretsStayOutOfEverythingPrinted in a child: failures with the
// password and tokens, each status text printed.
TEST_F(JmapRefusals, DISABLED_FailingRunPrintsItsTexts) {
  // Runs only as a child of SecretsStayOutOfEverythingPrinted. Each failure below is given the
  // password, as a password, as a token or inside one, and each text is printed for the parent to
  // check.
  std::string pass = jmap_test::kPass;
  auto print = [](const char* what, const std::string& text) { std::printf("%s: %s\n", what, text.c_str()); };
  print("wrong password", open_result(w.cyrus->server(), jmap_test::kUser, pass + "-wrong"));
  print("token", open_result(w.cyrus->server(), "", pass));
  // The password plus 500 characters is over the token limit.
  print("long token", open_result(fake("/session/wild"), "", pass + std::string(500, 'x')));
  print("to http", open_result(fake("/to-http"), jmap_test::kUser, pass));
  print("session error", open_result(fake("/not-json"), "", pass));
  {
    test_support::ScopedEnv ca("QUILLHERON_CA_FILE", w.other_ca.at("PEER_CA").c_str());
    print("other CA", open_result(w.cyrus->server(), jmap_test::kUser, pass));
  }
  Err err;
  Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, pass, err);
  // Without a Cyrus handle the remaining steps cannot run, so only the open's text is printed.
  if (!jmap) return print("open", err.str());
  qh_jmap* h = jmap.get();
  taken(qh_jmap_list(h, err.text, sizeof err.text));
  qh_jmap_select(h, "Missing", err.text, sizeof err.text);
  print("select", err.str());
  qh_jmap_create(h, "Nowhere/x", err.text, sizeof err.text);
  print("create", err.str());
  qh_jmap_submit(h, "nobody@example.org", "a@example.net", "x", 1, err.text, sizeof err.text);
  print("identity", err.str());
  qh_jmap_submit(h, jmap_test::kUser, "reject-me@example.net", "Subject: x\r\n\r\nx\r\n", 17, err.text,
                 sizeof err.text);
  print("refused", err.str());
  Err api_err;
  // The fake's error session opens, and list brings back its serverFail text.
  Handle broken = jmap_test::open(fake("/session/error"), "", pass, api_err);
  if (broken) taken(qh_jmap_list(broken.get(), api_err.text, sizeof api_err.text));
  print("api", api_err.str());
}

// Runs the disabled test in a new process of this same binary, then checks that its output holds
// the expected texts and never the password.
TEST_F(JmapRefusals, SecretsStayOutOfEverythingPrinted) {
  // Zeroed, then read into one byte less than its size, so the path keeps a closing NUL.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Only the disabled test runs in the child, which logs to child.log.
  test_support::HostRun run =
      test_support::run_program(self,
                                {"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=JmapRefusals.DISABLED_FailingRunPrintsItsTexts"},
                                "", {{"QUILLHERON_LOG", w.dir / "child.log"}}, 300);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // These show each failure reached the output in its expected form, so the search for the
  // password below covers real failure texts.
  for (const char* expected :
       {"wrong password: the server refused the login (401)", "token: the server refused the login (401)",
        "long token: the token is too long", "to http: only https is accepted",
        "identity: the server has no identity for nobody@example.org", "api: serverFail: broken badly"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in " << run.out;
  // stdout, stderr and the log together must not hold the password anywhere.
  std::string everything = run.out + run.err + test_support::read_file(w.dir / "child.log");
  EXPECT_EQ(everything.find(jmap_test::kPass), std::string::npos) << everything;
}

}  // namespace
