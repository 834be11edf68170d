// Exchanges checked byte for byte on a small scripted HTTPS server, for what
// the real CardDAV server (Radicale) will not show or produce: the exact
// request heads and bodies, ETag header forms, an unreadable 207 listing,
// an answer over the size limit, a redirect to http, a stalled answer (so
// that a cancel lands while a chosen exchange is under way), a listing that
// declares entities, and listings with dot-segment or repeated card hrefs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "books/carddav_shim.h"
#include "books/dav_world.h"
#include "quillheron/engine.h"
#include "security/world_test.h"
#include "support/test_host.h"
#include "support/patience.h"

namespace {

using namespace books_test;

const std::string kBookProps =
    "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>";

class Scripted : public security_test::WorldTest<ScriptedWorld, build_scripted> {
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
  {
    // The limit itself is allowed; one byte more fails the exchange.
    books_test::BigCards big_cards;
    Exchange at_limit = exchange("GET", w.server->url("/big/16777216"), -1, "", "", 0, "");
    EXPECT_EQ(at_limit.status, 200) << at_limit.error;
    EXPECT_EQ(at_limit.answer.size(), 16777216u);
    Exchange over = exchange("GET", w.server->url("/big/16777217"), -1, "", "", 0, "");
    EXPECT_EQ(over.status, 0);
    EXPECT_TRUE(over.answer_null);
    EXPECT_EQ(over.error, "Failed writing received data to disk/application");
  }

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
  // The discovery before it was refused once for the login: the PUT carries it at once.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_GE(field_at(fields_of(puts[0]), "Authorization: Basic "), 0);
  std::string target = request_line(puts[0]);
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

std::vector<std::string> request_lines(const std::vector<std::string>& requests, const std::string& method) {
  std::vector<std::string> out;
  for (const std::string& raw : requests)
    if (raw.rfind(method + " ", 0) == 0) out.push_back(request_line(raw));
  return out;
}

TEST_F(Scripted, CancelAbortsTheStalledExchangeAndTheNextRequestRuns) {
  std::string request = line("S", "Work", w.server->url("/stall/"), "u", "", "", "", "pw");
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  test_support::wait_until([&] { return !w.server->requests().empty(); });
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
    cards += response(std::string("/book/stall/") + name + ".vcf", "<d:getetag>\"1\"</d:getetag>");
  book_at("/book/", multistatus(cards));
  book_at("/other/", multistatus(""));
  std::string request = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw") + "\n" +
                        line("S", "Home", w.server->url("/other/"), "u", "", "", "", "pw");
  std::size_t logged = dav_log().size();
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  auto downloading = [&] {
    std::vector<std::string> requests = w.server->requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& raw) { return raw.rfind("GET /book/stall/a.vcf ", 0) == 0; });
  };
  test_support::wait_until(downloading);
  ASSERT_TRUE(downloading());
  mail_carddav_cancel();

  EXPECT_EQ(collect(), (std::vector<std::string>{"!\tWork: Operation was aborted by an application callback",
                                                 "!\tHome: not done: the request was cancelled"}))
      << "no line per later card, no count, and the next request line is answered, not carried out";
  for (const std::string& raw : w.server->requests()) EXPECT_NE(raw.rfind("PROPFIND /other/", 0), 0u);
  // The downloads under way side by side (as many as are begun at once, up
  // to all three) are each ended and logged, in listing order.
  std::vector<std::string> log = dav_log(), gets;
  std::copy_if(log.begin() + static_cast<long>(logged), log.end(), std::back_inserter(gets),
               [](const std::string& l) { return l.rfind("dav: GET", 0) == 0; });
  std::vector<std::string> expected_gets;
  const char* const names[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < std::min<std::size_t>(carddav_shim::kInFlight, 3); ++i)
    expected_gets.push_back("dav: GET " + w.server->url(std::string("/book/stall/") + names[i] + ".vcf") + " -> 0");
  EXPECT_EQ(gets, expected_gets);
  // A download begun may end before it reached the server; none begins
  // after the cancel.
  EXPECT_LE(request_lines(w.server->requests(), "GET").size(), 3u);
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

// The request lines other than discovery's and listings' PROPFINDs.
std::vector<std::string> past_discovery(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const std::string& raw : requests)
    if (raw.rfind("PROPFIND ", 0) != 0) out.push_back(request_line(raw));
  return out;
}

const std::string kCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann@x\r\nEND:VCARD\r\n";

TEST_F(Scripted, EachLineAfterACancelledOneIsAnsweredAndNotCarriedOut) {
  // The cancel has to land while the first line's exchange is under way:
  // only a scripted server holds an answer back until the test cancels.
  const std::string card = "k.vcf=%22t%22.vcf";
  write_file(book_dir() + "/" + card, kCard);
  book_at("/book/", multistatus(response("/book/k.vcf", "<d:getetag>\"t\"</d:getetag>")));
  w.server->answer("DELETE", "x", "/book/k.vcf", http("204 No Content", ""));
  const std::string book = w.server->url("/book/");
  const std::string not_done = ": not done: the request was cancelled";
  struct Later {
    std::string line, answer;
  } later[] = {
      {line("N", "Work", book, "u", "", "New", "new@x", "pw"), "!\tWork" + not_done},
      {line("E", "Work", book, "u", "k.vcf", "Edited", "e@x", "pw"), "!\tWork" + not_done},
      {line("D", "Work", book, "u", "k.vcf", "", "", "pw"), "!\tWork" + not_done},
      {line("S", "Home", book, "u", "", "", "", "pw"), "!\tHome" + not_done},
      {"S\tWork\t" + book, "!\tan address book of the wrong shape"},
  };
  std::string request = line("S", "Work", w.server->url("/stall/"), "u", "", "", "", "pw");
  std::vector<std::string> expected = {"!\tWork: Operation was aborted by an application callback"};
  for (const Later& l : later) {
    request += "\n" + l.line;
    expected.push_back(l.answer);
  }
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  test_support::wait_until([&] { return !w.server->requests().empty(); });
  ASSERT_FALSE(w.server->requests().empty());
  mail_carddav_cancel();

  EXPECT_EQ(collect(), expected);
  std::vector<std::string> requests = w.server->requests();
  ASSERT_EQ(requests.size(), 1u) << "nothing is sent after the stalled exchange";
  EXPECT_EQ(request_line(requests[0]), "PROPFIND /stall/ HTTP/1.1");
  EXPECT_EQ(files_of(book_dir()), std::vector<std::string>{card});
}

