// Session URLs given relative to the session's own URL, and the download
// and upload templates filled in.

#include <gtest/gtest.h>

#include <string_view>

#include "sync/jmap_shim.h"
#include "sync/jmap_shim_internal.h"

namespace {

// resolved follows RFC 3986 reference resolution; these are the standard's normal and abnormal
// examples against one base.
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

// Base and reference pairs as JMAP sessions give them; the braces of placeholders come through
// resolution unescaped.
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

// The server's account and blob ids are escaped as template values; the
// fixed {type} value is written escaped already and stays as it is.
TEST(ExpandedUrl, IdsAreEscapedOnce) {
  // expand fills a template from the handle's account and a blob id; the expected URLs show {name}
  // filled as message.eml and {type} as message%2Frfc822.
  struct Case {
    std::string_view account, url_template, blob, url;
  };
  constexpr std::string_view kDownload = "https://h/d/{accountId}/{blobId}/{name}?accept={type}";
  // Letters, digits and - _ . ~ stay as they are; every other byte, each UTF-8 byte included,
  // becomes % and two capital hex digits. The blob "%2F" gives "%252F", its % escaped rather than
  // read. {unknown} is left in place, and a template without {blobId} ignores the empty blob.
  const Case cases[] = {
      {"u1", kDownload, "G-1_a.b~c", "https://h/d/u1/G-1_a.b~c/message.eml?accept=message%2Frfc822"},
      {"test@example.org", kDownload, "B1", "https://h/d/test%40example.org/B1/message.eml?accept=message%2Frfc822"},
      {"a/b c%", kDownload, "x/../y?z#w&v=1",
       "https://h/d/a%2Fb%20c%25/x%2F..%2Fy%3Fz%23w%26v%3D1/message.eml?accept=message%2Frfc822"},
      {"acc", kDownload, "%2F", "https://h/d/acc/%252F/message.eml?accept=message%2Frfc822"},
      {"\xc3\xa9t\xc3\xa9", "https://h/u/{accountId}/", "", "https://h/u/%C3%A9t%C3%A9/"},
      {"a\r\nb", "https://h/u/{accountId}/{unknown}", "", "https://h/u/a%0D%0Ab/{unknown}"},
  };
  for (const Case& c : cases) {
    // Only account is set, which these cases show is enough for expand.
    qh_jmap jmap;
    jmap.account = c.account;
    EXPECT_EQ(jmap_shim::expand(jmap, c.url_template, c.blob), c.url) << c.account << " " << c.blob;
  }
}

}  // namespace
