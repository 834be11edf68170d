/*
 * Sets up libcurl easy handles for HTTPS-only transfers and collects their bodies under a size
 * cap. When libcurl uses GnuTLS and knows where the system's trust lies, verified_only turns
 * libcurl's own verification off and installs before_request, which takes the GnuTLS session's
 * peer chain and checks it against anchors loaded from QUILLHERON_CA_FILE or the system source;
 * otherwise libcurl's own checks are switched on. A refusal reason is kept in the Verified object,
 * and outcome turns the resulting callback abort back into it, so outcome must be applied to the
 * perform result. The Verified and Body objects are reached through pointers held by the handle
 * and must outlive the transfer.
 */
#include "security/curl_https.h"

#include <gnutls/gnutls.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace curl_https {

bool ready() {
  // The static runs curl_global_init once, on the first call; a failed init is cached and never
  // retried.
  static const bool is_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return is_ready;
}

namespace {

// The file in which the system's certificate directory gathers all its
// authorities (Debian's update-ca-certificates writes it).
constexpr const char* kBundleName = "ca-certificates.crt";

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// What this libcurl reads for the system's trust when given no CA file.
const tls_trust::Source& system_source() {
  // A throwaway handle asks libcurl for its built-in CA file and directory, copied into strings
  // before the handle is cleaned up; when init fails, both stay empty.
  static const tls_trust::Source source = [] {
    tls_trust::Source found;
    std::unique_ptr<CURL, CurlCleanup> probe(ready() ? curl_easy_init() : nullptr);
    char* file = nullptr;
    char* dir = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr)
      found.file = file;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr)
      found.dir = dir;
    return found;
  }();
  return source;
}

// The engine checks chains itself only where it can reach the session:
// libcurl's GnuTLS build, told where the system's trust lies.
bool own_check() {
  // True only when the TLS backend's name starts with "GnuTLS" and at least one trust location is
  // known; worked out once.
  static const bool own = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const tls_trust::Source& system = system_source();
    return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "GnuTLS", 6) == 0 &&
           (!system.file.empty() || !system.dir.empty());
  }();
  return own;
}

std::string part_of(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  // Any failure gives an empty string; the libcurl-allocated text is copied into the result before
  // held frees it.
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> held(raw);
  return raw;
}

std::unique_ptr<CURLU, UrlCleanup> parsed(const char* url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  // Null for a null URL or one curl_url_set rejects.
  if (!parsed || url == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return nullptr;
  return parsed;
}

// The host name libcurl connects to for `url`, as its own check would take
// it: no brackets around an IPv6 address, no final dot, IDN in ASCII form.
std::string host_of(const char* url) {
  std::unique_ptr<CURLU, UrlCleanup> split = parsed(url);
  std::string host = split ? part_of(split.get(), CURLUPART_HOST, CURLU_PUNYCODE) : std::string();
  // "[::1]" becomes "::1"; a name ending in a dot loses it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The settings of libcurl's own check, for a libcurl the engine cannot
// check for.
CURLcode libcurl_checks(CURL* h, const char* ca_file) {
  // All three setopt calls run while the list is built; the loop then returns the first failure.
  // CAINFO is set only for a non-empty file, else libcurl keeps its default trust.
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
                       ca_file != nullptr && *ca_file != '\0' ? curl_easy_setopt(h, CURLOPT_CAINFO, ca_file)
                                                              : CURLE_OK}) {
    if (set != CURLE_OK) return set;
  }
  return CURLE_OK;
}

}  // namespace

CURLcode system_bundle(CURL* h) {
  // Only a regular file named ca-certificates.crt inside libcurl's CA directory counts, looked up
  // once. When found, CAPATH is cleared so libcurl reads that one bundle; when not, the handle is
  // left untouched.
  static const std::string bundle = [] {
    const std::string& dir = system_source().dir;
    std::string file = dir.empty() ? std::string() : dir + "/" + kBundleName;
    struct stat st {};
    return !file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? file : std::string();
  }();
  if (bundle.empty()) return CURLE_OK;
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str()), curl_easy_setopt(h, CURLOPT_CAPATH, nullptr)})
    if (set != CURLE_OK) return set;
  return CURLE_OK;
}