TEST_F(Scripted, AListingThatDeclaresEntitiesIsRefusedAndChangesNoCard) {
  // Radicale never sends a DTD; the expansion to gigabytes is measured on
  // the parser alone (texts test), this shows what the sync makes of it.
  const std::string old_file = "old.vcf=%22t%22.vcf";
  write_file(book_dir() + "/" + old_file, kCard);
  w.server->answer("GET", "x", "/book/a.vcf", http("200 OK", kCard));
  struct Case {
    const char* name;
    std::string doctype;
  } cases[] = {
      {"entities", "<!DOCTYPE d:multistatus [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"},
      {"an external subset", "<!DOCTYPE d:multistatus SYSTEM \"multistatus.dtd\">"},
  };
  for (const Case& c : cases) {
    w.server->clear();
    book_at("/book/", http("207 Multi-Status",
                           "<?xml version=\"1.0\"?>" + c.doctype + "<d:multistatus xmlns:d=\"DAV:\">" +
                               response("/book/a.vcf", "<d:getetag>\"&b;\"</d:getetag>") +
                               response("/book/b.vcf", "<d:getetag>\"b\"</d:getetag>") + "</d:multistatus>",
                           "Content-Type: application/xml; charset=utf-8\r\n"));
    EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
              std::vector<std::string>{"!\tWork: the server's card list cannot be read"})
        << c.name;
    EXPECT_EQ(files_of(book_dir()), std::vector<std::string>{old_file}) << c.name;
    EXPECT_TRUE(request_lines(w.server->requests(), "GET").empty()) << c.name;
  }
}

TEST_F(Scripted, DotSegmentHrefsAreNoCardsAndNeverAddressTheServerRoot) {
  // Radicale lists no such hrefs; libcurl would send ".." and "." as the
  // parent or the collection itself.
  std::string cards;
  for (const char* href : {"/book/.", "/book/..", "/book/../", "./", ".."})
    cards += response(href, "<d:getetag>\"d\"</d:getetag>");
  book_at("/book/", multistatus(cards + response("/book/real.vcf", "<d:getetag>\"r\"</d:getetag>")));
  for (const char* path : {"/", "/book/", "/book/real.vcf"}) w.server->answer("GET", "x", path, http("200 OK", kCard));
  const std::string sync = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw");
  const std::vector<std::string> real = {"real.vcf=%22r%22.vcf"};
  struct Round {
    const char* answer;
    std::vector<std::string> gets;
  } rounds[] = {{"+\tWork\t1", {"GET /book/real.vcf HTTP/1.1"}}, {"+\tWork\t0", {}}};
  for (const Round& r : rounds) {
    w.server->clear();
    EXPECT_EQ(run(sync), std::vector<std::string>{r.answer});
    EXPECT_EQ(files_of(book_dir()), real);
    EXPECT_EQ(request_lines(w.server->requests(), "GET"), r.gets);
  }

  // Files an older sync left under such names: changing them sends nothing,
  // and the next sync removes them.
  struct Case {
    const char* kind;
    const char* key;
  } cases[] = {{"D", ".."}, {"D", "."}, {"E", ".."}};
  for (const Case& c : cases) {
    write_file(book_dir() + "/" + c.key + "=%22d%22.vcf", kCard);
    w.server->clear();
    EXPECT_EQ(run(line(c.kind, "Work", w.server->url("/book/"), "u", c.key, "N", "n@x", "pw")),
              std::vector<std::string>{"!\tWork: that contact is no longer here: synchronize first"})
        << c.kind << " " << c.key;
    for (const std::string& raw : w.server->requests())
      EXPECT_EQ(raw.rfind("PROPFIND ", 0), 0u) << c.kind << " " << c.key << ": " << request_line(raw);
  }
  EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_EQ(files_of(book_dir()), real);
}

