/*
 * Tests curl_https::Body, the buffer that libcurl's write callback fills up to a byte limit, and
 * curl_https::origin_of. feed passes each chunk through the static take callback with size 1 and
 * count n, and stops at the first chunk not taken whole. Each test then takes the result with
 * release(), a NUL-terminated area that the test frees with std::free through Free. The origin
 * cases are a table of URLs and the scheme-host-port string expected for each.
 */
#include "security/curl_https.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter for the area release() hands over, so each test frees it with std::free.
struct Free {
  void operator()(char* p) const { std::free(p); }
};

// Hands the chunks over as libcurl would; answers how many were taken whole.
std::size_t feed(curl_https::Body& body, const std::vector<std::string>& chunks) {
  std::size_t taken = 0;
  // Each chunk is copied so that take gets a non-const pointer to its bytes.
  for (std::string chunk : chunks) {
    // A write callback that answers less than the size it was given refuses the data and ends the
    // transfer, so nothing after it is fed.
    if (curl_https::Body::take(chunk.data(), 1, chunk.size(), &body) != chunk.size()) break;
    ++taken;
  }
  return taken;
}

TEST(CurlBody, KeepsTheBytesUpToItsLimitWithANulAfterThem) {
  // In "one byte over", limit 5 takes "abc" (3 bytes), but "def" would make 6, so that whole chunk
  // is refused and only "abc" is kept.
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> chunks;
    std::size_t taken;
    std::string kept;
  } cases[] = {
      {"nothing arrived", 10, {}, 0, ""},
      {"one chunk", 10, {"abc"}, 1, "abc"},
      {"exactly the limit", 6, {"abc", "def"}, 2, "abcdef"},
      {"one byte over", 5, {"abc", "def"}, 1, "abc"},
      {"NULs in the bytes", 10, {std::string("a\0b", 3), std::string("\0", 1)}, 2, std::string("a\0b\0", 4)},
      {"a chunk larger than the first area", 1 << 20, {std::string(5000, 'x'), "y"}, 2, std::string(5000, 'x') + "y"},
      {"no limit", static_cast<std::size_t>(-1), {"ab", "cd"}, 2, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    curl_https::Body body(c.limit);
    EXPECT_EQ(feed(body, c.chunks), c.taken);
    EXPECT_EQ(body.length(), c.kept.size());
    std::unique_ptr<char, Free> area(body.release());
    // An empty body releases no area at all, not an empty string.
    if (c.kept.empty()) {
      EXPECT_EQ(area, nullptr);
      continue;
    }
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(std::string(area.get(), c.kept.size()), c.kept);
    EXPECT_EQ(area.get()[c.kept.size()], '\0');
  }
}

TEST(CurlBody, SixteenMebibytesInSmallChunksArriveWhole) {
  constexpr std::size_t kLimit = 16u << 20;
  curl_https::Body body(kLimit);
  std::string chunk(16384, 'z');
  std::size_t chunks = kLimit / chunk.size();
  for (std::size_t i = 0; i < chunks; ++i) {
    chunk[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(curl_https::Body::take(chunk.data(), 1, chunk.size(), &body), chunk.size()) << i;
  }
  char one = '!';
  // The body sits exactly at its limit, so even one more byte is refused.
  EXPECT_EQ(curl_https::Body::take(&one, 1, 1, &body), 0u) << "past the limit";
  ASSERT_EQ(body.length(), kLimit);
  std::unique_ptr<char, Free> area(body.release());
  ASSERT_NE(area, nullptr);
  for (std::size_t i = 0; i < chunks; ++i) ASSERT_EQ(area.get()[i * chunk.size()], 'a' + static_cast<char>(i % 26));
  EXPECT_EQ(area.get()[kLimit], '\0');
  EXPECT_EQ(body.release(), nullptr) << "released once";
}

// What a server is known by when a login learnt from it may be sent at once:
// URLs of one origin agree, and any change of scheme, host or port differs.
TEST(CurlOrigin, SchemeHostAndPortMakeTheOrigin) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://dav.example.org/book/", "https://dav.example.org:443"},
      {"https://DAV.Example.org:443/other?x#y", "https://dav.example.org:443"},
      {"https://user:pw@dav.example.org/book/", "https://dav.example.org:443"},
      {"https://dav.example.org./book/", "https://dav.example.org:443"},
      {"https://dav.example.org:8443/book/", "https://dav.example.org:8443"},
      {"https://127.0.0.1:5232/", "https://127.0.0.1:5232"},
      {"https://localhost:5232/", "https://localhost:5232"},
      {"https://[::1]:5232/", "https://::1:5232"},
      {"http://dav.example.org/book/", "http://dav.example.org:80"},
      {"no address", ""},
      {"", ""},
  };
  // Hosts are lowercased and lose a trailing dot; user info, path, query and IPv6 brackets are
  // dropped, and the scheme's default port is added. Text that does not parse gives "".
  for (const Case& c : cases) EXPECT_EQ(curl_https::origin_of(c.url), c.origin) << c.url;
}

}  // namespace
