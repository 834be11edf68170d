// Training the target folders' word lists: the sample, the registration runs
// with what is recorded of them, the lesson sides, and readiness.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "filing_fixture.h"
#include "support/patience.h"

namespace {

using namespace filing_fixture;

// ---- the sample ----

TEST(Sample, SdbmOverUnsignedBytes) {
  EXPECT_EQ(mail_filing::sdbm(""), 0u);
  EXPECT_EQ(mail_filing::sdbm("a"), 97u);
  EXPECT_EQ(mail_filing::sdbm("ab"), 98u + (97u << 6) + (97u << 16) - 97u);
  EXPECT_EQ(mail_filing::sdbm("\xff"), 255u) << "a byte counts as unsigned";
  // Wraps modulo 2^32: computed wide and cut.
  std::uint64_t h = 0;
  for (unsigned char b : std::string("<long.message.id.0123456789@example.org>"))
    h = (b + (h << 6) + (h << 16) - h) & 0xffffffffu;
  EXPECT_EQ(mail_filing::sdbm("<long.message.id.0123456789@example.org>"), h);
}

TEST(Sample, ThousandsOfTheListDecide) {
  int odd = 0, even = 0;
  for (int i = 0; i < 200; ++i) {
    std::string key = "<" + std::to_string(i) + "@x>";
    std::uint32_t h = mail_filing::sdbm(key);
    EXPECT_TRUE(mail_filing::taken(key, 999));
    EXPECT_EQ(mail_filing::taken(key, 1000), h % 2 == 0) << key;
    EXPECT_EQ(mail_filing::taken(key, 1999), h % 2 == 0) << key;
    EXPECT_EQ(mail_filing::taken(key, 2000), h % 3 == 0) << key;
    (h % 2 ? odd : even)++;
  }
  EXPECT_GT(odd, 0);
  EXPECT_GT(even, 0);
}

// ---- what bogofilter read ----

TEST(Unread, FirstPathNamedAsUnreadable) {
  std::vector<std::string> paths{"/m/1", "/m/2", "/m/it's", "/m/3"};
  struct Case {
    const char* name;
    std::string output;
    std::size_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", "", 4},
           {"stat", "Can't stat mailstore '/m/2': No such file or directory\n", 1},
           {"open", "Can't open file '/m/1': Permission denied\n", 0},
           {"open_bare", "Can't open file '/m/3'\n", 3},
           {"quote_in_path", "Can't stat mailstore '/m/it's': No such file or directory\n", 2},
           {"two_named", "Can't stat mailstore '/m/3': x\nCan't stat mailstore '/m/2': x\n", 1},
           {"other_path", "Can't stat mailstore '/m/22': x\n", 4},
           {"not_line_start", "x Can't stat mailstore '/m/2': x\n", 4},
           {"word_list", "Can't open file 'wordlist.db' in directory '/m/1'.\n", 4}}) {
    EXPECT_EQ(mail_filing::first_unread(c.output, paths, 0, paths.size()), c.expected) << c.name;
  }
  EXPECT_EQ(mail_filing::first_unread("Can't stat mailstore '/m/1': x\n", paths, 1, 3), 3u) << "outside the run";
}

// ---- registration runs ----

// A batch of `count` new message files in `dir`.
mail_filing::Batch batch_of(const std::string& dir, int count, const std::string& tag = "m") {
  folder_tree::dir(dir);
  mail_filing::Batch batch;
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/" + tag + std::to_string(i);
    file(path, message(kStars, tag, i));
    batch.paths.push_back(path);
    batch.keys.push_back("<" + tag + "." + std::to_string(i) + "@example.org>");
  }
  return batch;
}

// A stand-in that logs each run's option and file count, and hands over to
// the real bogofilter; `before` runs first (with $n the run's number).
std::string wrapper(const World& world, const std::string& before = "") {
  return script(world.temp("bogofilter"),
                "log=" + world.temp("runs") + "\n"
                "echo \"$4 $(($# - 6))\" >> \"$log\"\n"
                "n=$(wc -l < \"$log\")\n" + before +
                "exec " + mail_filing::program() + " \"$@\"\n");
}

