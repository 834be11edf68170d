#include "compose/smtp_bridge.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/no_destroy.h"
#include "security/curl_https.h"

namespace {

// Written by the host's thread, read by the transfer's progress callback.
std::atomic<int> abort_flag{0};

constexpr std::size_t kUrlBytes = 512;
constexpr int kBadArgument = 43;
// An idle kept connection older than this is not reused: servers may end
// an idle session after a few minutes (RFC 5321 lets them after five).
constexpr long kKeepSeconds = 60;
// Long enough for a server's "221" on the loopback or a LAN; the message is
// already taken by then.
constexpr long kQuitSeconds = 5;
// The first try, and one more on a new connection when a kept one had died.
constexpr int kAttempts = 2;
// Replies from here on refuse the message for good.
constexpr long kPermanentReply = 500;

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
struct easy_reset {
  void operator()(CURL* h) const { curl_easy_reset(h); }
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

// The connection of the last message, kept for the next one: a batch to one
// server pays for its connection, its handshake and its trust once.
struct Kept {
  std::mutex lock;
  std::unique_ptr<CURL, easy_free> handle;
  std::string server;  // URL and security of the connection it may hold
  // The last transfer timed out before any of its message went out.
  bool silent = false;
};

Kept& kept() {
  static qh::NoDestroy<Kept> made;
  return *made;
}

// A transfer that failed on a kept connection before any of the message
// went out may have met a server that had closed it meanwhile: it is tried
// once more on a new connection. The server's refusal of the message itself
// (5xx), a cancel and the time limit are answers, not a dead connection.
bool worth_retrying(CURL* c, CURLcode result, long reply) {
  long connects = 0;
  curl_off_t sent = 0;
  if (result == CURLE_OK || result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_OPERATION_TIMEDOUT ||
      reply >= kPermanentReply)
    return false;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
  return curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent == 0;
}

// Holds the closing of a kept connection to kQuitSeconds. libcurl sends
// the QUIT and awaits its answer through an internal handle that carries
// none of this handle's time limits, so a server that never answers would
// hold the worker for libcurl's own two minutes; past the cap the socket is
// shut down under it, which ends the wait at once.
class QuitCap {
 public:
  explicit QuitCap(CURL* c) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
    // A descriptor of its own for the same connection: once libcurl closes
    // its number, another file may take it, and that must not be shut down.
    fd_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
      // No watch without it: no QUIT either, rather than an unbounded wait.
      // libcurl still holds this number open, so it is still its socket.
      ::shutdown(socket, SHUT_RDWR);
      return;
    }
    try {
      watch_ = std::thread([this] {
        std::unique_lock<std::mutex> held(lock_);
        if (!closed_.wait_for(held, std::chrono::seconds(kQuitSeconds), [this] { return done_; }))
          ::shutdown(fd_, SHUT_RDWR);
      });
    } catch (...) {
      // The same when no watch can start.
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  ~QuitCap() {
    if (watch_.joinable()) {
      {
        std::lock_guard<std::mutex> held(lock_);
        done_ = true;
      }
      closed_.notify_one();
      watch_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  QuitCap(const QuitCap&) = delete;
  QuitCap& operator=(const QuitCap&) = delete;

 private:
  int fd_ = -1;
  std::mutex lock_;
  std::condition_variable closed_;
  bool done_ = false;
  std::thread watch_;
};

}  // namespace

extern "C" int qh_smtp_send(const char* host, int port, const char* user, const char* password, int security,
                            const char* from, const char* recipients, const char* data, std::size_t length,
                            long timeout_seconds, long* reply_code, char* error, std::size_t error_size) {
  if (reply_code != nullptr) *reply_code = 0;
  if (error != nullptr && error_size > 0) error[0] = '\0';
  if (host == nullptr || from == nullptr || recipients == nullptr || data == nullptr) return kBadArgument;
  if (security < 0 || security > 2) return kBadArgument;

  char url[kUrlBytes];
  std::snprintf(url, sizeof url, "%s://%s:%d", security == 2 ? "smtps" : "smtp", host, port);
  std::string server = std::to_string(security) + " " + url;
  Kept& k = kept();
  std::lock_guard<std::mutex> held(k.lock);
  k.silent = false;
  // A connection is never reused across a change of TLS demand.
  if (!k.handle || k.server != server) {
    k.handle.reset(curl_https::ready() ? curl_easy_init() : nullptr);
    k.server = server;
  }
  if (!k.handle) return CURLE_FAILED_INIT;
  CURL* c = k.handle.get();
  // No pointer to this call's list, cursor and text stays in the kept handle.
  std::unique_ptr<CURL, easy_reset> detach(c);

  std::unique_ptr<curl_slist, list_free> list;
  if (!recipient_list(recipients, list)) return CURLE_OUT_OF_MEMORY;

  cursor upload{data, length};
  char curl_text[CURL_ERROR_SIZE + 1] = {};
  CURLcode result = CURLE_OK;
  long code = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    curl_easy_reset(c);
    upload = {data, length};
    curl_text[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_USE_SSL, security == 1 ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    if (CURLcode set = curl_https::system_bundle(c); set != CURLE_OK) return set;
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
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kKeepSeconds);
    if (attempt > 0) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    result = curl_easy_perform(c);
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
    curl_off_t sent = 0;
    k.silent = result == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
               sent == 0;
    if (!worth_retrying(c, result, code)) break;
  }

  if (reply_code != nullptr) *reply_code = code;
  fill_error(error, error_size, curl_text, result);
  return result;
}

extern "C" int qh_smtp_silent_before_data(void) {
  Kept& k = kept();
  std::lock_guard<std::mutex> held(k.lock);
  return k.silent ? 1 : 0;
}

extern "C" void qh_smtp_cancel(int abort) { abort_flag.store(abort, std::memory_order_relaxed); }

extern "C" void qh_smtp_release(void) {
  Kept& k = kept();
  std::lock_guard<std::mutex> held(k.lock);
  if (!k.handle) return;
  try {
    QuitCap cap(k.handle.get());
    k.handle.reset();
  } catch (...) {
    k.handle.reset();
  }
  k.server.clear();
}
