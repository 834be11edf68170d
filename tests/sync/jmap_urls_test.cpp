// Session URLs given relative to the session's own URL.

#include <gtest/gtest.h>

#include <string_view>

#include "sync/jmap_shim.h"

namespace {

TEST(ResolvedUrl, Rfc3986Examples) {
  struct Case {
    std::string_view reference, target;
  };
  // RFC 3986, 5.4.1 and 5.4.2, base "http://a/b/c/d;p?q".
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const Case& c : cases) EXPECT_EQ(jmap_shim::resolved("http://a/b/c/d;p?q", c.reference), c.target) << c.reference;
}

TEST(ResolvedUrl, TemplatesKeepTheirPlaceholders) {
  struct Case {
    std::string_view base, reference, target;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443/jmap", "/jmap/", "https://127.0.0.1:8443/jmap/"},
      {"https://127.0.0.1:8443/jmap/", "/jmap/download/{accountId}/{blobId}/{name}?accept={type}",
       "https://127.0.0.1:8443/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
      {"https://h/session/one", "upload/{accountId}/", "https://h/session/upload/{accountId}/"},
      {"https://h", "api", "https://h/api"},
      {"https://h/a", "http://elsewhere/api", "http://elsewhere/api"},
  };
  for (const Case& c : cases) EXPECT_EQ(jmap_shim::resolved(c.base, c.reference), c.target) << c.reference;
}

}  // namespace