std::vector<std::string> learnt_lines(const std::string& target) { return split_lines(slurp(target + "/learnt")); }

TEST(Teach, RunsOfTwoHundredAndEveryLessonRecorded) {
  World world;
  mail_filing::Batch batch = batch_of(world.temp("msgs"), 450);
  std::string target = world.temp("target");
  folder_tree::dir(target);
  Direct run(wrapper(world));
  mail_filing::Lessons lessons;
  EXPECT_EQ(mail_filing::teach(run.work, target, batch, "-s", 'S', lessons), 450);
  EXPECT_EQ(slurp(world.temp("runs")), "-s 200\n-s 200\n-s 50\n");
  std::vector<std::string> lines = learnt_lines(target);
  ASSERT_EQ(lines.size(), 450u);
  EXPECT_EQ(lines.front(), "S\t<m.0@example.org>");
  EXPECT_EQ(lessons.size(), 450u);
  EXPECT_EQ(message_counts(target), ".MSG_COUNT 450 0");
}

TEST(Teach, AFailedRunIsReportedBoundedAndTheNextRunGoesOn) {
  World world;
  mail_filing::Batch batch = batch_of(world.temp("msgs"), 450);
  std::string target = world.temp("target");
  folder_tree::dir(target);
  // The real bogofilter does not fail on demand: the second run does here,
  // with a long output holding control bytes.
  std::string fail = "if [ \"$n\" = 2 ]; then printf 'bad\\tnews\\n'; head -c 5000 /dev/zero | tr '\\0' x; exit 3; fi\n";
  Direct run(wrapper(world, fail));
  mail_filing::Lessons lessons;
  EXPECT_EQ(mail_filing::teach(run.work, target, batch, "-n", 'H', lessons), 250);
  std::vector<std::string> lines = learnt_lines(target);
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_EQ(lines[199], "H\t<m.199@example.org>");
  EXPECT_EQ(lines[200], "H\t<m.400@example.org>") << "the third run's lessons follow the first's";
  EXPECT_EQ(run.lines(), "!\tbogofilter -n failed: bad news " + std::string(300 - 9, 'x') + "\n");
  EXPECT_EQ(message_counts(target), ".MSG_COUNT 0 250");
}

// Runs the test in another working directory, and comes back.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) : back_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InDirectory() { std::filesystem::current_path(back_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path back_;
};

TEST(Teach, OnlyFilesBogofilterReadAreRecorded) {
  World world;
  mail_filing::Batch batch = batch_of(world.temp("msgs"), 6);
  // A message named like an option, in the working directory.
  InDirectory here(world.temp("msgs"));
  ::rename(batch.paths[4].c_str(), "-n");
  batch.paths[4] = "-n";
  // One file is gone before the teaching, one goes after it has begun.
  ::unlink(batch.paths[5].c_str());
  std::string target = world.temp("target");
  folder_tree::dir(target);
  Direct run(wrapper(world, "rm -f " + batch.paths[2] + "\n"));
  mail_filing::Lessons lessons;
  // bogofilter ends a run at a file it cannot read; the rest go in the next.
  EXPECT_EQ(mail_filing::teach(run.work, target, batch, "-s", 'S', lessons), 4);
  EXPECT_EQ(learnt_lines(target), (std::vector<std::string>{"S\t<m.0@example.org>", "S\t<m.1@example.org>",
                                                            "S\t<m.3@example.org>", "S\t<m.4@example.org>"}));
  EXPECT_EQ(slurp(world.temp("runs")), "-s 5\n-s 2\n");
  EXPECT_EQ(message_counts(target), ".MSG_COUNT 4 0") << "\"-n\" was read as a message";
  EXPECT_EQ(run.lines(), "") << "a file that vanished is no failure of the run";
}

