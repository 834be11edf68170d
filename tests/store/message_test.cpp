/*
 * Checks the per-message parts of the mail store: the one-letter status that comes from Maildir
 * flags and the directory, the lowered sender and subject keys, the junk score read from a
 * spamicity value, and the digest that parsed builds from a message file. The digest tests write
 * each text to the same cur/m path in a fresh Maildir and parse it with one shared text_store, so
 * each call replaces the file the call before it wrote. Table-driven cases stream their input
 * after each check, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/mail_boxes.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Each row pairs a file name and whether it lies in new with the expected letter. The rows show
// that D beats R, R beats P (shown as F), and q beats D. A lowercase q, z or s after S gives Q, Z
// or S. A seen message with none of these gives a blank. A name without S, or in new, gives U
// unless D or q is present.
TEST(MessageStatus, LettersByFlagsAndDirectory) {
  struct Case {
    const char* name;
    bool in_new;
    char status;
  } cases[] = {
      {"m:2,DS", false, 'D'},  {"m:2,RS", false, 'R'}, {"m:2,PS", false, 'F'},  {"m:2,PRS", false, 'R'},
      {"m:2,S", true, 'U'},    {"m", false, 'U'},      {"m:2,Sq", false, 'Q'},  {"m:2,Sz", false, 'Z'},
      {"m:2,Ss", false, 'S'},  {"m:2,S", false, ' '},  {"m:2,", false, 'U'},   {"m:2,R", false, 'U'},
      {"m:2,Dq", true, 'Q'},   {"m:2,D", true, 'D'},   {"m:2,FST", false, ' '}, {"m", true, 'U'},
      // Only the letters after the first ":2," count.
      {"q.D.s:2,S", false, ' '},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_boxes::status_of(c.name, c.in_new), c.status) << c.name << " " << c.in_new;
}

// Blanks are trimmed at both ends, and then re:, fwd:, fw:, aw:, wg: and r: are removed again and
// again, in any case and with or without a following blank. A bracketed count stops the stripping,
// and a prefix alone leaves an empty key.
TEST(MessageKeys, SubjectKeysStripPrefixes) {
  struct Case {
    std::string subject, key;
  } cases[] = {
      {"Re: Fwd: AW: Hello", "hello"},
      {"  RE:re:hello  ", "hello"},
      {"Re:", ""},
      {"Re[2]: x", "re[2]: x"},
      {"Fw: wg: r: x", "x"},
      {"Fwd:Fw: x", "x"},
      {"\tRe: x", "\tre: x"},          // only blanks are trimmed
      {"\xC4pfel", "\xE4pfel"},        // Latin-1 capitals are lowered byte by byte
      {"\xC3\x84pfel", "\xE3\x84pfel"},  // so is UTF-8, as it stands
      {"\xD7x", "\xD7x"},              // the multiplication sign stays
      {"Read me", "read me"},          // "re" without its colon is no prefix
  };
  for (const Case& c : cases) EXPECT_EQ(mail_boxes::subject_key(c.subject), c.key) << c.subject;
}

// Both keys stay unset until set_keys runs. The sender key is only lowered and keeps its outer
// blanks, while the subject key goes through subject_key.
TEST(MessageKeys, SetKeysLowersTheSenderWithoutTrimming) {
  mail_boxes::text_store texts;
  mail_boxes::message m;
  m.WHO = texts.hold(" Ann SMITH ");
  m.SUBJECT = texts.hold("RE: Plan");
  EXPECT_FALSE(m.WHO_KEY.has_value());
  mail_boxes::set_keys(m, texts);
  ASSERT_TRUE(m.WHO_KEY && m.SUBJECT_KEY);
  EXPECT_EQ(*m.WHO_KEY, " ann smith ");
  EXPECT_EQ(*m.SUBJECT_KEY, "plan");
}

// The number after spamicity= is multiplied by 100 in single precision and rounded half up, and
// values above 1 give 100. An empty, dotted, multi-dot, non-numeric or missing number gives -1.
TEST(MessageJunk, SpamicityInSinglePrecision) {
  struct Case {
    const char* value;
    int junk;
  } cases[] = {
      {"Spam, tests=bogofilter, spamicity=0.999000, version=1.2.5", 100},
      {"Ham, spamicity=0.004", 0},
      {"Unsure, spamicity=0.52", 52},
      {"Ham, spamicity=0.005000", 1},  // 0.005f * 100.0f is exactly 0.5f, which rounds up
      {"Ham, spamicity=0.004999", 0},
      {"Ham, spamicity=0.015", 2},
      {"spamicity=1", 100},
      {"spamicity=7", 100},
      {"spamicity=", -1},
      {"spamicity=.", -1},
      {"spamicity=1.2.3", -1},
      {"spamicity=x", -1},
      {"spamicity=99999999999", -1},  // does not fit 32 bits once multiplied
      {"Ham", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_boxes::junk_of(c.value), c.junk) << c.value;
}

// Each test gets its own temporary mail root with a Maildir named Box. When parsing fails, digest
// records the failure and returns a default message, so the field checks that follow still run.
class MessageDigest : public ::testing::Test {
 protected:
  Root root;
  std::string box = root.local("Box");
  mail_boxes::text_store texts;
  void SetUp() override { maildir(box); }
  mail_boxes::message digest(const std::string& text) {
    file(box + "/cur/m", text);
    std::optional<mail_boxes::message> m = mail_boxes::parsed(box + "/cur/m", texts);
    EXPECT_TRUE(m.has_value());
    return m.value_or(mail_boxes::message{});
  }
};

// Encoded words are decoded to UTF-8, and the date shows as hour:minute AM/PM day/month/two-digit
// year. MINUTES uses the written 21:05 without applying the +0200 offset, counting 60 per hour,
// 1440 per day, 44640 (31 days) per month and 535680 (12 such months) per year. A multipart type
// sets ATTACHED whatever its case, and PATH and the sender key stay unset.
TEST_F(MessageDigest, ReadsTheListFields) {
  mail_boxes::message m = digest(mail({
      "From: =?utf-8?q?J=C3=BCrgen?= <j@example.org>",
      "Subject: =?iso-8859-1?Q?caf=E9?= plan",
      "Date: Tue, 3 Jun 2024 21:05:09 +0200",
      "X-Priority: 2 (High)",
      "X-QuillHeron-Label: 5",
      "Content-Type: Multipart/mixed; boundary=b",
      "X-Bogosity: Ham, tests=bogofilter, spamicity=0.520000",
  }));
  EXPECT_EQ(m.WHO, "J\xC3\xBCrgen");
  EXPECT_EQ(m.SUBJECT, "caf\xC3\xA9 plan");
  EXPECT_EQ(m.DATE, "9:05 PM 3/6/24");
  EXPECT_EQ(m.MINUTES, 5 + 60 * 21 + 1440 * 3 + 44640 * 6 + 535680LL * 2024);
  EXPECT_EQ(m.PRIORITY, 2);
  EXPECT_EQ(m.LABEL, 5);
  EXPECT_TRUE(m.ATTACHED);
  EXPECT_EQ(m.JUNK, 52);
  EXPECT_EQ(m.PATH, "");
  EXPECT_EQ(m.STATUS, ' ');
  EXPECT_FALSE(m.WHO_KEY.has_value());
}

// Only one leading digit counts. Priority 1 to 5 is kept, and anything else, including 0, 6, a
// word or a leading TAB, falls back to 3. Label 0 to 7 is kept, and anything else becomes 0.
TEST_F(MessageDigest, PriorityAndLabelTakeOneLeadingDigit) {
  struct Case {
    const char* priority;
    int expected_priority;
    const char* label;
    int expected_label;
  } cases[] = {
      {"1 (Highest)", 1, "7", 7}, {"0", 3, "0", 0}, {"6", 3, "8", 0},
      {"high", 3, "x", 0},        {"5", 5, "1", 1}, {"\t1", 3, "\t1", 0},
  };
  for (const Case& c : cases) {
    mail_boxes::message m =
        digest(mail({std::string("X-Priority: ") + c.priority, std::string("X-QuillHeron-Label: ") + c.label}));
    EXPECT_EQ(m.PRIORITY, c.expected_priority) << c.priority;
    EXPECT_EQ(m.LABEL, c.expected_label) << c.label;
  }
}

// The byte count is divided by 1024 and rounded up, so 1024 bytes give 1, 1025 give 2, and an
// empty file gives 0.
TEST_F(MessageDigest, SizeInKibRoundedUp) {
  struct Case {
    std::size_t bytes;
    int kib;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {2 * 1024 * 1024 + 1, 2049}};
  for (const Case& c : cases) EXPECT_EQ(digest(std::string(c.bytes, 'x')).SIZE_K, c.kib) << c.bytes;
}

TEST_F(MessageDigest, BrokenFilesKeepTheDefaults) {
  // An empty file, a header without an end and a header past the 1 MiB cap:
  // fields within the bytes read count, the rest keeps its default.
  mail_boxes::message empty = digest("");
  EXPECT_EQ(empty.SUBJECT, "");
  EXPECT_EQ(empty.DATE, "");
  EXPECT_EQ(empty.MINUTES, 0);
  EXPECT_EQ(empty.PRIORITY, 3);
  EXPECT_EQ(empty.JUNK, -1);
  // Without a blank line the header runs to the end of the file, so a lone Subject is still read.
  EXPECT_EQ(digest("Subject: no end").SUBJECT, "no end");
  std::string filler;
  while (filler.size() < mail_boxes::kHeadLimit) filler += "X-Filler: " + std::string(100, 'f') + "\n";
  // The filler pushes the X-Priority line past kHeadLimit, so only the Subject before it counts,
  // while the size still covers the whole file.
  mail_boxes::message huge = digest("Subject: early\n" + filler + "X-Priority: 1\n\nbody");
  EXPECT_EQ(huge.SUBJECT, "early");
  EXPECT_EQ(huge.PRIORITY, 3);
  // The 34 bytes besides the filler are the 15-byte Subject line, the 14-byte priority line, the
  // blank line and the 4 body bytes.
  EXPECT_EQ(huge.SIZE_K, static_cast<int>((filler.size() + 34 + 1023) / 1024));
  // A field that stands only in the body is not read.
  EXPECT_EQ(digest("From: a@b\n\nSubject: body\n").SUBJECT, "");
}

// A missing file gives an empty optional and fills the optional reason string.
TEST_F(MessageDigest, AVanishedFileIsAFailure) {
  std::string why;
  EXPECT_FALSE(mail_boxes::parsed(box + "/cur/none", texts, &why).has_value());
  EXPECT_FALSE(why.empty());
}

}  // namespace
