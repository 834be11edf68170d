#pragma once
// A mail root with Maildir folders, and searches driven as the host drives
// them: a start, then polls until the request has ended.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "search/mail_find.h"
#include "store/store_fixture.h"
#include "support/run_host.h"

namespace search_fixture {

using store_fixture::dir;
using store_fixture::file;
using store_fixture::mail;
using store_fixture::slurp;

// The nine fields of a request, joined by TABs.
struct Request {
  std::string rows;
  int kind = 0, match = 0;
  std::string needle;
  int join = 0;
  int kind2 = 0, match2 = 0;
  std::string needle2;
  std::string rebuild = "0";
  std::string text() const {
    return rows + "\t" + std::to_string(kind) + "\t" + std::to_string(match) + "\t" + needle + "\t" +
           std::to_string(join) + "\t" + std::to_string(kind2) + "\t" + std::to_string(match2) + "\t" + needle2 +
           "\t" + rebuild;
  }
};

using test_support::lines_of;

// How long collect() waits: only a guard against a search that never ends,
// under the per-test bound of ctest (300 s), so that a search slowed by a
// busy machine still ends before it.
inline constexpr std::chrono::seconds kCollectLimit{240};

// Polls until the request has ended (at most kCollectLimit).
inline std::vector<std::string> collect() {
  std::string text;
  std::vector<char> buffer(1 << 20);
  auto limit = std::chrono::steady_clock::now() + kCollectLimit;
  for (int i = 0; i < 1'000'000; ++i) {
    int more = 0;
    int n = mail_find::poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
    if (more == 0 || std::chrono::steady_clock::now() > limit) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lines_of(text);
}

inline std::vector<std::string> search(const std::string& request) {
  mail_find::start(request.data(), static_cast<int>(request.size()));
  return collect();
}
inline std::vector<std::string> search(const Request& request) { return search(request.text()); }

// The result line the search gives for a message.
inline std::string hit(int row, const std::string& base, const std::string& sender, const std::string& date,
                       const std::string& subject) {
  return "+\t" + std::to_string(row) + "\t" + base + "\t" + sender + "\t" + date + "\t" + subject;
}

// The base names of the result lines, in their order; other lines as they are.
inline std::vector<std::string> bases(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("+\t", 0) != 0) {
      out.push_back(line);
      continue;
    }
    std::size_t a = line.find('\t', 2);
    std::size_t b = line.find('\t', a + 1);
    out.push_back(line.substr(a + 1, b - a - 1));
  }
  return out;
}

// One Maildir folder under a fresh mail root.
class Folder {
 public:
  explicit Folder(const std::string& name = "Box") : row_(root_.folder(name)), path_(root_.local(name)) {}
  int row() const { return row_; }
  std::string rows() const { return std::to_string(row_); }
  const std::string& path() const { return path_; }
  std::string cache() const { return path_ + "/.quillheron-text"; }
  store_fixture::Root& root() { return root_; }

  // Writes a message into cur (flags given) and answers its path.
  std::string add(const std::string& base, const std::string& text, const std::string& flags = ":2,S") {
    std::string path = path_ + "/cur/" + base + flags;
    file(path, text);
    return path;
  }
  std::string add_new(const std::string& base, const std::string& text) {
    std::string path = path_ + "/new/" + base;
    file(path, text);
    return path;
  }
  // A message with the usual fields.
  std::string add_mail(const std::string& base, const std::string& from, const std::string& subject,
                       const std::string& body = "body\n", const std::string& to = "me@example.org") {
    return add(base, mail({"From: " + from, "To: " + to, "Subject: " + subject,
                           "Date: Mon, 3 Jun 2024 14:05:00 +0200"},
                          body));
  }

 private:
  store_fixture::Root root_;
  int row_;
  std::string path_;
};

inline const char* kDate = "2:05 PM 3/6/24";

}  // namespace search_fixture
