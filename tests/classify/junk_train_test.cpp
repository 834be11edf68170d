// Junk training through the real bogofilter: the host's request, the four
// batches, the "learnt" file and the answer lines. Tests that must count or
// steer bogofilter's runs start a fresh process whose PATH finds a script
// instead (said at each).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "classify/classifier_program.h"
#include "junk_fixture.h"
#include "support/file_size_limit.h"
#include "support/patience.h"

namespace {

using junk_fixture::collect;
using junk_fixture::lines_of;
using junk_fixture::message;
using junk_fixture::Launch;
using junk_fixture::runs_in;
using junk_fixture::sha1sum;
using junk_fixture::slurp;
using junk_fixture::train;
using junk_fixture::write;
using Lines = std::vector<std::string>;

// Writes maildir-named messages into folders made by the Junk fixture and builds requests in the
// host's form: a side letter, a TAB and a folder row.
class JunkTraining : public junk_fixture::Junk {
 protected:
  // Writes `count` spam messages into `dir`; every third has no Message-ID.
  void spam(const std::string& dir, int count, const std::string& tag = "s") {
    for (int i = 0; i < count; ++i) {
      // With i % 3 == 0 the message has no Message-ID and is keyed by the digest of its body,
      // which holds tag and i, so every message of one tag gets a distinct key; two calls with the
      // same tag make the same keys.
      std::string id = i % 3 == 0 ? "" : "<" + tag + std::to_string(i) + "@spam.example>";
      // The S after ":2," is the seen flag.
      write(dir + "/" + tag + std::to_string(i) + ".spam:2,S",
            message(id, "Cheap offer " + std::to_string(i),
                    "Buy cheap pills now, offer number " + tag + std::to_string(i) + " viagra casino winner"));
    }
  }
  // flags is what follows ":2,", so a ham message counts as seen only when it holds S, as the
  // unseen-ham test below shows.
  void ham(const std::string& dir, int count, const std::string& flags, const std::string& tag = "h") {
    for (int i = 0; i < count; ++i)
      write(dir + "/" + tag + std::to_string(i) + ".ham:2," + flags,
            message("<" + tag + std::to_string(i) + "@ham.example>", "Meeting " + std::to_string(i),
                    "Minutes of the project meeting number " + std::to_string(i) + " and the agenda"));
  }
  // spam() in `dir`, as the batch a scan would make of it.
  mail_junk::Batch spam_batch(const std::string& dir, int count) {
    spam(dir, count);
    // files and keys are kept in the same order: keys[i] is the key of files[i].
    mail_junk::Batch batch;
    for (int i = 0; i < count; ++i) {
      batch.files.push_back(dir + "/s" + std::to_string(i) + ".spam:2,S");
      batch.keys.push_back(mail_junk::key_of(batch.files.back()));
    }
    return batch;
  }
  std::string request(char letter, int row) { return std::string(1, letter) + "\t" + std::to_string(row) + "\n"; }
  Lines learnt_lines() { return lines_of(learnt()); }
};

// ---- the host's request ----

TEST_F(JunkTraining, HostRowsBecomeFolderPaths) {
  int junk = row("Junk"), inbox = row("INBOX");
  std::string junk_path = root_.local("Junk"), inbox_path = root_.local("INBOX");
  std::string j = std::to_string(junk), in = std::to_string(inbox);
  // Accepted requests with the worker text they become: a blank or TAB may follow the letter, a
  // leading + is allowed, and lines with another letter, a lower-case letter or a row that names
  // no folder are dropped without failing the request; an empty request becomes empty.
  const std::pair<std::string, std::string> kept[] = {
      {"S\t" + j, "S\t" + junk_path + "\n"},
      {"H " + in + "\n", "H\t" + inbox_path + "\n"},
      {"Sx \t" + j + " \t\n", "S\t" + junk_path + "\n"},
      {"S\t+" + j, "S\t" + junk_path + "\n"},
      {"S\t" + j + "\nH\t" + in, "S\t" + junk_path + "\nH\t" + inbox_path + "\n"},
      {"S\t99999\nS\t-1\nH:-7", ""},
      {"s\t" + j + "\nX\t" + j + "\nS" + j.substr(0, 1) + "\n\n", ""},
      {"", ""},
  };
  for (const auto& [host, worker] : kept) {
    std::optional<std::string> got = mail_junk::worker_request(host);
    ASSERT_TRUE(got) << host;
    EXPECT_EQ(*got, worker) << host;
  }
  // A number field that is empty or not a whole integer in range makes the whole request fail,
  // even beside a good line.
  for (const std::string& bad : std::vector<std::string>{"S\tabc", "S\t" + j + "x", "S\t  ", "S\t99999999999", "H\t" + in + "\nS\t1.5", "S\t--1"})
    EXPECT_FALSE(mail_junk::worker_request(bad)) << bad;

  // The single answer line for a request that cannot start.
  const Lines refused{"!\tthe junk training could not start"};
  // The good H line does not save a request whose other line is bad.
  EXPECT_EQ(train("H\t" + in + "\nS\tseven"), refused);
  // A negative length and a null text are refused the same way.
  qh_junk_train("S\t1", -1);
  EXPECT_EQ(collect(), refused);
  qh_junk_train(nullptr, 3);
  EXPECT_EQ(collect(), refused);
  // Refused requests leave the junk worker available.
  EXPECT_EQ(qh_junk_available(), 1);
}

TEST_F(JunkTraining, WorkerLinesOfTheWrongShapeAreProblems) {
  qh::Channel channel;
  std::string folder = this->folder("Junk");
  spam(folder + "/cur", 1);
  // Worker-form lines given straight to learn: of the four before the good one, three are reported
  // as bad, each also logged, and the good line still teaches its one message; the closing line
  // gives the spam and ham counts.
  mail_junk::learn(channel, "X\t/a\n\nS\nS " + folder + "\nS\t" + folder + "\n");
  EXPECT_EQ(lines_of(channel.take(1 << 20).lines),
            (Lines{"!\tbad training line", "!\tbad training line", "!\tbad training line", "+\t1\t0"}));
  EXPECT_NE(log().find("ERR junk: bad training line"), std::string::npos);
  EXPECT_NE(log().find("junk: learnt 1 spam, 0 ham"), std::string::npos);
}

// ---- what is taught, and once ----

TEST_F(JunkTraining, AMessageFoundTwiceIsTaughtOnce) {
  std::string junk = folder("Junk"), other = folder("Spam2");
  spam(junk + "/cur", 2);
  spam(junk + "/new", 2);  // the same two messages again
  // spam(other, 3) reuses the tag "s", so s0 and s1 there repeat Junk's messages and only s2 is
  // new: three distinct keys, hence "+\t3\t0".
  spam(other + "/cur", 3);
  // An empty file has empty_key, which is not recorded.
  write(junk + "/cur/empty:2,S", "");  // gives no key of its own
  // A dot file in cur is not scanned.
  write(junk + "/cur/.hidden", message("<hidden@x>", "h", "hidden"));
  EXPECT_EQ(train(request('S', row("Junk")) + request('S', row("Spam2"))), Lines{"+\t3\t0"});
  EXPECT_EQ(learnt_lines().size(), 3u);
  EXPECT_EQ(learnt().find("hidden"), std::string::npos);
  EXPECT_EQ(learnt().find(mail_junk::empty_key), std::string::npos);
  // Every key is in learnt now, so the same request teaches nothing.
  EXPECT_EQ(train(request('S', row("Junk")) + request('S', row("Spam2"))), Lines{"+\t0\t0"});
}

TEST_F(JunkTraining, UnseenHamWaitsUntilItIsSeen) {
  std::string inbox = folder("INBOX");
  // No S after ":2,", a file in new without an info part, and an S only before ":2,": all three
  // count as unseen.
  write(inbox + "/cur/1.ham:2,", message("<1@h>", "a", "first ham"));
  write(inbox + "/new/2.ham", message("<2@h>", "b", "second ham"));
  write(inbox + "/cur/S3.hamS:2,RF", message("<3@h>", "c", "third ham"));
  EXPECT_EQ(train(request('H', row("INBOX"))), Lines{"+\t0\t0"});
  // With nothing taught, learnt is not even created.
  EXPECT_FALSE(folder_tree::exists(word_dir() + "/learnt"));
  // Adding the S flag makes the first message seen, and only it is taught.
  ASSERT_EQ(::rename((inbox + "/cur/1.ham:2,").c_str(), (inbox + "/cur/1.ham:2,FS").c_str()), 0);
  EXPECT_EQ(train(request('H', row("INBOX"))), Lines{"+\t0\t1"});
  EXPECT_EQ(learnt(), "H\t<1@h>\n");
}

TEST_F(JunkTraining, SpamFoundInAHamFolderChangesSidesAndBack) {
  std::string junk = folder("Junk"), inbox = folder("INBOX");
  write(junk + "/cur/1.x:2,S", message("<turn@x>", "a", "was it spam"));
  write(junk + "/cur/2.x:2,S", message("", "b", "surely spam"));
  EXPECT_EQ(train(request('S', row("Junk"))), Lines{"+\t2\t0"});
  // Moved into the ham folder, still unseen: taught again, as ham.
  ASSERT_EQ(::rename((junk + "/cur/1.x:2,S").c_str(), (inbox + "/new/1.x").c_str()), 0);
  std::string both = request('S', row("Junk")) + request('H', row("INBOX"));
  // The message is unseen in INBOX, but being recorded as spam it is taught as ham at once, unlike
  // the unseen ham above.
  EXPECT_EQ(train(both), Lines{"+\t0\t1"});
  EXPECT_EQ(learnt_lines().back(), "H\t<turn@x>");
  // Its latest record is now H, so nothing changes.
  EXPECT_EQ(train(both), Lines{"+\t0\t0"});
  // Back in Junk, even unseen in new, it is taught as spam again.
  ASSERT_EQ(::rename((inbox + "/new/1.x").c_str(), (junk + "/new/1.x").c_str()), 0);
  EXPECT_EQ(train(both), Lines{"+\t1\t0"});
  EXPECT_EQ(learnt_lines().back(), "S\t<turn@x>");
  // learnt is appended to, not rewritten: two spam lines, then H and S for the same key, four in
  // all.
  EXPECT_EQ(learnt_lines().size(), 4u);
}

// Only whole lines of the right shape count; a later line overrides.
TEST_F(JunkTraining, LearntLinesOfOtherShapesAreIgnored) {
  std::string junk = folder("Junk");
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>", "<d@x>", "<e@x>"})
    write(junk + "/cur/" + std::string(id + 1, 1) + ":2,S", message(id, id, std::string("body ") + id));
  folder_tree::dir(word_dir());
  // Only a is recorded as spam: b and c are malformed lines, e's later H line wins over its S, and
  // d has no final newline, so it is no whole line; b, c, d and e make the four taught.
  write(word_dir() + "/learnt", "S\t<a@x>\nX\t<b@x>\nS<c@x>\nS\t<e@x>\nH\t<e@x>\nS\t<d@x>");
  EXPECT_EQ(train(request('S', row("Junk"))), Lines{"+\t4\t0"});  // e was ham: taught as spam
}

// ---- failures ----

TEST_F(JunkTraining, LearntThatCannotBeWrittenEndsTheRequest) {
  std::string junk = folder("Junk");
  spam(junk + "/cur", 2);
  // A directory where learnt should be makes its append fail.
  folder_tree::dir(word_dir() + "/learnt");
  Lines got = train(request('S', row("Junk")));
  // The failure is the only answer line; no counts line follows.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("!\tcannot write " + word_dir() + "/learnt", 0), 0u) << got[0];
  EXPECT_NE(log().find("ERR junk: cannot write " + word_dir() + "/learnt"), std::string::npos);
}

// A full disk while "learnt" is appended to: the lines written of the slice
// are taken back; the next training teaches it again and records it whole.
TEST_F(JunkTraining, ALearntWriteCutShortLeavesNoHalfLine) {
  std::string junk = folder("Junk");
  mail_junk::Batch batch = spam_batch(junk + "/cur", 3);
  // Larger than the word list bogofilter writes under the same limit.
  std::string old;
  for (int i = 0; i < 5000; ++i) old += "S\t<old" + std::to_string(i) + "@x>\n";
  folder_tree::dir(word_dir());
  write(word_dir() + "/learnt", old);
  qh::Channel channel;
  mail_junk::Lessons lessons;
  {
    test_support::FileSizeLimit limit(old.size() + 30);
    // teach throws once the write fails.
    EXPECT_THROW(mail_junk::teach(channel, batch, "-s", 'S', lessons), std::runtime_error);
  }
  // The partial lines are taken back: learnt is byte for byte the old file.
  EXPECT_EQ(learnt(), old);
  EXPECT_EQ(train(request('S', row("Junk"))), Lines{"+\t3\t0"});
  Lines got = learnt_lines();
  // The 5000 old lines plus the three of the slice.
  ASSERT_EQ(got.size(), 5003u);
  Lines recorded(got.end() - 3, got.end()), expected;
  for (const std::string& key : batch.keys) expected.push_back("S\t" + key);
  // Both sides are sorted, so only which keys were recorded is compared, not their order.
  std::sort(recorded.begin(), recorded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
}

TEST_F(JunkTraining, AWordListDirectoryThatCannotBeMadeEndsTheRequest) {
  test_support::TempDir other;
  write(other / "file", "");
  // HOME is a regular file, so the word-list directory under it cannot be made.
  test_support::ScopedEnv home("HOME", (other / "file").c_str());
  Lines got = train(request('S', row("Junk")));
  ASSERT_EQ(got.size(), 1u);
  // A single problem line, and no counts line.
  EXPECT_EQ(got[0].rfind("!\t", 0), 0u);
}

TEST_F(JunkTraining, AFileOfTwoGibibytesStopsItsDirectoryOnly) {
  std::string junk = folder("Junk");
  spam(junk + "/new", 1);
  write(junk + "/cur/huge:2,S", "");
  // A sparse file of exactly 2^31 bytes, the smallest size read_file refuses.
  std::filesystem::resize_file(junk + "/cur/huge:2,S", 2'147'483'648ULL);
  Lines got = train(request('S', row("Junk")));
  ASSERT_EQ(got.size(), 2u);
  // The problem names the directory and the file; cur alone is given up, and new still teaches its
  // one message.
  EXPECT_EQ(got[0], "!\t" + junk + "/cur: " + junk + "/cur/huge:2,S is 2 GiB or larger");
  EXPECT_EQ(got[1], "+\t1\t0");
}

TEST_F(JunkTraining, ADirectoryThatCannotBeListedIsAProblem) {
  std::string junk = folder("Junk");
  spam(junk + "/new", 1);
  // cur is replaced by a plain file, so listing it fails with the Not a directory message while
  // new is still scanned.
  std::filesystem::remove_all(junk + "/cur");
  write(junk + "/cur", "not a directory");
  qh::Channel channel;
  mail_junk::learn(channel, "S\t" + junk + "\n");
  EXPECT_EQ(lines_of(channel.take(1 << 20).lines), (Lines{"!\t" + junk + "/cur: Not a directory", "+\t1\t0"}));
  EXPECT_NE(log().find("ERR junk: " + junk + "/cur: Not a directory"), std::string::npos);
}

// ---- what bogofilter could not read is not recorded ----

TEST_F(JunkTraining, FilesBogofilterCannotReadAreNotRecorded) {
  std::string junk = folder("Junk");
  mail_junk::Batch batch = spam_batch(junk + "/cur", 3);
  // Renamed by a flag change after the scan.
  ASSERT_EQ(::rename(batch.files[1].c_str(), (batch.files[1] + "F").c_str()), 0);
  // A socket bogofilter cannot open.
  std::string sock = junk + "/cur/sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // The socket is added with a key of the test's own.
  batch.files.push_back(sock);
  batch.keys.push_back("<sock@x>");

  qh::Channel channel;
  mail_junk::Lessons lessons;
  folder_tree::dir(word_dir());
  // Of four files only keys[0] and keys[2] are taught and recorded; the renamed file and the
  // socket are not.
  EXPECT_EQ(mail_junk::teach(channel, batch, "-s", 'S', lessons), 2);
  EXPECT_EQ(learnt(), "S\t" + batch.keys[0] + "\nS\t" + batch.keys[2] + "\n");
  EXPECT_EQ(lessons.size(), 2u);
  EXPECT_FALSE(lessons.contains(batch.keys[1]));
  // bogofilter stops at the renamed file: the one after it was taught in a
  // further run.
  EXPECT_EQ(junk_fixture::taught(word_dir()), "2 0");
  // Files bogofilter could not read give no problem line.
  EXPECT_EQ(channel.take(1 << 20).lines, "");
  // The next training teaches the renamed message.
  ::unlink(sock.c_str());
  // The scan now finds the renamed file under its new name, and only it is taught.
  EXPECT_EQ(train(request('S', row("Junk"))), Lines{"+\t1\t0"});
  EXPECT_EQ(learnt_lines().back(), "S\t" + batch.keys[1]);
}

// A path that begins with '-' is a file, not an option.
TEST_F(JunkTraining, PathsThatLookLikeOptionsAreFiles) {
  test_support::TempDir dir;
  // A file named like bogofilter's ham option; it must be taught as a spam file.
  write(dir / "-n", message("<dash@x>", "dash", "dash body"));
  write(dir / "m", message("<m@x>", "m", "m body"));
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  qh::Channel channel;
  mail_junk::Lessons lessons;
  folder_tree::dir(word_dir());
  // A Batch given as {files, keys}, in the same order, relative to the working directory.
  int taught = mail_junk::teach(channel, {{"-n", "m"}, {"<dash@x>", "<m@x>"}}, "-s", 'S', lessons);
  ASSERT_EQ(::chdir(old), 0);
  // Both files are taught and no problem line is written.
  EXPECT_EQ(taught, 2);
  EXPECT_EQ(channel.take(1 << 20).lines, "");
}

TEST_F(JunkTraining, RunLogsFailuresWithTheHeadOfTheOutput) {
  folder_tree::dir(word_dir());
  std::string out = word_dir() + "/train.out";
  // -x is an option bogofilter refuses, so the run ends with a positive status.
  int status = mail_junk::run({"-C", "-d", word_dir(), "-s", "-B", "-x"}, out);
  EXPECT_GT(status, 0);
  std::string head = classifier_program::output_head(out, 300);
  EXPECT_FALSE(head.empty());
  // The log line holds the status and the head output_head gives of the same output file.
  EXPECT_NE(log().find("ERR junk: bogofilter " + std::to_string(status) + ": " + head), std::string::npos) << log();
  // An output file that cannot be made gives -1 and a log line naming it.
  EXPECT_EQ(mail_junk::run({"-C"}, word_dir() + "/missing/train.out"), -1);
  EXPECT_NE(log().find("ERR junk: cannot write " + word_dir() + "/missing/train.out"), std::string::npos);
}

// ---- in a fresh process, with a bogofilter script on PATH ----

class JunkFresh : public junk_fixture::Fresh<JunkTraining> {
 protected:
  // Each line the counting script appended, read as its option and file count.
  std::vector<Launch> runs() { return runs_in(tools_ + "/runs"); }
  // Deleting the record lets the next runs() see only later runs.
  void forget_runs() { ::unlink((tools_ + "/runs").c_str()); }
};

std::string real_bogofilter() { return mail_junk::program(); }

// Counting the runs: the script hands every run to the real bogofilter.
TEST_F(JunkFresh, FirstTrainingInSlicesThenNothingNew) {
  if (!relaunch([](const std::string& bin) { junk_fixture::counting_script(bin, real_bogofilter()); })) return;
  std::string junk = folder("Junk"), inbox = folder("INBOX");
  // Tags s and n keep all 450 spam keys distinct; of the ham only the 30 with RS flags are seen,
  // so 450 spam and 30 ham are taught.
  spam(junk + "/cur", 300);
  spam(junk + "/new", 150, "n");
  ham(inbox + "/cur", 30, "RS");
  ham(inbox + "/new", 5, "", "u");
  std::string both = request('S', row("Junk")) + request('H', row("INBOX"));
  EXPECT_EQ(train(both), Lines{"+\t450\t30"});
  // Spam goes in slices of at most 200 files, 450 = 200 + 200 + 50, then one ham run of 30.
  EXPECT_EQ(runs(), (std::vector<Launch>{{"-s", 200}, {"-s", 200}, {"-s", 50}, {"-n", 30}}));
  Lines learnt = learnt_lines();
  // One learnt line per taught message: 450 + 30.
  EXPECT_EQ(learnt.size(), 480u);
  EXPECT_EQ(junk_fixture::taught(word_dir()), "450 30");
  // A message without Message-ID is known by the digest of its body part.
  std::string text = slurp(junk + "/cur/s0.spam:2,S");
  // s0 has no Message-ID, so its key is the digest from the first LF LF on.
  std::string key = "sha1:" + sha1sum(text.substr(text.find("\n\n")));
  EXPECT_NE(std::find(learnt.begin(), learnt.end(), "S\t" + key), learnt.end());
  EXPECT_NE(log().find("junk: learnt 450 spam, 30 ham"), std::string::npos);

  forget_runs();
  EXPECT_EQ(train(both), Lines{"+\t0\t0"});
  // Everything is recorded, so bogofilter is not started at all.
  EXPECT_EQ(runs(), std::vector<Launch>{});
  EXPECT_NE(log().find("junk: learnt 0 spam, 0 ham"), std::string::npos);

  // Taught as spam, then found unseen in the ham folder.
  ASSERT_EQ(::rename((junk + "/cur/s1.spam:2,S").c_str(), (inbox + "/new/s1.spam").c_str()), 0);
  EXPECT_EQ(train(both), Lines{"+\t0\t1"});
  // -Sn, in bogofilter's options, takes back the spam registration and registers ham, here for the
  // one moved file.
  EXPECT_EQ(runs(), (std::vector<Launch>{{"-Sn", 1}}));
  EXPECT_EQ(learnt_lines().back(), "H\t<s1@spam.example>");
}

// Steering the run: the script waits (bounded to a minute) until the test
// lets it end, and dies of SIGTERM as bogofilter ends a registration on it.
TEST_F(JunkFresh, CancelEndsTheRunningSliceAndTeachesNoMore) {
  if (!relaunch([](const std::string& bin) {
        junk_fixture::script(bin,
                             "/usr/bin/touch \"$QH_DIR/running\"\n"
                             "i=0\n"
                             "while [ ! -e \"$QH_DIR/go\" ] && [ $i -lt 6000 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
                             "exit 0\n");
      }))
    return;
  std::string junk = folder("Junk"), small = folder("Small");
  spam(small + "/cur", 3, "small");
  // With go already present the script ends at once, so this training of three finishes.
  write(tools_ + "/go", "");
  qh_junk_cancel();  // while idle: no effect on the next request
  EXPECT_EQ(train(request('S', row("Small"))), Lines{"+\t3\t0"});

  ::unlink((tools_ + "/go").c_str());
  ::unlink((tools_ + "/running").c_str());
  // 450 messages make several slices, and the script holds the first until go appears.
  spam(junk + "/cur", 450);
  std::string start = request('S', row("Junk"));
  qh_junk_train(start.data(), static_cast<int>(start.size()));
  // Cancel only once the script is known to be running.
  test_support::wait_until([&] { return folder_tree::exists(tools_ + "/running"); });
  qh_junk_cancel();
  // A guard, not a measure: the held run would last a minute.
  std::string got;
  int more = 1;
  std::vector<char> buf(1 << 16);
  // Up to 2000 polls 10 ms apart, about 20 s, well under the minute the held script would wait.
  for (int i = 0; i < 2000 && more; ++i) {
    int n = qh_junk_poll(buf.data(), static_cast<int>(buf.size()), &more);
    if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    if (more) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(more, 0) << "the cancel did not end the run";
  // If the request is still open it is drained, so the test does not end with it running.
  if (more) collect();
  EXPECT_EQ(got, "+\t0\t0\n") << "a cancelled run is no failure";
  // Only the three Small messages are recorded; the cancelled slice and those after it are not.
  EXPECT_EQ(learnt_lines().size(), 3u);
}

// Choosing the status: the first run fails with a control byte in its
// output, the later ones succeed.
TEST_F(JunkFresh, AFailedSliceIsReportedAndTheNextIsTried) {
  if (!relaunch([](const std::string& bin) {
        junk_fixture::script(bin,
                             "if [ ! -e \"$QH_DIR/failed\" ]; then\n"
                             "  : > \"$QH_DIR/failed\"; printf 'bad\\001thing\\n'; exit 3\n"
                             "fi\n"
                             "exit 0\n");
      }))
    return;
  std::string junk = folder("Junk");
  // 201 messages make a slice of 200, which fails, and a slice of 1, which succeeds.
  spam(junk + "/cur", 201);
  EXPECT_EQ(train(request('S', row("Junk"))), (Lines{"!\tbogofilter -s failed: see the log", "+\t1\t0"}));
  EXPECT_EQ(learnt_lines().size(), 1u);
  // The \001 byte and the newline in the output each became a blank.
  EXPECT_NE(log().find("ERR junk: bogofilter 3: bad thing "), std::string::npos) << log();
  EXPECT_NE(log().find("ERR junk: bogofilter -s failed: see the log"), std::string::npos);
}

// No bogofilter on PATH at all.
TEST_F(JunkFresh, WithoutBogofilterEverySliceFails) {
  if (!relaunch([](const std::string&) {})) return;
  // With no bogofilter on PATH the junk worker reports itself unavailable.
  EXPECT_EQ(qh_junk_available(), 0);
  std::string junk = folder("Junk"), inbox = folder("INBOX");
  spam(junk + "/cur", 3);
  ham(inbox + "/cur", 2, "S");
  // Each side's slice fails and is reported, and both counts are zero.
  EXPECT_EQ(train(request('S', row("Junk")) + request('H', row("INBOX"))),
            (Lines{"!\tbogofilter -s failed: see the log", "!\tbogofilter -n failed: see the log", "+\t0\t0"}));
  // A program that was never found is not logged as a run with status -1.
  EXPECT_EQ(log().find("ERR junk: bogofilter -1"), std::string::npos);
  // Nothing was taught, so learnt was not created.
  EXPECT_FALSE(folder_tree::exists(word_dir() + "/learnt"));
  folder_tree::dir(word_dir());
  write(word_dir() + "/wordlist.db", "");
  write(tools_ + "/in", message("<in@x>", "in", "body"));
  // Scoring fails too, even with a word list present, and leaves no output.
  EXPECT_FALSE(mail_junk::score(tools_ + "/in", tools_ + "/out", 50));
  EXPECT_FALSE(folder_tree::exists(tools_ + "/out"));
}

}  // namespace
