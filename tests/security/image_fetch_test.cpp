// The remote image fetch against HTTPS servers on 127.0.0.1 with a
// throw-away CA.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillheron/engine.h"
#include "security/https_peers.h"
#include "security/world_test.h"
#include "support/open_count.h"
#include "support/run_host.h"
#include "support/temp_dir.h"

namespace {

using security_test::HttpsFiles;
using security_test::ScriptedHttps;
using test_support::run_program;
using test_support::ScopedEnv;
using test_support::TempDir;

// Default ceiling on a fetched body, 1 << 20 = 1048576 bytes, far above the 3000-byte test image,
// so only the cases that pass their own maximum hit a size limit.
constexpr std::size_t kLimit = 1 << 20;

// Result of one qh_fetch_https call. result starts at -1 and length at 99, so a call that never
// writes them shows up as a mismatch against the expected 0 or 1 and 0.
struct Fetched {
  int result = -1;
  std::optional<std::string> data;  // none when the data pointer stayed null
  std::size_t length = 99;
  std::string error;
};

// Runs one fetch with the data pointer aimed at a local sentinel and the error buffer filled with
// '#'. A call that forgets to reset the pointer or to terminate the text then fails the test's
// expectations. error_size may be smaller than the real 256-byte buffer, which lets a test check
// that the text is cut to that size.
Fetched fetch(const char* url, std::size_t maximum = kLimit, std::size_t error_size = 256) {
  Fetched f;
  char sentinel = 0;
  char* data = &sentinel;  // must be reset on entry
  char error[256];
  std::fill(std::begin(error), std::end(error), '#');
  f.result = qh_fetch_https(url, maximum, &data, &f.length, error, error_size);
  // Any non-null pointer counts as data, so an untouched sentinel would show up as present data
  // instead of the expected none.
  if (data) f.data = std::string(data, f.length);
  qh_fetch_free(data);
  // The error text is read only on a refusal (result 0). strnlen stops at the first NUL within the
  // 256 bytes, so a text cut at error_size shows exactly how much was written.
  if (f.result == 0 && error_size > 0) f.error = std::string(error, strnlen(error, sizeof error));
  return f;
}

// Always uses the full 256-byte error size. Only the const char* form can pass a smaller one or a
// null URL.
Fetched fetch(const std::string& url, std::size_t maximum = kLimit) { return fetch(url.c_str(), maximum); }

// The peers' CA plus a server whose certificate names another host.
struct World {
  // Declared first so it is destroyed last: the servers below stop before the directory holding
  // their pid records and files is removed.
  TempDir dir;
  // The KEY=VALUE output of tls-ca.sh. PEER_CA, PEER_CERT and PEER_KEY are read from it.
  std::map<std::string, std::string> tls;
  std::unique_ptr<HttpsFiles> files;
  // The peer script waits for a server that its CA check accepts, so one
  // whose certificate names another host runs scripted.
  std::unique_ptr<ScriptedHttps> scripted, misnamed, away;
  std::unique_ptr<ScopedEnv> ca_env;
  // The 3000 bytes served as image.png and compared against each successful fetch.
  std::string image;
};

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A certificate for "elsewhere.invalid" only, from the same CA.
void make_misnamed_tls(const std::string& dir, const std::map<std::string, std::string>& tls) {
  std::filesystem::create_directories(dir);
  write_file(dir + "/server.ext", "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n");
  // The CA key is expected beside PEER_CA, in the directory tls-ca.sh filled.
  std::string ca_dir = std::filesystem::path(tls.at("PEER_CA")).parent_path().string();
  // Two openssl runs in order: the first makes a fresh key and signing request, the second signs
  // it with the peers' CA. The ASSERT stops at the first failure.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=elsewhere.invalid", "-keyout", dir + "/server.key",
            "-out", dir + "/server.csr"},
           {"x509", "-req", "-in", dir + "/server.csr", "-CA", tls.at("PEER_CA"), "-CAkey", ca_dir + "/ca.key",
            "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days", "30", "-sha256", "-extfile", dir + "/server.ext",
            "-out", dir + "/server.pem"}}) {
    test_support::HostRun made = run_program("/usr/bin/openssl", args, "", {});
    ASSERT_EQ(made.status, 0) << made.err;
  }
}

// Redirects /away to the address its directory's file "location" holds.
constexpr const char* kAwayServer = R"PY(
def serve(tls, request):
    if request.path == '/away':
        with open(os.path.dirname(port_file) + '/location') as f:
            tls.sendall(head('302 Found', ['Location: ' + f.read(), 'Content-Length: 0']))
        return
    tls.sendall(head('404 Not Found', ['Content-Length: 0']))

serve_each(serve)
)PY";

