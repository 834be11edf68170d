// The Out queue after the engine died in the middle of sending. Kills of a
// real qh-host at chosen moments (before, during and after a transfer,
// between the "+" line and send_done, between send_done and queue_sent),
// with the project's SMTP server taking what goes out; and the states that a
// kill leaves on disk in the middle of finishing a sent message, made by
// hand, since no kill lands between two of those steps on purpose.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compose/send_peers.h"
#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_boxes_sending.h"
#include "store/store_fixture.h"
#include "support/hold_relay.h"
#include "sync/mail_imap_upload.h"

namespace {

using mail_boxes::Fd;
using test_support::HoldRelay;
using store_fixture::names;
using store_fixture::slurp;

// Bounds on every wait, so that a broken engine fails the test rather than
// hanging it.
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kPollMs = 20;
// Far larger than everything else the engine sends, so that a relay knows
// the message is under way once half of it went out.
constexpr std::size_t kBigBytes = 512 * 1024;
constexpr std::size_t kHoldAfter = kBigBytes / 2;
// Room for every job line and every answer line of these small batches.
constexpr int kCapacity = 65536;
// Folder rows a fresh engine shows for these small trees.
constexpr int kMaxRows = 64;

const std::string kOutBase = "900000000.1.";

// A file with its directory made first.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  store_fixture::file(path, text);
}

// ---- qh-host as a child process, one command and one answer line at a time

std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\\' || c == '"') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// The first quoted text of an answer line, unescaped.
std::string unquoted(std::string_view line) {
  std::size_t open = line.find('"');
  std::string out;
  for (std::size_t i = open + 1; open != std::string_view::npos && i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    char e = line[++i];
    if (e == 't') out += '\t';
    else if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 'x' && i + 2 < line.size()) out += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16)), i += 2;
    else out += e;
  }
  return out;
}

