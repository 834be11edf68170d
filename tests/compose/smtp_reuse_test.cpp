// The SMTP bridge keeps a message's connection for the next one, and tries
// once more on a new connection when a kept one turns out to be closed.
// Scripted, in plain SMTP: a real server ends an idle session only after
// minutes, and this one ends it on cue after its first message.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "compose/mail_send.h"
#include "compose/send_peers.h"
#include "compose/smtp_bridge.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "support/patience.h"

namespace {

// Takes one message per connection; the next MAIL on it gets the reply that
// the mode names ("421" closes the connection as RFC 5321 has it, "550"
// refuses); "mute" never answers QUIT. Each connection's commands go to the
// mark file as "N COMMAND".
// It follows send_test::kScriptedStart.
constexpr const char* kServer = R"PY(
second, log_file = mode, mark
log_lock = threading.Lock()
def log(line):
    with log_lock:
        with open(log_file, 'a') as f:
            f.write(line + '\n')
def one(conn, n):
    f = conn.makefile('rb')
    def say(text):
        conn.sendall((text + '\r\n').encode())
    say('220 scripted')
    taken = 0
    while True:
        line = f.readline()
        if not line:
            return
        word = line.decode().strip().split(' ')[0].split(':')[0].upper()
        log('%d %s' % (n, word))
        if word == 'MAIL' and taken > 0:
            say(second + ' not now')
            if second == '421':
                conn.close()
                return
        elif word == 'DATA':
            say('354 go on')
            while f.readline() not in (b'.\r\n', b''):
                pass
            taken += 1
            log('%d TAKEN' % n)
            say('250 taken')
        elif word == 'QUIT':
            while second == 'mute':
                time.sleep(0.5)
            say('221 bye')
            conn.close()
            return
        else:
            say('250 fine')
count = 0
while True:
    conn, _ = srv.accept()
    count += 1
    threading.Thread(target=one, args=(conn, count), daemon=True).start()
)PY";

struct Sent {
  int result;
  long reply;
};

Sent send(int port) {
  const std::string message = "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n";
  long reply = -1;
  char error[256];
  int result = qh_smtp_send("127.0.0.1", port, "", "", 0, "a@example.org", "<b@example.org>\n", message.data(),
                            message.size(), 30, &reply, error, sizeof error);
  return {result, reply};
}

TEST(SmtpReuse, AKeptConnectionCarriesTheNextMessageOrIsReplacedWhenClosed) {
  struct Case {
    const char* second;  // the kept connection's reply to the next MAIL
    int result;          // of the second message
    long reply;
    const char* log;
  } cases[] = {
      {"421", 0, 250,
       "1 EHLO\n1 MAIL\n1 RCPT\n1 DATA\n1 TAKEN\n1 MAIL\n"
       "2 EHLO\n2 MAIL\n2 RCPT\n2 DATA\n2 TAKEN\n"},
      // A refusal of the message itself is the answer: not sent again, and
      // the session is ended.
      {"550", 55, 550, "1 EHLO\n1 MAIL\n1 RCPT\n1 DATA\n1 TAKEN\n1 MAIL\n1 QUIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    test_support::TempDir dir;
    send_test::Scripted server(dir.path(), c.second, kServer);
    ASSERT_NE(server.port(), 0);
    Sent first = send(server.port());
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.reply, 250);
    Sent second = send(server.port());
    EXPECT_EQ(second.result, c.result);
    EXPECT_EQ(second.reply, c.reply);
    EXPECT_EQ(test_support::read_file(dir / (std::string(c.second) + ".mark")), c.log);
  }
}