// Registers cleanup before anything starts, so the file server and the temporary tree go away even
// if the test process dies. Both build and the World members depend on tls-ca.sh having succeeded
// first.
void build(World& w) {
  security_test::after_exit(security_test::stop_command(w.dir / "files") + "; rm -rf " +
                            security_test::quoted(w.dir.path()));
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.files = std::make_unique<HttpsFiles>(w.dir / "files", w.dir / "tls");
  ASSERT_TRUE(w.files->running());
  make_misnamed_tls(w.dir / "misnamed-tls", w.tls);
  // The scripted and away servers use the peers' own certificate and are trusted. The misnamed one
  // uses the certificate made just above.
  w.scripted = std::make_unique<ScriptedHttps>(w.dir / "scripted", w.tls.at("PEER_CERT"), w.tls.at("PEER_KEY"));
  w.misnamed = std::make_unique<ScriptedHttps>(w.dir / "misnamed-tls", w.dir / "misnamed-tls/server.pem",
                                               w.dir / "misnamed-tls/server.key");
  w.away = std::make_unique<ScriptedHttps>(w.dir / "away", w.tls.at("PEER_CERT"), w.tls.at("PEER_KEY"), kAwayServer);
  // Points the fetch at the throw-away CA for the whole world's lifetime. Tests that need another
  // CA replace it with a nested ScopedEnv.
  w.ca_env = std::make_unique<ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  // The pattern i * 7919 % 256 gives 0 for i = 0 and 239 for i = 1, so zero bytes occur and the
  // fetched data must be handled as binary, not as a C string.
  for (int i = 0; i < 3000; ++i) w.image += static_cast<char>((i * 7919) % 256);  // NULs included
  write_file(w.files->root() + "/image.png", w.image);
  write_file(w.files->root() + "/empty.gif", "");
  write_file(w.files->root() + "/album/index.html", "<img>");
}

using ImageFetch = security_test::WorldTest<World, build>;

// Covers a plain 200 answer, a maximum equal to the body size, and an empty body, which gives
// success with no data pointer and length 0.
TEST_F(ImageFetch, BytesOfA200Answer) {
  Fetched f = fetch(w.files->url("image.png"));
  EXPECT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.data, w.image);
  EXPECT_EQ(f.length, w.image.size());
  // The server log proves the request really reached the file server as a GET.
  EXPECT_NE(w.files->log().find("GET /image.png"), std::string::npos);

  // The limit itself is allowed.
  EXPECT_EQ(fetch(w.files->url("image.png"), w.image.size()).data, w.image);

  Fetched empty = fetch(w.files->url("empty.gif"));
  EXPECT_EQ(empty.result, 1) << empty.error;
  EXPECT_FALSE(empty.data);
  EXPECT_EQ(empty.length, 0u);
}

TEST_F(ImageFetch, RedirectsWithinHttpsAreFollowed) {
  // The file server sends a directory's URL on to its slash form.
  Fetched album = fetch(w.files->url("album"));
  EXPECT_EQ(album.result, 1) << album.error;
  EXPECT_EQ(album.data, "<img>");

  // /hop/3 answers 302 three times, counting down to /hop/0, which returns "arrived". Together
  // with the /hop/4 refusal this pins the accepted redirect count at three.
  Fetched three = fetch(w.scripted->url("/hop/3"));
  EXPECT_EQ(three.result, 1) << three.error;
  EXPECT_EQ(three.data, "arrived");
}

TEST_F(ImageFetch, RefusalsGiveTheirTexts) {
  std::string http_url = w.files->url("image.png");
  // Replaces the first five characters "https" with "http", so the same TLS port is asked for over
  // plain http and must be refused before any connection.
  http_url.replace(0, 5, "http");
  struct Case {
    const char* what;
    std::string url;
    std::size_t maximum;
    std::string error;
  } cases[] = {
      {"not found", w.files->url("missing.png"), kLimit, "the server answered 404"},
      {"no content", w.scripted->url("/no-content"), kLimit, "the server answered 204"},
      {"plain http", http_url, kLimit, "Unsupported protocol"},
      {"redirect to http", w.scripted->url("/to-http"), kLimit, "Unsupported protocol"},
      {"four redirects", w.scripted->url("/hop/4"), kLimit, "Number of redirects hit maximum amount"},
      {"announced size over the limit", w.files->url("image.png"), w.image.size() - 1, "Maximum file size exceeded"},
      {"body over the limit", w.scripted->url("/unsized/70000"), 65536,
       "Failed writing received data to disk/application"},
      {"body cut short", w.scripted->url("/cut-short"), kLimit, "Transferred a partial file"},
      // Not HTTP/1.x: libcurl takes it for HTTP/0.9, which it does not speak.
      {"no status line", w.scripted->url("/garbage"), kLimit, "Unsupported protocol"},
      {"certificate for another host", w.misnamed->url("/hop/0"), kLimit,
       "SSL peer certificate or SSH remote key was not OK"},
      {"no such port", "https://127.0.0.1:1/image.png", kLimit, "Couldn't connect to server"},
  };
  // Every refusal must give result 0, its exact text, no data pointer and a length reset to 0.
  for (const Case& c : cases) {
    Fetched f = fetch(c.url, c.maximum);
    EXPECT_EQ(f.result, 0) << c.what;
    EXPECT_EQ(f.error, c.error) << c.what;
    EXPECT_FALSE(f.data) << c.what;
    EXPECT_EQ(f.length, 0u) << c.what;
  }
}

