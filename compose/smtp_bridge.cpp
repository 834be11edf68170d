#include "compose/smtp_bridge.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "security/curl_https.h"

namespace {

// Written by the host's thread, read by the transfer's progress callback.
std::atomic<int> abort_flag{0};

constexpr std::size_t kUrlBytes = 512;
constexpr int kBadArgument = 43;

struct cursor {
  const char* next;
  std::size_t left;
};

extern "C" std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* state) {
  auto* at = static_cast<cursor*>(state);
  std::size_t room = size * count;
  std::size_t n = std::min(room, at->left);
  if (n == 0) return 0;
  std::memcpy(buffer, at->next, n);
  at->next += n;
  at->left -= n;
  return n;
}

extern "C" int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abort_flag.load(std::memory_order_relaxed);
}

struct easy_free {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct list_free {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One recipient per line; the last line may lack its LF.
bool recipient_list(std::string_view lines, std::unique_ptr<curl_slist, list_free>& list) {
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t lf = lines.find('\n', at);
    if (lf == std::string_view::npos) lf = lines.size();
    std::string piece(lines.substr(at, lf - at));
    curl_slist* grown = curl_slist_append(list.get(), piece.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    at = lf + 1;
  }
  return true;
}

void fill_error(char* error, std::size_t error_size, const char* curl_text, CURLcode result) {
  if (error == nullptr || error_size == 0) return;
  const char* text = curl_text[0] != '\0' ? curl_text : curl_easy_strerror(result);
  std::size_t n = std::min(std::strlen(text), error_size - 1);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    error[i] = c < 32 || c == 127 ? ' ' : text[i];
  }
  error[n] = '\0';
}

}  // namespace

extern "C" int qh_smtp_send(const char* host, int port, const char* user, const char* password, int security,
                            const char* from, const char* recipients, const char* data, std::size_t length,
                            long timeout_seconds, long* reply_code, char* error, std::size_t error_size) {
  if (reply_code != nullptr) *reply_code = 0;
  if (error != nullptr && error_size > 0) error[0] = '\0';
  if (host == nullptr || from == nullptr || recipients == nullptr || data == nullptr) return kBadArgument;
  if (security < 0 || security > 2) return kBadArgument;
  std::unique_ptr<CURL, easy_free> h(curl_https::ready() ? curl_easy_init() : nullptr);
  if (!h) return CURLE_FAILED_INIT;

  char url[kUrlBytes];
  std::snprintf(url, sizeof url, "%s://%s:%d", security == 2 ? "smtps" : "smtp", host, port);
  std::unique_ptr<curl_slist, list_free> list;
  if (!recipient_list(recipients, list)) return CURLE_OUT_OF_MEMORY;

  cursor upload{data, length};
  char curl_text[CURL_ERROR_SIZE + 1] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_USE_SSL, security == 1 ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  if (user != nullptr && *user != '\0') {
    curl_easy_setopt(c, CURLOPT_USERNAME, user);
    curl_easy_setopt(c, CURLOPT_PASSWORD, password != nullptr ? password : "");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from);
  if (list) curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_text);
  CURLcode result = curl_easy_perform(c);

  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  if (reply_code != nullptr) *reply_code = code;
  fill_error(error, error_size, curl_text, result);
  return result;
}

extern "C" void qh_smtp_cancel(int abort) { abort_flag.store(abort, std::memory_order_relaxed); }
