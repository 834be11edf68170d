// The qh-host stand-in: its command language in-process against a table of
// fake callbacks, and the real program against the engine.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/host_commands.h"
#include "quillheron/engine.h"
#include "support/run_host.h"

namespace {

using test_support::HostRun;
using test_support::read_file;
using test_support::run_host;
using test_support::TempDir;

// ---- words and quoting ----

TEST(HostWords, Tokenize) {
  // The line to split, and the tokens expected from it.
  struct {
    std::string line;
    std::vector<std::pair<bool, std::string>> tokens;  // quoted?, text
  } cases[] = {
      {"mail_boxes.open 3", {{false, "mail_boxes.open"}, {false, "3"}}},
      {"  a\t-1   ", {{false, "a"}, {false, "-1"}}},
      {R"(x "a b" "")", {{false, "x"}, {true, "a b"}, {true, ""}}},
      {R"(x "\t\n\r\\\"\x41\xff")", {{false, "x"}, {true, std::string("\t\n\r\\\"A\xff")}}},
      {R"(x "\x00")", {{false, "x"}, {true, std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    std::string error;
    // On failure the result tests false and error is filled in, as the loop below checks.
    auto tokens = host::tokenize(c.line, error);
    ASSERT_TRUE(tokens) << c.line << ": " << error;
    ASSERT_EQ(tokens->size(), c.tokens.size()) << c.line;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ((*tokens)[i].quoted, c.tokens[i].first) << c.line;
      EXPECT_EQ((*tokens)[i].text, c.tokens[i].second) << c.line;
    }
  }
  // In order: an unterminated quote, an unknown escape, \x with one hex digit, text straight after
  // a closing quote, and a backslash with nothing after it.
  for (std::string bad : {R"(x "open)", R"(x "\q")", R"(x "\x4")", R"(x "a"b)", R"(x "ends with \)"}) {
    std::string error;
    EXPECT_FALSE(host::tokenize(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(HostWords, QuoteEscapesControlsQuoteAndBackslashOnly) {
  // Eight bytes from a to DEL, then NUL, then three bytes above 0x7f. Tab, LF and CR become letter
  // escapes, and backslash and quote are escaped. Other control bytes, including DEL and NUL,
  // become lowercase \xHH, and bytes above 0x7f pass through unchanged.
  std::string bytes = std::string("a\t\n\r\\\"\x01\x7f", 8) + std::string(1, '\0') + "\xc3\xa9\xff";
  EXPECT_EQ(host::quote(bytes), "\"a\\t\\n\\r\\\\\\\"\\x01\\x7f\\x00\xc3\xa9\xff\"");
}

// ---- calls through a table of fakes ----

int fake_folder_at(int row, int* depth, char* buf, int cap) {
  if (row != 1) return -1;
  *depth = 1;
  int n = cap < 2 ? cap : 2;
  std::memcpy(buf, "In", static_cast<std::size_t>(n));
  return n;
}
// The size exceeds 32 bits, so the host must print it as a 64-bit number.
int fake_open(int folder, int64_t* size) {
  *size = 5000000000LL + folder;
  return 7;
}
// The last text a fake received, so a test can check that bytes after a NUL arrived.
std::string last_text;
int fake_id_named(int folder, const char* name, int len) {
  // Copies len bytes, not up to a NUL, so embedded NULs are kept.
  last_text.assign(name, static_cast<std::size_t>(len));
  return folder;
}
// With an empty sheet it writes "no sheet", cut to cap, and returns -8. Otherwise it returns
// sheet_len + html_len + cap, which exposes the cap the host passed.
int fake_compose(int, const char*, int sheet_len, const char*, int html_len, int, int, int, int, int, int, int,
                 char* buf, int cap) {
  if (sheet_len == 0) {
    std::memcpy(buf, "no sheet", static_cast<std::size_t>(cap < 8 ? cap : 8));
    return -8;
  }
  return sheet_len + html_len + cap;
}
// Writes four bytes whatever the capacity, and reports more waiting.
int fake_poll(char* buf, int, int* more) {
  std::memcpy(buf, "+\ta\n", 4);
  *more = 1;
  return 4;
}
void fake_sort(int, int, int) {}
void fake_write_c(const char* message) { last_text = message; }

// Fills slots 0, 1, 4, 11, 20, 25 and 31, matching positions 1, 2, 5, 12, 21, 26 and 32 of the
// table listing below. The other slots stay null from value-initialisation, so a command such as
// mail_boxes.cell answers "not available".
host::Table fake_table() {
  host::Table t{};
  t[0] = reinterpret_cast<host::AnyFn>(&fake_folder_at);
  t[1] = reinterpret_cast<host::AnyFn>(&fake_open);
  t[4] = reinterpret_cast<host::AnyFn>(&fake_sort);
  t[11] = reinterpret_cast<host::AnyFn>(&fake_write_c);
  t[20] = reinterpret_cast<host::AnyFn>(&fake_compose);
  t[25] = reinterpret_cast<host::AnyFn>(&fake_id_named);
  t[31] = reinterpret_cast<host::AnyFn>(&fake_poll);
  return t;
}

TEST(HostCommands, ArgumentsAndResultsFollowTheCallbackTypes) {
  host::Table table = fake_table();
  // A command line and the exact output expected for it.
  struct {
    std::string command, output;
  } cases[] = {
      {"mail_folders.folder_at 1", "2 1 \"In\"\n"},
      {"mail_folders.folder_at 1 1", "1 1 \"I\"\n"},
      {"mail_folders.folder_at 9", "-1 0 \"\"\n"},
      {"mail_boxes.open 3", "7 5000000003\n"},
      {"mail_boxes.open -2147483648", "7 2852516352\n"},
      {"mail_boxes.sort 1 2 0", "-\n"},
      {"mail_boxes.id_named 4 \"a\\x00b\"", "4\n"},
      {"mail_boxes.compose 1 \"ab\" \"cde\" 0 0 0 0 -1 -1 -1 100", "105 \"\"\n"},
      {"mail_boxes.compose 1 \"\" \"\" 0 0 0 0 -1 -1 -1 3", "-8 \"no \"\n"},
      {"mail_boxes.compose 1 \"\" \"\" 0 0 0 0 -1 -1 -1", "-8 \"no sheet\"\n"},
      {"mail_imap.poll", "4 \"+\\ta\\n\" 1\n"},
      {"mail_boxes.cell 1 2 3", "not available\n"},
      // The cancels of sending and address books by either name.
      {"mail_send_cancel", "-\n"},
      {"mail_carddav_cancel", "-\n"},
      {"mail_carddav.cancel", "-\n"},
      {"", ""},
      {"# a comment", ""},
  };
  // Worked cases. folder_at 9 prints depth 0 although the fake never set it. The cap argument 1
  // cuts "In" to "I". open -2147483648 gives 5000000000 - 2147483648 = 2852516352. Compose gives 2
  // + 3 + 100 = 105, and a cap of 3 cuts "no sheet" to "no ". Void calls print "-", while empty
  // and comment lines print nothing.
  for (const auto& c : cases) EXPECT_EQ(host::run_command(table, c.command), c.output) << c.command;
  // Runs id_named once more to check that all three bytes, NUL included, reached the fake.
  host::run_command(table, "mail_boxes.id_named 4 \"a\\x00b\"");
  EXPECT_EQ(last_text, std::string("a\0b", 3));
}

TEST(HostCommands, BadCommandsAnswerAnErrorLine) {
  host::Table table = fake_table();
  // Covers unknown names, wrong argument counts, non-numbers, a quoted number, a number where text
  // is wanted, an unterminated quote, and a quoted command name. 4294967299 is 2^32 + 3 and
  // -2147483649 is one below the int minimum, so each must be refused, not wrapped. Negative
  // counts for qh_fetch_https are refused too.
  for (std::string bad : {"no_such_thing 1", "mail_boxes.open", "mail_boxes.open x", "mail_boxes.open 1 2",
                          "mail_boxes.open \"1\"", "mail_boxes.id_named 1 2", "mail_folders.folder_at 1 2 3",
                          "mail_log.write_c \"unterminated", "\"quoted\" 1", "list", "show 1", "table 1",
                          // numbers the parameter cannot hold are not wrapped into others
                          "mail_boxes.open 4294967299", "mail_boxes.open -2147483649", "list 4294967297",
                          "show 1 4294967296", "mail_folders.folder_at 1 4294967296",
                          "qh_fetch_https \"https://127.0.0.1:1/\" -1",
                          "qh_fetch_https \"https://127.0.0.1:1/\" 10 -1"}) {
    std::string out = host::run_command(table, bad);
    // rfind from 0 tests for a prefix; the last check requires the only LF to be the final byte.
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << bad << " gave " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line for " << bad;
  }
}

// ---- the real program ----

class HostProgram : public testing::Test {
 protected:
  // A fresh directory per test; the environment points the log and mail directories into it.
  TempDir dir;
  std::map<std::string, std::string> env{{"QUILLHERON_LOG", dir / "log"}, {"QUILLHERON_MAIL", dir / "mail"}};
  std::string log() { return read_file(dir / "log/quillheron.log"); }
};

// table prints one line per slot, numbered from 1, as "N name set" or "N name null".
TEST_F(HostProgram, TableListsTheFiftyTwoEntriesInOrder) {
  const char* names[] = {
      "mail_folders.folder_at", "mail_boxes.open", "mail_boxes.cell", "mail_boxes.message_body", "mail_boxes.sort",
      "mail_boxes.mark_read", "mail_boxes.id_of", "mail_boxes.row_of", "mail_boxes.move", "mail_boxes.commit",
      "mail_boxes.empty", "mail_log.write_c", "mail_boxes.set_priority", "mail_boxes.set_label",
      "mail_boxes.decrypt", "mail_boxes.sender", "mail_boxes.key_of", "mail_boxes.header_of", "mail_boxes.plain_of",
      "mail_boxes.sheet_of", "mail_boxes.compose", "mail_boxes.last_id", "mail_find.start", "mail_find.poll",
      "mail_find.cancel", "mail_boxes.id_named", "mail_boxes.claim_queued", "mail_boxes.send_done",
      "mail_send.start", "mail_send.poll", "mail_imap.start", "mail_imap.poll", "mail_boxes.absorb",
      "mail_folders.rescan", "mail_folders.shown_at", "mail_folders.can_hold", "mail_folders.make_folder",
      "mail_folders.can_change", "mail_folders.change_folder", "mail_boxes.forget", "mail_folders.has_box",
      "mail_folders.place", "mail_imap.create", "mail_carddav.start", "mail_carddav.poll", "mail_carddav.list",
      "mail_boxes.queue_sent", "mail_boxes.html_of", "mail_boxes.images_of", "mail_boxes.attachments_of",
      "mail_boxes.path_of", "mail_boxes.unread"};
  HostRun run = run_host("table\n", env);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 52u);
  for (int i = 0; i < 52; ++i) {
    std::string prefix = std::to_string(i + 1) + " " + names[i] + " ";
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    std::string state = lines[i].substr(prefix.size());
    EXPECT_TRUE(state == "set" || state == "null") << lines[i];
  }
  EXPECT_EQ(lines[11], "12 mail_log.write_c set");
  // Entry 31, mail_imap.start, and entry 43, mail_imap.create, must be in the same state.
  EXPECT_EQ(lines[30].substr(lines[30].rfind(' ')), lines[42].substr(lines[42].rfind(' ')));
}

TEST_F(HostProgram, ANormalRunLogsStartHostLinesAndExit) {
  // An unknown command answers an error line but does not end the run: the write after it still
  // happens.
  HostRun run = run_host("mail_log.write_c \"ERR x\"\nmail_log.write_c \"a note\"\nno_such_command\nmail_log.write_c \"after\"\n", env);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines().size(), 4u) << run.out;
  EXPECT_EQ(run.lines()[0], "-");
  EXPECT_EQ(run.lines()[2].rfind("error: ", 0), 0u);
  EXPECT_EQ(run.lines()[3], "-");
  // Standard error holds the error message alone, without the time.
  EXPECT_NE(run.err.find("\nERR x\n"), std::string::npos) << run.err;
  std::vector<std::string> messages;
  std::string text = log();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    // Each log line has 20 bytes before the message, which are skipped here; the unknown command
    // is not logged.
    messages.push_back(text.substr(start + 20, lf - start - 20));
    start = lf + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"---- start", "ERR x", "a note", "after", "---- exit"}));
}

