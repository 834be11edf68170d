// The reader of the message list's answer, line by line: what each kind of
// line says, and that a line it cannot read is never taken for a shorter
// list.

#include "sync/imap_listing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using imap_listing::Response;
using Kind = Response::Kind;

// One row of the table: a line as it arrives, without its CRLF, and the kind read gives it under
// the tag a17. uid and letters are compared only for kMessage rows and number only for kExists and
// kExpunge rows, so the other rows leave the defaults.
struct Case {
  const char* name;
  const char* line;
  Kind kind;
  std::uint32_t uid = 0;
  const char* letters = "";
  std::uint32_t number = 0;
};

// The flag rows show the letters: \Answered gives R, \Flagged F, \Draft D and \Seen S, in letter
// order whatever the server's order, so \Seen \Answered yields RS. The row with six system flags
// yields five letters, so one of them adds none. A kUnusable or kBroken row must never read as
// kOther, since the list would then pass with a message missing.
const Case kCases[] = {
    {"a message", "* 1 FETCH (UID 7 FLAGS (\\Seen))", Kind::kMessage, 7, "S"},
    {"items the other way round", "* 1 FETCH (FLAGS (\\Seen \\Answered) UID 7)", Kind::kMessage, 7, "RS"},
    {"every system flag, any case, in DFRST order",
     "* 3 fetch (uid 4294967295 flags (\\deleted \\SEEN \\answered \\Flagged \\draft \\Recent))", Kind::kMessage,
     4294967295u, "DFRST"},
    {"keywords and \\* are no letters", "* 2 FETCH (UID 9 FLAGS ($Junk Seen \\Seenx \\*))", Kind::kMessage, 9, ""},
    {"no flags", "* 2 FETCH (UID 9 FLAGS ())", Kind::kMessage, 9, ""},
    {"its UID twice", "* 2 FETCH (UID 9 FLAGS () UID 9)", Kind::kMessage, 9, ""},
    {"other items around", "* 2 FETCH (MODSEQ (12345) UID 9 X-GM-LABELS (\"a b\" c) FLAGS (\\Flagged))",
     Kind::kMessage, 9, "F"},
    {"a section with spaces and a literal in its place",
     "* 2 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> \"\" UID 9 FLAGS (\\Draft))", Kind::kMessage, 9, "D"},
    {"a quoted string holding parentheses", "* 2 FETCH (ENVELOPE (\"a (b\" \"c)\\\"\") UID 9 FLAGS ())",
     Kind::kMessage, 9, ""},
    {"a flag change without a UID", "* 5 FETCH (FLAGS (\\Seen))", Kind::kOther},
    // The server has these messages under some UID: the list cannot be whole.
    {"UID 0 names no message", "* 5 FETCH (UID 0 FLAGS (\\Seen))", Kind::kUnusable},
    {"a UID beyond 32 bits names none this client keeps", "* 5 FETCH (UID 4294967303 FLAGS ())", Kind::kUnusable},
    {"the mailbox grew", "* 60001 EXISTS", Kind::kExists, 0, "", 60001},
    {"a message left", "* 17 EXPUNGE", Kind::kExpunge, 0, "", 17},
    {"RECENT", "* 0 RECENT", Kind::kOther},
    {"an untagged OK", "* OK [ALERT] the server is busy", Kind::kOther},
    {"the server leaves", "* BYE shutting down", Kind::kBye},
    {"the command's end", "a17 OK Fetch completed.", Kind::kDone},
    {"the command refused", "a17 NO [SERVERBUG] cannot", Kind::kDone},
    {"the command's end in lower case", "a17 bad what", Kind::kDone},
    // A line that cannot be read: the list must fail, not lose a message.
    {"a UID that is no number", "* 1 FETCH (UID x7 FLAGS ())", Kind::kBroken},
    {"flags that are no list", "* 1 FETCH (UID 7 FLAGS \\Seen)", Kind::kBroken},
    {"a flag list that does not end", "* 1 FETCH (UID 7 FLAGS (\\Seen)", Kind::kBroken},
    {"a FETCH without its items", "* 1 FETCH UID 7", Kind::kBroken},
    {"two UIDs for one message", "* 1 FETCH (UID 7 FLAGS () UID 9)", Kind::kBroken},
    {"an item without a value", "* 1 FETCH (UID 7 FLAGS () ENVELOPE)", Kind::kBroken},
    {"a quoted string that does not end", "* 1 FETCH (X \"abc UID 7 FLAGS ())", Kind::kBroken},
    {"a section that does not end", "* 1 FETCH (BODY[HEADER UID 7 FLAGS ())", Kind::kBroken},
    {"another command's tag", "a16 OK done", Kind::kBroken},
    {"a tag without a state", "a17 DONE", Kind::kBroken},
    {"a continuation nobody asked for", "+ go ahead", Kind::kBroken},
    {"an empty line", "", Kind::kBroken},
    {"a star alone", "*", Kind::kBroken},
    {"a bare CR", "* 1 FETCH (UID 7 FLAGS (\\Seen\r))", Kind::kBroken},
};

