// Filing requests through the host's exports, with the real bogofilter: the
// request rewrite, training on first and repeated requests, proposals, and
// the answer lines' order.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "filing_fixture.h"

namespace {

using namespace filing_fixture;

// ---- the rewrite of the host's request ----

struct RewriteCase {
  const char* name;
  std::string request;        // $A, $B stand for the rows of folders A and B
  std::optional<std::string> expected;  // $PA, $PB for their paths
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class Rewrite : public testing::TestWithParam<RewriteCase> {};

std::string substitute(std::string text, const std::map<std::string, std::string>& words) {
  for (const auto& [from, to] : words)
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST_P(Rewrite, KeepsRowTextAndDropsRowsWithoutPath) {
  const RewriteCase& c = GetParam();
  World world;
  int a = world.folder("A"), b = world.folder("B");
  std::map<std::string, std::string> words{{"$PA", world.path("A")}, {"$PB", world.path("B")},
                                           {"$A", std::to_string(a)}, {"$B", std::to_string(b)}};
  std::optional<std::string> got = mail_filing::rewrite(substitute(c.request, words));
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << got.value_or("(refused)");
  if (got) {
    EXPECT_EQ(*got, substitute(*c.expected, words));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    testing::Values(
        RewriteCase{"tab_rows", "A\nI\t$A\nF\t$B\n", "A\nI\t$A\t$PA\nF\t$B\t$PB\n"},
        RewriteCase{"any_separator", "A\nI $A\nFx$B", "A\nI\t$A\t$PA\nF\t$B\t$PB\n"},
        RewriteCase{"row_text_verbatim", "A\nF\t 0$B\nF\t+$A  \n", "A\nF\t 0$B\t$PB\nF\t+$A  \t$PA\n"},
        RewriteCase{"cr_after_row", "A\r\nF\t$A\r\n", "A\r\nF\t$A\r\t$PA\n"},
        RewriteCase{"rows_without_path", "A\nF\t-1\nI\t99999\nF\t4294967296\nF\t$A\n", "A\nF\t$A\t$PA\n"},
        RewriteCase{"empty_lines_dropped", "\n\nA\n\nC\tx\t1\t/p q\n\n", "A\nC\tx\t1\t/p q\n"},
        RewriteCase{"short_lines_kept", "A\nF\nI\t\nC", "A\nF\nI\t\nC\n"},
        RewriteCase{"letter_refused", "A\nF\t$A\nF\tx\n", std::nullopt},
        RewriteCase{"text_after_number_refused", "A\nF\t$A x\n", std::nullopt},
        RewriteCase{"blank_only_refused", "A\nI\t \n", std::nullopt},
        // A TAB in the row text would shift the path into another field.
        RewriteCase{"tab_in_row_refused", "A\nF\t\t$A\n", std::nullopt}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

// ---- start refusals ----

TEST(Start, RefusalsLeaveOneLineAndServeNothing) {
  World world;
  int a = world.folder("A");
  const std::string refused = "!\tthe filing could not start\n";
  qh_filing_start("A\n", -1);
  EXPECT_EQ(request(""), refused) << "a negative length";
  std::string letter = "A\nF\t" + std::to_string(a) + "\nF\tseven\n";
  EXPECT_EQ(request(letter), refused);
  EXPECT_FALSE(folder_tree::exists(world.filing() + "/keys"));
}

// ---- training through requests ----

struct Trained {
  World world;
  int a = world.folder("A"), b = world.folder("B"), in = world.folder("INBOX");
  Trained() {
    fill(world.path("A"), kStars, "stars", 12);
    fill(world.path("B"), kGarden, "garden", 12);
    fill(world.path("INBOX"), kMoney, "money", 20);
    fill(world.path("INBOX"), kMoney, "unread", 5, false);
  }
  std::string head() const {
    return "A\nI\t" + std::to_string(in) + "\nF\t" + std::to_string(a) + "\nF\t" + std::to_string(b) + "\n";
  }
};

// The names opened in the watched directories while `call` runs.
std::vector<std::string> opened_during(const std::vector<std::string>& dirs, const std::function<void()>& call) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const std::string& d : dirs) ::inotify_add_watch(fd, d.c_str(), IN_OPEN);
  call();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && !(e->mask & IN_ISDIR)) names.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(Training, FirstRequestTeachesEveryMessageOnceAndRepeatReadsNothing) {
  Trained t;
  EXPECT_EQ(request(t.head()), "+\t88\n");
  EXPECT_EQ(count_lines(slurp(t.world.filing() + "/keys")), 44) << "12 + 12 + 20 seen inbox messages";
  for (const char* name : {"A", "B"}) {
    std::string digest = mail_filing::dir_of(t.world.path(name));
    test_support::HostRun sha = test_support::run_program(
        "/bin/sh", {"-c", "printf %s \"$1\" | sha1sum", "sh", t.world.path(name)}, "", {}, 60);
    EXPECT_EQ(digest, t.world.filing() + "/" + sha.out.substr(0, 40));
    EXPECT_EQ(count_lines(slurp(digest + "/learnt")), 44);
    EXPECT_TRUE(folder_tree::exists(digest + "/wordlist.db"));
  }
  std::string keys_before = slurp(t.world.filing() + "/keys");
  std::vector<std::string> watched;
  for (const char* name : {"A", "B", "INBOX"})
    for (const char* sub : {"/cur", "/new"}) watched.push_back(t.world.path(name) + sub);
  std::string again;
  std::vector<std::string> opened = opened_during(watched, [&] { again = request(t.head()); });
  EXPECT_EQ(again, "");
  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_EQ(slurp(t.world.filing() + "/keys"), keys_before);
}

TEST(Training, KeysFileCarriesKeysToAFreshProcess) {
  Trained t;
  std::map<std::string, std::string> env = t.world.host_env();
  std::map<std::string, int> rows = host_rows(env);
  ASSERT_TRUE(rows.count("A") && rows.count("B") && rows.count("In"));
  std::string head = "A\nI\t" + std::to_string(rows["In"]) + "\nF\t" + std::to_string(rows["A"]) + "\nF\t" +
                     std::to_string(rows["B"]) + "\n";
  // The second start waits for the first request, whose lines stay.
  std::string script = "qh_filing_start " + host_text(head) + "\nqh_filing_start \"\"\nqh_filing_poll 4096\n";
  test_support::HostRun first = test_support::run_host(script, env);
  ASSERT_EQ(first.status, 0) << first.err;
  // The more-flag is left out: the empty request may still be running.
  EXPECT_EQ(first.out.substr(0, first.out.rfind(' ')), "-\n-\n5 \"+\\t88\\n\"");
  // Another process takes the keys from the keys file: with every message's
  // text changed under the same names, nothing new is taught.
  for (const char* name : {"A", "B", "INBOX"})
    for (const std::string& n : names(t.world.path(name) + "/cur")) file(t.world.path(name) + "/cur/" + n, "changed\n");
  test_support::HostRun second = test_support::run_host(script, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.substr(0, second.out.rfind(' ')), "-\n-\n0 \"\"");
}

// ---- proposals ----

TEST(Proposals, ResemblingOneFolderProposesItAndOthersGetNone) {
  Trained t;
  ASSERT_EQ(request(t.head()), "+\t88\n");
  std::string star = t.world.temp("star.eml"), garden = t.world.temp("garden.eml"), other = t.world.temp("other.eml");
  file(star, message(kStars, "asked", 99));
  file(garden, message(kGarden, "asked", 98));
  file(other, store_fixture::mail({"Subject: zebra"}, "xylophone quokka zeppelin marzipan\n"));
  // The row text of A goes back exactly as sent, blank and all.
  std::string req = "A\nI\t" + std::to_string(t.in) + "\nF\t " + std::to_string(t.a) + "\nF\t" + std::to_string(t.b) +
                    "\nC\t3\t7\t" + star + "\nC\t3\t8\t" + other + "\nC\t3\t9\t" + garden + "\nC\t3\t10\n";
  EXPECT_EQ(request(req), "=\t3\t7\t " + std::to_string(t.a) + "\n?\t3\t8\n=\t3\t9\t" + std::to_string(t.b) +
                              "\n?\t3\t10\n");
}

TEST(Proposals, DashPathIsAFileNotAnOption) {
  Trained t;
  ASSERT_EQ(request(t.head()), "+\t88\n");
  std::string star = t.world.temp("star.eml");
  file(star, message(kStars, "asked", 99));
  std::string target = mail_filing::dir_of(t.world.path("A"));
  std::string counts = message_counts(target);
  ASSERT_FALSE(counts.empty());
  // Read as an option, "-s" would register the other file as spam.
  EXPECT_EQ(request(t.head() + "C\t1\t1\t" + star + "\nC\t1\t2\t-s\n"),
            "=\t1\t1\t" + std::to_string(t.a) + "\n?\t1\t2\n");
  EXPECT_EQ(message_counts(target), counts);
}

// A FIFO is no message file: bogofilter would wait in open() for a writer
// that never comes, holding the worker. It answers "?" and the others their
// proposals; the polling gives up after a bounded wait instead of hanging.
TEST(Proposals, AFifoIsAnsweredWithoutBeingRead) {
  Trained t;
  ASSERT_EQ(request(t.head()), "+\t88\n");
  std::string fifo = t.world.temp("fifo"), star = t.world.temp("star.eml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  file(star, message(kStars, "asked", 99));
  std::string req = t.head() + "C\t1\t1\t" + fifo + "\nC\t1\t2\t" + star + "\n";
  qh_filing_start(req.data(), static_cast<int>(req.size()));
  std::string got;
  bool ended = false, held = false;
  std::vector<char> buffer(1 << 16);
  // 60 s of polls, then as long again freeing any reader held by the FIFO
  // so that the worker can go on to the next test.
  for (int i = 0; i < 1200 && !ended; ++i) {
    if (i >= 600) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      held = true;
      if (fd >= 0) ::close(fd);
    }
    int more = 0;
    int n = qh_filing_poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
    ended = more == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended);
  EXPECT_FALSE(held) << "the worker was held by the FIFO";
  EXPECT_EQ(got, "?\t1\t1\n=\t1\t2\t" + std::to_string(t.a) + "\n");
}

// ---- the request's structure ----

struct ShapeCase {
  const char* name;
  std::string request;   // $H: the trained head (one section), $S: a star message path
  std::string expected;  // $A: the row of A
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shape : public testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, AnswersFollowTheSections) {
  const ShapeCase& c = GetParam();
  Trained t;
  ASSERT_EQ(request(t.head()), "+\t88\n");
  std::string star = t.world.temp("star.eml");
  file(star, message(kStars, "asked", 99));
  std::string head = t.head();
  std::map<std::string, std::string> words{{"$H", head}, {"$S", star}, {"$A", std::to_string(t.a)}};
  EXPECT_EQ(request(substitute(c.request, words)), substitute(c.expected, words));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shape,
    testing::Values(ShapeCase{"no_section", "C\t1\t1\t$S\n", ""},
                    ShapeCase{"lines_before_first_section", "C\t1\t1\t$S\nA\nC\t1\t2\t$S\n", "?\t1\t2\n"},
                    ShapeCase{"crlf_serves_nothing", "A\r\nC\t1\t1\t$S\r\n", ""},
                    ShapeCase{"two_fields", "$HC\t1\n", "?\t1\t\n"},
                    ShapeCase{"duplicate_path", "$HC\t1\t1\t$S\nC\t1\t2\t$S\n", "?\t1\t1\n?\t1\t2\n"},
                    ShapeCase{"two_sections", "$HC\t1\t1\t$S\nA\nC\t1\t2\t$S\n", "=\t1\t1\t$A\n?\t1\t2\n"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(Channel, UncollectedLinesOutliveTheRequestAndIdleCancelIsForgotten) {
  Trained t;
  qh_filing_cancel();
  std::string head = t.head();
  qh_filing_start(head.data(), static_cast<int>(head.size()));
  // The second start waits for the first request; its lines stay.
  std::string star = t.world.temp("star.eml");
  file(star, message(kStars, "asked", 99));
  EXPECT_EQ(request(head + "C\t1\t1\t" + star + "\n"), "+\t88\n=\t1\t1\t" + std::to_string(t.a) + "\n");
}

// ---- without bogofilter ----

TEST(NotInstalled, StartAnswersTheLineAndHandsNothingOver) {
  World world;
  std::string script = "qh_filing_start \"A\\n\" \nqh_filing_poll 4096\nqh_filing_start \"A\\n\"\n"
                       "qh_filing_poll 4096\n";
  // A PATH without bogofilter, read at the fresh process's load.
  test_support::HostRun run = test_support::run_host(
      script, {{"PATH", world.temp("nowhere")}, {"QUILLHERON_FILING", world.filing()},
               {"QUILLHERON_LOG", world.temp("log")}, {"QUILLHERON_MAIL", world.temp("mail")}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string line = "\"!\\tbogofilter is not installed\\n\"";
  EXPECT_EQ(run.out, "-\n30 " + line + " 0\n-\n30 " + line + " 0\n");
  EXPECT_FALSE(folder_tree::exists(world.filing())) << "no request ran";
}

}  // namespace