// Kept past its batch, the connection would hold the login in libcurl's
// memory for as long as the engine runs; the batch's end closes it.
TEST(SmtpReuse, TheEndOfABatchClosesTheKeptConnection) {
  test_support::TempDir dir;
  send_test::Scripted server(dir.path(), "550", kServer);
  ASSERT_NE(server.port(), 0);
  std::string jobs = send_test::job(dir.path(), 1, "From: a@example.org\nTo: b@example.org\nSubject: x\n\nbody\n");
  EXPECT_EQ(send_test::run_batch(send_test::account("127.0.0.1", server.port(), 0, "", ""), jobs),
            (std::vector<std::string>{"+\t1"}));
  std::string log;
  // The server writes its log as it reads.
  test_support::wait_until([&] {
    log = test_support::read_file(dir / "550.mark");
    return log.find("QUIT") != std::string::npos;
  });
  EXPECT_NE(log.find("1 QUIT\n"), std::string::npos) << log;
}

// Scripted: a real server answers QUIT at once, and this one never does.
// Its answer is awaited a few seconds at the batch's end, not libcurl's two
// minutes, so that the next batch does not wait behind it.
TEST(SmtpReuse, AServerThatNeverAnswersQuitHoldsTheBatchsEndOnlyBriefly) {
  // Far above the wait for the answer, far below libcurl's own 120 s.
  constexpr auto kBound = std::chrono::seconds(90);
  test_support::TempDir dir;
  send_test::Scripted server(dir.path(), "mute", kServer);
  ASSERT_NE(server.port(), 0);
  std::string jobs = send_test::job(dir.path(), 1, "From: a@example.org\nTo: b@example.org\nSubject: x\n\nbody\n");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(send_test::run_batch(send_test::account("127.0.0.1", server.port(), 0, "", ""), jobs),
            (std::vector<std::string>{"+\t1"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound);
  EXPECT_NE(test_support::read_file(dir / "mute.mark").find("1 QUIT\n"), std::string::npos);
}

// Greets each connection, counts it in the mark file and then answers
// nothing more: scripted, since a real server does not fall silent on cue.
constexpr const char* kSilent = R"PY(
def one(conn):
    with open(mark, 'a') as f:
        f.write('connection\n')
    conn.sendall(b'220 scripted\r\n')
    while conn.recv(4096):
        pass
while True:
    conn, _ = srv.accept()
    threading.Thread(target=one, args=(conn,), daemon=True).start()
)PY";

// A server that falls silent before a message's data holds the batch for
// one time-out (libcurl's wait for an answer, about two minutes), not one
// per message: the jobs after it are not tried and go back to the queue.
TEST(SmtpReuse, AServerSilentBeforeTheDataEndsTheBatchAfterOneTimeout) {
  // Far above one time-out, below the three of the jobs here.
  constexpr auto kBound = std::chrono::seconds(330);
  test_support::TempDir dir;
  send_test::Scripted server(dir.path(), "silent", kSilent);
  ASSERT_NE(server.port(), 0);
  std::string jobs;
  for (int id = 1; id <= 3; ++id)
    jobs += send_test::job(dir.path(), id, "From: a@example.org\nTo: b@example.org\nSubject: x\n\nbody\n");
  std::string account = send_test::account("127.0.0.1", server.port(), 0, "", "");
  mail_send::start(account.data(), static_cast<int>(account.size()), jobs.data(), static_cast<int>(jobs.size()));
  std::string answers;
  auto end = std::chrono::steady_clock::now() + kBound;
  for (int more = 1; more != 0 && std::chrono::steady_clock::now() < end;) {
    char buf[4096];
    int n = mail_send::poll(buf, sizeof buf, &more);
    if (n > 0) answers.append(buf, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> lines = test_support::lines_of(answers);
  ASSERT_EQ(lines.size(), 3u) << answers;
  EXPECT_TRUE(lines[0].starts_with("-\t1\tserver said ")) << lines[0];
  EXPECT_NE(lines[0].find(", curl 28: "), std::string::npos) << lines[0];
  for (const char* id : {"2", "3"})
    EXPECT_EQ(lines[static_cast<std::size_t>(id[0] - '1')],
              std::string("-\t") + id +
                  "\tnot tried: the server stopped answering before an earlier message's data; back to the queue");
  EXPECT_EQ(test_support::read_file(dir / "silent.mark"), "connection\n");
}

}  // namespace
