#pragma once
// Helpers for the address-book tests: running a request through the worker,
// a private books root and log, files of a book, and a scripted HTTPS server
// for the answers the real CardDAV server (Radicale) will not give.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "books/carddav_shim.h"
#include "books/mail_carddav.h"
#include "security/https_peers.h"
#include "security/reaper.h"
#include "support/patience.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "text/mail_log.h"

namespace books_test {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// How long collect() waits for a request to end: only a guard against one
// that never ends. Each exchange of a request may take the engine's 120 s,
// and on a busy machine a sync of a large book honestly takes minutes.
inline constexpr std::chrono::minutes kCollectLimit{10};

// Collects the worker's answer lines until its request ends (kCollectLimit
// at most).
inline std::vector<std::string> collect() {
  std::string pending;
  std::vector<char> buf(1 << 16);
  auto deadline = std::chrono::steady_clock::now() + kCollectLimit;
  for (int more = 1; more != 0 && std::chrono::steady_clock::now() < deadline;) {
    int n = mail_carddav::poll(buf.data(), static_cast<int>(buf.size()), &more);
    pending.append(buf.data(), static_cast<std::size_t>(n));
    if (n == 0 && more != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return test_support::lines_of(pending);
}

// Hands the request to the worker and collects its answer lines.
inline std::vector<std::string> run(const std::string& request) {
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  return collect();
}

// A request line of the worker.
inline std::string line(const std::string& kind, const std::string& book, const std::string& address,
                        const std::string& user, const std::string& key, const std::string& name,
                        const std::string& email, const std::string& password) {
  return kind + "\t" + book + "\t" + address + "\t" + user + "\t" + key + "\t" + name + "\t" + email + "\t" + password;
}

// File names of a directory, sorted.
inline std::vector<std::string> files_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The log's "dav: " lines without their time stamps.
inline std::vector<std::string> dav_log() {
  std::vector<std::string> out;
  for (const std::string& l : test_support::lines_of(read_file(mail_log::file_path()))) {
    std::size_t at = l.find("dav: ");
    if (at != std::string::npos) out.push_back(l.substr(at));
  }
  return out;
}

// The contact list of callback 46 as lines, sorted.
inline std::vector<std::string> listed(int cap = 1 << 20) {
  std::vector<char> buf(static_cast<std::size_t>(cap));
  int n = mail_carddav::list(0, buf.data(), cap);
  std::vector<std::string> lines =
      test_support::lines_of(std::string_view(buf.data(), static_cast<std::size_t>(n > 0 ? n : 0)));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A vCard's properties as "NAME;PARAMS:value" lines, unfolded, sorted: a
// card compared this way does not depend on the server's property order or
// line ends.
inline std::multiset<std::string> properties(const std::string& card) {
  std::string text;
  for (std::size_t i = 0; i < card.size(); ++i) {
    if (card[i] == '\r') continue;
    if (card[i] == '\n' && i + 1 < card.size() && (card[i + 1] == ' ' || card[i + 1] == '\t')) {
      ++i;
      continue;
    }
    text += card[i];
  }
  std::multiset<std::string> out;
  for (const std::string& l : test_support::lines_of(text)) {
    std::string name = l.substr(0, l.find_first_of(":;"));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!l.empty() && name != "PRODID" && name != "X-RADICALE-NAME") out.insert(name + l.substr(name.size()));
  }
  return out;
}

// How long the test's own curl may wait for the peer: more than the engine's
// own bound on one exchange (120 s), so that a busy machine (Radicale filling
// its cache of a large book) does not decide a verdict before the engine would.
inline constexpr int kCurlSeconds = 180;

// curl with `login` ("user:password") trusting `ca`: the status, and the
// answer body into *body when asked (kept in `scratch`). A non-empty `data`
// goes as a vCard.
inline int curl_as(const std::string& login, const std::string& ca, const std::string& scratch,
                   const std::string& method, const std::string& url, const std::string& data, std::string* body) {
  std::vector<std::string> args = {"-s", "-o", scratch, "-w", "%{http_code}", "--cacert", ca, "-u", login, "-X", method};
  if (!data.empty()) args.insert(args.end(), {"-H", "Content-Type: text/vcard; charset=utf-8", "--data-binary", data});
  args.push_back(url);
  test_support::HostRun r = test_support::run_program("/usr/bin/curl", args, "", {}, kCurlSeconds);
  if (body) *body = read_file(scratch);
  return std::atoi(r.out.c_str());
}

// The scripted server takes one request a connection, and its answers say
// so: on a busy machine a client would otherwise send its next request into
// a connection the server has already closed.
inline constexpr const char* kOneRequest = "Connection: close\r\n";

// An answer of the scripted server: status line, fields, body with its length.
inline std::string http(const std::string& status, const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 " + status + "\r\n" + fields + kOneRequest + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A 207 answer of responses "<d:response>...</d:response>".
inline std::string multistatus(const std::string& responses) {
  return http("207 Multi-Status",
              "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
              "xmlns:c=\"urn:ietf:params:xml:ns:carddav\">" +
                  responses + "</d:multistatus>",
              "Content-Type: application/xml; charset=utf-8\r\n");
}

inline std::string response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

inline constexpr const char* kScripted = R"PY(
root = os.path.dirname(port_file)
os.makedirs(root + '/requests', exist_ok=True)
os.makedirs(root + '/answers', exist_ok=True)
lock = threading.Lock()
count = [0]

def record(data):
    with lock:
        count[0] += 1
        name = root + '/requests/%04d' % count[0]
    with open(name + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(name + '.tmp', name)

def answer(method, depth, path, authorized):
    if path.startswith('/auth/') and not authorized:
        return head('401 Unauthorized', ['WWW-Authenticate: Basic realm="dav"', 'Content-Length: 0'])
    if path.startswith('/big/'):
        n = int(path[5:])
        return head('200 OK', ['Content-Length: %d' % n]) + b'x' * n
    if path == '/to-http':
        return head('302 Found', ['Location: http://127.0.0.1:%d/plain' % port, 'Content-Length: 0'])
    name = root + '/answers/' + (method + '-' + depth + path).replace('/', '_')
    if os.path.exists(name):
        with open(name, 'rb') as f:
            return f.read()
    if method == 'PUT':
        return head('201 Created', ['ETag: "made"', 'Content-Length: 0'])
    return head('404 Not Found', ['Content-Length: 0'])

def serve(tls, request):
    record(request.whole)
    if request.path.startswith('/stall') or '/stall/' in request.path:
        tls.sendall(head('200 OK', ['Content-Length: 100']) + b'x' * 10)
        time.sleep(600)
    if '/slow/' in request.path:
        time.sleep(0.3)
    if '/held/' in request.path:
        try:
            with open(root + '/held-until') as f:
                until = f.read()
        except OSError:
            until = ''
        for _ in range(1200):  # two minutes at most
            if not until or os.path.exists(until):
                break
            time.sleep(0.1)
        else:
            tls.sendall(head('503 hold expired', ['Content-Length: 0']))
            return
    fields = request.fields
    tls.sendall(answer(request.verb, fields.get('depth', 'x'), request.path, 'authorization' in fields))

serve_each(serve)
)PY";

// The scripted CardDAV server. Every request it takes is kept whole in
// requests/NNNN; its answers are the files of answers/ named METHOD-DEPTH/PATH
// with "/" as "_" (DEPTH "x" without a Depth header); a PUT without such a
// file gets 201. A path holding "/stall/" gets 10 of 100 bytes and then
// nothing; one holding "/slow/" is answered 0.3 s late; one holding "/held/"
// once the file hold_until() names exists (an order no machine's speed
// decides), or 503 after two minutes.
class Scripted {
 public:
  Scripted(const std::string& dir, const std::string& cert, const std::string& key)
      : dir_(dir), server_(dir, cert, key, kScripted) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  void answer(const std::string& method, const std::string& depth, const std::string& path,
              const std::string& bytes) const {
    std::string name = method + "-" + depth + path;
    std::replace(name.begin(), name.end(), '/', '_');
    write_file(dir_ + "/answers/" + name, bytes);
  }
  // "/held/" answers wait for `until` while the Hold lives.
  class Hold {
   public:
    explicit Hold(std::string file) : file_(std::move(file)) {}
    ~Hold() {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::string file_;
  };
  [[nodiscard]] Hold hold_until(const std::string& until) const {
    write_file(dir_ + "/held-until", until);
    return Hold(dir_ + "/held-until");
  }
  void forget_answers() const {
    std::filesystem::remove_all(dir_ + "/answers");
    std::filesystem::create_directories(dir_ + "/answers");
  }
  // The requests taken so far, oldest first; clear() forgets them.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const std::string& name : files_of(dir_ + "/requests"))
      if (name.find(".tmp") == std::string::npos) out.push_back(read_file(dir_ + "/requests/" + name));
    return out;
  }
  void clear() const {
    for (const std::string& name : files_of(dir_ + "/requests")) std::filesystem::remove(dir_ + "/requests/" + name);
  }

 private:
  std::string dir_;
  security_test::ScriptedHttps server_;
};

// The scripted server with its throw-away CA trusted and a log of its own,
// made once per test program.
struct ScriptedWorld {
  TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<Scripted> server;
  std::unique_ptr<ScopedEnv> ca, log;
};

// Cards at the size limit (16 MiB) check their size: on a machine busy with
// many tests their transfer alone can pass the bound on an exchange, so the
// bound is raised while one of these lives.
struct BigCards : test_support::ScopedBound<long> {
  static constexpr long kSeconds = 900;
  BigCards() : ScopedBound(&carddav_shim::set_exchange_seconds, kSeconds) {}
};

inline void build_scripted(ScriptedWorld& w) {
  security_test::after_exit("rm -rf " + security_test::quoted(w.dir.path()));
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.server = std::make_unique<Scripted>(w.dir / "scripted", w.tls.at("PEER_CERT"), w.tls.at("PEER_KEY"));
  w.ca = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  w.log = std::make_unique<ScopedEnv>("QUILLHERON_LOG", (w.dir / "log").c_str());
  mail_log::start();
}

// The request line of a raw request, and its head's field lines in order.
inline std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
inline std::vector<std::string> fields_of(const std::string& raw) {
  std::vector<std::string> out;
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    out.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end;
  }
  return out;
}
inline std::string body_of(const std::string& raw) {
  std::size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

}  // namespace books_test
