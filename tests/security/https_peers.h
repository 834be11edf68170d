#pragma once
// HTTPS servers on 127.0.0.1 for the image fetch tests: the project's peer
// scripts' real file server, and a scripted server only for the answers a
// real one will not give (redirects to http or in a chain, a stalled body,
// broken replies, a body of unannounced size, 204, a certificate for another
// host).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "security/reaper.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "support/patience.h"

namespace security_test {

inline std::string peers_dir() {
  if (const char* dir = std::getenv("QH_PEERS_DIR")) return dir;
  return QH_SOURCE_DIR "/tests/peers";
}

// The KEY=VALUE lines a peer script prints.
inline std::map<std::string, std::string> peer_values(const std::string& out) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    std::string line = out.substr(start, lf - start);
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = lf + 1;
  }
  return values;
}

// How long a peer script may take: its own wait for the server to answer
// (two minutes) and the setup around it, on a busy machine.
inline constexpr int kPeerStartSeconds = 600;

// Runs a peer script on `dir`; its values, empty when it failed.
inline std::map<std::string, std::string> start_peer(const std::string& script, const std::string& dir,
                                                     const std::map<std::string, std::string>& env = {},
                                                     const std::vector<std::string>& users = {}) {
  std::vector<std::string> args = {peers_dir() + "/" + script, dir};
  args.insert(args.end(), users.begin(), users.end());
  test_support::HostRun started = test_support::run_program("/bin/bash", args, "", env, kPeerStartSeconds);
  EXPECT_EQ(started.status, 0) << script << ": " << started.err;
  if (started.status != 0) return {};
  return peer_values(started.out);
}

// The command that stops the peers started in `dir`.
inline std::string stop_command(const std::string& dir) {
  return "/bin/bash " + quoted(peers_dir() + "/stop.sh") + " " + quoted(dir);
}

// Servers a peer script started in `dir`. They are stopped when the object
// goes, which must come before the directory holding their pid records is
// removed (declare it after that directory), and, should this process die
// first, once it has ended.
class Peer {
 public:
  // `users` are extra USER:PASS arguments.
  Peer(const std::string& script, const std::string& dir, const std::map<std::string, std::string>& env = {},
       const std::vector<std::string>& users = {})
      : dir_(dir) {
    after_exit(stop_command(dir));
    values_ = start_peer(script, dir, env, users);
  }
  ~Peer() { test_support::run_program("/bin/sh", {"-c", stop_command(dir_)}, "", {}); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Its values, empty when it failed to start.
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::string dir_;
  std::map<std::string, std::string> values_;
};

// The peer scripts' static HTTPS file server.
class HttpsFiles {
 public:
  explicit HttpsFiles(const std::string& dir, const std::string& tls_dir)
      : dir_(dir), peer_("https-files.sh", dir, {{"PEER_TLS_DIR", tls_dir}}) {}

  bool running() const { return peer_.values().count("PEER_HTTPS_URL") > 0; }
  std::string url(const std::string& path) const { return peer_.values().at("PEER_HTTPS_URL") + path; }
  std::string root() const { return peer_.values().at("PEER_HTTPS_ROOT"); }
  std::string log() const { return test_support::read_file(dir_ + "/https-files.log"); }

 private:
  std::string dir_;
  Peer peer_;
};

// The start of every scripted server: a TLS listener on 127.0.0.1 whose port
// goes into a file, the head of an answer and the reading of a request.
inline constexpr const char* kScriptedStart = R"PY(
import os, socket, ssl, sys, threading, time
cert, key, port_file = sys.argv[1:4]

def leave_with_parent(parent=os.getppid()):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)

threading.Thread(target=leave_with_parent, daemon=True).start()
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(16)
port = srv.getsockname()[1]
with open(port_file + '.tmp', 'w') as f:
    f.write(str(port))
os.rename(port_file + '.tmp', port_file)

def head(status, fields=()):
    fields = list(fields) + ['Connection: close']
    return ('HTTP/1.1 %s\r\n' % status + ''.join(f + '\r\n' for f in fields) + '\r\n').encode()

# A request read whole: its verb, path and header fields (names in lower
# case), and its body as far as Content-Length says and the client sends.
class Request:
    def __init__(self, tls, head):
        top, _, self.body = head.partition(b'\r\n\r\n')
        lines = top.decode('latin-1').split('\r\n')
        self.verb, self.path = lines[0].split(' ')[:2]
        self.fields = {}
        for l in lines[1:]:
            k, _, v = l.partition(':')
            self.fields[k.strip().lower()] = v.strip()
        length = int(self.fields.get('content-length', '0'))
        while len(self.body) < length:
            chunk = tls.recv(65536)
            if not chunk:
                break
            self.body += chunk
        self.whole = top + b'\r\n\r\n' + self.body

def read_request(tls):
    head = b''
    while b'\r\n\r\n' not in head and len(head) < 65536:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        head += chunk
    return Request(tls, head)

# Calls handle(tls, request) for each connection in a thread of its own, then
# ends the TLS cleanly, so that only the HTTP answer can be broken.
def serve_each(handle):
    def one(conn):
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
            request = read_request(tls)
            if request is None:
                return
            handle(tls, request)
            tls.settimeout(2)
            tls.unwrap()
            tls.close()
        except Exception:
            pass
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()

)PY";

inline constexpr const char* kScriptedServer = R"PY(
def answer(path):
    if path.startswith('/hop/'):
        left = int(path[5:])
        if left > 0:
            return head('302 Found', ['Location: /hop/%d' % (left - 1), 'Content-Length: 0'])
        return head('200 OK', ['Content-Length: 7']) + b'arrived'
    if path == '/to-http':
        return head('302 Found', ['Location: http://127.0.0.1:%d/hop/0' % port, 'Content-Length: 0'])
    if path == '/no-content':
        return head('204 No Content')
    if path.startswith('/unsized/'):
        return head('200 OK') + b'x' * int(path[9:])
    if path == '/cut-short':
        return head('200 OK', ['Content-Length: 100']) + b'x' * 10
    if path == '/garbage':
        return b'garbage\r\n\r\n'
    return head('404 Not Found', ['Content-Length: 0'])

def serve(tls, request):
    if request.path == '/stall':
        tls.sendall(head('200 OK', ['Content-Length: 100']) + b'x' * 10)
        time.sleep(600)
    tls.sendall(answer(request.path))

serve_each(serve)
)PY";

// The scripted server, run by /usr/bin/python3 and ended by its process id.
class ScriptedHttps {
 public:
  // `program` follows kScriptedStart in the server's script.
  ScriptedHttps(const std::string& dir, const std::string& cert, const std::string& key,
                const char* program = kScriptedServer) {
    std::filesystem::create_directories(dir);
    std::string script = dir + "/scripted_https.py", port_file = dir + "/port";
    std::ofstream(script) << kScriptedStart << program;
    std::string log = dir + "/scripted_https.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), port_file.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the port shows or Python has given up.
    test_support::wait_until([&] {
      std::string text = test_support::read_file(port_file);
      if (!text.empty()) port_ = std::atoi(text.c_str());
      if (port_ != 0 || pid_ <= 0) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
      pid_ = -1;  // reaped: its number is no longer ours to signal
      return true;
    });
    EXPECT_NE(port_, 0) << test_support::read_file(log);
  }
  ~ScriptedHttps() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ScriptedHttps(const ScriptedHttps&) = delete;
  ScriptedHttps& operator=(const ScriptedHttps&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace security_test