// The world's file server certificate chains only to the world CA. With the variable unset, set to
// an empty string, or set to a second unrelated CA, verification must fail each time.
TEST_F(ImageFetch, UnknownCaIsRefused) {
  TempDir other;
  std::map<std::string, std::string> other_tls = security_test::start_peer("tls-ca.sh", other / "tls");
  ASSERT_FALSE(other_tls.empty());
  // The null entry makes ScopedEnv leave the variable unset, which the failure message labels as
  // the system store.
  for (const char* ca : {static_cast<const char*>(nullptr), "", other_tls.at("PEER_CA").c_str()}) {
    ScopedEnv env("QUILLHERON_CA_FILE", ca);
    Fetched f = fetch(w.files->url("image.png"));
    EXPECT_EQ(f.result, 0) << (ca ? ca : "system store");
    EXPECT_EQ(f.error, "SSL peer certificate or SSH remote key was not OK");
    EXPECT_FALSE(f.data);
  }
}

// The away server reads the location file on every request, so each case rewrites it before
// fetching. A redirect to the misnamed server must be checked on its own, even though the first
// hop verified.
TEST_F(ImageFetch, EveryServerOfARedirectIsChecked) {
  struct Case {
    const char* what;
    std::string location;
    std::string error;  // empty: arrives
  } cases[] = {
      {"another trusted server", w.scripted->url("/hop/0"), ""},
      {"a server whose certificate names another host", w.misnamed->url("/hop/0"),
       "SSL peer certificate or SSH remote key was not OK"},
  };
  for (const Case& c : cases) {
    write_file(w.dir / "away/location", c.location);
    Fetched f = fetch(w.away->url("/away"));
    EXPECT_EQ(f.error, c.error) << c.what;
    // The data is compared through value_or so that a refusal, which leaves no data, compares
    // equal to "".
    EXPECT_EQ(f.data.value_or(""), c.error.empty() ? "arrived" : "") << c.what;
  }
}

// The first fetch, outside the counted block, loads the CA file. Six later fetches, including one
// that fails verification, must open it zero times.
TEST_F(ImageFetch, TheCaFileIsReadOncePerProcessNotPerFetch) {
  ASSERT_TRUE(fetch(w.files->url("image.png")).data);
  int opens = test_support::opens_during(w.tls.at("PEER_CA"), [&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(w.files->url("image.png")).data, w.image) << i;
    EXPECT_EQ(fetch(w.misnamed->url("/image.png")).error, "SSL peer certificate or SSH remote key was not OK");
  });
  EXPECT_EQ(opens, 0) << "read by the first fetch already";
}

// /stall sends 10 of 100 announced bytes and then sleeps for 600 s. The fetch must give up on its
// own with a timeout rather than wait for the server.
TEST_F(ImageFetch, StalledServerEndsWithinTheTransferLimit) {
  Fetched f = fetch(w.scripted->url("/stall"));
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error, "Timeout was reached");
  EXPECT_FALSE(f.data);
}

// With error_size 10 the text "the server answered 404" is cut to 9 characters plus the
// terminator, giving "the serve".
TEST_F(ImageFetch, ErrorBufferIsCutAndTerminated) {
  std::string missing = w.files->url("missing.png");
  Fetched cut = fetch(missing.c_str(), kLimit, 10);
  EXPECT_EQ(cut.result, 0);
  EXPECT_EQ(cut.error, "the serve");

  // With error_size 0 none of the four '#' bytes may be touched, not even by a terminator.
  char error[4] = {'#', '#', '#', '#'};
  char* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(qh_fetch_https(missing.c_str(), kLimit, &data, &length, error, 0), 0);
  EXPECT_EQ(std::string(error, 4), "####");

  // A null URL is refused with libcurl's missing-URL text, and qh_fetch_free is called with null
  // on its own as well.
  Fetched no_url = fetch(static_cast<const char*>(nullptr));
  EXPECT_EQ(no_url.result, 0);
  EXPECT_EQ(no_url.error, "URL using bad/illegal format or missing URL");
  qh_fetch_free(nullptr);
}

}  // namespace
