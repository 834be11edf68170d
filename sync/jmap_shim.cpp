// The JMAP client's transport: the HTTPS exchange over libcurl, the session
// and the API call.

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "security/curl_https.h"
#include "sync/jmap_shim_internal.h"

namespace jmap_shim {

// Formats into the caller's buffer, which vsnprintf cuts to size bytes with a NUL, then blanks
// control bytes so the failure text stays one line even when it quotes the server. A null buffer
// or a zero size makes every message a no-op.
void Status::say(const char* format, ...) {
  if (buffer_ == nullptr || size_ == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer_, size_, format, args);
  va_end(args);
  for (char* c = buffer_; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 32 || *c == 127) *c = ' ';
}

namespace {

// Checks ASCII ranges directly rather than calling isalnum, so the result never depends on the
// locale or on the sign of char.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Accepts 1 to kMaxIdLength bytes of ASCII letters, digits, '-' and '_'. For example, "M1-a_b"
// passes, while "a/b", "a b" and "" fail. Only ids that pass are written into result texts and the
// handle's blob table.
bool good_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id)
    if (!(ascii_alnum(c) || c == '-' || c == '_')) return false;
  return true;
}

// The copy is malloc'd so that qh_jmap_free can release it. Empty text still yields a one-byte ""
// area.
char* copy_out(std::string_view text, Status& status) {
  auto* area = static_cast<char*>(std::malloc(text.size() + 1));
  if (area == nullptr) {
    status.say("out of memory");
    return nullptr;
  }
  // The memcpy is skipped for empty text because data() may then be null.
  if (!text.empty()) std::memcpy(area, text.data(), text.size());
  area[text.size()] = '\0';
  return area;
}

// Gives nullopt when the member is missing, is not a string, or when `object` is not an object at
// all, since json_object_get then returns null. The explicit length keeps any NUL bytes inside the
// string.
std::optional<std::string> text_member(const json_t* object, const char* key) {
  const json_t* value = json_object_get(object, key);
  if (!json_is_string(value)) return std::nullopt;
  return std::string(json_string_value(value), json_string_length(value));
}

namespace {

// Jansson's allocations for one parsed value, measured (2.14, through
// malloc's own accounting) and rounded up: its place in its array or object
// and what its kind adds. Lexing a string needs a buffer of up to twice its
// length beside its copy, so each of its bytes counts three times.
constexpr std::size_t kScalarCost = 64;
// Each opening quote costs 128 plus 3 per byte up to the closing quote. The string "abc" therefore
// costs 128 + 9 = 137.
constexpr std::size_t kStringCost = 128;
constexpr std::size_t kStringByteCost = 3;
constexpr std::size_t kArrayCost = 160;
constexpr std::size_t kObjectCost = 256;

// Whether parsing `text` stays within kMaxParsed and kMaxDepth, by one pass
// over it that stops as soon as it does not. Broken JSON is left to Jansson.
bool parse_fits(std::string_view text) {
  // Worked example: {"a":[1,2]} costs 256 for the object, 131 for "a", 160 for the array and 64
  // for each of the two numbers, 675 in all.
  std::size_t cost = 0;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // After a trailing backslash, i can be one past the end, so min clamps the byte count.
      cost += kStringCost + kStringByteCost * (std::min(i, text.size()) - start);
      ++i;
    } else if (c == '{' || c == '[') {
      // Depth is checked only when a level opens. Closers on broken JSON may drive it below zero,
      // and Jansson rejects such text.
      if (++depth > kMaxDepth) return false;
      cost += c == '{' ? kObjectCost : kArrayCost;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (ascii_alnum(c) || c == '-') {
      // A scalar costs the same whatever its length. The loop consumes its digits, letters, point
      // and exponent signs as one token.
      cost += kScalarCost;  // a number, true, false or null
      while (i < text.size() && (ascii_alnum(text[i]) || text[i] == '.' || text[i] == '+' || text[i] == '-')) ++i;
    } else {
      ++i;
    }
    // The total is checked after every token, so an oversized answer stops the pass early.
    if (cost > kMaxParsed) return false;
  }
  return true;
}

