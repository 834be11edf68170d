#pragma once
// Dovecot started by the project's peer scripts for the IMAP client tests,
// with doveadm to see what the client did and direct Maildir writes to fill
// mailboxes quickly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "security/https_peers.h"
#include "support/run_host.h"
#include "sync/imap_shim.h"

namespace imap_test {

class Dovecot {
 public:
  Dovecot(const std::string& dir, std::map<std::string, std::string> env)
      : dir_(dir), peer_("dovecot-imap.sh", dir, env) {}

  bool running() const { return peer_.values().count("PEER_IMAPS_PORT") > 0; }
  std::string value(const std::string& key) const { return peer_.values().at(key); }
  int port(int security) const { return std::atoi(value(security == 1 ? "PEER_IMAP_PORT" : "PEER_IMAPS_PORT").c_str()); }
  std::string log() const { return test_support::read_file(dir_ + "/dovecot.log"); }

  // doveadm's standard output for the main user; a failure fails the test.
  // `command` is one or two words ("fetch", "mailbox create").
  std::string doveadm(const std::string& command, std::vector<std::string> args) const {
    std::vector<std::string> all{"-c", value("PEER_IMAP_CONF")};
    std::size_t blank = command.find(' ');
    all.push_back(command.substr(0, blank));
    if (blank != std::string::npos) all.push_back(command.substr(blank + 1));
    all.insert(all.end(), {"-u", value("PEER_IMAP_USER")});
    all.insert(all.end(), args.begin(), args.end());
    test_support::HostRun run = test_support::run_program("/usr/bin/doveadm", all, "", {}, 60);
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    return run.out;
  }
  // The mailbox names doveadm lists, one a line; subscribed ones only on request.
  std::string mailboxes(bool subscribed_only = false) const {
    return doveadm("mailbox list", subscribed_only ? std::vector<std::string>{"-s"} : std::vector<std::string>{});
  }
  // One line "<uid> <flags>" per message of the mailbox, \Recent left out.
  std::string flags(const std::string& mailbox) const {
    std::istringstream out(doveadm("fetch", {"uid flags", "mailbox", mailbox, "all"}));
    std::string line, lines;
    while (std::getline(out, line)) {
      if (line.rfind("uid: ", 0) == 0) lines += line.substr(5);
      if (line.rfind("flags:", 0) != 0) continue;
      std::istringstream words(line.substr(6));
      for (std::string word; words >> word;)
        if (word != "\\Recent") lines += " " + word;
      lines += "\n";
    }
    return lines;
  }
  unsigned status(const std::string& mailbox, const std::string& item) const {
    std::string out = doveadm("mailbox status", {item, mailbox});
    std::size_t at = out.find(item + "=");
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(out.c_str() + at + item.size() + 1, nullptr, 10));
  }

  // The Maildir++ directory of a mailbox: its hierarchy joined by dots.
  std::string maildir(const std::string& mailbox, char separator) const {
    std::string root = value("PEER_IMAP_MAILDIR");
    if (mailbox == "INBOX") return root;
    std::string name = mailbox;
    for (char& c : name)
      if (c == separator) c = '.';
    return root + "/." + name;
  }
  // Puts a message file into the mailbox (made when missing), in name order
  // after the earlier ones; Dovecot picks it up at the next SELECT.
  std::string put(const std::string& mailbox, char separator, int number, const std::string& bytes,
                  const std::string& flags) const {
    std::string dir = maildir(mailbox, separator);
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir + "/" + sub);
    std::string path = dir + "/cur/" + std::to_string(1700000000 + number) + ".M" + std::to_string(number) +
                       "P1.peer:2," + flags;
    std::ofstream(path, std::ios::binary) << bytes;
    owned(path);
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) owned(dir + sub);
    return path;
  }

 private:
  void owned(const std::string& path) const {
    EXPECT_EQ(::chown(path.c_str(), std::atoi(value("PEER_MAIL_UID").c_str()), std::atoi(value("PEER_MAIL_GID").c_str())), 0)
        << path;
  }

  std::string dir_;
  security_test::Peer peer_;
};

// Copies a result text or body and releases it; "<null>" stands for none.
inline std::string taken(char* result, std::size_t length) {
  if (result == nullptr) return "<null>";
  std::string copy(result, length);
  qh_imap_free(result);
  return copy;
}
inline std::string taken(char* result) { return result == nullptr ? "<null>" : taken(result, std::strlen(result)); }

// A status buffer that shows whether it was written.
struct Err {
  char text[512];
  Err() { text[0] = '\0'; }
  std::string str() const { return text; }
};

}  // namespace imap_test
