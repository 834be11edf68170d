/*
 * Tests the JMAP path of the sending worker, first against a scripted HTTPS server that refuses
 * every submission, then against a real Cyrus server whose relay delivers and whose Sent mailbox
 * receives a copy. Each case builds a tab-separated account string with send_test::account (kind 3
 * here), hands job lines to run_batch and compares the answer lines. An answer line is "+\tID" on
 * success and "-\tID\treason" on failure. The worker finds the peers' certificate authority
 * through QUILLHERON_CA_FILE, which each test sets before its first batch.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compose/send_peers.h"
#include "sync/jmap_peers.h"

namespace {

// A scripted JMAP server that refuses every submission with a reason that
// has no text, as a set refusal or as a method error: the path of the session
// URL chooses which.
constexpr const char* kRefusingJmap = R"PY(
import json

def session(api):
    return {'capabilities': {'urn:ietf:params:jmap:core': {}, 'urn:ietf:params:jmap:mail': {},
                             'urn:ietf:params:jmap:submission': {}},
            'primaryAccounts': {'urn:ietf:params:jmap:mail': 'acc'},
            'apiUrl': api, 'downloadUrl': '/download/{accountId}/{blobId}/{name}?accept={type}',
            'uploadUrl': '/upload/{accountId}/'}

def method(kind, name, args, call_id):
    if name == 'Mailbox/get':
        return [name, {'list': [{'id': 'sent1', 'name': 'Sent', 'role': 'sent'}]}, call_id]
    if name == 'Identity/get':
        return [name, {'list': [{'id': 'me', 'email': 'test@example.org'}]}, call_id]
    if name == 'Email/import':
        return [name, {'created': {'m': {'id': 'E1'}}}, call_id]
    if name == 'EmailSubmission/set':
        if kind == 'error':
            return ['error', {'type': ''}, call_id]
        return [name, {'notCreated': {'s': {'type': ''}}}, call_id]
    return [name, {}, call_id]

def ok(data):
    data = json.dumps(data).encode()
    return head('200 OK', ['Content-Type: application/json', 'Content-Length: %d' % len(data)]) + data

def serve(tls, request):
    path = request.path
    if request.verb == 'POST' and '/api/' in path:
        kind = path.rsplit('/', 1)[1]
        calls = json.loads(request.body)['methodCalls']
        tls.sendall(ok({'methodResponses': [method(kind, *call) for call in calls]}))
    elif request.verb == 'POST' and path.startswith('/upload/'):
        tls.sendall(ok({'blobId': 'B1'}))
    elif path.startswith('/session/'):
        tls.sendall(ok(session('/api/' + path[9:])))
    else:
        tls.sendall(head('404 Not Found', ['Content-Length: 0']))

serve_each(serve)
)PY";

// A refusal that comes without a text is still a refusal: the message must
// not be reported as sent.
TEST(SendJmap, RefusalsWithoutATextAreNotSuccesses) {
  test_support::TempDir dir;
  // An empty map means the CA script failed, and nothing below could connect, so the test stops
  // here.
  std::map<std::string, std::string> tls = security_test::start_peer("tls-ca.sh", dir / "tls");
  ASSERT_FALSE(tls.empty());
  security_test::ScriptedHttps fake(dir / "fake", tls.at("PEER_CERT"), tls.at("PEER_KEY"), kRefusingJmap);
  // Without this the worker could not verify the fake server's certificate, and both cases would
  // fail for a reason other than the refusal.
  test_support::ScopedEnv ca("QUILLHERON_CA_FILE", tls.at("PEER_CA").c_str());
  const std::string message = "From: test@example.org\nTo: bob@example.net\nSubject: refused\n\nbody\n";
  // The last path segment is copied into the apiUrl as /api/<kind>, and the server reads it back.
  // "error" answers EmailSubmission/set with a method error, and any other kind gives a notCreated
  // entry; both carry an empty type.
  for (const char* kind : {"not-created", "error"}) {
    std::string account = send_test::account(fake.url(std::string("/session/") + kind), 0, 3, "ann", "pw");
    // Both forms of refusal must give the same failure line for job 1.
    EXPECT_EQ(send_test::run_batch(account, send_test::job(dir.path(), 1, message)),
              (std::vector<std::string>{"-\t1\tthe JMAP server did not take the message"}))
        << kind;
  }
}

TEST(SendJmap, SubmissionDeliversThroughTheRelayAndFilesInSent) {
  test_support::TempDir dir;
  jmap_test::Cyrus cyrus(dir / "cyrus", dir / "tls");
  // Cyrus may be missing on the machine, which makes this a skip and not a failure.
  if (!cyrus.running()) GTEST_SKIP() << "Cyrus did not start";
  test_support::ScopedEnv ca("QUILLHERON_CA_FILE", cyrus.value("PEER_CA").c_str());
  // The Fcc private field, the Bcc line and the Message-ID let the checks below tell apart what
  // the relay received from what was filed.
  const std::string message =
      "X-QuillHeron-Fcc: /mail/Local/INBOX\nFrom: test@example.org\nTo: bob@example.net\nBcc: hidden@example.net\n"
      "Subject: through jmap\nMessage-ID: <1.quillheron@example.org>\n\nbody\n";
  std::string account = send_test::account(cyrus.server(), 0, 3, jmap_test::kUser, jmap_test::kPass);

  // A batch with no jobs answers nothing, even when the login works.
  EXPECT_TRUE(send_test::run_batch(account, "").empty());
  std::vector<std::string> lines = send_test::run_batch(account, send_test::job(dir.path(), 1, message));
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t1"}));

  // Waits for the relay's sink to hold the one envelope record.
  std::vector<send_test::Received> got = send_test::received(cyrus.value("PEER_SMTP_RECEIVED"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].json.find(R"("mail_from": "test@example.org")"), std::string::npos) << got[0].json;
  // The Bcc address is a recipient of the envelope even though its header is gone from the data.
  EXPECT_NE(got[0].json.find(R"("rcpt_tos": ["bob@example.net","hidden@example.net"])"), std::string::npos)
      << got[0].json;
  // The data reaches the relay with CR LF line ends.
  EXPECT_NE(got[0].data.find("Subject: through jmap\r\n"), std::string::npos);
  // The Bcc line, the hidden address and every X-QuillHeron field are stripped from what was sent.
  for (const char* hidden : {"Bcc", "hidden@", "X-QuillHeron"}) EXPECT_EQ(got[0].data.find(hidden), std::string::npos) << hidden;
  std::optional<std::string> sent = jmap_test::admin(cyrus, dir.path(), {"subjects", "Sent"});
  ASSERT_TRUE(sent.has_value());
  EXPECT_NE(sent->find("through jmap"), std::string::npos) << *sent;

  // A session refused at login: every job that was ready gets its text,
  // and an empty batch says nothing at all.
  std::string refused = send_test::account(cyrus.server(), 0, 3, jmap_test::kUser, "wrong-pass");
  EXPECT_TRUE(send_test::run_batch(refused, "").empty());
  // Job 3 names no file, so it fails on its own while jobs 2 and 4 share the login refusal.
  lines = send_test::run_batch(refused, send_test::job(dir.path(), 2, message) + "3\t\n" +
                                            send_test::job(dir.path(), 4, message));
  ASSERT_EQ(lines.size(), 3u);
  // The search starts at 2, past "-\t", so it finds the tab after the id: for "-\t2\tX" it returns
  // 3, and text is "\tX".
  std::string text = lines[0].substr(lines[0].find('\t', 2));
  // A size above 1 means there is a reason after the tab, not just the tab itself.
  EXPECT_GT(text.size(), 1u);
  EXPECT_EQ(lines[0], "-\t2" + text);
  EXPECT_EQ(lines[1], "-\t3\tcannot read the message");
  EXPECT_EQ(lines[2], "-\t4" + text);
  // The wrong password must not appear in any answer line.
  for (const std::string& line : lines) EXPECT_EQ(line.find("wrong-pass"), std::string::npos);
  // The count stays at the one message of the first batch, so the refused session delivered
  // nothing.
  EXPECT_EQ(send_test::received(cyrus.value("PEER_SMTP_RECEIVED"), 1).size(), 1u);
}

}  // namespace
