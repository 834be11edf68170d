/*
 * Checks the search module: fold lowers bytes in place, holds answers a needle against unfolded
 * text for each match_kind, and equal_at compares at one position. Every call to holds gets a
 * needle passed through folded first, as the Case field comment requires, while the text is given
 * as written. A seeded random round checks CONTAINS and NOT_CONTAINS against a plain scan built
 * from equal_at.
 */
#include "text/mail_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using mail_search::match_kind;

// Takes the string by value so fold changes a copy and the caller's string stays as it was.
std::string folded(std::string text) {
  mail_search::fold(text);
  return text;
}

TEST(MailSearch, FoldLowersAsciiAndLatin1Capitals) {
  // The row with two C3 bytes in a row shows that fold looks only at the byte just before: the
  // third byte follows a C3 and is lowered, although that C3 itself follows another.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x80\xC3\x9E", "\xC3\xA0\xC3\xBE"},      // À and Þ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},      // × and ß stay
      {"\x9C\xC2\x9C", "\x9C\xC2\x9C"},              // only after C3
      {"\xCE\xA9", "\xCE\xA9"},                      // Greek Ω stays
      {"\xC3\xC3\x9C", "\xC3\xC3\xBC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.in), c.out) << c.in;
}

TEST(MailSearch, HoldsForEachKind) {
  // The empty-needle rows show that a positive kind never matches an empty needle, even in empty
  // text, and that NOT_CONTAINS is the exact negation of CONTAINS.
  struct Case {
    std::string text, needle;  // the needle is folded first
    match_kind kind;
    bool holds;
  } cases[] = {
      {"Herr M\xC3\x9CLLER", "m\xC3\xBCller", match_kind::CONTAINS, true},
      {"Herr M\xC3\x9CLLER", "M\xC3\x9CLLER", match_kind::CONTAINS, true},
      {"Herr M\xC3\x9CLLER", "m\xC3\xBCller", match_kind::NOT_CONTAINS, false},
      {"2\xC3\x97" "3", "\xC3\xB7", match_kind::CONTAINS, false},
      {"\xCE\xA9", "\xCF\x89", match_kind::CONTAINS, false},
      {"", "", match_kind::CONTAINS, false},
      {"", "", match_kind::NOT_CONTAINS, true},
      {"", "", match_kind::STARTS, false},
      {"", "", match_kind::ENDS, false},
      {"", "", match_kind::EQUALS, false},
      {"abc", "", match_kind::CONTAINS, false},
      {"abc", "", match_kind::NOT_CONTAINS, true},
      {"ab", "abc", match_kind::CONTAINS, false},
      {"ab", "abc", match_kind::NOT_CONTAINS, true},
      {"ab", "abc", match_kind::STARTS, false},
      {"ab", "abc", match_kind::ENDS, false},
      {"ab", "abc", match_kind::EQUALS, false},
      {"ABC", "abc", match_kind::EQUALS, true},
      {"ABC ", "abc", match_kind::EQUALS, false},
      {"Hello World", "hello", match_kind::STARTS, true},
      {"Hello World", "world", match_kind::STARTS, false},
      {"Hello World", "WORLD", match_kind::ENDS, true},
      {"Hello World", "hello", match_kind::ENDS, false},
      {"xxabc", "abc", match_kind::CONTAINS, true},
      {"xxabc", "abd", match_kind::NOT_CONTAINS, true},
      {"a b", "a  b", match_kind::CONTAINS, false},
  };
  for (const auto& c : cases) {
    // Only the needle is folded here, so rows with capitals in the text pass only if holds lowers
    // the text side itself.
    EXPECT_EQ(mail_search::holds(c.text, folded(c.needle), c.kind), c.holds)
        << c.text << " / " << c.needle << " kind " << static_cast<int>(c.kind);
  }
}

// CONTAINS jumps between the bytes that can start a match; it must answer
// as trying every position does.
TEST(MailSearch, ContainsAgreesWithTryingEveryPosition) {
  // The alphabet mixes ASCII with C3 and bytes that may follow it, so random texts put foldable
  // bytes both after a C3 and after other bytes.
  const char alphabet[] = {'a', 'A', 'b', 'B', 'z', ' ', '\xC3', '\x9C', '\xBC', '\x97', '\xB7', '\x80', '\xA0'};
  // A fixed seed makes all 20000 rounds the same on each run.
  std::mt19937 rng(7);
  auto random_text = [&](std::size_t length) {
    std::string t;
    for (std::size_t i = 0; i < length; ++i) t.push_back(alphabet[rng() % sizeof alphabet]);
    return t;
  };
  for (int round = 0; round < 20000; ++round) {
    // Text lengths 0 to 11 and needle lengths 1 to 3 include needles longer than the text, where
    // the scan tries no position and both kinds must report no match.
    std::string text = random_text(rng() % 12);
    std::string needle = folded(random_text(1 + rng() % 3));
    bool every = false;
    // The scan tries each start where the needle fits and stops at the first hit.
    for (std::size_t pos = 0; pos + needle.size() <= text.size() && !every; ++pos)
      every = mail_search::equal_at(text, needle, pos);
    ASSERT_EQ(mail_search::holds(text, needle, match_kind::CONTAINS), every) << text << " / " << needle;
    ASSERT_EQ(mail_search::holds(text, needle, match_kind::NOT_CONTAINS), !every) << text << " / " << needle;
  }
}

TEST(MailSearch, EqualAtFoldsTheFirstByteByTheOneBeforeIt) {
  // equal_at folds the text byte at pos using the byte at pos - 1, so the same byte matches its
  // lowered form after C3 but not after 'x'. A position at the end, or a needle that runs past the
  // end, gives false.
  EXPECT_TRUE(mail_search::equal_at("\xC3\x9C", "\xBC", 1));
  EXPECT_FALSE(mail_search::equal_at("x\x9C", "\xBC", 1));
  EXPECT_FALSE(mail_search::equal_at("abc", "c", 3));
  EXPECT_FALSE(mail_search::equal_at("abc", "bcd", 1));
  EXPECT_TRUE(mail_search::equal_at("aBc", "bc", 1));
  // Pins the number that the failure messages above print for EQUALS.
  EXPECT_EQ(static_cast<int>(match_kind::EQUALS), 4);
}

}  // namespace
