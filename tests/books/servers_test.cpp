// Address books against each real CardDAV server of the project's peers,
// Radicale and Cyrus, over HTTPS with one throw-away CA: the book is found
// from whatever address the user gives, and changes travel both ways.
// Changes behind the engine's back are made with curl.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "books/dav_world.h"
#include "security/world_test.h"

namespace {

using namespace books_test;

// Each test works as a user of its own on every server.
const std::map<std::string, std::string> kUsers = {
    {"dora", "dora-pw"}, {"eli", "eli-pw"}, {"fay", "fay-pw"}};

// What a test needs to know of one server.
struct Server {
  std::string name;
  std::string root, well_known;
  std::string home_pattern, book_pattern;  // "@" stands for the user
  std::string home(const std::string& user) const { return replaced(home_pattern, user); }
  std::string book(const std::string& user) const { return replaced(book_pattern, user); }
  static std::string replaced(std::string pattern, const std::string& user) {
    return pattern.replace(pattern.find('@'), 1, user);
  }
};

// A URL the script printed for its main user, with "@" for the user.
std::string pattern_of(const std::map<std::string, std::string>& peer, const std::string& key, const std::string& main) {
  std::string url = peer.at(key);
  std::size_t at = url.rfind("/" + main + "/");
  return at == std::string::npos ? url : url.replace(at + 1, main.size(), "@");
}

struct World {
  TempDir dir;
  std::vector<std::unique_ptr<security_test::Peer>> peers;
  std::vector<Server> servers;
  std::string ca;
  std::unique_ptr<ScopedEnv> ca_env, log;
};

void build(World& w) {
  security_test::after_exit("rm -rf " + security_test::quoted(w.dir.path()));
  std::vector<std::string> users;
  for (const auto& [user, pass] : kUsers) users.push_back(user + ":" + pass);
  struct Start {
    const char* name;
    const char* script;
    const char* dir;
    std::map<std::string, std::string> env;
    const char *main, *root, *home, *book;
  } starts[] = {
      {"Radicale", "radicale-carddav.sh", "radicale", {}, "test", "PEER_DAV_URL", "PEER_DAV_HOME_URL",
       "PEER_DAV_BOOK_URL"},
      // Only its CardDAV is used here: no IMAP, no search, and no mail relay
      // started for JMAP submission (nothing listens on port 1).
      {"Cyrus", "cyrus-jmap.sh", "cyrus", {{"PEER_JMAP_EXTRAS", "0"}, {"PEER_JMAP_SMTP", "127.0.0.1:1"}}, "test",
       "PEER_CARDDAV_URL", "PEER_CARDDAV_HOME_URL", "PEER_CARDDAV_BOOK_URL"},
  };
  // Both at once: the scripts share the CA safely.
  std::vector<std::future<std::unique_ptr<security_test::Peer>>> running;
  for (Start& s : starts) {
    s.env["PEER_TLS_DIR"] = w.dir / "tls";
    running.push_back(std::async(std::launch::async, [&w, &users, &s] {
      return std::make_unique<security_test::Peer>(s.script, w.dir / s.dir, s.env, users);
    }));
  }
  for (auto& r : running) w.peers.push_back(r.get());
  for (std::size_t i = 0; i < w.peers.size(); ++i) {
    const Start& s = starts[i];
    const std::map<std::string, std::string>& peer = w.peers[i]->values();
    ASSERT_FALSE(peer.empty()) << s.script;
    std::string root = peer.at(s.root);
    w.servers.push_back({s.name, root, root + ".well-known/carddav", pattern_of(peer, s.home, s.main),
                         pattern_of(peer, s.book, s.main)});
    w.ca = peer.at("PEER_CA");
  }
  w.ca_env = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.ca.c_str());
  w.log = std::make_unique<ScopedEnv>("QUILLHERON_LOG", (w.dir / "log").c_str());
  mail_log::start();
}

class Servers : public security_test::WorldTest<World, build> {
 protected:
  TempDir books;
  ScopedEnv books_env{"QUILLHERON_BOOKS", books.path().c_str()};

  std::string book_dir() const { return books / "Work"; }

