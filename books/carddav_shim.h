#pragma once
// The address books' thin interface to libcurl (one HTTPS exchange at a
// time) and libxml2 (WebDAV multistatus answers). It keeps no state but a
// process-wide abort flag and logs nothing.

#include <cstddef>

extern "C" {

// One exchange. Returns the HTTP status of the final answer, or 0 when no
// answer came (then `error` holds one line saying why). `answer` is set to an
// allocated buffer (NUL after the data), or null when the answer had no body;
// release it with qh_dav_free. A negative depth sends no Depth header;
// content_type and if_match may be empty. The etag slot receives the last
// ETag header seen.
int qh_dav_request(const char* method, const char* url, const char* user, const char* password, int depth,
                   const char* content_type, const char* if_match, int if_none_match, const char* body,
                   std::size_t body_length, char** answer, std::size_t* answer_length, char* etag,
                   std::size_t etag_size, char* error, std::size_t error_size);

// A multistatus document as lines "href TAB etag TAB addressbook TAB
// collection TAB principal TAB home-set LF", one per response; null when the
// document is too long or does not parse. Release with qh_dav_free.
char* qh_dav_parse(const char* xml, std::size_t length);

// 1 aborts the exchange under way and every later one; 0 clears that.
void qh_dav_cancel(int abort);
// 1 while exchanges are being aborted, else 0.
int qh_dav_aborted(void);

void qh_dav_free(void* p);
}

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace carddav_shim {
// Answers above this are refused, and so are documents to parse.
inline constexpr std::size_t kMaxAnswer = 16u << 20;

// While one lives on a thread, the exchanges made there share one libcurl
// handle (its connections, TLS sessions and name lookups) and what each
// server asked for: after a server has answered 401 asking for Basic, later
// exchanges to the same scheme, host and port send the login at once
// instead of waiting to be refused first. The worker holds one per request.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  State* outer_;
};

// Redirects a card request may follow; past this it fails as libcurl's own
// following would.
inline constexpr long kMaxRedirects = 5;

// qh_dav_request, except that a redirect is not followed: a 3xx answer comes
// back as it is, with its target made absolute in `location` (empty when it
// names none), so that the caller decides whether the request may go there.
int request_unfollowed(const char* method, const char* url, const char* user, const char* password, int depth,
                       const char* content_type, const char* if_match, int if_none_match, const char* body,
                       std::size_t body_length, char** answer, std::size_t* answer_length, char* etag,
                       std::size_t etag_size, char* error, std::size_t error_size, std::string& location);

// As qh_dav_parse, for a card listing: a response whose href is there but
// cannot be read (too long, or holding a control byte) is not left out: it
// gives a line with an empty href and, as a seventh field, the href's first
// bytes, control bytes blanked; every other line gets an empty seventh field.
// Null as qh_dav_parse gives it. Release with qh_dav_free.
char* parse_listing(const char* xml, std::size_t length);

// True when a multistatus answer gives <unauthenticated/> as a principal:
// the server answered as it would anyone, not as the user.
bool unauthenticated(std::string_view xml);

// From now on, the exchanges of this thread's session with the server of
// `url` send the login (Basic) at once, as after a 401 asking for it. False,
// and nothing changes, without a session, for a URL that is not https, or
// where the login already goes at once.
bool login_at_once(const char* url);

// GETs of one get_each begun and not yet taken by the caller. A server that
// closes every connection (Radicale answers HTTP/1.0) makes each card wait
// for a new connection and TLS handshake: two side by side hide that wait.
// More do not help such a server, which answers on threads of one
// interpreter that take turns: against Radicale 3 at once were slower than
// 2, and 8 slower than one at a time, each costing it more processor time.
// Answers wait for the ones before them and each may reach kMaxAnswer, so
// this also bounds the memory held (2 x 16 MiB, and the one being taken).
inline constexpr std::size_t kInFlight = 2;

// One exchange of a GET that a redirect sent on.
struct Hop {
  std::string url;
  int status = 0;
};

// The outcome of one GET of get_each: as qh_dav_request gives it.
struct Fetched {
  int status = 0;  // 0: no answer came, `error` says why
  std::string body;
  std::string error;
  std::vector<Hop> hops;  // the redirects followed to get here, in order
  std::string url;        // where the last exchange went, when hops is not empty
  std::string location;   // the target of a redirect `follow` refused
};

// Which redirect targets a GET of get_each may follow.
using Follow = std::function<bool(const std::string& target)>;

// One GET per URL (no Depth header, no body), several under way at once,
// each checked and bounded as qh_dav_request's exchanges are, except that a
// redirect is followed only to a target `follow` accepts (at most
// kMaxRedirects; `follow` runs on the GETs' thread). `take` gets
// every begun GET's outcome in the order of `urls`, as soon as it and all
// before it are in; once it answers false, or the abort flag is raised, no
// further GET begins, and those under way end at once. An abort that finds
// none under way is handed on as the next URL's outcome (status 0).
// The GETs run on a thread of their own and go on while `take` runs on the
// caller's: `take` must make no exchange meanwhile, since the two would
// share this thread's session. What `take` throws, and what fails on that
// thread (memory running out), ends the GETs and is thrown from get_each,
// the latter once the outcomes handed over before it are taken.
void get_each(const std::vector<std::string>& urls, const std::string& user, const std::string& password,
              const Follow& follow, const std::function<bool(std::size_t, Fetched)>& take);

// The bound on one exchange, 120 s unless a test raises it (0 restores it):
// its largest cards can take longer than that on a machine busy with many
// tests, and what it checks is their size.
void set_exchange_seconds(long seconds) noexcept;
}  // namespace carddav_shim
