#pragma once
// A mail root, a log and a filing store in one temp directory for the filing
// tests; message texts on three distinct subjects; fake bogofilter scripts;
// requests driven through the host's exports.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "classify/mail_filing.h"
#include "classify/mail_filing_internal.h"
#include "folders/folder_tree.h"
#include "quillheron/engine.h"
#include "store/store_fixture.h"
#include "support/run_host.h"
#include "support/temp_dir.h"

namespace filing_fixture {

using store_fixture::dir;
using store_fixture::file;
using store_fixture::maildir;
using store_fixture::names;
using store_fixture::slurp;

// Words of three subjects, so that bogofilter tells them apart.
inline const std::vector<std::string> kStars = {"telescope", "galaxy",  "nebula",  "orbit",  "comet",
                                                "planet",    "asteroid", "quasar", "eclipse", "parallax"};
inline const std::vector<std::string> kGarden = {"tomato",  "compost", "seedling", "trowel", "mulch",
                                                 "pruning", "harvest", "perennial", "hedge", "greenhouse"};
inline const std::vector<std::string> kMoney = {"invoice", "payment", "account", "balance", "transfer",
                                                "receipt", "ledger",  "tax",     "refund",  "statement"};

// A message on a subject; `n` makes it distinct (Message-ID and word order).
inline std::string message(const std::vector<std::string>& words, const std::string& tag, int n) {
  std::string body;
  for (int line = 0; line < 6; ++line) {
    for (std::size_t i = 0; i < words.size(); ++i) body += words[(i + static_cast<std::size_t>(n + line)) % words.size()] + " ";
    body += "\n";
  }
  return store_fixture::mail({"From: someone@example.org", "Subject: " + words[static_cast<std::size_t>(n) % words.size()] + " " + tag,
                              "Message-ID: <" + tag + "." + std::to_string(n) + "@example.org>"},
                             body);
}

// Writes `count` messages into the Maildir's cur (seen) or new.
inline void fill(const std::string& folder, const std::vector<std::string>& words, const std::string& tag, int count,
                 bool seen = true, int first = 0) {
  for (int n = first; n < first + count; ++n)
    file(folder + (seen ? "/cur/" : "/new/") + tag + "." + std::to_string(n) + (seen ? ":2,S" : ""),
         message(words, tag, n));
}

inline int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) out.push_back(text.substr(at, lf - at));
  return out;
}

// A test's world: a mail root with Local folders, the log, HOME and the
// filing store, all in one temp directory.
class World {
 public:
  World() : filing_(root_.temp() / "filing"), env_filing_("QUILLHERON_FILING", filing_.c_str()),
            env_home_("HOME", (root_.temp() / "home").c_str()) {}

  // A Local Maildir, scanned; its row.
  int folder(const std::string& name) { return root_.folder(name); }
  std::string path(const std::string& name) const { return root_.local(name); }
  const std::string& filing() const { return filing_; }
  const std::string& mail() const { return root_.path(); }
  // The environment of a qh-host run on this world.
  std::map<std::string, std::string> host_env() const {
    return {{"QUILLHERON_MAIL", mail()}, {"QUILLHERON_FILING", filing_}, {"QUILLHERON_LOG", temp("host-log")}};
  }
  std::string log() const { return root_.log(); }
  std::string temp(const std::string& name) const { return root_.temp() / name; }

 private:
  store_fixture::Root root_;
  std::string filing_;
  test_support::ScopedEnv env_filing_, env_home_;
};

// Starts a request through the export and collects every answer line until
// the request has ended (bounded in polls).
inline std::string request(const std::string& text) {
  qh_filing_start(text.data(), static_cast<int>(text.size()));
  std::string collected;
  std::vector<char> buffer(1 << 16);
  for (int i = 0; i < 200000; ++i) {
    int more = 0;
    int n = qh_filing_poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    if (n > 0) collected.append(buffer.data(), static_cast<std::size_t>(n));
    if (more == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return collected;
}

// An executable shell script standing in for bogofilter.
inline std::string script(const std::string& path, const std::string& body) {
  file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A text as a qh-host script takes it.
inline std::string host_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\t' ? std::string("\\t") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// The folder rows that a fresh qh-host process gives the world's folders,
// by label.
inline std::map<std::string, int> host_rows(const std::map<std::string, std::string>& env) {
  std::map<std::string, int> rows;
  for (const std::string& line : test_support::run_host("folders\n", env).lines()) {
    std::size_t open = line.rfind("  [");
    if (open == std::string::npos) continue;
    std::size_t start = line.find_first_not_of(' ');
    rows[line.substr(start, open - start)] = std::stoi(line.substr(open + 3));
  }
  return rows;
}

// Runs a section's work with `program` as bogofilter, on this thread.
struct Direct {
  qh::Channel channel;
  mail_filing::KeyCache cache;
  std::string program;
  mail_filing::Work work{channel, program, cache};

  // Makes the filing root, as a request does first.
  explicit Direct(std::string bogofilter = mail_filing::program()) : program(std::move(bogofilter)) {
    dir(mail_filing::root());
  }
  std::string lines() {
    std::string out;
    for (;;) {
      qh::Channel::Taken t = channel.take(1 << 20);
      out += t.lines;
      if (t.lines.empty()) return out;
    }
  }
};

// bogofilter's own dump of a word list: its message counts line.
inline std::string message_counts(const std::string& target_dir) {
  test_support::HostRun r =
      test_support::run_program("/usr/bin/bogoutil", {"-d", target_dir + "/wordlist.db"}, "", {}, 60);
  for (const std::string& line : r.lines())
    if (line.rfind(".MSG_COUNT ", 0) == 0) return line.substr(0, line.rfind(' '));
  return "";
}

}  // namespace filing_fixture
