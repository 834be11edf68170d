// Address books against a real CardDAV server: Radicale over HTTPS with a
// throw-away CA, started by the project's peer script. Changes behind the
// engine's back are made with curl.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "books/carddav_shim.h"
#include "books/dav_world.h"
#include "quillheron/engine.h"
#include "security/world_test.h"
#include "support/patience.h"

namespace {

using namespace books_test;

struct World {
  TempDir dir;
  std::unique_ptr<security_test::Peer> radicale;
  std::map<std::string, std::string> peer;
  std::unique_ptr<ScopedEnv> ca, log;
  std::string url;  // the server's root
};

// Each test works as a user of its own, so that books do not meet.
const std::map<std::string, std::string> kUsers = {
    {"bob", "bob-pw"},   {"carol", "carol-pw"}, {"dave", "Zq9-very-secret"}, {"tabby", "pa\tss"},
    {"erin", "erin-pw"}, {"frank", "frank-pw"}, {"gina", "gina-pw"},  {"hank", "hank-pw"},
    {"hana", "hana-pw"}, {"ivan", "ivan-pw"},   {"iris", "iris-pw"},  {"jack", "jack-pw"},
    {"kate", "kate-pw"}, {"liam", "liam-pw"},   {"mona", "mona-pw"}};

void build(World& w) {
  security_test::after_exit("rm -rf " + security_test::quoted(w.dir.path()));
  std::vector<std::string> users;
  for (const auto& [user, pass] : kUsers) users.push_back(user + ":" + pass);
  w.radicale = std::make_unique<security_test::Peer>("radicale-carddav.sh", w.dir / "dav",
                                                     std::map<std::string, std::string>{{"PEER_DAV_USER", "alice"},
                                                                                        {"PEER_DAV_PASS", "secret"}},
                                                     users);
  w.peer = w.radicale->values();
  ASSERT_FALSE(w.peer.empty());
  w.url = w.peer.at("PEER_DAV_URL");
  w.ca = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.peer.at("PEER_CA").c_str());
  w.log = std::make_unique<ScopedEnv>("QUILLHERON_LOG", (w.dir / "log").c_str());
  mail_log::start();
}

class Radicale : public security_test::WorldTest<World, build> {
 protected:
  TempDir books;
  ScopedEnv books_env{"QUILLHERON_BOOKS", books.path().c_str()};

  std::string book_url(const std::string& user) const { return w.url + user + "/contacts/"; }
  std::string book_dir() const { return books / "Work"; }

