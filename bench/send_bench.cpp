// Sending small queued messages over STARTTLS to the project's SMTP sink:
// the sending worker, driven as the host drives it (one start, then polls
// until the batch ends), side by side with msmtp sending the same files to
// the same server, one process per message as a queue script runs it. Then
// how long a cancel takes to turn the job under way into its "-" line, in
// the middle of a large message's transfer.
//
//   send_bench [COUNT] [CANCELS]   (default 1000 5)
//
// Both sides get the trust a user has, the system's authorities: the bench
// runs itself again in a mount namespace of its own where the system bundle
// also holds the sink's throw-away CA (tests/compose/private_mounts.h), and
// msmtp is told `tls_trust_file system`, which GnuTLS reads from that same
// bundle. Without namespaces it measures nothing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "bench/bench_maildir.h"
#include "bench/bench_peers.h"
#include "compose/mail_send.h"
#include "quillheron/engine.h"
#include "tests/compose/private_mounts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_maildir::median;
using bench_peers::kPeers;
using bench_peers::output_of;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A peer script's KEY=VALUE lines; none when it failed.
std::map<std::string, std::string> start_peer(const std::string& script, const std::string& dir,
                                              const std::string& tls_dir) {
  return bench_peers::started("PEER_TLS_DIR='" + tls_dir + "' /bin/bash '" + kPeers + "/" + script + "' '" + dir + "'");
}

// A short reply as the Out folder stores it: LF line ends, a Bcc line and a
// private field that sending drops.
std::string small_message(int n) {
  std::string id = std::to_string(n);
  std::string text = "X-QuillHeron-Label: 1\nDate: Mon, 5 Jan 2026 09:03:07 +0100\nFrom: Ann <ann@example.org>\n"
                     "To: Bob <bob@example.org>\nCc: carl@example.org\nBcc: dora@example.org\nSubject: note " +
                     id + "\nMessage-ID: <" + id + ".bench@example.org>\nMIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=utf-8\n\n";
  for (int line = 0; line < 12; ++line) text += "A line of the body, number " + std::to_string(line) + " of it.\n";
  return text;
}

std::size_t received(const std::string& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".json") ++count;
  return count;
}

