// Synchronisation requests without a server: the header line, the account
// lines and the answers to lines that never reach a connection.

#include <gtest/gtest.h>

#include "engine/exception_trace.h"
#include "sync/mail_imap_visit.h"
#include "sync/visit_fixture.h"

namespace {

using mail_imap::parse_request;
using visit_test::run;

TEST(VisitRequest, SplitsHeaderAndAccountLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string op, place, name;
    std::vector<int> fields;  // per account line; 0 = wrong shape
  };
  const Case cases[] = {
      {"no header", "a\ts\t1\t2\t0\tu\tp", "", "", "", {7}},
      {"final LF is optional", "a\ts\t1\t2\t0\tu\tp\n", "", "", "", {7}},
      {"header and two lines", "@RENAME\tINBOX.sbd/Old\tNew\na\ts\t1\t2\t0\tu\tp\nb\ts\t1\t3\t0\tu\tp\t5\n",
       "RENAME", "INBOX.sbd/Old", "New", {7, 8}},
      {"header alone", "@DELETE\tX\t", "DELETE", "X", "", {}},
      {"a lone @ is an account line", "@", "", "", "", {0}},
      {"six fields", "a\ts\t1\t2\t0\tu", "", "", "", {0}},
      {"empty line between accounts", "a\ts\t1\t2\t0\tu\tp\n\na\ts\t1\t2\t0\tu\tp", "", "", "", {7, 0, 7}},
      {"later TABs stay in field 8", "a\ts\t1\t2\t0\tu\tp\t5\tmore\tstill", "", "", "", {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mail_imap::Request r = parse_request(c.text);
    EXPECT_EQ(r.op.word, c.op);
    EXPECT_EQ(r.op.place, c.place);
    EXPECT_EQ(r.op.name, c.name);
    ASSERT_EQ(r.accounts.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(r.accounts[i] ? static_cast<int>(r.accounts[i]->fields.size()) : 0, c.fields[i]) << i;
  }
  mail_imap::Request eight = parse_request("a\ts\t1\t2\t0\tu\tp w\t5\tmore");
  ASSERT_TRUE(eight.accounts[0]);
  EXPECT_EQ(eight.accounts[0]->fields[6], "p w");
  EXPECT_EQ(eight.accounts[0]->fields[7], "5\tmore");
}

TEST(VisitRequest, WrongShapesAreReportedLineByLine) {
  std::vector<std::string> lines = run("a\tb\tc\n\nx\ty\tz\tw\tv\tu");
  EXPECT_EQ(lines, (std::vector<std::string>{"!\tan account of the wrong shape", "!\tan account of the wrong shape",
                                             "!\tan account of the wrong shape"}));
}

// A number field that is not a decimal number of at least 0 fails its own
// line before any connection is tried; the later lines are still served.
// Nothing after the user is echoed, on the line or on stderr: a password
// holding a TAB spills into the threshold field.
TEST(VisitRequest, ABadNumberFailsOnlyItsLineAndEchoesNoPassword) {
  exception_trace::enable();  // as the engine runs: every throw goes to stderr
  struct Case {
    const char* what;
    std::string line;
    std::string field;
  };
  const Case cases[] = {
      {"port", "a\t127.0.0.1\tx\t2\t0\tu\thunter2", "port"},
      {"negative port", "a\t127.0.0.1\t-993\t2\t0\tu\thunter2", "port"},
      {"security", "a\t127.0.0.1\t1\ttls\t0\tu\thunter2", "security"},
      {"negative security", "a\t127.0.0.1\t1\t-2\t0\tu\thunter2", "security"},
      {"window", "a\t127.0.0.1\t1\t2\tten\tu\thunter2", "message window"},
      {"negative window", "a\t127.0.0.1\t1\t2\t-1\tu\thunter2", "message window"},
      {"threshold", "a\t127.0.0.1\t1\t2\t0\tu\thunter2\t5x", "junk threshold"},
      {"password with a TAB", "a\t127.0.0.1\t1\t2\t0\tu\thunter2\tsesame", "junk threshold"},
      {"bad port, password with a TAB", "a\t127.0.0.1\tx\t2\t0\tu\thunter2\tsesame", "port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    std::vector<std::string> lines = run(c.line + "\nb\tc");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, (std::vector<std::string>{"!\ta: the " + c.field + " of the account line is not a number",
                                               "!\tan account of the wrong shape"}));
    for (const char* secret : {"hunter2", "sesame"}) {
      for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
  }
}

// A line end inside the place ends the header line early: the rest would
// name another folder (the text before the line end) and become account
// lines. Such a header does nothing, and no account is visited.
TEST(VisitRequest, AHeaderCutByALineEndDoesNothing) {
  const std::string account = "a\t127.0.0.1\t1\t2\t0\tu\tp";
  for (const std::string header : {"@DELETE\tWork\nOld\t", "@RENAME\tWork\r\nOld\tNew", "@MOVE\tA.sbd/Work\nOld\t",
                                   "@DELETE"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(run(header + "\n" + account), (std::vector<std::string>{"!\tthat cannot be done to this folder"}));
  }
}

TEST(VisitRequest, ANegativeLengthLeavesTheFailureLine) {
  mail_imap::start("x", -1);
  EXPECT_EQ(visit_test::collect([](const std::string&) {}), (std::vector<std::string>{"!\tthe check could not start"}));
}

TEST(VisitRequest, LostAnswersAreToldFromRefusals) {
  struct Case {
    const char* text;
    bool lost;
  };
  const Case cases[] = {
      {"fetch failed (4): no answer", true},
      {"select failed (4): no answer", true},
      {"select failed (9): Mailbox doesn't exist: X", false},
      {"Timeout was reached", true},
      {"the server answered 500", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_imap::unanswered(c.text), c.lost) << c.text;
}

}  // namespace