struct HeaderRelease {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, HeaderRelease>;

// curl_slist_append returns the list's head, or null with the old list untouched. Once the list
// exists, the head is the same pointer the owner already holds, and reset on it would free the
// list. That is why the owner lets go before taking the head.
bool add_header(Headers& headers, const char* line) {
  curl_slist* longer = curl_slist_append(headers.get(), line);
  if (longer == nullptr) return false;
  (void)headers.release();
  headers.reset(longer);
  return true;
}

bool has_scheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A URL's five parts (RFC 3986, 3).
struct UrlParts {
  std::string_view scheme, authority, path, query, fragment;
  bool has_authority = false, has_query = false, has_fragment = false;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  if (has_scheme(url)) {
    std::size_t colon = url.find(':');
    parts.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 1);
  }
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = url.substr(hash + 1);
    parts.has_fragment = true;
    url = url.substr(0, hash);
  }
  if (std::size_t question = url.find('?'); question != std::string_view::npos) {
    parts.query = url.substr(question + 1);
    parts.has_query = true;
    url = url.substr(0, question);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    std::size_t slash = url.find('/');
    parts.authority = url.substr(0, slash);
    parts.has_authority = true;
    // An authority with no '/' after it leaves the path empty.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  parts.path = url;
  return parts;
}

// RFC 3986, 5.2.4.
std::string without_dots(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // "/.." leaves "/" as input; "/../x" keeps "/x". In both cases the last output segment is
      // removed together with its slash, and an empty output stays empty.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at position 1 so that a segment takes its leading '/' along, up to but
      // not including the next one.
      std::size_t next = input.find('/', 1);
      std::string_view segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

}  // namespace

std::string resolved(std::string_view base, std::string_view reference) {
  if (has_scheme(reference)) return std::string(reference);
  UrlParts b = split_url(base), r = split_url(reference);
  std::string authority(b.authority), path, query(r.query);
  bool has_authority = b.has_authority, has_query = r.has_query;
  if (r.has_authority) {
    authority = r.authority;
    has_authority = true;
    path = without_dots(r.path);
  } else if (r.path.empty()) {
    // An empty reference path keeps the base path. It also keeps the base query unless the
    // reference brings its own.
    path = b.path;
    if (!r.has_query) query = b.query, has_query = b.has_query;
  } else if (r.path.front() == '/') {
    path = without_dots(r.path);
  } else {
    std::string merged;
    if (b.has_authority && b.path.empty()) {
      merged = "/";
    } else if (std::size_t slash = b.path.rfind('/'); slash != std::string_view::npos) {
      merged = b.path.substr(0, slash + 1);
    }
    merged += r.path;
    path = without_dots(merged);
  }
  std::string out(b.scheme);
  out += ':';
  if (has_authority) out += "//" + authority;
  out += path;
  if (has_query) out += "?" + query;
  if (r.has_fragment) out += "#" + std::string(r.fragment);
  return out;
}