TEST_F(HostProgram, AnotherInstanceOpenLeavesAtOnce) {
  // With --already-open, qh_already_open is called exactly once and qh_run never is. Standard
  // input is not read, and no mail folder is made, yet the log still records the start and the
  // leaving.
  HostRun run = run_host("mail_log.write_c \"never read\"\n", env, {"--already-open"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  std::string err = run.err;
  std::size_t first = err.find("qh_already_open called");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("qh_already_open called", first + 1), std::string::npos) << "called once";
  EXPECT_EQ(err.find("qh_run called"), std::string::npos);
  std::string text = log();
  EXPECT_NE(text.find(" ---- start\n"), std::string::npos);
  EXPECT_NE(text.find(" another QuillHeron is open: this one leaves\n"), std::string::npos);
  EXPECT_EQ(text.find("never read"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "mail")) << "no folder was created";
}

TEST_F(HostProgram, WithoutALogTheEngineStillRuns) {
  // An empty log directory makes the path "/quillheron.log"; the failure to open it goes to
  // standard error, and the engine still answers.
  env["QUILLHERON_LOG"] = "";
  HostRun run = run_host("mail_log.write_c \"ERR y\"\n", env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "-\n");
  EXPECT_NE(run.err.find("ERR log: cannot open /quillheron.log\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ERR y\n"), std::string::npos) << run.err;
}

TEST_F(HostProgram, ReadsAScriptFile) {
  std::string script = dir / "script";
  { std::ofstream(script) << "mail_log.write_c \"from a file\"\r\n"; }
  // A script argument is read in place of standard input, which is ignored.
  HostRun run = test_support::run_program(QH_HOST_BIN, {script}, "mail_log.write_c \"from stdin\"\n", env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "-\n");
  EXPECT_NE(log().find(" from a file\n"), std::string::npos);
  EXPECT_EQ(log().find("from stdin"), std::string::npos);
}

TEST_F(HostProgram, DrainPrintsAWorkersLinesUntilItsRequestEnds) {
  std::string box = dir / "mail/Local/Box";
  // Makes a maildir with cur, new and tmp, and three seen messages whose subjects contain hello.
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(box + sub);
  for (int i = 1; i <= 3; ++i) std::ofstream(box + "/cur/m." + std::to_string(i) + ":2,S") << "Subject: hello " << i << "\n\nbody\n";
  // Box is the sixth row: Local, its four special folders, then Box.
  HostRun run = run_host(
      "drain mail_find.poll\n"
      "mail_find.start \"5\\t4\\t0\\thello\\t0\\t0\\t0\\t\\t0\"\n"
      "drain mail_find.poll\n"
      "drain mail_find.poll\n"
      "drain mail_find.start\n",
      env);
  ASSERT_EQ(run.status, 0) << run.err;
  // The first drain prints nothing, and "-" is the answer to start. The second drain prints the
  // three hits for row 5, and the third prints nothing because the request has ended. Draining a
  // non-poll function is a usage error.
  EXPECT_EQ(run.out,
            "-\n"
            "+\t5\tm.1\t\t\thello 1\n"
            "+\t5\tm.2\t\t\thello 2\n"
            "+\t5\tm.3\t\t\thello 3\n"
            "error: usage: drain POLL-FUNCTION\n")
      << "an idle worker drains to nothing, and only a poll can be drained";
}

}  // namespace
