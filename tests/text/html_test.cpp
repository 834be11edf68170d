/*
 * Checks strip_tags from mail_text through a helper that returns its output for one input. Case
 * tables cover tag removal and the line breaks of br, p, tr and pre tags, the skipping of style
 * and script content, and the decoding of named and numeric character references; malformed
 * references are left as written. A last test sweeps both entity tables, so every listed name must
 * decode like the numeric reference of its code point.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "text/mail_text.h"

namespace {

// Gives strip_tags a fresh, empty output for each call, so no case sees another case's text.
std::string stripped(const std::string& html) {
  std::string out;
  mail_text::strip_tags(html, out);
  return out;
}

TEST(StripTags, TagsAndLineBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<br>b<P>c</p>d", "a\nb\nc\nd"},
      {"<BR/>x<tr class=r>y", "\nx\ny"},
      {"<pre>x</pre>", "\nx\n"},           // prefixes: <pre> and </pre> break too
      {"a<b>b</b>c<!-- <p> -->d", "abc -->d"},  // the comment ends at its first '>'
      {"x<a title=\"1>2\">y", "x2\">y"},     // the first '>' ends the tag
      {"one\ntwo\r\nthree", "onetwothree"},
      {"  a \t b  ", "  a \t b  "},
      {"a<b", "a"},
      {"a<br>", "a\n"},
      {"<", ""},
      {"", ""},
  };
  // Streaming c.in names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
}

TEST(StripTags, StyleAndScriptAreSkipped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x<style>p{}</style>y", "xy"},
      {"x<script>a</style>b", "xb"},
      {"x<STYLE type=t>p{}</STYLE >y", "xy"},
      {"x<stylesheet>y</style>z", "xz"},
      {"x<script>if (a<b) c;</script>y<br>", "xy\n"},
      {"x<style>never closed", "x"},
      {"x<style>p{}</style", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
}

TEST(StripTags, CharacterReferences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a&amp;b&AMP;c", "a&b&AMP;c"},
      {"&nbsp;", " "},
      {"a&shy;b&zwj;c&zwnj;&lrm;&rlm;", "abc"},
      {"&eacute;&Eacute;&yuml;&Yuml;", "\xC3\xA9\xC3\x89\xC3\xBF\xC5\xB8"},
      {"&euro;&hellip;&ge;&lt;&gt;&quot;&apos;", "\xE2\x82\xAC\xE2\x80\xA6\xE2\x89\xA5<>\"'"},
      {"&#233;&#xe9;&#XE9;", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&#65;&#x1F600;", "A\xF0\x9F\x98\x80"},
      {"&#9;", " "},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#0;", "&#0;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999;", "&#99999999;"},
      {"&#12a;", "&#12a;"},
      {"&#;&#x;", "&#;&#x;"},
      {"& b;", "& b;"},
      {"&amp ;&uml  ;&nbsp ;", "&amp ;&uml  ;&nbsp ;"},  // a blank is not part of a name
      {"&;", "&;"},
      {"&unknown;", "&unknown;"},
      {"&frac12;&frac34x;", "\xC2\xBD&frac34x;"},
      {"&#x0000041;", "A"},         // ten positions to the ';'
      {"&#x00000041;", "&#x00000041;"},  // eleven
      {"&amp", "&amp"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
}

// Every name decodes through strip_tags to its code point.
template <std::size_t N>
void expect_names_decode(const std::array<mail_text::named, N>& table) {
  for (const mail_text::named& e : table) {
    std::string name(e.name, sizeof e.name);
    // Each entry's name is a fixed-size array padded with spaces. The padding is cut before the
    // reference is built, so "amp" plus padding becomes "&amp;".
    name.erase(name.find_last_not_of(' ') + 1);
    std::string out = stripped("&" + name + ";");
    // Code 0 and the soft hyphen 173 must vanish, and 160 must become a plain blank, as the &shy;
    // and &nbsp; cases require. Any other code must give the same bytes as its numeric reference.
    if (e.code == 0 || e.code == 173) EXPECT_EQ(out, "") << name;
    else if (e.code == 160) EXPECT_EQ(out, " ") << name;
    else EXPECT_EQ(out, stripped("&#" + std::to_string(e.code) + ";")) << name;
  }
}

TEST(StripTags, EntityTablesHoldEveryName) {
  for (std::size_t i = 0; i < mail_text::latin_names.size(); ++i) {
    // latin_names lists consecutive code points, with entry i holding 160 + i, so a missing or
    // misplaced name shifts every later code.
    EXPECT_EQ(mail_text::latin_names[i].code, static_cast<int>(160 + i));
  }
  expect_names_decode(mail_text::latin_names);
  expect_names_decode(mail_text::other_names);
  EXPECT_EQ(stripped("&times;&divide;&Prime;&prime;"), "\xC3\x97\xC3\xB7\xE2\x80\xB3\xE2\x80\xB2");
}

}  // namespace