TEST_F(Scripted, TheFirstResponseOfACardKeyCountsAndEachCardIsFetchedOnce) {
  // Radicale lists each card once; a scripted listing repeats them.
  constexpr int kRepeats = 200;
  std::string cards = response("/book/a.vcf", "<d:getetag>\"1\"</d:getetag>") +
                      response("/book/other/a.vcf", "<d:getetag>\"2\"</d:getetag>");
  for (int i = 0; i < kRepeats; ++i) cards += response("/book/b.vcf", "<d:getetag>\"3\"</d:getetag>");
  // One card, its unreserved "A" escaped the second time.
  cards += response("/book/cA.vcf", "<d:getetag>\"4\"</d:getetag>") +
           response("/book/c%41.vcf", "<d:getetag>\"4\"</d:getetag>");
  w.server->answer("GET", "x", "/book/cA.vcf", http("200 OK", kCard));
  w.server->answer("GET", "x", "/book/c%41.vcf", http("200 OK", kCard));
  book_at("/book/", multistatus(cards));
  w.server->answer("GET", "x", "/book/a.vcf", http("200 OK", kCard));
  w.server->answer("GET", "x", "/book/other/a.vcf", http("200 OK", "BEGIN:VCARD\r\nFN:Other\r\nEND:VCARD\r\n"));
  w.server->answer("GET", "x", "/book/b.vcf", http("200 OK", kCard));
  const std::vector<std::string> files = {"a.vcf=%221%22.vcf", "b.vcf=%223%22.vcf", "cA.vcf=%224%22.vcf"};
  struct Round {
    const char* answer;
    std::vector<std::string> gets;
  } rounds[] = {
      {"+\tWork\t3", {"GET /book/a.vcf HTTP/1.1", "GET /book/b.vcf HTTP/1.1", "GET /book/cA.vcf HTTP/1.1"}},
      {"+\tWork\t0", {}},
  };
  for (const Round& r : rounds) {
    w.server->clear();
    EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
              std::vector<std::string>{r.answer});
    EXPECT_EQ(files_of(book_dir()), files);
    // Downloads run side by side: the server may take them in any order.
    std::vector<std::string> gets = request_lines(w.server->requests(), "GET");
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, r.gets) << "one GET per card, the first href of a key";
    EXPECT_EQ(read_file(book_dir() + "/" + files[0]), kCard);
  }
}

TEST_F(Scripted, ACardThatCannotBeStoredFailsAloneAndTheSyncGoesOn) {
  // Radicale's tags are short; only a scripted server gives one so long
  // that no file name can hold it.
  const std::string old_a = "a.vcf=%22old%22.vcf";
  write_file(book_dir() + "/" + old_a, kCard);
  write_file(book_dir() + "/gone.vcf=%22g%22.vcf", kCard);
  book_at("/book/", multistatus(response("/book/a.vcf", "<d:getetag>\"" + std::string(300, 'e') + "\"</d:getetag>") +
                                response("/book/b.vcf", "<d:getetag>\"b\"</d:getetag>")));
  for (const char* path : {"/book/a.vcf", "/book/b.vcf"}) w.server->answer("GET", "x", path, http("200 OK", kCard));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
              (std::vector<std::string>{"!\tWork: cannot write in the address book: /book/a.vcf",
                                        round == 0 ? "+\tWork\t1" : "+\tWork\t0"}));
    EXPECT_EQ(files_of(book_dir()), (std::vector<std::string>{old_a, "b.vcf=%22b%22.vcf"}))
        << "the card keeps its old file, the next card arrives, the vanished one goes";
  }
}

TEST_F(Scripted, ALongNameStoredUnderAShortKeyKeepsItWhenItsTagCannotBeRead) {
  // The name fits a file name with a short tag, not with this one; Radicale
  // makes no tags this long.
  const std::string name = std::string(200, 'n') + ".vcf", href = "/book/" + name;
  w.server->answer("GET", "x", href, http("200 OK", kCard));
  const std::string sync = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw");
  book_at("/book/", multistatus(response(href, "<d:getetag>\"" + std::string(60, 'e') + "\"</d:getetag>")));
  ASSERT_EQ(run(sync), std::vector<std::string>{"+\tWork\t1"});
  std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 2u) << "the card and its href";
  for (const std::string& f : files) EXPECT_LE(f.size(), 255u) << f;
  EXPECT_EQ(read_file(book_dir() + "/" + files[0]), href);

  w.server->clear();
  book_at("/book/", multistatus(response(href, "<d:getetag>\"t\tx\"</d:getetag>")));
  EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_EQ(files_of(book_dir()), files);
  EXPECT_TRUE(request_lines(w.server->requests(), "GET").empty());
}

// Radicale does not show which requests came without a login; this server
// keeps every request whole. It asks for Basic under /auth/.
TEST_F(Scripted, AfterTheFirst401OfARequestItsExchangesSendTheLoginAtOnce) {
  std::string cards;
  for (const char* name : {"a", "b", "c", "d"}) {
    std::string href = std::string("/auth/book/") + name + ".vcf";
    cards += response(href, std::string("<d:getetag>\"") + name + "\"</d:getetag>");
    w.server->answer("GET", "x", href, http("200 OK", kCard));
  }
  book_at("/auth/book/", multistatus(cards));
  const std::string sync = line("S", "Work", w.server->url("/auth/book/"), "u", "", "", "", "pw");
  auto without_login = [&] {
    std::vector<std::string> out;
    for (const std::string& raw : w.server->requests())
      if (field_at(fields_of(raw), "Authorization: ") < 0) out.push_back(request_line(raw));
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first sync" : "a later request learns again");
    std::filesystem::remove_all(book_dir());
    w.server->clear();
    EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t4"});
    EXPECT_EQ(files_of(book_dir()).size(), 4u);
    EXPECT_EQ(without_login(), std::vector<std::string>{"PROPFIND /auth/book/ HTTP/1.1"})
        << "only the first exchange waits to be asked";
    EXPECT_EQ(w.server->requests().size(), 7u) << "the refused one, then discovery, listing and four cards";
  }
  // Where no login is asked for, none is sent.
  w.server->clear();
  std::filesystem::remove_all(book_dir());
  book_at("/book/", multistatus(response("/book/a.vcf", "<d:getetag>\"a\"</d:getetag>")));
  w.server->answer("GET", "x", "/book/a.vcf", http("200 OK", kCard));
  EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
            std::vector<std::string>{"+\tWork\t1"});
  EXPECT_EQ(without_login().size(), w.server->requests().size());
}

