// Address books: synchronising a CardDAV book from Radicale on 127.0.0.1
// against vdirsyncer syncing the same book into a directory, and the
// contact list over large local books.
//
//   books_bench [--cards N] [--runs N] [--list-cards N] [--list-calls N] [--peers DIR]
//
// Radicale is started by the project's peer script with --cards cards
// written straight into its storage (its item cache filled by one listing
// before anything is timed). Each of --runs rounds times the engine's first
// sync of the book into an empty books directory and a no-change resync
// (linked in, as the host calls it), and vdirsyncer's first sync into an
// empty directory (its pair discovered first, untimed) and its no-change
// resync (fresh processes, their start-up alone subtracted); the rounds
// alternate which goes first. Beside them each round times the floor of one
// GET per card: the command-line curl fetching every card of the listing, in
// its order, in one process (so its TLS session is resumed), each answer
// checked to be 200. Medians are printed, with
// the requests each resync made as Radicale logged them: a resync that
// finds nothing changed should fetch no card. Then callback 46 lists three
// local books of --list-cards cards each, --list-calls times.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_maildir.h"
#include "bench/bench_peers.h"
#include "books/carddav_shim.h"
#include "books/mail_carddav.h"
#include "text/mail_log.h"

namespace {

using namespace bench_maildir;
namespace fs = std::filesystem;

constexpr int kListBooks = 3;
constexpr auto kSyncLimit = std::chrono::minutes(10);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string card_text(int i) {
  std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bench-" + n + "\r\nFN:Person Number " + n + "\r\nN:Number " + n +
         ";Person;;;\r\nEMAIL;TYPE=INTERNET:person" + n + "@example.org\r\nTEL;TYPE=CELL:+49 30 " + n +
         "\r\nORG:Example Ltd\r\nEND:VCARD\r\n";
}

// The worker's answer lines for one request (kSyncLimit at most).
std::string run_request(const std::string& request) {
  mail_carddav::start(request.data(), static_cast<int>(request.size()));
  std::string answer;
  std::vector<char> buf(1 << 16);
  auto deadline = std::chrono::steady_clock::now() + kSyncLimit;
  for (int more = 1; more != 0 && std::chrono::steady_clock::now() < deadline;) {
    int n = mail_carddav::poll(buf.data(), static_cast<int>(buf.size()), &more);
    answer.append(buf.data(), static_cast<std::size_t>(n));
    if (n == 0 && more != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

std::size_t lines_with(const std::string& text, std::size_t from, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Requests that Radicale logged since `from` (a byte offset of its log).
struct Traffic {
  std::size_t get = 0, other = 0;
};
Traffic traffic_since(const std::string& log, std::size_t from) {
  std::string text = slurp(log);
  if (from > text.size()) from = text.size();
  Traffic t;
  t.get = lines_with(text, from, "] GET request for");
  std::size_t all = lines_with(text, from, " request for ");
  t.other = all - t.get;
  return t;
}

std::size_t files_in(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".vcf") ++n;
  return n;
}

// The card URLs of a multistatus listing, in its order, as the engine
// resolves them against the collection.
std::vector<std::string> card_urls(const std::string& collection, const std::string& listing) {
  std::vector<std::string> urls;
  std::unique_ptr<char, decltype(&qh_dav_free)> lines(qh_dav_parse(listing.data(), listing.size()), &qh_dav_free);
  if (!lines) return urls;
  std::string_view rest(lines.get());
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (mail_carddav::cell(line, 3) == "1") continue;  // the collection itself
    urls.push_back(mail_carddav::resolved(collection, mail_carddav::cell(line, 0)));
  }
  return urls;
}

// A curl configuration that GETs every URL into /dev/null (quotes and
// backslashes escaped as its config syntax asks).
std::string curl_config(const std::vector<std::string>& urls) {
  std::string config;
  for (const std::string& u : urls) {
    std::string quoted;
    for (char c : u) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    config += "url = \"" + quoted + "\"\noutput = \"/dev/null\"\n";
  }
  return config;
}

void print_side(const char* what, const Measure& engine, const Measure& other) {
  std::printf("  %-22s engine %9.1f ms   vdirsyncer %9.1f ms (cpu %.1f ms)   ratio %5.2f\n", what, engine.ms(),
              other.ms(), other.cpu_ms(), engine.ms() / other.ms());
}

}  // namespace

int main(int argc, char** argv) {
  int cards = 2000, runs = 3, list_cards = 10000, list_calls = 20;
  std::string peers = bench_peers::kPeers;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cards") == 0) cards = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--list-cards") == 0) list_cards = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--list-calls") == 0) list_calls = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--peers") == 0) peers = argv[i + 1];
  }
  std::string pattern = (fs::temp_directory_path() / "qh-books-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string dir = pattern;
  ::setenv("QUILLHERON_LOG", (dir + "/log").c_str(), 1);
  mail_log::start();

  // ---- The server and its book ----
  const std::string dav = dir + "/dav";
  std::map<std::string, std::string> peer = bench_peers::started("/bin/bash '" + peers + "/radicale-carddav.sh' '" + dav + "'");
  const std::string stop = "/bin/bash '" + peers + "/stop.sh' '" + dav + "' >/dev/null 2>&1";
  auto finish = [&](int status) {
    std::system(stop.c_str());
    fs::remove_all(dir);
    return status;
  };
  if (peer.count("PEER_DAV_BOOK_URL") == 0) {
    std::fprintf(stderr, "Radicale did not start\n");
    return finish(1);
  }
  const std::string url = peer["PEER_DAV_BOOK_URL"], user = peer["PEER_DAV_USER"], pass = peer["PEER_DAV_PASS"];
  const std::string ca = peer["PEER_CA"], radicale_log = dav + "/radicale.log";
  ::setenv("QUILLHERON_CA_FILE", ca.c_str(), 1);
  const std::string book = peer["PEER_DAV_STORAGE"] + "/collection-root/" + user + "/contacts";
  std::printf("writing %d cards into Radicale's storage ...\n", cards);
  for (int i = 0; i < cards; ++i) spill(book + "/bench-" + std::to_string(i) + ".vcf", card_text(i));
  // One listing fills Radicale's item cache, so that no timed sync pays for it.
  // Its answer also gives the cards in the order the engine fetches them.
  std::string warm = "curl -s -o '" + dir + "/listing.xml' --cacert '" + ca + "' -u '" + user + ":" + pass +
                     "' -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml; charset=utf-8' --data '" +
                     "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/>"
                     "</d:prop></d:propfind>' '" + url + "'";
  if (std::system(warm.c_str()) != 0) return finish(1);
  const std::vector<std::string> urls = card_urls(url, slurp(dir + "/listing.xml"));
  if (urls.size() != static_cast<std::size_t>(cards)) {
    std::fprintf(stderr, "the listing named %zu cards\n", urls.size());
    return finish(1);
  }
  spill(dir + "/floor.conf", curl_config(urls));
  const std::vector<std::string> floor_get = {"/usr/bin/curl", "-s", "--cacert", ca, "-u", user + ":" + pass,
                                              "-w", "%{http_code}\\n", "-K", dir + "/floor.conf"};

  // ---- vdirsyncer's configuration ----
  const std::string vdir = dir + "/vdir", config = dir + "/vdirsyncer.conf";
  spill(config, "[general]\nstatus_path = \"" + vdir + "/status/\"\n\n"
                "[pair bench]\na = \"bench_local\"\nb = \"bench_remote\"\ncollections = null\n\n"
                "[storage bench_local]\ntype = \"filesystem\"\npath = \"" + vdir + "/book/\"\nfileext = \".vcf\"\n\n"
                "[storage bench_remote]\ntype = \"carddav\"\nurl = \"" + url + "\"\nusername = \"" + user +
                "\"\npassword = \"" + pass + "\"\nverify = \"" + ca + "\"\n");
  const std::vector<std::string> vdirsyncer = {"vdirsyncer", "-c", config, "sync"};
  const std::vector<std::string> vdirsyncer_idle = {"vdirsyncer", "-c", config, "--version"};
  const std::vector<std::string> vdirsyncer_discover = {"vdirsyncer", "-c", config, "discover", "bench"};

  // ---- Synchronisation, interleaved rounds ----
  const std::string books = dir + "/books";
  ::setenv("QUILLHERON_BOOKS", books.c_str(), 1);
  const std::string request = "S\tWork\t" + url + "\t" + user + "\t\t\t\t" + pass;
  Measure engine_first, engine_again, other_first, other_again, floor;
  Traffic engine_sync, engine_resync, other_sync, other_resync;
  bool ok = true;
  double t1 = 0, t2 = 0, tf = 0;
  std::optional<Spent> idle, v1, v2;
  // The engine's first sync and no-change resync; false when they went wrong.
  auto engine_side = [&] {
    fs::remove_all(books);
    std::string first, again;
    std::size_t mark = slurp(radicale_log).size();
    t1 = seconds_of([&] { first = run_request(request); });
    engine_sync = traffic_since(radicale_log, mark);
    mark = slurp(radicale_log).size();
    t2 = seconds_of([&] { again = run_request(request); });
    engine_resync = traffic_since(radicale_log, mark);
    if (first != "+\tWork\t" + std::to_string(cards) || again != "+\tWork\t0" ||
        files_in(books + "/Work") != static_cast<std::size_t>(cards)) {
      std::fprintf(stderr, "engine sync answered \"%s\", then \"%s\"\n", first.c_str(), again.c_str());
      return false;
    }
    engine_first.add(Spent{t1, 0}, Spent{});
    engine_again.add(Spent{t2, 0}, Spent{});
    return true;
  };
  // vdirsyncer's first sync and no-change resync.
  auto vdirsyncer_side = [&] {
    fs::remove_all(vdir);
    fs::create_directories(vdir + "/book");
    // Its pair must be discovered before its first sync: set-up, not timed.
    if (!bench_maildir::run({vdirsyncer_discover})) {
      std::fprintf(stderr, "vdirsyncer discover failed\n");
      return false;
    }
    idle = bench_maildir::run({vdirsyncer_idle});
    std::size_t mark = slurp(radicale_log).size();
    v1 = bench_maildir::run({vdirsyncer});
    other_sync = traffic_since(radicale_log, mark);
    mark = slurp(radicale_log).size();
    v2 = bench_maildir::run({vdirsyncer});
    other_resync = traffic_since(radicale_log, mark);
    if (!idle || !v1 || !v2 || files_in(vdir + "/book") != static_cast<std::size_t>(cards)) {
      std::fprintf(stderr, "vdirsyncer failed (%zu files)\n", files_in(vdir + "/book"));
      return false;
    }
    other_first.add(*v1, *idle);
    other_again.add(*v2, *idle);
    return true;
  };
  // The floor: curl's GETs of every card, each answer checked to be 200.
  std::string all_ok;
  for (int i = 0; i < cards; ++i) all_ok += "200\n";
  auto floor_side = [&] {
    const std::string codes = dir + "/floor.codes";
    std::size_t mark = slurp(radicale_log).size();
    std::optional<Spent> f = bench_maildir::run({floor_get}, codes);
    Traffic t = traffic_since(radicale_log, mark);
    std::string answers = slurp(codes);
    if (!f || answers != all_ok || t.get != static_cast<std::size_t>(cards)) {
      std::fprintf(stderr, "curl's GETs failed (%zu GETs logged)\n", t.get);
      return false;
    }
    tf = f->wall;
    floor.add(*f, Spent{});
    return true;
  };
  // The rounds alternate which goes first: the engine, the floor, vdirsyncer,
  // then the other way round.
  for (int round = 0; round < runs && ok; ++round) {
    bool engine_first = round % 2 == 0;
    ok = engine_first ? engine_side() && floor_side() && vdirsyncer_side()
                      : vdirsyncer_side() && floor_side() && engine_side();
    if (!ok) break;
    std::printf("round %d, %s first: engine %.0f / %.0f ms, floor %.0f ms, vdirsyncer %.0f / %.0f ms (start-up %.0f "
                "ms)\n",
                round + 1, engine_first ? "engine" : "vdirsyncer", t1 * 1e3, t2 * 1e3, tf * 1e3,
                (v1->wall - idle->wall) * 1e3, (v2->wall - idle->wall) * 1e3, idle->wall * 1e3);
    std::fflush(stdout);
  }
  if (!ok) return finish(1);
  std::printf("\n%d cards on Radicale (HTTPS, 127.0.0.1), medians of %d rounds, vdirsyncer less its start-up:\n",
              cards, runs);
  print_side("first sync", engine_first, other_first);
  print_side("no-change resync", engine_again, other_again);
  std::printf("  %-22s curl   %9.1f ms (%.2f ms a card, cpu %.1f ms)   engine's first sync %5.2fx the floor\n",
              "floor, a GET per card", floor.ms(), floor.ms() / cards, floor.cpu_ms(), engine_first.ms() / floor.ms());
  std::printf("  requests of the last first sync: engine %zu GET, %zu other; vdirsyncer %zu GET, %zu other\n",
              engine_sync.get, engine_sync.other, other_sync.get, other_sync.other);
  std::printf("  requests of the last resync: engine %zu GET, %zu other; vdirsyncer %zu GET, %zu other\n",
              engine_resync.get, engine_resync.other, other_resync.get, other_resync.other);

  // ---- The contact list over large local books ----
  const std::string list_root = dir + "/list-books";
  ::setenv("QUILLHERON_BOOKS", list_root.c_str(), 1);
  for (int b = 0; b < kListBooks; ++b) {
    std::string book_dir = list_root + "/Book" + std::to_string(b + 1);
    mail_carddav::make_book_dir(book_dir);
    for (int i = 0; i < list_cards; ++i) {
      std::string name = "bench-" + std::to_string(i) + ".vcf";
      spill(book_dir + "/" + mail_carddav::card_file(name, "\"" + std::to_string(i) + "-etag\""), card_text(i));
    }
  }
  std::vector<char> buf(64u << 20);
  std::vector<double> per_call;
  int bytes = 0;
  for (int call = 0; call < list_calls; ++call) {
    per_call.push_back(seconds_of([&] { bytes = mail_carddav::list(0, buf.data(), static_cast<int>(buf.size())); }));
  }
  std::size_t lines = static_cast<std::size_t>(
      std::count(buf.begin(), buf.begin() + std::max(bytes, 0), '\n'));
  std::printf("\nmail_carddav.list over %d local books of %d cards: %.1f ms per call (median of %d; %zu lines, "
              "%.1f MB)\n",
              kListBooks, list_cards, median(per_call) * 1e3, list_calls, lines, bytes / 1e6);
  return finish(0);
}
