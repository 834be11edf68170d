#pragma once
// What the IMAP client's command files share beyond imap_shim_internal.h:
// owners for libetpan's sets and fetch lists, and the live connection.

#include <libetpan/libetpan.h>

#include <memory>
#include <new>

#include "sync/imap_guard.h"
#include "sync/imap_shim_internal.h"
#include "sync/tls_driver.h"

namespace imap_shim {

struct SetRelease {
  void operator()(mailimap_set* set) const { mailimap_set_free(set); }
};
struct FetchTypeRelease {
  void operator()(mailimap_fetch_type* type) const { mailimap_fetch_type_free(type); }
};
struct FetchListRelease {
  void operator()(clist* list) const { mailimap_fetch_list_free(list); }
};
using Set = std::unique_ptr<mailimap_set, SetRelease>;
using FetchType = std::unique_ptr<mailimap_fetch_type, FetchTypeRelease>;
using FetchList = std::unique_ptr<clist, FetchListRelease>;

// libetpan's allocation failures show as null objects.
template <class Owner>
Owner made(typename Owner::pointer object) {
  if (object == nullptr) throw std::bad_alloc();
  return Owner(object);
}

// The connection, or null when the handle or its stream is gone.
inline mailimap* live(qh_imap* handle) {
  if (handle == nullptr || handle->imap == nullptr || handle->imap->imap_stream == nullptr) return nullptr;
  return handle->imap.get();
}

inline int gone(const Status& status, const char* word) { return status.failed(word, MAILIMAP_ERROR_STREAM, nullptr); }

// What the connection's stream saw of the server's numbers and literals;
// null when the stream is not the engine's TLS stream.
inline imap_guard::Guard* guard_of(mailimap* imap) { return tls_driver::guard(mailstream_get_low(imap->imap_stream)); }

inline Set uid_set(unsigned uid) { return made<Set>(mailimap_set_new_single(uid)); }

}  // namespace imap_shim
