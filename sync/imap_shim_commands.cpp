// The IMAP commands on an open connection.

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"

namespace imap_shim {
namespace {

struct SetRelease {
  void operator()(mailimap_set* set) const { mailimap_set_free(set); }
};
struct FetchTypeRelease {
  void operator()(mailimap_fetch_type* type) const { mailimap_fetch_type_free(type); }
};
struct FetchListRelease {
  void operator()(clist* list) const { mailimap_fetch_list_free(list); }
};
struct MailboxListRelease {
  void operator()(clist* list) const { mailimap_list_result_free(list); }
};
struct StoreRelease {
  void operator()(mailimap_store_att_flags* flags) const { mailimap_store_att_flags_free(flags); }
};
struct FlagListRelease {
  void operator()(mailimap_flag_list* flags) const { mailimap_flag_list_free(flags); }
};
struct CapabilityRelease {
  void operator()(mailimap_capability_data* data) const { mailimap_capability_data_free(data); }
};
using Set = std::unique_ptr<mailimap_set, SetRelease>;
using FetchType = std::unique_ptr<mailimap_fetch_type, FetchTypeRelease>;
using FetchList = std::unique_ptr<clist, FetchListRelease>;
using MailboxList = std::unique_ptr<clist, MailboxListRelease>;
using Store = std::unique_ptr<mailimap_store_att_flags, StoreRelease>;
using FlagList = std::unique_ptr<mailimap_flag_list, FlagListRelease>;
using Capabilities = std::unique_ptr<mailimap_capability_data, CapabilityRelease>;

// libetpan's allocation failures show as null objects.
template <class Owner>
Owner made(typename Owner::pointer object) {
  if (object == nullptr) throw std::bad_alloc();
  return Owner(object);
}

// The connection, or null when the handle or its stream is gone.
mailimap* live(qh_imap* handle) {
  if (handle == nullptr || handle->imap == nullptr || handle->imap->imap_stream == nullptr) return nullptr;
  return handle->imap.get();
}

int gone(const Status& status, const char* word) { return status.failed(word, MAILIMAP_ERROR_STREAM, nullptr); }

Set uid_set(unsigned uid) { return made<Set>(mailimap_set_new_single(uid)); }

// A flag list of \Seen or of \Deleted, or an empty one.
FlagList flag_list(mailimap_flag* (*flag)()) {
  FlagList list = made<FlagList>(mailimap_flag_list_new_empty());
  if (flag != nullptr) {
    mailimap_flag* one = flag();
    if (one == nullptr || mailimap_flag_list_add(list.get(), one) != MAILIMAP_NO_ERROR) {
      if (one != nullptr) mailimap_flag_free(one);
      throw std::bad_alloc();
    }
  }
  return list;
}

int store_flag(mailimap* imap, unsigned uid, mailimap_flag* (*flag)(), bool add) {
  FlagList flags = flag_list(flag);
  Store store(add ? mailimap_store_att_flags_new_add_flags_silent(flags.get())
                  : mailimap_store_att_flags_new_remove_flags_silent(flags.get()));
  if (store == nullptr) throw std::bad_alloc();
  flags.release();
  return mailimap_uid_store(imap, uid_set(uid).get(), store.get());
}

// Asked anew each time: the answer may change after login or an upgrade.
// A refused CAPABILITY counts as no extensions.
bool has_capability(mailimap* imap, const char* name) {
  mailimap_capability_data* raw = nullptr;
  if (mailimap_capability(imap, &raw) != MAILIMAP_NO_ERROR) return false;
  Capabilities data(raw);
  if (data == nullptr || data->cap_list == nullptr) return false;
  for (clistiter* at = clist_begin(data->cap_list); at != nullptr; at = clist_next(at)) {
    auto* cap = static_cast<struct mailimap_capability*>(clist_content(at));
    if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr &&
        strcasecmp(cap->cap_data.cap_name, name) == 0)
      return true;
  }
  return false;
}

bool not_selectable(const mailimap_mbx_list_flags* flags) {
  if (flags == nullptr) return false;
  if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG && flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT) return true;
  if (flags->mbf_oflags == nullptr) return false;
  for (clistiter* at = clist_begin(flags->mbf_oflags); at != nullptr; at = clist_next(at)) {
    auto* flag = static_cast<mailimap_mbx_list_oflag*>(clist_content(at));
    if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && flag->of_flag_ext != nullptr &&
        (strcasecmp(flag->of_flag_ext, "NonExistent") == 0 || strcasecmp(flag->of_flag_ext, "Noselect") == 0))
      return true;
  }
  return false;
}

