// Mirroring a Dovecot account (INBOX of 10,000 messages and 20 subscribed
// folders of 500) into Maildir folders: the engine's first mirror and a
// check that finds nothing new, side by side with mbsync pulling the same
// account into a Maildir of its own. The first mirrors alternate which of
// the two goes first (the first one meets Dovecot's caches cold); so do the
// no-change checks of each round, and each check starts in a later second
// than the last change, since mbsync waits out the second in which a
// Maildir changed. Both tools run as fresh processes (the engine as this
// program run again) under GNU time, which reports their peak memory.
// Dovecot comes from the project's peer scripts; its Maildir is filled
// directly with messages of mixed sizes, and every stored file is compared
// with the server's bytes.
//
//   sync_bench [--short] [INBOX] [FOLDERS] [PER_FOLDER] [ROUNDS] [CHECKS]   (default 10000 20 500 3 3)
//
// --short: every message a short text (1-10 KB). A no-change check reads
// no message, so its time does not depend on their sizes; short messages
// make mailboxes of tens of thousands quick to mirror first.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_maildir.h"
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

// Message sizes as a mailbox holds them: most are short texts, some longer
// ones, and a few carry an attachment in base64.
constexpr int kShortPercent = 70, kLongPercent = 25;
constexpr std::size_t kShortBytes[] = {1 << 10, 10 << 10}, kLongBytes[] = {10 << 10, 60 << 10},
                      kAttachedBytes[] = {130 << 10, 660 << 10};
constexpr std::size_t kBase64Line = 76;

// One message of `size` bytes with CRLF line ends, as Dovecot hands it out
// unchanged; its Message-ID names the folder and the number.
std::string message(const std::string& folder, int n, std::size_t size, bool attached, std::mt19937& rng) {
  std::string id = folder + "." + std::to_string(n);
  std::string text = "Return-Path: <sender" + std::to_string(n % 97) +
                     "@example.org>\r\nReceived: from relay.example.net by mx.example.org with ESMTPS id " +
                     std::to_string(rng()) + ";\r\n\tMon, 3 Jun 2024 10:00:00 +0200\r\nFrom: Sender " +
                     std::to_string(n % 97) + " <sender" + std::to_string(n % 97) +
                     "@example.org>\r\nTo: me@example.org\r\nSubject: " + folder + " message " + std::to_string(n) +
                     "\r\nDate: Mon, 3 Jun 2024 10:00:00 +0200\r\nMessage-ID: <" + id +
                     "@bench>\r\nMIME-Version: 1.0\r\n";
  const std::string boundary = "=-bench-" + std::to_string(n);
  if (attached)
    text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
            "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  else
    text += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::size_t text_end = attached ? text.size() + 2048 : size;
  static const char* const kWords[] = {"meeting", "report", "invoice", "the", "of", "and", "plan", "update",
                                       "budget", "review", "next", "week", "please", "see", "below", "thanks"};
  while (text.size() + 2 < text_end) {
    std::string line;
    while (line.size() < 60) line += std::string(kWords[rng() % 16]) + " ";
    text += line + "\r\n";
  }
  if (attached) {
    text += "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (text.size() + kBase64Line + boundary.size() + 10 < size) {
      for (std::size_t i = 0; i < kBase64Line; ++i) text += kAlphabet[rng() % 64];
      text += "\r\n";
    }
    text += "--" + boundary + "--\r\n";
  }
  return text;
}

std::size_t size_of_message(std::mt19937& rng, bool short_only, bool& attached) {
  int percent = short_only ? 0 : static_cast<int>(rng() % 100);
  const std::size_t* range = percent < kShortPercent                ? kShortBytes
                             : percent < kShortPercent + kLongPercent ? kLongBytes
                                                                      : kAttachedBytes;
  attached = range == kAttachedBytes;
  return range[0] + rng() % (range[1] - range[0]);
}

// The server's bytes of every message by its Message-ID.
using Originals = std::map<std::string, std::string>;

void fill(const std::string& dir, const std::string& folder, int count, bool short_only, uid_t uid, gid_t gid,
          Originals& originals) {
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    fs::create_directories(dir + sub);
    if (::chown((dir + sub).c_str(), uid, gid) != 0) std::perror("chown");
  }
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(folder)));
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/cur/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2," +
                       (i % 3 == 0 ? "S" : "");
    bool attached = false;
    std::size_t size = size_of_message(rng, short_only, attached);
    std::ofstream(path, std::ios::binary) << message(folder, i, size, attached, rng);
    originals[folder + "." + std::to_string(i)] = path;
    if (::chown(path.c_str(), uid, gid) != 0) std::perror("chown");
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the stored files compare with the server's messages.
struct Compared {
  std::size_t files = 0, same = 0, same_but_line_ends = 0, differ = 0, unknown = 0, missing = 0;
};

// A message with LF line ends and without the X-TUID header line that
// mbsync adds to what it stores.
std::string normalised(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::size_t header_end = text.find("\n\n");
  std::size_t at = text.find("\nX-TUID: ");
  if (at != std::string::npos && at < header_end) text.erase(at, text.find('\n', at + 1) - at);
  return text;
}

