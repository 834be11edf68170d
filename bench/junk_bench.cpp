// Junk training with the real bogofilter: a first training of a spam folder
// and a ham folder (messages per second, bogofilter's runs included), and a
// repeated training that finds nothing new (it only reads "learnt" and works
// out each message's key, and runs no bogofilter).
//
//   junk_bench [MESSAGES]   (default 10000, half spam, half seen ham)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "classify/mail_junk.h"
#include "engine/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void maildir(const std::string& path) {
  for (const char* part : {"/cur", "/new", "/tmp"}) fs::create_directories(path + part);
}

void fill(const std::string& dir, int count, bool spam) {
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::ofstream out(dir + "/cur/" + (spam ? "s" : "h") + n + ".bench:2,S", std::ios::binary);
    out << "From: " << (spam ? "offers" : "colleague") << n << "@example.org\nTo: me@example.org\n"
        << "Subject: " << (spam ? "Cheap pills, offer " : "Project meeting ") << n << "\n";
    if (i % 4 != 0) out << "Message-ID: <" << (spam ? "s" : "h") << n << "@bench.example>\n";
    out << "\n";
    for (int line = 0; line < 20; ++line)
      out << (spam ? "Buy cheap pills now, casino winner, limited offer " : "Minutes of the meeting, agenda item ")
          << n << " line " << line << "\n";
  }
}

double train(const std::string& request, std::string& answer) {
  qh::Channel channel;
  auto start = Clock::now();
  mail_junk::learn(channel, request);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  answer = channel.take(1 << 20).lines;
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (messages < 2) messages = 2;
  if (mail_junk::program().empty()) {
    std::printf("bogofilter is not on PATH: nothing to measure\n");
    return 0;
  }
  fs::path tmp = fs::temp_directory_path() / ("qh-junk-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  std::string spam = (tmp / "Junk").string(), ham = (tmp / "INBOX").string();
  maildir(spam);
  maildir(ham);
  fill(spam, messages / 2, true);
  fill(ham, messages - messages / 2, false);
  std::string request = "S\t" + spam + "\nH\t" + ham + "\n";

  std::string answer;
  double first = train(request, answer);
  std::printf("first training of %d messages: %.2f s, %.0f messages/s (%s)\n", messages, first, messages / first,
              answer.c_str());
  double again = train(request, answer);
  std::printf("repeated training, nothing new: %.3f s, %.0f messages/s looked at (%s)\n", again, messages / again,
              answer.c_str());
  std::printf("repeated / first: %.3f\n", again / first);
  fs::remove_all(tmp);
  return 0;
}
