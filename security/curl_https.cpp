#include "security/curl_https.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace curl_https {

bool ready() {
  static const bool is_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return is_ready;
}

CURLcode verified_only(CURL* h, const char* url) {
  const char* ca_file = std::getenv("QUILLHERON_CA_FILE");
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_URL, url), curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
                       curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
                       curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
                       ca_file != nullptr && *ca_file != '\0' ? curl_easy_setopt(h, CURLOPT_CAINFO, ca_file)
                                                              : CURLE_OK}) {
    if (set != CURLE_OK) return set;
  }
  return CURLE_OK;
}

Body::~Body() { std::free(area_); }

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

std::size_t Body::take(char* chunk, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (n == 0) return 0;
  if (n > body->limit_ - body->length_) return 0;
  if (!body->reserve(body->length_ + n + 1)) return 0;
  std::memcpy(body->area_ + body->length_, chunk, n);
  body->length_ += n;
  body->area_[body->length_] = '\0';
  return n;
}

void bounded(CURL* h, long redirects, long connect_seconds, long total_seconds, Body& body) {
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, total_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Body::take);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
}

char* Body::release() {
  char* area = area_;
  area_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  return area;
}

}  // namespace curl_https
