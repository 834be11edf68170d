// Exchanges checked byte for byte on a small scripted HTTPS server, for what
// the real CardDAV server (Radicale) will not show or produce: the exact
// request heads and bodies, ETag header forms, an unreadable 207 listing,
// an answer over the size limit, a redirect to http, and a stalled answer
// for cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "books/carddav_shim.h"
#include "books/dav_world.h"
#include "quillheron/engine.h"
#include "security/world_test.h"

namespace {

using namespace books_test;

struct World {
  TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<Scripted> server;
  std::unique_ptr<ScopedEnv> ca, log;
};

void build(World& w) {
  security_test::after_exit("rm -rf " + security_test::quoted(w.dir.path()));
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.server = std::make_unique<Scripted>(w.dir / "scripted", w.tls.at("PEER_CERT"), w.tls.at("PEER_KEY"));
  w.ca = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  w.log = std::make_unique<ScopedEnv>("QUILLHERON_LOG", (w.dir / "log").c_str());
  mail_log::start();
}

const std::string kBookProps =
    "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>";

class Scripted : public security_test::WorldTest<World, build> {
 protected:
  TempDir books;
  ScopedEnv books_env{"QUILLHERON_BOOKS", books.path().c_str()};

  void SetUp() override {
    WorldTest::SetUp();
    w.server->forget_answers();
    w.server->clear();
  }
  // `path` answers as an address book: discovery takes one exchange.
  void book_at(const std::string& path, const std::string& listing) const {
    w.server->answer("PROPFIND", "0", path, multistatus(response(path, kBookProps)));
    w.server->answer("PROPFIND", "1", path, listing);
  }
  std::string book_dir() const { return books / "Work"; }
};

struct Exchange {
  int status = -1;
  std::string answer, etag, error;
  bool answer_null = false;
};

Exchange exchange(const char* method, const std::string& url, int depth, const char* type, const char* if_match,
                  int if_none_match, const std::string& body) {
  char* answer = reinterpret_cast<char*>(1);
  std::size_t length = 99;
  char etag[512], error[512];
  std::memset(etag, '#', sizeof etag);
  std::memset(error, 0, sizeof error);
  Exchange e;
  e.status = qh_dav_request(method, url.c_str(), "user", "pw", depth, type, if_match, if_none_match, body.data(),
                            body.size(), &answer, &length, etag, sizeof etag, error, sizeof error);
  e.answer_null = answer == nullptr;
  if (answer) e.answer.assign(answer, length);
  qh_dav_free(answer);
  e.etag = std::string(etag, strnlen(etag, sizeof etag));
  e.error = error;
  return e;
}

// Position of the first field line beginning with `name`, or -1.
long field_at(const std::vector<std::string>& fields, const std::string& name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const std::string& f) { return f.rfind(name, 0) == 0; });
  return it == fields.end() ? -1 : it - fields.begin();
}

