// The card downloads of a sync run on a thread of their own. A scripted
// HTTPS server attacks them where Radicale will not: answers out of order, a
// GET that stalls while later ones end, answers cut short or over the size
// limit, refusals and redirects; beside it cancels at every stage, a `take`
// that throws, and memory running out on the fetching thread. Whatever
// happens, outcomes come in listing order, a listing cut short never ends as
// if wholly fetched, and no thread or connection outlives get_each.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "books/carddav_shim.h"
#include "books/dav_world.h"
#include "compose/private_mounts.h"
#include "security/world_test.h"
#include "support/patience.h"

namespace {

// Allocations of at least this many bytes fail on every thread but the
// test's while it is set (0: none fail), as they would with memory spent.
std::atomic<std::size_t> refused_from{0};
thread_local bool spared = false;

}  // namespace

void* operator new(std::size_t n) {
  std::size_t from = refused_from.load();
  if (from != 0 && n >= from && !spared) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& nothrow) noexcept { return ::operator new(n, nothrow); }
// The pairs of the operators new above, which take their memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace books_test;
using carddav_shim::Fetched;

// Generous: shows only that an end did not wait for a stalled server (the
// engine's own bound on an exchange is 120 s), so that a busy machine does
// not trip it.
constexpr auto kPrompt = std::chrono::seconds(60);
const std::string kCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n";

// Entries of a /proc/self directory whose link target begins with `prefix`
// (every entry for an empty prefix).
std::size_t entries(const char* dir, const std::string& prefix) {
  std::size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), &::closedir);
  if (!d) return 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    std::string path = std::string(dir) + "/" + e->d_name;
    if (prefix.empty() || (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                           std::string(target).rfind(prefix, 0) == 0))
      ++n;
  }
  return n;
}
std::size_t threads() { return entries("/proc/self/task", ""); }
std::size_t sockets() { return entries("/proc/self/fd", "socket:"); }

// One outcome as taken: index, status, and the body, or the error when no
// answer came.
struct Taken {
  std::size_t index;
  int status;
  std::string what;
  bool operator==(const Taken& o) const { return index == o.index && status == o.status && what == o.what; }
};
void PrintTo(const Taken& t, std::ostream* os) { *os << t.index << " " << t.status << " " << t.what.substr(0, 60); }

// Of an outcome of the shim (Fetched) or of the sync's downloads (Reply).
template <class Outcome>
Taken taken_of(std::size_t i, const Outcome& f) {
  if (f.status == 0) return {i, 0, f.error};
  // Long bodies by their length, so that a failure prints short.
  return {i, f.status, f.body.size() > 100 ? std::to_string(f.body.size()) + " bytes" : f.body};
}

class Downloads : public security_test::WorldTest<ScriptedWorld, build_scripted> {
 protected:
  std::size_t threads_before = 0, sockets_before = 0;

  void SetUp() override {
    WorldTest::SetUp();
    spared = true;
    w.server->forget_answers();
    w.server->clear();
    qh_dav_cancel(0);
    threads_before = threads();
    sockets_before = sockets();
  }
  void TearDown() override {
    refused_from = 0;
    qh_dav_cancel(0);
  }
  std::vector<std::string> urls_of(const std::vector<std::string>& paths) const {
    std::vector<std::string> urls;
    for (const std::string& p : paths) urls.push_back(w.server->url(p));
    return urls;
  }
  // `path` answers as an address book listing these responses.
  void book_at(const std::string& path, const std::string& responses) const {
    w.server->answer("PROPFIND", "0", path,
                     multistatus(response(path, "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>")));
    w.server->answer("PROPFIND", "1", path, multistatus(responses));
  }
  bool asked_for(const std::string& path) const {
    for (const std::string& raw : w.server->requests())
      if (request_line(raw) == "GET " + path + " HTTP/1.1") return true;
    return false;
  }
  // Waits (bounded) until the server has taken a GET of `path`.
  bool wait_for(const std::string& path) const {
    return test_support::wait_until([&] { return asked_for(path); }, test_support::kPatience, 5);
  }
  // Nothing of get_each outlives it: its thread, its connections.
  void nothing_left() const {
    EXPECT_EQ(threads(), threads_before) << "a thread outlived get_each";
    EXPECT_EQ(sockets(), sockets_before) << "a connection outlived get_each";
  }
};