// Makes one request on the handle's easy handle: a GET when type is null, otherwise a POST of
// body. Succeeds only on a 2xx status, which also moves the body into answer. final_url receives
// the URL reached after redirects.
bool http(qh_jmap& jmap, const std::string& url, const char* type, std::string_view body, long seconds,
          Answer& answer, Status& status, std::string* final_url) {
  // An empty user name makes the secret a bearer token instead of a Basic password.
  bool bearer = jmap.user.empty();
  if (bearer && jmap.secret.size() > kMaxToken) {
    status.say("the token is too long");
    return false;
  }
  CURL* h = jmap.curl.get();
  curl_easy_reset(h);  // keeps the live connection for the next request
  Headers headers;
  std::string content_type = type != nullptr ? std::string("Content-Type: ") + type : std::string();
  // An empty "Expect:" header stops libcurl from adding its own Expect header to POSTs.
  if (!add_header(headers, "Accept: application/json") || !add_header(headers, "Expect:") ||
      (type != nullptr && !add_header(headers, content_type.c_str()))) {
    status.say("out of memory");
    return false;
  }
  curl_https::Body received(kMaxAnswer);
  curl_https::Verified verified;
  // The settings that keep the exchange on verified HTTPS and the secret
  // with its server must take, or nothing is sent.
  for (CURLcode set :
       {curl_https::verified_only(h, url.c_str(), verified),
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, bearer ? CURLAUTH_BEARER : CURLAUTH_BASIC),
        bearer ? curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, jmap.secret.c_str())
               : curl_easy_setopt(h, CURLOPT_USERNAME, jmap.user.c_str()),
        bearer ? CURLE_OK : curl_easy_setopt(h, CURLOPT_PASSWORD, jmap.secret.c_str()),
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get())}) {
    // The braced list calls every setter before the loop runs. The loop then reports the first
    // setter that failed and sends nothing.
    if (set != CURLE_OK) {
      status.say("%s", curl_easy_strerror(set));
      return false;
    }
  }
  curl_https::bounded(h, kMaxRedirects, kConnectSeconds, seconds, received);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "QuillHeron");
  if (jmap.stopped != nullptr) {
    // libcurl asks this at least about once a second, even while nothing comes.
    curl_xferinfo_callback ask = [](void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      auto* handle = static_cast<const qh_jmap*>(context);
      return handle->stopped(handle->stop_context) != 0 ? 1 : 0;
    };
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ask);
    // The context is the handle itself, so each call reads stopped and stop_context as they are at
    // that moment.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &jmap);
    // libcurl calls the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (type != nullptr) {
    // libcurl does not copy POSTFIELDS. body must therefore live until curl_easy_perform returns,
    // which happens before this function does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = verified.outcome(curl_easy_perform(h));
  // The handle must not point at this call's headers, buffers and check afterwards.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  if (code != CURLE_OK) {
    // When libcurl refuses the URL's protocol, the message tells the user that only https is
    // accepted.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) status.say("only https is accepted");
    else status.say("%s", curl_easy_strerror(code));
    return false;
  }
  long answered = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
  // Statuses 401 and 403 get a login message of their own; every other status outside 2xx is
  // reported by number.
  if (answered == 401 || answered == 403) {
    status.say("the server refused the login (%ld)", answered);
    return false;
  }
  if (answered < 200 || answered > 299) {
    status.say("the server answered %ld", answered);
    return false;
  }
  if (final_url != nullptr) {
    const char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    *final_url = effective != nullptr ? effective : url;
  }
  // The length is read before release hands the buffer's ownership to answer.
  answer.length = received.length();
  answer.data.reset(received.release());
  // An empty body is still an answer, and its callers read a C string.
  if (!answer.data) answer.data.reset(static_cast<char*>(std::calloc(1, 1)));
  if (!answer.data) {
    status.say("out of memory");
    return false;
  }
  return true;
}

// A body that fails parse_fits is refused before Jansson allocates anything. Jansson's own parse
// failures come back as an empty Json, not as nullopt. Callers then find no members: call reports
// "not JMAP" and take_session reports "no mail account".
std::optional<Json> parsed(const Answer& answer, Status& status) {
  if (!parse_fits(std::string_view(answer.data.get(), answer.length))) {
    status.say("the server's answer is too large");
    return std::nullopt;
  }
  json_error_t error;
  return Json(json_loadb(answer.data.get(), answer.length, 0, &error));
}

// Builds one invocation, [name, arguments, call id]. json_pack returns null when it fails, so a
// null arguments gives a null invocation.
json_t* method(const char* name, json_t* arguments, const char* call_id) {
  return json_pack("[s, o, s]", name, arguments, call_id);
}