  // curl as `user`: the status, and the body into *body when asked.
  int curl(const std::string& user, const std::string& method, const std::string& url, const std::string& data = "",
           std::string* body = nullptr) const {
    return curl_as(user + ":" + kUsers.at(user), w.ca, w.dir / "curl-body", method, url, data, body);
  }
  void put_card(const Server& s, const std::string& user, const std::string& name, const std::string& fn,
                const std::string& email) const {
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + name + "\r\nFN:" + fn + "\r\nN:" + fn +
                       ";;;;\r\nEMAIL;TYPE=INTERNET:" + email + "\r\nEND:VCARD\r\n";
    int status = curl(user, "PUT", s.book(user) + name + ".vcf", card);
    ASSERT_TRUE(status == 201 || status == 204) << s.name << " " << status;
  }
  std::string line_for(const std::string& kind, const std::string& address, const std::string& user,
                       const std::string& key = "", const std::string& name = "",
                       const std::string& email = "") const {
    return line(kind, "Work", address, user, key, name, email, kUsers.at(user));
  }
};

TEST_F(Servers, TheBookIsFoundFromTheRootItsWellKnownAddressTheHomeAndItself) {
  for (const Server& s : w.servers) {
    put_card(s, "dora", "d1", "Dora One", "d1@example.org");
    struct Case {
      const char* from;
      std::string address;
    } cases[] = {{"the root", s.root}, {"well-known", s.well_known}, {"the home set", s.home("dora")},
                 {"the book", s.book("dora")}};
    for (const Case& c : cases) {
      SCOPED_TRACE(s.name + " from " + c.from + ": " + c.address);
      std::filesystem::remove_all(book_dir());
      EXPECT_EQ(run(line_for("S", c.address, "dora")), std::vector<std::string>{"+\tWork\t1"});
      EXPECT_EQ(listed(), std::vector<std::string>{"Work\td1.vcf\tDora One\td1@example.org"});
    }
  }
}

TEST_F(Servers, ContactsMadeEditedAndDeletedByTheEngineReachTheServer) {
  for (const Server& s : w.servers) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove_all(book_dir());
    ASSERT_EQ(run(line_for("N", s.root, "eli", "", "Eli Made", "made@example.org")),
              std::vector<std::string>{"+\tWork\t1"});
    std::vector<std::string> contacts = listed();
    ASSERT_EQ(contacts.size(), 1u);
    const std::string key = mail_carddav::cell(contacts[0], 1);
    std::string card;
    ASSERT_EQ(curl("eli", "GET", s.book("eli") + key, "", &card), 200);
    EXPECT_EQ(properties(card).count("FN:Eli Made"), 1u);
    EXPECT_EQ(properties(card).count("EMAIL;TYPE=INTERNET:made@example.org"), 1u);

    ASSERT_EQ(run(line_for("E", s.root, "eli", key, "Eli Edited", "edited@example.org\x1fmade@example.org")),
              std::vector<std::string>{"+\tWork\t1"});
    ASSERT_EQ(curl("eli", "GET", s.book("eli") + key, "", &card), 200);
    EXPECT_EQ(properties(card).count("FN:Eli Edited"), 1u);
    EXPECT_EQ(properties(card).count("EMAIL;TYPE=INTERNET:edited@example.org"), 1u);
    EXPECT_EQ(listed(), std::vector<std::string>{"Work\t" + key + "\tEli Edited\tedited@example.org"});

    ASSERT_EQ(run(line_for("D", s.root, "eli", key)), std::vector<std::string>{"+\tWork\t0"});
    EXPECT_EQ(curl("eli", "GET", s.book("eli") + key), 404);
    EXPECT_TRUE(listed().empty());
  }
}

TEST_F(Servers, ContactsMadeEditedAndDeletedOnTheServerReachTheBook) {
  for (const Server& s : w.servers) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove_all(book_dir());
    const std::string sync = line_for("S", s.root, "fay");
    put_card(s, "fay", "f1", "Fay Made", "f1@example.org");
    EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t1"});
    EXPECT_EQ(listed(), std::vector<std::string>{"Work\tf1.vcf\tFay Made\tf1@example.org"});

    put_card(s, "fay", "f1", "Fay Edited", "edited@example.org");
    EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t1"});
    EXPECT_EQ(listed(), std::vector<std::string>{"Work\tf1.vcf\tFay Edited\tedited@example.org"});

    int deleted = curl("fay", "DELETE", s.book("fay") + "f1.vcf");
    EXPECT_TRUE(deleted == 200 || deleted == 204) << deleted;
    EXPECT_EQ(run(sync), std::vector<std::string>{"+\tWork\t0"});
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(files_of(book_dir()).empty());
  }
}

}  // namespace