// Radicale and Cyrus list only hrefs below the collection and never a raw
// "#" or "?"; a scripted listing shows what the engine makes of the rest.
TEST_F(Scripted, HrefsOutsideTheCollectionAreNoCardsAndNoRequestReachesIt) {
  const std::string elsewhere = "https://127.0.0.1:1/book/x.vcf";
  const std::vector<std::string> outside = {"/book/#x",         "/book/#" + std::string(250, 'd'),
                                            "/book/?x",         "/book/real.vcf?x",
                                            "/other/x.vcf",     "/book/sub/../../x.vcf",
                                            "/book/%2e%2E/x.vcf", "/book//x.vcf",
                                            "/bookish/x.vcf",   "/book/..%2Fother%2Fx.vcf",
                                            "/book/sub%2f..%2f..%2fx.vcf", "/book/a%00b.vcf",
                                            "/book/a%0Ab.vcf",  "/book/a%7fb.vcf"};
  std::string cards;
  std::vector<std::string> said;
  for (const std::string& href : outside) {
    cards += response(href, "<d:getetag>\"o\"</d:getetag>");
    said.push_back("!\tWork: the server listed a card outside the address book: " + href);
  }
  cards += response(elsewhere, "<d:getetag>\"o\"</d:getetag>");
  said.push_back("!\tWork: the server pointed to another address: " + elsewhere);
  // Past the parser's cap an href cannot be read at all: named by its start.
  const std::string very_long = "/other/" + std::string(4000, 'l') + ".vcf";
  cards += response(very_long, "<d:getetag>\"o\"</d:getetag>");
  said.push_back("!\tWork: the server listed a card whose address cannot be used: " + very_long.substr(0, 200) + "...");
  cards += response("/book/sub/deeper.vcf", "<d:getetag>\"s\"</d:getetag>") +
           response("/book/real.vcf", "<d:getetag>\"r\"</d:getetag>");
  book_at("/book/", multistatus(cards));
  for (const char* path : {"/book/", "/", "/x.vcf", "/other/x.vcf", "/book/real.vcf", "/book/sub/deeper.vcf"})
    w.server->answer("GET", "x", path, http("200 OK", kCard));
  // What an older sync stored for such hrefs goes.
  write_file(book_dir() + "/%23x=%22o%22.vcf", kCard);
  const std::vector<std::string> cards_stored = {"deeper.vcf=%22s%22.vcf", "real.vcf=%22r%22.vcf"};

  std::vector<std::string> first = said, second = said;
  first.push_back("+\tWork\t2");
  second.push_back("+\tWork\t0");
  struct Round {
    std::vector<std::string> answers, gets;
  } rounds[] = {{first, {"GET /book/real.vcf HTTP/1.1", "GET /book/sub/deeper.vcf HTTP/1.1"}}, {second, {}}};
  for (const Round& r : rounds) {
    w.server->clear();
    EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")), r.answers);
    // Cards are fetched side by side, so they reach the server in any order.
    std::vector<std::string> gets = request_lines(w.server->requests(), "GET");
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, r.gets);
    EXPECT_EQ(files_of(book_dir()), cards_stored);
  }
}

// Downloads run side by side, yet every line of a sync keeps its card's
// place in the listing, those of hrefs that are never fetched among them.
TEST_F(Scripted, LinesOfCardsOutsideTheCollectionKeepTheirPlaceAmongTheDownloads) {
  const std::vector<std::string> listed = {"/book/a.vcf", "/other/b.vcf", "/book/c.vcf", "/book/d.vcf",
                                           "/book/#e",    "/book/f.vcf"};
  std::string cards;
  std::vector<std::string> said;
  for (const std::string& href : listed) {
    cards += response(href, "<d:getetag>\"t\"</d:getetag>");
    bool fetched = href.find('#') == std::string::npos && href.rfind("/book/", 0) == 0;
    if (!fetched) said.push_back("!\tWork: the server listed a card outside the address book: " + href);
    // Every other download is refused, so that its line comes between others.
    else if (href == "/book/a.vcf" || href == "/book/d.vcf") said.push_back("!\tWork: the server answered 404: " + href);
    else w.server->answer("GET", "x", href, http("200 OK", kCard));
  }
  said.push_back("+\tWork\t2");
  book_at("/book/", multistatus(cards));
  EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")), said);
  std::vector<std::string> gets = request_lines(w.server->requests(), "GET");
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, (std::vector<std::string>{"GET /book/a.vcf HTTP/1.1", "GET /book/c.vcf HTTP/1.1",
                                            "GET /book/d.vcf HTTP/1.1", "GET /book/f.vcf HTTP/1.1"}));
  EXPECT_EQ(files_of(book_dir()), (std::vector<std::string>{"c.vcf=%22t%22.vcf", "f.vcf=%22t%22.vcf"}));
}

