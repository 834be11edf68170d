// A JMAP account against servers that page their lists in odd ways or send
// answers built to exhaust memory: the check ends, fetches each email once,
// and stays within a stated peak of memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/https_peers.h"
#include "security/reaper.h"
#include "security/world_test.h"
#include "sync/big_answers.h"
#include "sync/visit_fixture.h"
#include "support/patience.h"

namespace {

namespace fs = std::filesystem;

// A scripted JMAP server, for what Cyrus never does: Cyrus pages exactly as
// asked, always honours the position, never repeats an id across pages, and
// answers with JSON of its own making. This one, by the kind named in the
// session's path:
// - pages: "short" gives fewer ids a page than the limit asked, "overlap"
//   starts each page one id early, "stuck" ignores the position; the kinds
//   ending in "-untold" never give a total;
// - "trickle" sends its answer to the email list a byte at a time;
// - lists that lie: "zero-total" says 0 beside its ids and stops there,
//   "stops" ends at 200 of the 250 its total gives, "ignores" serves the
//   first page whatever the position, and "endless" sends 25,000 new ids a
//   page (more than asked) beside a total of a billion;
// - "huge" lists an email whose size it claims is 300 MiB;
// - "escape" has an account id and a blob id that must be escaped in URLs;
// - "objects" answers Mailbox/get with 64 MiB of empty objects, "zeros" with
//   tiny values up to the answer limit, and "boxes" with 10,000 mailboxes
//   carrying every property Cyrus gives them (a slash in each name keeps them
//   from being copied).
// It logs each request line and each method call with its kind.
constexpr const char* kHostileJmap = R"PY(
import json
from urllib.parse import unquote
log_dir = os.path.dirname(port_file)
lock = threading.Lock()
LIMIT = 268435456
# A client that never stops paging is cut off here, so that it ends.
MAX_PAGES = 50

def note(name, text):
    with lock, open(os.path.join(log_dir, name), 'a') as f:
        f.write(text + '\n')

# kind: (emails in INBOX, maxObjectsInGet, how pages are cut, the most ids a page gives,
#        whether a total is given)
KINDS = {
    'short': (300, 500, 'short', 100, True),
    'short-untold': (30, 500, 'short', 10, False),
    'overlap': (25, 10, 'overlap', 10, True),
    'stuck': (25, 10, 'stuck', 10, True),
    'stuck-untold': (25, 10, 'stuck', 10, False),
    'huge': (1, 500, 'short', 500, True),
    'escape': (1, 500, 'short', 500, True),
    'objects': (0, 500, 'short', 500, True),
    'zeros': (0, 500, 'short', 500, True),
    'boxes': (0, 500, 'short', 500, True),
    'zero-total': (250, 500, 'short', 100, 0),
    'stops': (250, 500, 'stops', 100, True),
    'ignores': (250, 100, 'stuck', 100, True),
    'endless': (0, 500, 'endless', 25000, 10**9),
    'trickle': (1, 500, 'short', 500, True),
}
TRICKLE_SECONDS = 0.25  # between the bytes of a trickled answer
TRICKLE_BYTES = 2400    # ten minutes' worth, far beyond any test
ACCOUNTS = {'escape': 'a/b c%'}
BLOBS = {'escape': 'b/1?x#y'}
pages = {}
made = {}

def ids_of(kind):
    return ['E%03d' % n for n in reversed(range(KINDS[kind][0]))]

def blob_of(kind, email_id):
    return BLOBS.get(kind, 'B' + email_id[1:])

def page(kind, args):
    ids = ids_of(kind)
    _, _, cut, most, told = KINDS[kind]
    position, limit = args.get('position', 0), args.get('limit', len(ids))
    if cut == 'short':
        got = ids[position:position + min(limit, most)]
    elif cut == 'stops':
        got = ids[position:position + min(limit, most)] if position < 200 else []
    elif cut == 'endless':
        got = ['N%d' % n for n in range(position, position + most)]
    elif cut == 'overlap':
        start = max(0, position - 1)
        got = ids[start:start + limit]
    else:
        got = ids[:limit]
    result = {'ids': got, 'position': position}
    if told is not False and args.get('calculateTotal'):
        result['total'] = len(ids) if told is True else told
    return result

def email(kind, email_id):
    size = 300 << 20 if kind == 'huge' else 100
    return {'id': email_id, 'blobId': blob_of(kind, email_id), 'keywords': {}, 'size': size}

RIGHTS = ('mayReadItems', 'mayAddItems', 'mayRemoveItems', 'maySetSeen', 'maySetKeywords',
          'mayCreateChild', 'mayRename', 'mayDelete', 'maySubmit')

# The kinds whose Mailbox/get answer is one item repeated: the item, how
# many times. The answer is sent piece by piece as it is made, so that on a
# busy machine it starts at once instead of after building it whole.
REPEATED = {'objects': (b'{},', (64 << 20) // 3), 'zeros': (b'0,', (LIMIT - 1024) // 2)}
REPEATED_HEAD = b'{"methodResponses": [["Mailbox/get", {"list": ['
REPEATED_TAIL = {'objects': b'{}]}, "m"]]}', 'zeros': b'0]}, "m"]]}'}

def send_repeated(tls, kind):
    item, n = REPEATED[kind]
    tail = REPEATED_TAIL[kind]
    length = len(REPEATED_HEAD) + len(item) * n + len(tail)
    tls.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n' % length
                + REPEATED_HEAD)
    per_piece = (1 << 20) // len(item)
    piece = item * per_piece
    while n > 0:
        tls.sendall(piece if n >= per_piece else item * n)
        n -= per_piece
    tls.sendall(tail)

def mailboxes(kind):
    boxes = [{'id': 'in', 'name': 'Inbox', 'role': 'inbox', 'isSubscribed': True}]
    if kind == 'boxes':
        for n in range(10000):
            boxes.append({'id': 'M%d' % n, 'name': 'Box/%d' % n, 'parentId': None, 'role': None,
                          'sortOrder': n, 'totalEmails': 0, 'unreadEmails': 0, 'totalThreads': 0,
                          'unreadThreads': 0, 'myRights': {r: True for r in RIGHTS},
                          'isSubscribed': False, 'isSeenShared': False})
    return boxes

def api(kind, body):
    out, found = [], {}
    for name, args, call_id in json.loads(body)['methodCalls']:
        note('calls.log', kind + ' ' + json.dumps([name, args, call_id], sort_keys=True))
        if name == 'Mailbox/get':
            with lock:
                if kind not in made:
                    made[kind] = mailboxes(kind)
            out.append([name, {'list': made[kind]}, call_id])
        elif name == 'Email/query':
            with lock:
                pages[kind] = pages.get(kind, 0) + 1
                over = pages[kind] > MAX_PAGES
            if over:
                return {'methodResponses': [['error', {'type': 'serverFail', 'description': 'too many pages'},
                                             call_id]]}
            found[call_id] = page(kind, args)
            out.append([name, found[call_id], call_id])
        elif name == 'Email/get':
            ids = [] if kind == 'endless' else found[args['#ids']['resultOf']]['ids']
            out.append([name, {'list': [email(kind, i) for i in ids]}, call_id])
        else:
            out.append(['error', {'type': 'unknownMethod'}, call_id])
    return {'methodResponses': out}

def session(kind):
    return {'capabilities': {'urn:ietf:params:jmap:core': {'maxObjectsInGet': KINDS[kind][1]},
                             'urn:ietf:params:jmap:mail': {}},
            'primaryAccounts': {'urn:ietf:params:jmap:mail': ACCOUNTS.get(kind, kind)},
            'apiUrl': '/api/' + kind, 'downloadUrl': '/download/{accountId}/{blobId}/{name}?accept={type}',
            'uploadUrl': '/upload/{accountId}/'}

def download(path):
    parts = path.split('/')
    if len(parts) < 5:
        return None
    if path == '/download/a%2Fb%20c%25/b%2F1%3Fx%23y/message.eml?accept=message%2Frfc822':
        kind = 'escape'
    else:
        kind = unquote(parts[2])
    if kind not in KINDS:
        return None
    for email_id in ids_of(kind):
        if blob_of(kind, email_id) == unquote(parts[3]):
            return ('From: pager@example.org\r\nSubject: %s %s\r\n\r\nbody of %s\r\n'
                    % (kind, email_id, email_id)).encode()
    return None

def send(tls, status, data=b'', kind='application/json'):
    if not isinstance(data, bytes):
        data = json.dumps(data).encode()
    top = ('HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n' % (status, kind, len(data))).encode()
    if len(data) < (1 << 20):
        tls.sendall(top + data)  # one write, so that no delayed ACK holds the body back
    else:
        tls.sendall(top)  # not copied whole once more
        tls.sendall(data)

def serve(tls, request):
    note('requests.log', request.verb + ' ' + request.path)
    path = request.path
    if request.verb == 'POST' and path == '/api/trickle' and b'Email/query' in request.body:
        note('calls.log', 'trickle ["Email/query"')
        tls.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n'
                    % TRICKLE_BYTES)
        for _ in range(TRICKLE_BYTES):
            tls.sendall(b' ')
            time.sleep(TRICKLE_SECONDS)
    elif request.verb == 'POST' and path[5:] in REPEATED and b'Mailbox/get' in request.body:
        note('calls.log', path[5:] + ' ["Mailbox/get"')
        send_repeated(tls, path[5:])
    elif request.verb == 'POST' and path.startswith('/api/'):
        send(tls, '200 OK', api(path[5:], request.body))
    elif path.startswith('/session/') and path[9:] in KINDS:
        send(tls, '200 OK', session(path[9:]))
    elif path.startswith('/download/') and download(path) is not None:
        send(tls, '200 OK', download(path), 'message/rfc822')
    else:
        send(tls, '404 Not Found')

# The connection is kept for the next request: a new TLS handshake for each
# of hundreds of downloads would make the test slow.
def one(conn):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
        tls.settimeout(60)
        while True:
            request = read_request(tls)
            if request is None:
                break
            serve(tls, request)
        tls.close()
    except Exception:
        pass

while True:
    conn, _ = srv.accept()
    threading.Thread(target=one, args=(conn,), daemon=True).start()
)PY";