TEST_F(Downloads, OutcomesComeInListingOrderWhateverTheServerDoes) {
  w.server->answer("GET", "x", "/book/500.vcf", http("500 Internal Server Error", "no"));
  w.server->answer("GET", "x", "/book/401.vcf", http("401 Unauthorized", ""));
  w.server->answer("GET", "x", "/book/cut.vcf", "HTTP/1.1 200 OK\r\n" + std::string(kOneRequest) + "Content-Length: 100\r\n\r\nBEGIN:VCARD");
  w.server->answer("GET", "x", "/book/moved.vcf", http("301 Moved", "", "Location: /book/slow/a.vcf\r\n"));
  for (const char* p : {"/book/a.vcf", "/book/b.vcf", "/book/c.vcf", "/book/slow/a.vcf", "/book/slow/b.vcf"})
    w.server->answer("GET", "x", p, http("200 OK", kCard));
  const std::string partial = "Transferred a partial file";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Taken>> cards;  // path, and its outcome (index filled in)
  } cases[] = {
      {"no card", {}},
      {"one card", {{"/book/a.vcf", {0, 200, kCard}}}},
      {"two cards", {{"/book/a.vcf", {0, 200, kCard}}, {"/book/b.vcf", {0, 200, kCard}}}},
      {"three cards", {{"/book/a.vcf", {0, 200, kCard}}, {"/book/b.vcf", {0, 200, kCard}}, {"/book/c.vcf", {0, 200, kCard}}}},
      {"the first answers after the ones behind it",
       {{"/book/slow/a.vcf", {0, 200, kCard}}, {"/book/b.vcf", {0, 200, kCard}}, {"/book/slow/b.vcf", {0, 200, kCard}},
        {"/book/c.vcf", {0, 200, kCard}}}},
      {"refusals between cards",
       {{"/book/401.vcf", {0, 401, ""}}, {"/book/a.vcf", {0, 200, kCard}}, {"/book/404.vcf", {0, 404, ""}},
        {"/book/500.vcf", {0, 500, "no"}}, {"/book/b.vcf", {0, 200, kCard}}}},
      {"an answer cut short, and one stalled only by a slow card before it",
       {{"/book/slow/a.vcf", {0, 200, kCard}}, {"/book/cut.vcf", {0, 0, partial}}, {"/book/c.vcf", {0, 200, kCard}}}},
      {"answers at and past the size limit",
       {{"/big/16777217", {0, 0, "Failed writing received data to disk/application"}},
        {"/big/16777216", {0, 200, "16777216 bytes"}}, {"/book/a.vcf", {0, 200, kCard}}}},
      // Followed only inside the book: a redirect elsewhere comes back as it is.
      {"redirects",
       {{"/book/moved.vcf", {0, 200, kCard}}, {"/to-http", {0, 302, ""}}, {"/book/b.vcf", {0, 200, kCard}}}},
  };
  books_test::BigCards big_cards;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::vector<Taken> expected, got;
    for (const auto& [path, outcome] : c.cards) {
      paths.push_back(path);
      expected.push_back(outcome);
      expected.back().index = expected.size() - 1;
    }
    const std::string book = w.server->url("/book/");
    auto in_book = [&](const std::string& target) { return mail_carddav::within(book, target); };
    carddav_shim::get_each(urls_of(paths), "u", "pw", in_book, [&](std::size_t i, Fetched f) {
      got.push_back(taken_of(i, f));
      return true;
    });
    EXPECT_EQ(got, expected);
    nothing_left();
  }
}

