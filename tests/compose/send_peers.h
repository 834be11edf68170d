#pragma once
// The sending worker against real servers on 127.0.0.1: the project's SMTP
// sink, a scripted SMTP server for what the sink will not do (no STARTTLS,
// a transfer that stalls), message files for jobs, and a whole batch run
// through the worker's start and poll.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compose/mail_send.h"
#include "compose/private_mounts.h"
#include "security/https_peers.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "support/patience.h"

namespace send_test {

// Distinct enough to be searched for in everything a run prints.
inline constexpr const char* kUser = "sender";
// It holds a TAB: the account string keeps everything after its fourth TAB.
inline constexpr const char* kPass = "pw-Hk7q2x\tnever-shown";

// A throw-away CA in `tls_dir` that this process trusts as one of the
// system's (see private_mounts.h); peers started with it as PEER_TLS_DIR are
// trusted. why() says why not, for the tests to skip.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& tls_dir) {
    if (!private_mounts::own()) {
      why_ = private_mounts::kNoNamespace;
      return;
    }
    std::map<std::string, std::string> ca = security_test::start_peer("tls-ca.sh", tls_dir);
    if (ca.count("PEER_CA") == 0) {
      why_ = "tls-ca.sh failed";
      return;
    }
    trust_ = std::make_unique<private_mounts::Trust>(ca["PEER_CA"], tls_dir + "/bundle.crt");
    why_ = trust_->why();
  }
  const std::string& why() const { return why_; }

 private:
  std::string why_;
  std::unique_ptr<private_mounts::Trust> trust_;
};

// The tests of a program that sends over TLS run in a mount namespace of
// their own; this is its main().
inline int main_in_private_mounts(int argc, char** argv) {
  if (int status = private_mounts::rerun(argc, argv); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

class SmtpSink {
 public:
  SmtpSink(const std::string& dir, const std::string& tls_dir)
      : peer_("smtp-sink.sh", dir,
              {{"PEER_TLS_DIR", tls_dir}, {"PEER_SMTP_USER", kUser}, {"PEER_SMTP_PASS", kPass}}) {}

  bool running() const { return peer_.values().count("PEER_SMTP_PORT") > 0; }
  std::string value(const std::string& key) const { return peer_.values().at(key); }
  std::string received() const { return peer_.values().at("PEER_SMTP_RECEIVED"); }

 private:
  security_test::Peer peer_;
};

// A trusted CA and the SMTP sink in a temp directory of their own, started
// once for a suite of cases; skip() says why its cases cannot run (empty
// when they can).
class SinkWorld {
 public:
  SinkWorld() : trusted_(dir_ / "tls") {
    if (trusted_.why().empty()) sink_ = std::make_unique<SmtpSink>(dir_ / "sink", dir_ / "tls");
  }
  SinkWorld(const SinkWorld&) = delete;
  SinkWorld& operator=(const SinkWorld&) = delete;
  std::string skip() const {
    if (!trusted_.why().empty()) return trusted_.why();
    return sink_->running() ? std::string() : "the SMTP sink did not start";
  }
  const test_support::TempDir& dir() const { return dir_; }
  const SmtpSink& sink() const { return *sink_; }

 private:
  test_support::TempDir dir_;
  TrustedCa trusted_;
  std::unique_ptr<SmtpSink> sink_;
};

// The sink's envelope record on one line: "key": value pairs joined by ",".
inline std::string compact(const std::string& json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\n') {
      out += json[i];
      continue;
    }
    while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
  }
  return out;
}

// One stored message of a sink: its DATA bytes and its envelope record.
struct Received {
  std::string data;
  std::string json;
};