Compared compare(const std::string& dir, const Originals& originals) {
  Compared c;
  std::map<std::string, int> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    std::string parent = it->path().parent_path().filename();
    if (!it->is_regular_file() || (parent != "cur" && parent != "new")) continue;
    ++c.files;
    std::string stored = slurp(it->path());
    std::size_t at = stored.find("Message-ID: <");
    std::size_t end = at == std::string::npos ? at : stored.find("@bench>", at);
    auto found = end == std::string::npos ? originals.end() : originals.find(stored.substr(at + 13, end - at - 13));
    if (found == originals.end()) {
      ++c.unknown;
      continue;
    }
    ++seen[found->first];
    std::string original = slurp(found->second);
    if (stored == original) {
      ++c.same;
      continue;
    }
    ++(normalised(stored) == normalised(original) ? c.same_but_line_ends : c.differ);
  }
  for (const auto& [id, path] : originals) c.missing += seen.count(id) == 0;
  return c;
}

void print_compared(const char* who, const Compared& c) {
  std::printf("  %-7s stored files: %zu, %zu equal to the server's bytes, %zu equal but for LF line ends and an X-TUID line, %zu differ, "
              "%zu unknown, %zu server messages missing\n",
              who, c.files, c.same, c.same_but_line_ends, c.differ, c.unknown, c.missing);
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

// Sleeps into the next second of the wall clock, so that nothing a tool
// wrote before lies in the second its check starts in.
void wait_next_second() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000L - now.tv_nsec) + std::chrono::milliseconds(20));
}

// One run of a tool in a fresh process: its time, peak memory and status.
struct Timed {
  double seconds = 0;
  long peak_kib = -1;
  bool ok = false;
};

Timed timed(const std::vector<std::string>& args, const std::string& peak_report) {
  Timed t;
  auto start = Clock::now();
  Ran ran = run(bench_peers::under_time(args, peak_report));
  t.seconds = seconds_since(start);
  t.peak_kib = bench_peers::reported_peak_kib(peak_report);
  t.ok = ran.status == 0;
  return t;
}

// The two tools as the rounds run them.
class Tools {
 public:
  Tools(std::string self, std::string dir, std::string line, const std::map<std::string, std::string>& peer)
      : self_(std::move(self)), dir_(std::move(dir)), line_(std::move(line)) {
    std::ofstream(dir_ + "/rc") << "IMAPAccount bench\nHost localhost\nPort " << peer.at("PEER_IMAPS_PORT")
                                << "\nUser " << peer.at("PEER_IMAP_USER") << "\nPass " << peer.at("PEER_IMAP_PASS")
                                << "\nSSLType IMAPS\nCertificateFile " << peer.at("PEER_CA")
                                << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << dir_
                                << "/mbsync/\nInbox " << dir_ << "/mbsync/INBOX\nSubFolders Verbatim\n\n"
                                << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
                                << "Sync Pull\nSyncState *\n";
  }
  static bool has_mbsync() { return ::access("/usr/bin/mbsync", X_OK) == 0; }
  std::string root(bool engine) const { return dir_ + (engine ? "/engine/bench" : "/mbsync"); }
  void clear(bool engine) const {
    std::error_code ignored;
    fs::remove_all(root(engine), ignored);
    if (!engine) fs::create_directories(root(engine));
  }
  Timed sync(bool engine) const {
    if (engine) return timed({self_, "--engine", line_}, dir_ + "/peak");
    return timed({"/usr/bin/mbsync", "-q", "-c", dir_ + "/rc", "-a"}, dir_ + "/peak");
  }

 private:
  std::string self_, dir_, line_;
};

void print_timed(const char* who, const char* what, const Timed& t, long total) {
  std::printf("  %-7s %-15s %8.3f s %8.0f messages/s, peak memory %5.1f MiB%s\n", who, what, t.seconds,
              total / t.seconds, static_cast<double>(t.peak_kib) / 1024, t.ok ? "" : "  FAILED");
}