  // curl as `user`: the status, and the body into *body when asked.
  int curl(const std::string& user, const std::string& method, const std::string& url, const std::string& data = "",
           std::string* body = nullptr) const {
    return curl_as(user + ":" + kUsers.at(user), w.peer.at("PEER_CA"), w.dir / "curl-body", method, url, data, body);
  }
  void put_card(const std::string& user, const std::string& name, const std::string& fn,
                const std::vector<std::string>& emails) const {
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + name + "\r\nFN:" + fn + "\r\nN:" + fn + ";;;;\r\n";
    for (const std::string& e : emails) card += "EMAIL;TYPE=INTERNET:" + e + "\r\n";
    card += "END:VCARD\r\n";
    int status = curl(user, "PUT", book_url(user) + name, card);
    ASSERT_TRUE(status == 201 || status == 204) << status;
  }
  std::multiset<std::string> server_card(const std::string& user, const std::string& name) const {
    std::string body;
    EXPECT_EQ(curl(user, "GET", book_url(user) + name, "", &body), 200);
    return properties(body);
  }
  // Cards "NNNN.vcf" written straight into the server's storage: quicker
  // than a PUT each for books of hundreds.
  static std::string numbered_card(const std::string& n) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + n + "\r\nFN:Card " + n + "\r\nEMAIL;TYPE=INTERNET:" + n +
           "@example.org\r\nEND:VCARD\r\n";
  }
  void store_cards(const std::string& user, int count) const {
    std::string book = w.peer.at("PEER_DAV_STORAGE") + "/collection-root/" + user + "/contacts/";
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(1000 + i);
      write_file(book + n + ".vcf", numbered_card(n));
    }
  }
  // The card of a numbered key ("NNNN.vcf") as the book must hold it.
  static std::multiset<std::string> numbered_properties(const std::string& key) {
    return properties(numbered_card(key.substr(0, key.find('.'))));
  }
  // The card hrefs of the book's Depth-1 listing, in the server's order.
  std::vector<std::string> listing(const std::string& user) const {
    std::string out = w.dir / "listing";
    test_support::run_program("/usr/bin/curl",
                              {"-s", "-o", out, "--cacert", w.peer.at("PEER_CA"), "-u", user + ":" + kUsers.at(user),
                               "-X", "PROPFIND", "-H", "Depth: 1", book_url(user)},
                              "", {}, kCurlSeconds);
    std::string xml = read_file(out);
    std::vector<std::string> hrefs;
    for (std::size_t at = xml.find("href>"); at != std::string::npos; at = xml.find("href>", at + 1)) {
      std::size_t end = xml.find('<', at);
      std::string href = xml.substr(at + 5, end - at - 5);
      if (href.size() > 4 && href.compare(href.size() - 4, 4, ".vcf") == 0) hrefs.push_back(href);
    }
    return hrefs;
  }
  std::string sync(const std::string& user, const std::string& password = "") const {
    return line("S", "Work", w.url, user, "", "", "", password.empty() ? kUsers.at(user) : password);
  }
  // 17 CJK characters: the server percent-encodes each UTF-8 byte and the
  // key encodes each "%" again, 5 file-name bytes per byte.
  static std::string long_name() {
    std::string name;
    for (int i = 0; i < 17; ++i) name += "%E6%BC%A2";
    return name + ".vcf";
  }
  // The key the book stores the long-named card under, empty when none.
  std::string long_key() const {
    for (const std::string& f : files_of(book_dir()))
      if (f.rfind("%25E6", 0) == 0) return f.substr(0, f.find('='));
    return {};
  }
  // The file of a card key in the book, empty when none.
  std::string file_of(const std::string& key) const {
    for (const std::string& f : files_of(book_dir()))
      if (f.compare(0, key.size() + 1, key + "=") == 0) return f;
    return {};
  }
};

std::vector<std::string> since(const std::vector<std::string>& before) {
  std::vector<std::string> now = dav_log();
  return std::vector<std::string>(now.begin() + static_cast<long>(std::min(before.size(), now.size())), now.end());
}

std::size_t count_of(const std::vector<std::string>& log, const std::string& method) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
    return l.compare(0, 5 + method.size() + 1, "dav: " + method + " ") == 0;
  }));
}

TEST_F(Radicale, SynchronisationFromTheServerRootFollowsTheServer) {
  for (const char* n : {"c1", "c2", "c3"}) put_card("bob", std::string(n) + ".vcf", std::string("Card ") + n, {std::string(n) + "@example.org"});

  // Discovery from the root: the root names the principal, the principal
  // the home set, whose listing holds the book.
  std::vector<std::string> before = dav_log();
  EXPECT_EQ(run(sync("bob")), std::vector<std::string>{"+\tWork\t3"});
  std::vector<std::string> log = since(before);
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[0], "dav: PROPFIND " + w.url + " -> 207");
  EXPECT_EQ(log[1], "dav: PROPFIND " + w.url + "bob/ -> 207");
  EXPECT_EQ(log[2], "dav: PROPFIND " + w.url + "bob/ -> 207");
  EXPECT_EQ(log[3], "dav: PROPFIND " + book_url("bob") + " -> 207");
  EXPECT_EQ(count_of(log, "GET"), 3u);

  std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& f : files) {
    // KEY=ETAG.vcf, the tag with its quotes encoded.
    EXPECT_EQ(f.substr(f.size() - 7), "%22.vcf") << f;
    EXPECT_NE(f.find(".vcf=%22"), std::string::npos) << f;
  }
  EXPECT_EQ(properties(read_file(book_dir() + "/" + file_of("c2.vcf"))).count("FN:Card c2"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(book_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Work\tc1.vcf\tCard c1\tc1@example.org",
                                                "Work\tc2.vcf\tCard c2\tc2@example.org",
                                                "Work\tc3.vcf\tCard c3\tc3@example.org"}));

  // Nothing changed: one listing, no download.
  before = dav_log();
  EXPECT_EQ(run(sync("bob")), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_EQ(count_of(since(before), "GET"), 0u);
  EXPECT_EQ(files_of(book_dir()), files);

  // One card changed and one deleted behind the engine's back.
  std::string c1 = file_of("c1.vcf"), c2 = file_of("c2.vcf");
  put_card("bob", "c2.vcf", "Card Two Changed", {"c2@example.org"});
  ASSERT_EQ(curl("bob", "DELETE", book_url("bob") + "c3.vcf"), 200);
  before = dav_log();
  EXPECT_EQ(run(sync("bob")), std::vector<std::string>{"+\tWork\t1"});
  EXPECT_EQ(count_of(since(before), "GET"), 1u);
  std::vector<std::string> now = files_of(book_dir());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(file_of("c1.vcf"), c1);
  EXPECT_NE(file_of("c2.vcf"), c2) << "a new tag, a new file";
  EXPECT_EQ(file_of("c3.vcf"), "");
  EXPECT_EQ(properties(read_file(book_dir() + "/" + file_of("c2.vcf"))).count("FN:Card Two Changed"), 1u);
}

