// The look at a server's bytes before libetpan parses them: literals
// announced beyond the largest message, and UID or UIDVALIDITY values
// beyond 32 bits, found wherever the stream's reads happen to cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync/imap_guard.h"

namespace {

struct Case {
  const char* what;
  std::string bytes;
  std::uint64_t refused;   // the literal size refused; 0 when none
  std::int64_t wrapped;    // a UID whose wider form came; -1 when none
  bool wide_validity;
};

const Case kCases[] = {
    {"a true answer", "* 1 FETCH (UID 7 BODY[] {5}\r\nab{9}\r\n)\r\nA1 OK done\r\n", 0, -1, false},
    {"the largest message", "* 1 FETCH (UID 7 BODY[] {268435456}\r\n", 0, -1, false},
    {"one byte more", "* 1 FETCH (UID 7 BODY[] {268435457}\r\n", 268435457, -1, false},
    {"2^32 + 10, which libetpan reads as 10", "* 1 FETCH (UID 7 BODY[] {4294967306}\r\n0123456789)\r\n",
     4294967306, -1, false},
    {"a UID beyond 32 bits", "* 1 FETCH (UID 4294967303 FLAGS ())\r\n", 0, 7, false},
    {"lower case", "* 1 fetch (uid 4294967303 flags ())\r\n", 0, 7, false},
    {"the largest UID", "* 1 FETCH (UID 4294967295 FLAGS ())\r\n", 0, -1, false},
    {"a UIDVALIDITY beyond 32 bits", "* OK [UIDVALIDITY 4294967373] v\r\n", 0, -1, true},
    {"UIDNEXT is not a UID", "* OK [UIDNEXT 4294967303] n\r\n", 0, -1, false},
    {"inside a literal nothing counts",
     "* 1 FETCH (UID 3 BODY[] {31}\r\n{999999999999}\r\nUID 4294967303 )\r\n", 0, -1, false},
    {"nor inside a quoted string", "* 1 FETCH (UID 3 ENVELOPE (\"UID 4294967303 \\\" {999999999999}\"))\r\n", 0, -1,
     false},
    {"a count not at a line end", "* OK {999999999999} is no literal\r\n", 0, -1, false},
};

// A guard as a message fetch has it: the large budget, its command sent.
imap_guard::Guard fetching() {
  imap_guard::Guard guard;
  guard.budget(imap_guard::kAnswerBytes);
  guard.command_sent();
  return guard;
}

TEST(ImapGuard, FindsLiesWhereverTheReadsCut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Whole, then cut after every byte, then cut at every single place.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      imap_guard::Guard guard = fetching();
      bool whole = cut == 0;
      bool taken = true;
      if (whole) {
        taken = guard.take(c.bytes.data(), c.bytes.size());
      } else {
        taken = guard.take(c.bytes.data(), cut) && guard.take(c.bytes.data() + cut, c.bytes.size() - cut);
      }
      EXPECT_EQ(taken, c.refused == 0) << "cut at " << cut;
      EXPECT_EQ(guard.refused_literal(), c.refused) << "cut at " << cut;
      if (c.refused != 0) continue;
      EXPECT_EQ(guard.wrapped(7), c.wrapped == 7) << "cut at " << cut;
      EXPECT_FALSE(guard.wrapped(3)) << "cut at " << cut;
      EXPECT_EQ(guard.wide_validity(), c.wide_validity) << "cut at " << cut;
    }
    imap_guard::Guard bytewise = fetching();
    bool taken = true;
    for (char byte : c.bytes) taken = taken && bytewise.take(&byte, 1);
    EXPECT_EQ(taken, c.refused == 0);
  }
}

// What a command saw is forgotten before the next one; a refused stream
// stays refused.
TEST(ImapGuard, ForgetsBetweenCommandsButNotARefusal) {
  imap_guard::Guard guard;
  std::string wide = "* 1 FETCH (UID 4294967303 FLAGS ())\r\n* OK [UIDVALIDITY 4294967373] v\r\n";
  ASSERT_TRUE(guard.take(wide.data(), wide.size()));
  EXPECT_TRUE(guard.wrapped(7));
  guard.forget();
  EXPECT_FALSE(guard.wrapped(7));
  EXPECT_FALSE(guard.wide_validity());
  std::string huge = "* 1 FETCH (UID 7 BODY[] {4294967295}\r\nabc";
  EXPECT_FALSE(guard.take(huge.data(), huge.size()));
  guard.forget();
  std::string more = "A1 OK done\r\n";
  EXPECT_FALSE(guard.take(more.data(), more.size()));
  EXPECT_EQ(guard.refused_literal(), 4294967295u);
}

// An answer brings no more than its command's budget, its lines and its
// literals together; a literal counts whole when it is announced, before
// its bytes come, and each command's answer counts afresh.
TEST(ImapGuard, AnAnswerStaysWithinItsCommandsBudget) {
  struct Budget {
    const char* what;
    std::uint64_t budget;
    std::vector<std::string> commands;  // the answer to each command in turn
    bool taken;
  };
  const std::string one = "* 1 FETCH (UID 1 BODY[] {40}\r\n" + std::string(40, 'x') + ")\r\n";
  const Budget budgets[] = {
      {"one message within", 100, {one}, true},
      {"a second literal beyond what is left", 100, {one + one}, false},
      {"a literal announced beyond, with no byte of it sent", 100, {"* 1 FETCH (UID 1 BODY[] {101}\r\n"}, false},
      {"lines alone beyond", 20, {"* OK " + std::string(30, 'x') + "\r\n"}, false},
      {"each command counts afresh", 100, {one, one, one}, true},
  };
  for (const Budget& b : budgets) {
    SCOPED_TRACE(b.what);
    imap_guard::Guard guard;
    guard.budget(b.budget);
    bool taken = true;
    for (const std::string& answer : b.commands) {
      guard.command_sent();
      taken = taken && guard.take(answer.data(), answer.size());
    }
    EXPECT_EQ(taken, b.taken);
    EXPECT_EQ(guard.overrun(), b.taken ? 0u : b.budget);
    EXPECT_EQ(guard.refused_literal(), 0u);
  }
}

// A budget beyond the default holds for the one command sent after it was
// given: the greeting and every later command are back to the bound of a
// small answer, however much an earlier command could bring.
TEST(ImapGuard, OnlyTheNextCommandHasTheBudgetItWasGiven) {
  struct Case {
    const char* what;
    bool given;     // kAnswerBytes given before the commands
    int commands;   // sent before the answer
    bool taken;
  };
  const Case cases[] = {
      {"the greeting", false, 0, false},
      {"a command given the large budget", true, 1, true},
      {"the command after it", true, 2, false},
      {"a command given none", false, 1, false},
  };
  const std::string answer = "* OK " + std::string(imap_guard::kCommandAnswerBytes, 'x') + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    imap_guard::Guard guard;
    if (c.given) guard.budget(imap_guard::kAnswerBytes);
    for (int sent = 0; sent < c.commands; ++sent) guard.command_sent();
    EXPECT_EQ(guard.take(answer.data(), answer.size()), c.taken);
    EXPECT_EQ(guard.overrun(), c.taken ? 0u : imap_guard::kCommandAnswerBytes);
  }
}

}  // namespace