// A name with a line end would read as more than one line of the result.
bool one_line(const char* name) { return name != nullptr && std::strpbrk(name, "\r\n") == nullptr; }

using Lister = int (*)(mailimap*, const char*, const char*, clist**);

char* list_names(qh_imap* handle, const Status& status, Lister lister, const char* word, bool full) {
  mailimap* imap = live(handle);
  if (imap == nullptr) return gone(status, word), nullptr;
  clist* raw = nullptr;
  int rc = lister(imap, "", "*", &raw);
  MailboxList found(raw);
  if (rc != MAILIMAP_NO_ERROR) return status.failed(word, rc, imap), nullptr;
  ResultText text;
  if (!text) throw std::bad_alloc();
  for (clistiter* at = found ? clist_begin(found.get()) : nullptr; at != nullptr; at = clist_next(at)) {
    auto* mailbox = static_cast<mailimap_mailbox_list*>(clist_content(at));
    if (!one_line(mailbox->mb_name)) continue;
    if (full) {
      char delimiter = mailbox->mb_delimiter != 0 ? mailbox->mb_delimiter : '/';
      text.add(std::string{delimiter, '\t', not_selectable(mailbox->mb_flag) ? '1' : '0', '\t'} + mailbox->mb_name +
               '\n');
    } else {
      text.add(std::string(mailbox->mb_name) + '\n');
    }
  }
  return text.release();
}

// D F R S T: \Draft, \Flagged, \Answered, \Seen, \Deleted.
std::string flag_letters(const clist* flags) {
  bool draft = false, flagged = false, answered = false, seen = false, deleted = false;
  for (clistiter* at = flags ? clist_begin(flags) : nullptr; at != nullptr; at = clist_next(at)) {
    auto* fetched = static_cast<mailimap_flag_fetch*>(clist_content(at));
    if (fetched->fl_type != MAILIMAP_FLAG_FETCH_OTHER || fetched->fl_flag == nullptr) continue;
    switch (fetched->fl_flag->fl_type) {
      case MAILIMAP_FLAG_DRAFT: draft = true; break;
      case MAILIMAP_FLAG_FLAGGED: flagged = true; break;
      case MAILIMAP_FLAG_ANSWERED: answered = true; break;
      case MAILIMAP_FLAG_SEEN: seen = true; break;
      case MAILIMAP_FLAG_DELETED: deleted = true; break;
      default: break;
    }
  }
  std::string letters;
  if (draft) letters += 'D';
  if (flagged) letters += 'F';
  if (answered) letters += 'R';
  if (seen) letters += 'S';
  if (deleted) letters += 'T';
  return letters;
}

void add_message_line(ResultText& text, const mailimap_msg_att* message) {
  std::uint32_t uid = 0;
  const clist* flags = nullptr;
  for (clistiter* at = clist_begin(message->att_list); at != nullptr; at = clist_next(at)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(at));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn != nullptr)
      flags = item->att_data.att_dyn->att_list;
    else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static != nullptr &&
             item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_UID)
      uid = item->att_data.att_static->att_data.att_uid;
  }
  if (uid != 0) text.add(std::to_string(uid) + '\t' + flag_letters(flags) + '\n');
}

const mailimap_msg_att_body_section* first_body(const clist* messages) {
  for (clistiter* m = messages ? clist_begin(messages) : nullptr; m != nullptr; m = clist_next(m)) {
    auto* message = static_cast<mailimap_msg_att*>(clist_content(m));
    for (clistiter* at = clist_begin(message->att_list); at != nullptr; at = clist_next(at)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(at));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
      const mailimap_msg_att_static* fixed = item->att_data.att_static;
      if (fixed->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && fixed->att_data.att_body_section != nullptr &&
          fixed->att_data.att_body_section->sec_body_part != nullptr)
        return fixed->att_data.att_body_section;
    }
  }
  return nullptr;
}

