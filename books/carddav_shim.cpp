#include "books/carddav_shim.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "security/curl_https.h"

namespace carddav_shim {
namespace {

// Written by the host's thread, read by the worker's transfer: an atomic, so
// that the read is never torn or hoisted out of the transfer loop.
std::atomic<int> stop_flag{0};

constexpr long kConnectSeconds = 20;
constexpr long kExchangeSeconds = 120;
std::atomic<long> exchange_bound{kExchangeSeconds};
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

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// TLS sessions shared by every handle of a session, so that the card
// downloads side by side may resume the sessions discovery began (where
// libcurl keeps what the server offers for that). All its handles run on
// the session's thread: the share needs no lock.
std::unique_ptr<CURLSH, ShareCleanup> tls_share() {
  std::unique_ptr<CURLSH, ShareCleanup> share(curl_https::ready() ? curl_share_init() : nullptr);
  if (share && curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    share.reset();
  return share;
}

}  // namespace

struct Session::State {
  std::unique_ptr<CURLSH, ShareCleanup> share = tls_share();  // outlives the handles that use it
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

// The request's fields: Depth when not negative, Content-Type and If-Match
// when not empty, If-None-Match when asked, and always an empty Expect, so
// that no 100-continue handshake is made. Null when memory ran out.
std::unique_ptr<curl_slist, ListCleanup> fields_for(int depth, const char* content_type, const char* if_match,
                                                    int if_none_match) {
  curl_slist* list = nullptr;
  bool made = (depth < 0 || append(list, "Depth: " + std::to_string(depth))) &&
              (*content_type == '\0' || append(list, std::string("Content-Type: ") + content_type)) &&
              (*if_match == '\0' || append(list, std::string("If-Match: ") + if_match)) &&
              (if_none_match == 0 || append(list, "If-None-Match: *")) && append(list, "Expect:");
  std::unique_ptr<curl_slist, ListCleanup> fields(list);
  if (!made) fields.reset();
  return fields;
}

// What every exchange sets beside its URL and check: method, fields, login,
// bounds, the answer's collector and the abort flag's callback.
void set_exchange(CURL* h, Session::State* session, const char* method, curl_slist* fields, const char* user,
                  const char* password, const std::string& origin, curl_https::Body& collected) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(h, CURLOPT_USERNAME, user);
  curl_easy_setopt(h, CURLOPT_PASSWORD, password);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, auth_for(session, origin));
  curl_https::bounded(h, kMaxRedirects, kConnectSeconds, exchange_bound.load(), collected);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
  if (session != nullptr && session->share) curl_easy_setopt(h, CURLOPT_SHARE, session->share.get());
}

}  // namespace

bool login_at_once(const char* url) {
  std::string origin = curl_https::origin_of(url);
  if (current == nullptr || origin.rfind("https://", 0) != 0) return false;
  return current->basic.insert(origin).second;
}