class Host {
 public:
  explicit Host(const std::string& err_file) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execl(QH_HOST_BIN, QH_HOST_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = Fd(in[1]);
    from_ = Fd(out[0]);
  }
  ~Host() { kill(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The answer line to a command; empty when none came in time.
  std::string call(const std::string& command) {
    std::string line = command + "\n";
    if (::write(to_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (std::size_t lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string answer = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return answer;
      }
      pollfd wait{from_.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&wait, 1, kPollMs) < 0) return {};
      if (wait.revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends its input as a user's host ends, and waits for it to leave; its
  // exit status.
  int leave() {
    to_.close();
    auto end = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  Fd to_, from_;
  std::string buffered_;
};

template <class Ready>
bool wait_for(Ready ready) {
  return test_support::wait_until(ready, std::chrono::duration_cast<std::chrono::seconds>(kWait), kPollMs);
}

// ---- one engine process over a mail root ----

class Engine {
 public:
  explicit Engine(const std::string& err_file) : host_(err_file) {
    for (int position = 0; position < kMaxRows; ++position) {
      int row = std::atoi(host_.call("mail_folders.shown_at " + std::to_string(position)).c_str());
      if (row < 0) break;
      if (unquoted(host_.call("mail_folders.place " + std::to_string(row) + " 4096")) == "Local\tSent") out_ = row;
    }
    host_.call("mail_boxes.open " + std::to_string(out_));
  }
  int out() const { return out_; }
  Host& host() { return host_; }

  std::string claim() { return unquoted(host_.call("mail_boxes.claim_queued " + std::to_string(out_) + " " + std::to_string(kCapacity))); }
  void start(const std::string& account, const std::string& jobs) {
    host_.call("mail_send.start " + escaped(account) + " " + escaped(jobs));
  }
  // Answer lines until the batch has ended, or until `enough` of them came.
  std::vector<std::string> collect(std::size_t enough = SIZE_MAX) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      std::string answer = host_.call("mail_send.poll " + std::to_string(kCapacity));
      text += unquoted(answer);
      bool more = !answer.ends_with(" 0");
      if (!more || test_support::lines_of(text).size() >= enough) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return test_support::lines_of(text);
  }
  // What a host does with the answer lines; `queue` false stops before the
  // copies for the Sent mailbox.
  void report(const std::vector<std::string>& lines, bool queue = true) {
    for (const std::string& line : lines) {
      std::string id = line.substr(2, line.find('\t', 2) - 2);
      host_.call("mail_boxes.send_done " + std::to_string(out_) + " " + id + (line[0] == '+' ? " 1" : " 0"));
    }
    if (!queue) return;
    for (const std::string& line : lines)
      if (line[0] == '+') host_.call("mail_boxes.queue_sent " + std::to_string(out_) + " " + line.substr(2) + " \"Acct\"");
  }

 private:
  Host host_;
  int out_ = -1;
};

// ---- the kills ----

class OutQueueCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = std::make_unique<send_test::SinkWorld>(); }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    if (std::string why = world_->skip(); !why.empty()) GTEST_SKIP() << why;
  }
  static int sink_port() { return std::stoi(world_->sink().value("PEER_SMTP_PORT")); }
  static std::string account(int port) {
    return send_test::account("127.0.0.1", port, 1, send_test::kUser, send_test::kPass);
  }
  // How many messages with this subject the server took.
  static int arrivals(const std::string& subject) {
    int count = 0;
    for (const send_test::Received& r : send_test::received(world_->sink().received(), 0))
      if (r.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++count;
    return count;
  }

  static std::unique_ptr<send_test::SinkWorld> world_;
};
std::unique_ptr<send_test::SinkWorld> OutQueueCrash::world_;

enum class Kill { claimed, wire_held, answer_held, after_plus, after_report };

TEST_F(OutQueueCrash, AfterAKillEachMessageGoesOnceAndItsCopiesAreMadeOnce) {
  struct Case {
    const char* what;
    Kill kill;
    int big_at_most;  // arrivals of the large first message, which may be on the wire at the kill
  } cases[] = {
      {"claimed, before the worker began", Kill::claimed, 1},
      {"in the transfer, before the server had all of it", Kill::wire_held, 1},
      {"in the transfer, the server took it and its answer is held back", Kill::answer_held, 2},
      {"after the \"+\" lines, before send_done", Kill::after_plus, 1},
      {"after send_done, before queue_sent", Kill::after_report, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_fixture::Root root;
    std::string out_dir = root.local("Sent"), fcc_dir = root.path() + "/Acct/INBOX";
    store_fixture::maildir(out_dir);
    store_fixture::maildir(fcc_dir);
    std::string err = root.temp() / "host.err";
    // A large message first, then small ones; the last is a reply that
    // asked for its copy to be filed.
    std::string stem = "k" + std::to_string(++n) + "-";
    const int kMessages = 4;
    std::string body(kBigBytes, 'b');
    for (std::size_t at = 70; at < body.size(); at += 72) body[at] = '\n';
    for (int k = 0; k < kMessages; ++k) {
      std::string text = store_fixture::mail({"From: ann@example.org", "To: bob@example.org",
                                              "Subject: " + stem + std::to_string(k),
                                              "Message-ID: <" + stem + std::to_string(k) + "@example.org>"},
                                             k == 0 ? body : "small\n");
      if (k == kMessages - 1) text = "X-QuillHeron-Fcc: " + fcc_dir + "\n" + text;
      store_fixture::file(out_dir + "/cur/" + kOutBase + stem + std::to_string(k) + ".quillheron:2,Sq", text);
    }

    {
      Engine first(err);
      ASSERT_GE(first.out(), 0) << slurp(err);
      std::string jobs = first.claim();
      ASSERT_EQ(test_support::lines_of(jobs).size(), static_cast<std::size_t>(kMessages)) << jobs;
      std::unique_ptr<HoldRelay> relay;
      if (c.kill == Kill::wire_held || c.kill == Kill::answer_held) {
        relay = std::make_unique<HoldRelay>(sink_port(), kHoldAfter,
                                           c.kill == Kill::wire_held ? HoldRelay::Hold::client : HoldRelay::Hold::server);
        ASSERT_NE(relay->port(), 0);
      }
      if (c.kill != Kill::claimed) first.start(account(relay ? relay->port() : sink_port()), jobs);
      if (c.kill == Kill::wire_held) {
        ASSERT_TRUE(wait_for([&] { return relay->holding(); }));
      } else if (c.kill == Kill::answer_held) {
        ASSERT_TRUE(wait_for([&] { return relay->holding() && arrivals(stem + "0") == 1; }));
      } else if (c.kill == Kill::after_plus || c.kill == Kill::after_report) {
        std::vector<std::string> lines = first.collect(kMessages);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMessages)) << ::testing::PrintToString(lines);
        if (c.kill == Kill::after_report) first.report(lines, false);
      }
      first.host().kill();
    }

    // The next engine claims, sends and reports as any host does, then ends
    // normally; a second claim in between finds nothing left.
    {
      Engine next(err);
      std::string jobs = next.claim();
      next.start(account(sink_port()), jobs);
      std::vector<std::string> lines = next.collect();
      for (const std::string& line : lines) EXPECT_EQ(line[0], '+') << line;
      next.report(lines);
      EXPECT_EQ(next.claim(), "");
      EXPECT_EQ(next.host().leave(), 0);
    }

    int big = arrivals(stem + "0");
    EXPECT_GE(big, 1);
    EXPECT_LE(big, c.big_at_most);
    for (int k = 1; k < kMessages; ++k) EXPECT_EQ(arrivals(stem + std::to_string(k)), 1) << k;
    for (const std::string& name : names(out_dir + "/cur")) EXPECT_TRUE(name.ends_with(":2,Ss")) << name;
    std::vector<std::string> copies = names(fcc_dir + "/cur");
    EXPECT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
    for (const std::string& copy : copies) {
      EXPECT_EQ(slurp(fcc_dir + "/cur/" + copy).find("X-QuillHeron-Fcc"), std::string::npos);
      EXPECT_TRUE(store_fixture::exists(fcc_dir + "/.quillheron-pending/" + copy + ".append"));
    }
    EXPECT_EQ(names(fcc_dir + "/.quillheron-pending").size(), copies.size());
    EXPECT_EQ(names(root.path() + "/Acct/.quillheron-pending").size(), static_cast<std::size_t>(kMessages));
    EXPECT_TRUE(names(out_dir + std::string(mail_boxes::sending::records_dir)).empty());
  }
}

// ---- states in the middle of finishing a sent message ----

// The Out folder and an account folder for the filed copies, in this
// process's engine; a message left by an engine that died is one that this
// engine never claimed.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = root_.folder("Sent");
    fcc_ = root_.path() + "/Acct/INBOX";
    store_fixture::maildir(fcc_);
    std::int64_t size = 0;
    ASSERT_GE(mail_boxes::open(out_, &size), 0);
  }
  std::string claim() {
    std::vector<char> buf(kCapacity);
    int n = mail_boxes::claim_queued(out_, buf.data(), kCapacity);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string path_of(int id) {
    char buf[4096];
    int n = mail_boxes::path_of(out_, id, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  store_fixture::Root root_;
  int out_ = -1;
  std::string fcc_;
};

TEST_F(Leftovers, EachStateIsFinishedOnceAndNothingSentGoesAgain) {
  enum class Claim { requeued, handed, nothing };
  enum class Copy { none, with_private_line };
  struct Case {
    const char* what;
    const char* flags;
    std::string record;  // empty: none
    Copy copy;           // of the name the record gives
    bool queue_file;     // the Sent copy stands queued
    Claim claim;
    std::size_t copies;  // filed copies at the end
    bool upload_record;  // the account's next check looks on the server first
  } cases[] = {
      {"claimed, no record", "Sz", "", Copy::none, false, Claim::requeued, 0, false},
      {"on the wire", "Sz", "about\n", Copy::none, false, Claim::requeued, 0, false},
      {"on the wire, its line cut", "Sz", "about\nsen", Copy::none, false, Claim::requeued, 0, false},
      {"taken by the server", "Sz", "about\nsent\n", Copy::none, false, Claim::handed, 1, false},
      {"reported, its copy not yet in the folder", "Ss", "about\nsent\ncopy C:2,S\n", Copy::none, false, Claim::handed, 1,
       false},
      {"reported, its copy still with its private line", "Ss", "about\nsent\ncopy C:2,S\n", Copy::with_private_line,
       false, Claim::handed, 1, false},
      {"reported, its copy stored and uploaded since", "Ss", "about\nsent\ncopy C:2,S\ncopied\n", Copy::none, false,
       Claim::handed, 0, false},
      {"its Sent copy being queued, and queued", "Ss", "about\nsent\nfiled\ndone\nqueuing\n", Copy::none, true,
       Claim::handed, 0, false},
      {"its Sent copy being queued, and gone since", "Ss", "about\nsent\nfiled\ndone\nqueuing\n", Copy::none, false,
       Claim::handed, 0, true},
      {"all done", "Ss", "about\nsent\nfiled\ndone\nqueued\n", Copy::none, true, Claim::nothing, 0, false},
  };
  // Points nowhere: a job that reached the network would fail.
  const std::string nowhere = send_test::account("127.0.0.1", 1, 0, "", "");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = kOutBase + std::to_string(++n) + ".quillheron";
    std::string copy = base + "-copy:2,S";
    std::string out_dir = root_.local("Sent");
    std::string text = "X-QuillHeron-Fcc: " + fcc_ + "\n" +
                       store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: s" + std::to_string(n)});
    store_fixture::file(out_dir + "/cur/" + base + ":2," + c.flags, text);
    std::string record = c.record;
    if (std::size_t at = record.find("copy C:2,S"); at != std::string::npos) record.replace(at, 10, "copy " + copy);
    if (!record.empty()) put(out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base, record);
    if (c.copy == Copy::with_private_line) store_fixture::file(fcc_ + "/cur/" + copy, text);
    std::string queued = root_.path() + "/Acct/.quillheron-pending/" + base + ".append";
    if (c.queue_file) put(queued, "the wire text\r\n");
    std::vector<std::string> copies_before = names(fcc_ + "/cur");
    mail_boxes::absorb(out_);
    int id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(id, 0);
    std::string before = path_of(id);

    std::string jobs = claim();
    std::string line = std::to_string(id) + "\t" + path_of(id) + "\n";
    switch (c.claim) {
      case Claim::requeued:
        EXPECT_EQ(jobs, line);
        EXPECT_EQ(path_of(id), before);  // queued, then claimed again
        EXPECT_NE(root_.log().find("not sent before the engine stopped, back in the queue "), std::string::npos);
        EXPECT_FALSE(store_fixture::exists(out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base));
        // Claimed here now: not taken up again while this engine lives.
        EXPECT_EQ(claim(), "");
        continue;
      case Claim::nothing:
        EXPECT_EQ(jobs, "");
        break;
      case Claim::handed: {
        EXPECT_EQ(jobs, std::to_string(id) + "\t" + before + "\n");
        EXPECT_EQ(send_test::run_batch(nowhere, jobs), (std::vector<std::string>{"+\t" + std::to_string(id)}));
        mail_boxes::send_done(out_, id, 1);
        EXPECT_EQ(mail_boxes::queue_sent(out_, id, "Acct", 4), 0);
        // A host that reports twice changes nothing more.
        mail_boxes::send_done(out_, id, 1);
        EXPECT_EQ(mail_boxes::queue_sent(out_, id, "Acct", 4), 0);
        break;
      }
    }
    EXPECT_TRUE(path_of(id).ends_with(":2,Ss")) << path_of(id);
    std::vector<std::string> made;
    for (const std::string& name : names(fcc_ + "/cur"))
      if (std::find(copies_before.begin(), copies_before.end(), name) == copies_before.end() || name == copy) made.push_back(name);
    EXPECT_EQ(made.size(), c.copies) << ::testing::PrintToString(made);
    for (const std::string& name : made) {
      // The name chosen before the kill, when one was.
      if (c.record.find("copy ") != std::string::npos) {
        EXPECT_EQ(name, copy);
      }
      EXPECT_EQ(slurp(fcc_ + "/cur/" + name).find("X-QuillHeron-Fcc"), std::string::npos);
      EXPECT_TRUE(store_fixture::exists(fcc_ + "/.quillheron-pending/" + name + ".append"));
    }
    EXPECT_TRUE(store_fixture::exists(queued));
    EXPECT_EQ(store_fixture::exists(root_.path() + "/Acct" + std::string(mail_imap::upload::records_dir) + "/" + base +
                                    ".append"),
              c.upload_record);
    // Reported here in full: the next claim lets the record go.
    EXPECT_EQ(claim(), "");
    EXPECT_FALSE(store_fixture::exists(out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base));
  }
}

// A host that puts every claimed message back into the queue at its start
// must not make one that the server took go again.
TEST_F(Leftovers, PuttingBackWhatTheServerTookChangesNothing) {
  struct Case {
    const char* record;
    const char* flags_after;
  } cases[] = {{"about\n", "Sq"}, {"about\nsent\n", "Sz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::string base = kOutBase + "back-" + std::to_string(c.record[6] != 0) + ".quillheron";
    store_fixture::file(root_.local("Sent") + "/cur/" + base + ":2,Sz",
                        store_fixture::mail({"From: ann@example.org", "To: bob@example.org"}));
    put(root_.local("Sent") + std::string(mail_boxes::sending::records_dir) + "/" + base, c.record);
    mail_boxes::absorb(out_);
    int id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(id, 0);
    mail_boxes::send_done(out_, id, 0);
    EXPECT_TRUE(path_of(id).ends_with(std::string(":2,") + c.flags_after)) << path_of(id);
  }
  // The one the server took goes to the host again, and the worker answers
  // it without the network.
  std::string jobs = claim();
  std::vector<std::string> lines = send_test::run_batch(send_test::account("127.0.0.1", 1, 0, "", ""), jobs);
  ASSERT_EQ(lines.size(), 2u) << jobs;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0][0], '+') << lines[0];
  EXPECT_EQ(lines[1][0], '-') << lines[1];
}

// The Out queue's own error texts follow the store's prefix in the log.
TEST_F(Leftovers, OutQueueErrorsCarryTheMailboxPrefix) {
  store_fixture::file(root_.local("Sent") + "/cur/" + kOutBase + "e.quillheron:2,Sq",
                      "X-QuillHeron-Fcc: /tmp\n" + store_fixture::mail({"From: ann@example.org", "To: bob@example.org"}));
  mail_boxes::absorb(out_);
  int id = mail_boxes::last_id(out_);
  claim();
  mail_boxes::send_done(out_, id, 1);
  mail_boxes::send_done(out_, id, 1);
  for (const std::string& line : {std::string("ERR mailbox: ERR fcc: no mailbox /tmp"),
                                  "ERR mailbox: ERR after sending: the message stays marked as being sent, id " +
                                      std::to_string(id)})
    EXPECT_NE(root_.log().find(line), std::string::npos) << line << "\n" << root_.log();
}

}  // namespace

int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