TEST_F(Radicale, AChangedCardIsNeverMissingAndLeftoversOfACrashGo) {
  put_card("erin", "e1.vcf", "Erin One", {"e1@example.org"});
  put_card("erin", "e2.vcf", "Erin Two", {"e2@example.org"});
  ASSERT_EQ(run(sync("erin")), std::vector<std::string>{"+\tWork\t2"});
  std::string e1 = file_of("e1.vcf"), e2 = file_of("e2.vcf");

  // The new file of a changed card cannot be written: the old one stays,
  // and the sync goes on without it.
  put_card("erin", "e2.vcf", "Erin Two Changed", {"e2@example.org"});
  std::filesystem::create_directory(book_dir() + "/.tmp-e2.vcf");
  std::string e2_href;
  for (const std::string& href : listing("erin"))
    if (href.ends_with("/e2.vcf")) e2_href = href;
  ASSERT_FALSE(e2_href.empty());
  EXPECT_EQ(run(sync("erin")),
            (std::vector<std::string>{"!\tWork: cannot write in the address book: " + e2_href, "+\tWork\t0"}));
  EXPECT_EQ(file_of("e2.vcf"), e2);
  EXPECT_EQ(listed().size(), 2u);
  std::filesystem::remove(book_dir() + "/.tmp-e2.vcf");

  // Files of the same card that a crash left beside the current one go,
  // whichever of them the directory lists last.
  write_file(book_dir() + "/e1.vcf=%22aaaa-stale%22.vcf", "BEGIN:VCARD\r\nFN:Old\r\nEND:VCARD\r\n");
  write_file(book_dir() + "/e1.vcf=%22zzzz-stale%22.vcf", "BEGIN:VCARD\r\nFN:Old\r\nEND:VCARD\r\n");
  EXPECT_EQ(run(sync("erin")), std::vector<std::string>{"+\tWork\t1"});
  std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], e1);
  EXPECT_NE(files[1], e2);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Work\te1.vcf\tErin One\te1@example.org",
                                                "Work\te2.vcf\tErin Two Changed\te2@example.org"}));
}

TEST_F(Radicale, AWrongPasswordChangesNothing) {
  put_card("bob", "w1.vcf", "Wrong Pass", {"w1@example.org"});
  ASSERT_EQ(run(sync("bob")).size(), 1u);
  std::vector<std::string> files = files_of(book_dir());
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(run(sync("bob", "not-the-password")),
            std::vector<std::string>{"!\tWork: the server refused the login (401)"});
  EXPECT_EQ(files_of(book_dir()), files);
}

TEST_F(Radicale, APasswordHoldingTabsReachesTheServerWhole) {
  EXPECT_EQ(run(sync("tabby")), std::vector<std::string>{"+\tWork\t0"});
}

