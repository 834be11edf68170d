/*
 * Checks the address and token helpers of mail_compose against tables of inputs and expected
 * outputs. The helpers cover splitting a recipient list at top-level commas, collecting recipients
 * along with the last refused item, and taking the bare address from an item. They also cover
 * folding and encoding an address field, two-digit images, the local date, and the
 * seconds.pid.counter tokens made by unique() and message_id(). Each case runs in a loop and
 * prints its input when it fails, so the failing row names itself. The date and token tests read
 * the clock before and after the call, because a second may pass during it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "compose/mail_compose.h"
#include "store/mail_boxes.h"
#include "support/temp_dir.h"

namespace {

using Items = std::vector<std::string>;

// Commas inside a quoted name or inside angle brackets do not cut the list. Empty items between
// commas vanish, so a list of only commas and blanks gives no item at all. A trailing comma adds
// nothing.
TEST(AddressList, CutsOnlyAtCommasOutsideQuotesAndBrackets) {
  struct Case {
    std::string list;
    Items items;
  } cases[] = {
      {"\"Doe, Jane\" <jane@example.org>, bob@example.org", {"\"Doe, Jane\" <jane@example.org>", "bob@example.org"}},
      {"<a,b@example.org>", {"<a,b@example.org>"}},
      {" , ,  ", {}},
      {"", {}},
      {"  a@x.org  ,b@y.org,", {"a@x.org", "b@y.org"}},
      // a '>' inside quotes still closes the brackets
      {"\"x>\" <c@z.org>, d@z.org", {"\"x>\" <c@z.org>", "d@z.org"}},
      // an unclosed quote holds the rest of the list together
      {"\"open, a@x.org, b@y.org", {"\"open, a@x.org, b@y.org"}},
      {"\ta@x.org\t, b@y.org", {"\ta@x.org\t", "b@y.org"}},  // only SPACEs are trimmed
  };
  // Each case prints its list on failure, so a broken row can be found without counting.
  for (const auto& c : cases) EXPECT_EQ(mail_compose::split_list(c.list), c.items) << c.list;
}

// One recipients object takes the To, Cc and Bcc lists in that order. Its list holds each accepted
// bare address followed by a newline, with duplicates kept. Its error holds only the last refused
// item, so with "first" and "second" both refused, the message names "second".
TEST(AddressList, RecipientsAndRefusedItems) {
  struct Case {
    std::vector<std::string> lists;  // To, Cc, Bcc
    std::string list, error;
  } cases[] = {
      {{"Jane <jane@example.org>, bob@example.org", "", "c@d.org"}, "jane@example.org\nbob@example.org\nc@d.org\n", ""},
      {{" , , ", "", ""}, "", ""},
      {{"Jane Doe", "ok@x.org", ""}, "ok@x.org\n", "Not an address: Jane Doe"},
      {{"first", "a@b.org", "second"}, "a@b.org\n", "Not an address: second"},
      {{"Name <nobody>", "", ""}, "", "Not an address: Name <nobody>"},
      {{"<>, x@y.org", "", ""}, "x@y.org\n", "Not an address: <>"},
      {{"dup@x.org, dup@x.org", "", ""}, "dup@x.org\ndup@x.org\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh recipients object for each case keeps list and error from carrying over between
    // rows.
    mail_compose::recipients r;
    for (const std::string& list : c.lists) r.add(list);
    EXPECT_EQ(r.list, c.list) << c.lists[0];
    EXPECT_EQ(r.error, c.error) << c.lists[0];
  }
}

// address_of takes the text between angle brackets when there are any, else the trimmed item. A
// name alone gives empty. Unlike recipients::add, it does not refuse a bracketed text without @:
// "Name <nobody>" gives "nobody" here but is refused above.
TEST(AddressList, BareAddress) {
  struct Case {
    std::string item, bare;
  } cases[] = {
      {"Jane <jane@example.org>", "jane@example.org"},
      {"  bob@example.org ", "bob@example.org"},
      {"Bob", ""},
      {"<>", ""},
      {"Name <nobody>", "nobody"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::address_of(c.item), c.bare) << c.item;
}

// Items are folded one per line after each comma, each new line starting with a blank. An empty or
// blank-only list gives just the name, the colon and a blank. A display name with non-ASCII bytes,
// or one that looks like an encoded word, becomes one UTF-8 base64 encoded word, with its quotes
// and backslash escapes removed. Addresses themselves are never encoded.
TEST(AddressLine, FoldsItemsAndEncodesNonAsciiNames) {
  struct Case {
    std::string name, value, line;
  } cases[] = {
      {"To", "a@x.org, Bob <b@y.org>", "To: a@x.org,\n Bob <b@y.org>\n"},
      {"Cc", "", "Cc: \n"},
      {"Cc", " , ", "Cc: \n"},
      {"To", "J\xc3\xbcrgen <j@x.de>", "To: =?UTF-8?B?SsO8cmdlbg==?= <j@x.de>\n"},
      // a quoted name goes without its quotes, which would show as letters
      {"To", "\"J\xc3\xbcrgen M\" <j@x.de>", "To: =?UTF-8?B?SsO8cmdlbiBN?= <j@x.de>\n"},
      {"To", "\"M\xc3\xbcller, Hans\" <h@x.de>", "To: =?UTF-8?B?TcO8bGxlciwgSGFucw==?= <h@x.de>\n"},
      {"To", "\"Zo\xc3\xab \\\"Z\\\"\" <z@x.de>", "To: =?UTF-8?B?Wm/DqyAiWiI=?= <z@x.de>\n"},
      // an ASCII quoted name with a non-ASCII address keeps its quotes
      {"To", "\"Smith, J\" <\xc3\xa4@x.de>", "To: \"Smith, J\" <\xc3\xa4@x.de>\n"},
      // a name a reader would decode into something else goes as typed
      {"To", "=?utf-8?q?x?= <a@x.org>", "To: =?UTF-8?B?PT91dGYtOD9xP3g/PQ==?= <a@x.org>\n"},
      // a bare address is never encoded, also with non-ASCII bytes
      {"To", "j\xc3\xbcrgen@x.de", "To: j\xc3\xbcrgen@x.de\n"},
      // a non-ASCII address takes the encoding path, which leaves an ASCII name
      {"To", "Ann <\xc3\xa4@x.de>", "To: Ann <\xc3\xa4@x.de>\n"},
      {"Resent-To", "a@x.org, b@y.org, c@z.org", "Resent-To: a@x.org,\n b@y.org,\n c@z.org\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::address_line(c.name, c.value), c.line) << c.value;
}

// image_2 writes every value from 0 to 99 as exactly two digits, with a leading zero below 10.
TEST(Dates, TwoDigitImages) {
  struct Case {
    int value;
    std::string image;
  } cases[] = {{7, "07"}, {0, "00"}, {10, "10"}, {59, "59"}, {99, "99"}};
  for (const auto& c : cases) EXPECT_EQ(mail_compose::image_2(c.value), c.image) << c.value;
}

// The date as the C library writes it for the local zone at `when`.
std::string strftime_date(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char buf[64];
  // The format gives a weekday, a day padded by %e, the month, the year, the time and the numeric
  // zone offset. n is the number of characters written, which is 0 if buf were too small.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %e %b %Y %H:%M:%S %z", &local);
  std::string date(buf, n);
  // %e pads the day with a blank; the message date has no padding
  if (std::size_t pad = date.find(",  "); pad != std::string::npos) date.erase(pad + 1, 1);
  return date;
}

// POSIX TZ strings count offsets west of Greenwich as positive. So "<-0530>5:30" lies 5h30 behind
// UTC and must print as -0530, and "<+1245>-12:45" prints +1245.
TEST(Dates, LocalTimeWithTheLocalOffset) {
  struct Case {
    const char* tz;
    std::string offset;
  } cases[] = {
      {"<-0530>5:30", " -0530"},
      {"<+0100>-1", " +0100"},
      {"UTC0", " +0000"},
      {"<+1245>-12:45", " +1245"},
  };
  for (const auto& c : cases) {
    // TZ is set for this case through tz. tzset must follow, so the C library rereads the zone
    // before date_now and strftime_date use it.
    test_support::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    std::time_t before = std::time(nullptr);
    std::string date = mail_compose::date_now();
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(date.ends_with(c.offset)) << date;
    // When both clock readings agree, the date must match that second exactly. Otherwise a tick
    // happened during the call, and either second may match.
    if (before == after) {
      EXPECT_EQ(date, strftime_date(before));
    } else {
      EXPECT_TRUE(date == strftime_date(before) || date == strftime_date(after)) << date;
    }
  }
  ::tzset();
}

// The three numbers of a token.
struct Token {
  // These hold the seconds, pid and counter fields of a token, in the order token_of cuts them
  // out.
  long long seconds = 0;
  long pid = 0;
  long count = 0;
};
// The token is cut at its first two dots: seconds before the first, pid between them, and the
// counter after the second. stoll and stol read the leading digits of each piece.
Token token_of(const std::string& token) {
  Token t;
  std::size_t first = token.find('.'), second = token.find('.', first + 1);
  t.seconds = std::stoll(token.substr(0, first));
  t.pid = std::stol(token.substr(first + 1, second - first - 1));
  t.count = std::stol(token.substr(second + 1));
  return t;
}

// Two tokens are made between two clock readings. The first token's seconds may not precede
// before, and the second's may not pass after. The pid is this process, and the counter rises by
// exactly one from call to call.
TEST(UniqueTokens, SecondsProcessAndCounter) {
  long long before = mail_boxes::seconds_since_2000();
  std::string one = mail_compose::unique(), two = mail_compose::unique();
  long long after = mail_boxes::seconds_since_2000();
  // An ASSERT here stops the test before token_of meets a token of the wrong shape.
  ASSERT_EQ(std::count(one.begin(), one.end(), '.'), 2) << one;
  Token a = token_of(one), b = token_of(two);
  // Rebuilding the token with to_string shows the three fields are plain decimals, with no padding
  // or sign.
  EXPECT_EQ(one, std::to_string(a.seconds) + "." + std::to_string(a.pid) + "." + std::to_string(a.count));
  EXPECT_GE(a.seconds, before);
  EXPECT_LE(b.seconds, after);
  EXPECT_EQ(a.pid, static_cast<long>(::getpid()));
  EXPECT_EQ(b.count, a.count + 1);
}

TEST(UniqueTokens, TheFirstAfterLoadEndsInOne) {
  // With this style, gtest starts the child by running the binary again for this test alone. No
  // earlier unique() calls of this process count there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter at 0
  EXPECT_EXIT(
      {
        std::string first = mail_compose::unique();
        std::_Exit(first.substr(first.rfind('.')) == ".1" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The domain is everything after the first @ of the From address, kept whole even when it holds
// another @. An empty From, or an address without @, falls back to localhost. What precedes the
// fixed tail is a token shaped as unique() makes it.
TEST(UniqueTokens, MessageIdTakesTheDomainOfTheFromAddress) {
  struct Case {
    std::string from, tail;
  } cases[] = {
      {"J\xc3\xb6rg <joerg@mail.example.org>", ".quillheron@mail.example.org>"},
      {"plain@example.net", ".quillheron@example.net>"},
      {"", ".quillheron@localhost>"},
      {"Nobody <nobody>", ".quillheron@localhost>"},
      {"a@b@c.org", ".quillheron@b@c.org>"},
  };
  for (const auto& c : cases) {
    std::string id = mail_compose::message_id(c.from);
    EXPECT_EQ(id.front(), '<') << id;
    EXPECT_TRUE(id.ends_with(c.tail)) << id;
    // Dropping the leading '<' and the expected tail leaves seconds.pid.counter for token_of.
    Token t = token_of(id.substr(1, id.size() - c.tail.size() - 1));
    EXPECT_EQ(t.pid, static_cast<long>(::getpid()));
  }
  // Two ids for the same From still differ, since the counter advances even within one second.
  std::string one = mail_compose::message_id("a@b.org"), two = mail_compose::message_id("a@b.org");
  EXPECT_NE(one, two);
}

}  // namespace
