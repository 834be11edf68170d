// The IMAP client's refusals: bad settings, wrong passwords, unreachable or
// untrusted servers, and servers that misbehave in ways Dovecot never does
// (bytes behind the STARTTLS answer, a stalled handshake, answers cut off,
// a server gone silent, odd LIST lines, a password echoed back), which a
// small scripted server on 127.0.0.1 plays.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libetpan/libetpan.h>

#include "security/world_test.h"
#include "support/temp_dir.h"
#include "sync/imap_peers.h"
#include "sync/imap_shim_internal.h"
#include "sync/short_read_wait.h"
#include "sync/scripted_imap.h"
#include "sync/imap_shim.h"
#include "support/patience.h"

namespace {

using imap_test::Dovecot;
using imap_test::Err;
using imap_test::taken;
using test_support::ScopedEnv;
using test_support::TempDir;

// Goes between kScriptedImapStart and kScriptedImapAccept; `mode` and
// `log_file` are set in front of it.
constexpr const char* kScriptedImap = R"PY(
def session(conn):
    conn.sendall(b'* OK scripted server ready\r\n')
    for line in lines(conn):
        tag, command = line.split(b' ', 1)
        word = command.split(b' ')[0].upper()
        if word == b'STARTTLS' and mode == 'inject':
            # the answer and, in the same packet, a line no TLS covers
            conn.sendall(tag + b' OK begin TLS\r\n* OK injected\r\n')
        elif word == b'LOGIN':
            if b'echo' in command.split(b' ')[1]:
                conn.sendall(tag + b' NO [AUTHENTICATIONFAILED] refused \x07bell\ttab ' + command + b'\r\n')
            else:
                conn.sendall(tag + b' OK logged in\r\n')
        elif word == b'SELECT':
            conn.sendall(b'* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 9] n\r\n' + tag +
                         b' OK [READ-WRITE] selected\r\n')
        elif word == b'FETCH':
            conn.sendall(b'* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 6 FL')
            return
        elif word == b'UID' and mode == 'silent':
            # Takes the command and never answers; logs what still comes.
            log('silent')
            for later in lines(conn):
                log('after silence: %r' % later)
            log('left by the client')
            return
        elif word == b'UID':
            conn.sendall(b'* 1 FETCH (UID 5 BODY[] {100}\r\nonly ten b')
            return
        elif word == b'LIST':
            conn.sendall(b'* LIST () "/" {10}\r\nevil\r\nname\r\n* LIST (\\NonExistent) "/" Gone\r\n'
                         b'* LIST (\\Noselect) "/" Parent\r\n* LIST () NIL Flat\r\n' + tag + b' OK listed\r\n')
        elif word == b'LOGOUT':
            conn.sendall(b'* BYE\r\n' + tag + b' OK bye\r\n')
            return
        else:
            conn.sendall(tag + b' BAD unknown\r\n')

def serve(conn, number):
    log('accepted %d' % number)
    try:
        if mode == 'close':
            return
        if mode == 'stall':
            if number > 1:
                return
            conn.settimeout(120)
            try:
                closed = conn.recv(65536) is not None and conn.recv(65536) == b''
            except socket.timeout:
                closed = False
            log('stalled connection closed by the client' if closed else 'stalled connection outlived')
            return
        if mode in ('session', 'silent'):
            conn = ctx.wrap_socket(conn, server_side=True)
        session(conn)
    except Exception as e:
        log('error %r' % e)
    finally:
        conn.close()

)PY";

// The scripted server in one of its modes, with a log of what it saw, its
// files in a directory of its own.
class ScriptedImap {
 public:
  // Members start in declaration order: dir_ first, then log_ built from it, then server_, so
  // program() sees the log path already set. The server gets the certificate and key of the peer
  // given as tls, and at() throws if either key is missing.
  ScriptedImap(const std::string& mode, const std::map<std::string, std::string>& tls)
      : log_(dir_ / "server.log"),
        server_(dir_.path(), tls.at("PEER_CERT"), tls.at("PEER_KEY"),
                program(mode, log_).c_str()) {}