TEST_F(Scripted, RequestHeadsCarryTheirFieldsInOrderAndBodiesAreSentAgainAfterA401) {
  struct Case {
    const char* method;
    int depth;
    const char* type;
    const char* if_match;
    int if_none_match;
    std::string body;
    std::vector<std::string> present;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"PROPFIND", 0, "application/xml; charset=utf-8", "\"e1\"", 1, "<propfind/>",
       {"Depth: 0", "Content-Type: application/xml; charset=utf-8", "If-Match: \"e1\"", "If-None-Match: *",
        "Content-Length: 11"},
       {"Expect", "Transfer-Encoding"}},
      {"PROPFIND", 1, "text/xml", "", 0, "<p/>", {"Depth: 1", "Content-Type: text/xml"}, {"If-Match", "If-None-Match"}},
      {"DELETE", -1, "", "\"gone\"", 0, "", {"If-Match: \"gone\""}, {"Depth", "Content-Type", "Content-Length"}},
  };
  for (const Case& c : cases) {
    w.server->clear();
    w.server->answer(c.method, c.depth < 0 ? "x" : std::to_string(c.depth), "/auth/h", http("200 OK", "fine"));
    Exchange e = exchange(c.method, w.server->url("/auth/h"), c.depth, c.type, c.if_match, c.if_none_match, c.body);
    EXPECT_EQ(e.status, 200) << c.method << " " << e.error;
    EXPECT_EQ(e.answer, "fine");
    std::vector<std::string> requests = w.server->requests();
    ASSERT_EQ(requests.size(), 2u) << "one refused for the login, one with it";
    for (const std::string& raw : requests) {
      EXPECT_EQ(request_line(raw), std::string(c.method) + " /auth/h HTTP/1.1");
      EXPECT_EQ(body_of(raw), c.body) << "the body is read again from its start";
      std::vector<std::string> fields = fields_of(raw);
      long last = -1;
      for (const std::string& p : c.present) {
        long at = field_at(fields, p);
        EXPECT_GT(at, last) << c.method << ": " << p << " missing or out of order";
        last = std::max(last, at);
        if (at >= 0) {
          EXPECT_EQ(fields[static_cast<std::size_t>(at)], p);
        }
      }
      for (const std::string& a : c.absent) EXPECT_EQ(field_at(fields, a), -1) << c.method << ": " << a;
    }
    EXPECT_GE(field_at(fields_of(requests[1]), "Authorization: Basic "), 0);
  }
}

TEST_F(Scripted, TheEntityTagComesFromTheLastETagHeaderInAnyCase) {
  struct Case {
    std::string fields;
    std::string etag;
  } cases[] = {
      {"eTaG: \t \"v1\"  \r\n", "\"v1\""},
      {"ETAG:W/\"weak\"\r\n", "W/\"weak\""},
      {"ETag:\r\n", ""},
      {"", ""},
      {"X-ETag: \"no\"\r\n", ""},
  };
  for (const Case& c : cases) {
    w.server->answer("GET", "x", "/tagged", http("200 OK", "card", c.fields));
    Exchange e = exchange("GET", w.server->url("/tagged"), -1, "", "", 0, "");
    EXPECT_EQ(e.status, 200) << e.error;
    EXPECT_EQ(e.etag, c.etag) << c.fields;
  }
}

TEST_F(Scripted, FailedExchangesGiveStatusZeroAndLibcurlsText) {
  // The limit itself is allowed; one byte more fails the exchange.
  Exchange at_limit = exchange("GET", w.server->url("/big/16777216"), -1, "", "", 0, "");
  EXPECT_EQ(at_limit.status, 200) << at_limit.error;
  EXPECT_EQ(at_limit.answer.size(), 16777216u);
  Exchange over = exchange("GET", w.server->url("/big/16777217"), -1, "", "", 0, "");
  EXPECT_EQ(over.status, 0);
  EXPECT_TRUE(over.answer_null);
  EXPECT_EQ(over.error, "Failed writing received data to disk/application");

  Exchange plain = exchange("GET", w.server->url("/to-http"), -1, "", "", 0, "");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.error, "Unsupported protocol");
  Exchange not_https = exchange("GET", "http://127.0.0.1:1/", -1, "", "", 0, "");
  EXPECT_EQ(not_https.error, "Unsupported protocol");

  // A header value cannot add header lines of its own.
  w.server->clear();
  Exchange injected = exchange("DELETE", w.server->url("/x"), -1, "", "\"a\"\r\nX-Evil: 1", 0, "");
  EXPECT_EQ(injected.status, 0);
  EXPECT_FALSE(injected.error.empty());
  EXPECT_TRUE(w.server->requests().empty());

  // An answer with no body.
  w.server->answer("DELETE", "x", "/empty", http("204 No Content", ""));
  Exchange empty = exchange("DELETE", w.server->url("/empty"), -1, "", "", 0, "");
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.answer_null);
  EXPECT_TRUE(empty.error.empty()) << "the error text is written only on failure";
}

