// The Out queue after the engine died in the middle of sending. Kills of a
// real qh-host at chosen moments (before, during and after a transfer,
// between the "+" line and send_done, between send_done and queue_sent),
// with the project's SMTP server taking what goes out; and the states that a
// kill leaves on disk in the middle of finishing a sent message, made by
// hand, since no kill lands between two of those steps on purpose.

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "support/patience.h"

namespace {

using mail_boxes::Fd;
using test_support::HoldRelay;
using store_fixture::names;
using store_fixture::slurp;

// Bounds on every wait, so that a broken engine fails the test rather than
// hanging it.
constexpr auto kWait = test_support::kPatience;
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

// The names in an Out folder's records directory that are records: its
// lock file is none.
std::vector<std::string> records_in(const std::string& out_dir) {
  std::vector<std::string> out;
  for (const std::string& name : names(out_dir + std::string(mail_boxes::sending::records_dir)))
    if (name.front() != '.') out.push_back(name);
  return out;
}

// For the programs this process runs from now on: no power to read or list
// what file modes forbid, which a root test run has and a user's engine has
// not. Without the power to give it up (not root) there is none to give up.
void drop_file_powers() {
  ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

// Whether a program run without those powers can still read `path`.
bool read_without_powers(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    drop_file_powers();
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  // `bare`: without the powers that drop_file_powers takes away.
  explicit Host(const std::string& err_file, bool bare = false) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (bare) drop_file_powers();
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
  return test_support::wait_until(ready, kWait, kPollMs);
}

// ---- one engine process over a mail root ----

class Engine {
 public:
  explicit Engine(const std::string& err_file, bool bare = false) : host_(err_file, bare) {
    for (int position = 0; position < kMaxRows; ++position) {
      int row = std::atoi(host_.call("mail_folders.shown_at " + std::to_string(position)).c_str());
      if (row < 0) break;
      if (unquoted(host_.call("mail_folders.place " + std::to_string(row) + " 4096")) == "Local\tSent") out_ = row;
    }
    host_.call("mail_boxes.open " + std::to_string(out_));
  }
  int out() const { return out_; }
  Host& host() { return host_; }
  // The row of a folder by its place ("Local\tTrash"); -1 when none.
  int row_of(const std::string& place) {
    for (int position = 0; position < kMaxRows; ++position) {
      int row = std::atoi(host_.call("mail_folders.shown_at " + std::to_string(position)).c_str());
      if (row < 0) break;
      if (unquoted(host_.call("mail_folders.place " + std::to_string(row) + " 4096")) == place) return row;
    }
    return -1;
  }

  int id_named(const std::string& base) {
    return std::atoi(host_.call("mail_boxes.id_named " + std::to_string(out_) + " " + escaped(base)).c_str());
  }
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
    EXPECT_TRUE(records_in(out_dir).empty()) << ::testing::PrintToString(records_in(out_dir));
  }
}

// A record that cannot be read, or records that cannot be listed, tell
// nothing of whether the server took a message: it stays claimed and does
// not go, until they can be read again.
// How many times `needle` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(OutQueueCrash, AMessageWhoseRecordCannotBeReadIsNotSentAgain) {
  // What stands at the record's name, or what keeps it from being read.
  enum class Odd { mode, directory, fifo, link };
  struct Case {
    const char* what;
    Odd odd;
    bool on_records_dir;  // the mode is the records directory's, else the record's
    mode_t mode;
    char worker;  // its answer to a job of that message
  } cases[] = {
      {"record unreadable", Odd::mode, false, 0000, '-'},
      {"record writable only", Odd::mode, false, 0200, '-'},
      {"records not listable", Odd::mode, true, 0300, '+'},
      {"record a directory", Odd::directory, false, 0, '-'},
      {"record a FIFO", Odd::fifo, false, 0, '-'},
      {"record a link to a record", Odd::link, false, 0, '-'},
  };
  {
    test_support::TempDir probe;
    std::string closed = probe / "closed";
    store_fixture::file(closed, "x");
    ::chmod(closed.c_str(), 0);
    if (read_without_powers(closed)) GTEST_SKIP() << "a program of this run reads what file modes forbid";
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_fixture::Root root;
    std::string out_dir = root.local("Sent");
    store_fixture::maildir(out_dir);
    store_fixture::maildir(root.path() + "/Acct/INBOX");
    std::string err = root.temp() / "host.err";
    // One that the server took before the engine ended, one queued.
    std::string stem = "u" + std::to_string(++n) + "-";
    std::string taken = kOutBase + stem + "taken.quillheron", queued = kOutBase + stem + "queued.quillheron";
    std::string taken_path = out_dir + "/cur/" + taken + ":2,Sz";
    store_fixture::file(taken_path, store_fixture::mail({"From: ann@example.org", "To: bob@example.org",
                                                         "Subject: " + stem + "taken"}));
    store_fixture::file(out_dir + "/cur/" + queued + ":2,Sq",
                        store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: " + stem + "queued"}));
    std::string records = out_dir + std::string(mail_boxes::sending::records_dir);
    std::string record = records + "/" + taken;
    std::string closed = c.on_records_dir ? records : record;
    switch (c.odd) {
      case Odd::mode:
        put(record, "about\nsent\n");
        ASSERT_EQ(::chmod(closed.c_str(), c.mode), 0);
        break;
      case Odd::directory:
        std::filesystem::create_directories(record);
        break;
      case Odd::fifo:
        std::filesystem::create_directories(records);
        ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        break;
      case Odd::link:
        put(root.temp() / "elsewhere", "about\nsent\n");
        std::filesystem::create_directories(records);
        ASSERT_EQ(::symlink((root.temp() / "elsewhere").c_str(), record.c_str()), 0);
        break;
    }

    Engine engine(err, true);
    int id = engine.id_named(taken);
    ASSERT_GT(id, 0);
    std::string jobs = engine.claim();
    EXPECT_NE(jobs.find(queued), std::string::npos) << jobs;
    // Unreadable: handed to the host once, to hear why it does not go. A
    // records directory that cannot be listed hands nothing that an old
    // jobs text of the host cannot hand all the same.
    std::string job = std::to_string(id) + "\t" + taken_path + "\n";
    EXPECT_EQ(jobs.find(job) != std::string::npos, c.worker == '-') << jobs;
    engine.start(account(sink_port()), c.worker == '-' ? jobs : jobs + job);
    std::vector<std::string> lines = engine.collect();
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    std::string answer;
    for (const std::string& line : lines)
      if (line.substr(2, line.find('\t', 2) - 2) == std::to_string(id)) answer = line;
    EXPECT_EQ(answer.substr(0, 1), std::string(1, c.worker)) << ::testing::PrintToString(lines);
    if (c.worker == '-') {
      EXPECT_NE(answer.find("cannot read the sending record"), std::string::npos) << answer;
    }
    engine.report(lines);
    EXPECT_EQ(store_fixture::exists(taken_path), c.worker == '-');
    // Once is enough: neither the host nor the log hears of it again.
    if (c.worker == '-') {
      EXPECT_EQ(engine.claim(), "");
      EXPECT_EQ(count_of(root.log(), "; the message stays as it is"), 1u) << root.log();
    }

    // Readable again: the host learns that it went, and it goes not again.
    if (c.odd == Odd::mode) {
      ::chmod(closed.c_str(), c.on_records_dir ? 0700 : 0600);
    } else {
      std::filesystem::remove(record);
      put(record, "about\nsent\n");
    }
    lines.clear();
    if (std::string more = engine.claim(); !more.empty()) {
      engine.start(account(sink_port()), more);
      lines = engine.collect();
      engine.report(lines);
    }
    for (const std::string& line : lines) EXPECT_EQ(line[0], '+') << line;
    EXPECT_EQ(engine.claim(), "");
    EXPECT_EQ(engine.host().leave(), 0);
    EXPECT_EQ(arrivals(stem + "taken"), 0);
    EXPECT_EQ(arrivals(stem + "queued"), 1);
    for (const std::string& name : names(out_dir + "/cur")) EXPECT_TRUE(name.ends_with(":2,Ss")) << name;
    EXPECT_TRUE(records_in(out_dir).empty()) << ::testing::PrintToString(records_in(out_dir));
    if (c.odd == Odd::link) {
      EXPECT_EQ(slurp(root.temp() / "elsewhere"), "about\nsent\n");
    }
  }
}

// ---- this process's engine beside the SMTP server: links, a full disk, a
// second engine, a message moved away ----

// A fresh mail root whose Local/Sent is the Out folder, open in this
// process's engine.
struct Here {
  store_fixture::Root root;
  int out = root.folder("Sent");
  std::string out_dir = root.local("Sent");
  std::string records = out_dir + std::string(mail_boxes::sending::records_dir);