// The common shape of a command on one mailbox name.
template <class Command>
int simple(qh_imap* handle, const Status& status, const char* word, Command&& command) {
  mailimap* imap = live(handle);
  if (imap == nullptr) return gone(status, word);
  int rc = command(imap);
  return rc == MAILIMAP_NO_ERROR ? 1 : status.failed(word, rc, imap);
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace
}  // namespace imap_shim

using namespace imap_shim;

extern "C" char* qh_imap_list(qh_imap* imap, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, static_cast<char*>(nullptr),
                 [&] { return list_names(imap, status, mailimap_list, "LIST", true); });
}

extern "C" char* qh_imap_lsub(qh_imap* imap, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, static_cast<char*>(nullptr),
                 [&] { return list_names(imap, status, mailimap_lsub, "LSUB", false); });
}

extern "C" int qh_imap_select(qh_imap* handle, const char* mailbox, unsigned* uidvalidity, unsigned* uidnext,
                              char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "SELECT", [&](mailimap* imap) {
      int rc = mailimap_select(imap, text_or_empty(mailbox));
      if (rc != MAILIMAP_NO_ERROR) return rc;
      const mailimap_selection_info* info = imap->imap_selection_info;
      if (uidvalidity != nullptr) *uidvalidity = info != nullptr ? info->sel_uidvalidity : 0;
      if (uidnext != nullptr) *uidnext = info != nullptr ? info->sel_uidnext : 0;
      return rc;
    });
  });
}

extern "C" char* qh_imap_uids(qh_imap* handle, unsigned last_n, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, static_cast<char*>(nullptr), [&]() -> char* {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "FETCH"), nullptr;
    ResultText text;
    if (!text) throw std::bad_alloc();
    std::uint32_t count = imap->imap_selection_info != nullptr ? imap->imap_selection_info->sel_exists : 0;
    if (count == 0) return text.release();
    std::uint32_t first = last_n != 0 && count > last_n ? count - last_n + 1 : 1;
    Set range = made<Set>(mailimap_set_new_interval(first, 0));  // 0: up to "*"
    FetchType items = made<FetchType>(mailimap_fetch_type_new_fetch_att_list_empty());
    for (mailimap_fetch_att* item : {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags()}) {
      if (item == nullptr || mailimap_fetch_type_new_fetch_att_list_add(items.get(), item) != MAILIMAP_NO_ERROR) {
        if (item != nullptr) mailimap_fetch_att_free(item);
        throw std::bad_alloc();
      }
    }
    clist* raw = nullptr;
    int rc = mailimap_fetch(imap, range.get(), items.get(), &raw);
    // A refused FETCH leaves `raw` pointing at the list libetpan has freed.
    if (rc != MAILIMAP_NO_ERROR) return status.failed("FETCH", rc, imap), nullptr;
    FetchList messages(raw);
    for (clistiter* at = messages ? clist_begin(messages.get()) : nullptr; at != nullptr; at = clist_next(at))
      add_message_line(text, static_cast<mailimap_msg_att*>(clist_content(at)));
    return text.release();
  });
}

extern "C" char* qh_imap_body(qh_imap* handle, unsigned uid, std::size_t* length, char* err,
                              std::size_t size) noexcept {
  Status status(err, size);
  if (length != nullptr) *length = 0;
  return guarded(status, static_cast<char*>(nullptr), [&]() -> char* {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "FETCH"), nullptr;
    mailimap_section* whole = mailimap_section_new(nullptr);
    mailimap_fetch_att* item = whole != nullptr ? mailimap_fetch_att_new_body_peek_section(whole) : nullptr;
    if (item == nullptr) {
      if (whole != nullptr) mailimap_section_free(whole);
      throw std::bad_alloc();
    }
    FetchType items(mailimap_fetch_type_new_fetch_att(item));
    if (items == nullptr) {
      mailimap_fetch_att_free(item);
      throw std::bad_alloc();
    }
    clist* raw = nullptr;
    int rc = mailimap_uid_fetch(imap, uid_set(uid).get(), items.get(), &raw);
    // As above: on a refusal the list is already freed.
    if (rc != MAILIMAP_NO_ERROR) return status.failed("FETCH", rc, imap), nullptr;
    FetchList messages(raw);
    const mailimap_msg_att_body_section* body = first_body(messages.get());
    char* copy = body != nullptr ? static_cast<char*>(std::malloc(body->sec_length + 1)) : nullptr;
    if (copy == nullptr) {
      status.say("the server sent no body for uid %u", uid);
      return nullptr;
    }
    std::memcpy(copy, body->sec_body_part, body->sec_length);
    copy[body->sec_length] = '\0';
    if (length != nullptr) *length = body->sec_length;
    return copy;
  });
}