int Verified::before_request(void* user, char*, char*, int, int) {
  auto* check = static_cast<Verified*>(user);
  if (check == nullptr) return CURL_PREREQFUNC_ABORT;
  // No anchors were loaded, so the failure is reported as a bad CA file.
  if (!check->anchors_) {
    check->refused_ = CURLE_SSL_CACERT_BADFILE;
    return CURL_PREREQFUNC_ABORT;
  }
  // Set before the checks so that every abort below reports a failed verification; only full
  // success resets it.
  check->refused_ = CURLE_PEER_FAILED_VERIFICATION;
  curl_tlssessioninfo* tls = nullptr;
  // The session pointer is handed to gnutls_certificate_get_peers, so any other backend is
  // refused.
  if (curl_easy_getinfo(check->handle_, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_GNUTLS || tls->internals == nullptr)
    return CURL_PREREQFUNC_ABORT;
  unsigned length = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(static_cast<gnutls_session_t>(tls->internals), &length);
  // The request now under way, a redirect's target included.
  char* url = nullptr;
  // After a redirect this is the new target, so its host is the one checked. If the call fails,
  // url stays null and host_of yields an empty name.
  curl_easy_getinfo(check->handle_, CURLINFO_EFFECTIVE_URL, &url);
  if (tls_trust::check(*check->anchors_, chain, length, host_of(url)) != tls_trust::Verdict::trusted)
    return CURL_PREREQFUNC_ABORT;
  check->refused_ = CURLE_OK;
  return CURL_PREREQFUNC_OK;
}

std::string origin_of(const char* url) {
  std::unique_ptr<CURLU, UrlCleanup> split = parsed(url);
  if (!split) return {};
  std::string scheme = part_of(split.get(), CURLUPART_SCHEME, 0);
  std::string host = host_of(url);
  std::string port = part_of(split.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return {};
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host + ":" + port;
}

CURLcode Verified::outcome(CURLcode performed) const {
  // Only an abort by the callback with a recorded reason is replaced; every other result passes
  // through.
  return performed == CURLE_ABORTED_BY_CALLBACK && refused_ != CURLE_OK ? refused_ : performed;
}

CURLcode verified_only(CURL* h, const char* url, Verified& check) {
  const char* ca_file = std::getenv("QUILLHERON_CA_FILE");
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_URL, url), curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
                       curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https")}) {
    if (set != CURLE_OK) return set;
  }
  // Resetting the handle, the reason and the anchors first means a reused Verified keeps nothing
  // from an earlier handle, and the fallback path leaves anchors_ empty.
  check.handle_ = h;
  check.refused_ = CURLE_OK;
  check.anchors_.reset();
  if (!own_check() || curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Verified::before_request) != CURLE_OK)
    return libcurl_checks(h, ca_file);
  // libcurl reads no trust of its own and leaves the check to the callback,
  // which refuses every request it has not checked.
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_PREREQDATA, &check), curl_easy_setopt(h, CURLOPT_CAINFO, nullptr),
                       curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L),
                       curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L)}) {
    if (set != CURLE_OK) return set;
  }
  // A non-empty QUILLHERON_CA_FILE replaces the system trust altogether; if loading yields no
  // anchors, before_request refuses with a bad CA file.
  check.anchors_ = tls_trust::anchors(ca_file != nullptr && *ca_file != '\0' ? tls_trust::Source{ca_file, ""}
                                                                              : system_source());
  return CURLE_OK;
}

Body::~Body() { std::free(area_); }

// Capacity starts at 4096 and doubles, clamped to limit_ + 1. With limit_ 10000, wanting 9000 from
// 8192 jumps to 10001. A failed realloc leaves the old area and capacity as they were.
bool Body::reserve(std::size_t wanted) {
  if (wanted <= capacity_) return true;
  constexpr std::size_t kFirst = 4096;
  std::size_t most = limit_ + 1;  // the bytes and their NUL
  std::size_t grown = capacity_ < kFirst ? kFirst : capacity_;
  while (grown < wanted) grown = grown > most / 2 ? most : grown * 2;
  auto* moved = static_cast<char*>(std::realloc(area_, grown));
  if (moved == nullptr) return false;
  area_ = moved;
  capacity_ = grown;
  return true;
}

// A libcurl write callback: returning other than n makes libcurl stop with a write error. A chunk
// bigger than the room left under limit_ is refused whole: with limit_ 100 and length_ 90, a
// 20-byte chunk stops the transfer.
std::size_t Body::take(char* chunk, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (n == 0) return 0;
  if (n > body->limit_ - body->length_) return 0;
  if (!body->reserve(body->length_ + n + 1)) return 0;
  std::memcpy(body->area_ + body->length_, chunk, n);
  body->length_ += n;
  // Keeps the text NUL-terminated after every chunk.
  body->area_[body->length_] = '\0';
  return n;
}

void bounded(CURL* h, long redirects, long connect_seconds, long total_seconds, Body& body) {
  // The setopt results are not checked. NOSIGNAL keeps libcurl from using signals for its
  // timeouts.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, total_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Body::take);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
}

// The caller gets the realloc'd area, null if nothing arrived, and must free it; the Body is left
// empty, so its destructor frees nothing.
char* Body::release() {
  char* area = area_;
  area_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  return area;
}

}  // namespace curl_https