// The stand-in holds its second run (bounded) until the test has raised the
// stop; the stop ends that run, which registers nothing.
TEST(Teach, AStopEndsTheRunningRunAndTeachesNothingMore) {
  World world;
  mail_filing::Batch batch = batch_of(world.temp("msgs"), 450);
  std::string target = world.temp("target");
  folder_tree::dir(target);
  std::string marker = world.temp("second");
  std::string hold = "if [ \"$n\" = 2 ]; then : > " + marker +
                     "; i=0; while [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; fi\n";
  Direct run(wrapper(world, hold));
  mail_filing::Lessons lessons;
  std::future<int> taught =
      std::async(std::launch::async, [&] { return mail_filing::teach(run.work, target, batch, "-s", 'S', lessons); });
  test_support::wait_until([&] { return folder_tree::exists(marker); });
  run.channel.stop();
  // A guard, not a measure: the held run would last half a minute.
  EXPECT_EQ(taught.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the run";
  EXPECT_EQ(taught.get(), 200);
  EXPECT_EQ(learnt_lines(target).size(), 200u);
  EXPECT_EQ(slurp(world.temp("runs")), "-s 200\n-s 200\n");
  EXPECT_EQ(message_counts(target), ".MSG_COUNT 200 0");
  EXPECT_EQ(run.lines(), "") << "a stopped run is no failure";
}

// The real bogofilter, stopped while it reads a large run: it drops the
// registration, and the word list opens whole with the earlier lessons.
TEST(Teach, AStopInTheMiddleOfARegistrationLeavesTheWordListWhole) {
  World world;
  std::string target = world.temp("target");
  folder_tree::dir(target);
  Direct plain;
  mail_filing::Lessons lessons;
  ASSERT_EQ(mail_filing::teach(plain.work, target, batch_of(world.temp("early"), 3, "early"), "-s", 'S', lessons), 3);
  // 200 messages of 100,000 words: seconds of reading for bogofilter.
  mail_filing::Batch large;
  folder_tree::dir(world.temp("large"));
  for (int i = 0; i < 200; ++i) {
    std::string body;
    for (int w = 0; w < 100000; ++w) body += "w" + std::to_string((i * 100003 + w * 7919) % 1000003) + " ";
    large.paths.push_back(world.temp("large") + "/" + std::to_string(i));
    large.keys.push_back("<large." + std::to_string(i) + "@example.org>");
    file(large.paths.back(), store_fixture::mail({"Subject: large", "Message-ID: " + large.keys.back()}, body + "\n"));
  }
  std::string marker = world.temp("started");
  Direct run(script(world.temp("bogofilter"), ": > " + marker + "\nexec " + mail_filing::program() + " \"$@\"\n"));
  std::future<int> taught =
      std::async(std::launch::async, [&] { return mail_filing::teach(run.work, target, large, "-n", 'H', lessons); });
  test_support::wait_until([&] { return folder_tree::exists(marker); });
  // Into its reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.channel.stop();
  EXPECT_EQ(taught.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(taught.get(), 0);
  EXPECT_EQ(learnt_lines(target).size(), 3u);
  EXPECT_EQ(message_counts(target), ".MSG_COUNT 3 0");
  test_support::HostRun verify =
      test_support::run_program("/usr/bin/bogoutil", {"-v", "--db-verify", target + "/wordlist.db"}, "", {}, 60);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(run.lines(), "");
}

// ---- one folder's lessons ----

struct Folders {
  World world;
  std::string a = world.path("A"), b = world.path("B"), in = world.path("INBOX");
  Folders() {
    for (const std::string& f : {a, b, in}) maildir(f);
  }
};

TEST(Learn, AMovedMessageChangesSidesInBothWordLists) {
  Folders f;
  fill(f.a, kStars, "stars", 12);
  fill(f.b, kGarden, "garden", 12);
  Direct run(wrapper(f.world));
  std::vector<mail_filing::Box> boxes{{"1", f.a}, {"2", f.b}};
  mail_filing::train(run.work, boxes, "");
  EXPECT_EQ(run.lines(), "+\t48\n");
  EXPECT_TRUE(boxes[0].ready && boxes[1].ready) << "12 lessons of each side";
  // The user moves one message from A to B.
  ::rename((f.a + "/cur/stars.3:2,S").c_str(), (f.b + "/cur/stars.3:2,S").c_str());
  file(f.world.temp("runs"));
  mail_filing::train(run.work, boxes, "");
  EXPECT_EQ(run.lines(), "+\t2\n");
  EXPECT_EQ(slurp(f.world.temp("runs")), "-Sn 1\n-Ns 1\n");
  EXPECT_EQ(learnt_lines(mail_filing::dir_of(f.a)).back(), "H\t<stars.3@example.org>");
  EXPECT_EQ(learnt_lines(mail_filing::dir_of(f.b)).back(), "S\t<stars.3@example.org>");
}

TEST(Learn, ACopyIsTaughtOnceAndOwnSideFirst) {
  Folders f;
  fill(f.a, kStars, "stars", 3);
  // The same message twice in A and once in the inbox.
  file(f.a + "/cur/copy:2,S", message(kStars, "stars", 0));
  file(f.in + "/cur/copy:2,S", message(kStars, "stars", 1));
  fill(f.in, kMoney, "money", 2);
  Direct run;
  std::vector<mail_filing::Box> boxes{{"1", f.a}};
  mail_filing::train(run.work, boxes, f.in);
  EXPECT_EQ(run.lines(), "+\t5\n");
  std::vector<std::string> lines = learnt_lines(mail_filing::dir_of(f.a));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"H\t<money.0@example.org>", "H\t<money.1@example.org>",
                                             "S\t<stars.0@example.org>", "S\t<stars.1@example.org>",
                                             "S\t<stars.2@example.org>"}));
}