TEST_F(Scripted, AnUnreadableListingDeletesNoCardButAnEmptyOneEmptiesTheBook) {
  write_file(book_dir() + "/a.vcf=%22t1%22.vcf", "BEGIN:VCARD\r\nFN:A\r\nEMAIL:a@x\r\nEND:VCARD\r\n");
  write_file(book_dir() + "/b.vcf=%22t2%22.vcf", "BEGIN:VCARD\r\nFN:B\r\nEMAIL:b@x\r\nEND:VCARD\r\n");
  std::vector<std::string> files = files_of(book_dir());
  std::string request = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw");

  for (const std::string& broken :
       {http("207 Multi-Status", "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/book/a.vcf"),
        http("207 Multi-Status", ""), http("207 Multi-Status", "not xml at all")}) {
    book_at("/book/", broken);
    EXPECT_EQ(run(request), std::vector<std::string>{"!\tWork: the server's card list cannot be read"});
    EXPECT_EQ(files_of(book_dir()), files);
  }

  book_at("/book/", multistatus(""));
  EXPECT_EQ(run(request), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_TRUE(files_of(book_dir()).empty());
}

TEST_F(Scripted, ANewContactIsTheSevenLineCardSentWithIfNoneMatch) {
  book_at("/auth/book/", multistatus(""));
  EXPECT_EQ(run(line("N", "Work", w.server->url("/auth/book/"), "u", "", "Lee, Ann; Jr", "ann@example.org", "pw")),
            std::vector<std::string>{"+\tWork\t0"});
  std::vector<std::string> puts;
  for (const std::string& raw : w.server->requests())
    if (raw.rfind("PUT ", 0) == 0) puts.push_back(raw);
  ASSERT_EQ(puts.size(), 2u);
  std::string target = request_line(puts[1]);
  ASSERT_EQ(target.size(), std::string("PUT /auth/book/").size() + 36 + std::string(" HTTP/1.1").size()) << target;
  std::string uid = target.substr(15, 32);
  EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
  EXPECT_EQ(target.substr(47), ".vcf HTTP/1.1");
  for (const std::string& raw : puts) {
    EXPECT_EQ(body_of(raw), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                "\r\nFN:Lee\\, Ann\\; Jr\r\nN:Lee\\, Ann\\; Jr;;;;\r\n"
                                "EMAIL;TYPE=INTERNET:ann@example.org\r\nEND:VCARD\r\n");
    std::vector<std::string> fields = fields_of(raw);
    EXPECT_LT(field_at(fields, "Content-Type: text/vcard; charset=utf-8"), field_at(fields, "If-None-Match: *"));
    EXPECT_GE(field_at(fields, "Content-Type: text/vcard; charset=utf-8"), 0);
    EXPECT_EQ(field_at(fields, "If-Match"), -1);
    EXPECT_EQ(field_at(fields, "Depth"), -1);
  }
}

TEST_F(Scripted, AnEditIsSentWithIfMatchAndADeleteWithoutAKeyHasNone) {
  write_file(book_dir() + "/k%25201.vcf=%22t1%22.vcf",
             "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nFN:Old\r\n  Name\r\nitem1.EMAIL;TYPE=work:old@x\r\nEND:VCARD\r\n");
  book_at("/book/", multistatus(""));
  w.server->answer("PUT", "x", "/book/k%201.vcf", http("204 No Content", ""));
  std::vector<std::string> answers =
      run(line("E", "Work", w.server->url("/book/"), "u", "k%25201.vcf", "New", "new@x\x1fold@x", "pw"));
  EXPECT_EQ(answers, std::vector<std::string>{"+\tWork\t0"});
  std::vector<std::string> requests = w.server->requests();
  auto put = std::find_if(requests.begin(), requests.end(), [](const std::string& r) { return r.rfind("PUT", 0) == 0; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(request_line(*put), "PUT /book/k%201.vcf HTTP/1.1") << "the key decoded is the resource name";
  EXPECT_GE(field_at(fields_of(*put), "If-Match: \"t1\""), 0);
  EXPECT_EQ(field_at(fields_of(*put), "If-None-Match"), -1);
  EXPECT_EQ(body_of(*put),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nFN:New\r\nitem1.EMAIL;TYPE=work:new@x\r\nEND:VCARD\r\n");

  w.server->clear();
  EXPECT_EQ(run(line("D", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
            std::vector<std::string>{"!\tWork: the server answered 404"});
  requests = w.server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_line(requests[1]).substr(0, 13), "DELETE /book/");
  EXPECT_EQ(request_line(requests[1]).size(), std::string("DELETE /book/.vcf HTTP/1.1").size() + 32);
  EXPECT_EQ(field_at(fields_of(requests[1]), "If-Match"), -1);
  EXPECT_EQ(body_of(requests[1]), "");
}

TEST_F(Scripted, KindsAreWholeFields) {
  book_at("/book/", multistatus(""));
  struct Case {
    const char* kind;
    const char* answer;
  } cases[] = {
      {"S", "+\tWork\t0"},
      {"s", "!\tWork: that contact is no longer here: synchronize first"},
      {"SS", "!\tWork: that contact is no longer here: synchronize first"},
      {"DD", "!\tWork: that contact is no longer here: synchronize first"},
  };
  for (const Case& c : cases) {
    w.server->clear();
    EXPECT_EQ(run(line(c.kind, "Work", w.server->url("/book/"), "u", "nokey.vcf", "N", "n@x", "pw")),
              std::vector<std::string>{c.answer})
        << c.kind;
  }
}

TEST_F(Scripted, DiscoveryFollowsPrincipalAndHomeSetAndSaysWhyItStops) {
  const std::string elsewhere = "https://127.0.0.1:1/";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // "DEPTH PATH" -> multistatus responses
    const char* said;                                          // empty: the book is found
  } cases[] = {
      {"principal, then home set, then a relative book href",
       {{"0 /d1/", response("/d1/", "<d:current-user-principal><d:href>/d1/me/</d:href></d:current-user-principal>")},
        {"0 /d1/me/", response("/d1/me/", "<c:addressbook-home-set><d:href>home/</d:href></c:addressbook-home-set>")},
        {"1 /d1/home/", response("/d1/home/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                            response("/d1/home/cards/", kBookProps)},
        {"1 /d1/home/cards/", ""}},
       ""},
      {"a home set on another address",
       {{"0 /d2/", response("/d2/", "<c:addressbook-home-set><d:href>" + elsewhere +
                                        "h/</d:href></c:addressbook-home-set>")}},
       "the server pointed to another address"},
      {"no address book in the home",
       {{"0 /d3/", response("/d3/", "<d:resourcetype><d:collection/></d:resourcetype>")},
        {"1 /d3/", response("/d3/", "<d:resourcetype><d:collection/></d:resourcetype>")}},
       "no address book found at that address"},
      {"a book on another address",
       {{"0 /d4/", response("/d4/", "")}, {"1 /d4/", response(elsewhere + "b/", kBookProps)}},
       "the server pointed to another address"},
      {"no answer the address", {}, "the server answered 404"},
  };
  int n = 0;
  for (const Case& c : cases) {
    w.server->forget_answers();
    for (const auto& [where, responses] : c.answers) {
      std::string depth = where.substr(0, 1), path = where.substr(2);
      w.server->answer("PROPFIND", depth, path, multistatus(responses));
    }
    std::string address = w.server->url("/d" + std::to_string(++n) + "/");
    std::vector<std::string> expected = {*c.said ? std::string("!\tWork: ") + c.said : "+\tWork\t0"};
    EXPECT_EQ(run(line("S", "Work", address, "u", "", "", "", "pw")), expected) << c.name;
  }
}

TEST_F(Scripted, CancelAbortsTheStalledExchangeAndTheNextRequestRuns) {
  std::string request = line("S", "Work", w.server->url("/stall/"), "u", "", "", "", "pw");
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  for (int i = 0; i < 2000 && w.server->requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(w.server->requests().empty());
  mail_carddav_cancel();
  EXPECT_EQ(collect(), std::vector<std::string>{"!\tWork: Operation was aborted by an application callback"});
  std::vector<std::string> log = dav_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "dav: PROPFIND " + w.server->url("/stall/") + " -> 0");

  // The flag is cleared for the next request.
  book_at("/book/", multistatus(""));
  EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
            std::vector<std::string>{"+\tWork\t0"});
}

TEST_F(Scripted, CancelDuringTheCardDownloadsEndsTheRequestWithoutACount) {
  // A card the listing no longer names: the clean-up after the downloads
  // would delete it, but a cancelled sync must not get that far.
  write_file(book_dir() + "/z.vcf=%22old%22.vcf", "BEGIN:VCARD\r\nFN:Z\r\nEND:VCARD\r\n");
  std::string cards;
  for (const char* name : {"a", "b", "c"})
    cards += response(std::string("/stall/") + name + ".vcf", "<d:getetag>\"1\"</d:getetag>");
  book_at("/book/", multistatus(cards));
  book_at("/other/", multistatus(""));
  std::string request = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw") + "\n" +
                        line("S", "Home", w.server->url("/other/"), "u", "", "", "", "pw");
  std::size_t logged = dav_log().size();
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  auto downloading = [&] {
    std::vector<std::string> requests = w.server->requests();
    return !requests.empty() && requests.back().rfind("GET /stall/a.vcf ", 0) == 0;
  };
  for (int i = 0; i < 2000 && !downloading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(downloading());
  mail_carddav_cancel();

  EXPECT_EQ(collect(), std::vector<std::string>{"!\tWork: Operation was aborted by an application callback"})
      << "no line per later card, no count, and the next request line is not read";
  std::vector<std::string> log = dav_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "dav: GET " + w.server->url("/stall/a.vcf") + " -> 0");
  EXPECT_EQ(std::count_if(log.begin() + static_cast<long>(logged), log.end(), [](const std::string& l) { return l.rfind("dav: GET", 0) == 0; }), 1);
  EXPECT_EQ(files_of(book_dir()), std::vector<std::string>{"z.vcf=%22old%22.vcf"});
}

TEST_F(Scripted, ACardWhoseTagCannotBeReadKeepsItsFiles) {
  const std::string a = "a.vcf=%22t1%22.vcf", b = "b.vcf=%22t2%22.vcf";
  struct Case {
    const char* name;
    std::string etag;
  } cases[] = {
      {"a tag of 600 bytes", "\"" + std::string(598, 'e') + "\""},
      {"a tag with a control byte", "\"t\tnew\""},
  };
  for (const Case& c : cases) {
    write_file(book_dir() + "/" + a, "BEGIN:VCARD\r\nFN:A\r\nEMAIL:a@x\r\nEND:VCARD\r\n");
    write_file(book_dir() + "/" + b, "BEGIN:VCARD\r\nFN:B\r\nEMAIL:b@x\r\nEND:VCARD\r\n");
    w.server->clear();
    book_at("/book/", multistatus(response("/book/a.vcf", "<d:getetag>" + c.etag + "</d:getetag>") +
                                  response("/book/b.vcf", "<d:getetag>\"t2\"</d:getetag>")));
    EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
              std::vector<std::string>{"+\tWork\t0"})
        << c.name;
    EXPECT_EQ(files_of(book_dir()), (std::vector<std::string>{a, b})) << c.name;
    for (const std::string& raw : w.server->requests())
      EXPECT_NE(raw.rfind("GET ", 0), 0u) << c.name << ": the card is not fetched again";
  }
}

}  // namespace