// The resource name of a key is escaped into one segment of the collection.
TEST_F(Scripted, ACardUrlBuiltFromAKeyStaysOneSegmentInsideTheCollection) {
  book_at("/book/", multistatus(""));
  struct Case {
    const char* kind;
    const char* key;
    const char* sent;  // the request line, empty: nothing but discovery
  } cases[] = {
      {"D", "%23x", "DELETE /book/%23x HTTP/1.1"},
      {"E", "%23x", "PUT /book/%23x HTTP/1.1"},
      {"D", "%3Fx", "DELETE /book/%3Fx HTTP/1.1"},
      {"D", "a%2Fb.vcf", "DELETE /book/a%2Fb.vcf HTTP/1.1"},
      {"D", "a%20b%25zz.vcf", "DELETE /book/a%20b%25zz.vcf HTTP/1.1"},
      {"D", "%2E%2E", ""},
      // The name's own escapes stay; a server decoding "%2F" before dot
      // segments would delete another book's card.
      {"D", "..%252Fother%252Fx.vcf", ""},
      {"E", "..%252F..%252Fx.vcf", ""},
      // A name listed with an escaped control byte: "%00" would reach the
      // server as a NUL.
      {"D", "a%2500b.vcf", ""},
      {"E", "a%250Db.vcf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key);
    std::filesystem::remove_all(book_dir());
    write_file(book_dir() + "/" + c.key + "=%22t%22.vcf", kCard);
    w.server->clear();
    std::vector<std::string> answers = run(line(c.kind, "Work", w.server->url("/book/"), "u", c.key, "N", "n@x", "pw"));
    std::vector<std::string> sent = past_discovery(w.server->requests());
    if (*c.sent == '\0') {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(answers, std::vector<std::string>{"!\tWork: that contact is no longer here: synchronize first"});
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    }
  }
}

// A stored href names where a long-named card lies; it is used only inside
// the collection, whatever the file holds.
TEST_F(Scripted, AStoredHrefOutsideTheCollectionIsNeverRequested) {
  const std::string name = std::string(300, 'n') + ".vcf";
  const std::string key = mail_carddav::short_key(name);
  ASSERT_TRUE(mail_carddav::shortened(key));
  book_at("/book/", multistatus(""));
  struct Case {
    std::string href;
    bool sent;  // false: refused before any request
  } cases[] = {
      {"/", false},
      {"/other-user/book/x.vcf", false},
      {"//evil.example/x.vcf", false},
      {"/book/", false},
      {"/book/#x", false},
      {"/book/../x.vcf", false},
      {"https://127.0.0.1:1/book/x.vcf", false},
      {"/book/..%2Fother-user%2Fbook%2Fx.vcf", false},
      // The URL goes to libcurl as a C string: past a NUL nothing is sent.
      {std::string("/book/\0x.vcf", 12), false},
      {std::string("/book/sub\0/x.vcf", 16), false},
      {"/book/x.vcf\r\nX-Evil: 1", false},
      {"/book/" + name, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    std::filesystem::remove_all(book_dir());
    write_file(book_dir() + "/" + key + "=%22t%22.vcf", kCard);
    write_file(book_dir() + "/" + mail_carddav::href_file(key), c.href);
    w.server->clear();
    std::vector<std::string> answers = run(line("D", "Work", w.server->url("/book/"), "u", key, "", "", "pw"));
    std::vector<std::string> sent = past_discovery(w.server->requests());
    if (!c.sent) {
      EXPECT_TRUE(sent.empty()) << sent.front();
      EXPECT_EQ(answers, std::vector<std::string>{"!\tWork: that contact is no longer here: synchronize first"});
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"DELETE /book/" + name + " HTTP/1.1"});
    }
  }
}

