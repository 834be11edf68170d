// Request lines the worker refuses before any exchange, the books root, and
// the host's contact list read from local card files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "books/dav_world.h"
#include "books/mail_carddav.h"

namespace {

using namespace books_test;

class Requests : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv log_env{"QUILLHERON_LOG", (dir / "log").c_str()};
  ScopedEnv books_env{"QUILLHERON_BOOKS", (dir / "books").c_str()};
  void SetUp() override { mail_log::start(); }
};

TEST_F(Requests, RefusedLinesAndTheirAnswers) {
  struct Case {
    std::string request;
    std::vector<std::string> answers;
  } cases[] = {
      {"S\tWork\thttp://127.0.0.1/\tu\t\t\t\tpw", {"!\tWork: the address must begin with https://"}},
      {"S\tWork\thttps://\tu\t\t\t\tpw", {"!\tWork: the address must begin with https://"}},
      {"W\tWork\tHTTPS://127.0.0.1/\tu\t\tA\ta@x\tpw", {"!\tWork: the address must begin with https://"}},
      {"S\t.hidden\thttps://127.0.0.1/\tu\t\t\t\tpw", {"!\t.hidden: that name cannot be used"}},
      {"D\ta/b\thttps://127.0.0.1/\tu\tk\t\t\tpw", {"!\ta/b: that name cannot be used"}},
      {"S\tW\x01rk\thttps://127.0.0.1/\tu\t\t\t\tpw", {"!\tW rk: that name cannot be used"}},
      {"S\t\thttps://127.0.0.1/\tu\t\t\t\tpw", {"!\t: that name cannot be used"}},
      {"S\tWork\thttps://127.0.0.1/\tu\t\t\tpw\nS\tWork\thttp://x/\tu\t\t\t\tpw\n",
       {"!\tan address book of the wrong shape", "!\tWork: the address must begin with https://"}},
      {"\n\nS\tFriends\tftp://x\tu\t\t\t\tp\tw\n",
       {"!\tan address book of the wrong shape", "!\tan address book of the wrong shape",
        "!\tFriends: the address must begin with https://"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.request), c.answers) << c.request;
  EXPECT_TRUE(dav_log().empty()) << "no exchange was made";
  EXPECT_FALSE(std::filesystem::exists(dir / "books"));
}

TEST_F(Requests, AStartWithANegativeLengthHandsNothingOver) {
  mail_carddav::start("S\tWork", -1);
  EXPECT_EQ(collect(), std::vector<std::string>{"!\tthe synchronization could not start"});
  mail_carddav::start(nullptr, 3);
  EXPECT_EQ(collect(), std::vector<std::string>{"!\tthe synchronization could not start"});
}

TEST_F(Requests, TheBooksRoot) {
  EXPECT_EQ(mail_carddav::books_root(), dir / "books");
  {
    ScopedEnv empty("QUILLHERON_BOOKS", "");
    EXPECT_EQ(mail_carddav::books_root(), "");
  }
  ScopedEnv unset("QUILLHERON_BOOKS", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(mail_carddav::books_root(), "/home/someone/.local/share/QuillHeron/books");
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(mail_carddav::books_root(), "/.local/share/QuillHeron/books");
}

TEST_F(Requests, TheContactListCopiesWholeLinesThatFit) {
  EXPECT_EQ(mail_carddav::list(0, nullptr, 0), 0) << "no books root yet";
  write_file(dir / "books/Work/k1=%22a%22.vcf",
             "BEGIN:VCARD\r\nFN:Ann\r\nEMAIL:a@x\r\nEMAIL:a-much-longer-address@example.org\r\nEMAIL:b@x\r\nEND:VCARD\r\n");
  write_file(dir / "books/Work/k2=%22b%22.vcf", "BEGIN:VCARD\r\nFN:No Mail\r\nEND:VCARD\r\n");
  write_file(dir / "books/.hidden/k3=%22c%22.vcf", "FN:Hidden\r\nEMAIL:h@x\r\n");
  write_file(dir / "books/Work/.tmp-k4", "FN:Partial\r\nEMAIL:p@x\r\n");
  const std::string first = "Work\tk1\tAnn\ta@x\n", second = "Work\tk1\tAnn\ta-much-longer-address@example.org\n",
                    third = "Work\tk1\tAnn\tb@x\n";
  EXPECT_EQ(listed(), (std::vector<std::string>{second.substr(0, second.size() - 1),
                                                first.substr(0, first.size() - 1),
                                                third.substr(0, third.size() - 1)}));
  struct Case {
    int cap;
    std::string copied;
  } cases[] = {
      {-1, ""},
      {0, ""},
      {static_cast<int>(first.size()) - 1, ""},
      {static_cast<int>(first.size()), first},
      {static_cast<int>(first.size() + third.size()), first + third},  // the long line is skipped, not the walk
      {static_cast<int>(first.size() + second.size() + third.size()), first + second + third},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(first.size() + second.size() + third.size() + 8, '#');
    int n = mail_carddav::list(7, buf.data(), c.cap);
    EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(n > 0 ? n : 0)), c.copied) << c.cap;
    EXPECT_EQ(buf[c.copied.size()], '#') << "nothing after the copied lines";
  }
}

}  // namespace