TEST(Learn, ReadyWithTenOfEachSide) {
  struct Case {
    int own, ham;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{10, 10, true}, {9, 10, false}, {10, 9, false}, {12, 0, false}}) {
    Folders f;
    fill(f.a, kStars, "stars", c.own);
    fill(f.in, kMoney, "money", c.ham);
    Direct run;
    std::vector<mail_filing::Box> boxes{{"1", f.a}};
    mail_filing::train(run.work, boxes, c.ham > 0 ? f.in : "");
    EXPECT_EQ(boxes[0].ready, c.ready) << c.own << " spam, " << c.ham << " ham";
  }
}

TEST(Learn, ReadinessCountsLessonsOfEarlierPasses) {
  Folders f;
  fill(f.a, kStars, "stars", 12);
  fill(f.in, kMoney, "money", 10);
  Direct run;
  std::vector<mail_filing::Box> boxes{{"1", f.a}};
  mail_filing::train(run.work, boxes, f.in);
  ASSERT_TRUE(boxes[0].ready);
  // Without an inbox now: nothing is taught, the ham lessons stay.
  boxes[0].ready = false;
  run.lines();
  mail_filing::train(run.work, boxes, "");
  EXPECT_TRUE(boxes[0].ready);
  EXPECT_EQ(run.lines(), "");
}

// ---- the request's end on a store that cannot be written ----

TEST(Request, KeysFileThatCannotBeWrittenEndsTheRequestWithOneLine) {
  Folders f;
  fill(f.a, kStars, "stars", 3);
  dir(f.world.filing() + "/keys");
  Direct run;
  mail_filing::serve(run.work, "A\nF\t1\t" + f.a + "\nC\t1\t1\t" + f.a + "/cur/stars.0:2,S\n");
  EXPECT_EQ(run.lines(), "!\tstd::runtime_error: cannot write " + f.world.filing() + "/keys: Is a directory\n");
  EXPECT_EQ(count_lines(run.cache.pending), 3) << "kept for the next save";
  EXPECT_FALSE(folder_tree::exists(mail_filing::dir_of(f.a))) << "nothing was trained";
}

}  // namespace