Json call(qh_jmap& jmap, json_t* method_calls, Status& status) {
  Json request(json_pack("{s: [s, s], s: o}", "using", "urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                         "methodCalls", method_calls));
  // The submission capability is added only when the session advertised it. A failed append drops
  // the request, which then fails as "cannot write the request".
  if (request && jmap.can_submit &&
      json_array_append_new(json_object_get(request.get(), "using"),
                            json_string("urn:ietf:params:jmap:submission")) != 0)
    request.reset();
  Malloced text(request ? json_dumps(request.get(), JSON_COMPACT) : nullptr);
  if (!text) {
    status.say("cannot write the request");
    return nullptr;
  }
  Answer answer;
  if (!http(jmap, jmap.api_url, "application/json", text.get(), api_seconds(), answer, status)) return nullptr;
  std::optional<Json> whole = parsed(answer, status);
  if (!whole) return nullptr;
  json_t* responses = json_object_get(whole->get(), "methodResponses");
  // Every invocation must be a three-element array that starts with a method name and an arguments
  // object. An empty array still counts as JMAP.
  bool jmap_shaped = json_is_array(responses);
  std::size_t i;
  json_t* item;
  json_array_foreach(responses, i, item) {
    if (!json_is_array(item) || json_array_size(item) != 3 || !json_is_string(json_array_get(item, 0)) ||
        !json_is_object(json_array_get(item, 1)))
      jmap_shaped = false;
  }
  if (!jmap_shaped) {
    status.say("the server's answer is not JMAP");
    return nullptr;
  }
  json_array_foreach(responses, i, item) {
    // json_string_value cannot give null here, because the pass above required a string.
    if (std::strcmp(json_string_value(json_array_get(item, 0)), "error") != 0) continue;
    const json_t* arguments = json_array_get(item, 1);
    std::optional<std::string> kind = text_member(arguments, "type");
    std::optional<std::string> description = text_member(arguments, "description");
    status.say("%s%s%s", kind ? kind->c_str() : "error", description ? ": " : "",
               description ? description->c_str() : "");
    return nullptr;
  }
  // The extra reference keeps the array alive after whole releases the parsed document.
  return Json(json_incref(responses));
}

// Searches by the call id in each invocation's third element. It returns a borrowed arguments
// object, valid only while responses is held. An id that is absent is reported as a non-JMAP
// answer.
json_t* response(json_t* responses, const char* call_id, Status& status) {
  std::size_t i;
  json_t* item;
  json_array_foreach(responses, i, item) {
    const char* id = json_string_value(json_array_get(item, 2));
    if (id != nullptr && std::strcmp(id, call_id) == 0) return json_array_get(item, 1);
  }
  status.say("the server's answer is not JMAP");
  return nullptr;
}

// Looks up arguments[member][key]. A missing entry counts as done; otherwise the entry's type and
// description become the status, with "refused" when no type is given.
bool set_done(const json_t* arguments, const char* member, const char* key, Status& status) {
  const json_t* entry = json_object_get(json_object_get(arguments, member), key);
  if (entry == nullptr) return true;
  std::optional<std::string> kind = text_member(entry, "type");
  std::optional<std::string> description = text_member(entry, "description");
  status.say("%s%s%s", kind ? kind->c_str() : "refused", description ? ": " : "",
             description ? description->c_str() : "");
  return false;
}

namespace {

// A template variable's value (RFC 6570, simple expansion): every byte but
// the unreserved characters percent-encoded.
void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Example: "a/b c" becomes "a%2Fb%20c", and the byte 0xC3 becomes "%C3".
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

}  // namespace

// Example: for account "A1" and blob "b/2", "/d/{accountId}/{blobId}/{name}?t={type}" expands to
// "/d/A1/b%2F2/message.eml?t=message%2Frfc822". Any other brace text is copied byte by byte.
std::string expand(const qh_jmap& jmap, std::string_view url_template, std::string_view blob) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {{"{type}", "message%2Frfc822"},
                                                                             {"{name}", "message.eml"}};
  std::string out;
  std::size_t i = 0;
  while (i < url_template.size()) {
    std::string_view rest = url_template.substr(i);
    std::string_view value, name;
    if (rest.starts_with("{accountId}")) name = "{accountId}", value = jmap.account;
    else if (rest.starts_with("{blobId}")) name = "{blobId}", value = blob;
    for (const auto& [fixed, text] : kFixed)
      if (rest.starts_with(fixed)) name = fixed, value = text;
    if (name.empty()) {
      out += url_template[i++];
    } else {
      // The fixed values are written escaped already; the server's ids are
      // not, and a "/", "?" or "#" in one would change the URL's shape.
      if (name == "{accountId}" || name == "{blobId}") append_escaped(out, value);
      else out += value;
      i += name.size();
    }
  }
  return out;
}

namespace {

// Fills the handle from the session object; false with the status said.
bool take_session(qh_jmap& jmap, const Answer& answer, const std::string& session_url, Status& status) {
  std::optional<Json> whole = parsed(answer, status);
  if (!whole) return false;
  const json_t* session = whole->get();
  std::optional<std::string> account =
      text_member(json_object_get(session, "primaryAccounts"), "urn:ietf:params:jmap:mail");
  std::optional<std::string> api = text_member(session, "apiUrl");
  std::optional<std::string> download = text_member(session, "downloadUrl");
  std::optional<std::string> upload = text_member(session, "uploadUrl");
  if (!account || !api || !download || !upload || account->empty() || api->empty() || download->empty() ||
      upload->empty()) {
    status.say("the server's session has no mail account");
    return false;
  }
  // Servers may give their URLs relative to the session's own.
  jmap.account = *account;
  // session_url is the URL reached after redirects, so relative URLs resolve against where the
  // session actually came from.
  jmap.api_url = resolved(session_url, *api);
  jmap.download_url = resolved(session_url, *download);
  jmap.upload_url = resolved(session_url, *upload);
  if (!jmap.api_url.starts_with("https://")) {
    status.say("the server's API is not on https");
    return false;
  }
  const json_t* capabilities = json_object_get(session, "capabilities");
  jmap.can_submit = json_object_get(capabilities, "urn:ietf:params:jmap:submission") != nullptr;
  const json_t* most = json_object_get(json_object_get(capabilities, "urn:ietf:params:jmap:core"), "maxObjectsInGet");
  json_int_t max_get = json_is_integer(most) ? json_integer_value(most) : 0;
  // A missing, zero, negative or too large maxObjectsInGet falls back to kMaxGet. For example, 0
  // gives kMaxGet and 10 gives 10 when kMaxGet is at least 10.
  jmap.max_get = max_get >= 1 && max_get <= kMaxGet ? static_cast<int>(max_get) : kMaxGet;
  return true;
}

// The bound is atomic, so a value stored by set_api_seconds on one thread is seen by the next
// request on another.
std::atomic<long> api_bound{kApiSeconds};

}  // namespace

long api_seconds() noexcept { return api_bound.load(); }
// Zero restores the default, kApiSeconds.
void set_api_seconds(long seconds) noexcept { api_bound.store(seconds ? seconds : kApiSeconds); }

}  // namespace jmap_shim

