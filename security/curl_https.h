#pragma once
// The set-up shared by the engine's libcurl handles that may speak verified
// HTTPS only (remote images, address books).

#include <curl/curl.h>

namespace curl_https {

// libcurl's global set-up, done once before the first handle, from any thread.
bool ready();
// Sets the URL and keeps the handle, redirects included, to HTTPS with the
// peer and its host name checked, trusting QUILLHERON_CA_FILE when it is set
// and not empty. CURLE_OK, or the code of the first setting that did not
// take (an older libcurl may not know the protocol lists): then nothing may
// be fetched.
CURLcode verified_only(CURL* handle, const char* url);

}  // namespace curl_https