extern "C" int qh_imap_store(qh_imap* handle, unsigned uid, int seen, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "STORE",
                  [&](mailimap* imap) { return store_flag(imap, uid, mailimap_flag_new_seen, seen == 1); });
  });
}

extern "C" int qh_imap_move(qh_imap* handle, unsigned uid, const char* target, char* err,
                            std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "MOVE");
    const char* to = text_or_empty(target);
    if (has_capability(imap, "MOVE")) {
      int rc = mailimap_uid_move(imap, uid_set(uid).get(), to);
      return rc == MAILIMAP_NO_ERROR ? 1 : status.failed("MOVE", rc, imap);
    }
    int rc = mailimap_uid_copy(imap, uid_set(uid).get(), to);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("COPY", rc, imap);
    rc = store_flag(imap, uid, mailimap_flag_new_deleted, true);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("STORE", rc, imap);
    // The copy is made: a source left marked \Deleted is the lesser harm.
    if (has_capability(imap, "UIDPLUS")) mailimap_uid_expunge(imap, uid_set(uid).get());
    return 1;
  });
}

extern "C" int qh_imap_remove(qh_imap* handle, unsigned uid, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "STORE");
    int rc = store_flag(imap, uid, mailimap_flag_new_deleted, true);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("STORE", rc, imap);
    rc = has_capability(imap, "UIDPLUS") ? mailimap_uid_expunge(imap, uid_set(uid).get()) : mailimap_expunge(imap);
    return rc == MAILIMAP_NO_ERROR ? 1 : status.failed("EXPUNGE", rc, imap);
  });
}

extern "C" int qh_imap_append(qh_imap* handle, const char* mailbox, int seen, const char* data, std::size_t length,
                              char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "APPEND", [&](mailimap* imap) {
      FlagList flags = flag_list(seen == 1 ? mailimap_flag_new_seen : nullptr);
      return mailimap_append(imap, text_or_empty(mailbox), flags.get(), nullptr, data != nullptr ? data : "",
                             data != nullptr ? length : 0);
    });
  });
}

extern "C" int qh_imap_create(qh_imap* handle, const char* mailbox, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "CREATE",
                  [&](mailimap* imap) { return mailimap_create(imap, text_or_empty(mailbox)); });
  });
}

extern "C" int qh_imap_rename(qh_imap* handle, const char* from, const char* to, char* err,
                              std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "RENAME",
                  [&](mailimap* imap) { return mailimap_rename(imap, text_or_empty(from), text_or_empty(to)); });
  });
}

extern "C" int qh_imap_delete(qh_imap* handle, const char* mailbox, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, "DELETE", [&](mailimap* imap) {
      int rc = mailimap_delete(imap, text_or_empty(mailbox));
      if (rc == MAILIMAP_NO_ERROR) mailimap_unsubscribe(imap, text_or_empty(mailbox));
      return rc;
    });
  });
}

extern "C" int qh_imap_subscribe(qh_imap* handle, const char* mailbox, int on, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    return simple(handle, status, on == 1 ? "SUBSCRIBE" : "UNSUBSCRIBE", [&](mailimap* imap) {
      return on == 1 ? mailimap_subscribe(imap, text_or_empty(mailbox))
                     : mailimap_unsubscribe(imap, text_or_empty(mailbox));
    });
  });
}
