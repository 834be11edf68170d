// The address books' text operations: card file names, vCard reading and
// rewriting, href resolution and multistatus reading.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "books/carddav_shim.h"
#include "books/dav_world.h"
#include "books/mail_carddav.h"

namespace {

using namespace mail_carddav;

TEST(CardNames, EncodingTable) {
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"abc-XYZ_09.vcf", "abc-XYZ_09.vcf"},
      {"\"6f1e-2\"", "%226f1e-2%22"},  // an entity tag keeps its quotes
      {"a b/c=d%e", "a%20b%2Fc%3Dd%25e"},
      {std::string("\x00\xff\x7f", 3), "%00%FF%7F"},
      {"W/\"x\"", "W%2F%22x%22"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.text), c.encoded) << c.encoded;
    EXPECT_EQ(decode(c.encoded), c.text) << c.encoded;
  }
}

TEST(CardNames, DecodingLeavesAnythingButUpperCaseHexAlone) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"%2f", "%2f"}, {"%2F", "/"}, {"%G0", "%G0"}, {"%2", "%2"}, {"%", "%"}, {"a%%41", "a%A"}, {"%252F", "%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.decoded) << c.text;
}

TEST(CardNames, FileNameAndItsEntityTag) {
  EXPECT_EQ(card_file("a=b.vcf", "\"t=1\""), "a%3Db.vcf=%22t%3D1%22.vcf");
  EXPECT_EQ(etag_of("a%3Db.vcf=%22t%3D1%22.vcf"), "\"t=1\"");
  EXPECT_EQ(etag_of("k=.vcf"), "");
  EXPECT_EQ(etag_of("k=\"x=y\".vcf"), "\"x=y\"") << "from the first = to the final .vcf";
}

TEST(CardNames, TheLocalMapTakesVcfFilesWithAKey) {
  books_test::TempDir dir;
  for (const char* name : {"a.vcf=%22t1%22.vcf", "noequals.vcf", ".tmp-b.vcf", "c.vcf=%22t%22.txt", "d=1.vcf"})
    books_test::write_file(dir / name, "x");
  std::filesystem::create_directory(dir / "e=dir.vcf");
  std::filesystem::create_symlink(dir / "a.vcf=%22t1%22.vcf", dir / "f=link.vcf");
  CardMap map = scan_local(dir.path());
  EXPECT_EQ(map, (CardMap{{"a.vcf", "a.vcf=%22t1%22.vcf"}, {"d", "d=1.vcf"}}));
  EXPECT_TRUE(scan_local(dir / "missing").empty());
}

TEST(VCard, TextOperations) {
  EXPECT_EQ(unfolded("FN:Jo\r\n hn\r\nN:x\n\tY\nEND\r\n\r\n z"), "FN:John\nN:xY\nEND\nz");
  EXPECT_EQ(unfolded("A\n\r B"), "AB");

  struct Prop {
    const char* line;
    const char* name;
    const char* value;
  } props[] = {
      {"FN:Ann", "FN", "Ann"},
      {"item1.email;type=work:a@x:y", "EMAIL", "a@x:y"},
      {"fn;charset=utf-8:X", "FN", "X"},
      {"NOVALUE", "NOVALUE", ""},
      {"a.b.EMAIL:x", "B.EMAIL", "x"},
  };
  for (const Prop& p : props) {
    EXPECT_EQ(property(p.line), p.name) << p.line;
    EXPECT_EQ(value_of(p.line), p.value) << p.line;
  }

  EXPECT_EQ(escaped("a,b;c\\d\r\ne\x7f"), "a\\,b\\;c\\\\de");
  EXPECT_EQ(unescaped("a\\,b\\nc\\Nd\\\\e\\"), "a,b c d\\e\\");
}

