#pragma once
// What the two halves of the JMAP client share: the connection record, the
// HTTPS exchange, the API call and the helpers around Jansson.

#include <curl/curl.h>
#include <jansson.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/jmap_shim.h"

namespace jmap_shim {

constexpr std::size_t kMaxAnswer = 268435456;  // 256 MiB, the whole answer body
// A larger message is not downloaded: its body could not be held. The same
// limit as for sending.
constexpr std::size_t kMaxMessage = kMaxAnswer;
// What Jansson may spend on one parsed answer, estimated before parsing: a
// 256 MiB answer of tiny values would otherwise take up to 80 times its size.
// The largest real answer, Mailbox/get with every property, is estimated at
// about 5.3 KiB a mailbox: some 24,000 mailboxes fit.
constexpr std::size_t kMaxParsed = 134217728;  // 128 MiB
// JMAP answers nest a dozen levels; deeper is hostile.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxToken = 500;
constexpr long kMaxRedirects = 5;
constexpr long kConnectSeconds = 15;
constexpr long kApiSeconds = 120;
// The bound on a session fetch or an API call, kApiSeconds unless a test
// raises it (0 restores it): its largest answers (256 MiB) can take longer
// than that on a machine busy with many tests, and what it checks is their size.
long api_seconds() noexcept;
void set_api_seconds(long seconds) noexcept;
constexpr long kTransferSeconds = 600;  // uploads and downloads
constexpr int kMaxGet = 500;
constexpr int kMaxParents = 65;       // a longer chain has no path (and ends cycles)
constexpr std::size_t kMaxIdLength = 255;
// A listing ends at this many ids or after this long, short of its end: a
// server that keeps sending new ids would otherwise hold the check and its
// memory for ever. Far beyond a real mailbox (a million ids take some
// 2,000 pages and about 30 MiB of list text).
constexpr long long kMaxListed = 1'000'000;
constexpr long kListSeconds = 1800;

// The caller's status buffer: snprintf semantics, control bytes blanked.
class Status {
 public:
  Status(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  char* buffer_;
  std::size_t size_;
};

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

struct MallocRelease {
  void operator()(void* area) const { std::free(area); }
};
using Malloced = std::unique_ptr<char, MallocRelease>;

struct CurlRelease {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// An answer body: NUL-terminated, `length` bytes before the NUL.
struct Answer {
  Malloced data;
  std::size_t length = 0;
};

struct Mailbox {
  std::string id;
  std::optional<std::string> parent;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> path;
  bool subscribed = false;
};

// 1 to 255 ASCII letters, digits, "-" and "_".
bool good_id(std::string_view id);
// A malloc'd copy with a NUL after it; null with "out of memory".
char* copy_out(std::string_view text, Status& status);
// The text of a JSON string member, or none.
std::optional<std::string> text_member(const json_t* object, const char* key);

}  // namespace jmap_shim

struct qh_jmap {
  std::string user;    // empty: the secret is a bearer token
  std::string secret;  // zeroed before it is freed
  std::string api_url, download_url, upload_url, account;
  bool can_submit = false;
  int max_get = jmap_shim::kMaxGet;
  std::vector<jmap_shim::Mailbox> mailboxes;
  std::optional<std::string> selected;
  std::vector<std::pair<std::string, std::string>> blobs;  // (email id, blob id), by email id
  std::unordered_map<std::string, long long> oversized;  // listed emails past kMaxMessage, by size
  // Whether the last listing ended as a whole list does: without that, an
  // email it left out may still be on the server. `cut` tells why a listing
  // was cut short at a bound; empty otherwise.
  bool listed_whole = false;
  std::string cut;
  std::unique_ptr<CURL, jmap_shim::CurlRelease> curl;
  qh_jmap_stopped stopped = nullptr;
  void* stop_context = nullptr;

  void forget_emails() {
    blobs.clear();
    oversized.clear();
    listed_whole = false;
    cut.clear();
  }

  qh_jmap() = default;
  qh_jmap(const qh_jmap&) = delete;
  qh_jmap& operator=(const qh_jmap&) = delete;
  ~qh_jmap();
};

namespace jmap_shim {

// One request on the connection's libcurl handle: a POST of `body` when
// `type` is given, else a GET. `final_url` receives the URL after redirects.
bool http(qh_jmap& jmap, const std::string& url, const char* type, std::string_view body, long seconds,
          Answer& answer, Status& status, std::string* final_url = nullptr);
// The answer parsed (null when it is not JSON); none, with "the server's
// answer is too large" said, when its parsed form would pass kMaxParsed or
// kMaxDepth.
std::optional<Json> parsed(const Answer& answer, Status& status);
// Posts the method calls (an array; null when building it failed) to the
// API; the methodResponses array, or null with the status said.
Json call(qh_jmap& jmap, json_t* method_calls, Status& status);
// [name, arguments, call id]; null when the arguments are null.
json_t* method(const char* name, json_t* arguments, const char* call_id);
// The arguments of the first response with this call id; null with "the
// server's answer is not JMAP" when there is none.
json_t* response(json_t* responses, const char* call_id, Status& status);
// False with the entry's type and description when `member` of the /set
// answer holds `key`.
bool set_done(const json_t* arguments, const char* member, const char* key, Status& status);
// The URL template with {accountId}, {blobId}, {type} and {name} filled in.
std::string expand(const qh_jmap& jmap, std::string_view url_template, std::string_view blob);

// Runs `work`; a failure to get memory says "out of memory" and gives `failed`.
template <class Work, class Result>
Result guarded(Status& status, Work&& work, Result failed) noexcept {
  try {
    return work();
  } catch (...) {
    status.say("out of memory");
  }
  return failed;
}

}  // namespace jmap_shim