// Waits (at most 30 s) until the sink has stored `count` messages.
std::size_t wait_received(const std::string& dir, std::size_t count) {
  for (int round = 0; round < 3000 && received(dir) < count; ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return received(dir);
}

// Polls the worker until the batch ends (bounded); its answer lines.
std::vector<std::string> collect() {
  std::vector<std::string> lines;
  std::string pending;
  std::vector<char> buffer(1 << 16);
  auto limit = Clock::now() + std::chrono::minutes(30);
  for (long round = 0; round < 100'000'000 && Clock::now() < limit; ++round) {
    int more = 0;
    int n = mail_send::poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    pending.append(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
    if (more == 0) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::istringstream in(pending);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void start(const std::string& account, const std::string& jobs) {
  mail_send::start(account.data(), static_cast<int>(account.size()), jobs.data(), static_cast<int>(jobs.size()));
}

std::vector<std::string> msmtp_args(const std::string& rc) {
  return {"/usr/bin/msmtp", "-C", rc, "-a", "bench", "--read-envelope-from", "-t"};
}

// msmtp on one message file as its standard input; whether it exited 0.
bool msmtp(const std::string& rc, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = msmtp_args(rc);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// msmtp's own peak memory in KiB on one message; -1 when unknown.
long msmtp_peak_kib(const std::string& rc, const std::string& file, const std::string& report) {
  if (::access("/usr/bin/time", X_OK) != 0) return -1;
  std::string command;
  for (const std::string& arg : bench_peers::under_time(msmtp_args(rc), report)) command += " '" + arg + "'";
  int status = 0;
  output_of(command + " < '" + file + "'", status);
  return status == 0 ? bench_peers::reported_peak_kib(report) : -1;
}

// The bytes that the peer on `port` has acknowledged, the largest over the
// established connections to it (ss of iproute2); 0 when none.
long acked_to(const std::string& port) {
  int status = 0;
  std::string text = output_of("ss -tinH state established '( dport = :" + port + " )' 2>/dev/null", status);
  long most = 0;
  for (std::size_t at = 0; (at = text.find("bytes_acked:", at)) != std::string::npos; ++at)
    most = std::max(most, std::atol(text.c_str() + at + 12));
  return most;
}

long peak_kib() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  return self.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = private_mounts::rerun(argc, argv); status >= 0) return status;
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int cancels = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/qh-send-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  auto cleanup = [&] {
    std::system(("/bin/bash '" + kPeers + "/stop.sh' '" + dir + "/sink' >/dev/null 2>&1").c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };

  std::map<std::string, std::string> ca = start_peer("tls-ca.sh", dir + "/tls", dir + "/tls");
  private_mounts::Trust trust(ca.count("PEER_CA") ? ca["PEER_CA"] : dir + "/none", dir + "/bundle.crt");
  if (!trust.why().empty()) {
    std::printf("%s: nothing to measure\n", trust.why().c_str());
    cleanup();
    return 0;
  }
  std::map<std::string, std::string> sink = start_peer("smtp-sink.sh", dir + "/sink", dir + "/tls");
  if (sink.count("PEER_SMTP_PORT") == 0) {
    std::printf("the SMTP sink did not start: nothing to measure\n");
    cleanup();
    return 0;
  }
  const std::string port = sink["PEER_SMTP_PORT"], user = sink["PEER_SMTP_USER"], pass = sink["PEER_SMTP_PASS"];
  const std::string account = "127.0.0.1\t" + port + "\t1\t" + user + "\t" + pass, inbox = sink["PEER_SMTP_RECEIVED"];

  fs::create_directories(dir + "/out");
  std::string jobs;
  std::vector<std::string> files;
  for (int i = 1; i <= count; ++i) {
    files.push_back(dir + "/out/" + std::to_string(i) + ".eml");
    std::ofstream(files.back(), std::ios::binary) << small_message(i);
    jobs += std::to_string(i) + "\t" + files.back() + "\n";
  }

  long idle_peak = peak_kib();
  auto began = Clock::now();
  start(account, jobs);
  std::vector<std::string> lines = collect();
  double engine = seconds_since(began);
  long sent = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("+\t", 0) == 0; });
  std::size_t stored = wait_received(inbox, static_cast<std::size_t>(count));
  long engine_peak = peak_kib();
  std::printf("engine: %d messages over STARTTLS in %.2f s, %.0f messages/s (%ld \"+\" lines, %zu stored); "
              "peak memory of the bench process %ld MiB (%ld MiB before the batch)\n",
              count, engine, count / engine, sent, stored, engine_peak / 1024, idle_peak / 1024);
  for (const std::string& line : lines)
    if (line.rfind("+\t", 0) != 0) {
      std::printf("  first other line: %s\n", line.c_str());
      break;
    }

  double msmtp_time = 0;
  if (::access("/usr/bin/msmtp", X_OK) != 0) {
    std::printf("msmtp: not installed (Debian package msmtp)\n");
  } else {
    std::string rc = dir + "/msmtprc";
    std::ofstream(rc) << "account bench\nhost 127.0.0.1\nport " << port
                      << "\ntls on\ntls_starttls on\ntls_trust_file system\nauth on\nuser " << user
                      << "\npassword " << pass << "\n";
    fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
    int ok = 0;
    began = Clock::now();
    for (const std::string& file : files) ok += msmtp(rc, file) ? 1 : 0;
    msmtp_time = seconds_since(began);
    std::size_t all = wait_received(inbox, stored + static_cast<std::size_t>(count));
    long peak = msmtp_peak_kib(rc, files.front(), dir + "/msmtp-peak");
    char peak_text[64] = "unknown (no GNU time)";
    if (peak >= 0) std::snprintf(peak_text, sizeof peak_text, "%.1f MiB", static_cast<double>(peak) / 1024);
    std::printf("msmtp: %d messages in %.2f s, %.0f messages/s (%d exited 0, %zu stored); peak memory %s per "
                "process\n",
                count, msmtp_time, count / msmtp_time, ok, all - stored, peak_text);
    std::printf("engine against msmtp: %.2fx the messages per second\n", msmtp_time / engine);
  }

  // A message far larger than a socket holds. The cancel comes once more
  // than 1 MiB of it has reached the sink (ss shows the connection's acked
  // bytes), so that it lands in the middle of the transfer, not in the
  // reading and preparing before it; the figure is the time from the cancel
  // to the batch's end with its "-" line.
  std::string big = dir + "/out/big.eml";
  {
    std::ofstream out(big, std::ios::binary);
    out << small_message(0);
    std::string line(76, 'x');
    line += '\n';
    for (int i = 0; i < (48 << 20) / 77; ++i) out << line;
  }
  std::vector<double> waits, befores;
  int aborted = 0;
  for (int round = 0; round < cancels; ++round) {
    began = Clock::now();
    start(account, "1\t" + big + "\n2\t" + files.front() + "\n");
    for (int poll = 0; poll < 3000 && acked_to(port) < (1 << 20); ++poll)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    befores.push_back(seconds_since(began));
    auto cancelled = Clock::now();
    mail_send_cancel();
    std::vector<std::string> got = collect();
    waits.push_back(seconds_since(cancelled));
    if (got.size() == 1 && got[0].find(", curl 42: ") != std::string::npos) ++aborted;
  }
  if (!waits.empty())
    std::printf("cancel in the middle of a 48 MiB transfer (%.2f s after the start): batch over with its \"-\" line "
                "%.1f ms after the cancel (median of %d, longest %.1f ms; %d of them ended by the abort); peak memory "
                "of the bench process now %ld MiB\n",
                median(befores), median(waits) * 1e3, cancels, *std::max_element(waits.begin(), waits.end()) * 1e3,
                aborted, peak_kib() / 1024);
  cleanup();
  return 0;
}