TEST(VCard, ReadingTable) {
  struct Case {
    const char* name;
    std::string card;
    std::string full_name;
    std::vector<std::string> emails;
  } cases[] = {
      {"plain", "BEGIN:VCARD\r\nFN:Ann Lee\r\nEMAIL:a@x\r\nEMAIL;TYPE=work:b@x\r\nEND:VCARD\r\n", "Ann Lee",
       {"a@x", "b@x"}},
      {"folded, grouped, escaped", "FN:Lee\\, \r\n Ann\nitem1.EMAIL:c\r\n @x\n", "Lee, Ann", {"c@x"}},
      {"last FN wins, empty EMAIL skipped", "FN:One\nFN:Two\nEMAIL:\nEMAIL;PREF=1:d@x\n", "Two", {"d@x"}},
      {"control bytes become blanks", "FN:A\x01" "B\\nC\nEMAIL:e\x7f@x\n", "A B C", {"e @x"}},
      {"no FN", "EMAIL:f@x\n", "", {"f@x"}},
      {"not a card", "garbage", "", {}},
  };
  for (const Case& c : cases) {
    Card card = read_card(c.card);
    EXPECT_EQ(card.full_name, c.full_name) << c.name;
    EXPECT_EQ(card.emails, c.emails) << c.name;
  }
}