TEST_F(Radicale, ContactsAreWrittenEditedAndDeletedOnTheServer) {
  // A new contact.
  ASSERT_EQ(run(line("W", "Work", w.url, "carol", "", "Ann Lee", "ann@example.org", "carol-pw")),
            std::vector<std::string>{"+\tWork\t1"});
  std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 1u);
  std::string ann = files[0].substr(0, files[0].find('='));
  ASSERT_EQ(ann.size(), 36u) << "32 hex digits and .vcf";
  std::multiset<std::string> card = server_card("carol", ann);
  EXPECT_EQ(card.count("FN:Ann Lee"), 1u);
  EXPECT_EQ(card.count("N:Ann Lee;;;;"), 1u);
  EXPECT_EQ(card.count("EMAIL;TYPE=INTERNET:ann@example.org"), 1u);
  EXPECT_EQ(card.count("UID:" + ann.substr(0, 32)), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"Work\t" + ann + "\tAnn Lee\tann@example.org"});

  // An edit naming the address it replaces changes only that line.
  put_card("carol", "two.vcf", "Two Mails", {"home@example.org", "work@example.org"});
  ASSERT_EQ(run(sync("carol")), std::vector<std::string>{"+\tWork\t1"});
  ASSERT_EQ(run(line("W", "Work", w.url, "carol", "two.vcf", "Two Mails", "new@example.org\x1fwork@example.org",
                     "carol-pw")),
            std::vector<std::string>{"+\tWork\t1"});
  card = server_card("carol", "two.vcf");
  EXPECT_EQ(card.count("FN:Two Mails"), 1u);
  EXPECT_EQ(card.count("EMAIL;TYPE=INTERNET:home@example.org"), 1u);
  EXPECT_EQ(card.count("EMAIL;TYPE=INTERNET:new@example.org"), 1u);
  EXPECT_EQ(card.count("EMAIL;TYPE=INTERNET:work@example.org"), 0u);

  // Changed on the server since the last synchronisation: refused there.
  put_card("carol", "two.vcf", "Changed Elsewhere", {"home@example.org"});
  EXPECT_EQ(run(line("W", "Work", w.url, "carol", "two.vcf", "Mine", "mine@example.org", "carol-pw")),
            std::vector<std::string>{"!\tWork: changed on the server meanwhile: synchronize first"});
  EXPECT_EQ(server_card("carol", "two.vcf").count("FN:Changed Elsewhere"), 1u);

  // A key the book does not hold: nothing is sent.
  std::vector<std::string> before = dav_log();
  EXPECT_EQ(run(line("D", "Work", w.url, "carol", "gone.vcf", "", "", "carol-pw")),
            std::vector<std::string>{"!\tWork: that contact is no longer here: synchronize first"});
  EXPECT_EQ(count_of(since(before), "DELETE") + count_of(since(before), "PUT"), 0u);

  // Delete: gone on the server and in the book.
  EXPECT_EQ(run(line("D", "Work", w.url, "carol", ann, "", "", "carol-pw")), std::vector<std::string>{"+\tWork\t1"})
      << "the synchronisation after it also fetches the card changed elsewhere";
  EXPECT_EQ(curl("carol", "GET", book_url("carol") + ann), 404);
  EXPECT_EQ(file_of(ann), "");
}

TEST_F(Radicale, ACardNamedPastTheFileNameLimitIsStoredEditedAndDeleted) {
  const std::string name = long_name();
  put_card("frank", "a.vcf", "Card A", {"a@example.org"});
  put_card("frank", name, "Long Name", {"long@example.org"});
  put_card("frank", "z.vcf", "Card Z", {"z@example.org"});
  for (const char* answer : {"+\tWork\t3", "+\tWork\t0"}) ASSERT_EQ(run(sync("frank")), std::vector<std::string>{answer});
  std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 4u) << "three cards and the long one's href";
  const std::string key = long_key();
  ASSERT_FALSE(key.empty());
  for (const std::string& f : files) EXPECT_LE(f.size(), 255u) << f;
  EXPECT_NE(file_of("a.vcf"), "") << "a name that fits keeps its key";
  EXPECT_EQ(listed(), (std::vector<std::string>{"Work\t" + key + "\tLong Name\tlong@example.org",
                                                "Work\ta.vcf\tCard A\ta@example.org",
                                                "Work\tz.vcf\tCard Z\tz@example.org"}));

  // An edit and a delete address the card's own URL.
  ASSERT_EQ(run(line("W", "Work", w.url, "frank", key, "Longer Name", "long@example.org", "frank-pw")),
            std::vector<std::string>{"+\tWork\t1"});
  EXPECT_EQ(server_card("frank", name).count("FN:Longer Name"), 1u);
  EXPECT_NE(file_of(key), "") << "the same name gives the same key";
  ASSERT_EQ(run(line("D", "Work", w.url, "frank", key, "", "", "frank-pw")), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_EQ(curl("frank", "GET", book_url("frank") + name), 404);
  EXPECT_EQ(files_of(book_dir()), (std::vector<std::string>{file_of("a.vcf"), file_of("z.vcf")}));
}