// gtest calls this to print a parameter in failure messages, so a failing row shows its line
// rather than the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.line; }

class ListingLines : public ::testing::TestWithParam<Case> {};

TEST_P(ListingLines, SayWhatTheServerSaid) {
  const Case& c = GetParam();
  Response r = imap_listing::read(c.line, "a17");
  // Both sides are cast to int so that a mismatch prints as numbers, with the line added to the
  // message.
  EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << c.line;
  if (c.kind == Kind::kMessage) {
    EXPECT_EQ(r.uid, c.uid);
    // r.letters must point to NUL-terminated text, since EXPECT_STREQ compares C strings.
    EXPECT_STREQ(r.letters, c.letters);
  }
  if (c.kind == Kind::kExists || c.kind == Kind::kExpunge) {
    EXPECT_EQ(r.number, c.number);
  }
}

// Each row's name becomes its test name, with every character that is not a letter or digit turned
// into an underscore, so "UID 0 names no message" runs as UID_0_names_no_message. Two rows that
// map to one name would clash in gtest.
INSTANTIATE_TEST_SUITE_P(Table, ListingLines, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// text holds what follows the tag and the state word, brackets included, and a BYE line carries
// its text the same way; ok is false for NO.
TEST(ListingLines, TheCommandsEndCarriesItsStateAndText) {
  Response ok = imap_listing::read("a17 OK Fetch completed.", "a17");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "Fetch completed.");
  Response no = imap_listing::read("a17 NO [SERVERBUG] cannot", "a17");
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.text, "[SERVERBUG] cannot");
  EXPECT_EQ(imap_listing::read("* BYE shutting down", "a17").text, "shutting down");
}

// A count in braces, with an optional + after its digits, counts only as the last thing on the
// line and outside a quoted string. A backslash escapes the next character, so "a\" keeps the
// string open while "a\\" closes it. Digits too many for 64 bits give UINT64_MAX, not a wrapped
// value; empty braces or a non-digit give nothing.
TEST(ListingLiterals, OnlyALiteralAtTheEndOutsideAStringCounts) {
  struct {
    const char* line;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"* 1 FETCH (UID 7 BODY[] {12}", 12},
      {"* 1 FETCH (UID 7 X {0}", 0},
      {"* 1 FETCH (UID 7 X {5+}", 5},
      {"* 1 FETCH (UID 7 X {99999999999999999999999}", UINT64_MAX},
      {"* 1 FETCH (UID 7 X \"{12}", std::nullopt},
      {"* 1 FETCH (UID 7 X \"a\\\"{12}", std::nullopt},
      {"* 1 FETCH (UID 7 X \"a\\\\\" {12}", 12},
      {"* 1 FETCH (UID 7 X {}", std::nullopt},
      {"* 1 FETCH (UID 7 X {1a}", std::nullopt},
      {"* 1 FETCH (UID 7 FLAGS ())", std::nullopt},
      {"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_listing::literal_at_end(c.line), c.size) << c.line;
}

// Only a response that may hold data may hold a literal.
TEST(ListingLiterals, AStatusTextOrACountHoldsNone) {
  // literal_free is true where the line's kind cannot carry a literal: an untagged OK, NO, BAD,
  // BYE or PREAUTH in any case, a tagged status under the command's own tag, and any untagged
  // number whatever word follows it. FETCH, LIST, an unknown word such as OKAY, another tag, a
  // continuation and an empty line are all false.
  struct {
    const char* line;
    bool text;
  } cases[] = {
      {"* OK [ALERT] at {5}", true},      {"* no quota {5}", true},    {"* BAD {5}", true},
      {"* BYE back at {5}", true},        {"* PREAUTH {5}", true},     {"a17 OK done {5}", true},
      {"* 3 EXISTS {5}", true},           {"* 4 expunge {5}", true},   {"* 0 RECENT {5}", true},
      {"* 1 FETCH (UID 7 X {5}", false},  {"* 1 fetch (X {5}", false}, {"* OKAY {5}", false},
      {"* LIST () \"/\" {5}", false},     {"* 3 {5}", true},
      {"a16 OK done {5}", false},         {"+ {5}", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_listing::literal_free(c.line, "a17"), c.text) << c.line;
}

// A NUL cannot ride in the table's C strings.
TEST(ListingLines, ANulInALineIsNeverReadPast) {
  using namespace std::string_view_literals;
  // The sv literals keep the NUL inside the view. A read that stopped there would take the third
  // line for "a17 OK", a kDone, yet each of these lines must be kBroken.
  for (std::string_view line : {"* 1 FETCH (UID 7 FLAGS (\\Seen\0))"sv, "* 1 FETCH (UID 7\0 FLAGS ())"sv, "a17 OK\0"sv})
    EXPECT_EQ(static_cast<int>(imap_listing::read(line, "a17").kind), static_cast<int>(Kind::kBroken)) << line;
}

}  // namespace
