#pragma once
// The set-up shared by the engine's libcurl handles that may speak verified
// HTTPS only (remote images, address books).

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "security/tls_trust.h"

namespace curl_https {

// libcurl's global set-up, done once before the first handle, from any thread.
bool ready();

// The check of every server a handle reaches, with trust read once per
// process (tls_trust) instead of libcurl's reading it for every connection:
// libcurl runs it after the handshake and before the request's first byte,
// for each request of a transfer, redirects included. It must outlive the
// transfers of the handle it was given to.
class Verified {
 public:
  Verified() = default;
  Verified(const Verified&) = delete;
  Verified& operator=(const Verified&) = delete;

  // libcurl's result, a refusal of this check told as libcurl's own check
  // would tell it.
  CURLcode outcome(CURLcode performed) const;

 private:
  friend CURLcode verified_only(CURL* handle, const char* url, Verified& check);
  static int before_request(void* check, char* primary_ip, char* local_ip, int primary_port, int local_port);

  CURL* handle_ = nullptr;
  std::shared_ptr<const tls_trust::Anchors> anchors_;
  CURLcode refused_ = CURLE_OK;
};

// Sets the URL and keeps the handle, redirects included, to HTTPS with the
// peer and its host name checked, trusting QUILLHERON_CA_FILE when it is set
// and not empty, else the system's authorities. CURLE_OK, or the code of the
// first setting that did not take (an older libcurl may not know the
// protocol lists): then nothing may be fetched.
CURLcode verified_only(CURL* handle, const char* url, Verified& check);

// For a client that libcurl must check itself (SMTP logs in while it
// connects, before any callback of the engine could run): the system's
// authorities read from their one bundle file in the system's certificate
// directory, which holds them all, instead of from every file of that
// directory. libcurl's default trust where there is no such bundle.
CURLcode system_bundle(CURL* handle);

// "scheme://host:port" of `url` (the port filled in when the URL leaves it
// out), empty when it does not parse: what a server is known by when
// deciding whether something learnt from it applies to another URL.
std::string origin_of(const char* url);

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