TEST_F(Radicale, TemporaryFilesACrashLeftGoWithTheNextSync) {
  put_card("gina", "g1.vcf", "Gina One", {"g1@example.org"});
  put_card("gina", long_name(), "Long Name", {"long@example.org"});
  ASSERT_EQ(run(sync("gina")), std::vector<std::string>{"+\tWork\t2"});
  const std::vector<std::string> files = files_of(book_dir());
  ASSERT_EQ(files.size(), 3u) << "two cards and the long one's href";
  const std::string key = long_key();
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> contacts = listed();
  ASSERT_EQ(contacts.size(), 2u);

  // What a crash while storing leaves: a new version of a card, the card or
  // href of a shortened key, a card not stored before.
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Half\r\nEMAIL:half@example.org\r\nEND:VCARD\r\n";
  for (const std::string& k : {std::string("g1.vcf"), key, std::string("g2.vcf")})
    write_file(book_dir() + "/.tmp-" + k, card);
  EXPECT_EQ(run(sync("gina")), std::vector<std::string>{"+\tWork\t0"});
  EXPECT_EQ(files_of(book_dir()), files);
  EXPECT_EQ(listed(), contacts);
}

// A link at a card's temporary name, to a file of the user's: the file
// keeps its bytes, the card waits for the next sync, and the log says why.
TEST_F(Radicale, ALinkAtACardsTemporaryNameIsLeftAlone) {
  put_card("mona", "m1.vcf", "Mona One", {"m1@example.org"});
  TempDir outside;
  const std::string doc = outside / "doc.txt", temp = book_dir() + "/.tmp-m1.vcf";
  write_file(doc, "the user's own\n");
  std::filesystem::create_directories(book_dir());
  ASSERT_EQ(::symlink(doc.c_str(), temp.c_str()), 0);

  EXPECT_EQ(run(sync("mona")), (std::vector<std::string>{
                                  "!\tWork: cannot write in the address book: /mona/contacts/m1.vcf", "+\tWork\t0"}));
  EXPECT_EQ(read_file(doc), "the user's own\n");
  EXPECT_TRUE(std::filesystem::is_symlink(temp));
  const std::string logged = "ERR address book: " + temp + " is a link, not the engine's own: left alone";
  EXPECT_NE(read_file(mail_log::file_path()).find(logged), std::string::npos);

  ::unlink(temp.c_str());
  EXPECT_EQ(run(sync("mona")), std::vector<std::string>{"+\tWork\t1"});
}

TEST_F(Radicale, ThePasswordIsInNoLogLineAnswerOrFile) {
  const std::string secret = kUsers.at("dave");
  // An address with user information in it, too.
  std::string address = "https://dave:" + secret + "@" + w.url.substr(8);
  std::vector<std::string> answers = run(line("S", "Work", address, "dave", "", "", "", secret) + "\n" +
                                         line("N", "Work", w.url, "dave", "", "Dave", "dave@example.org", secret));
  EXPECT_EQ(answers, (std::vector<std::string>{"+\tWork\t0", "+\tWork\t1"}));
  std::vector<std::string> log = dav_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "dav: PROPFIND " + w.url + " -> 207"), log.end());
  EXPECT_EQ(read_file(mail_log::file_path()).find(secret), std::string::npos);
  EXPECT_EQ(read_file(mail_log::file_path()).find("dave:"), std::string::npos) << "no user information in the log";
  for (const std::string& a : answers) EXPECT_EQ(a.find(secret), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(books.path())) {
    EXPECT_EQ(e.path().string().find(secret), std::string::npos);
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path().string()).find(secret), std::string::npos) << e.path();
    }
  }
}

