// Proposals from the ready folders' verdicts. bogofilter's verdicts on a
// trained word list cannot be chosen per message, so a stand-in prints the
// verdicts each case sets for each target directory.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "filing_fixture.h"
#include "support/patience.h"

namespace {

using namespace filing_fixture;

// Prints "path letter 0.5" for each file that the target directory's
// "verdicts" file names ("letter path" lines), and exits with the status in
// its "status" file, printing only "status.out", when there is one. Each run is logged in "runs".
std::string verdict_program(const World& world) {
  return script(world.temp("bogofilter"),
                "dir=\"$3\"\n"
                "echo \"$(($# - 10))\" >> \"$dir/runs\"\n"
                "if [ -e \"$dir/status\" ]; then cat \"$dir/status.out\"; exit \"$(cat \"$dir/status\")\"; fi\n"
                "shift 10\n"
                "for p in \"$@\"; do\n"
                "  awk -v p=\"$p\" 'substr($0, 3) == p { print p \" \" substr($0, 1, 1) \" 0.5\" }' \"$dir/verdicts\"\n"
                "done\n");
}

struct Scorers {
  World world;
  Direct run{verdict_program(world)};
  std::vector<mail_filing::Box> boxes;

  // A ready (or not) folder whose stand-in word list gives these verdicts.
  void folder(const std::string& row, bool ready, const std::map<std::string, char>& verdicts) {
    std::string path = world.path("F" + row);
    std::string target = mail_filing::dir_of(path);
    dir(target);
    std::string text;
    for (const auto& [p, v] : verdicts) text += std::string(1, v) + " " + p + "\n";
    file(target + "/verdicts", text);
    boxes.push_back({row, path, ready});
  }
  std::string runs(const std::string& row) const {
    return slurp(mail_filing::dir_of(world.path("F" + row)) + "/runs");
  }
};

std::vector<mail_filing::Asked> asking(const std::vector<std::string>& paths) {
  std::vector<mail_filing::Asked> asked;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    mail_filing::Asked& a = asked.emplace_back();
    a.folder = "9";
    a.id = std::to_string(i + 1);
    a.path = paths[i];
  }
  return asked;
}