// explicit_bzero clears the secret's bytes before the string frees them, and the compiler may not
// drop it as a dead store.
qh_jmap::~qh_jmap() { explicit_bzero(secret.data(), secret.size()); }

using jmap_shim::Status;

extern "C" qh_jmap* qh_jmap_open(const char* server, const char* user, const char* secret, char* err,
                                 std::size_t size) {
  Status status(err, size);
  if (server == nullptr || user == nullptr || secret == nullptr) {
    status.say("the server's session has no mail account");
    return nullptr;
  }
  return jmap_shim::guarded(
      status,
      [&]() -> qh_jmap* {
        auto jmap = std::make_unique<qh_jmap>();
        jmap->user = user;
        jmap->secret = secret;
        // A failed curl_https::ready or a failed curl_easy_init both leave curl null and end the
        // open.
        jmap->curl.reset(curl_https::ready() ? curl_easy_init() : nullptr);
        if (!jmap->curl) {
          status.say("cannot start libcurl");
          return nullptr;
        }
        std::string url = std::strstr(server, "://") != nullptr
                              ? std::string(server)
                              : std::string("https://") + server + "/.well-known/jmap";
        jmap_shim::Answer answer;
        std::string session_url;
        if (!jmap_shim::http(*jmap, url, nullptr, {}, jmap_shim::api_seconds(), answer, status, &session_url) ||
            !jmap_shim::take_session(*jmap, answer, session_url, status))
          return nullptr;
        // Ownership reaches the caller only once the session has been taken. Every earlier return
        // destroys the handle, and its secret is zeroed on the way.
        return jmap.release();
      },
      static_cast<qh_jmap*>(nullptr));
}

// Deleting through a unique_ptr runs the destructor, and a null pointer is ignored.
extern "C" void qh_jmap_close(qh_jmap* jmap) { std::unique_ptr<qh_jmap> owned(jmap); }

extern "C" void qh_jmap_free(void* result) { std::free(result); }

// The callback takes effect from the next request, because http reads it when the request is set
// up. A null callback turns the asking off.
extern "C" void qh_jmap_stop_with(qh_jmap* jmap, qh_jmap_stopped stopped, void* context) {
  if (jmap == nullptr) return;
  jmap->stopped = stopped;
  jmap->stop_context = context;
}