// Radicale decodes an escaped "/" before it resolves dot segments: a card
// URL whose name climbs out that way would reach the user's other book.
TEST_F(Radicale, AnEscapedSlashNeverTakesARequestIntoAnotherBook) {
  const std::string other = w.peer.at("PEER_DAV_STORAGE") + "/collection-root/hank/other";
  write_file(other + "/.Radicale.props", "{\"tag\": \"VADDRESSBOOK\"}");
  const std::string victim = w.url + "hank/other/victim.vcf";
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:v\r\nFN:Victim\r\nEMAIL:v@example.org\r\nEND:VCARD\r\n";
  const std::string long_key = mail_carddav::short_key(std::string(300, 'n') + ".vcf");
  struct Case {
    const char* kind;
    std::string key, href;  // href: what a shortened key's file holds
  } cases[] = {
      {"D", "..%252Fother%252Fvictim.vcf", ""},
      {"W", "..%252Fother%252Fvictim.vcf", ""},
      {"D", long_key, "/hank/contacts/..%2Fother%2Fvictim.vcf"},
      {"W", long_key, "/hank/contacts/%2e%2e%2fother%2fvictim.vcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key);
    int made = curl("hank", "PUT", victim, card);
    ASSERT_TRUE(made == 201 || made == 204) << made;
    std::filesystem::remove_all(book_dir());
    // No stored tag: the request would go without If-Match.
    write_file(book_dir() + "/" + c.key + "=.vcf", card);
    if (!c.href.empty()) write_file(book_dir() + "/" + mail_carddav::href_file(c.key), c.href);
    EXPECT_EQ(run(line(c.kind, "Work", w.url, "hank", c.key, "Changed", "c@example.org", "hank-pw")),
              std::vector<std::string>{"!\tWork: that contact is no longer here: synchronize first"});
    std::string body;
    EXPECT_EQ(curl("hank", "GET", victim, "", &body), 200);
    EXPECT_EQ(properties(body), properties(card));
  }
}

TEST_F(Radicale, CardsFetchedSideBySideAreLoggedStoredAndAnsweredInListingOrder) {
  // More cards than are fetched at once, so that answers overtake each other.
  constexpr int kCards = 60;
  store_cards("hana", kCards);
  const std::vector<std::string> hrefs = listing("hana");
  ASSERT_EQ(hrefs.size(), static_cast<std::size_t>(kCards));
  // Three cards cannot be stored, at the start, in the middle and at the end
  // of the listing: their lines come in their places, the others arrive.
  std::vector<std::string> blocked, expected;
  for (std::size_t at : {std::size_t{0}, hrefs.size() / 2, hrefs.size() - 1}) {
    std::string key = hrefs[at].substr(hrefs[at].rfind('/') + 1);
    blocked.push_back(key);
    std::filesystem::create_directories(book_dir() + "/.tmp-" + key);
    expected.push_back("!\tWork: cannot write in the address book: " + hrefs[at]);
  }

  std::vector<std::string> before = dav_log();
  expected.push_back("+\tWork\t" + std::to_string(kCards - 3));
  EXPECT_EQ(run(sync("hana")), expected);

  std::vector<std::string> log = since(before), gets;
  std::copy_if(log.begin(), log.end(), std::back_inserter(gets),
               [](const std::string& l) { return l.rfind("dav: GET ", 0) == 0; });
  std::vector<std::string> listed_gets;
  for (const std::string& href : hrefs) listed_gets.push_back("dav: GET " + w.url + href.substr(1) + " -> 200");
  EXPECT_EQ(gets, listed_gets) << "one line per card, in listing order";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), listed_gets.back()) << "the downloads are the last exchanges";

  // Every stored card is the server's, and each was written no earlier than
  // the one listed before it.
  timespec last{};
  int stored = 0;
  for (const std::string& href : hrefs) {
    std::string key = href.substr(href.rfind('/') + 1);
    std::string file = file_of(key);
    if (std::find(blocked.begin(), blocked.end(), key) != blocked.end()) {
      EXPECT_EQ(file, "") << key;
      continue;
    }
    ASSERT_NE(file, "") << key;
    ++stored;
    EXPECT_EQ(properties(read_file(book_dir() + "/" + file)), numbered_properties(key)) << key;
    struct stat st {};
    ASSERT_EQ(::stat((book_dir() + "/" + file).c_str(), &st), 0);
    EXPECT_FALSE(st.st_mtim.tv_sec < last.tv_sec || (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec < last.tv_nsec))
        << key << " was stored before a card listed ahead of it";
    last = st.st_mtim;
  }
  EXPECT_EQ(stored, kCards - 3);
}