TEST(VCard, EditingTable) {
  struct Case {
    const char* name;
    std::string old_card, full_name, first, second, result;
  } cases[] = {
      {"a new card", "", "Lee, Ann; Jr", "a@x", "",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u1\r\nFN:Lee\\, Ann\\; Jr\r\nN:Lee\\, Ann\\; Jr;;;;\r\n"
       "EMAIL;TYPE=INTERNET:a@x\r\nEND:VCARD\r\n"},
      {"the second of two addresses named",
       "BEGIN:VCARD\nFN:A\nEMAIL:one@x\nEMAIL:two@x\nEND:VCARD\n", "A", "new@x", "two@x",
       "BEGIN:VCARD\r\nFN:A\r\nEMAIL:one@x\r\nEMAIL:new@x\r\nEND:VCARD\r\n"},
      {"a named address the card lacks: the first is replaced",
       "BEGIN:VCARD\nFN:A\nEMAIL:one@x\nEMAIL:two@x\nEND:VCARD\n", "A", "new@x", "three@x",
       "BEGIN:VCARD\r\nFN:A\r\nEMAIL:new@x\r\nEMAIL:two@x\r\nEND:VCARD\r\n"},
      {"no address yet: one before END", "BEGIN:VCARD\r\nFN:A\r\nN:A;;;;\r\nEND:VCARD\r\n", "B", "b@x", "",
       "BEGIN:VCARD\r\nFN:B\r\nN:A;;;;\r\nEMAIL;TYPE=INTERNET:b@x\r\nEND:VCARD\r\n"},
      {"group and parameters kept, folded FN made one line",
       "BEGIN:VCARD\r\nitem2.FN;CHARSET=UTF-8:Long\r\n  Name\r\nitem1.EMAIL;TYPE=work,pref:old@x\r\nEND:VCARD\r\n",
       "Short", "new@x", "old@x",
       "BEGIN:VCARD\r\nitem2.FN;CHARSET=UTF-8:Short\r\nitem1.EMAIL;TYPE=work,pref:new@x\r\nEND:VCARD\r\n"},
      {"blank lines dropped, UID and others kept",
       "BEGIN:VCARD\n\nUID:keep\nTEL:123\nFN:A\nEND:VCARD", "A\r\nB", "", "",
       "BEGIN:VCARD\r\nUID:keep\r\nTEL:123\r\nFN:AB\r\nEMAIL;TYPE=INTERNET:\r\nEND:VCARD\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(edited(c.old_card, "u1", c.full_name, c.first, c.second), c.result) << c.name;
}

TEST(Discovery, HrefResolutionTable) {
  struct Case {
    const char* base;
    const char* href;
    const char* result;
  } cases[] = {
      {"https://h:1/a/b", "/x/", "https://h:1/x/"},
      {"https://h:1/a/b", "https://h:1/y", "https://h:1/y"},
      {"https://h:1/a/b", "https://h:1", "https://h:1"},
      {"https://h:1/a/b", "https://h:10/y", ""},  // a longer host part is another address
      {"https://h:1/a/b", "http://h:1/y", ""},
      {"https://h:1/a/b", "mailto:x", ""},
      {"https://h:1/a/b", "c.vcf", "https://h:1/a/b/c.vcf"},
      {"https://h:1/a/", "c.vcf", "https://h:1/a/c.vcf"},
      {"https://h:1", "/x", "https://h:1/x"},
      {"nothing", "/x", "nothing/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.base, c.href), c.result) << c.base << " + " << c.href;
}

// Servers and libcurl resolve dot segments, may merge slashes and read
// %XX escapes as their bytes: "inside" must hold after all of that.
TEST(Discovery, ACardUrlIsInsideItsCollectionOnlyBelowItsPath) {
  struct Case {
    const char* collection;
    const char* card;
    bool inside;
  } cases[] = {
      {"https://h:1/book/", "https://h:1/book/a.vcf", true},
      {"https://h:1/book", "https://h:1/book/a.vcf", true},
      {"https://h:1/book/", "https://h:1/book/sub/a.vcf", true},
      {"https://h:1/book/", "https://h:1/book/a.vcf/", true},
      {"https://h:1/book/", "https://h:1/book/a%2Fb.vcf", true},
      {"https://h:1/b%6Fok/", "https://h:1/bo%6fk/a.vcf", true},
      {"https://h:1/book/?x=1", "https://h:1/book/a.vcf", true},
      {"https://h:1/book/", "https://h:1/book/", false},
      {"https://h:1/book/", "https://h:1/book", false},
      {"https://h:1/book/", "https://h:1/book/#x", false},
      {"https://h:1/book/", "https://h:1/book/?x", false},
      {"https://h:1/book/", "https://h:1/book/a.vcf?x", false},
      {"https://h:1/book/", "https://h:1/book//a.vcf", false},
      {"https://h:1/book/", "https://h:1/book/./a.vcf", false},
      {"https://h:1/book/", "https://h:1/book/x/../../a.vcf", false},
      {"https://h:1/book/", "https://h:1/book/%2E%2e/a.vcf", false},
      // An escaped "/" is one to a server that decodes it before resolving
      // dot segments (Radicale does): these climb out of the collection.
      {"https://h:1/book/", "https://h:1/book/..%2Fother%2Fa.vcf", false},
      {"https://h:1/book/", "https://h:1/book/%2e%2e%2fa.vcf", false},
      {"https://h:1/book/", "https://h:1/book/sub%2F..%2F..%2Fa.vcf", false},
      {"https://h:1/book/", "https://h:1/book/.%2Fa.vcf", false},
      {"https://h:1/book/", "https://h:1/book/%2F%2Fh2%2Fa.vcf", false},
      {"https://h:1/a%2Fb/", "https://h:1/a/b/c.vcf", true},
      {"https://h:1/book/", "https://h:1/book/..", false},
      {"https://h:1/book/", "https://h:1/bookish/a.vcf", false},
      {"https://h:1/book/", "https://h:10/book/a.vcf", false},
      {"https://h:1/book/", "https://h:1//book/a.vcf", false},
      {"https://h:1/book/", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inside(c.collection, c.card), c.inside) << c.collection << " : " << c.card;
  // The URL is sent as a C string: a NUL would cut it to the collection.
  for (std::string card : {std::string("https://h:1/book/\0a.vcf", 23), std::string("https://h:1/book/a\r\n.vcf"),
                           std::string("https://h:1/book/a\x7F.vcf")})
    EXPECT_FALSE(inside("https://h:1/book/", card)) << card;
}

TEST(Discovery, AResourceNameBecomesOnePathSegment) {
  struct Case {
    const char* name;
    const char* segment;
  } cases[] = {
      {"a.vcf", "a.vcf"},
      {"#x", "%23x"},
      {"?x", "%3Fx"},
      {"a/b", "a%2Fb"},
      {"a b%20c%zz", "a%20b%20c%25zz"},
      {"\xC3\xA9\r\n", "%C3%A9%0D%0A"},
      {"~user@host:1;v=2", "~user@host:1;v=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_segment(c.name), c.segment) << c.name;
}

TEST(Discovery, CellsAndShownAddresses) {
  EXPECT_EQ(cell("a\tb\t\tc", 0), "a");
  EXPECT_EQ(cell("a\tb\t\tc", 2), "");
  EXPECT_EQ(cell("a\tb\t\tc", 3), "c");
  EXPECT_EQ(cell("a\tb", 5), "");

  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:pass@host:8443/dav/", "https://host:8443/dav/"},
      {"https://user@host/", "https://host/"},
      {"https://a:b@c@host/x@y", "https://host/x@y"},
      {"https://host/path@x", "https://host/path@x"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"no scheme@x", "no scheme@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
}

std::string parse(const std::string& xml) {
  char* text = qh_dav_parse(xml.data(), xml.size());
  std::string out = text ? text : "(null)";
  qh_dav_free(text);
  return out;
}

TEST(Multistatus, LinesByLocalNames) {
  std::string long_href(2048, 'h');
  struct Case {
    const char* name;
    std::string xml;
    std::string lines;
  } cases[] = {
      {"prefixes do not matter",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a/</D:href><D:propstat><D:prop>"
       "<D:resourcetype><D:collection/><C:addressbook xmlns:C=\"urn:ietf:params:xml:ns:carddav\"/></D:resourcetype>"
       "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
       "<response xmlns=\"DAV:\"><href> /b.vcf\n</href><propstat><prop><getetag>\"e\"</getetag></prop>"
       "<status>HTTP/1.1 200 OK</status></propstat></response>"
       "<x:response xmlns:x=\"DAV:\"><x:href>/c</x:href><x:propstat><x:prop><x:current-user-principal>"
       "<x:href>/p/</x:href></x:current-user-principal><y:addressbook-home-set xmlns:y=\"urn:x\"><x:href>/h/</x:href>"
       "</y:addressbook-home-set></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>"
       "</D:multistatus>",
       "/a/\t\t1\t1\t\t\n/b.vcf\t\"e\"\t0\t0\t\t\n/c\t\t0\t0\t/p/\t/h/\n"},
      {"undeclared prefixes",
       "<m><d:response><d:href>/u</d:href><d:propstat><d:prop><d:getetag>t</d:getetag></d:prop>"
       "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></m>",
       "/u\tt\t0\t0\t\t\n"},
      {"a 404 propstat gives nothing, a later 200 one overwrites",
       "<multistatus><response><href>/x</href>"
       "<propstat><prop><getetag>bad</getetag></prop><status>HTTP/1.1 404 Not Found</status></propstat>"
       "<propstat><prop><getetag>one</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
       "<propstat><prop><getetag>two</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
       "<propstat><prop/></propstat></response></multistatus>",
       "/x\ttwo\t0\t0\t\t\n"},
      {"an empty href yields no line, long or control texts are empty",
       "<multistatus><response><href> </href></response><response><href>" + long_href +
           "</href></response><response><href>/ok</href><propstat><prop><getetag>a&#9;b</getetag></prop>"
           "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>",
       "/ok\t\t0\t0\t\t\n"},
      {"text gathered across elements and CDATA, blanks trimmed past the cap",
       "<m><response><href>/t</href><propstat><prop><getetag> <![CDATA[a]]><x>b</x>c" + std::string(4000, ' ') +
           "</getetag></prop><status>HTTP/1.1 200 OK</status></propstat></response></m>",
       "/t\tabc\t0\t0\t\t\n"},
      {"an empty multistatus", "<multistatus/>", ""},
      {"not XML", "<multistatus><response>", "(null)"},
      {"empty", "", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.xml), c.lines) << c.name;
  EXPECT_EQ(parse("<m><response><href>" + std::string(2047, 'h') + "</href></response></m>"),
            std::string(2047, 'h') + "\t\t0\t0\t\t\n");
}

TEST(Multistatus, NoExternalEntityOrDtdIsLoaded) {
  books_test::TempDir dir;
  books_test::write_file(dir / "secret.txt", "secret-marker");
  books_test::write_file(dir / "evil.dtd", "<!ENTITY e SYSTEM \"file://" + dir.path() + "/secret.txt\">");
  std::string direct = "<!DOCTYPE m [<!ENTITY x SYSTEM \"file://" + dir.path() +
                       "/secret.txt\">]><m><response><href>/a&x;</href></response></m>";
  std::string through_dtd = "<!DOCTYPE m SYSTEM \"file://" + dir.path() +
                            "/evil.dtd\"><m><response><href>/b&e;</href></response></m>";
  for (const std::string& xml : {direct, through_dtd}) {
    std::string lines = parse(xml);
    EXPECT_EQ(lines.find("secret-marker"), std::string::npos) << lines;
  }
}

// A CardDAV server has no use for a DTD; entities declared in one would
// let a small answer expand into gigabytes.
TEST(Multistatus, AnAnswerWithADoctypeIsRefused) {
  const std::string body = "<m><response><href>/a.vcf</href><propstat><prop><getetag>&e;</getetag></prop>"
                           "<status>HTTP/1.1 200 OK</status></propstat></response></m>";
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"an internal entity", "<!DOCTYPE m [<!ENTITY e \"tag\">]>" + body},
      {"nested entities", "<!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY e \"&a;&a;&a;&a;\">]>" + body},
      {"an empty internal subset", "<?xml version=\"1.0\"?><!DOCTYPE m []><m/>"},
      {"an external subset only", "<!DOCTYPE m SYSTEM \"dav.dtd\"><m/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.xml), "(null)") << c.name;
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size()));
  return 0;
}

TEST(Multistatus, EntityExpansionStaysWithinASmallMultipleOfTheAnswer) {
  // 20,000 references to a 50,000-byte entity: a 130 KiB answer that read
  // with its entities expanded is a gigabyte of text.
  constexpr std::size_t kEntity = 50000, kReferences = 20000;
  std::string refs;
  for (std::size_t i = 0; i < kReferences; ++i) refs += "&e;";
  const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY e \"" +
                          std::string(kEntity, 'x') +
                          "\">]><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a.vcf</d:href><d:propstat>"
                          "<d:prop><d:getetag>" + refs + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                          "</d:propstat></d:response></d:multistatus>";
  // Room for the parse in a child whose address space may grow by this
  // much: enough for a small multiple of the answer, far below the gigabyte.
  constexpr rlim_t kRoom = 128u << 20;
  ASSERT_EQ(parse("<m/>"), "") << "libxml2 is set up before the fork";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::size_t limit = status_kib("VmSize:") * 1024 + kRoom;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    // The peak is counted from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::size_t before = status_kib("VmHWM:");
    char* text = qh_dav_parse(xml.data(), xml.size());
    char report[64];
    int n = std::snprintf(report, sizeof report, "%d %zu", text == nullptr ? 1 : 0, status_kib("VmHWM:") - before);
    qh_dav_free(text);
    if (::write(pipe_fds[1], report, static_cast<std::size_t>(n)) != n) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char report[64] = {};
  ssize_t got = ::read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died";
  ASSERT_GT(got, 0);
  int refused = 0;
  std::size_t grown_kib = 0;
  ASSERT_EQ(std::sscanf(report, "%d %zu", &refused, &grown_kib), 2);
  EXPECT_EQ(refused, 1) << "the answer declares an entity";
  // A few copies of the answer, beside the parser's own start-up.
  constexpr std::size_t kStartUp = 4u << 20;
  EXPECT_LT(grown_kib * 1024, 4 * xml.size() + kStartUp)
      << "peak grew by " << grown_kib << " KiB for a " << xml.size() / 1024 << " KiB answer";
}

}  // namespace
