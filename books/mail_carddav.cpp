#include "books/mail_carddav.h"

#include <libxml/parser.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "books/carddav_shim.h"
#include "engine/no_destroy.h"
#include "folders/mail_folders.h"
#include "security/curl_https.h"
#include "text/mail_log.h"

namespace mail_carddav {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-books", 32u << 20, false, "!\tthe synchronization could not start"};
constexpr std::size_t kSlot = 512;  // entity tag and error text of one exchange
constexpr int kTabs = 7;            // separators of a request line; the password takes the rest
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kCancelled = "not done: the request was cancelled";
// How long the host's end waits for the request under way to end once
// aborted: the abort lands at libcurl's next progress call, which comes at
// least once a second, and the lines left are answered without traffic.
constexpr std::chrono::seconds kQuitWait{5};

struct DavFree {
  void operator()(char* p) const { qh_dav_free(p); }
};

using Fields = std::array<std::string_view, kTabs + 1>;

// The fields of a request line; false (after saying so) when it has too few.
bool split(qh::Channel& channel, std::string_view line, Fields& field) {
  std::size_t pos = 0;
  for (int i = 0; i < kTabs; ++i) {
    std::size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      channel.put("!\tan address book of the wrong shape");
      return false;
    }
    field[i] = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  field[kTabs] = line.substr(pos);
  return true;
}

// One request line: checks, then a synchronisation or a contact change.
void handle_line(qh::Channel& channel, std::string_view line) {
  Fields field;
  if (!split(channel, line, field)) return;
  Account account{std::string(field[1]), std::string(field[2]), std::string(field[3]), std::string(field[7])};
  try {
    if (!mail_folders::safe(account.book)) {
      say(channel, account.book, "that name cannot be used");
      return;
    }
    if (account.address.size() <= kHttps.size() || account.address.compare(0, kHttps.size(), kHttps) != 0) {
      say(channel, account.book, "the address must begin with https://");
      return;
    }
    if (field[0] == "S") {
      sync(channel, account);
    } else {
      change(channel, account,
             Change{std::string(field[0]), std::string(field[4]), std::string(field[5]), std::string(field[6])});
    }
  } catch (const std::exception& e) {
    say(channel, account.book, e.what());
  }
}

void serve(qh::Channel& channel, qh::Request& request) {
  // The worker keeps no request text, and so no password, beyond this call.
  std::string text = request.empty() ? std::string() : std::move(request.front());
  request.clear();
  // The abort flag was lowered when the request was accepted, so a cancel
  // sent right after the start holds; once raised, no further line begins,
  // but each is still answered, so that the host knows it was not done.
  std::string_view rest(text);
  carddav_shim::Session session;  // connections and logins shared by the request's exchanges
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (qh_dav_aborted() == 0) {
      handle_line(channel, line);
    } else if (Fields field; split(channel, line, field)) {
      say(channel, field[1], kCancelled);
    }
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
}

void logged(const std::string& method, const std::string& url, int status) {
  mail_log::write("dav: " + qh::clean(method) + " " + qh::clean(shown_url(url)) + " -> " + std::to_string(status));
}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve, [] { qh_dav_cancel(0); });
  return *instance;
}

void init() {
  // The libraries' global set-up once, on the loading thread: done first on
  // the worker, it would leave per-thread state that thread never frees.
  xmlInitParser();
  curl_https::ready();
  worker().launch();
}
void clean() { worker().shutdown(); }
void cancel() { qh_dav_cancel(1); }
void quit() {
  cancel();
  worker().idle_within(kQuitWait);
}

void start(const char* request, int length) { worker().start_text(request, length); }

int poll(char* buf, int cap, int* more) { return qh::poll_channel(worker().channel(), buf, cap, more); }

std::string shown_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t host = scheme + 3;
  std::size_t end = url.find_first_of("/?#", host);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(host, end - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

Reply request(const std::string& method, const std::string& url, const std::string& user,
              const std::string& password, const Options& options) {
  Reply reply;
  std::string at = url;
  const std::string origin = curl_https::origin_of(url.c_str());
  // Redirects are followed here, not by libcurl, so that each exchange is
  // logged; the login goes only where the request began, as libcurl's own
  // following would send it.
  for (long hops = 0;; ++hops) {
    char etag[kSlot] = {};
    char error[kSlot] = {};
    char* answer = nullptr;
    std::size_t length = 0;
    std::string location;
    bool own = !origin.empty() && curl_https::origin_of(at.c_str()) == origin;
    reply.status = carddav_shim::request_unfollowed(
        method.c_str(), at.c_str(), own ? user.c_str() : nullptr, own ? password.c_str() : nullptr, options.depth,
        options.content_type.c_str(), options.if_match.c_str(), options.if_none_match ? 1 : 0, options.body.data(),
        options.body.size(), &answer, &length, etag, sizeof etag, error, sizeof error, location);
    std::unique_ptr<char, DavFree> held(answer);
    logged(method, at, reply.status);
    reply.url = at;
    reply.error = error;
    reply.body.clear();
    if (answer != nullptr) reply.body.assign(answer, length);
    if (location.empty()) break;
    if (!options.fence.empty() && !within(options.fence, location)) {
      reply.elsewhere = location;
      break;
    }
    if (hops == carddav_shim::kMaxRedirects) break;
    at = std::move(location);
  }
  return reply;
}

void get_each(const std::vector<std::string>& urls, const std::string& user, const std::string& password,
              const std::string& fence, const std::function<bool(std::size_t, Reply)>& take) {
  bool wanted = true;
  auto follow = [&fence](const std::string& target) { return within(fence, target); };
  carddav_shim::get_each(urls, user, password, follow, [&](std::size_t i, carddav_shim::Fetched fetched) {
    // Every exchange, also one begun before `take` declined.
    for (const carddav_shim::Hop& hop : fetched.hops) logged("GET", hop.url, hop.status);
    logged("GET", fetched.hops.empty() ? urls[i] : fetched.url, fetched.status);
    if (!wanted) return false;
    Reply reply;
    reply.status = fetched.status;
    reply.body = std::move(fetched.body);
    reply.error = std::move(fetched.error);
    reply.elsewhere = std::move(fetched.location);
    wanted = take(i, std::move(reply));
    return wanted;
  });
}

std::string status_message(const Reply& reply) {
  switch (reply.status) {
    case 0:
      return reply.error;
    case 401:
      return "the server refused the login (401)";
    case 403:
      return "login accepted or not needed, this address is forbidden (403)";
    case 412:
      return "changed on the server meanwhile: synchronize first";
    default:
      return "the server answered " + std::to_string(reply.status);
  }
}

void say(qh::Channel& channel, std::string_view book, std::string_view text) {
  channel.put("!\t" + qh::clean(book) + ": " + qh::clean(text));
}

}  // namespace mail_carddav

extern "C" void mail_carddav_cancel(void) {
  try {
    mail_carddav::cancel();
  } catch (...) {
  }
}
