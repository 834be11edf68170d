#include "security/curl_https.h"

#include <cstdlib>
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

}  // namespace curl_https