// Radicale and Cyrus keep a card where it is; a scripted listing moves one.
TEST_F(Scripted, ALongNamedCardListedElsewhereInTheCollectionIsDeletedWhereItNowLies) {
  const std::string name = std::string(200, 'n') + ".vcf";
  const std::string tag = "<d:getetag>\"" + std::string(60, 'e') + "\"</d:getetag>";
  const std::string sync = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw");
  book_at("/book/", multistatus(response("/book/" + name, tag)));
  w.server->answer("GET", "x", "/book/" + name, http("200 OK", kCard));
  ASSERT_EQ(run(sync), std::vector<std::string>{"+\tWork\t1"});
  const std::string key = mail_carddav::short_key(name);
  ASSERT_TRUE(std::filesystem::exists(book_dir() + "/" + mail_carddav::href_file(key)));

  struct Case {
    const char* how;
    std::string href, tag;
  } cases[] = {
      {"the same tag", "/book/moved/" + name, tag},
      {"a tag that cannot be read", "/book/again/" + name, "<d:getetag>\"t\tx\"</d:getetag>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    book_at("/book/", multistatus(response(c.href, c.tag)));
    ASSERT_EQ(run(sync), std::vector<std::string>{"+\tWork\t0"});
    w.server->clear();
    run(line("D", "Work", w.server->url("/book/"), "u", key, "", "", "pw"));
    EXPECT_EQ(request_lines(w.server->requests(), "DELETE"),
              std::vector<std::string>{"DELETE " + c.href + " HTTP/1.1"});
  }
}

// Cyrus gives an anonymous request an unauthenticated principal (see the
// servers test); only a scripted server keeps doing so once the login came,
// and shows which requests carried it.
TEST_F(Scripted, AnUnauthenticatedPrincipalBringsTheLoginOnceWhenThereIsOne) {
  const std::string anonymous =
      response("/anon/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>");
  w.server->answer("PROPFIND", "0", "/anon/", multistatus(anonymous));
  w.server->answer("PROPFIND", "1", "/anon/", multistatus(anonymous));
  struct Case {
    const char* user;
    std::vector<std::string> sent;  // request line, then "+" when it carried the login
  } cases[] = {
      {"u", {"PROPFIND /anon/ HTTP/1.1", "PROPFIND /anon/ HTTP/1.1+", "PROPFIND /anon/ HTTP/1.1+"}},
      {"", {"PROPFIND /anon/ HTTP/1.1", "PROPFIND /anon/ HTTP/1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("user \"") + c.user + "\"");
    w.server->clear();
    EXPECT_EQ(run(line("S", "Work", w.server->url("/anon/"), c.user, "", "", "", "pw")),
              std::vector<std::string>{"!\tWork: no address book found at that address"});
    std::vector<std::string> sent;
    for (const std::string& raw : w.server->requests())
      sent.push_back(request_line(raw) + (field_at(fields_of(raw), "Authorization: Basic ") >= 0 ? "+" : ""));
    EXPECT_EQ(sent, c.sent);
  }
}

// Radicale and Cyrus do not redirect card requests: only a scripted server
// shows where one would take the login, a card's content or a new vCard.
TEST_F(Scripted, ACardRequestFollowsNoRedirectOutOfItsBook) {
  const std::string away = "the server redirected the card outside the address book: ";
  const std::string other_port = "https://127.0.0.1:1/book/";
  auto moved = [](const char* status, const std::string& to) { return http(status, "", "Location: " + to + "\r\n"); };
  write_file(book_dir() + "/k.vcf=%22t%22.vcf", kCard);
  book_at("/book/", multistatus(response("/book/k.vcf", "<d:getetag>\"t\"</d:getetag>") +
                                response("/book/a.vcf", "<d:getetag>\"a\"</d:getetag>") +
                                response("/book/b.vcf", "<d:getetag>\"b\"</d:getetag>") +
                                response("/book/c.vcf", "<d:getetag>\"c\"</d:getetag>") +
                                response("/book/d.vcf", "<d:getetag>\"d\"</d:getetag>")));
  w.server->answer("GET", "x", "/book/a.vcf", moved("302 Found", "/elsewhere/secret.vcf"));
  w.server->answer("GET", "x", "/book/b.vcf", moved("307 Temporary Redirect", other_port + "b.vcf"));
  w.server->answer("GET", "x", "/book/c.vcf", moved("301 Moved Permanently", "/book/moved/c.vcf"));
  w.server->answer("GET", "x", "/book/d.vcf", moved("302 Found", "/book/../victim/d.vcf"));
  for (const char* path : {"/elsewhere/secret.vcf", "/book/moved/c.vcf", "/victim/d.vcf", "/victim/k.vcf"})
    w.server->answer("GET", "x", path, http("200 OK", "BEGIN:VCARD\r\nFN:Secret\r\nEMAIL:s@x\r\nEND:VCARD\r\n"));
  const std::string book = w.server->url("/book/");

  // A sync: each card sent away gets its line; one moved within the book is
  // fetched where it went, and every exchange is logged.
  std::size_t logged = dav_log().size();
  EXPECT_EQ(run(line("S", "Work", book, "u", "", "", "", "pw")),
            (std::vector<std::string>{"!\tWork: " + away + "/book/a.vcf", "!\tWork: " + away + "/book/b.vcf",
                                      "!\tWork: " + away + "/book/d.vcf", "+\tWork\t1"}));
  std::vector<std::string> gets = request_lines(w.server->requests(), "GET");
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, (std::vector<std::string>{"GET /book/a.vcf HTTP/1.1", "GET /book/b.vcf HTTP/1.1",
                                            "GET /book/c.vcf HTTP/1.1", "GET /book/d.vcf HTTP/1.1",
                                            "GET /book/moved/c.vcf HTTP/1.1"}));
  EXPECT_EQ(files_of(book_dir()), (std::vector<std::string>{"c.vcf=%22c%22.vcf", "k.vcf=%22t%22.vcf"}));
  std::vector<std::string> log = dav_log();
  log.erase(log.begin(), log.begin() + static_cast<long>(logged));
  for (const auto& [path, status] : {std::pair<const char*, int>{"/book/c.vcf", 301}, {"/book/moved/c.vcf", 200},
                                     {"/book/a.vcf", 302}, {"/book/b.vcf", 307}}) {
    std::string wanted = "dav: GET " + w.server->url(path) + " -> " + std::to_string(status);
    EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted;
  }

  // An edit and a delete sent elsewhere by the server go no further.
  struct Case {
    const char* kind;
    const char* method;
    std::string answer;
  } cases[] = {
      {"E", "PUT", moved("307 Temporary Redirect", "/victim/k.vcf")},
      {"E", "PUT", moved("308 Permanent Redirect", other_port + "k.vcf")},
      {"D", "DELETE", moved("307 Temporary Redirect", "/victim/k.vcf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.answer.substr(0, 30));
    w.server->clear();
    w.server->answer(c.method, "x", "/book/k.vcf", c.answer);
    EXPECT_EQ(run(line(c.kind, "Work", book, "u", "k.vcf", "N", "n@x", "pw")),
              std::vector<std::string>{"!\tWork: " + away + book + "k.vcf"});
    EXPECT_EQ(past_discovery(w.server->requests()),
              std::vector<std::string>{std::string(c.method) + " /book/k.vcf HTTP/1.1"});
  }
}

// Radicale does not redirect; a scripted server sends discovery's first
// request on, as servers do from /.well-known/carddav.
TEST_F(Scripted, EachExchangeOfARedirectedDiscoveryIsLoggedAndTheLoginStaysOnItsServer) {
  const std::string origin = w.server->url("");
  const std::string port = origin.substr(origin.rfind(':') + 1);
  w.server->answer("PROPFIND", "0", "/.well-known/carddav", http("301 Moved Permanently", "", "Location: /auth/p/\r\n"));
  w.server->answer("PROPFIND", "0", "/auth/p/",
                   multistatus(response("/auth/p/", "<c:addressbook-home-set><d:href>/auth/home/</d:href>"
                                                    "</c:addressbook-home-set>")));
  w.server->answer("PROPFIND", "1", "/auth/home/", multistatus(response("/auth/home/book/", kBookProps)));
  w.server->answer("PROPFIND", "1", "/auth/home/book/", multistatus(""));
  std::size_t logged = dav_log().size();
  EXPECT_EQ(run(line("S", "Work", w.server->url("/.well-known/carddav"), "u", "", "", "", "pw")),
            std::vector<std::string>{"+\tWork\t0"});
  std::vector<std::string> log = dav_log();
  log.erase(log.begin(), log.begin() + static_cast<long>(logged));
  std::vector<std::string> propfinds;
  for (const std::string& l : log)
    if (l.find("/.well-known/") != std::string::npos || l.find("/auth/p/") != std::string::npos) propfinds.push_back(l);
  // The first request to /auth/p/ waited to be asked for the login.
  EXPECT_EQ(propfinds, (std::vector<std::string>{"dav: PROPFIND " + w.server->url("/.well-known/carddav") + " -> 301",
                                                 "dav: PROPFIND " + w.server->url("/auth/p/") + " -> 207"}));

  // Sent on to another host name of the same server: the login does not follow.
  w.server->clear();
  w.server->answer("PROPFIND", "0", "/.well-known/carddav",
                   http("301 Moved Permanently", "", "Location: https://localhost:" + port + "/auth/p/\r\n"));
  logged = dav_log().size();
  EXPECT_EQ(run(line("S", "Work", w.server->url("/.well-known/carddav"), "u", "", "", "", "pw")),
            std::vector<std::string>{"!\tWork: the server refused the login (401)"});
  for (const std::string& raw : w.server->requests())
    EXPECT_EQ(field_at(fields_of(raw), "Authorization"), -1) << request_line(raw);
  log = dav_log();
  log.erase(log.begin(), log.begin() + static_cast<long>(logged));
  EXPECT_EQ(log, (std::vector<std::string>{"dav: PROPFIND " + w.server->url("/.well-known/carddav") + " -> 301",
                                           "dav: PROPFIND https://localhost:" + port + "/auth/p/ -> 401"}));
}

// A scripted server sends the address the user gave on to the book itself,
// as servers do for an old or shortened address; Radicale does not redirect.
TEST_F(Scripted, ABookReachedThroughARedirectIsListedWhereItLies) {
  const std::string origin = w.server->url("");
  const std::string port = origin.substr(origin.rfind(':') + 1);
  for (const char* depth : {"0", "1"})
    w.server->answer("PROPFIND", depth, "/old", http("301 Moved Permanently", "", "Location: /new/book/\r\n"));
  book_at("/new/book/", multistatus(response("/new/book/", kBookProps) +
                                    response("/new/book/a.vcf", "<d:getetag>\"a\"</d:getetag>")));
  w.server->answer("GET", "x", "/new/book/a.vcf", http("200 OK", kCard));
  EXPECT_EQ(run(line("S", "Work", w.server->url("/old"), "u", "", "", "", "pw")),
            std::vector<std::string>{"+\tWork\t1"});
  EXPECT_EQ(files_of(book_dir()), std::vector<std::string>{"a.vcf=%22a%22.vcf"});

  // On another host name the login would not have gone with it: that book
  // is not taken.
  w.server->clear();
  for (const char* depth : {"0", "1"})
    w.server->answer("PROPFIND", depth, "/old",
                     http("301 Moved Permanently", "", "Location: https://localhost:" + port + "/new/book/\r\n"));
  EXPECT_EQ(run(line("S", "Work", w.server->url("/old"), "u", "", "", "", "pw")),
            std::vector<std::string>{"!\tWork: the server pointed to another address"});
  EXPECT_EQ(files_of(book_dir()), std::vector<std::string>{"a.vcf=%22a%22.vcf"});
  EXPECT_TRUE(request_lines(w.server->requests(), "GET").empty());
}

// Radicale does not redirect; a scripted server gives each form a Location
// may take. Each is judged where libcurl resolves it, as the server would.
TEST_F(Scripted, ARedirectIsJudgedByWhereItLeadsAndALoopInsideTheBookIsNotCalledOutside) {
  const std::string away = "the server redirected the card outside the address book: ";
  const std::string origin = w.server->url("");
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    const char* card;
    std::string location;
    const char* said;  // empty: followed and stored
  } cases[] = {
      {"rel", "rel2.vcf", ""},
      {"dots", "../book/dots2.vcf", ""},
      {"user", "https://evil:bad@127.0.0.1:" + port + "/book/user2.vcf", ""},
      {"case", "HTTPS://127.0.0.1:" + port + "/book/case2.vcf", ""},
      {"esc", "%2e%2e/victim/esc.vcf", "away"},
      {"slash", "/book/..%2Fvictim%2Fslash.vcf", "away"},
      {"plain", "http://127.0.0.1:" + port + "/book/plain2.vcf", "away"},
      // It would come back into the book from there.
      {"back", "/other/back.vcf", "away"},
      // Every hop stays in the book: not sent away, only never settled.
      {"loop", "/book/loop2.vcf", "the server answered 302: "},
  };
  std::string cards;
  std::vector<std::string> said, stored;
  for (const Case& c : cases) {
    std::string href = std::string("/book/") + c.card + ".vcf";
    cards += response(href, "<d:getetag>\"t\"</d:getetag>");
    w.server->answer("GET", "x", href, http("302 Found", "", "Location: " + c.location + "\r\n"));
    w.server->answer("GET", "x", std::string("/book/") + c.card + "2.vcf", http("200 OK", kCard));
    if (std::string(c.said) == "away") said.push_back("!\tWork: " + away + href);
    else if (*c.said != '\0') said.push_back("!\tWork: " + std::string(c.said) + href);
    else stored.push_back(std::string(c.card) + ".vcf=%22t%22.vcf");
  }
  w.server->answer("GET", "x", "/book/loop2.vcf", http("302 Found", "", "Location: /book/loop.vcf\r\n"));
  w.server->answer("GET", "x", "/other/back.vcf", http("302 Found", "", "Location: /book/back2.vcf\r\n"));
  for (const char* path : {"/victim/esc.vcf", "/victim/slash.vcf"}) w.server->answer("GET", "x", path, http("200 OK", kCard));
  said.push_back("+\tWork\t" + std::to_string(stored.size()));
  book_at("/book/", multistatus(cards));
  std::size_t logged = dav_log().size();

  EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")), said);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(files_of(book_dir()), stored);
  std::size_t loops = 0;
  for (const std::string& get : request_lines(w.server->requests(), "GET")) {
    EXPECT_EQ(get.rfind("GET /book/", 0), 0u) << get;
    EXPECT_EQ(get.find("%2F"), std::string::npos) << get;
    loops += get.find("/loop") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(loops, static_cast<std::size_t>(carddav_shim::kMaxRedirects) + 1);
  // The log names each hop, and no user information of a Location.
  std::vector<std::string> log = dav_log();
  log.erase(log.begin(), log.begin() + static_cast<long>(logged));
  for (const char* path : {"/book/user.vcf", "/book/user2.vcf", "/book/case2.vcf", "/book/dots2.vcf"})
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& l) { return l.rfind("dav: GET " + w.server->url(path) + " -> ", 0) == 0; }),
              log.end())
        << path;
  for (const std::string& l : log) EXPECT_EQ(l.find("evil"), std::string::npos) << l;
}