// The bound a check's peak memory stays under, in KiB: the whole answer
// (256 MiB), the most its parsed form may take (128 MiB) and 64 MiB for the
// engine and the test program around it.
constexpr long kPeakBoundKiB = (256 + 128 + 64) * 1024;
// The child's address space: a client that parses a hostile answer whole
// fails here instead of taking 5 GiB or more of the machine.
constexpr long kAddressSpaceKiB = 3L * 1024 * 1024;
// The child's whole time: a check of these kinds makes one large request,
// bounded as big answers are, and a few small ones; a busy machine must not
// decide the verdict before the engine's own bounds would.
constexpr int kCheckSeconds = static_cast<int>(jmap_test::kBigAnswerSeconds) + 300;

struct World {
  test_support::TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<security_test::ScriptedHttps> server;
  std::unique_ptr<test_support::ScopedEnv> ca_env, mail_env;
};

void build(World& w) {
  security_test::after_exit("rm -rf " + security_test::quoted(w.dir.path()));
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.server = std::make_unique<security_test::ScriptedHttps>(w.dir / "jmap", w.tls.at("PEER_CERT"),
                                                            w.tls.at("PEER_KEY"), kHostileJmap);
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  w.mail_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_MAIL", (w.dir / "mail").c_str());
}

class JmapHostile : public security_test::WorldTest<World, build> {
 protected:
  // The account line of the account whose server is of this kind.
  std::string account(const std::string& kind) const {
    visit_test::Account a;
    a.personality = kind;
    a.server = w.server->url("/session/" + kind);
    a.security = "3";
    a.password = "token";
    return a.line();
  }
  // One check of that account.
  std::vector<std::string> check(const std::string& kind) const { return visit_test::run(account(kind)); }
  std::string inbox(const std::string& kind) const { return w.dir / ("mail/" + kind + "/INBOX/cur"); }
  // The lines of a server log that begin with `prefix`.
  std::vector<std::string> logged(const std::string& log, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : test_support::lines_of(test_support::read_file(w.dir / ("jmap/" + log))))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

// RFC 8620 lets a server give fewer ids than asked; Cyrus always gives as
// many as asked and honours the position, so only a scripted server pages
// short, repeats ids or ignores the position.
TEST_F(JmapHostile, PagingEndsAtTheTotalOrAtAPageWithNothingNew) {
  struct Case {
    const char* kind;
    std::size_t mirrored, queries;
  };
  const Case cases[] = {
      {"short", 300, 3},        // 100 a page: the total ends the list, short pages do not
      {"short-untold", 30, 4},  // 10 a page and no total: the empty page after the last
      {"overlap", 25, 3},       // the id repeated at each page's start is fetched once
      {"stuck", 10, 2},         // the position ignored: the second page brings nothing new
      {"stuck-untold", 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string kind = c.kind;
    std::vector<std::string> lines = check(kind);
    EXPECT_EQ(visit_test::count_tag(lines, '!'), 0) << testing::PrintToString(lines);
    EXPECT_TRUE(visit_test::has(lines, "+\t" + kind + "\tINBOX\t" + std::to_string(c.mirrored)))
        << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(inbox(kind)).size(), c.mirrored);
    std::vector<std::string> queries = logged("calls.log", kind + " [\"Email/query\"");
    EXPECT_EQ(queries.size(), c.queries);
    for (const std::string& query : queries)
      EXPECT_NE(query.find("\"calculateTotal\": true"), std::string::npos) << query;
    std::vector<std::string> downloads = logged("requests.log", "GET /download/" + kind + "/");
    EXPECT_EQ(downloads.size(), c.mirrored) << "each email is fetched once";
    EXPECT_EQ(std::set<std::string>(downloads.begin(), downloads.end()).size(), downloads.size());
  }
}

// A list that does not end as a whole list ends (a total of 0 beside its
// ids, pages that stop short of the total, the position ignored) leaves
// every local copy in place: the emails it missed may well be on the
// server. Cyrus never lists so, hence the scripted server.
TEST_F(JmapHostile, AListThatLiesDeletesNoLocalCopy) {
  struct Case {
    const char* kind;
    std::size_t queries;
  };
  const Case cases[] = {{"zero-total", 1}, {"stops", 3}, {"ignores", 2}};
  constexpr int kEmails = 250;  // in each of these kinds' INBOX
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string kind = c.kind;
    fs::create_directories(inbox(kind));
    for (const char* sub : {"/../new", "/../tmp"}) fs::create_directories(inbox(kind) + sub);
    std::vector<std::string> local;
    for (int n = kEmails - 1; n >= 0; --n) {
      char name[32];
      std::snprintf(name, sizeof name, "jmap.E%03d:2,", n);
      local.push_back(name);
      std::ofstream(inbox(kind) + "/" + name) << "From: pager@example.org\r\n\r\nkept\r\n";
    }
    std::sort(local.begin(), local.end());
    std::vector<std::string> lines = check(kind);
    EXPECT_EQ(visit_test::count_tag(lines, '!'), 0) << testing::PrintToString(lines);
    EXPECT_TRUE(visit_test::has(lines, "+\t" + kind + "\tINBOX\t0")) << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(inbox(kind)), local);
    EXPECT_EQ(logged("calls.log", kind + " [\"Email/query\"").size(), c.queries);
  }
}

