#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "folders/mail_folders.h"

namespace {

using mail_folders::before;

TEST(FolderNames, TheNameRule) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"cur", false},
      {"new", false},
      {"tmp", false},
      {"curs", true},
      {"Cur", true},
      {".hidden", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
      {"x.sbd", false},
      {".sbd", false},
      {"x.SBD", true},
      {"sbd", true},
      {"Entw\xc3\xbcrfe", true},
      {"a.b", true},
      {"-", true},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_folders::safe(c.name), c.accepted) << c.name;
}

TEST(FolderNames, ModifiedUtf7Decoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},
      {"Gel&APY-scht", "Gel\xc3\xb6scht"},
      {"&-", "&"},
      {"a&-b&-", "a&b&"},
      {"plain", "plain"},
      {"", ""},
      {"a&b", "a&b"},                            // run without its closing dash
      {"x&", "x&"},                              // ampersand last
      {"&2D3fAQ-", "\xf0\x9f\x9c\x81"},          // one surrogate pair: U+1F701
      {"&3AE-x", "&3AE-x"},                      // low surrogate without a high one
      {"a&2D0-b", "ab"},                         // a high surrogate alone gives nothing
      {"&Jjo-!", "\xe2\x98\xba!"},               // U+263A
      {"&AGEAYgBj-", "abc"},                     // several units in one run
      {"&AGE-&AGI-", "ab"},                      // the accumulator starts empty each run
      {"&AG*-", "&AG*-"},                        // byte outside the alphabet
      {"&U,BTFw-", "\xe5\x8f\xb0\xe5\x8c\x97"},  // comma is 63
      {"&AOk-t&AOk-", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_folders::decoded(c.in), c.out) << c.in;
}

TEST(FolderNames, DisplayOrder) {
  EXPECT_TRUE(before("Archive", "inbox"));
  EXPECT_TRUE(before("inbox", "Projects"));
  EXPECT_FALSE(before("Projects", "inbox"));
  EXPECT_TRUE(before("Zeta", "\xc3\x84rger"));  // Ärger in UTF-8
  EXPECT_TRUE(before("ab", "abc"));             // a proper prefix is smaller
  EXPECT_TRUE(before("b.sbd", "c"));            // stems are compared
  EXPECT_TRUE(before("a", "a!"));
  // Equal lowered stems compare equal both ways.
  for (auto [a, b] : {std::pair{"Work.sbd", "work"}, std::pair{"Work", "work"}, std::pair{"\xc9", "\xe9"}}) {
    EXPECT_FALSE(before(a, b)) << a << " " << b;
    EXPECT_FALSE(before(b, a)) << a << " " << b;
  }
  // The UTF-8 lead byte C3 is raised like a Latin-1 capital, so both e acutes
  // sort after every ASCII letter.
  EXPECT_TRUE(before("z", "\xc3\x89"));
  EXPECT_TRUE(before("Z", "\xc3\xa9"));
  EXPECT_TRUE(before("\xc3\x89", "\xc3\xa9"));
  // D7 (the multiplication sign) is not lowered; 0xF7 stays above it.
  EXPECT_TRUE(before("\xd7", "\xf7"));
  EXPECT_TRUE(before("\xd7", "\xde"));  // DE is raised to FE

  std::vector<std::string> names = {"Zed", "alpha", "Beta", "\xc3\x84rger", "beta.sbd", "Alpha2"};
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return before(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha2", "Beta", "beta.sbd", "Zed", "\xc3\x84rger"}));
}

TEST(FolderNames, StemRankAndHelpers) {
  EXPECT_EQ(mail_folders::stem("a.sbd"), "a");
  EXPECT_EQ(mail_folders::stem(".sbd"), "");
  EXPECT_EQ(mail_folders::stem("sbd"), "sbd");
  EXPECT_EQ(mail_folders::stem("a.sbd.sbd"), "a.sbd");
  EXPECT_TRUE(mail_folders::ends_with("abc", ""));
  EXPECT_FALSE(mail_folders::ends_with("bd", ".sbd"));

  struct Case {
    const char* stem;
    bool top;
    int rank;
  } ranks[] = {{"INBOX", true, 0}, {"Sent", true, 1}, {"Junk", true, 2}, {"Trash", true, 3},
               {"inbox", true, 4}, {"Drafts", true, 4}, {"INBOX", false, 4}, {"Trash", false, 4}};
  for (const Case& c : ranks) EXPECT_EQ(mail_folders::rank(c.stem, c.top), c.rank) << c.stem << c.top;

  EXPECT_EQ(mail_folders::utf_8(0x41), "A");
  EXPECT_EQ(mail_folders::utf_8(0x7FF), "\xdf\xbf");
  EXPECT_EQ(mail_folders::utf_8(0x800), "\xe0\xa0\x80");
  EXPECT_EQ(mail_folders::utf_8(0xFFFF), "\xef\xbf\xbf");
  EXPECT_EQ(mail_folders::utf_8(0x10000), "\xf0\x90\x80\x80");
  EXPECT_EQ(mail_folders::utf_8(0x10FFFF), "\xf4\x8f\xbf\xbf");

  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  for (int b = 0; b < 256; ++b) {
    auto at = alphabet.find(static_cast<char>(b));
    EXPECT_EQ(mail_folders::sextet(static_cast<unsigned char>(b)), at == std::string::npos ? -1 : static_cast<int>(at))
        << b;
  }
}

}  // namespace
