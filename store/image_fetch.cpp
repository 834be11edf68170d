/*
 * Downloads one HTTPS resource for the C interface. qh_fetch_https clears and checks its
 * out-parameters, then fetch sets up a libcurl handle through curl_https (verified transfers,
 * bounded redirects and timeouts, received bytes capped at `maximum`), runs the transfer and
 * accepts only status 200. On success the received bytes pass to the caller, who gives them back
 * to qh_fetch_free, which calls std::free. Any failure answers 0, with its reason in the optional
 * error buffer.
 */
#include "store/image_fetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "security/curl_https.h"

namespace image_fetch {
namespace {

constexpr long kMaxRedirects = 3;
constexpr long kConnectSeconds = 10;
constexpr long kTransferSeconds = 20;
constexpr long kHttpOk = 200;

void put_error(char* error, std::size_t error_size, const char* text) {
  if (error == nullptr || error_size == 0) return;
  std::snprintf(error, error_size, "%s", text);
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

int fetch(const char* url, std::size_t maximum, char** data, std::size_t* length, char* error, std::size_t error_size) {
  // No handle is made when curl_https::ready() answers false, so that case gets the same error as
  // a failed curl_easy_init.
  std::unique_ptr<CURL, CurlCleanup> curl(curl_https::ready() ? curl_easy_init() : nullptr);
  if (!curl) {
    put_error(error, error_size, "cannot start libcurl");
    return 0;
  }
  CURL* h = curl.get();
  curl_https::Body received(maximum);
  // Clamps the cap to curl_off_t's range: a `maximum` of SIZE_MAX on a 64-bit build exceeds the
  // signed maximum.
  curl_off_t file_limit = maximum > static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())
                              ? std::numeric_limits<curl_off_t>::max()
                              : static_cast<curl_off_t>(maximum);
  curl_https::Verified verified;
  if (CURLcode set = curl_https::verified_only(h, url, verified); set != CURLE_OK) {
    put_error(error, error_size, curl_easy_strerror(set));
    return 0;
  }
  curl_https::bounded(h, kMaxRedirects, kConnectSeconds, kTransferSeconds, received);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, file_limit);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "QuillHeron");

  CURLcode code = verified.outcome(curl_easy_perform(h));
  if (code != CURLE_OK) {
    put_error(error, error_size, curl_easy_strerror(code));
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != kHttpOk) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "the server answered %ld", status);
    return 0;
  }
  *length = received.length();
  *data = received.release();
  return 1;
}

}  // namespace
}  // namespace image_fetch

extern "C" int qh_fetch_https(const char* url, size_t maximum, char** data, size_t* length, char* error,
                              size_t error_size) {
  // Outputs are cleared first, so every failure path leaves null data and zero length.
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (data == nullptr || length == nullptr) {
    image_fetch::put_error(error, error_size, "");
    return 0;
  }
  return image_fetch::fetch(url, maximum, data, length, error, error_size);
}

extern "C" void qh_fetch_free(void* data) { std::free(data); }
