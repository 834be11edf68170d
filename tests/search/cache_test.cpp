// The per-folder text cache: what a line holds, how damaged files are read,
// how it is appended to and rebuilt, and that a warm search reads only it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "search/search_fixture.h"

namespace {

using namespace search_fixture;

// Field numbers and the match mode used in a Request by the tests below.
constexpr int kFrom = 1, kSubject = 4, kBody = 5;
constexpr int kContains = 0;

Request subject(const Folder& box, const std::string& needle) {
  // Searches one folder's rows for needle in the subject. Only the last field differs from
  // rebuild, where "1" rebuilds the cache and yields no result lines.
  return {box.rows(), kSubject, kContains, needle, 0, 0, 0, "", "0"};
}
Request rebuild(const Folder& box) { return {box.rows(), 0, 0, "", 0, 0, 0, "", "1"}; }

// Splits at the first six tabs only, so the seventh field keeps any further tabs; a line with
// fewer tabs gives fewer fields.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (int i = 0; i < 6; ++i) {
    std::size_t tab = line.find('\t', from);
    if (tab == std::string::npos) break;
    out.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  out.push_back(line.substr(from));
  return out;
}

// ---- what one line holds ----

struct LineCase {
  const char* name;
  std::string message;
  std::vector<std::string> fields;  // the seven fields; "#N" stands for N bytes
};

// Prints only the case name, so gtest never dumps multi-megabyte messages.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class Line : public testing::TestWithParam<LineCase> {};

// A rebuild of a one-message folder must write exactly one LF-ended line of seven fields.
TEST_P(Line, HoldsTheSevenFieldsCutAndBlanked) {
  Folder box;
  box.add("m.1", GetParam().message);
  ASSERT_EQ(search(rebuild(box)), std::vector<std::string>{});
  std::string cache = slurp(box.cache());
  ASSERT_FALSE(cache.empty());
  ASSERT_EQ(cache.back(), '\n');
  EXPECT_EQ(cache.find('\n'), cache.size() - 1) << "one line";
  std::vector<std::string> fields = fields_of(cache.substr(0, cache.size() - 1));
  ASSERT_EQ(fields.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::string& want = GetParam().fields[i];
    if (!want.empty() && want[0] == '#') {
      EXPECT_EQ(fields[i].size(), std::stoul(want.substr(1))) << "field " << i + 1;
    } else {
      EXPECT_EQ(fields[i], want) << "field " << i + 1;
    }
  }
}

// Control bytes and DEL among text, at every place of an eight-byte word.
std::string controls(bool blanked) {
  // For i from 1 to 39, adds i % 11 x's, then a control byte, then two bytes above 0x7f. The
  // control byte is DEL on every third i and i % 32 otherwise, with LF, CR and NUL replaced by
  // DEL. Thus i = 10 gives LF, written as DEL, and i = 32 gives NUL, also written as DEL. The
  // changing run length moves the byte across offsets within eight-byte words.
  std::string out;
  for (int i = 1; i < 40; ++i) {
    out += std::string(static_cast<std::size_t>(i % 11), 'x');
    char c = static_cast<char>(i % 3 == 0 ? 127 : i % 32);
    if (c == '\n' || c == '\r' || c == 0) c = 127;
    out += blanked ? ' ' : c;
    out += "\xc3\xa9";
  }
  return out;
}
const std::string kControls = controls(false);
const std::string kBlanked = controls(true);

const std::string kPgp = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n";

