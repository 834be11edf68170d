// The junk scorer against a word list taught by the real bogofilter; the
// cut-off arguments and the outputs bogofilter cannot be made to give are
// seen through scripts in a fresh process (said at each).

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "junk_fixture.h"
#include "text/mail_header.h"

namespace {

using junk_fixture::message;
using junk_fixture::slurp;
using junk_fixture::write;

TEST(JunkFraction, CutOffTexts) {
  const std::pair<int, const char*> cases[] = {{1, "0.01"},  {5, "0.05"},  {7, "0.07"},  {9, "0.09"},
                                               {10, "0.10"}, {45, "0.45"}, {50, "0.50"}, {99, "0.99"},
                                               {100, "1.00"}, {150, "1.00"}};
  for (const auto& [percent, text] : cases) EXPECT_EQ(mail_junk::fraction(percent), text) << percent;
}

class JunkScore : public junk_fixture::Junk {
 protected:
  // Teaches the word list a few spam and ham messages.
  void teach() {
    test_support::TempDir mail;
    std::vector<std::string> spam{"-C", "-d", word_dir(), "-s", "-B", "--"}, ham{"-C", "-d", word_dir(), "-n", "-B", "--"};
    for (int i = 0; i < 20; ++i) {
      std::string s = mail / ("s" + std::to_string(i)), h = mail / ("h" + std::to_string(i));
      write(s, message("", "Cheap pills " + std::to_string(i), "viagra casino winner cheap pills offer " + std::to_string(i)));
      write(h, message("", "Minutes " + std::to_string(i), "project meeting agenda minutes budget " + std::to_string(i)));
      spam.push_back(s);
      ham.push_back(h);
    }
    folder_tree::dir(word_dir());
    ASSERT_EQ(mail_junk::run(spam, word_dir() + "/train.out"), 0);
    ASSERT_EQ(mail_junk::run(ham, word_dir() + "/train.out"), 0);
  }
  std::string in() { return home_ / "in.eml"; }
  std::string out() { return home_ / "out.eml"; }
};

TEST_F(JunkScore, BeforeAnyTrainingNothingRuns) {
  write(in(), message("<a@x>", "Cheap pills", "viagra casino"));
  EXPECT_FALSE(mail_junk::score(in(), out(), 50));
  EXPECT_FALSE(folder_tree::exists(out()));
  EXPECT_FALSE(folder_tree::exists(word_dir()));  // no run made score.out
  // A word list that is no regular file counts as none.
  folder_tree::dir(word_dir() + "/wordlist.db");
  EXPECT_FALSE(mail_junk::score(in(), out(), 50));
  EXPECT_FALSE(folder_tree::exists(word_dir() + "/score.out"));
}

TEST_F(JunkScore, TheCopyCarriesTheVerdictAndTheStoreShowsIt) {
  teach();
  std::string text = message("<a@x>", "Cheap pills now", "viagra casino winner cheap pills offer");
  write(in(), text);
  ASSERT_TRUE(mail_junk::score(in(), out(), 50));
  EXPECT_EQ(slurp(in()), text);
  std::string copy = slurp(out());
  EXPECT_GE(copy.size(), text.size());
  std::string verdict = mail_header::field(copy, "x-bogosity");
  ASSERT_EQ(verdict.rfind("Spam, tests=bogofilter, spamicity=", 0), 0u) << verdict;
  double spamicity = std::atof(verdict.c_str() + verdict.find('=', verdict.find("spamicity")) + 1);

  // Filed as a message, the copy shows its junk percentage in column 8.
  int inbox = row("INBOX");
  ASSERT_EQ(::rename(out().c_str(), (root_.local("INBOX") + "/cur/1.scored:2,S").c_str()), 0);
  std::int64_t size = 0;
  ASSERT_EQ(mail_boxes::open(inbox, &size), 1);
  EXPECT_EQ(store_fixture::row_cells(inbox, 0)[8], std::to_string(static_cast<int>(std::lround(spamicity * 100))));

  // With the ham cut-off 0 there is no "Unsure": below the cut-off is ham.
  write(in(), message("<b@x>", "Minutes", "project meeting agenda minutes budget"));
  ASSERT_TRUE(mail_junk::score(in(), out(), 100));
  EXPECT_EQ(mail_header::field(slurp(out()), "x-bogosity").rfind("Ham, ", 0), 0u);
}

TEST_F(JunkScore, FailuresLeaveNoOutput) {
  teach();
  write(in(), message("<a@x>", "Cheap", "pills"));
  EXPECT_FALSE(mail_junk::score(home_ / "missing.eml", out(), 50));
  EXPECT_FALSE(folder_tree::exists(out()));
  EXPECT_FALSE(mail_junk::score(in(), home_ / "no/such/dir/out.eml", 50));
  EXPECT_FALSE(folder_tree::exists(home_ / "no"));
  // An output that is a directory is no scored copy.
  folder_tree::dir(out());
  EXPECT_FALSE(mail_junk::score(in(), out(), 50));
}

// ---- in a fresh process, with a bogofilter script on PATH ----

using JunkScoreFresh = junk_fixture::Fresh<JunkScore>;

std::string real_bogofilter() { return mail_junk::program(); }

// Seeing the arguments: the script records them and hands over to the real
// bogofilter.
TEST_F(JunkScoreFresh, CutOffArguments) {
  if (!relaunch([](const std::string& bin) { junk_fixture::counting_script(bin, real_bogofilter()); })) return;
  teach();
  write(in(), message("<a@x>", "Cheap", "pills"));
  for (int percent : {7, 50, 100, 150}) EXPECT_TRUE(mail_junk::score(in(), out(), percent)) << percent;
  std::vector<std::string> lines = junk_fixture::lines_of(slurp(tools_ + "/runs"));
  ASSERT_EQ(lines.size(), 6u);  // two trainings, four scorings
  const char* cutoffs[] = {"0.07,0", "0.50,0", "1.00,0", "1.00,0"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(2 + i)],
              "-C -d " + word_dir() + " -o " + cutoffs[i] + " -p -e -I " + in() + " -O " + out());
}

// Choosing the output: status 0 with an empty copy, then status 2 with a
// whole copy.
TEST_F(JunkScoreFresh, ShortCopiesAndFailedRunsAreThrownAway) {
  if (!relaunch([](const std::string& bin) {
        junk_fixture::script(bin,
                             "out=''; in=''\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in -O) out=\"$2\";; -I) in=\"$2\";; esac; shift; done\n"
                             "if [ ! -e \"$QH_DIR/once\" ]; then : > \"$QH_DIR/once\"; : > \"$out\"; exit 0; fi\n"
                             "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < \"$in\" > \"$out\"\n"
                             "echo 'broken\tdown'\n"
                             "exit 2\n");
      }))
    return;
  folder_tree::dir(word_dir());
  write(word_dir() + "/wordlist.db", "");
  write(in(), message("<a@x>", "Cheap", "pills"));
  EXPECT_FALSE(mail_junk::score(in(), out(), 50));
  EXPECT_FALSE(folder_tree::exists(out()));
  EXPECT_FALSE(mail_junk::score(in(), out(), 50));
  EXPECT_FALSE(folder_tree::exists(out()));
  EXPECT_NE(log().find("ERR junk: bogofilter 2: broken down"), std::string::npos) << log();
}

}  // namespace
