// Mirroring a Dovecot account (INBOX of 10,000 messages and 20 subscribed
// folders of 500) into Maildir folders: the engine's first mirror and a
// check that finds nothing new, side by side with mbsync pulling the same
// account into a Maildir of its own, in rounds that alternate which of the
// two goes first (the first one meets Dovecot's caches cold). Dovecot comes
// from the project's peer scripts; its Maildir is filled directly.
//
//   sync_bench [INBOX] [FOLDERS] [PER_FOLDER] [ROUNDS]   (default 10000 20 500 3)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_peers.h"
#include "sync/mail_imap.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_peers::kPeers;

// Runs a program and waits for it; its standard output and exit status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  int pipe_fd[2];
  Ran ran;
  if (::pipe(pipe_fd) != 0) return ran;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buffer, sizeof buffer)) > 0;)
    ran.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string message(const std::string& folder, int n) {
  std::string text = "From: sender" + std::to_string(n % 97) + "@example.org\r\nTo: me@example.org\r\nSubject: " +
                     folder + " message " + std::to_string(n) + "\r\nMessage-ID: <" + folder + "." +
                     std::to_string(n) + "@bench>\r\n\r\n";
  for (int line = 0; line < 30; ++line) text += "A line of the body, number " + std::to_string(line) + " of it.\r\n";
  return text;
}

void fill(const std::string& dir, const std::string& folder, int count, uid_t uid, gid_t gid) {
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    fs::create_directories(dir + sub);
    if (::chown((dir + sub).c_str(), uid, gid) != 0) std::perror("chown");
  }
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/cur/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2," +
                       (i % 3 == 0 ? "S" : "");
    std::ofstream(path, std::ios::binary) << message(folder, i);
    if (::chown(path.c_str(), uid, gid) != 0) std::perror("chown");
  }
}

// One request through the worker, as the host drives it; its answer lines.
int mirror(const std::string& line) {
  mail_imap::start(line.data(), static_cast<int>(line.size()));
  std::vector<char> buffer(1 << 16);
  int lines = 0;
  for (int i = 0; i < 100'000'000; ++i) {
    int more = 0;
    int n = mail_imap::poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    for (int k = 0; k < n; ++k) lines += buffer[static_cast<std::size_t>(k)] == '\n';
    if (more == 0) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lines;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t files_below(const std::string& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && (it->path().parent_path().filename() == "cur" ||
                                  it->path().parent_path().filename() == "new"))
      ++count;
  return count;
}

// A "Vm...:" field of /proc/self/status in KiB; -1 when absent.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// One tool's first mirror and no-change check in one round.
struct Outcome {
  double first = 0, again = 0;
  std::size_t stored = 0;
  long peak_kib = -1;
  bool ran = false;
};

// The engine works on a thread of this process. Its peak is the process's
// high-water mark of resident memory from a reset just before its first
// mirror ("5" into clear_refs) to the end of its check; what the process
// held at the reset is reported beside it.
Outcome engine_round(const std::string& root, const std::string& line, long& held_kib) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  Outcome o;
  std::ofstream("/proc/self/clear_refs") << "5";
  held_kib = status_kib("VmRSS");
  auto start = Clock::now();
  mirror(line);
  o.first = seconds_since(start);
  start = Clock::now();
  mirror(line);
  o.again = seconds_since(start);
  o.peak_kib = status_kib("VmHWM");
  o.stored = files_below(root + "/bench");
  o.ran = true;
  return o;
}

// mbsync runs under GNU time, which reports mbsync's own peak.
Outcome mbsync_round(const std::string& dir, const std::map<std::string, std::string>& peer) {
  Outcome o;
  if (::access("/usr/bin/mbsync", X_OK) != 0) return o;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir + "/mail");
  std::ofstream(dir + "/rc") << "IMAPAccount bench\nHost localhost\nPort " << peer.at("PEER_IMAPS_PORT")
                             << "\nUser " << peer.at("PEER_IMAP_USER") << "\nPass " << peer.at("PEER_IMAP_PASS")
                             << "\nSSLType IMAPS\nCertificateFile " << peer.at("PEER_CA")
                             << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << dir
                             << "/mail/\nInbox " << dir << "/mail/INBOX\nSubFolders Verbatim\n\n"
                             << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
                             << "Sync Pull\nSyncState *\n";
  std::string peak_first = dir + "/peak-first", peak_again = dir + "/peak-again";
  auto start = Clock::now();
  Ran pulled = run(bench_peers::under_time({"/usr/bin/mbsync", "-q", "-c", dir + "/rc", "-a"}, peak_first));
  o.first = seconds_since(start);
  start = Clock::now();
  Ran again = run(bench_peers::under_time({"/usr/bin/mbsync", "-q", "-c", dir + "/rc", "-a"}, peak_again));
  o.again = seconds_since(start);
  o.stored = files_below(dir + "/mail");
  o.peak_kib = std::max(bench_peers::reported_peak_kib(peak_first), bench_peers::reported_peak_kib(peak_again));
  o.ran = pulled.status == 0 && again.status == 0;
  if (!o.ran) std::printf("mbsync failed (status %d, then %d)\n", pulled.status, again.status);
  return o;
}