// A server that sends new ids at every page is cut off at a million ids
// with one line; what it listed is not taken for the whole mailbox.
TEST_F(JmapHostile, AnEndlessListIsCutAtItsBound) {
  std::vector<std::string> lines = check("endless");
  EXPECT_EQ(visit_test::count_tag(lines, '!'), 1) << testing::PrintToString(lines);
  EXPECT_TRUE(visit_test::has(lines, "!\tINBOX: the server listed more than 1000000 emails; the list was cut there"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(visit_test::has(lines, "+\tendless\tINBOX\t0")) << testing::PrintToString(lines);
  EXPECT_EQ(logged("calls.log", "endless [\"Email/query\"").size(), 40u);
}

// Cyrus answers at once, hence the scripted server: it sends its answer to
// the email list a byte every quarter of a second. The cancel at the
// engine's end ends that request at once, not at its two minutes.
TEST_F(JmapHostile, ACancelEndsATrickledAnswer) {
  const std::string request = account("trickle");
  mail_imap::start(request.data(), static_cast<int>(request.size()));
  test_support::wait_until([&] { return !logged("calls.log", "trickle [\"Email/query\"").empty(); });
  ASSERT_FALSE(logged("calls.log", "trickle [\"Email/query\"").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mail_imap::cancel();
  auto cancelled = std::chrono::steady_clock::now();
  std::vector<std::string> lines = visit_test::collect([](const std::string&) {});
  // Half the engine's own bound on the request (120 s): a guard against a
  // cancel that waits for it, which a busy machine does not trip.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(60));
  EXPECT_FALSE(visit_test::any_starting(lines, "+\ttrickle\tINBOX\t")) << testing::PrintToString(lines);
  EXPECT_TRUE(visit_test::names_in(inbox("trickle")).empty());
}

// Not downloaded at all, rather than cut off at the answer limit; one line a
// check, and the next check says it again. Scripted: the server only claims
// the size, where Cyrus would have to hold and send a 300 MiB message.
TEST_F(JmapHostile, AMessageOverTheLimitIsNotFetched) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> lines = check("huge");
    EXPECT_EQ(visit_test::count_tag(lines, '!'), 1) << testing::PrintToString(lines);
    EXPECT_TRUE(visit_test::has(
        lines, "!\tINBOX: the message has 314572800 bytes, more than the 268435456 a check fetches"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(visit_test::has(lines, "+\thuge\tINBOX\t0")) << testing::PrintToString(lines);
    EXPECT_TRUE(visit_test::names_in(inbox("huge")).empty());
  }
  EXPECT_TRUE(logged("requests.log", "GET /download/huge/").empty());
}

// Scripted: Cyrus's account ids are user names and its blob ids letters and
// digits, so nothing in them changes a URL's shape.
TEST_F(JmapHostile, AccountAndBlobIdsAreEscapedInTheDownloadUrl) {
  std::vector<std::string> lines = check("escape");
  EXPECT_EQ(visit_test::count_tag(lines, '!'), 0) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(inbox("escape")), std::vector<std::string>{"jmap.E000:2,"});
  EXPECT_EQ(logged("requests.log", "GET /download/a%2Fb%20c%25/b%2F1%3Fx%23y/message.eml?accept=message%2Frfc822")
                .size(),
            1u);
}

// The peak resident memory of this process so far, in KiB; -1 when unknown.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmHWM:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  return -1;
}

// Run by HostileAnswersStayWithinAMemoryBound in a child of its own, whose
// peak memory is this one check's: each line of the check, then the peak.
TEST_F(JmapHostile, DISABLED_OneCheck) {
  const char* kind = std::getenv("QH_TEST_KIND");
  ASSERT_NE(kind, nullptr);
  jmap_test::BigAnswers big_answers;
  for (const std::string& line : check(kind)) std::printf("line %s\n", line.c_str());
  std::printf("peak %ld\n", peak_kib());
}

// Scripted: Cyrus writes its answers itself and never sends such JSON.
TEST_F(JmapHostile, HostileAnswersStayWithinAMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an address space without a limit, and its peak is not the engine's";
#endif
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* kind;
    const char* line;
  };
  const Case cases[] = {
      {"objects", "!\tobjects: the server's answer is too large"},
      {"zeros", "!\tzeros: the server's answer is too large"},
      {"boxes", "+\tboxes\tINBOX\t0"},  // a large answer of a real shape is still read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    test_support::HostRun run = test_support::run_program(
        "/bin/sh",
        {"-c", "ulimit -v " + std::to_string(kAddressSpaceKiB) + " && exec \"$0\" \"$@\"", self,
         "--gtest_also_run_disabled_tests", "--gtest_filter=JmapHostile.DISABLED_OneCheck"},
        "", {{"QH_TEST_KIND", c.kind}}, kCheckSeconds);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines;
    long peak = -1;
    for (const std::string& line : run.lines()) {
      if (line.rfind("line ", 0) == 0) lines.push_back(line.substr(5));
      if (line.rfind("peak ", 0) == 0) peak = std::atol(line.c_str() + 5);
    }
    EXPECT_TRUE(visit_test::has(lines, c.line)) << testing::PrintToString(lines);
    EXPECT_GT(peak, 0) << run.out;
    EXPECT_LT(peak, kPeakBoundKiB);
    std::printf("peak memory of a check against \"%s\": %ld MiB\n", c.kind, peak / 1024);
  }
}

}  // namespace
