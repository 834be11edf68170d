// Finding a message of the selected mailbox by its Message-ID, so that an
// upload whose answer never came can be told from one the server never took.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"

namespace imap_shim {
namespace {

struct SearchKeyRelease {
  void operator()(mailimap_search_key* key) const { mailimap_search_key_free(key); }
};
struct SearchResultRelease {
  void operator()(clist* result) const { mailimap_search_result_free(result); }
};
struct MallocRelease {
  void operator()(char* text) const { std::free(text); }
};

// A value with a line end would end the command early and let the rest of
// it run as a command of its own.
bool one_line(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") == nullptr; }

}  // namespace
}  // namespace imap_shim

using namespace imap_shim;

extern "C" char* qh_imap_search_id(qh_imap* handle, const char* message_id, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, static_cast<char*>(nullptr), [&]() -> char* {
    mailimap* imap = handle != nullptr ? handle->imap.get() : nullptr;
    if (imap == nullptr || imap->imap_stream == nullptr)
      return status.failed("SEARCH", MAILIMAP_ERROR_STREAM, nullptr), nullptr;
    if (!one_line(message_id) || *message_id == '\0') {
      status.say("not a Message-ID to search for");
      return nullptr;
    }
    std::unique_ptr<char, MallocRelease> field(::strdup("Message-ID"));
    std::unique_ptr<char, MallocRelease> value(::strdup(message_id));
    if (!field || !value) throw std::bad_alloc();
    std::unique_ptr<mailimap_search_key, SearchKeyRelease> key(
        mailimap_search_key_new_header(field.get(), value.get()));
    if (!key) throw std::bad_alloc();
    field.release();
    value.release();
    clist* raw = nullptr;
    int rc = mailimap_uid_search(imap, nullptr, key.get(), &raw);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("SEARCH", rc, imap), nullptr;
    std::unique_ptr<clist, SearchResultRelease> found(raw);
    ResultText text;
    if (!text) throw std::bad_alloc();
    for (clistiter* at = found ? clist_begin(found.get()) : nullptr; at != nullptr; at = clist_next(at)) {
      auto* uid = static_cast<std::uint32_t*>(clist_content(at));
      if (uid != nullptr && *uid != 0) text.add(std::to_string(*uid) + '\n');
    }
    return text.release();
  });
}
