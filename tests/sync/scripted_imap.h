#pragma once
// The common part of the scripted IMAP servers that play what Dovecot will
// not do on demand. It follows the scripted servers' common start (a TLS
// listener, security/https_peers.h) and needs `log_file` set in front of it:
// a locked log of what the server saw, and the client's lines as bytes
// without their CR LF.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "security/https_peers.h"
#include "support/temp_dir.h"

namespace imap_test {

inline constexpr const char* kScriptedImapStart = R"PY(
lock = threading.Lock()

def log(text):
    with lock, open(log_file, 'a') as f:
        f.write(text + '\n')

# The UIDs of an IMAP UID set such as "1:3,7"; "*" is `top`.
def uid_set(text, top):
    found = set()
    for part in text.split(','):
        first, _, last = part.partition(':')
        first = top if first == '*' else int(first)
        last = first if not last else (top if last == '*' else int(last))
        found.update(range(min(first, last), max(first, last) + 1))
    return found

def lines(conn):
    data = b''
    while True:
        while b'\r\n' not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        line, data = data.split(b'\r\n', 1)
        yield line

# The client's commands: tag, command, its words and the first of them in
# upper case; each is logged, a LOGIN without its arguments.
def commands(conn, number):
    for line in lines(conn):
        tag, _, command = line.decode().partition(' ')
        words = command.split(' ')
        word = words[0].upper()
        log('%d %s' % (number, 'LOGIN' if word == 'LOGIN' else command))
        yield tag, command, words, word
)PY";

// The end of every scripted IMAP server: each connection served by its own
// thread through `serve(conn, number)`, numbered from 1.
inline constexpr const char* kScriptedImapAccept = R"PY(
number = 0
while True:
    conn, _ = srv.accept()
    number += 1
    threading.Thread(target=serve, args=(conn, number), daemon=True).start()
)PY";

// serve(conn, number) for a server whose every connection is TLS from the
// start and played by `session(conn, number)`; each is bounded to two
// minutes.
inline constexpr const char* kScriptedImapTlsServe = R"PY(
def serve(conn, number):
    try:
        conn.settimeout(120)
        conn = ctx.wrap_socket(conn, server_side=True)
        session(conn, number)
    except Exception as e:
        log('error %r' % e)
    finally:
        conn.close()
)PY";

// A scripted IMAP server over TLS that reads its state from `state_file` (JSON
// the test writes) and logs to `log_file`, trusted through a CA of its own.
struct ScriptedWorld {
  test_support::TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<test_support::ScopedEnv> ca_env;
  std::unique_ptr<security_test::ScriptedHttps> server;
  std::string state_file, log_file;

  int port() const { return std::atoi(server->url("").substr(std::strlen("https://127.0.0.1:")).c_str()); }
};

// Starts the server of `w` with `session` (Python, between
// kScriptedImapStart and kScriptedImapTlsServe) and the state `state`.
inline void start_scripted(ScriptedWorld& w, const char* session, const std::string& state) {
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  w.state_file = w.dir / "state.json";
  w.log_file = w.dir / "server.log";
  std::ofstream(w.state_file) << state;
  std::string program = "state_file = '" + w.state_file + "'\nlog_file = '" + w.log_file + "'\n" +
                        kScriptedImapStart + session + kScriptedImapTlsServe + kScriptedImapAccept;
  w.server = std::make_unique<security_test::ScriptedHttps>(w.dir / "imap", w.tls.at("PEER_CERT"),
                                                            w.tls.at("PEER_KEY"), program.c_str());
}

// `text` as a JSON string.
inline std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace imap_test
