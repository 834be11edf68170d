#include "books/carddav_shim.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "security/curl_https.h"

namespace carddav_shim {
namespace {

// Written by the host's thread, read by the worker's transfer: an atomic, so
// that the read is never torn or hoisted out of the transfer loop.
std::atomic<int> stop_flag{0};

constexpr long kMaxRedirects = 5;
constexpr long kConnectSeconds = 20;
constexpr long kExchangeSeconds = 120;
constexpr std::size_t kEtagPrefix = 5;  // "etag:"

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ResetCleanup {
  void operator()(CURL* handle) const { curl_easy_reset(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Upload {
  const char* start = nullptr;
  std::size_t next = 0;
  std::size_t total = 0;
};

struct EtagSlot {
  char* buffer = nullptr;
  std::size_t size = 0;
};

std::size_t header(char* line, std::size_t size, std::size_t count, void* user) {
  auto* slot = static_cast<EtagSlot*>(user);
  std::size_t n = size * count;
  if (n > kEtagPrefix && strncasecmp(line, "etag:", kEtagPrefix) == 0 && slot->size > 0) {
    std::size_t begin = kEtagPrefix;
    while (begin < n && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    std::size_t end = n;
    while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
    if (end - begin < slot->size) {
      std::memcpy(slot->buffer, line + begin, end - begin);
      slot->buffer[end - begin] = '\0';
    }
  }
  return n;
}

std::size_t give(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = size * count;
  std::size_t left = up->total - up->next;
  if (n > left) n = left;
  std::memcpy(buffer, up->start + up->next, n);
  up->next += n;
  return n;
}

// libcurl rewinds the body when it must send it again (after a 401).
int rewind_upload(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > up->total) return CURL_SEEKFUNC_CANTSEEK;
  up->next = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_flag.load(std::memory_order_relaxed);
}

void put_error(char* error, std::size_t error_size, const char* text) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", text);
}

// A header value with a line break would add header lines of its own.
bool holds_control(const char* text) {
  for (const char* p = text; *p; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

bool append(curl_slist*& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

thread_local Session::State* current = nullptr;

}  // namespace

struct Session::State {
  std::unique_ptr<CURL, CurlCleanup> handle{curl_https::ready() ? curl_easy_init() : nullptr};
  std::set<std::string> basic;  // origins that asked for Basic
};

Session::Session() : state_(std::make_unique<State>()), outer_(current) { current = state_.get(); }
Session::~Session() { current = outer_; }

namespace {

// The methods to offer: Basic at once where the server has asked for it,
// else none until the server says which it takes.
long auth_for(const Session::State* session, const std::string& origin) {
  if (session != nullptr && !origin.empty() && session->basic.count(origin) != 0) return CURLAUTH_BASIC;
  return CURLAUTH_BASIC | CURLAUTH_DIGEST;
}

// Remembers a request for Basic only where the exchange ended on the server
// it began with; a server that also offers Digest keeps being asked first,
// so that libcurl still picks Digest there.
void learn(Session::State* session, CURL* h, const std::string& origin) {
  long offered = 0;
  char* effective = nullptr;
  if (session == nullptr || origin.empty() || curl_easy_getinfo(h, CURLINFO_HTTPAUTH_AVAIL, &offered) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK)
    return;
  if ((offered & CURLAUTH_BASIC) != 0 && (offered & CURLAUTH_DIGEST) == 0 &&
      curl_https::origin_of(effective) == origin)
    session->basic.insert(origin);
}

}  // namespace

bool login_at_once(const char* url) {
  std::string origin = curl_https::origin_of(url);
  if (current == nullptr || origin.rfind("https://", 0) != 0) return false;
  return current->basic.insert(origin).second;
}

}  // namespace carddav_shim

using namespace carddav_shim;

extern "C" int qh_dav_request(const char* method, const char* url, const char* user, const char* password, int depth,
                              const char* content_type, const char* if_match, int if_none_match, const char* body,
                              std::size_t body_length, char** answer, std::size_t* answer_length, char* etag,
                              std::size_t etag_size, char* error, std::size_t error_size) {
  Session::State* session = current;
  std::unique_ptr<CURL, CurlCleanup> own;
  CURL* h = session != nullptr ? session->handle.get() : nullptr;
  if (h != nullptr) {
    curl_easy_reset(h);  // keeps its connections, TLS sessions and name lookups
  } else {
    own.reset(curl_https::ready() ? curl_easy_init() : nullptr);
    h = own.get();
  }
  *answer = nullptr;
  *answer_length = 0;
  if (etag_size != 0) etag[0] = '\0';
  if (h == nullptr) {
    put_error(error, error_size, "cannot start libcurl");
    return 0;
  }
  if (holds_control(content_type) || holds_control(if_match)) {
    put_error(error, error_size, "a request header holds a control byte");
    return 0;
  }

  std::unique_ptr<curl_slist, ListCleanup> headers;
  {
    curl_slist* list = nullptr;
    bool made = (depth < 0 || append(list, "Depth: " + std::to_string(depth))) &&
                (*content_type == '\0' || append(list, std::string("Content-Type: ") + content_type)) &&
                (*if_match == '\0' || append(list, std::string("If-Match: ") + if_match)) &&
                (if_none_match == 0 || append(list, "If-None-Match: *")) &&
                append(list, "Expect:");  // no 100-continue handshake
    headers.reset(list);
    if (!made) {
      put_error(error, error_size, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      return 0;
    }
  }

  curl_https::Body collected(kMaxAnswer);
  EtagSlot slot{etag, etag_size};
  Upload upload{body, 0, body_length};
  curl_https::Verified verified;
  std::string origin = curl_https::origin_of(url);
  // A session's handle keeps no pointer to this call's lists, buffers and
  // check once it returns.
  std::unique_ptr<CURL, ResetCleanup> detach(session != nullptr ? h : nullptr);
  if (CURLcode set = curl_https::verified_only(h, url, verified); set != CURLE_OK) {
    put_error(error, error_size, curl_easy_strerror(set));
    return 0;
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERNAME, user);
  curl_easy_setopt(h, CURLOPT_PASSWORD, password);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, auth_for(session, origin));
  curl_https::bounded(h, kMaxRedirects, kConnectSeconds, kExchangeSeconds, collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &slot);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
  if (body_length != 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &give);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &rewind_upload);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length));
  }

  CURLcode code = verified.outcome(curl_easy_perform(h));
  if (code != CURLE_OK) {
    put_error(error, error_size, curl_easy_strerror(code));
    return 0;
  }
  learn(session, h, origin);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  *answer_length = collected.length();
  *answer = collected.release();
  return static_cast<int>(status);
}

extern "C" void qh_dav_cancel(int abort) { stop_flag.store(abort, std::memory_order_relaxed); }

extern "C" int qh_dav_aborted(void) { return stop_flag.load(std::memory_order_relaxed); }

extern "C" void qh_dav_free(void* p) { std::free(p); }