struct VerdictCase {
  const char* name;
  std::map<std::string, char> first, second;  // verdicts of folders "1" and "2" by path
  bool second_ready;
  std::vector<std::string> asked;
  std::string expected;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, OneClaimAndNoDoubtMakesAProposal) {
  const VerdictCase& c = GetParam();
  Scorers s;
  s.folder("1", true, c.first);
  s.folder("2", c.second_ready, c.second);
  std::vector<mail_filing::Asked> asked = asking(c.asked);
  mail_filing::propose(s.run.work, s.boxes, asked);
  EXPECT_EQ(s.run.lines(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdicts,
    testing::Values(
        VerdictCase{"spam_and_ham", {{"/m/a", 'S'}}, {{"/m/a", 'H'}}, true, {"/m/a"}, "=\t9\t1\t1\n"},
        VerdictCase{"two_claims", {{"/m/a", 'S'}}, {{"/m/a", 'S'}}, true, {"/m/a"}, "?\t9\t1\n"},
        VerdictCase{"claim_and_unsure", {{"/m/a", 'S'}}, {{"/m/a", 'U'}}, true, {"/m/a"}, "?\t9\t1\n"},
        VerdictCase{"unsure_only", {{"/m/a", 'U'}}, {{"/m/a", 'U'}}, true, {"/m/a"}, "?\t9\t1\n"},
        VerdictCase{"claim_of_a_folder_not_ready", {{"/m/a", 'H'}}, {{"/m/a", 'S'}}, false, {"/m/a"}, "?\t9\t1\n"},
        VerdictCase{"unready_folder_is_not_asked", {{"/m/a", 'S'}}, {{"/m/a", 'S'}}, false, {"/m/a"}, "=\t9\t1\t1\n"},
        VerdictCase{"left_out_of_the_output", {{"/m/a", 'S'}}, {}, true, {"/m/a", "/m/b"}, "=\t9\t1\t1\n?\t9\t2\n"},
        VerdictCase{"claimed_by_the_second", {}, {{"/m/b", 'S'}}, true, {"/m/a", "/m/b"}, "?\t9\t1\n=\t9\t2\t2\n"},
        VerdictCase{"path_with_blanks", {{"/m/a b S c", 'S'}}, {}, true, {"/m/a b S c"}, "=\t9\t1\t1\n"},
        // The later line takes both verdicts of a path asked twice.
        VerdictCase{"same_path_twice", {{"/m/a", 'S'}}, {}, true, {"/m/a", "/m/a"}, "?\t9\t1\n?\t9\t2\n"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(Propose, NoReadyFolderAnswersEveryMessageInOrder) {
  Scorers s;
  s.folder("1", false, {{"/m/a", 'S'}});
  std::vector<mail_filing::Asked> asked = asking({"/m/a", "/m/b", "/m/c"});
  mail_filing::propose(s.run.work, s.boxes, asked);
  EXPECT_EQ(s.run.lines(), "?\t9\t1\n?\t9\t2\n?\t9\t3\n");
  EXPECT_FALSE(folder_tree::exists(mail_filing::dir_of(s.world.path("F1")) + "/runs"));
}

TEST(Propose, RunsOfTwoHundredPerReadyFolder) {
  Scorers s;
  std::vector<std::string> paths;
  std::map<std::string, char> claims;
  for (int i = 0; i < 450; ++i) paths.push_back("/m/" + std::to_string(i));
  claims["/m/449"] = 'S';
  s.folder("1", true, claims);
  s.folder("2", true, {});
  std::vector<mail_filing::Asked> asked = asking(paths);
  mail_filing::propose(s.run.work, s.boxes, asked);
  EXPECT_EQ(s.runs("1"), "200\n200\n50\n");
  EXPECT_EQ(s.runs("2"), "200\n200\n50\n");
  std::vector<std::string> lines = split_lines(s.run.lines());
  ASSERT_EQ(lines.size(), 450u);
  EXPECT_EQ(lines[0], "?\t9\t1");
  EXPECT_EQ(lines[449], "=\t9\t450\t1");
}

TEST(Propose, AFailedRunGivesOneBoundedLineAndTheOthersStillAnswer) {
  Scorers s;
  s.folder("1", true, {{"/m/a", 'S'}});
  s.folder("2", true, {{"/m/b", 'S'}});
  std::string second = mail_filing::dir_of(s.world.path("F2"));
  // The real bogofilter does not exit 3 on demand.
  file(second + "/status", "3");
  file(second + "/status.out", "broken\n" + std::string(1000, 'y'));
  std::vector<mail_filing::Asked> asked = asking({"/m/a", "/m/b"});
  mail_filing::propose(s.run.work, s.boxes, asked);
  EXPECT_EQ(s.run.lines(), "!\tbogofilter could not score for " + s.world.path("F2") + ": broken " +
                               std::string(300 - 7, 'y') + "\n=\t9\t1\t1\n?\t9\t2\n");
}

TEST(Propose, AStopStillAnswersEveryMessage) {
  Scorers s;
  s.folder("1", true, {{"/m/a", 'S'}});
  std::vector<mail_filing::Asked> asked = asking({"/m/a", "/m/b"});
  s.run.channel.stop();
  mail_filing::propose(s.run.work, s.boxes, asked);
  EXPECT_EQ(s.run.lines(), "?\t9\t1\n?\t9\t2\n");
}

// With the real bogofilter: a file it cannot read ends its run, and the
// files after it are still scored.
TEST(Propose, AVanishedMessageLeavesTheRestOfItsRunScored) {
  World world;
  std::string a = world.path("A"), in = world.path("INBOX");
  maildir(a);
  maildir(in);
  fill(a, kStars, "stars", 12);
  fill(in, kMoney, "money", 12);
  Direct run;
  std::vector<mail_filing::Box> boxes{{"1", a}};
  mail_filing::train(run.work, boxes, in);
  ASSERT_TRUE(boxes[0].ready);
  std::string star = world.temp("star.eml");
  file(star, message(kStars, "asked", 99));
  run.lines();
  std::vector<mail_filing::Asked> asked = asking({world.temp("gone.eml"), star});
  mail_filing::propose(run.work, boxes, asked);
  EXPECT_EQ(run.lines(), "?\t9\t1\n=\t9\t2\t1\n");
}

// The real bogofilter ends every run; the stand-in never ends its own (it is
// bounded to a minute) and shrugs off SIGTERM, as bogofilter does while held
// in open() by a FIFO.
TEST(Propose, AStopKillsARunThatNeverEnds) {
  Scorers s;
  s.folder("1", true, {{"/m/a", 'S'}});
  s.folder("2", true, {{"/m/a", 'S'}});
  std::string endless = script(s.world.temp("endless"), ": > \"$3/running\"\ntrap '' TERM\n"
                                                      "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  Direct run(endless);
  std::vector<mail_filing::Asked> asked = asking({"/m/a"});
  std::future<void> proposing =
      std::async(std::launch::async, [&] { mail_filing::propose(run.work, s.boxes, asked); });
  std::string first = mail_filing::dir_of(s.world.path("F1"));
  test_support::wait_until([&] { return folder_tree::exists(first + "/running"); });
  run.channel.stop();
  // A guard, not a measure: the stand-in would run for a minute.
  EXPECT_EQ(proposing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the run";
  proposing.get();
  EXPECT_EQ(run.lines(), "?\t9\t1\n") << "killed by the stop: no failure line";
  EXPECT_FALSE(folder_tree::exists(mail_filing::dir_of(s.world.path("F2")) + "/running"));
}

// The largest share of its address space the test lets the scoring take:
// far below the stand-in's output.
constexpr rlim_t kScoringRoom = 96u << 20;

// bogofilter never writes 300 MB for 200 files; the stand-in gives its
// verdict and then that much, and a child process scores with its address
// space capped, reporting its lines and its peak resident memory.
TEST(Propose, OutputIsReadOnlyAsFarAsARunNeeds) {
  Scorers s;
  s.folder("1", true, {});
  std::string flood = script(s.world.temp("flood"), "shift 10\nprintf '%s S 1.0\\n' \"$1\"\n"
                                                    "head -c 300000000 /dev/zero | tr '\\0' x\n");
  std::string asked_file = s.world.temp("asked.eml");
  file(asked_file, message(kStars, "asked", 1));
  std::string report = s.world.temp("report");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string status = slurp("/proc/self/status");
    std::size_t at = status.find("VmSize:");
    rlim_t size = std::stoull(status.substr(at + 7)) * 1024;
    rlimit cap{size + kScoringRoom, size + kScoringRoom};
    ::setrlimit(RLIMIT_AS, &cap);
    Direct run(flood);
    std::vector<mail_filing::Asked> asked = asking({asked_file});
    mail_filing::propose(run.work, s.boxes, asked);
    std::string lines = run.lines();
    std::string after = slurp("/proc/self/status");
    std::size_t hwm = after.find("VmHWM:");
    std::ofstream(report) << lines << after.substr(hwm, after.find('\n', hwm) - hwm) << "\n";
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  std::vector<std::string> lines = split_lines(slurp(report));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "=\t9\t1\t1");
  std::cout << "scoring child's peak: " << lines[1] << "\n";
}

}  // namespace