std::pair<double, double> span(const std::vector<double>& values) {
  return {*std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end())};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--engine") {
    mirror(argv[2]);
    return 0;
  }
  bool short_only = argc > 1 && std::string(argv[1]) == "--short";
  if (short_only) {
    --argc;
    ++argv;
  }
  int inbox = argc > 1 ? std::atoi(argv[1]) : 10000;
  int folders = argc > 2 ? std::atoi(argv[2]) : 20;
  int per_folder = argc > 3 ? std::atoi(argv[3]) : 500;
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  int checks = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  char pattern[] = "/tmp/qh-sync-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;

  Ran tls = run({"/bin/bash", kPeers + "/tls-ca.sh", dir + "/tls"});
  Ran started = run({"/bin/bash", kPeers + "/dovecot-imap.sh", dir + "/imap"}, {{"PEER_TLS_DIR", dir + "/tls"}});
  std::map<std::string, std::string> peer = bench_peers::values_of(started.out);
  if (tls.status != 0 || started.status != 0 || peer.count("PEER_IMAPS_PORT") == 0) {
    std::printf("Dovecot did not start: nothing to measure\n");
    run({"/bin/bash", kPeers + "/stop.sh", dir + "/imap"});
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
  }
  auto uid = static_cast<uid_t>(std::atoi(peer["PEER_MAIL_UID"].c_str()));
  auto gid = static_cast<gid_t>(std::atoi(peer["PEER_MAIL_GID"].c_str()));
  std::string maildir = peer["PEER_IMAP_MAILDIR"];
  Originals originals;
  fill(maildir, "INBOX", inbox, short_only, uid, gid, originals);
  for (int f = 0; f < folders; ++f) {
    std::string name = "F" + std::to_string(100 + f).substr(1);
    fill(maildir + "/." + name, name, per_folder, short_only, uid, gid, originals);
    run({"/usr/bin/doveadm", "-c", peer["PEER_IMAP_CONF"], "mailbox", "subscribe", "-u", peer["PEER_IMAP_USER"], name});
  }
  // Dovecot indexes the new files once, before either client comes.
  run({"/usr/bin/doveadm", "-c", peer["PEER_IMAP_CONF"], "force-resync", "-u", peer["PEER_IMAP_USER"], "*"});
  long total = inbox + static_cast<long>(folders) * per_folder;
  double bytes = 0;
  for (const auto& [id, path] : originals) bytes += static_cast<double>(fs::file_size(path));

  ::setenv("QUILLHERON_MAIL", (dir + "/engine").c_str(), 1);
  ::setenv("QUILLHERON_CA_FILE", peer["PEER_CA"].c_str(), 1);
  std::string line = "bench\t127.0.0.1\t" + peer["PEER_IMAPS_PORT"] + "\t2\t0\t" + peer["PEER_IMAP_USER"] + "\t" +
                     peer["PEER_IMAP_PASS"];
  Tools tools(fs::canonical("/proc/self/exe").string(), dir, line, peer);
  bool with_mbsync = Tools::has_mbsync();
  std::printf("%ld %smessages (%.0f MB), %d rounds of a first mirror and %d no-change checks each%s\n", total,
              short_only ? "short " : "",
              bytes / 1e6, rounds, checks, with_mbsync ? "" : "; mbsync: not installed (Debian package isync)");
  std::vector<double> mirror_ratios, check_ratios, engine_checks, mbsync_checks;
  long engine_peak = 0, mbsync_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d:\n", r + 1);
    Timed first[2];  // [1]: the engine
    for (int k = 0; k < 2; ++k) {
      bool engine = (k == 0) == (r % 2 == 0);
      if (!engine && !with_mbsync) continue;
      tools.clear(engine);
      first[engine] = tools.sync(engine);
      print_timed(engine ? "engine" : "mbsync", "first mirror", first[engine], total);
      (engine ? engine_peak : mbsync_peak) = std::max(engine ? engine_peak : mbsync_peak, first[engine].peak_kib);
      print_compared(engine ? "engine" : "mbsync", compare(tools.root(engine), originals));
    }
    if (with_mbsync) mirror_ratios.push_back(first[0].seconds / first[1].seconds);
    for (int c = 0; c < checks; ++c) {
      Timed again[2];
      for (int k = 0; k < 2; ++k) {
        bool engine = (k == 0) == ((r + c) % 2 == 0);
        if (!engine && !with_mbsync) continue;
        wait_next_second();
        again[engine] = tools.sync(engine);
        print_timed(engine ? "engine" : "mbsync", "no-change check", again[engine], total);
        (engine ? engine_peak : mbsync_peak) = std::max(engine ? engine_peak : mbsync_peak, again[engine].peak_kib);
      }
      engine_checks.push_back(again[1].seconds);
      if (!with_mbsync) continue;
      mbsync_checks.push_back(again[0].seconds);
      check_ratios.push_back(again[0].seconds / again[1].seconds);
    }
    std::fflush(stdout);
  }
  std::printf("no-change check: engine median %.3f s", bench_maildir::median(engine_checks));
  if (!check_ratios.empty()) {
    auto [mirror_low, mirror_high] = span(mirror_ratios);
    auto [check_low, check_high] = span(check_ratios);
    std::printf(", mbsync median %.3f s: engine %.2fx to %.2fx as fast (median %.2fx)\n"
                "first mirror: engine at %.2fx to %.2fx mbsync's rate\n"
                "peak memory: engine %.1f MiB, mbsync %.1f MiB",
                bench_maildir::median(mbsync_checks), check_low, check_high, bench_maildir::median(check_ratios),
                mirror_low, mirror_high, static_cast<double>(engine_peak) / 1024,
                static_cast<double>(mbsync_peak) / 1024);
  }
  std::printf("\n");
  run({"/bin/bash", kPeers + "/stop.sh", dir + "/imap"});
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