TEST_F(Radicale, ACancelAmidTheDownloadsEndsThemPromptlyAndStoresOnlyWholeCards) {
  constexpr int kCards = 1500;
  // Generous: shows only that nothing waits for the engine's own bound on
  // an exchange (120 s), so that a busy machine does not trip it.
  constexpr auto kPrompt = std::chrono::seconds(60);
  store_cards("ivan", kCards);
  ASSERT_EQ(listing("ivan").size(), static_cast<std::size_t>(kCards));  // the server's item cache filled
  write_file(book_dir() + "/gone.vcf=%22g%22.vcf", "BEGIN:VCARD\r\nFN:Gone\r\nEND:VCARD\r\n");
  std::vector<std::string> before = dav_log();
  std::string request = sync("ivan") + "\n" + line("S", "Home", w.url, "ivan", "", "", "", "ivan-pw");
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  // Cancel once some cards are stored.
  test_support::wait_until([&] { return files_of(book_dir()).size() >= 20; }, test_support::kPatience, 1);
  mail_carddav_cancel();
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(collect(), (std::vector<std::string>{"!\tWork: Operation was aborted by an application callback",
                                                 "!\tHome: not done: the request was cancelled"}));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, kPrompt);

  std::vector<std::string> files = files_of(book_dir());
  ASSERT_GE(files.size(), 20u);
  EXPECT_LT(files.size(), static_cast<std::size_t>(kCards)) << "the cancel came too late to show anything";
  EXPECT_NE(std::find(files.begin(), files.end(), "gone.vcf=%22g%22.vcf"), files.end())
      << "a cancelled sync deletes no card";
  std::vector<std::string> log = since(before);
  for (const std::string& f : files) {
    EXPECT_NE(f.rfind(".tmp-", 0), 0u) << f;
    if (f.rfind("gone", 0) == 0) continue;
    std::string key = f.substr(0, f.find('='));
    EXPECT_EQ(properties(read_file(book_dir() + "/" + f)), numbered_properties(key)) << f;
    EXPECT_NE(std::find(log.begin(), log.end(), "dav: GET " + book_url("ivan") + key + " -> 200"), log.end()) << f;
  }
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(" -> 0"), std::string::npos) << "the downloads under way end aborted";
}

TEST_F(Radicale, DownloadsGoOnWhileTheCallerStoresACard) {
  // One card more than are begun at once, and one to spare: the first card
  // is held by its taker until the server has been asked for the card that
  // could only begin once the first was taken out.
  constexpr std::size_t kCards = carddav_shim::kInFlight + 2;
  store_cards("iris", static_cast<int>(kCards));
  const std::vector<std::string> hrefs = listing("iris");
  ASSERT_EQ(hrefs.size(), kCards);
  std::vector<std::string> urls;
  for (const std::string& href : hrefs) urls.push_back(w.url + href.substr(1));
  const std::string server_log = w.dir / "dav/radicale.log";
  const std::size_t mark = read_file(server_log).size();
  const std::string later = "GET request for '" + hrefs[carddav_shim::kInFlight] + "'";
  bool asked_meanwhile = false;
  std::vector<std::pair<std::size_t, int>> taken, expected;
  qh_dav_cancel(0);  // as the worker does before each request: an earlier test may have cancelled
  carddav_shim::get_each(urls, "iris", kUsers.at("iris"), {}, [&](std::size_t i, carddav_shim::Fetched f) {
    if (i == 0)
      asked_meanwhile =
          test_support::wait_until([&] { return read_file(server_log).find(later, mark) != std::string::npos; });
    taken.emplace_back(i, f.status);
    return true;
  });
  EXPECT_TRUE(asked_meanwhile) << "the downloads stood still while a card was being stored";
  for (std::size_t i = 0; i < kCards; ++i) expected.emplace_back(i, 200);
  EXPECT_EQ(taken, expected) << "every card, in listing order";
}