// The messages stored so far in a sink's directory, in arrival order; waits
// (bounded) until `count` have their envelope record.
inline std::vector<Received> received(const std::string& dir, std::size_t count) {
  std::vector<Received> got;
  for (int round = 0; round < 200; ++round) {
    got.clear();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      got.push_back({test_support::read_file(dir + "/" + name + ".eml"),
                     compact(test_support::read_file(dir + "/" + name + ".json"))});
    if (got.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// A scripted plain SMTP server: "plain" answers like a server without
// STARTTLS and takes the message; "stall" takes the DATA command, tells the
// test through a file that the data phase began, and then reads nothing, so
// that a large message stays in the middle of its upload.
// Every scripted server starts with this: arguments mode, port file and mark
// file; a listening socket `srv` whose port is in the port file; an end
// with the test process.
inline constexpr const char* kScriptedStart = R"PY(
import os, socket, sys, threading, time
mode, port_file, mark = sys.argv[1:4]

def leave_with_parent(parent=os.getppid()):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)

threading.Thread(target=leave_with_parent, daemon=True).start()
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(16)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + '.tmp', port_file)
)PY";

inline constexpr const char* kScripted = R"PY(
def serve(conn):
    f = conn.makefile('rb')
    conn.sendall(b'220 scripted ESMTP\r\n')
    while True:
        line = f.readline()
        if not line:
            return
        word = line[:4].upper()
        if word in (b'EHLO', b'HELO'):
            conn.sendall(b'250-scripted\r\n250 AUTH PLAIN\r\n')
        elif word == b'AUTH':
            conn.sendall(b'235 ok\r\n')
        elif word == b'DATA':
            conn.sendall(b'354 go on\r\n')
            if mode == 'stall':
                open(mark, 'w').close()
                while True:
                    time.sleep(0.5)
            while f.readline() not in (b'.\r\n', b''):
                pass
            conn.sendall(b'250 taken\r\n')
            open(mark, 'w').close()
        elif word == b'QUIT':
            conn.sendall(b'221 bye\r\n')
            return
        else:
            conn.sendall(b'250 ok\r\n')

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The scripted server as a child process, ended with the test. Another
// `program` may follow kScriptedStart.
class Scripted {
 public:
  Scripted(const std::string& dir, const std::string& mode, const char* program = kScripted)
      : mark_(dir + "/" + mode + ".mark") {
    std::string script = dir + "/scripted_smtp.py", port_file = dir + "/" + mode + ".port";
    std::ofstream(script) << kScriptedStart << program;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), port_file.c_str(), mark_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    test_support::wait_until([&] {
      std::string text = test_support::read_file(port_file);
      if (!text.empty()) port_ = std::stoi(text);
      return port_ != 0;
    });
  }
  ~Scripted() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;
  int port() const { return port_; }
  bool marked() const { return std::filesystem::exists(mark_); }

 private:
  std::string mark_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes a message file for a job and gives its job line.
inline std::string job(const std::string& dir, int id, const std::string& message) {
  std::string path = dir + "/job-" + std::to_string(id) + ".eml";
  std::ofstream(path, std::ios::binary) << message;
  return std::to_string(id) + "\t" + path + "\n";
}

inline std::string account(const std::string& server, int port, int kind, const std::string& user,
                           const std::string& password) {
  return server + "\t" + std::to_string(port) + "\t" + std::to_string(kind) + "\t" + user + "\t" + password;
}

// Polls of collect(), 10 ms apart when idle: ten minutes, only a guard
// against a batch that never ends. The engine bounds each message's
// exchange at 120 s, and on a busy machine an honest batch may take minutes.
inline constexpr int kCollectRounds = 60000;

// Collects every answer line of the batch under way (bounded in rounds).
inline std::vector<std::string> collect() {
  std::string pending;
  char buf[4096];
  for (int round = 0; round < kCollectRounds; ++round) {
    int more = 0;
    int n = mail_send::poll(buf, sizeof buf, &more);
    pending.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (more == 0) break;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return test_support::lines_of(pending);
}

// Hands a batch to the worker and collects its answer lines.
inline std::vector<std::string> run_batch(const std::string& account_text, const std::string& jobs) {
  mail_send::start(account_text.data(), static_cast<int>(account_text.size()), jobs.data(),
                   static_cast<int>(jobs.size()));
  return collect();
}

}  // namespace send_test
