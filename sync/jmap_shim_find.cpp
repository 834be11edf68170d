// Finding emails of the selected mailbox by their Message-ID, so that an
// upload whose answer never came can be told from one the server never took.

#include <algorithm>
#include <cstring>

#include "sync/jmap_shim_internal.h"

namespace jmap_shim {
namespace {

// A mailbox holding more emails of one Message-ID than this is not looked
// at further: the caller then uploads again, a duplicate rather than a loss.
constexpr json_int_t kMaxFound = 16;

}  // namespace
}  // namespace jmap_shim

extern "C" char* qh_jmap_search_id(qh_jmap* jmap, const char* message_id, char* err, std::size_t size) {
  jmap_shim::Status status(err, size);
  return jmap_shim::guarded(
      status,
      [&]() -> char* {
        if (!jmap->selected) {
          status.say("no mailbox selected");
          return nullptr;
        }
        const char* account = jmap->account.c_str();
        json_t* query = jmap_shim::method(
            "Email/query",
            json_pack("{s: s, s: {s: s, s: [s, s]}, s: I}", "accountId", account, "filter", "inMailbox",
                      jmap->selected->c_str(), "header", "Message-ID", message_id, "limit", jmap_shim::kMaxFound),
            "q");
        json_t* get = jmap_shim::method(
            "Email/get",
            json_pack("{s: s, s: {s: s, s: s, s: s}, s: [s, s]}", "accountId", account, "#ids", "resultOf", "q",
                      "name", "Email/query", "path", "/ids", "properties", "id", "blobId"),
            "g");
        jmap_shim::Json responses = jmap_shim::call(*jmap, json_pack("[o, o]", query, get), status);
        json_t* found = responses ? jmap_shim::response(responses.get(), "q", status) : nullptr;
        json_t* listed = found ? jmap_shim::response(responses.get(), "g", status) : nullptr;
        if (listed == nullptr) return nullptr;
        std::string text;
        std::size_t i;
        json_t* item;
        json_array_foreach(json_object_get(listed, "list"), i, item) {
          std::optional<std::string> id = jmap_shim::text_member(item, "id");
          std::optional<std::string> blob = jmap_shim::text_member(item, "blobId");
          if (!id || !blob || !jmap_shim::good_id(*id)) continue;
          text += *id + '\n';
          // Known to qh_jmap_body from now on, as a listed email is.
          auto at = std::lower_bound(jmap->blobs.begin(), jmap->blobs.end(), *id,
                                     [](const auto& entry, const std::string& key) { return entry.first < key; });
          if (at == jmap->blobs.end() || at->first != *id) jmap->blobs.emplace(at, *id, std::move(*blob));
        }
        return jmap_shim::copy_out(text, status);
      },
      static_cast<char*>(nullptr));
}