// Threads of this process: the downloads' own must not outlive a sync.
std::size_t threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(Radicale, TwoBooksSynchronisedOneAfterTheOtherEachGetTheirOwnCards) {
  put_card("kate", "k1.vcf", "Kate One", {"k1@example.org"});
  put_card("kate", "k2.vcf", "Kate Two", {"k2@example.org"});
  put_card("liam", "l1.vcf", "Liam One", {"l1@example.org"});
  put_card("liam", "l2.vcf", "Liam Two", {"l2@example.org"});
  put_card("liam", "l3.vcf", "Liam Three", {"l3@example.org"});
  const std::string request = line("S", "Work", w.url, "kate", "", "", "", kUsers.at("kate")) + "\n" +
                              line("S", "Home", w.url, "liam", "", "", "", kUsers.at("liam"));
  const std::vector<std::string> contacts = {
      "Home\tl1.vcf\tLiam One\tl1@example.org", "Home\tl2.vcf\tLiam Two\tl2@example.org",
      "Home\tl3.vcf\tLiam Three\tl3@example.org", "Work\tk1.vcf\tKate One\tk1@example.org",
      "Work\tk2.vcf\tKate Two\tk2@example.org"};
  // The worker's thread exists from the first request on.
  ASSERT_EQ(run(sync("kate")), std::vector<std::string>{"+\tWork\t2"});
  std::filesystem::remove_all(book_dir());
  const std::size_t before = threads();
  // The GET lines of a sync, each as the collection it reached.
  auto collections_got = [](const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind("dav: GET ", 0) == 0) out.push_back(l.substr(9, l.rfind('/') - 8));
    return out;
  };
  const std::string work = book_url("kate"), home = book_url("liam");
  struct Round {
    const char* name;
    std::vector<std::string> answers, collections;
  } rounds[] = {{"first", {"+\tWork\t2", "+\tHome\t3"}, {work, work, home, home, home}},
                {"again, nothing changed", {"+\tWork\t0", "+\tHome\t0"}, {}}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> log_before = dav_log();
    EXPECT_EQ(run(request), r.answers);
    EXPECT_EQ(listed(), contacts);
    EXPECT_EQ(threads(), before) << "a downloads thread outlived its sync";
    EXPECT_EQ(collections_got(since(log_before)), r.collections)
        << "each book's cards from its own collection, the first book's first";
  }
}

// The stand-in host killed with SIGKILL while its first sync stores cards:
// the book holds whole cards of the server only, and the next sync brings
// the rest and sweeps what the kill left half written.
TEST_F(Radicale, AHostKilledDuringItsFirstSyncLeavesWholeCardsAndTheNextSyncCompletesTheBook) {
  constexpr int kCards = 300;
  constexpr auto kWait = test_support::kPatience;  // shows only that cards arrived
  store_cards("jack", kCards);
  ASSERT_EQ(listing("jack").size(), static_cast<std::size_t>(kCards));
  // Killed as soon as the first card shows, and once a few dozen are in.
  for (std::size_t kill_at : {std::size_t{1}, std::size_t{40}}) {
    SCOPED_TRACE("killed at " + std::to_string(kill_at) + " files");
    std::filesystem::remove_all(book_dir());
    TempDir run_dir;
    std::string quoted;
    for (char c : sync("jack")) quoted += c == '\t' ? std::string("\\t") : std::string(1, c);
    std::ofstream(run_dir / "script") << "mail_carddav.start \"" << quoted << "\"\ndrain mail_carddav.poll\n";
    pid_t host = test_support::start_host(run_dir / "script", run_dir / "out");
    ASSERT_GT(host, 0);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (files_of(book_dir()).size() < kill_at && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    std::vector<std::string> left = files_of(book_dir());
    ASSERT_GE(left.size(), kill_at) << read_file(run_dir / "out");
    EXPECT_LT(left.size(), static_cast<std::size_t>(kCards)) << "the kill came too late to show anything";
    for (const std::string& f : left) {
      if (f.rfind(".tmp-", 0) == 0) continue;
      std::string key = f.substr(0, f.find('='));
      EXPECT_EQ(properties(read_file(book_dir() + "/" + f)), numbered_properties(key)) << f;
    }
    std::size_t whole = static_cast<std::size_t>(
        std::count_if(left.begin(), left.end(), [](const std::string& f) { return f.rfind(".tmp-", 0) != 0; }));
    EXPECT_EQ(run(sync("jack")), std::vector<std::string>{"+\tWork\t" + std::to_string(kCards - whole)});
    std::vector<std::string> files = files_of(book_dir());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kCards));
    for (const std::string& f : files) {
      std::string key = f.substr(0, f.find('='));
      EXPECT_EQ(properties(read_file(book_dir() + "/" + f)), numbered_properties(key)) << f;
    }
  }
}

}  // namespace
