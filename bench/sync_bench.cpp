// Mirroring a Dovecot account (INBOX of 10,000 messages and 20 subscribed
// folders of 500) into Maildir folders: the engine's first mirror and a
// check that finds nothing new, side by side with mbsync pulling the same
// account into a Maildir of its own. Dovecot comes from the project's peer
// scripts; its Maildir is filled directly.
//
//   sync_bench [INBOX] [FOLDERS] [PER_FOLDER]   (default 10000 20 500)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  int inbox = argc > 1 ? std::atoi(argv[1]) : 10000;
  int folders = argc > 2 ? std::atoi(argv[2]) : 20;
  int per_folder = argc > 3 ? std::atoi(argv[3]) : 500;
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
  auto start = Clock::now();
  int answers = mirror(line);
  double first = seconds_since(start);
  start = Clock::now();
  mirror(line);
  double again = seconds_since(start);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("engine: first mirror of %ld messages (%zu stored, %d answer lines) %.2f s, %.0f messages/s; "
              "no-change check %.3f s; peak memory %ld MiB\n",
              total, files_below(dir + "/engine/bench"), answers, first, total / first, again, self.ru_maxrss / 1024);

  if (::access("/usr/bin/mbsync", X_OK) != 0) {
    std::printf("mbsync: not installed (Debian package isync)\n");
  } else {
    fs::create_directories(dir + "/mbsync/mail");
    std::ofstream(dir + "/mbsync/rc") << "IMAPAccount bench\nHost localhost\nPort " << peer["PEER_IMAPS_PORT"]
                                      << "\nUser " << peer["PEER_IMAP_USER"] << "\nPass " << peer["PEER_IMAP_PASS"]
                                      << "\nSSLType IMAPS\nCertificateFile " << peer["PEER_CA"]
                                      << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << dir
                                      << "/mbsync/mail/\nInbox " << dir << "/mbsync/mail/INBOX\nSubFolders Verbatim\n\n"
                                      << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
                                      << "Sync Pull\nSyncState *\n";
    start = Clock::now();
    std::string peak_first = dir + "/mbsync/peak-first", peak_again = dir + "/mbsync/peak-again";
    Ran pulled = run(bench_peers::under_time({"/usr/bin/mbsync", "-q", "-c", dir + "/mbsync/rc", "-a"}, peak_first));
    double m_first = seconds_since(start);
    start = Clock::now();
    Ran again_run = run(bench_peers::under_time({"/usr/bin/mbsync", "-q", "-c", dir + "/mbsync/rc", "-a"}, peak_again));
    double m_again = seconds_since(start);
    std::printf("mbsync: first mirror %.2f s (status %d, %zu stored), %.0f messages/s; no-change check %.3f s "
                "(status %d); peak memory %ld MiB\n",
                m_first, pulled.status, files_below(dir + "/mbsync/mail"), total / m_first, m_again, again_run.status,
                std::max(bench_peers::reported_peak_kib(peak_first), bench_peers::reported_peak_kib(peak_again)) / 1024);
  }
  run({"/bin/bash", kPeers + "/stop.sh", dir + "/imap"});
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
