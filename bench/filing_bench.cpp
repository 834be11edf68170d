// Filing suggestions on a large account: an inbox of 100,000 read messages
// and 20 target folders of 5,000. Times the first request (every message
// keyed, every word list trained), a repeated one (nothing new: no
// bogofilter run, no message file read) and a proposal request, and counts
// bogofilter's runs through a wrapper that logs each one.
//
// filing_bench [scale]: scale divides the message counts (default 1).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "classify/mail_filing.h"
#include "classify/mail_filing_internal.h"

namespace {

// Target folders F1 to F20, each with its number as its id in the request.
constexpr int kFolders = 20;

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts newlines. A missing file reads as empty and gives 0, which is how a request that ran no
// bogofilter shows 0 runs.
int lines_of(const std::string& path) {
  int n = 0;
  for (char c : text_of(path)) n += c == '\n';
  return n;
}

// Each message gets a distinct Message-ID and a body of topic words with 97 and 13 cycling
// variants, so folders differ by topic. File names begin with seed, which the asked lines for F1
// rely on (1.<i>.bench:2,S).
void maildir(const std::string& path, int count, const std::string& topic, int seed) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(path + sub);
  for (int i = 0; i < count; ++i) {
    std::ofstream(path + "/cur/" + std::to_string(seed) + "." + std::to_string(i) + ".bench:2,S", std::ios::binary)
        << "From: a@example.org\nSubject: " << topic << " " << i << "\nMessage-ID: <" << seed << "." << i
        << "@bench>\n\n"
        << topic << " word" << (i % 97) << " " << topic << "x" << (i % 13) << " common text of the message\n";
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered so each result line appears as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // An empty program path means bogofilter was not found.
  if (mail_filing::program().empty()) {
    std::printf("bogofilter is not installed\n");
    return 1;
  }
  char pattern[] = "/tmp/qh-filing-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string base = pattern;
  ::setenv("QUILLHERON_FILING", (base + "/filing").c_str(), 1);
  std::string runs = base + "/runs";
  std::string wrapper = base + "/bogofilter";
  // The wrapper appends one line to runs on each call, then execs the real program with the same
  // arguments, so lines_of(runs) counts the calls.
  std::ofstream(wrapper) << "#!/bin/sh\necho run >> " << runs << "\nexec " << mail_filing::program() << " \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);

  int inbox_count = 100000 / scale, folder_count = 5000 / scale;
  std::printf("building an inbox of %d and %d folders of %d...\n", inbox_count, kFolders, folder_count);
  std::string request = "A\nI\t0\t" + base + "/INBOX\n";
  maildir(base + "/INBOX", inbox_count, "inbox", 0);
  for (int f = 1; f <= kFolders; ++f) {
    std::string path = base + "/F" + std::to_string(f);
    maildir(path, folder_count, "topic" + std::to_string(f), f);
    request += "F\t" + std::to_string(f) + "\t" + path + "\n";
  }

  // One Work, bound to the same channel and cache, serves all three requests. The second and third
  // therefore see what the first left in the cache and under the filing directory.
  qh::Channel channel;
  mail_filing::KeyCache cache;
  std::string program = wrapper;
  mail_filing::Work work(channel, program, cache);
  auto serve = [&](const std::string& text, const char* what) {
    // Removing the run log before each request makes the count per request.
    std::remove(runs.c_str());
    auto start = std::chrono::steady_clock::now();
    mail_filing::serve(work, text);
    double took = seconds_since(start);
    std::string lines;
    // Drains every answer waiting in the channel after serve returns. The loop ends at the first
    // take with no lines.
    for (qh::Channel::Taken t; !(t = channel.take(1 << 30)).lines.empty();) lines += t.lines;
    int answers = 0;
    for (char c : lines) answers += c == '\n';
    // %.40s shows at most 40 characters of the first answer line.
    std::printf("%-28s %8.2f s  %5d bogofilter runs  %6d answer lines  first: %.40s\n", what, took, lines_of(runs),
                answers, lines.substr(0, lines.find('\n')).c_str());
    return took;
  };

  double first = serve(request, "first request");
  std::printf("keys file: %d lines\n", lines_of(base + "/filing/keys"));
  double again = serve(request, "repeated request");
  std::string asked;
  // Up to 1000 C lines naming files that maildir created in F1 with seed 1.
  for (int i = 0; i < 1000 && i < folder_count; ++i)
    asked += "C\t1\t" + std::to_string(i) + "\t" + base + "/F1/cur/1." + std::to_string(i) + ".bench:2,S\n";
  serve(request + asked, "repeat with 1000 asked");
  std::printf("repeated / first: %.4f\n", again / first);
  std::filesystem::remove_all(base);
  return 0;
}
