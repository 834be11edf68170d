#pragma once
// The set-up shared by the engine's libcurl handles that may speak verified
// HTTPS only (remote images, address books).

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace curl_https {

// libcurl's global set-up, done once before the first handle, from any thread.
bool ready();
// Sets the URL and keeps the handle, redirects included, to HTTPS with the
// peer and its host name checked, trusting QUILLHERON_CA_FILE when it is set
// and not empty. CURLE_OK, or the code of the first setting that did not
// take (an older libcurl may not know the protocol lists): then nothing may
// be fetched.
CURLcode verified_only(CURL* handle, const char* url);

// An answer body as it arrives, in one malloc'd area that C callers free. The
// area grows by doubling: grown chunk by chunk, a 16 MiB answer would be copied a
// thousand times over. A NUL always follows the bytes; never past `limit`.
class Body {
 public:
  // One byte under SIZE_MAX at most, so that the bytes and their NUL fit.
  explicit Body(std::size_t limit) : limit_(limit < SIZE_MAX ? limit : SIZE_MAX - 1) {}
  ~Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // libcurl's write function, with the Body as CURLOPT_WRITEDATA. Refusing a
  // chunk (past the limit, out of memory) makes libcurl fail the transfer.
  static std::size_t take(char* chunk, std::size_t size, std::size_t count, void* body);
  std::size_t length() const { return length_; }
  // The bytes, now the caller's; null when none arrived.
  char* release();

 private:
  bool reserve(std::size_t wanted);

  char* area_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
};

// Redirects followed up to `redirects`, the connection and the whole exchange
// bounded in seconds, no signals, and the answer body collected into `body`.
void bounded(CURL* handle, long redirects, long connect_seconds, long total_seconds, Body& body);

}  // namespace curl_https