  Here() {
    std::int64_t size = 0;
    mail_boxes::open(out, &size);
  }
  std::string claim() {
    std::vector<char> buf(kCapacity);
    int n = mail_boxes::claim_queued(out, buf.data(), kCapacity);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  int id_named(const std::string& base) {
    return mail_boxes::id_named(out, base.data(), static_cast<int>(base.size()));
  }
  // A message in the Out folder with these flags; its path.
  std::string message(const std::string& base, const std::string& flags, const std::string& subject,
                      const std::string& head = "") {
    std::string path = out_dir + "/cur/" + base + ":2," + flags;
    store_fixture::file(path, head + store_fixture::mail({"From: ann@example.org", "To: bob@example.org",
                                                          "Subject: " + subject}));
    return path;
  }
  // A folder made for the test; its path.
  static std::string made(const std::string& dir) {
    store_fixture::maildir(dir);
    return dir;
  }
  // A queued message whose copy goes to `fcc`, in the folder's list; its id.
  int queued(const std::string& base, const std::string& subject, const std::string& fcc) {
    message(base, "Sq", subject, "X-QuillHeron-Fcc: " + fcc + "\n");
    mail_boxes::absorb(out);
    return id_named(base);
  }
  // The host's part for a batch's answer lines: each reported, each sent
  // one's copy queued for the account's Sent mailbox.
  void report(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      int id = std::atoi(line.c_str() + 2);
      mail_boxes::send_done(out, id, line[0] == '+' ? 1 : 0);
    }
    for (const std::string& line : lines)
      if (line[0] == '+') mail_boxes::queue_sent(out, std::atoi(line.c_str() + 2), "Acct", 4);
  }
};

// A records directory that is a link, or not a directory, reaches no file
// elsewhere: nothing is claimed from that folder, and the log says why once.
// Inside a real one, a file that is not a record is neither deleted nor
// written to.
TEST_F(OutQueueCrash, RecordsReachNoFileTheEngineDidNotMake) {
  enum class Records { link_to_user_folder, link_to_own_cur, a_file, real_with_foreign_files };
  struct Case {
    const char* what;
    Records records;
  } cases[] = {
      {"a link to a user's folder", Records::link_to_user_folder},
      {"a link to the Out folder's own cur", Records::link_to_own_cur},
      {"a file", Records::a_file},
      {"a real directory holding files that are not records", Records::real_with_foreign_files},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string stem = "l" + std::to_string(++n) + "-";
    std::string queued = kOutBase + stem + "queued.quillheron";
    here.message(queued, "Sq", stem + "queued");
    std::string draft = here.message(kOutBase + stem + "draft.quillheron", "DS", stem + "draft");
    std::string user = here.root.temp() / "thesis";
    // The user's files, and what each held.
    std::map<std::string, std::string> kept;
    auto keep = [&](const std::string& path, const std::string& text) {
      put(path, text);
      kept[path] = text;
    };
    kept[draft] = slurp(draft);
    switch (c.records) {
      case Records::link_to_user_folder:
        for (const char* name : {"thesis.tex", "notes.txt", "photo.jpg"}) keep(user + "/" + name, std::string("my ") + name);
        ASSERT_EQ(::symlink(user.c_str(), here.records.c_str()), 0);
        break;
      case Records::link_to_own_cur:
        ASSERT_EQ(::symlink((here.out_dir + "/cur").c_str(), here.records.c_str()), 0);
        break;
      case Records::a_file:
        keep(here.records, "not a directory\n");
        break;
      case Records::real_with_foreign_files:
        keep(here.records + "/notes.txt", "my notes\n");
        // At the very name of the queued message's record.
        keep(here.records + "/" + queued, "my own file\n");
        break;
    }
    mail_boxes::absorb(here.out);
    // Nothing is claimed: unrecorded, it would not be sent, and a file at
    // its record's name that is no record says nothing of what went. It
    // stays queued, and the log says why once.
    EXPECT_EQ(here.claim(), "");
    EXPECT_EQ(here.claim(), "");
    EXPECT_EQ(arrivals(stem + "queued"), 0);
    EXPECT_TRUE(store_fixture::exists(here.out_dir + "/cur/" + queued + ":2,Sq"));
    for (const auto& [path, text] : kept) EXPECT_EQ(slurp(path), text) << path;
    if (c.records == Records::link_to_user_folder) {
      EXPECT_EQ(names(user).size(), 3u) << ::testing::PrintToString(names(user));
    }
    if (c.records == Records::real_with_foreign_files) {
      EXPECT_EQ(count_of(here.root.log(), "cannot read the sending record of " + here.out_dir + "/" + queued + ": "), 1u)
          << here.root.log();
    } else {
      EXPECT_EQ(count_of(here.root.log(), "are not a real directory"), 1u) << here.root.log();
    }
  }
}

// A full disk after the server took a message: the Fcc copy and the Sent
// copy are recorded as made only once they are on disk, each failure is
// logged, and once there is room again the next claim makes them, once.
TEST_F(OutQueueCrash, AFullDiskLeavesTheCopiesToMakeOnceThereIsRoom) {
  if (!private_mounts::own() || ::geteuid() != 0) GTEST_SKIP() << "no mount namespace of its own to mount a small disk in";
  Here here;
  std::string account_dir = here.root.path() + "/Acct";
  std::filesystem::create_directories(account_dir);
  // A small disk of its own under the account: the Fcc folder and the Sent
  // queue are on it, the Out folder and its records are not.
  constexpr const char* kSmallDisk = "size=256k";
  ASSERT_EQ(::mount("qh-full", account_dir.c_str(), "tmpfs", 0, kSmallDisk), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{account_dir};
  std::string fcc = account_dir + "/INBOX";
  store_fixture::maildir(fcc);
  std::string base = kOutBase + "full.quillheron";
  int id = here.queued(base, "full", fcc);
  ASSERT_GT(id, 0);
  std::string filler = account_dir + "/filler";
  {
    Fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string chunk(4096, 'x');
    // The disk holds 256 KiB: this many chunks fill it whatever it holds.
    constexpr int kChunks = 1024;
    for (int i = 0; i < kChunks && ::write(fd.get(), chunk.data(), chunk.size()) > 0; ++i) {
    }
  }
  std::string record = here.records + "/" + base;
  std::string queued = account_dir + "/.quillheron-pending/" + base + ".append";

  std::string jobs = here.claim();
  std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  here.report(lines);
  EXPECT_EQ(arrivals("full"), 1);
  std::string text = slurp(record);
  for (const char* step : {"filed\n", "done\n", "queued\n"}) EXPECT_EQ(text.find(step), std::string::npos) << text;
  EXPECT_TRUE(names(fcc + "/cur").empty());
  EXPECT_FALSE(store_fixture::exists(queued));
  std::string log = here.root.log();
  EXPECT_NE(log.find("ERR fcc: cannot write in " + fcc), std::string::npos) << log;
  EXPECT_NE(log.find("cannot queue the Sent copy of "), std::string::npos) << log;

  // Room again: the next claim hands it to the host, the worker answers
  // without sending, and each copy is made once.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  jobs = here.claim();
  EXPECT_NE(jobs, "");
  lines = send_test::run_batch(account(sink_port()), jobs);
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  here.report(lines);
  EXPECT_EQ(arrivals("full"), 1);
  EXPECT_EQ(names(fcc + "/cur").size(), 1u);
  EXPECT_TRUE(store_fixture::exists(queued));
  EXPECT_EQ(here.claim(), "");
  EXPECT_FALSE(store_fixture::exists(record));
}

// A full disk when the host moves a claimed message out of the Out folder
// during its transfer: the step that says where it went cannot be written
// whole. The log says so, and what was cut is no step: the record still
// reads as the engine's, its message is not sent twice, and once there is
// room its copy is made, once.
TEST_F(OutQueueCrash, AFullDiskAtTheMovedStepIsLoggedAndSpoilsNoRecord) {
  if (!private_mounts::own() || ::geteuid() != 0) GTEST_SKIP() << "no mount namespace of its own to mount a small disk in";
  Here here;
  // The records on a small disk of their own.
  std::filesystem::create_directories(here.records);
  constexpr const char* kSmallDisk = "size=64k";
  ASSERT_EQ(::mount("qh-full", here.records.c_str(), "tmpfs", 0, kSmallDisk), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{here.records};
  std::string fcc = here.made(here.root.path() + "/Acct/INBOX");
  std::string trash_dir = here.made(here.root.local("Trash"));
  int trash = here.root.row_of(trash_dir);
  ASSERT_GE(trash, 0);
  std::int64_t size = 0;
  mail_boxes::open(trash, &size);
  std::string base = kOutBase + "full-moved.quillheron";
  int id = here.queued(base, "full-moved", fcc);
  ASSERT_GT(id, 0);

  std::string jobs = here.claim();
  std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  std::string record = here.records + "/" + base;
  // Steps up to the end of the record's first page, so that the next one
  // needs room the disk no longer has.
  constexpr std::size_t kPage = 4096;
  std::string text = slurp(record);
  ASSERT_EQ(text, "about\nsent\n");
  while (text.size() + 6 <= kPage - 4) text += "about\n";
  store_fixture::file(record, text);
  std::string filler = here.records + "/.filler";
  {
    Fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string chunk(kPage, 'x');
    // The disk holds 64 KiB: this many chunks fill it whatever it holds.
    constexpr int kChunks = 256;
    for (int i = 0; i < kChunks && ::write(fd.get(), chunk.data(), chunk.size()) > 0; ++i) {
    }
  }
  ASSERT_EQ(mail_boxes::move(here.out, id, trash), 1);
  std::string log = here.root.log();
  EXPECT_NE(log.find("cannot record moved " + trash_dir + "/cur/" + base), std::string::npos) << log;
  mail_boxes::sending::Record now = mail_boxes::sending::read(*mail_boxes::sending::place_of(here.out_dir + "/cur/" + base + ":2,Sz"));
  EXPECT_EQ(now.error, 0);
  EXPECT_TRUE(now.sent);
  here.report(lines);
  EXPECT_EQ(arrivals("full-moved"), 1);
  EXPECT_EQ(names(trash_dir + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
  EXPECT_LE(names(fcc + "/cur").size(), 1u);
  EXPECT_TRUE(names(fcc + "/cur").empty());
  // Room again: the next claim makes the Fcc copy, once, and the record says
  // where the message went, for an engine that comes after this one.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  // Its padding goes, what the full disk cut stays: the steps to come fit.
  std::string padded = text;
  text = slurp(record);
  ASSERT_EQ(text.substr(0, padded.size()), padded);
  store_fixture::file(record, "about\nsent\n" + text.substr(padded.size()));
  EXPECT_EQ(here.claim(), "");
  EXPECT_EQ(here.claim(), "");
  EXPECT_EQ(arrivals("full-moved"), 1);
  EXPECT_EQ(names(fcc + "/cur").size(), 1u);
  text = slurp(record);
  EXPECT_NE(text.find("\nmoved " + trash_dir + "/cur/" + base + ":2,Ss\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndone\n"), std::string::npos) << text;
}

// A second engine whose view of the Out folder is older than what the first
// one did before it died: it judges each record by the message file as it
// is now, so nothing the server took goes again and nothing reported sent
// loses its Sent copy.
TEST_F(OutQueueCrash, AnEngineWithAnOldViewSendsNothingTwice) {
  struct Case {
    const char* what;
    const char* flags_now;  // left by the engine that died
    const char* record;
    bool handed;  // to the host again, the worker answering without sending
  } cases[] = {
      {"taken by the server", "Sz", "about\nsent\n", true},
      {"reported sent, its Sent copy not queued", "Ss", "about\nsent\nfiled\ndone\n", true},
      {"on the wire", "Sz", "about\n", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string stem = "o" + std::to_string(++n) + "-";
    std::string base = kOutBase + stem + "m.quillheron";
    std::string was = here.message(base, "Sq", stem + "m");
    // This engine saw it queued; the other one claimed it since, and died.
    mail_boxes::absorb(here.out);
    int id = here.id_named(base);
    ASSERT_GT(id, 0);
    std::string now = here.out_dir + "/cur/" + base + ":2," + c.flags_now;
    ASSERT_EQ(::rename(was.c_str(), now.c_str()), 0);
    put(here.records + "/" + base, c.record);
    bool on_the_wire = std::string_view(c.record) == "about\n";

    std::string jobs = here.claim();
    EXPECT_EQ(jobs, std::to_string(id) + "\t" + now + "\n");
    std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
    EXPECT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
    here.report(lines);
    // Once the host looks again, nothing is left to do.
    mail_boxes::absorb(here.out);
    std::string more = here.claim();
    if (!more.empty()) here.report(send_test::run_batch(account(sink_port()), more));
    EXPECT_EQ(arrivals(stem + "m"), on_the_wire ? 1 : 0);
    EXPECT_TRUE(store_fixture::exists(here.root.path() + "/Acct/.quillheron-pending/" + base + ".append"));
    EXPECT_EQ(here.claim(), "");
    EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
  }
}

// Where a message being sent goes is on its record before its file moves,
// so that a kill right after the rename leaves the next engine a record
// that says where it is; a rename that then fails leaves the message in the
// Out folder, where that line changes nothing.
TEST_F(OutQueueCrash, WhereAMessageBeingSentGoesIsRecordedBeforeItMoves) {
  if (!private_mounts::own() || ::geteuid() != 0) GTEST_SKIP() << "no mount namespace of its own to mount a disk in";
  Here here;
  std::string fcc = here.made(here.root.path() + "/Acct/INBOX");
  std::string trash_dir = here.made(here.root.local("Trash"));
  // Another disk under the Trash's cur, which no rename reaches.
  std::string cur = trash_dir + "/cur";
  ASSERT_EQ(::mount("qh-other", cur.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{cur};
  int trash = here.root.row_of(trash_dir);
  ASSERT_GE(trash, 0);
  std::int64_t size = 0;
  mail_boxes::open(trash, &size);
  std::string base = kOutBase + "moved-first.quillheron";
  int id = here.queued(base, "moved-first", fcc);
  ASSERT_GT(id, 0);
  std::vector<std::string> lines = send_test::run_batch(account(sink_port()), here.claim());
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  EXPECT_EQ(mail_boxes::move(here.out, id, trash), 0);
  EXPECT_EQ(slurp(here.records + "/" + base), "about\nsent\nmoved " + cur + "/" + base + ":2,S\n");
  here.report(lines);
  EXPECT_EQ(names(here.out_dir + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
  EXPECT_TRUE(names(cur).empty());
  EXPECT_EQ(arrivals("moved-first"), 1);
  EXPECT_EQ(names(fcc + "/cur").size(), 1u);
  EXPECT_TRUE(store_fixture::exists(here.root.path() + "/Acct/.quillheron-pending/" + base + ".append"));
  EXPECT_EQ(here.claim(), "");
  EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
}

// A message the server took that moves on before its report (to another
// folder, or back into the Out folder, with a cancel or a kill between):
// its record follows it, so that its copies are made once where it ends up
// and nothing goes again.
TEST_F(OutQueueCrash, AMessageThatMovesOnBeforeItsReportKeepsItsCopies) {
  enum class Way { twice, twice_on_the_wire, back_and_put_back, back_after_a_kill };
  struct Case {
    const char* what;
    Way way;
  } cases[] = {
      {"to the Trash and on to another folder", Way::twice},
      // Moved twice while the transfer was still going; the worker's steps
      // made by hand, since no transfer waits for two moves on purpose.
      {"to the Trash and on to another folder while on the wire", Way::twice_on_the_wire},
      {"to the Trash and back, then put back unanswered", Way::back_and_put_back},
      {"to the Trash by an engine killed since, and back", Way::back_after_a_kill},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string fcc = Here::made(here.root.path() + "/Acct/INBOX");
    std::string trash_dir = Here::made(here.root.local("Trash"));
    std::string zed_dir = Here::made(here.root.local("Zed"));
    std::int64_t size = 0;
    int trash = here.root.row_of(trash_dir), zed = here.root.row_of(zed_dir);
    mail_boxes::open(trash, &size);
    mail_boxes::open(zed, &size);
    mail_boxes::absorb(here.out);
    std::string subject = "moves-on-" + std::to_string(++n);
    std::string base = kOutBase + subject + ".quillheron";
    bool twice = c.way == Way::twice || c.way == Way::twice_on_the_wire;
    std::string ends_in = twice ? zed_dir : here.out_dir;
    std::string record = here.records + "/" + base;
    if (c.way == Way::back_after_a_kill) {
      here.message(base, "S", subject, "X-QuillHeron-Fcc: " + fcc + "\n");
      put(here.records + "/" + base, "about\nmoved " + trash_dir + "/cur/" + base + ":2,S\nsent\n");
      mail_boxes::absorb(here.out);
    } else {
      int id = here.queued(base, subject, fcc);
      ASSERT_GT(id, 0);
      std::vector<std::string> lines{"+\t" + std::to_string(id)};
      if (c.way == Way::twice_on_the_wire) {
        ASSERT_NE(here.claim(), "");
        put(record, "about\n");
      } else {
        ASSERT_EQ(send_test::run_batch(account(sink_port()), here.claim()), lines);
      }
      ASSERT_EQ(mail_boxes::move(here.out, id, trash), 1);
      int there = mail_boxes::id_named(trash, base.data(), static_cast<int>(base.size()));
      ASSERT_GT(there, 0);
      ASSERT_EQ(mail_boxes::move(trash, there, twice ? zed : here.out), 1);
      if (twice) {
        // Where it is now, for an engine that comes after a kill.
        EXPECT_TRUE(slurp(record).ends_with("\nmoved " + zed_dir + "/cur/" + base + ":2,S\n")) << slurp(record);
        if (c.way == Way::twice_on_the_wire) {
          std::ofstream(record, std::ios::app) << "sent\n";
        }
        here.report(lines);
      } else {
        mail_boxes::send_done(here.out, id, 0);
      }
    }
    // What is left is handed again, and goes nowhere.
    for (int round = 0; round < 3; ++round) {
      std::string jobs = here.claim();
      if (jobs.empty()) continue;
      std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
      for (const std::string& line : lines) EXPECT_EQ(line[0], '+') << line;
      here.report(lines);
    }
    EXPECT_EQ(names(ends_in + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
    EXPECT_EQ(arrivals(subject), c.way == Way::back_after_a_kill || c.way == Way::twice_on_the_wire ? 0 : 1);
    EXPECT_EQ(names(fcc + "/cur").size(), 1u);
    EXPECT_TRUE(store_fixture::exists(here.root.path() + "/Acct/.quillheron-pending/" + base + ".append"));
    EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
  }
}

// A message that the server took, left claimed by an engine that died, and
// moved out of the Out folder and back: it never goes again.
TEST_F(OutQueueCrash, AClaimedMessageMovedAwayAndBackGoesNotAgain) {
  struct Case {
    const char* what;
    bool by_engine;  // else by hand, its name kept
  } cases[] = {{"moved by the engine", true}, {"moved by hand", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    int trash = here.root.folder("Trash");
    std::int64_t size = 0;
    mail_boxes::open(trash, &size);
    std::string stem = "t" + std::to_string(++n) + "-";
    std::string base = kOutBase + stem + "m.quillheron";
    std::string path = here.message(base, "Sz", stem + "m");
    put(here.records + "/" + base, "about\nsent\n");
    mail_boxes::absorb(here.out);
    int id = here.id_named(base);
    ASSERT_GT(id, 0);

    auto there = [&](const std::string& dir) {
      std::vector<std::string> found = names(dir + "/cur");
      return found.size() == 1 ? dir + "/cur/" + found[0] : std::string();
    };
    if (c.by_engine) {
      ASSERT_EQ(mail_boxes::move(here.out, id, trash), 1);
      // Never reported: the host hears of it where it now is, and the
      // worker answers for it without sending.
      std::string jobs = here.claim();
      ASSERT_TRUE(jobs.ends_with("\t" + path + "\n")) << jobs;
      std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0][0], '+') << lines[0];
      here.report(lines);
      EXPECT_EQ(here.claim(), "");
      mail_boxes::absorb(trash);
      int back = mail_boxes::id_named(trash, base.data(), static_cast<int>(base.size()));
      ASSERT_EQ(mail_boxes::move(trash, back, here.out), 1);
    } else {
      std::string away = here.root.local("Trash") + "/cur/" + base + ":2,Sz";
      ASSERT_EQ(::rename(path.c_str(), away.c_str()), 0);
      mail_boxes::absorb(here.out);
      EXPECT_EQ(here.claim(), "");
      ASSERT_EQ(::rename(away.c_str(), path.c_str()), 0);
      // Read afresh, as an engine that starts now reads it.
      mail_boxes::forget(here.out);
      mail_boxes::open(here.out, &size);
    }
    std::string jobs = here.claim();
    if (!jobs.empty()) {
      std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
      for (const std::string& line : lines) EXPECT_EQ(line[0], '+') << line;
      here.report(lines);
    }
    EXPECT_EQ(arrivals(stem + "m"), 0);
    std::string back = there(here.out_dir);
    EXPECT_EQ(back.find('z', back.find(":2,")), std::string::npos) << back;
    EXPECT_EQ(back.find('q', back.find(":2,")), std::string::npos) << back;
    EXPECT_EQ(here.claim(), "");
  }
}

// An engine whose view of the Out folder is older than another engine's
// claims: each message is judged by its file as it is now. What the other
// engine left claimed when it ended goes, once; while it lives, nothing of
// its goes; and no claim call fills the log with renames that cannot be.
TEST_F(OutQueueCrash, AnEngineWithAnOutdatedViewTakesUpOnlyWhatAGoneEngineClaimed) {
  struct Case {
    const char* what;
    bool other_lives;  // the engine that claimed them holds the Out folder still
  } cases[] = {{"the other engine ended", false}, {"the other engine lives", true}};
  constexpr int kMessages = 5;
  constexpr int kClaims = 4;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string stem = "v" + std::to_string(++n) + "-";
    std::vector<std::string> claimed;
    for (int k = 0; k < kMessages; ++k) {
      std::string base = kOutBase + stem + std::to_string(k) + ".quillheron";
      std::string queued = here.message(base, "Sq", stem + std::to_string(k));
      claimed.push_back(here.out_dir + "/cur/" + base + ":2,Sz");
      // Seen queued here; claimed by the other engine since.
      mail_boxes::absorb(here.out);
      ASSERT_EQ(::rename(queued.c_str(), claimed.back().c_str()), 0);
    }
    Fd other;
    if (c.other_lives) {
      std::filesystem::create_directories(here.records);
      other = Fd(::open((here.records + std::string(mail_boxes::sending::lock_file)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
    std::vector<std::string> jobs;
    for (int k = 0; k < kClaims; ++k)
      for (const std::string& job : test_support::lines_of(here.claim())) jobs.push_back(job);
    std::string log = here.root.log();
    EXPECT_EQ(count_of(log, "rename failed"), 0u) << log;
    EXPECT_EQ(count_of(log, "refusing to replace"), 0u) << log;
    if (c.other_lives) {
      EXPECT_TRUE(jobs.empty()) << ::testing::PrintToString(jobs);
      for (const std::string& path : claimed) EXPECT_TRUE(store_fixture::exists(path)) << path;
      EXPECT_EQ(count_of(log, "another engine sends from "), 1u) << log;
      continue;
    }
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kMessages)) << log;
    std::string text;
    for (const std::string& job : jobs) text += job + "\n";
    here.report(send_test::run_batch(account(sink_port()), text));
    for (int k = 0; k < kMessages; ++k) EXPECT_EQ(arrivals(stem + std::to_string(k)), 1) << k;
    for (const std::string& name : names(here.out_dir + "/cur")) EXPECT_TRUE(name.ends_with(":2,Ss")) << name;
    EXPECT_EQ(here.claim(), "");
  }
}

// A claimed message that the host moves out of the Out folder while the
// worker has it: the worker's outcome settles it where it went. Sent, it
// is marked sent there (an account folder's journal names its file for the
// upload, so there its name stays) and its copies are made once; not sent,
// it stays where the user put it, out of the queue. No record is left.
TEST_F(OutQueueCrash, AMessageMovedOutWhileBeingSentIsSettledWhereItWent) {
  struct Case {
    const char* what;
    bool to_account;  // else the Local Trash
    bool before_reading;  // moved before the worker read it, which then fails
    const char* flags_there;
  } cases[] = {
      {"to the Local Trash during the transfer", false, false, "Ss"},
      {"to an account folder during the transfer", true, false, "S"},
      {"to the Local Trash before the worker read it", false, true, "S"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string fcc = here.root.path() + "/Acct/INBOX";
    store_fixture::maildir(fcc);
    std::string target_dir = c.to_account ? here.root.path() + "/Acct/Archive" : here.root.local("Trash");
    store_fixture::maildir(target_dir);
    int target = here.root.row_of(target_dir);
    ASSERT_GE(target, 0);
    std::int64_t size = 0;
    mail_boxes::open(target, &size);
    std::string stem = "m" + std::to_string(++n) + "-";
    std::string base = kOutBase + stem + "m.quillheron";
    here.message(base, "Sq", stem + "m", "X-QuillHeron-Fcc: " + fcc + "\n");
    mail_boxes::absorb(here.out);
    int id = here.id_named(base);
    ASSERT_GT(id, 0);

    std::string jobs = here.claim();
    ASSERT_NE(jobs, "");
    if (c.before_reading) {
      ASSERT_EQ(mail_boxes::move(here.out, id, target), 1);
    }
    std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], c.before_reading ? '-' : '+') << lines[0];
    if (!c.before_reading) {
      ASSERT_EQ(mail_boxes::move(here.out, id, target), 1);
    }
    // A host that reports twice changes nothing more.
    here.report(lines);
    here.report(lines);

    bool sent = !c.before_reading;
    std::string log = here.root.log();
    EXPECT_EQ(log.find("ERR after sending"), std::string::npos) << log;
    std::vector<std::string> there = names(target_dir + "/cur");
    ASSERT_EQ(there.size(), 1u) << ::testing::PrintToString(there);
    EXPECT_EQ(there[0], base + ":2," + c.flags_there);
    // The folder's list shows it as it now is.
    mail_boxes::absorb(target);
    int moved = mail_boxes::id_named(target, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(moved, 0);
    char path[4096];
    int len = mail_boxes::path_of(target, moved, path, sizeof path);
    EXPECT_EQ(std::string(path, len > 0 ? static_cast<std::size_t>(len) : 0), target_dir + "/cur/" + there[0]);
    if (c.to_account) {
      // Its upload finds it under the name the journal gives.
      std::string marker = target_dir + "/.quillheron-pending/" + there[0] + ".append";
      EXPECT_EQ(slurp(marker), there[0]);
    }
    EXPECT_EQ(arrivals(stem + "m"), sent ? 1 : 0);
    EXPECT_EQ(names(fcc + "/cur").size(), sent ? 1u : 0u);
    EXPECT_EQ(store_fixture::exists(here.root.path() + "/Acct/.quillheron-pending/" + base + ".append"), sent);
    EXPECT_EQ(here.claim(), "");
    EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
  }
}

// The same move made by a second engine on the same mail root, which never
// claimed the message: the record keeps what the server took and where the
// message went, and the claiming engine's report settles it there.
TEST_F(OutQueueCrash, AMessageMovedOutByAnotherEngineWhileBeingSentIsSettledWhereItWent) {
  Here here;
  std::string fcc = here.made(here.root.path() + "/Acct/INBOX");
  std::string trash_dir = here.made(here.root.local("Trash"));
  std::string base = kOutBase + "other-engine.quillheron";
  int id = here.queued(base, "other-engine", fcc);
  ASSERT_GT(id, 0);
  std::string jobs = here.claim();
  ASSERT_NE(jobs, "");
  std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  {
    Engine other(here.root.temp() / "other.err");
    int trash = other.row_of("Local\tTrash");
    ASSERT_GE(trash, 0);
    other.host().call("mail_boxes.open " + std::to_string(trash));
    int there = other.id_named(base);
    ASSERT_GT(there, 0);
    ASSERT_EQ(other.host().call("mail_boxes.move " + std::to_string(other.out()) + " " + std::to_string(there) + " " +
                                std::to_string(trash)),
              "1");
    EXPECT_EQ(other.host().leave(), 0);
  }
  here.report(lines);
  here.report(lines);
  std::string log = here.root.log();
  EXPECT_EQ(log.find("ERR after sending"), std::string::npos) << log;
  EXPECT_EQ(names(trash_dir + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
  EXPECT_EQ(arrivals("other-engine"), 1);
  EXPECT_EQ(names(fcc + "/cur").size(), 1u);
  EXPECT_TRUE(store_fixture::exists(here.root.path() + "/Acct/.quillheron-pending/" + base + ".append"));
  EXPECT_EQ(here.claim(), "");
  EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
}

// The same move, the engine killed after the "+" line and before send_done:
// the next engine finds where the message went by its record and hands it
// to the host again, which the worker answers without sending; the host's
// report marks it sent there and makes its Fcc copy and its Sent copy once.
// One deleted since leaves nothing to do. Either way no record is left.
TEST_F(OutQueueCrash, AMessageMovedOutWhileBeingSentIsSettledThereAfterAKill) {
  struct Case {
    const char* what;
    bool deleted;  // from the Trash, before the next engine came
  } cases[] = {{"kept in the Trash", false}, {"deleted from the Trash since", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_fixture::Root root;
    std::string out_dir = root.local("Sent"), trash_dir = root.local("Trash"), fcc_dir = root.path() + "/Acct/INBOX";
    for (const std::string& dir : {out_dir, trash_dir, fcc_dir}) store_fixture::maildir(dir);
    std::string err = root.temp() / "host.err";
    std::string subject = "moved-killed-" + std::to_string(++n);
    std::string base = kOutBase + subject + ".quillheron";
    store_fixture::file(out_dir + "/cur/" + base + ":2,Sq",
                        "X-QuillHeron-Fcc: " + fcc_dir + "\n" +
                            store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: " + subject}));
    {
      Engine first(err);
      ASSERT_GE(first.out(), 0) << slurp(err);
      int trash = -1;
      for (int position = 0; position < kMaxRows && trash < 0; ++position) {
        int row = std::atoi(first.host().call("mail_folders.shown_at " + std::to_string(position)).c_str());
        if (row < 0) break;
        if (unquoted(first.host().call("mail_folders.place " + std::to_string(row) + " 4096")) == "Local\tTrash")
          trash = row;
      }
      ASSERT_GE(trash, 0);
      first.host().call("mail_boxes.open " + std::to_string(trash));
      int id = first.id_named(base);
      std::string jobs = first.claim();
      ASSERT_EQ(jobs, std::to_string(id) + "\t" + out_dir + "/cur/" + base + ":2,Sz\n");
      first.start(account(sink_port()), jobs);
      std::vector<std::string> lines = first.collect(1);
      ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
      ASSERT_EQ(first.host().call("mail_boxes.move " + std::to_string(first.out()) + " " + std::to_string(id) + " " +
                                  std::to_string(trash)),
                "1");
      first.host().kill();
    }
    if (c.deleted) {
      ASSERT_EQ(::unlink((trash_dir + "/cur/" + base + ":2,S").c_str()), 0);
    }
    std::string queued = root.path() + "/Acct/.quillheron-pending/" + base + ".append";
    {
      Engine next(err);
      std::string jobs = next.claim();
      if (c.deleted) {
        EXPECT_EQ(jobs, "");
      } else {
        // Under an id of its own, which no row shows; the path is its old one.
        std::string tail = "\t" + out_dir + "/cur/" + base + ":2,Sz\n";
        ASSERT_TRUE(jobs.ends_with(tail) && jobs.find('\n') == jobs.size() - 1) << jobs;
        next.start(account(sink_port()), jobs);
        std::vector<std::string> lines = next.collect();
        ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + jobs.substr(0, jobs.find('\t'))}));
        next.report(lines);
        // A host that reports twice changes nothing more.
        next.report(lines);
      }
      EXPECT_EQ(next.claim(), "");
      EXPECT_EQ(next.claim(), "");
      EXPECT_EQ(next.host().leave(), 0);
    }
    EXPECT_EQ(arrivals(subject), 1);
    EXPECT_TRUE(records_in(out_dir).empty()) << ::testing::PrintToString(records_in(out_dir));
    EXPECT_EQ(store_fixture::exists(queued), !c.deleted);
    std::vector<std::string> copies = names(fcc_dir + "/cur");
    if (c.deleted) {
      EXPECT_TRUE(copies.empty()) << ::testing::PrintToString(copies);
      EXPECT_NE(root.log().find("sent, moved out of the Out folder and gone since " + trash_dir + "/cur/" + base +
                                ":2,S: its copies are not made"),
                std::string::npos)
          << root.log();
      continue;
    }
    EXPECT_EQ(names(trash_dir + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
    EXPECT_EQ(slurp(fcc_dir + "/cur/" + copies[0]).find("X-QuillHeron-Fcc"), std::string::npos);
    EXPECT_NE(root.log().find("sent, moved out of the Out folder before its engine ended " + trash_dir + "/cur/" + base +
                              ":2,S: handed to the host again"),
              std::string::npos)
        << root.log();
  }
}

// Another engine moves a message out of the Out folder after the engine
// whose worker sent it wrote "sent", and that engine is killed before its
// report: the engine that moved it, taking up the Out queue once the other
// has gone, hands it to its host, whose report marks it sent where it went
// and makes each copy once; nothing goes twice and no record is left.
TEST_F(OutQueueCrash, AMessageAnotherEngineMovedIsSettledByItAfterTheSenderIsKilled) {
  store_fixture::Root root;
  std::string out_dir = root.local("Sent"), trash_dir = root.local("Trash"), fcc_dir = root.path() + "/Acct/INBOX";
  for (const std::string& dir : {out_dir, trash_dir, fcc_dir}) store_fixture::maildir(dir);
  std::string subject = "moved-by-other-killed";
  std::string base = kOutBase + subject + ".quillheron";
  store_fixture::file(out_dir + "/cur/" + base + ":2,Sq",
                      "X-QuillHeron-Fcc: " + fcc_dir + "\n" +
                          store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: " + subject}));
  Engine mover(root.temp() / "mover.err");
  int trash = mover.row_of("Local\tTrash");
  ASSERT_GE(trash, 0);
  mover.host().call("mail_boxes.open " + std::to_string(trash));
  {
    Engine sender(root.temp() / "sender.err");
    int id = sender.id_named(base);
    std::string jobs = sender.claim();
    ASSERT_EQ(jobs, std::to_string(id) + "\t" + out_dir + "/cur/" + base + ":2,Sz\n");
    sender.start(account(sink_port()), jobs);
    ASSERT_EQ(sender.collect(1), (std::vector<std::string>{"+\t" + std::to_string(id)}));
    mover.host().call("mail_boxes.absorb " + std::to_string(mover.out()));
    int there = mover.id_named(base);
    ASSERT_GT(there, 0);
    ASSERT_EQ(mover.host().call("mail_boxes.move " + std::to_string(mover.out()) + " " + std::to_string(there) + " " +
                                std::to_string(trash)),
              "1");
    sender.host().kill();
  }
  std::string jobs = mover.claim();
  ASSERT_TRUE(jobs.ends_with("\t" + out_dir + "/cur/" + base + ":2,Sz\n") && jobs.find('\n') == jobs.size() - 1)
      << jobs;
  mover.start(account(sink_port()), jobs);
  std::vector<std::string> lines = mover.collect();
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + jobs.substr(0, jobs.find('\t'))}));
  mover.report(lines);
  EXPECT_EQ(mover.claim(), "");
  EXPECT_EQ(mover.claim(), "");
  EXPECT_EQ(mover.host().leave(), 0);
  EXPECT_EQ(arrivals(subject), 1);
  EXPECT_EQ(names(trash_dir + "/cur"), (std::vector<std::string>{base + ":2,Ss"}));
  EXPECT_EQ(names(fcc_dir + "/cur").size(), 1u);
  EXPECT_TRUE(store_fixture::exists(root.path() + "/Acct/.quillheron-pending/" + base + ".append"));
  EXPECT_TRUE(records_in(out_dir).empty()) << ::testing::PrintToString(records_in(out_dir));
}

// A message that an engine now gone sent after the host had moved it out of
// the Out folder, as its record tells, handed to the host again: whatever
// the host does with it, its copies are made once once its file can be
// found, and its record goes. A host that puts it back unanswered (a cancel
// before its answer line) gets it again; one moved back into the Out folder
// before the report is settled there; one deleted before the report, or
// whose folder was deleted since, leaves nothing to do.
TEST_F(OutQueueCrash, AMovedMessageHandedAgainIsSettledOnceWhateverTheHostDoes) {
  struct Case {
    const char* what;
    bool put_back;  // the host's first answer: put back unanswered, as after a cancel
    bool folder_deleted;  // the folder it went to, before the next engine came
    bool moved_back;  // into the Out folder, by the host, before its report
    bool deleted;  // by the host, before its report
  } cases[] = {
      {"reported at once", false, false, false, false},
      {"put back unanswered first", true, false, false, false},
      {"its folder deleted since", false, true, false, false},
      {"moved back into the Out folder before the report", false, false, true, false},
      {"deleted before the report", false, false, false, true},
  };
  // Claims enough for every case: a bounded number, so a claim that hands
  // the same job for ever fails the test rather than hanging it.
  constexpr int kRounds = 4;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string fcc = here.root.path() + "/Acct/INBOX";
    store_fixture::maildir(fcc);
    std::string trash_dir = here.root.local("Trash");
    store_fixture::maildir(trash_dir);
    std::string subject = "handed-" + std::to_string(++n);
    std::string base = kOutBase + subject + ".quillheron";
    std::string moved = trash_dir + "/cur/" + base + ":2,S";
    store_fixture::file(moved, "X-QuillHeron-Fcc: " + fcc + "\n" +
                                   store_fixture::mail({"From: ann@example.org", "To: bob@example.org",
                                                        "Subject: " + subject}));
    put(here.records + "/" + base, "about\nmoved " + moved + "\nsent\n");
    if (c.folder_deleted) std::filesystem::remove_all(trash_dir);

    bool put_back = c.put_back;
    int handed = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::string jobs = here.claim();
      if (jobs.empty()) break;
      ++handed;
      if (c.moved_back && handed == 1) {
        int trash = here.root.row_of(trash_dir);
        ASSERT_GE(trash, 0);
        std::int64_t size = 0;
        mail_boxes::open(trash, &size);
        int there = mail_boxes::id_named(trash, base.data(), static_cast<int>(base.size()));
        ASSERT_GT(there, 0);
        ASSERT_EQ(mail_boxes::move(trash, there, here.out), 1);
      }
      if (c.deleted && handed == 1) {
        ASSERT_EQ(::unlink(moved.c_str()), 0);
      }
      std::vector<std::string> lines = send_test::run_batch(account(sink_port()), jobs);
      for (const std::string& line : lines) EXPECT_EQ(line[0], '+') << line;
      if (!put_back) {
        here.report(lines);
        continue;
      }
      put_back = false;
      for (const std::string& line : lines) mail_boxes::send_done(here.out, std::atoi(line.c_str() + 2), 0);
    }
    EXPECT_EQ(here.claim(), "");
    EXPECT_EQ(arrivals(subject), 0);
    EXPECT_EQ(handed, c.folder_deleted ? 0 : c.put_back ? 2 : 1);
    std::string queued = here.root.path() + "/Acct/.quillheron-pending/" + base + ".append";
    bool gone = c.folder_deleted || c.deleted;
    EXPECT_EQ(store_fixture::exists(queued), !gone);
    EXPECT_EQ(names(fcc + "/cur").size(), gone ? 0u : 1u);
    if (!gone) {
      std::vector<std::string> in_trash = names(trash_dir + "/cur"), in_out = names(here.out_dir + "/cur");
      EXPECT_EQ(c.moved_back ? in_out : in_trash, (std::vector<std::string>{base + ":2,Ss"}));
      EXPECT_TRUE((c.moved_back ? in_trash : in_out).empty());
    }
    EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
  }
}

// Whether a thread of this process holds `path` open for appending, as a
// record's step does once it has opened the record.
bool open_for_a_step(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) != path) continue;
    std::string info = slurp("/proc/self/fdinfo/" + entry.path().filename().string());
    std::size_t at = info.find("flags:");
    if (at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & O_APPEND) != 0) return true;
  }
  return false;
}

// A claimed message moved out of the Out folder after the worker read it and
// before its first step, as another engine's move is when it finds no step
// of the record that says the server may have it (and drops what is there):
// the message must not go, for sent all the same it would be settled
// nowhere, its copies never made and its record kept for ever. The worker
// is held there by the lock of its record, a first step cut short.
TEST_F(OutQueueCrash, AMessageMovedOutBeforeItsFirstStepIsNotSent) {
  struct Case {
    const char* what;
    bool dropped;  // the record, by the engine that moved the message
  } cases[] = {{"its record kept", false}, {"its record dropped by the move", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Here here;
    std::string fcc = here.root.path() + "/Acct/INBOX";
    store_fixture::maildir(fcc);
    std::string trash_dir = here.root.local("Trash");
    store_fixture::maildir(trash_dir);
    std::string subject = "moved-before-" + std::to_string(++n);
    std::string base = kOutBase + subject + ".quillheron";
    int id = here.queued(base, subject, fcc);
    ASSERT_GT(id, 0);
    std::string jobs = here.claim();
    std::string claimed = here.out_dir + "/cur/" + base + ":2,Sz";
    ASSERT_EQ(jobs, std::to_string(id) + "\t" + claimed + "\n");
    std::string record = here.records + "/" + base;
    put(record, "abo");
    Fd held(::open(record.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::string account_text = account(sink_port());
    mail_send::start(account_text.data(), static_cast<int>(account_text.size()), jobs.data(),
                     static_cast<int>(jobs.size()));
    // The worker has read the message and waits to note its first step.
    bool waiting = wait_for([&] { return open_for_a_step(record); });
    std::string away = trash_dir + "/cur/" + base + ":2,S";
    ASSERT_EQ(::rename(claimed.c_str(), away.c_str()), 0);
    if (c.dropped) {
      ASSERT_EQ(::unlink(record.c_str()), 0);
    }
    held.close();
    std::vector<std::string> lines = send_test::collect();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], '-') << lines[0];
    here.report(lines);
    EXPECT_EQ(here.claim(), "");
    EXPECT_EQ(arrivals(subject), 0);
    EXPECT_EQ(names(trash_dir + "/cur"), (std::vector<std::string>{base + ":2,S"}));
    EXPECT_TRUE(names(fcc + "/cur").empty());
    EXPECT_TRUE(records_in(here.out_dir).empty()) << ::testing::PrintToString(records_in(here.out_dir));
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
  // What the host does besides reporting a handed message and queueing its
  // Sent copy.
  enum class Turn {
    plain,
    // It cancelled the batch before the worker came to the message, and
    // puts back what got no answer line.
    puts_back,
    // It claims the next batch between send_done and queue_sent.
    claims_before_queueing,
  };
  struct Case {
    const char* what;
    const char* flags;
    std::string record;  // empty: none
    Copy copy;           // of the name the record gives
    bool queue_file;     // the Sent copy stands queued
    Claim claim;
    std::size_t copies;  // filed copies at the end
    bool upload_record;  // the account's next check looks on the server first
    Turn turn = Turn::plain;
  } cases[] = {
      {"claimed, no record", "Sz", "", Copy::none, false, Claim::requeued, 0, false},
      {"on the wire", "Sz", "about\n", Copy::none, false, Claim::requeued, 0, false},
      {"on the wire, its line cut", "Sz", "about\nsen", Copy::none, false, Claim::requeued, 0, false},
      {"taken by the server", "Sz", "about\nsent\n", Copy::none, false, Claim::handed, 1, false},
      {"taken by the server, handed here and put back unanswered", "Sz", "about\nsent\n", Copy::none, false,
       Claim::handed, 1, false, Turn::puts_back},
      {"taken by the server, a claim before its Sent copy is queued", "Sz", "about\nsent\n", Copy::none, false,
       Claim::handed, 1, false, Turn::claims_before_queueing},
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
      // A full disk kept the worker's "sent" off the record; the host's
      // report flagged it sent, and its own steps stopped there too.
      {"reported sent, its sent step never on disk", "Ss", "about\n", Copy::none, false, Claim::handed, 1, false},
      {"reported sent, its sent step never on disk, its copy named", "Ss", "about\ncopy C:2,S\n", Copy::none, false,
       Claim::handed, 1, false},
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
    std::string record_path = out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base;
    if (!record.empty()) put(record_path, record);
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
        if (c.turn == Turn::puts_back) {
          mail_boxes::send_done(out_, id, 0);
          EXPECT_EQ(path_of(id), before);
          EXPECT_EQ(slurp(record_path), record);
          // Handed again, so that the host learns at last that it went.
          EXPECT_EQ(claim(), jobs);
        }
        EXPECT_EQ(send_test::run_batch(nowhere, jobs), (std::vector<std::string>{"+\t" + std::to_string(id)}));
        mail_boxes::send_done(out_, id, 1);
        if (c.turn == Turn::claims_before_queueing) {
          EXPECT_EQ(claim(), "");
          // What a kill now leaves must still tell the next engine that
          // the Sent copy is due.
          EXPECT_TRUE(store_fixture::exists(record_path));
        }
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

// The worker's "sent" kept off the record by a full disk: the host's report
// of the "+" writes it before anything else, or the record would read, after
// a kill, as one of a message that never went.
TEST_F(Leftovers, AReportOfSentRecordsWhatTheWorkerCouldNot) {
  std::string base = kOutBase + "unrecorded.quillheron";
  std::string out_dir = root_.local("Sent");
  store_fixture::file(out_dir + "/cur/" + base + ":2,Sq",
                      "X-QuillHeron-Fcc: " + fcc_ + "\n" +
                          store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: unrecorded"}));
  mail_boxes::absorb(out_);
  int id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
  ASSERT_GT(id, 0);
  ASSERT_EQ(claim(), std::to_string(id) + "\t" + out_dir + "/cur/" + base + ":2,Sz\n");
  std::string record_path = out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base;
  put(record_path, "about\n");
  mail_boxes::send_done(out_, id, 1);
  EXPECT_TRUE(slurp(record_path).starts_with("about\nsent\n")) << slurp(record_path);
  EXPECT_EQ(names(fcc_ + "/cur").size(), 1u);
}

// Two steps of one record at once (the host's thread noting where a moved
// message went while the worker notes the transfer, or another engine): the
// later one waits for the record's lock, reads the record as the first left
// it, and cuts none of its lines; a lock that is never let go fails the step
// in bounded time rather than stalling it.
TEST_F(Leftovers, AStepWaitsForTheOtherStepOfItsRecord) {
  std::string folder = root_.local("Sent");
  mail_boxes::sending::Place place{folder, kOutBase + "locked.quillheron"};
  std::string record_path = folder + std::string(mail_boxes::sending::records_dir) + "/" + place.base;
  // A cut tail, which each step trims before it appends.
  put(record_path, "about\nsen");
  Fd other(::open(record_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  std::atomic<bool> done{false};
  bool noted = false;
  std::thread step([&] {
    noted = mail_boxes::sending::note(place, "sent");
    done = true;
  });
  // Only a step that did not wait can be over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // The other step: its trim and its line.
  ASSERT_EQ(::ftruncate(other.get(), 6), 0);
  std::string line = "moved " + root_.local("Trash") + "/cur/" + place.base + ":2,S\n";
  ASSERT_EQ(::pwrite(other.get(), line.data(), line.size(), 6), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  step.join();
  EXPECT_TRUE(noted);
  EXPECT_EQ(slurp(record_path), "about\n" + line + "sent\n");

  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  errno = 0;
  EXPECT_FALSE(mail_boxes::sending::note(place, "filed"));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(slurp(record_path), "about\n" + line + "sent\n");
}

// What a power loss leaves in a record: NUL bytes where its last lines were
// to be. A tail after the record's last whole line is ignored, and the
// steps after it replace it, so a message the server took settles once; a
// first step that never reached the disk whole tells that nothing went; a
// file that is garbage from its start is no record, and its queued message
// stays queued, the log saying why once.
TEST_F(Leftovers, ARecordWithAnUnreadableTailSettlesOnce) {
  const std::string nuls(64, '\0');
  enum class Then { settles, requeued, stays };
  struct Case {
    const char* what;
    const char* flags;
    std::string record;
    Then then;
  } cases[] = {
      {"taken by the server, then NUL bytes", "Sz", "about\nsent\n" + nuls, Then::settles},
      {"reported sent, then NUL bytes", "Ss", "about\nsent\nfiled\ndone\n" + nuls, Then::settles},
      {"its first step cut, then NUL bytes", "Sz", "ab" + nuls, Then::requeued},
      {"NUL bytes from its start", "Sq", nuls + "\n" + nuls, Then::stays},
      {"other bytes and no line end", "Sq", "my own notes", Then::stays},
      {"another program's lines", "Sq", "my own notes\nabout\n", Then::stays},
  };
  constexpr int kClaims = 6;
  const std::string nowhere = send_test::account("127.0.0.1", 1, 0, "", "");
  std::string out_dir = root_.local("Sent");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = kOutBase + "tail-" + std::to_string(++n) + ".quillheron";
    std::string file = out_dir + "/cur/" + base + ":2," + c.flags;
    store_fixture::file(file, "X-QuillHeron-Fcc: " + fcc_ + "\n" +
                                  store_fixture::mail({"From: ann@example.org", "To: bob@example.org"}));
    std::string record = out_dir + std::string(mail_boxes::sending::records_dir) + "/" + base;
    put(record, c.record);
    std::vector<std::string> copies_before = names(fcc_ + "/cur");
    mail_boxes::absorb(out_);
    int id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(id, 0);
    if (c.then == Then::requeued) {
      EXPECT_EQ(claim(), std::to_string(id) + "\t" + path_of(id) + "\n");
      EXPECT_NE(root_.log().find("not sent before the engine stopped, back in the queue " + out_dir), std::string::npos);
      EXPECT_FALSE(store_fixture::exists(record));
      continue;
    }
    int handed = 0;
    for (int round = 0; round < kClaims; ++round) {
      std::string jobs = claim();
      if (jobs.empty()) continue;
      ++handed;
      std::vector<std::string> lines = send_test::run_batch(nowhere, jobs);
      ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
      mail_boxes::send_done(out_, id, 1);
      mail_boxes::queue_sent(out_, id, "Acct", 4);
    }
    std::string queued = root_.path() + "/Acct/.quillheron-pending/" + base + ".append";
    if (c.then == Then::settles) {
      EXPECT_EQ(handed, 1);
      EXPECT_TRUE(path_of(id).ends_with(":2,Ss")) << path_of(id);
      EXPECT_TRUE(store_fixture::exists(queued));
      std::size_t made = names(fcc_ + "/cur").size() - copies_before.size();
      EXPECT_EQ(made, std::string_view(c.flags) == "Sz" ? 1u : 0u);
      EXPECT_FALSE(store_fixture::exists(record));
    } else {
      EXPECT_EQ(handed, 0);
      EXPECT_EQ(path_of(id), file);
      EXPECT_EQ(slurp(record), c.record);
      EXPECT_FALSE(store_fixture::exists(queued));
      EXPECT_EQ(count_of(root_.log(), "cannot read the sending record of " + out_dir + "/" + base + ": "), 1u)
          << root_.log();
    }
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

// Two engines on one mail root: what one has claimed would look to the other
// like what an engine that ended left behind. While another engine holds
// the Out folder this one takes nothing, and once that one is gone (the
// kernel frees its lock when it dies) it takes up what it left.
TEST_F(Leftovers, NothingIsTakenWhileAnotherEngineSends) {
  struct Left {
    const char* name;
    const char* flags;
    const char* record;  // null: none
  } left[] = {
      {"not-begun", "Sz", nullptr},
      {"on-the-wire", "Sz", "about\n"},
      {"taken", "Sz", "about\nsent\n"},
      {"being-reported", "Ss", "about\nsent\nfiled\n"},
      {"queued", "Sq", nullptr},
  };
  std::string out_dir = root_.local("Sent");
  std::string records = out_dir + std::string(mail_boxes::sending::records_dir);
  std::vector<std::string> files;
  for (const Left& l : left) {
    std::string base = kOutBase + l.name + ".quillheron";
    files.push_back(out_dir + "/cur/" + base + ":2," + l.flags);
    store_fixture::file(files.back(), store_fixture::mail({"From: ann@example.org", "To: bob@example.org"}));
    if (l.record != nullptr) put(records + "/" + base, l.record);
  }
  mail_boxes::absorb(out_);
  // The other engine's lock, on an open file description of its own as a
  // second process holds it.
  Fd other(::open((records + std::string(mail_boxes::sending::lock_file)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  std::vector<int> ids;
  for (const Left& l : left) {
    std::string base = kOutBase + l.name + ".quillheron";
    ids.push_back(mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size())));
    ASSERT_GT(ids.back(), 0) << base;
  }
  // A host that puts back whatever it finds claimed at its start.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (std::string_view(left[i].flags) == "Sz") mail_boxes::send_done(out_, ids[i], 0);
  EXPECT_EQ(claim(), "");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(path_of(ids[i]), files[i]);
    std::string base = kOutBase + left[i].name + ".quillheron";
    if (left[i].record != nullptr) {
      EXPECT_EQ(slurp(records + "/" + base), left[i].record) << base;
    }
  }
  EXPECT_NE(root_.log().find("another engine sends from " + out_dir), std::string::npos) << root_.log();

  other.close();
  std::vector<std::string> jobs = test_support::lines_of(claim());
  std::vector<std::string> handed;
  for (const std::string& job : jobs) handed.push_back(job.substr(0, job.find('\t')));
  std::sort(handed.begin(), handed.end());
  std::vector<std::string> all;
  for (int id : ids) all.push_back(std::to_string(id));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(handed, all);
}

// A sent reply's copy goes only into a folder reached through real
// directories below the mail root: a link on the way would put it anywhere.
TEST_F(Leftovers, AFiledCopyNeverGoesThroughALink) {
  enum class Link { none, folder, its_cur, a_parent };
  struct Case {
    const char* what;
    Link link;
  } cases[] = {
      {"a real folder", Link::none},
      {"the folder a link", Link::folder},
      {"its cur a link", Link::its_cur},
      {"a parent on the way a link", Link::a_parent},
  };
  test_support::TempDir outside;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stem = "f" + std::to_string(++n);
    std::string elsewhere = outside / stem;
    store_fixture::maildir(elsewhere);
    std::string fcc = root_.path() + "/Acct/" + stem;
    switch (c.link) {
      case Link::none:
        store_fixture::maildir(fcc);
        break;
      case Link::folder:
        ASSERT_EQ(::symlink(elsewhere.c_str(), fcc.c_str()), 0);
        break;
      case Link::its_cur:
        store_fixture::maildir(fcc);
        std::filesystem::remove_all(fcc + "/cur");
        ASSERT_EQ(::symlink((elsewhere + "/cur").c_str(), (fcc + "/cur").c_str()), 0);
        break;
      case Link::a_parent:
        ASSERT_EQ(::symlink(outside.path().c_str(), (root_.path() + "/Acct/" + stem + "-up").c_str()), 0);
        fcc = root_.path() + "/Acct/" + stem + "-up/" + stem;
        break;
    }
    std::string base = kOutBase + stem + ".quillheron";
    store_fixture::file(root_.local("Sent") + "/cur/" + base + ":2,Sq",
                        "X-QuillHeron-Fcc: " + fcc + "\n" +
                            store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: " + stem}));
    mail_boxes::absorb(out_);
    int id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(id, 0);
    EXPECT_NE(claim(), "");
    mail_boxes::send_done(out_, id, 1);
    EXPECT_TRUE(names(elsewhere + "/cur").empty()) << ::testing::PrintToString(names(elsewhere + "/cur"));
    EXPECT_TRUE(names(elsewhere + "/tmp").empty());
    bool refused = root_.log().find("ERR fcc: no mailbox " + fcc) != std::string::npos;
    EXPECT_EQ(refused, c.link != Link::none) << root_.log();
    if (c.link == Link::none) {
      EXPECT_EQ(names(fcc + "/cur").size(), 1u);
    }
  }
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
