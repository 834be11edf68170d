// Sending small queued messages over STARTTLS to the project's SMTP sink,
// in rounds that alternate the order of the senders: the sending worker,
// driven as the host drives it (one start, then polls until the batch
// ends); the floor, one Python smtplib connection sending every file; and
// msmtp sending the same files, one process per message as a queue script
// runs it, once as it is and once with TCP_NODELAY forced on its socket
// (a preloaded connect), which shows what its Nagle and delayed-ACK stalls
// cost. Every sender's batch must reach the sink with each message exactly
// once. Then how long a cancel takes to turn the job under way into its
// "-" line, in the middle of a large message's transfer.
//
//   send_bench [COUNT] [CANCELS] [ROUNDS] [MSMTP_COUNT]   (default 1000 5 3 1000)
//
// msmtp sends the first MSMTP_COUNT of the messages, since it takes about a
// second for seven; its figures are per message.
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
#include <cstring>
#include <filesystem>
#include <functional>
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

void clear_received(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
}

// Messages 1 to `count` that the sink did not hold exactly once, and
// messages it holds that were not sent.
long misdelivered(const std::string& dir, std::size_t count) {
  std::vector<int> times(count + 1, 0);
  long strays = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = text.find("Message-ID: <");
    std::size_t n = at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 13, nullptr, 10);
    if (n == 0 || n > count)
      ++strays;
    else
      ++times[n];
  }
  return strays + std::count_if(times.begin() + 1, times.end(), [](int t) { return t != 1; });
}

// The floor: one Python smtplib connection (STARTTLS, the system's
// authorities) sending the files 1.eml to COUNT.eml of `out`.
std::string floor_command(const std::string& port, const std::string& user, const std::string& pass,
                          const std::string& out, std::size_t count) {
  return "python3 -c '\n"
         "import smtplib, ssl, sys\n"
         "s = smtplib.SMTP(\"127.0.0.1\", " + port + ")\n"
         "s.starttls(context=ssl.create_default_context())\n"
         "s.login(\"" + user + "\", \"" + pass + "\")\n"
         "for i in range(1, " + std::to_string(count) + " + 1):\n"
         "    s.sendmail(\"ann@example.org\", [\"bob@example.org\", \"carl@example.org\", \"dora@example.org\"],\n"
         "               open(\"" + out + "/%d.eml\" % i, \"rb\").read())\n"
         "s.quit()\n' >/dev/null";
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
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::size_t msmtp_count = argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 1000;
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
  std::string rc = dir + "/msmtprc";
  std::ofstream(rc) << "account bench\nhost 127.0.0.1\nport " << port
                    << "\ntls on\ntls_starttls on\ntls_trust_file system\nauth on\nuser " << user << "\npassword "
                    << pass << "\n";
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
  const bool with_msmtp = ::access("/usr/bin/msmtp", X_OK) == 0;
  const bool with_nodelay = ::access(QH_NODELAY_PRELOAD, R_OK) == 0;
  if (!with_msmtp) std::printf("msmtp: not installed (Debian package msmtp)\n");
  const std::vector<std::string> some(files.begin(), files.begin() + std::min<std::size_t>(files.size(), msmtp_count));

  // One sender's batch: its time and whether the sink got each message
  // exactly once.
  struct Batch {
    const char* name;
    std::size_t messages;
    std::function<bool()> send;
    std::vector<double> seconds;
    long faults = 0;
  };
  std::vector<Batch> senders;
  auto add = [&](const char* name, std::size_t messages, std::function<bool()> send) {
    senders.push_back(Batch{name, messages, std::move(send), {}, 0});
  };
  long engine_peak = 0;
  add("engine", files.size(), [&] {
                       start(account, jobs);
                       std::vector<std::string> lines = collect();
                       engine_peak = std::max(engine_peak, peak_kib());
                       long sent = std::count_if(lines.begin(), lines.end(),
                                                 [](const std::string& l) { return l.rfind("+\t", 0) == 0; });
                       return sent == static_cast<long>(files.size());
                     });
  add("one smtplib connection", files.size(), [&] {
                       int status = 0;
                       output_of(floor_command(port, user, pass, dir + "/out", files.size()), status);
                       return status == 0;
                     });
  if (with_msmtp) {
    add("msmtp", some.size(), [&] {
                         bool ok = true;
                         for (const std::string& file : some) ok = msmtp(rc, file) && ok;
                         return ok;
                       });
    if (with_nodelay)
      add("msmtp, TCP_NODELAY", some.size(), [&] {
                           ::setenv("LD_PRELOAD", QH_NODELAY_PRELOAD, 1);
                           bool ok = true;
                           for (const std::string& file : some) ok = msmtp(rc, file) && ok;
                           ::unsetenv("LD_PRELOAD");
                           return ok;
                         });
  }
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (std::size_t k = 0; k < senders.size(); ++k) {
      Batch& batch = senders[round % 2 == 0 ? k : senders.size() - 1 - k];
      clear_received(inbox);
      auto began = Clock::now();
      bool ok = batch.send();
      batch.seconds.push_back(seconds_since(began));
      std::size_t stored = wait_received(inbox, batch.messages);
      long wrong = misdelivered(inbox, batch.messages);
      batch.faults += wrong + (ok ? 0 : 1);
      std::printf("  %s %.2f s%s", batch.name, batch.seconds.back(),
                  ok && wrong == 0 && stored == batch.messages ? "" : " (FAULT)");
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::printf("medians of %d rounds (messages each arrived exactly once unless faults say otherwise):\n", rounds);
  double engine_each = median(senders[0].seconds) / static_cast<double>(senders[0].messages);
  for (const Batch& batch : senders) {
    double each = median(batch.seconds) / static_cast<double>(batch.messages);
    std::printf("  %-24s %5zu messages, %8.2f ms a message, %7.0f messages/s; engine %6.2fx its rate; faults %ld\n",
                batch.name, batch.messages, each * 1e3, 1 / each, each / engine_each, batch.faults);
  }
  if (senders.size() == 4) {
    double stalls = median(senders[2].seconds) / static_cast<double>(senders[2].messages) -
                    median(senders[3].seconds) / static_cast<double>(senders[3].messages);
    std::printf("  msmtp's Nagle and delayed-ACK stalls: %.1f ms a message, %.0f%% of its time\n", stalls * 1e3,
                100 * stalls * static_cast<double>(senders[2].messages) / median(senders[2].seconds));
  }
  long peak = with_msmtp ? msmtp_peak_kib(rc, files.front(), dir + "/msmtp-peak") : -1;
  std::printf("peak memory: the bench process %ld MiB after the engine's batches (%ld MiB before them)",
              engine_peak / 1024, idle_peak / 1024);
  if (peak >= 0) std::printf(", msmtp %.1f MiB per process", static_cast<double>(peak) / 1024);
  std::printf("\n");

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
    auto began = Clock::now();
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