void report(const char* who, const Outcome& o, long total) {
  std::printf("  %-7s first mirror %7.2f s, %6.0f messages/s (%zu stored); no-change check %6.3f s; "
              "peak memory %ld MiB\n",
              who, o.first, total / o.first, o.stored, o.again, o.peak_kib / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int inbox = argc > 1 ? std::atoi(argv[1]) : 10000;
  int folders = argc > 2 ? std::atoi(argv[2]) : 20;
  int per_folder = argc > 3 ? std::atoi(argv[3]) : 500;
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  char pattern[] = "/tmp/qh-sync-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;

  Ran tls = run({"/bin/bash", kPeers + "/tls-ca.sh", dir + "/tls"});
  Ran started = run({"/bin/bash", kPeers + "/dovecot-imap.sh", dir + "/imap"}, {{"PEER_TLS_DIR", dir + "/tls"}});
  std::map<std::string, std::string> peer = bench_peers::values_of(started.out);
  if (tls.status != 0 || started.status != 0 || peer.count("PEER_IMAPS_PORT") == 0) {
    std::printf("Dovecot did not start: nothing to measure\n");
    return 0;
  }
  auto uid = static_cast<uid_t>(std::atoi(peer["PEER_MAIL_UID"].c_str()));
  auto gid = static_cast<gid_t>(std::atoi(peer["PEER_MAIL_GID"].c_str()));
  std::string maildir = peer["PEER_IMAP_MAILDIR"];
  fill(maildir, "INBOX", inbox, uid, gid);
  for (int f = 0; f < folders; ++f) {
    std::string name = "F" + std::to_string(100 + f).substr(1);
    fill(maildir + "/." + name, name, per_folder, uid, gid);
    run({"/usr/bin/doveadm", "-c", peer["PEER_IMAP_CONF"], "mailbox", "subscribe", "-u", peer["PEER_IMAP_USER"], name});
  }
  // Dovecot indexes the new files once, before either client comes.
  run({"/usr/bin/doveadm", "-c", peer["PEER_IMAP_CONF"], "force-resync", "-u", peer["PEER_IMAP_USER"], "*"});
  long total = inbox + static_cast<long>(folders) * per_folder;

  ::setenv("QUILLHERON_MAIL", (dir + "/engine").c_str(), 1);
  ::setenv("QUILLHERON_CA_FILE", peer["PEER_CA"].c_str(), 1);
  std::string line = "bench\t127.0.0.1\t" + peer["PEER_IMAPS_PORT"] + "\t2\t0\t" + peer["PEER_IMAP_USER"] + "\t" +
                     peer["PEER_IMAP_PASS"];
  std::printf("%ld messages, %d rounds\n", total, rounds);
  std::vector<double> speed_ratios, check_ratios;
  for (int r = 0; r < rounds; ++r) {
    bool engine_first = r % 2 == 0;
    Outcome engine, mbsync;
    long held_kib = 0;
    if (engine_first) engine = engine_round(dir + "/engine", line, held_kib);
    mbsync = mbsync_round(dir + "/mbsync", peer);
    if (!engine_first) engine = engine_round(dir + "/engine", line, held_kib);
    std::printf("round %d, %s first:\n", r + 1, engine_first ? "engine" : "mbsync");
    report("engine", engine, total);
    std::printf("          (the process held %ld MiB before the engine's run)\n", held_kib / 1024);
    if (!mbsync.ran) {
      std::printf("  mbsync: not installed (Debian package isync) or failed\n");
      continue;
    }
    report("mbsync", mbsync, total);
    speed_ratios.push_back(mbsync.first / engine.first);
    check_ratios.push_back(mbsync.again / engine.again);
    std::printf("  engine/mbsync: first mirror %.2fx mbsync's messages/s; no-change check %.2fx as fast\n",
                speed_ratios.back(), check_ratios.back());
  }
  if (!speed_ratios.empty())
    std::printf("first mirror: engine at %.2fx to %.2fx mbsync's rate; no-change check %.2fx to %.2fx as fast\n",
                *std::min_element(speed_ratios.begin(), speed_ratios.end()),
                *std::max_element(speed_ratios.begin(), speed_ratios.end()),
                *std::min_element(check_ratios.begin(), check_ratios.end()),
                *std::max_element(check_ratios.begin(), check_ratios.end()));
  run({"/bin/bash", kPeers + "/stop.sh", dir + "/imap"});
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
