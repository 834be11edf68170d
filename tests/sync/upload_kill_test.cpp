// A check killed with SIGKILL at a chosen moment: Dovecot has stored an
// upload (a queued Sent message, or a message journalled for a folder) but
// its answer has not reached the engine. The check runs in qh-host, whose
// connection passes through a relay that withholds the server's bytes once
// the message has gone out; when Dovecot holds the message, the host is
// killed. The next check must leave exactly one copy on the server.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/mail_boxes_internal.h"
#include "store/mail_pending.h"
#include "sync/dovecot_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"

namespace {

namespace fs = std::filesystem;
using mail_boxes::Fd;
using visit_test::DovecotAccount;

// The message is far larger than everything else the engine sends, so the
// relay knows it is under way once this many bytes went out.
constexpr std::size_t kMessageBytes = 512 * 1024;
constexpr std::size_t kHoldAfter = kMessageBytes / 2;
// Bounds on every wait, so that a broken engine fails the test rather than
// hanging it.
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kPollMs = 50;

// A TCP relay on 127.0.0.1 to Dovecot's TLS port. It passes bytes both ways
// until the client has sent kHoldAfter bytes; from then on the server's
// bytes (its answer to the upload) are no longer passed on. TLS passes
// through untouched: the relay only counts.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  bool holding() const { return holding_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void serve() {
    auto end = std::chrono::steady_clock::now() + 4 * kWait;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd wait{listener_.get(), POLLIN, 0};
      if (::poll(&wait, 1, kPollMs) <= 0) continue;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address = loopback(target_);
      if (!client || !server || ::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        continue;
      pass(client.get(), server.get(), end);
    }
  }

  // Until either side closes.
  void pass(int client, int server, std::chrono::steady_clock::time_point end) {
    char buffer[65536];
    std::size_t sent = 0;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(holding_ ? 0 : POLLIN), 0}};
      if (::poll(fds, 2, kPollMs) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        int to = i == 0 ? server : client;
        for (ssize_t done = 0; done < n;) {
          ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
          if (put <= 0) return;
          done += put;
        }
        if (i == 0 && (sent += static_cast<std::size_t>(n)) > kHoldAfter) holding_ = true;
      }
    }
  }

  int target_;
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false}, holding_{false};
  std::thread thread_;
};

// qh-host running one check of the account line, its output in `dir`.
pid_t start_check(const std::string& dir, const std::string& line) {
  std::string script = dir + "/script";
  std::string quoted;
  for (char c : line) quoted += c == '\t' ? std::string("\\t") : std::string(1, c);
  std::ofstream(script) << "mail_imap.start \"" << quoted << "\"\ndrain mail_imap.poll\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(script.c_str(), O_RDONLY);
    int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(QH_HOST_BIN, QH_HOST_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

template <class Ready>
bool wait_for(Ready ready) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

std::string big_message(const std::string& subject) {
  std::string body;
  while (body.size() < kMessageBytes) body += "a line of the body that makes the message large enough\r\n";
  return "From: a@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject + "@kill>\r\n\r\n" + body;
}

struct Case {
  const char* label;
  const char* mailbox;
  bool queued;  // a Sent message; else a message journalled for the folder
};

TEST_F(DovecotAccount, AKillAfterTheServerStoredAnUploadLeavesOneCopy) {
  const Case cases[] = {{"the Sent queue", "Sent", true}, {"a journalled upload", "Archive", false}};
  server().doveadm("mailbox create", {"Archive"});
  server().doveadm("mailbox subscribe", {"Archive"});
  check(account());  // the account's folders exist, as after any first check
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = big_message(c.mailbox);
    std::string name = "930.1.1.quillheron:2,";
    if (c.queued) {
      mail_imap::queue_sent("acct", bytes, "930.1.1.quillheron");
    } else {
      std::ofstream(folder(c.mailbox) + "/cur/" + name, std::ios::binary) << bytes;
      mail_pending::note_copy(folder(c.mailbox), name);
    }
    ASSERT_EQ(server().status(c.mailbox, "messages"), 0u);

    Relay relay(server().port(2));
    ASSERT_NE(relay.port(), 0);
    visit_test::Account through = account();
    through.port = std::to_string(relay.port());
    test_support::TempDir run;
    pid_t host = start_check(run.path(), through.line());
    ASSERT_GT(host, 0);
    bool stored = wait_for([&] { return relay.holding() && server().status(c.mailbox, "messages") == 1; });
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    ASSERT_TRUE(stored) << test_support::read_file(run / "out");
    ASSERT_TRUE(WIFSIGNALED(status)) << "the check ended before its upload was answered";

    std::vector<std::string> lines = check(account());
    EXPECT_FALSE(visit_test::any_starting(lines, "!")) << ::testing::PrintToString(lines);
    EXPECT_EQ(server().status(c.mailbox, "messages"), 1u);
    EXPECT_TRUE(visit_test::names_in(w.dir / "mail/acct/.quillheron-pending").empty());
    EXPECT_TRUE(visit_test::names_in(folder(c.mailbox) + "/.quillheron-pending").empty());
    EXPECT_TRUE(visit_test::names_in(w.dir / ("mail/acct" + std::string(mail_imap::upload::records_dir))).empty());
    EXPECT_TRUE(visit_test::names_in(folder(c.mailbox) + std::string(mail_imap::upload::records_dir)).empty());
  }
}

}  // namespace
