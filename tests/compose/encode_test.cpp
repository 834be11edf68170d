/*
 * Checks the mail_compose encoders against fixed expected strings: Base64, quoted-printable,
 * header folding, RFC 2047 encoded words, line-end conversion, the tests that pick a transfer
 * encoding, and uuencode. Each encoder test is table-driven. Several also feed the encoder's
 * output to a small Python script, run through the `python` helper with the encoded text as
 * `data`. The decoded bytes are compared as hex, or raw, with the input. That way a round trip
 * through a standard decoder is checked as well as the exact output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "compose/mail_compose.h"
#include "python_check.h"

namespace {

using namespace std::string_literals;
using compose_test::hex_of;
using compose_test::python;

// Bytes 0 to 255 twice and a few more, so that every byte and every group
// ending (three, two, one byte) is seen.
std::string all_bytes() {
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return bytes + "xy";
}

// Builds expected encodings such as "YWFh" nineteen times, which is the 76-character Base64 line
// for 57 bytes of 'a'.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One encoded line holds 57 input bytes: 19 groups of 3 bytes give 19 × 4 = 76 characters. With
// `wrap` true, each line ends in LF, the last one included, and empty input gives no line at all.
TEST(Base64, GroupsPaddingAndLinesOf76) {
  struct Case {
    std::string in;
    bool wrap;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"", false, ""},
      {"f", false, "Zg=="},
      {"fo", false, "Zm8="},
      {"foo", false, "Zm9v"},
      {"\xff\xfe\xfd", false, "//79"},
      {"\0\0\0"s, false, "AAAA"},
      {std::string(57, 'a'), true, repeat("YWFh", 19) + "\n"},
      {std::string(58, 'a'), true, repeat("YWFh", 19) + "\nYQ==\n"},
      {std::string(58, 'a'), false, repeat("YWFh", 19) + "YQ=="},
  };
  // Streaming the input's size identifies the failing case, since several inputs are long runs of
  // one letter.
  for (const auto& c : cases) EXPECT_EQ(mail_compose::base64(c.in, c.wrap), c.out) << c.in.size();
  // Without wrapping, 200 bytes make ceil(200 / 3) = 67 groups of 4 characters, 268 in all, and no
  // LF.
  std::string unwrapped = mail_compose::base64(std::string(200, 'b'), false);
  EXPECT_EQ(unwrapped.find('\n'), std::string::npos);
  EXPECT_EQ(unwrapped.size(), 268u);
}

TEST(Base64, WrappedLinesAreAll76AndDecodeBack) {
  std::string bytes = all_bytes();
  std::string text = mail_compose::base64(bytes, true);
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Only the last line may be shorter than 76; every line, the last included, must end in LF, or
    // the ASSERT above fails.
    if (end + 1 < text.size()) {
      EXPECT_EQ(end - start, 76u) << "line " << lines;
    }
    start = end + 1;
    ++lines;
  }
  // Ceiling of bytes / 57: all_bytes gives 514 bytes, so (514 + 56) / 57 = 10 lines, nine full and
  // one holding a single byte.
  EXPECT_EQ(lines, (bytes.size() + 56) / 57);
  std::string decoded = python("import base64\nsys.stdout.write(base64.b64decode(data).hex())\n", text);
  EXPECT_EQ(decoded, hex_of(bytes));
}

// A soft break is "=" plus LF after at most 75 output characters, so no line passes 76. Even
// exactly 76 plain letters get a break. An escape "=XY" is never split across a break, a blank or
// tab before LF or at the end of input is escaped, and CR is escaped while LF passes as a hard
// break.
TEST(QuotedPrintable, EscapesSoftBreaksAndSpaces) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(80, 'a'), std::string(75, 'a') + "=\n" + std::string(5, 'a')},
      {std::string(75, 'a'), std::string(75, 'a')},
      {std::string(76, 'a'), std::string(75, 'a') + "=\na"},
      {"=", "=3D"},
      {"\t", "=09"},
      {"a \nb", "a=20\nb"},
      {"a ", "a=20"},
      {"  x", "  x"},
      {"\xc3\xa9", "=C3=A9"},
      {"a\r\nb", "a=0D\nb"},
      {"\x7f~!", "=7F~!"},
      {"\n\n", "\n\n"},
      // an escape that would pass column 75 moves whole to the next line
      {std::string(73, 'a') + "=", std::string(73, 'a') + "=\n=3D"},
      {std::string(72, 'a') + "=", std::string(72, 'a') + "=3D"},
      // a hard break starts the column again
      {std::string(70, 'a') + "\n" + std::string(75, 'b'), std::string(70, 'a') + "\n" + std::string(75, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::quoted_printable(c.in), c.out) << c.in;
}

TEST(QuotedPrintable, NoLineOver76AndPythonDecodesIt) {
  // Mixes every byte value, a blank before LF, a run far longer than a line, blank and tab before
  // LF, a lone "=" and multi-byte letters ending in a blank. Together these reach each escaping
  // and soft-break rule.
  std::string text = all_bytes() + " \n" + std::string(300, 'z') + " \t \n=" + "\xc3\xa4 \xc3\xb6 ";
  std::string qp = mail_compose::quoted_printable(text);
  std::size_t start = 0;
  while (start < qp.size()) {
    std::size_t end = qp.find('\n', start);
    if (end == std::string::npos) end = qp.size();
    EXPECT_LE(end - start, 76u) << qp.substr(start, end - start);
    start = end + 1;
  }
  // LF is a hard break both ways; every other byte comes back unchanged.
  std::string back = python("import quopri\nsys.stdout.buffer.write(quopri.decodestring(data))\n", qp);
  EXPECT_EQ(back, text);
}

// Folding puts a LF before a blank, so that removing the LFs gives the
// field back; lines keep to 78 wherever a blank allows.
TEST(HeaderFolding, AtBlanksOnlyAndNeverBeforeTheFirstWord) {
  // Seventeen long message ids, each behind a blank, so the field has many places to fold but none
  // inside an id.
  std::string ids;
  for (int i = 0; i < 17; ++i) ids += " <" + std::to_string(10 + i) + "." + std::string(40, 'x') + "@lists.example.org>";
  std::string words;
  while (words.size() < 300) words += "word ";
  struct Case {
    const char* what;
    std::string field;
    std::size_t longest;  // the longest line of the result
  } cases[] = {
      {"short", "Subject: hi there", 17},
      {"ids", "References:" + ids, 75},
      {"words", "Subject: " + words + "end", 78},
      {"one long word", "Subject: " + std::string(120, 'q'), 129},
      {"a long first word, then a short one", "Subject:   " + std::string(90, 'q') + " end", 101},
      {"already folded items", "To: a@x.org,\n Bob <b@y.org>", 14},
      {"blank runs stay whole", "Subject: " + std::string(70, 'a') + "   tail", 79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = mail_compose::folded(c.field);
    std::string unfolded = out;
    std::string original = c.field;
    std::erase(unfolded, '\n');
    std::erase(original, '\n');
    EXPECT_EQ(unfolded, original);
    std::size_t longest = 0;
    // Uses `<=` so that an output ending in LF still has its empty last line visited; `end + 1`
    // then passes size and ends the loop.
    for (std::size_t start = 0, end; start <= out.size(); start = end + 1) {
      end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      longest = std::max(longest, end - start);
      // Every line after the first begins with a blank and holds a word.
      if (start > 0) {
        EXPECT_TRUE(out[start] == ' ' || out[start] == '\t');
        EXPECT_NE(out.find_first_not_of(" \t", start), end);
      }
    }
    EXPECT_EQ(longest, c.longest) << out;
  }
}

// A word of exactly longest_word bytes stays plain; one byte more turns the whole value into
// encoded words of at most 45 bytes each. Each piece then becomes 10 + 60 + 2 = 72 characters,
// under the 75 of RFC 2047.
TEST(EncodedWords, AtMost45BytesNeverSplitACharacter) {
  EXPECT_EQ(mail_compose::encoded("plain ascii"), "plain ascii");
  std::string long_ascii(500, 'q');
  EXPECT_EQ(mail_compose::encoded(long_ascii), long_ascii);
  EXPECT_EQ(mail_compose::encoded(""), "");
  // A word no line of 998 could hold beside its field's name goes in pieces.
  std::string word(mail_compose::longest_word, 'w');
  // "a " plus a word of exactly longest_word letters is still plain ASCII and within the limit, so
  // it comes back unchanged.
  EXPECT_EQ(mail_compose::encoded("a " + word), "a " + word);
  std::string pieces = mail_compose::encoded("a " + word + "w");
  // The first piece is 45 bytes: "a " and 43 letters, joined to the next by LF and a blank.
  EXPECT_TRUE(pieces.starts_with("=?UTF-8?B?" + mail_compose::base64("a " + std::string(43, 'w'), false) + "?=\n "))
      << pieces.substr(0, 80);
  for (std::size_t start = 0, end; start < pieces.size(); start = end + 1) {
    end = pieces.find('\n', start);
    if (end == std::string::npos) end = pieces.size();
    EXPECT_LE(end - start, mail_compose::fold_line);
  }
  // The whole value is encoded, not only the word with the letter.
  EXPECT_EQ(mail_compose::encoded("Gr\xc3\xbc\xc3\x9f" "e aus Bonn"), "=?UTF-8?B?R3LDvMOfZSBhdXMgQm9ubg==?=");

  std::string two_byte;
  for (int i = 0; i < 50; ++i) two_byte += "\xc3\xa4";  // 100 bytes
  std::string words = mail_compose::encoded(two_byte);
  // Each "ä" is two bytes, so a 45-byte cut would split the 23rd letter; the cut falls back to 44,
  // giving pieces of 44, 44 and 12 bytes.
  std::string first = "=?UTF-8?B?" + mail_compose::base64(two_byte.substr(0, 44), false) + "?=";
  std::string second = "=?UTF-8?B?" + mail_compose::base64(two_byte.substr(44, 44), false) + "?=";
  std::string third = "=?UTF-8?B?" + mail_compose::base64(two_byte.substr(88), false) + "?=";
  EXPECT_EQ(words, first + "\n " + second + "\n " + third);

  // Three- and four-byte characters at the cut are kept whole too.
  std::string mixed = std::string(44, 'a') + "\xe2\x82\xac" + std::string(44, 'b') + "\xf0\x9f\x98\x80" + "c";
  std::string mixed_words = mail_compose::encoded(mixed);
  // 44 letters end before the 3-byte euro sign, so the first piece stops there. The second takes
  // the euro sign and 42 letters (45 bytes), and the last 7 bytes hold two letters, the 4-byte
  // emoji and "c".
  EXPECT_EQ(mixed_words, "=?UTF-8?B?" + mail_compose::base64(mixed.substr(0, 44), false) + "?=\n =?UTF-8?B?" +
                             mail_compose::base64(mixed.substr(44, 45), false) + "?=\n =?UTF-8?B?" +
                             mail_compose::base64(mixed.substr(89), false) + "?=");
  // Stray continuation bytes (not UTF-8) shorten a word by at most three.
  std::string stray = "\xc3" + std::string(200, '\x80');
  std::string stray_words = mail_compose::encoded(stray);
  // The lead byte and continuation bytes never end a character, so the cut falls back the most
  // allowed: 45 − 3 = 42 bytes.
  EXPECT_EQ(stray_words.substr(0, stray_words.find('\n')), "=?UTF-8?B?" + mail_compose::base64(stray.substr(0, 42), false) + "?=");
  // RFC 2047 holds every encoded word to 75 characters.
  for (const std::string* all : {&pieces, &words, &mixed_words, &stray_words}) {
    // `end + 2` skips the LF and the blank that begins each continuation line, so each measured
    // span is one encoded word.
    for (std::size_t start = 0, end; start < all->size(); start = end + 2) {
      end = all->find('\n', start);
      if (end == std::string::npos) end = all->size();
      EXPECT_LE(end - start, 75u) << all->substr(start, end - start);
    }
  }

  // Unfolding "\n " to a blank first lets decode_header see adjacent encoded words, whose decoded
  // parts are joined back into the original bytes.
  std::string decoded = python(
      "from email.header import decode_header\n"
      "text = data.decode('ascii').replace('\\n ', ' ')\n"
      "sys.stdout.buffer.write(b''.join(part for part, charset in decode_header(text)))\n",
      mixed_words);
  EXPECT_EQ(decoded, mixed);
}

// canonical turns a lone LF into CRLF and keeps CRLF and a lone CR as they are; without_cr drops
// every CR, a lone one included ("lone\rcr" gives "lonecr").
TEST(LineEnds, CanonicalAndWithoutCr) {
  struct Case {
    std::string in, canonical, bare;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n", "a\nb\n"},
      {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n", "a\nb\nc\n"},
      {"\nx", "\r\nx", "\nx"},
      {"\r\r\n", "\r\r\n", "\n"},
      {"no end", "no end", "no end"},
      {"lone\rcr", "lone\rcr", "lonecr"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail_compose::canonical(c.in), c.canonical) << c.in;
    EXPECT_EQ(mail_compose::without_cr(c.in), c.bare) << c.in;
  }
}

// An encoding is needed past 76 bytes before LF, and a CR counts in that length: 75 letters plus
// CRLF pass, 76 plus CRLF do not. It is also needed for DEL or any byte of 0x80 and up. overlong
// starts at a line of 999 bytes, in any line.
TEST(TransferTests, LineLengthsAndHighBytes) {
  struct Case {
    std::string text;
    bool needed, overlong;
  } cases[] = {
      {std::string(76, 'a'), false, false},
      {std::string(77, 'a'), true, false},
      {std::string(75, 'a') + "\r\n", false, false},
      {std::string(76, 'a') + "\r\n", true, false},
      {"short\n" + std::string(77, 'a') + "\nshort", true, false},
      {"caf\xc3\xa9", true, false},
      {"~", false, false},
      {"\x7f" "ok", true, false},
      {"\x80", true, false},
      {std::string(998, 'a'), true, false},
      {std::string(999, 'a'), true, true},
      {"x\n" + std::string(999, 'a'), true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail_compose::plain_encoding_needed(c.text), c.needed) << c.text.size();
    EXPECT_EQ(mail_compose::overlong(c.text), c.overlong) << c.text.size();
  }
}

// "\r\r\n" counts because its first CR is not followed by LF; CRLF alone and bare LF do not.
TEST(TransferTests, BareCrAndNulNeedAnEncoding) {
  struct Case {
    std::string text;
    bool unsafe;
  } cases[] = {
      {"", false},          {"a\r\nb\r\n", false}, {"a\nb", false},       {"a\rb", true},
      {"end\r", true},      {"\r\r\n", true},       {"a\0b"s, true},      {"\r\n\0"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::bare_cr_or_nul(c.text), c.unsafe) << c.text.size();
}

TEST(Uuencode, LinesOf45AndTheEndLines) {
  // Only the last path component follows "begin 644". Empty input gives just the zero-length line
  // "`" before "end".
  EXPECT_EQ(mail_compose::uuencoded("/tmp/empty.bin", ""), "begin 644 empty.bin\n`\nend\n");
  // The length character is 32 + 3 = 35, "#", followed by four characters for the three bytes.
  EXPECT_EQ(mail_compose::uuencoded("plain", "Cat"), "begin 644 plain\n#0V%T\n`\nend\n");
  // zero bits are written as the grave accent, not as a blank
  EXPECT_EQ(mail_compose::uuencoded("z", "\0\0\0"s), "begin 644 z\n#````\n`\nend\n");

  std::string bytes;
  // Byte values 1, 6, …, 226, all distinct and below 256; 46 bytes make one full line of 45 and a
  // second line of 1.
  for (int i = 0; i < 46; ++i) bytes += static_cast<char>(i * 5 + 1);
  std::string block = mail_compose::uuencoded("/home/u/a/forty-six.dat", bytes);
  ASSERT_EQ(block.rfind("begin 644 forty-six.dat\nM", 0), 0u) << block;
  std::size_t first = block.find('\n') + 1;
  std::size_t second = block.find('\n', first) + 1;
  // "M" is 32 + 45; 45 bytes give 15 groups of 4, 60 characters.
  EXPECT_EQ(second - first, 62u);  // "M", 60 characters, LF
  EXPECT_EQ(block.substr(second, 1), "!");
  // "!" is the length 1, and a single byte still takes one group of four characters, so the line
  // holds 5 characters.
  EXPECT_EQ(block.find('\n', second) - second, 5u);
  EXPECT_TRUE(block.ends_with("\n`\nend\n"));

  // Dropping the first element skips the begin line; dropping the last three skips "`", "end" and
  // the empty text after the final LF.
  std::string back = python(
      "import binascii\nlines = data.split(b'\\n')[1:-3]\n"
      "sys.stdout.write(b''.join(binascii.a2b_uu(l) for l in lines).hex())\n",
      block);
  EXPECT_EQ(back, hex_of(bytes));
}

}  // namespace