// Radicale refuses a wrong password already at discovery; only a scripted
// server accepts the login for the listing and then refuses it for cards.
TEST_F(Scripted, ALoginRefusedForACardStopsTheBook) {
  constexpr int kCards = 12;
  std::string cards;
  for (int i = 0; i < kCards; ++i) {
    std::string href = "/book/c" + std::to_string(i) + ".vcf";
    cards += response(href, "<d:getetag>\"t\"</d:getetag>");
    w.server->answer("GET", "x", href,
                     http("401 Unauthorized", "", "WWW-Authenticate: Basic realm=\"dav\"\r\n"));
  }
  book_at("/book/", multistatus(cards));
  std::size_t logged = dav_log().size();
  EXPECT_EQ(run(line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw")),
            std::vector<std::string>{"!\tWork: the server refused the login (401): /book/c0.vcf"});
  EXPECT_TRUE(files_of(book_dir()).empty());
  // The cards begun beside the first (at most as many as are begun at once,
  // and one more while its answer was taken) are the only others asked for.
  std::vector<std::string> gets = request_lines(w.server->requests(), "GET");
  std::sort(gets.begin(), gets.end());
  gets.erase(std::unique(gets.begin(), gets.end()), gets.end());
  EXPECT_LE(gets.size(), carddav_shim::kInFlight + 1);
  // Each of them is logged.
  std::vector<std::string> log = dav_log();
  for (const std::string& get : gets) {
    std::string path = get.substr(4, get.size() - 4 - std::string(" HTTP/1.1").size());
    std::string url = w.server->url(path);
    EXPECT_NE(std::find_if(log.begin() + static_cast<long>(logged), log.end(),
                           [&](const std::string& l) { return l.rfind("dav: GET " + url + " -> ", 0) == 0; }),
              log.end())
        << path;
  }
}

// The host's end while card downloads stall (a scripted server holds them).
TEST_F(Scripted, TheHostsEndLogsEveryExchangeItsSyncBegan) {
  TempDir mail;
  ScopedEnv mail_env("QUILLHERON_MAIL", mail.path().c_str());
  std::string cards;
  for (const char* name : {"a", "b", "c"})
    cards += response(std::string("/book/stall/") + name + ".vcf", "<d:getetag>\"1\"</d:getetag>");
  book_at("/book/", multistatus(cards));
  const std::string request = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw");
  auto begun = [&] { return request_lines(w.server->requests(), "GET").size(); };
  std::size_t logged = dav_log().size();
  test_host::during_run = [&] {
    mail_carddav::start(request.data(), static_cast<int>(request.size()));
    test_support::wait_until([&] { return begun() >= carddav_shim::kInFlight; });
  };
  qh_engine_run();
  test_host::during_run = nullptr;
  ASSERT_EQ(begun(), carddav_shim::kInFlight);
  // Read at once: the engine's end has waited for the request.
  std::vector<std::string> log = dav_log(), gets;
  std::copy_if(log.begin() + static_cast<long>(logged), log.end(), std::back_inserter(gets),
               [](const std::string& l) { return l.rfind("dav: GET ", 0) == 0; });
  EXPECT_EQ(gets, (std::vector<std::string>{"dav: GET " + w.server->url("/book/stall/a.vcf") + " -> 0",
                                            "dav: GET " + w.server->url("/book/stall/b.vcf") + " -> 0"}));
  mail_carddav_cancel();
  EXPECT_EQ(collect(), std::vector<std::string>{"!\tWork: Operation was aborted by an application callback"});
}

}  // namespace