namespace {

// The statuses whose Location libcurl would follow.
constexpr int kFirstRedirect = 300;
constexpr int kLastRedirect = 399;

// The longest wait for any transfer before the abort flag is read again, so
// that a cancel ends even transfers that are silent.
constexpr int kAbortCheckMs = 50;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One easy handle of a batch and what its transfer under way owns.
struct Slot {
  std::unique_ptr<CURL, CurlCleanup> handle{curl_easy_init()};
  std::unique_ptr<curl_https::Body> body;
  curl_https::Verified verified;
  std::string origin;
  std::string url;         // of the exchange under way
  std::vector<Hop> hops;   // redirects followed before it
  std::size_t index = 0;
  bool busy = false;
};

// The transfers of one get_each. No handle stays in the multi handle past
// its end, whatever ends it.
class Batch {
 public:
  Batch() : multi_(curl_multi_init()) {}
  ~Batch() {
    for (auto& s : slots_)
      if (s->busy) curl_multi_remove_handle(multi_.get(), s->handle.get());
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  bool usable() const { return multi_ != nullptr; }
  CURLM* multi() const { return multi_.get(); }
  bool any_busy() const {
    for (const auto& s : slots_)
      if (s->busy) return true;
    return false;
  }
  // A handle free for the next transfer; null when none can be made.
  Slot* idle() {
    for (auto& s : slots_)
      if (!s->busy) return s.get();
    auto made = std::make_unique<Slot>();
    if (!made->handle) return nullptr;
    slots_.push_back(std::move(made));
    return slots_.back().get();
  }
  std::vector<std::unique_ptr<Slot>>& slots() { return slots_; }

 private:
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// The absolute target of a redirect answer that was not followed.
std::string redirect_target(CURL* h, int status) {
  char* target = nullptr;
  if (status < kFirstRedirect || status > kLastRedirect ||
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr)
    return {};
  return target;
}

Fetched failed(CURLcode code) {
  Fetched f;
  f.error = curl_easy_strerror(code);
  return f;
}

CURLcode begin(Batch& batch, Slot& s, Session::State* session, const std::string& url, const std::string& user,
               const std::string& password, curl_slist* fields) {
  CURL* h = s.handle.get();
  curl_easy_reset(h);
  s.body = std::make_unique<curl_https::Body>(kMaxAnswer);
  s.origin = curl_https::origin_of(url.c_str());
  s.url = url;
  if (CURLcode set = curl_https::verified_only(h, url.c_str(), s.verified); set != CURLE_OK) return set;
  set_exchange(h, session, "GET", fields, user.c_str(), password.c_str(), s.origin, *s.body);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the caller's `follow` decides
  curl_easy_setopt(h, CURLOPT_PRIVATE, &s);
  if (curl_multi_add_handle(batch.multi(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  s.busy = true;
  return CURLE_OK;
}

Fetched finish(Batch& batch, Slot& s, Session::State* session, CURLcode performed) {
  curl_multi_remove_handle(batch.multi(), s.handle.get());
  s.busy = false;
  CURLcode code = s.verified.outcome(performed);
  if (code != CURLE_OK) return failed(code);
  learn(session, s.handle.get(), s.origin);
  long status = 0;
  curl_easy_getinfo(s.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  Fetched f;
  f.status = static_cast<int>(status);
  f.location = redirect_target(s.handle.get(), f.status);
  std::size_t length = s.body->length();
  std::unique_ptr<char, decltype(&std::free)> bytes(s.body->release(), &std::free);
  if (bytes) f.body.assign(bytes.get(), length);
  return f;
}

// What the fetching thread hands to the caller's, under `lock`.
struct Handover {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::size_t, Fetched> ready;  // ended, not yet taken by the caller
  std::size_t taken = 0;                 // outcomes the caller has taken out
  bool declined = false;                 // `take` answered false
  bool ended = false;                    // every begun GET's outcome is in `ready` or taken
  std::exception_ptr failure;            // what ended the fetching thread early, for the caller
};

void deliver(Handover& h, std::size_t index, Fetched f) {
  std::lock_guard hold(h.lock);
  h.ready.insert_or_assign(index, std::move(f));
  h.changed.notify_all();
}

// The transfers of one get_each, on a thread of their own: they go on
// while the caller stores what came before, so that a slow disk does not
// hold up the server's next answers. Ends once every begun GET's outcome
// is handed over; begins none past a decline or an abort.
void transfer(Batch& batch, Handover& h, Session::State* session, const std::vector<std::string>& urls,
              const std::string& user, const std::string& password, const Follow& follow, curl_slist* fields) {
  std::size_t begun = 0;
  while (true) {
    bool stop = false;
    std::size_t window = 0;
    {
      std::lock_guard hold(h.lock);
      stop = h.declined || qh_dav_aborted() != 0;
      window = h.taken + kInFlight;
    }
    while (!stop && begun < urls.size() && begun < window) {
      Slot* s = batch.idle();
      if (s != nullptr) {
        s->index = begun;
        s->hops.clear();
      }
      CURLcode set = s == nullptr ? CURLE_FAILED_INIT : begin(batch, *s, session, urls[begun], user, password, fields);
      if (set != CURLE_OK) deliver(h, begun, failed(set));
      ++begun;
    }
    if (batch.any_busy()) {
      int running = 0;
      curl_multi_perform(batch.multi(), &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(batch.multi(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Slot* s = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
        CURLcode performed = m->data.result;  // `m` is gone once its handle is removed
        if (s == nullptr) continue;
        Fetched f = finish(batch, *s, session, performed);
        bool allowed = !f.location.empty() && follow && follow(f.location);
        if (allowed && s->hops.size() < static_cast<std::size_t>(kMaxRedirects) && !stop) {
          s->hops.push_back(Hop{s->url, f.status});
          std::string target = std::move(f.location);
          if (CURLcode set = begin(batch, *s, session, target, user, password, fields); set != CURLE_OK) {
            Fetched failure = failed(set);
            failure.url = target;
            failure.hops = std::move(s->hops);
            deliver(h, s->index, std::move(failure));
          }
          continue;
        }
        // Past the last hop or after a stop, a redirect the fence allows ends
        // as any other status: it led nowhere outside.
        if (allowed) f.location.clear();
        f.url = s->url;
        f.hops = std::move(s->hops);
        deliver(h, s->index, std::move(f));
      }
    }
    if (stop) {
      for (auto& s : batch.slots()) {
        if (!s->busy) continue;
        curl_multi_remove_handle(batch.multi(), s->handle.get());
        s->busy = false;
        Fetched aborted = failed(CURLE_ABORTED_BY_CALLBACK);
        aborted.url = s->url;
        aborted.hops = std::move(s->hops);
        deliver(h, s->index, std::move(aborted));
      }
    }
    if (!batch.any_busy() && (stop || begun == urls.size())) break;
    // Woken by the transfers, or by the caller taking an outcome out or
    // declining; the abort flag is read again at least this often.
    curl_multi_poll(batch.multi(), nullptr, 0, kAbortCheckMs, nullptr);
  }
}

// An exception must not leave the thread (that would end the process): it
// goes to the caller, which throws it where one exchange at a time would
// have. Transfers it leaves under way end with the batch.
void fetch(Batch& batch, Handover& h, Session::State* session, const std::vector<std::string>& urls,
           const std::string& user, const std::string& password, const Follow& follow, curl_slist* fields) {
  std::exception_ptr failure;
  try {
    transfer(batch, h, session, urls, user, password, follow, fields);
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard hold(h.lock);
  h.failure = failure;
  h.ended = true;
  h.changed.notify_all();
}

// Ends the fetching thread however get_each is left: a `take` that throws
// must not leave transfers running over the caller's texts.
class Fetcher {
 public:
  Fetcher(Batch& batch, Handover& h, Session::State* session, const std::vector<std::string>& urls,
          const std::string& user, const std::string& password, const Follow& follow, curl_slist* fields)
      : batch_(batch),
        h_(h),
        thread_(fetch, std::ref(batch), std::ref(h), session, std::cref(urls), std::cref(user), std::cref(password),
                std::cref(follow), fields) {}
  ~Fetcher() {
    {
      std::lock_guard hold(h_.lock);
      h_.declined = h_.declined || !h_.ended;
    }
    curl_multi_wakeup(batch_.multi());
    thread_.join();
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

 private:
  Batch& batch_;
  Handover& h_;
  std::thread thread_;
};

}  // namespace

void get_each(const std::vector<std::string>& urls, const std::string& user, const std::string& password,
              const Follow& follow, const std::function<bool(std::size_t, Fetched)>& take) {
  Session::State* session = current;
  std::unique_ptr<curl_slist, ListCleanup> fields = fields_for(-1, "", "", 0);
  Batch batch;
  if (!curl_https::ready() || !batch.usable() || !fields) {
    // As one exchange at a time would fail: each, until told to stop.
    for (std::size_t i = 0; i < urls.size(); ++i)
      if (!take(i, failed(fields ? CURLE_FAILED_INIT : CURLE_OUT_OF_MEMORY))) return;
    return;
  }
  if (urls.empty()) return;
  Handover h;
  Fetcher fetcher(batch, h, session, urls, user, password, follow, fields.get());
  std::unique_lock hold(h.lock);
  while (true) {
    h.changed.wait(hold, [&] { return h.ended || h.ready.count(h.taken) != 0; });
    auto at = h.ready.find(h.taken);
    if (at == h.ready.end()) {  // ended, and every outcome taken
      if (h.failure) std::rethrow_exception(h.failure);
      break;
    }
    Fetched f = std::move(at->second);
    h.ready.erase(at);
    std::size_t i = h.taken++;
    hold.unlock();
    curl_multi_wakeup(batch.multi());  // room for the next GET
    bool wanted = take(i, std::move(f));
    hold.lock();
    if (!wanted && !h.declined) {
      h.declined = true;
      curl_multi_wakeup(batch.multi());
    }
  }
  // A cancel that finds nothing under way still reaches the caller, as the
  // next exchange would have failed: else the listing would pass for wholly
  // fetched.
  if (!h.declined && h.taken < urls.size()) {
    std::size_t next = h.taken;
    hold.unlock();
    take(next, failed(CURLE_ABORTED_BY_CALLBACK));
  }
}

}  // namespace carddav_shim

namespace carddav_shim {
namespace {

// One exchange; with `location`, redirects are not followed and a
// redirect's target goes there.
int exchange(const char* method, const char* url, const char* user, const char* password, int depth,
             const char* content_type, const char* if_match, int if_none_match, const char* body,
             std::size_t body_length, char** answer, std::size_t* answer_length, char* etag, std::size_t etag_size,
             char* error, std::size_t error_size, std::string* location) {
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

  std::unique_ptr<curl_slist, ListCleanup> headers = fields_for(depth, content_type, if_match, if_none_match);
  if (!headers) {
    put_error(error, error_size, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    return 0;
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
  set_exchange(h, session, method, headers.get(), user, password, origin, collected);
  if (location != nullptr) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &slot);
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
  if (location != nullptr) *location = redirect_target(h, static_cast<int>(status));
  *answer_length = collected.length();
  *answer = collected.release();
  return static_cast<int>(status);
}

}  // namespace

int request_unfollowed(const char* method, const char* url, const char* user, const char* password, int depth,
                       const char* content_type, const char* if_match, int if_none_match, const char* body,
                       std::size_t body_length, char** answer, std::size_t* answer_length, char* etag,
                       std::size_t etag_size, char* error, std::size_t error_size, std::string& location) {
  location.clear();
  return exchange(method, url, user, password, depth, content_type, if_match, if_none_match, body, body_length, answer,
                  answer_length, etag, etag_size, error, error_size, &location);
}

void set_exchange_seconds(long seconds) noexcept { exchange_bound.store(seconds ? seconds : kExchangeSeconds); }

}  // namespace carddav_shim

using namespace carddav_shim;

extern "C" int qh_dav_request(const char* method, const char* url, const char* user, const char* password, int depth,
                              const char* content_type, const char* if_match, int if_none_match, const char* body,
                              std::size_t body_length, char** answer, std::size_t* answer_length, char* etag,
                              std::size_t etag_size, char* error, std::size_t error_size) {
  return exchange(method, url, user, password, depth, content_type, if_match, if_none_match, body, body_length, answer,
                  answer_length, etag, etag_size, error, error_size, nullptr);
}

extern "C" void qh_dav_cancel(int abort) { stop_flag.store(abort, std::memory_order_relaxed); }

extern "C" int qh_dav_aborted(void) { return stop_flag.load(std::memory_order_relaxed); }

extern "C" void qh_dav_free(void* p) { std::free(p); }