  // The port is read back from the helper's URL: the fixed prefix is cut off and atoi stops at the
  // first non-digit, so this holds only while url() starts with exactly that prefix.
  int port() const { return std::atoi(server_.url("").substr(std::strlen("https://127.0.0.1:")).c_str()); }
  // The server's log once it holds `lines` lines: it writes from its own
  // threads, a moment after the client has moved on.
  std::string log(std::size_t lines) const {
    std::string text;
    // Polls by rereading the whole file; only complete lines, those ending in a newline, count
    // toward lines.
    test_support::wait_until([&] {
      text = test_support::read_file(log_);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }

 private:
  static std::string program(const std::string& mode, const std::string& log) {
    // The Python program is its two settings, the helper's start, the session and serve functions
    // above, then the helper's accept part; mode and log are pasted inside single quotes as they
    // stand.
    return "mode = '" + mode + "'\nlog_file = '" + log + "'\n" + imap_test::kScriptedImapStart + kScriptedImap +
           imap_test::kScriptedImapAccept;
  }

  // Declared first, so it is made before log_ and server_ and destroyed after them, outliving the
  // server whose files it holds.
  TempDir dir_;
  std::string log_;
  security_test::ScriptedHttps server_;
};

// State built once by build and shared by the fixture's tests: two unrelated authorities, a
// Dovecot whose certificate comes from the first, and the client's trust setting pointed at that
// first one.
struct World {
  TempDir dir;
  std::map<std::string, std::string> tls, other_tls;
  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<ScopedEnv> ca_env;
};

// Each ASSERT returns from build at its first failure, leaving the later members empty.
void build(World& w) {
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  w.other_tls = security_test::start_peer("tls-ca.sh", w.dir / "other-tls");
  ASSERT_FALSE(w.tls.empty());
  ASSERT_FALSE(w.other_tls.empty());
  w.dovecot = std::make_unique<Dovecot>(w.dir / "imap", std::map<std::string, std::string>{{"PEER_TLS_DIR", w.dir / "tls"}});
  ASSERT_TRUE(w.dovecot->running());
  // Held in a unique_ptr so QUILLHERON_CA_FILE stays set for the World's whole life; tests that
  // change it do so with a narrower ScopedEnv of their own.
  w.ca_env = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
}

using ImapOpen = security_test::WorldTest<World, build>;

struct Opened {
  qh_imap* imap;
  std::string err;
};

// Security 1 goes with Dovecot's PEER_IMAP_PORT, which the STARTTLS tests use, and 2 with
// PEER_IMAPS_PORT. The error text is copied out of the local buffer before it goes.
Opened open(const char* host, int port, int security, const char* user, const char* password) {
  Err err;
  qh_imap* imap = qh_imap_open(host, port, security, user, password, err.text, sizeof err.text);
  return {imap, err.str()};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one past each hit, so overlapping matches count too.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A loopback port on which nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; closing the
  // socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The listener is non-blocking: had a refused mode connected, accept would return that connection
// instead of failing with EAGAIN.
TEST_F(ImapOpen, OnlyTlsSecurityModesAreTried) {
  // A listener that would see any connection attempt.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // 0, 3 and -1 all lie outside the two TLS modes, 1 and 2, and each must fail before any
  // connection is made.
  for (int security : {0, 3, -1}) {
    Opened o = open("127.0.0.1", ntohs(address.sin_port), security, "test", "test-pass");
    EXPECT_EQ(o.imap, nullptr);
    EXPECT_EQ(o.err, "IMAP needs TLS") << security;
  }
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

// Dovecot's log is shared with earlier tests, so failures are counted from before this open. After
// the wait, the count must have grown by exactly three, one per login attempt and never more.
TEST_F(ImapOpen, WrongPasswordIsTriedThreeTimes) {
  for (int security : {1, 2}) {
    SCOPED_TRACE(security);
    std::size_t before = count(w.dovecot->log(), "auth failed");
    Opened o = open("127.0.0.1", w.dovecot->port(security), security, "test", "wrong-pass");
    EXPECT_EQ(o.imap, nullptr);
    EXPECT_EQ(o.err.rfind("login failed (", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Authentication failed"), std::string::npos) << o.err;
    std::string log;
    test_support::wait_until([&] {
      log = w.dovecot->log();
      return count(log, "auth failed") >= before + 3;
    });
    EXPECT_EQ(count(log, "auth failed"), before + 3) << log;
  }
}

TEST_F(ImapOpen, UnreachableServersAreNamed) {
  ScriptedImap closing("close", w.tls);
  struct Case {
    const char* what;
    std::string host;
    int port;
    std::string starttls_err, tls_err;
  };
  // closing accepts each connection and shuts it at once, so STARTTLS fails waiting for the
  // greeting while IMAPS fails in the handshake. The other two cases never reach a server.
  const Case cases[] = {
      // An invalid name fails in the resolver without any DNS traffic.
      {"unknown host", "no-such-host..invalid", 143, "cannot connect to no-such-host..invalid",
       "cannot connect to no-such-host..invalid"},
      {"refused port", "127.0.0.1", closed_port(), "cannot connect to 127.0.0.1", "cannot connect to 127.0.0.1"},
      {"closed at once", "127.0.0.1", closing.port(), "the server did not greet us (", "TLS refused: "},
  };
  // Only the third case reaches the scripted server: two security modes times three attempts each
  // gives the six accepted lines awaited below.
  for (const Case& c : cases) {
    for (int security : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(security));
      Opened o = open(c.host.c_str(), c.port, security, "test", "test-pass");
      EXPECT_EQ(o.imap, nullptr);
      EXPECT_EQ(o.err.rfind(security == 1 ? c.starttls_err : c.tls_err, 0), 0u) << o.err;
    }
  }
  // Two opens of three attempts each.
  EXPECT_EQ(count(closing.log(6), "accepted "), 6u);
}

// Each bad trust setting fails on both Dovecot ports with the exact text. One open against the
// scripted server then adds exactly one accepted line, counted through connections: 1 after the
// first case and 2 after the second.
TEST_F(ImapOpen, ServerCertificateMustChainToTheTrustedAuthorities) {
  ScriptedImap scripted("session", w.tls);
  struct Case {
    const char* what;
    std::string ca_file;
    std::string err;
  };
  const Case cases[] = {
      {"empty setting", "", "no certificate authorities to trust"},
      {"another CA", w.other_tls.at("PEER_CA"), "TLS refused: Error in the certificate verification."},
  };
  std::size_t connections = 0;
  for (const Case& c : cases) {
    // Scoped to the loop body; the final open outside the loop relies on the World's own setting
    // being back.
    ScopedEnv ca("QUILLHERON_CA_FILE", c.ca_file.c_str());
    for (int security : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(security));
      Opened o = open("127.0.0.1", w.dovecot->port(security), security, "test", "test-pass");
      EXPECT_EQ(o.imap, nullptr);
      EXPECT_EQ(o.err, c.err);
    }
    // A certificate failure is not tried again.
    Opened o = open("127.0.0.1", scripted.port(), 2, "test", "test-pass");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(count(scripted.log(++connections), "accepted "), connections);
  }
  // The server is fine with the right authorities.
  Opened o = open("127.0.0.1", scripted.port(), 2, "test", "test-pass");
  EXPECT_NE(o.imap, nullptr) << o.err;
  qh_imap_close(o.imap);
}

// The scripted STARTTLS answer carries a second line in the same packet. The client must refuse it
// rather than start TLS, and the log shows that the open tried three connections.
TEST_F(ImapOpen, BytesBehindTheStartTlsAnswerAreRefused) {
  ScriptedImap injecting("inject", w.tls);
  Opened o = open("127.0.0.1", injecting.port(), 1, "test", "test-pass");
  EXPECT_EQ(o.imap, nullptr);
  EXPECT_EQ(o.err, "TLS refused: data sent before the handshake");
  EXPECT_EQ(count(injecting.log(3), "accepted "), 3u);
}

// Takes the handshake's 15 s once: only the first connection stalls.
TEST_F(ImapOpen, StalledHandshakeEnds) {
  // Only the first connection stalls, reading for up to 120 s; the client gives up and closes,
  // which the server sees as an empty read. Connections two and three are closed at once, so the
  // four lines awaited are three accepted lines and the stall's verdict.
  ScriptedImap stalling("stall", w.tls);
  Opened o = open("127.0.0.1", stalling.port(), 2, "test", "test-pass");
  EXPECT_EQ(o.imap, nullptr);
  EXPECT_EQ(o.err.rfind("TLS refused: ", 0), 0u) << o.err;
  std::string log = stalling.log(4);
  EXPECT_NE(log.find("stalled connection closed by the client"), std::string::npos) << log;
  EXPECT_EQ(count(log, "accepted "), 3u) << log;
}

// Each pass opens a fresh connection, since the scripted server closes it after a cut answer. Its
// SELECT reports UIDVALIDITY 7 and UIDNEXT 9; the message list stops inside a FETCH line, and the
// body's literal announces 100 bytes of which ten arrive.
TEST_F(ImapOpen, CutOffAnswersFail) {
  ScriptedImap scripted("session", w.tls);
  for (bool body : {false, true}) {
    SCOPED_TRACE(body ? "body" : "message list");
    Opened o = open("127.0.0.1", scripted.port(), 2, "test", "test-pass");
    ASSERT_NE(o.imap, nullptr) << o.err;
    Err err;
    unsigned validity = 0, next = 0;
    ASSERT_EQ(qh_imap_select(o.imap, "INBOX", &validity, &next, err.text, sizeof err.text), 1) << err.str();
    EXPECT_EQ(validity, 7u);
    EXPECT_EQ(next, 9u);
    std::size_t length = 1;
    std::string result = body ? taken(qh_imap_body(o.imap, 5, &length, err.text, sizeof err.text))
                              : taken(qh_imap_uids(o.imap, 0, err.text, sizeof err.text));
    EXPECT_EQ(result, "<null>");
    // Both cuts report MAILIMAP_ERROR_STREAM with the text "no answer".
    EXPECT_EQ(err.str(), "FETCH failed (" + std::to_string(MAILIMAP_ERROR_STREAM) + "): no answer");
    // The connection is gone: later calls fail without a crash.
    EXPECT_EQ(qh_imap_store(o.imap, 5, 1, err.text, sizeof err.text), 0);
    EXPECT_EQ(err.str().rfind("STORE failed (", 0), 0u) << err.str();
    qh_imap_close(o.imap);
  }
}

// The read that runs out ends the connection: every later call fails at
// once without a byte to the server, and closing sends no LOGOUT. The
// read-wait is shortened for the test.
TEST_F(ImapOpen, ASilentServerEndsTheConnectionAtTheFirstTimeout) {
  // ShortReadWait lasts for the test's scope. In silent mode the server answers up to SELECT, then
  // takes the UID command, never replies and logs any line that still comes.
  visit_test::ShortReadWait short_wait;
  ScriptedImap silent("silent", w.tls);
  Opened o = open("127.0.0.1", silent.port(), 2, "test", "test-pass");
  ASSERT_NE(o.imap, nullptr) << o.err;
  Err err;
  unsigned validity = 0, next = 0;
  ASSERT_EQ(qh_imap_select(o.imap, "INBOX", &validity, &next, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(qh_imap_alive(o.imap), 1);
  std::size_t length = 1;
  EXPECT_EQ(taken(qh_imap_body(o.imap, 5, &length, err.text, sizeof err.text)), "<null>");
  EXPECT_EQ(err.str().rfind("FETCH failed (", 0), 0u) << err.str();
  // The timed-out body fetch is what turns alive from 1 to 0.
  EXPECT_EQ(qh_imap_alive(o.imap), 0);
  EXPECT_EQ(qh_imap_store(o.imap, 5, 1, err.text, sizeof err.text), 0);
  // Every call after the timeout fails. The server's log must show no line after the silence, so
  // neither these calls nor the close sent anything.
  EXPECT_EQ(err.str(), "STORE failed (" + std::to_string(MAILIMAP_ERROR_STREAM) + "): no answer");
  EXPECT_EQ(taken(qh_imap_list(o.imap, err.text, sizeof err.text)), "<null>");
  EXPECT_EQ(qh_imap_select(o.imap, "INBOX", &validity, &next, err.text, sizeof err.text), 0);
  qh_imap_close(o.imap);
  // Three lines: accepted, silent, and left by the client, the last logged once the client's close
  // ends the connection.
  std::string log = silent.log(3);
  EXPECT_NE(log.find("left by the client"), std::string::npos) << log;
  EXPECT_EQ(log.find("after silence"), std::string::npos) << log;
}

// The literal name spans a line end and is dropped. The rest come as delimiter, tab, a digit, tab,
// name, with 1 for the \NonExistent and \Noselect entries and 0 for Flat, whose NIL delimiter
// reads as /.
TEST_F(ImapOpen, OddListLines) {
  ScriptedImap scripted("session", w.tls);
  Opened o = open("127.0.0.1", scripted.port(), 2, "test", "test-pass");
  ASSERT_NE(o.imap, nullptr) << o.err;
  Err err;
  // A name holding a line end would read as two lines: it is left out. No
  // delimiter reads as "/".
  EXPECT_EQ(taken(qh_imap_list(o.imap, err.text, sizeof err.text)), "/\t1\tGone\n/\t1\tParent\n/\t0\tFlat\n")
      << err.str();
  qh_imap_close(o.imap);
}

// The user name echo makes the scripted LOGIN refusal quote the whole command, password included.
// The two Dovecot opens fail on the password, and the last one on an untrusted certificate.
// Neither the error texts nor anything printed to stdout or stderr may hold the password.
TEST_F(ImapOpen, PasswordsNeverShow) {
  ScriptedImap echoing("session", w.tls);
  const std::string password = "Sekr1t-pass-4711";
  std::vector<std::string> texts;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Opened echoed = open("127.0.0.1", echoing.port(), 2, "echo", password.c_str());
  texts.push_back(echoed.err);
  for (int security : {1, 2})
    texts.push_back(open("127.0.0.1", w.dovecot->port(security), security, "test", password.c_str()).err);
  {
    ScopedEnv ca("QUILLHERON_CA_FILE", w.other_tls.at("PEER_CA").c_str());
    texts.push_back(open("127.0.0.1", w.dovecot->port(1), 1, "test", password.c_str()).err);
  }
  texts.push_back(testing::internal::GetCapturedStdout());
  texts.push_back(testing::internal::GetCapturedStderr());
  for (const std::string& text : texts) EXPECT_EQ(text.find(password), std::string::npos) << text;

  // The server's refusal quoted the password; the bell and the tab are blanks.
  EXPECT_EQ(echoed.imap, nullptr);
  EXPECT_EQ(echoed.err.rfind("login failed (", 0), 0u) << echoed.err;
  // The bell and the tab each became one space, which gives the two spaces after "refused", and
  // *** must stand somewhere in the text.
  EXPECT_NE(echoed.err.find("refused  bell tab "), std::string::npos) << echoed.err;
  EXPECT_NE(echoed.err.find("***"), std::string::npos) << echoed.err;
}

}  // namespace