// An encoded From is decoded, and a folded To is joined with a space. A tab in the subject is
// blanked, the body lines are joined with spaces, and the date is shown as kDate. The subject is
// cut to 16384 bytes and a 2 MiB body to 1048576. A PGP body is dropped, a single high byte in the
// subject is stored as two bytes, and an unreadable date leaves the field empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Line,
    testing::Values(
        LineCase{"plain",
                 mail({"From: =?utf-8?q?J=C3=BCrgen?= <j@example.org>", "To: a@example.org,\n b@example.org",
                       "Cc: c@example.org", "Subject: Hello\tthere", "Date: Mon, 3 Jun 2024 14:05:00 +0200"},
                      "first line\nsecond\tline\n"),
                 {"m.1", "J\xc3\xbcrgen <j@example.org>", "a@example.org, b@example.org", "c@example.org",
                  "Hello there", kDate, "first line second line "}},
        LineCase{"long_subject_cut", mail({"Subject: " + std::string(20000, 's')}),
                 {"m.1", "", "", "", "#16384", "", "body "}},
        LineCase{"long_body_cut", mail({"Subject: big"}, std::string(2 << 20, 'b')),
                 {"m.1", "", "", "", "big", "", "#1048576"}},
        LineCase{"encrypted_body_not_kept", mail({"Subject: secret"}, "before\n" + kPgp),
                 {"m.1", "", "", "", "secret", "", ""}},
        LineCase{"latin_1_subject", mail({"Subject: caf\xe9"}), {"m.1", "", "", "", "caf\xc3\xa9", "", "body "}},
        LineCase{"unreadable_date", mail({"Subject: s", "Date: someday"}), {"m.1", "", "", "", "s", "", "body "}},
        LineCase{"no_header_at_all", "", {"m.1", "", "", "", "", "", ""}},
        LineCase{"control_bytes_anywhere", mail({"Subject: s"}, kControls), {"m.1", "", "", "", "s", "", kBlanked}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(Cache, AnEncryptedBodyIsNeverFound) {
  Folder box;
  box.add("m.1", mail({"Subject: secret"}, "plaintext word\n" + kPgp));
  // The plain text before the PGP block is not searchable, though the subject still is.
  EXPECT_EQ(search(Request{box.rows(), kBody, kContains, "plaintext", 0, 0, 0, "", "0"}), std::vector<std::string>{});
  EXPECT_EQ(bases(search(subject(box, "secret"))), std::vector<std::string>{"m.1"});
}

TEST(Cache, AFileOfTwoGibibytesIsReadOnlyInPart) {
  Folder box;
  std::string path = box.add("huge.1", mail({"Subject: huge"}, "start\n"));
  // Extends the file to 2 GiB plus one byte; it is still found by subject, and its body field
  // starts with the real text.
  ASSERT_EQ(::truncate(path.c_str(), (2LL << 30) + 1), 0);
  EXPECT_EQ(bases(search(subject(box, "huge"))), std::vector<std::string>{"huge.1"});
  std::vector<std::string> fields = fields_of(lines_of(slurp(box.cache()))[0]);
  EXPECT_EQ(fields.back().rfind("start ", 0), 0u);
}

TEST(Cache, IsCreatedPrivateAlsoAfterARebuild) {
  Folder box;
  box.add_mail("m.1", "a@example.org", "hello");
  // With umask 0, any mode other than 0600 would show, both after the first write and after a
  // rebuild.
  mode_t old = ::umask(0);
  search(subject(box, "hello"));
  struct stat st {};
  ASSERT_EQ(::stat(box.cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  search(rebuild(box));
  ASSERT_EQ(::stat(box.cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old);
}

// ---- reading a damaged cache ----

struct DamageCase {
  const char* name;
  std::string cache;                  // written before the search
  std::string needle;                 // searched in the subject
  std::vector<std::string> found;     // base names, in order
  std::string appended;               // what the search adds to the file
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public testing::TestWithParam<DamageCase> {};

// Line texts the search would write for the two messages of the folder.
const std::string kLineA = "a\t\t\t\talpha real\t\tbody \n";
const std::string kLineB = "b\t\t\t\tbeta real\t\tbody \n";

// Writes the cache before searching. Results must follow it, and the file may only grow by the
// expected tail.
TEST_P(Damaged, CostsOnlyTheDamagedLines) {
  Folder box;
  box.add("a", mail({"Subject: alpha real"}));
  box.add("b", mail({"Subject: beta real"}));
  file(box.cache(), GetParam().cache);
  EXPECT_EQ(bases(search(subject(box, GetParam().needle))), GetParam().found);
  EXPECT_EQ(slurp(box.cache()), GetParam().cache + GetParam().appended) << "only ever appended to";
}

// A 5 MiB run, for a line too long to be read.
const std::string kHuge(5 << 20, 'x');

// Cached texts answer without reading the messages, and the first line for a name wins. A line cut
// at the end, too short, too long, for an unknown name or with an overlong name is passed over.
// Such a message is read from its file and appended, after an LF when the file lacks one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    testing::Values(
        DamageCase{"whole", kLineB + kLineA, "real", {"b", "a"}, ""},
        DamageCase{"cached_texts_answer", "a\t\t\t\tcached\t\t\nb\t\t\t\tcached\t\t\n", "cached", {"a", "b"}, ""},
        DamageCase{"last_line_without_lf", kLineB + "a\t\t\t\tcut", "real", {"b", "a"}, "\n" + kLineA},
        DamageCase{"only_line_without_lf", "a\t\t\t\tcached\t\t", "cached", {}, "\n" + kLineA + kLineB},
        DamageCase{"first_of_two_lines_wins", "a\t\t\t\tfirst\t\t\na\t\t\t\tsecond\t\t\n" + kLineB, "second", {}, ""},
        DamageCase{"short_line_passed_over", "a\t\t\t\tshort\t\n" + kLineB, "real", {"b", "a"}, kLineA},
        DamageCase{"more_tabs_stay_in_the_body", "a\t\t\t\tcached\t\tx\ty\tz\n" + kLineB, "cached", {"a"}, ""},
        DamageCase{"overlong_line_skipped_whole", "a\t\t\t\tlong\t\t" + kHuge + "\n" + kLineB, "real", {"b", "a"}, kLineA},
        DamageCase{"long_base_name_passed_over", std::string(2000, 'a') + "\t\t\t\treal\t\t\n" + kLineA + kLineB, "real",
                   {"a", "b"}, ""},
        DamageCase{"deleted_messages_passed_over", "gone\t\t\t\treal\t\t\n" + kLineA + kLineB, "real", {"a", "b"}, ""},
        DamageCase{"empty_and_nul_lines", "\n" + std::string(3, '\0') + "\n" + kLineA + kLineB, "real", {"a", "b"}, ""},
        DamageCase{"empty_file", "", "real", {"a", "b"}, kLineA + kLineB}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(Cache, ResultsFollowTheCacheLinesThenTheNewFiles) {
  Folder box;
  box.add("c", mail({"Subject: x c"}));
  box.add("a", mail({"Subject: x a"}));
  file(box.cache(), "c\t\t\t\tx c\t\t\n");
  box.add_new("b", mail({"Subject: x b"}));
  // The cached c comes first, then a from cur, which has no line, then b from new.
  EXPECT_EQ(bases(search(subject(box, "x"))), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Cache, AFileInNewWinsOverItsNameInCur) {
  Folder box;
  box.add("m.1", mail({"Subject: in cur"}));
  box.add_new("m.1", mail({"Subject: in new"}));
  // One hit for the shared name, with the subject taken from new.
  EXPECT_EQ(bases(search(subject(box, "in "))), std::vector<std::string>{"m.1"});
  EXPECT_EQ(fields_of(lines_of(slurp(box.cache()))[0])[4], "in new");
}

// ---- rebuilding, and searching from the cache alone ----

TEST(Cache, AfterARebuildASearchOpensNoMessageFile) {
  Folder box;
  for (int i = 0; i < 5; ++i) box.add_mail("m." + std::to_string(i), "a@example.org", "before " + std::to_string(i));
  file(box.cache(), "gone\t\t\t\tbefore\t\t\nm.0\t\t\t\tstale\t\t\n");
  // The rebuild drops the lines for gone and the stale m.0, then writes one line per message.
  EXPECT_EQ(search(rebuild(box)), std::vector<std::string>{});
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 5u) << "old lines gone, one per message";
  EXPECT_EQ(slurp(box.cache()).find("stale"), std::string::npos);

  // New texts under the same names: only a search that opened the files
  // could see them.
  for (int i = 0; i < 5; ++i) box.add_mail("m." + std::to_string(i), "a@example.org", "after " + std::to_string(i));
  // The files now say "after", but the search reads only the cache, so it finds only "before".
  EXPECT_EQ(search(subject(box, "after")), std::vector<std::string>{});
  EXPECT_EQ(bases(search(subject(box, "before"))), (std::vector<std::string>{"m.0", "m.1", "m.2", "m.3", "m.4"}));
}

TEST(Cache, DeletingItByHandActsAsARebuildButStillReports) {
  Folder box;
  box.add_mail("m.1", "a@example.org", "hello");
  search(subject(box, "hello"));
  ::unlink(box.cache().c_str());
  // The cache is written again and the hit is still reported.
  EXPECT_EQ(bases(search(subject(box, "hello"))), std::vector<std::string>{"m.1"});
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 1u);
}

TEST(Cache, AFlagChangeKeepsTheLine) {
  Folder box;
  std::string path = box.add_mail("m.1", "a@example.org", "hello");
  search(subject(box, "hello"));
  // Lines are keyed by base name, so changing the flag suffix adds no line.
  ASSERT_EQ(::rename(path.c_str(), (box.path() + "/cur/m.1:2,RS").c_str()), 0);
  EXPECT_EQ(bases(search(subject(box, "hello"))), std::vector<std::string>{"m.1"});
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 1u);
}

TEST(Cache, AFileThatCannotBeOpenedIsIndexedUnderItsNewNameNextTime) {
  Folder box;
  // Listed, but gone when it is opened: as when its flags change meanwhile.
  std::string listed = box.path() + "/cur/m.1:2,S";
  // A link to nothing, listed under a flagged name, cannot be opened: it gets no hit and no line.
  ASSERT_EQ(::symlink((box.path() + "/nowhere").c_str(), listed.c_str()), 0);
  box.add_mail("m.2", "a@example.org", "hello two");
  EXPECT_EQ(bases(search(subject(box, "hello"))), std::vector<std::string>{"m.2"});
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 1u) << "no line for the file it could not open";

  ::unlink(listed.c_str());
  // Once a real file appears under another flag suffix, it is read and appended after m.2.
  box.add("m.1", mail({"Subject: hello one"}), ":2,RS");
  EXPECT_EQ(bases(search(subject(box, "hello"))), (std::vector<std::string>{"m.2", "m.1"}));
}

TEST(Cache, ANameWithAControlByteIsFoundButNeverStored) {
  Folder box;
  box.add("odd\tname", mail({"Subject: hello"}));
  box.add("plain", mail({"Subject: hello"}));
  // The tab is reported as a space. The name is never cached, so every later search reads it after
  // the cached plain.
  EXPECT_EQ(bases(search(subject(box, "hello"))), (std::vector<std::string>{"odd name", "plain"}));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(bases(search(subject(box, "hello"))), (std::vector<std::string>{"plain", "odd name"}));
  }
  EXPECT_EQ(slurp(box.cache()), "plain\t\t\t\thello\t\tbody \n");
}

TEST(Cache, ACacheThatCannotBeWrittenStillLetsTheFolderBeSearched) {
  Folder box;
  box.add("a", mail({"Subject: hello"}));
  box.add("b", mail({"Subject: hello"}));
  // A directory at the cache's name: a "cannot write" line comes before the hits.
  dir(box.cache());
  EXPECT_EQ(bases(search(subject(box, "hello"))),
            (std::vector<std::string>{"!\tcannot write " + box.cache(), "a", "b"}));
}

// A link at the cache's name, to a file of the user's: searched without
// it, never written through, and a rebuild leaves the link where it is.
TEST(Cache, ALinkAtTheCachesNameIsLeftAlone) {
  Folder box;
  box.add("a", mail({"Subject: hello"}));
  const std::string outside = box.root().temp() / "doc.txt";
  file(outside, "the user's own\n");
  ASSERT_EQ(::symlink(outside.c_str(), box.cache().c_str()), 0);
  // Both a search and a rebuild report the cache as unwritable rather than follow the link.
  for (const Request& request : {subject(box, "hello"), rebuild(box)}) {
    std::vector<std::string> lines = search(request);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "!\tcannot write " + box.cache());
  }
  struct stat st {};
  ASSERT_EQ(::lstat(box.cache().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(outside), "the user's own\n");
}

TEST(Cache, ALineNotWrittenWholeIsTakenBack) {
  Folder box;
  box.add("a", mail({"Subject: alpha"}, "first body\n"));
  box.add("b", mail({"Subject: beta"}, "second body with a late word\n"));
  // Room for a's line and part of b's, cut inside its body.
  std::string line_a = "a\t\t\t\talpha\t\tfirst body \n";
  std::vector<std::string> lines;
  // The size limit leaves room for a's line plus 20 bytes, cutting b's line inside its body. The
  // partial line is removed, and the failure is reported between the two hits.
  store_fixture::with_file_size_limit(line_a.size() + 20, [&] { lines = search(subject(box, "a")); });
  EXPECT_EQ(bases(lines), (std::vector<std::string>{"a", "!\tcannot write " + box.cache(), "b"}));
  EXPECT_EQ(slurp(box.cache()), line_a);

  // The next search stores b whole, and finds it by its whole body.
  EXPECT_EQ(bases(search(Request{box.rows(), kBody, kContains, "late word", 0, 0, 0, "", "0"})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(bases(search(Request{box.rows(), kBody, kContains, "late word", 0, 0, 0, "", "0"})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 2u);
}

TEST(Cache, AVanishedFolderIsPassedOver) {
  Folder box;
  box.add_mail("m.1", "a@example.org", "hello");
  std::filesystem::remove_all(box.path());
  // No hits, and no cache file is created for the missing folder.
  EXPECT_EQ(search(subject(box, "hello")), std::vector<std::string>{});
  EXPECT_FALSE(store_fixture::exists(box.cache()));
}

TEST(Cache, ASenderIsShownByItsDisplayNameCut) {
  Folder box;
  std::string name(300, 'n');
  box.add_mail("m.1", "\"" + name + "\" <a@example.org>", "hello");
  std::vector<std::string> lines = search(Request{box.rows(), kFrom, kContains, "a@example", 0, 0, 0, "", "0"});
  // A 300-byte display name is cut to its first 200 bytes in the hit.
  EXPECT_EQ(lines, std::vector<std::string>{hit(box.row(), "m.1", name.substr(0, 200), kDate, "hello")});
}

}  // namespace