// The caller as the sync is: a status 0 while the abort flag is up ends it.
struct Caller {
  std::vector<Taken> got;
  bool taken_after_decline = false;
  bool declined = false;
  bool operator()(std::size_t i, const mail_carddav::Reply& r) {
    taken_after_decline = taken_after_decline || declined;
    got.push_back(taken_of(i, r));
    declined = r.status == 0 && qh_dav_aborted() != 0;
    return !declined;
  }
};

TEST_F(Downloads, ACancelAtAnyStageEndsThemPromptlyAndNeverPassesForAWholeListing) {
  for (const char* p : {"/book/a.vcf", "/book/b.vcf", "/book/c.vcf", "/book/d.vcf"})
    w.server->answer("GET", "x", p, http("200 OK", kCard));
  const std::string aborted = "Operation was aborted by an application callback";
  enum Stage { kBefore, kInTake, kWhileWaiting };
  struct Case {
    const char* name;
    Stage stage;
    std::vector<std::string> paths;
    std::string awaited;          // the GET the server must have taken before the cancel
    std::vector<Taken> at_least;  // what is surely taken first; then 200s and one aborted
  } cases[] = {
      {"before the first GET", kBefore, {"/book/a.vcf", "/book/b.vcf"}, "", {{0, 0, aborted}}},
      {"while the first card is taken, the next stalled", kInTake,
       {"/book/a.vcf", "/book/stall/b.vcf", "/book/c.vcf"}, "/book/stall/b.vcf", {{0, 200, kCard}, {1, 0, aborted}}},
      {"while a card is taken and the ones after it are in", kInTake,
       {"/book/a.vcf", "/book/b.vcf", "/book/c.vcf", "/book/d.vcf", "/book/stall/e.vcf"}, "/book/c.vcf",
       {{0, 200, kCard}}},
      {"while the thread waits on a silent server", kWhileWaiting,
       {"/book/stall/a.vcf", "/book/b.vcf", "/book/c.vcf"}, "/book/stall/a.vcf", {{0, 0, aborted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.server->clear();
    qh_dav_cancel(c.stage == kBefore ? 1 : 0);
    Caller caller;
    std::chrono::steady_clock::time_point cancelled{};
    auto cancel_after = [&](const std::string& path) {
      EXPECT_TRUE(wait_for(path));
      qh_dav_cancel(1);
      cancelled = std::chrono::steady_clock::now();
    };
    std::thread canceller;
    if (c.stage == kWhileWaiting) canceller = std::thread(cancel_after, c.awaited);
    std::size_t logged = dav_log().size();
    const std::vector<std::string> urls = urls_of(c.paths);
    mail_carddav::get_each(urls, "u", "pw", w.server->url("/book/"), [&](std::size_t i, mail_carddav::Reply r) {
      if (c.stage == kInTake && i == 0) cancel_after(c.awaited);
      return caller(i, r);
    });
    auto ended = std::chrono::steady_clock::now();
    if (canceller.joinable()) canceller.join();
    if (c.stage != kBefore) {
      EXPECT_LT(ended - cancelled, kPrompt);
    }
    EXPECT_FALSE(caller.taken_after_decline);
    ASSERT_GE(caller.got.size(), c.at_least.size());
    EXPECT_EQ(std::vector<Taken>(caller.got.begin(), caller.got.begin() + static_cast<long>(c.at_least.size())),
              c.at_least);
    // Cards whose answers were in before the cancel may still be taken;
    // then the first card not fetched is handed on as aborted, so that the
    // listing is not taken for wholly fetched.
    for (std::size_t i = 0; i < caller.got.size(); ++i) {
      EXPECT_EQ(caller.got[i].index, i);
      if (i + 1 < caller.got.size()) {
        EXPECT_EQ(caller.got[i].status, 200) << i;
      }
    }
    EXPECT_EQ(caller.got.back(), (Taken{caller.got.size() - 1, 0, aborted}));
    EXPECT_LT(caller.got.size(), c.paths.size());
    if (c.stage == kBefore) {
      EXPECT_TRUE(w.server->requests().empty()) << "no GET begins once cancelled";
    }
    // One log line per GET begun (those under way at the decline too), in
    // listing order, from the first card on.
    std::vector<std::string> log = dav_log();
    log.erase(log.begin(), log.begin() + static_cast<long>(logged));
    ASSERT_GE(log.size(), caller.got.size());
    ASSERT_LE(log.size(), c.paths.size());
    for (std::size_t i = 0; i < log.size(); ++i)
      EXPECT_EQ(log[i].rfind("dav: GET " + urls[i] + " -> ", 0), 0u) << log[i];
    nothing_left();
  }
}

TEST_F(Downloads, WhatTakeThrowsEndsTheDownloadsAndReachesTheCaller) {
  for (const char* p : {"/book/a.vcf", "/book/b.vcf"}) w.server->answer("GET", "x", p, http("200 OK", kCard));
  struct Case {
    const char* name;
    std::size_t at;  // the card whose take throws
    std::vector<std::string> paths;
    std::function<void()> thrown;
    std::string what;
  } cases[] = {
      {"memory running out while the next card stalls", 0, {"/book/a.vcf", "/book/stall/b.vcf", "/book/stall/c.vcf"},
       [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"a full disk past the first card", 1, {"/book/a.vcf", "/book/b.vcf", "/book/stall/c.vcf"},
       [] { throw std::runtime_error("cannot write in the address book"); }, "cannot write in the address book"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.server->clear();
    std::vector<std::size_t> taken;
    std::string caught;
    auto thrown_at = std::chrono::steady_clock::now();
    try {
      carddav_shim::get_each(urls_of(c.paths), "u", "pw", {}, [&](std::size_t i, Fetched) {
        taken.push_back(i);
        if (i == c.at) {
          EXPECT_TRUE(wait_for(c.paths.back())) << "the stalled GET is under way when take throws";
          thrown_at = std::chrono::steady_clock::now();
          c.thrown();
        }
        return true;
      });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - thrown_at, kPrompt);
    EXPECT_EQ(caught, c.what);
    EXPECT_EQ(taken.size(), c.at + 1) << "no take after the throw";
    nothing_left();
  }
}

TEST_F(Downloads, MemoryRunningOutOnTheFetchingThreadReachesTheCaller) {
  // A card of 2 MiB whose copy into its outcome cannot be made: the card
  // before it is taken, none after it, and the failure is thrown where one
  // exchange at a time would have thrown it (not ending the process).
  constexpr std::size_t kRefused = 1u << 20;
  for (const char* p : {"/book/a.vcf", "/book/b.vcf"}) w.server->answer("GET", "x", p, http("200 OK", kCard));
  // Held until the card before it is taken.
  w.server->answer("GET", "x", "/book/held/big.vcf", http("200 OK", std::string(2 * kRefused, 'x')));
  const std::string taken_first = w.dir / "first-taken";
  const auto hold = w.server->hold_until(taken_first);
  std::vector<Taken> got;
  bool out_of_memory = false;
  refused_from = kRefused;
  try {
    carddav_shim::get_each(urls_of({"/book/a.vcf", "/book/held/big.vcf", "/book/b.vcf"}), "u", "pw", {},
                           [&](std::size_t i, Fetched f) {
                             got.push_back(taken_of(i, f));
                             if (i == 0) write_file(taken_first, "");
                             return true;
                           });
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  refused_from = 0;
  EXPECT_TRUE(out_of_memory);
  EXPECT_EQ(got, (std::vector<Taken>{{0, 200, kCard}}));
  nothing_left();

  // Through the worker: the line of the book says so, its sync ends there
  // (deleting nothing), and the next line of the request is carried out.
  TempDir books;
  ScopedEnv books_env("QUILLHERON_BOOKS", books.path().c_str());
  const std::string dir = books / "Work", kept = "gone.vcf=%22g%22.vcf";
  write_file(dir + "/" + kept, kCard);
  book_at("/book/", response("/book/a.vcf", "<d:getetag>\"a\"</d:getetag>") +
                        response("/book/held/big.vcf", "<d:getetag>\"big\"</d:getetag>") +
                        response("/book/b.vcf", "<d:getetag>\"b\"</d:getetag>"));
  book_at("/empty/", "");
  const std::string request = line("S", "Work", w.server->url("/book/"), "u", "", "", "", "pw") + "\n" +
                              line("S", "Home", w.server->url("/empty/"), "u", "", "", "", "pw");
  const auto hold_again = w.server->hold_until(dir + "/a.vcf=%22a%22.vcf");
  refused_from = kRefused;
  std::vector<std::string> answers = run(request);
  refused_from = 0;
  EXPECT_EQ(answers, (std::vector<std::string>{std::string("!\tWork: ") + std::bad_alloc().what(), "+\tHome\t0"}));
  EXPECT_EQ(files_of(dir), (std::vector<std::string>{"a.vcf=%22a%22.vcf", kept}));
}

// A disk that fills: each card that cannot be written keeps the book as it
// was and the sync goes on, nothing half written stays, and once there is
// room the next sync brings every card. A small tmpfs of this program's own
// mount namespace is the disk.
TEST_F(Downloads, OnAFullDiskEachCardFailsAloneAndTheNextSyncBringsThemAll) {
  if (!private_mounts::own() || ::geteuid() != 0) GTEST_SKIP() << "no mount namespace of its own to mount a small disk in";
  constexpr int kCards = 6;
  constexpr const char* kSmallDisk = "size=64k";
  TempDir books;
  ScopedEnv books_env("QUILLHERON_BOOKS", books.path().c_str());
  const std::string dir = books / "Work";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mount("qh-full", dir.c_str(), "tmpfs", 0, kSmallDisk), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string old_file = "a.vcf=%22old%22.vcf";
  write_file(dir + "/" + old_file, kCard);
  std::string cards;
  for (int i = 0; i < kCards; ++i) {
    std::string href = "/full/" + std::to_string(i) + ".vcf";
    cards += response(href, "<d:getetag>\"new\"</d:getetag>");
    w.server->answer("GET", "x", href, http("200 OK", kCard));
  }
  const std::string changed = "/full/a.vcf";
  cards += response(changed, "<d:getetag>\"new\"</d:getetag>");
  w.server->answer("GET", "x", changed, http("200 OK", kCard));
  book_at("/full/", cards);
  const std::string request = line("S", "Work", w.server->url("/full/"), "u", "", "", "", "pw");

  const std::string filler = dir + "/.filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'x');
    // The disk holds 64 KiB: this many chunks fill it whatever it holds.
    constexpr int kChunks = 64;
    for (int i = 0; i < kChunks && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
    }
    ::close(fd);
  }
  std::vector<std::string> full;
  for (int i = 0; i < kCards; ++i) full.push_back("!\tWork: cannot write in the address book: /full/" + std::to_string(i) + ".vcf");
  full.push_back("!\tWork: cannot write in the address book: " + changed);
  full.push_back("+\tWork\t0");
  EXPECT_EQ(run(request), full);
  EXPECT_EQ(files_of(dir), (std::vector<std::string>{".filler", old_file})) << "the book as it was";
  EXPECT_EQ(read_file(dir + "/" + old_file), kCard);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_EQ(run(request), std::vector<std::string>{"+\tWork\t" + std::to_string(kCards + 1)});
  std::vector<std::string> files = files_of(dir);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kCards + 1));
  for (const std::string& f : files) {
    EXPECT_EQ(f.substr(f.find('=')), "=%22new%22.vcf");
    EXPECT_EQ(read_file(dir + "/" + f), kCard) << f;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = private_mounts::rerun(argc, argv); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
