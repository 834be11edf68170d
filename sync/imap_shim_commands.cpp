// The IMAP commands on an open connection.

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"
#include "sync/imap_shim_owners.h"

namespace imap_shim {
namespace {

// Deleters for libetpan structures, so every path out, exceptions included, frees them.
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
using MailboxList = std::unique_ptr<clist, MailboxListRelease>;
using Store = std::unique_ptr<mailimap_store_att_flags, StoreRelease>;
using FlagList = std::unique_ptr<mailimap_flag_list, FlagListRelease>;
using Capabilities = std::unique_ptr<mailimap_capability_data, CapabilityRelease>;

// A flag list of \Seen or of \Deleted, or an empty one.
FlagList flag_list(mailimap_flag* (*flag)()) {
  FlagList list = made<FlagList>(mailimap_flag_list_new_empty());
  if (flag != nullptr) {
    mailimap_flag* one = flag();
    // On failure the flag is not yet in the list, so it is freed here before throwing, and the
    // list frees itself.
    if (one == nullptr || mailimap_flag_list_add(list.get(), one) != MAILIMAP_NO_ERROR) {
      if (one != nullptr) mailimap_flag_free(one);
      throw std::bad_alloc();
    }
  }
  return list;
}

int store_flag(mailimap* imap, unsigned uid, mailimap_flag* (*flag)(), bool add) {
  FlagList flags = flag_list(flag);
  // The silent forms ask the server not to answer with the message's new flags, so no untagged
  // FETCH comes back for the change.
  Store store(add ? mailimap_store_att_flags_new_add_flags_silent(flags.get())
                  : mailimap_store_att_flags_new_remove_flags_silent(flags.get()));
  if (store == nullptr) throw std::bad_alloc();
  // Once store exists it holds the flag list, so the FlagList gives it up. Releasing it before the
  // null check would leak the list when the store could not be made.
  flags.release();
  return mailimap_uid_store(imap, uid_set(uid).get(), store.get());
}

// The one UID a set holds; 0 when it holds none or more.
unsigned single_uid(const mailimap_set* set) {
  // For example, a set "42" gives 42, while "42:44", "42,50" or an empty set give 0.
  if (set == nullptr || set->set_list == nullptr || clist_count(set->set_list) != 1) return 0;
  const auto* item = static_cast<const mailimap_set_item*>(clist_content(clist_begin(set->set_list)));
  return item != nullptr && item->set_first == item->set_last ? item->set_first : 0;
}

// Asked anew each time: the answer may change after login or an upgrade.
// A refused CAPABILITY counts as no extensions.
bool has_capability(mailimap* imap, const char* name) {
  mailimap_capability_data* raw = nullptr;
  // Each call costs one CAPABILITY round trip.
  if (mailimap_capability(imap, &raw) != MAILIMAP_NO_ERROR) return false;
  Capabilities data(raw);
  if (data == nullptr || data->cap_list == nullptr) return false;
  for (clistiter* at = clist_begin(data->cap_list); at != nullptr; at = clist_next(at)) {
    auto* cap = static_cast<struct mailimap_capability*>(clist_content(at));
    // Capability names are compared without regard to case.
    if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr &&
        strcasecmp(cap->cap_data.cap_name, name) == 0)
      return true;
  }
  return false;
}

bool not_selectable(const mailimap_mbx_list_flags* flags) {
  if (flags == nullptr) return false;
  // The flag counts whether libetpan parsed it as the single selectability flag or listed it among
  // the extension flags below.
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

// libetpan quotes a mailbox name without refusing a line end: sent, the name
// would end the command there and the rest would run as commands of its own.
bool sendable(const char* mailbox) { return mailbox == nullptr || one_line(mailbox); }
int unsendable(const Status& status, const char* word) {
  status.say("%s refused: the mailbox name holds a line end", word);
  return 0;
}

using Lister = int (*)(mailimap*, const char*, const char*, clist**);

// LIST and LSUB share this function. Reference "" and pattern "*" ask for every name at every
// level. With full, each line holds the delimiter, the selectability and the name; otherwise it
// holds the name alone.
char* list_names(qh_imap* handle, const Status& status, Lister lister, const char* word, bool full) {
  mailimap* imap = live(handle);
  // The comma form reports through gone and still returns a char* null.
  if (imap == nullptr) return gone(status, word), nullptr;
  clist* raw = nullptr;
  int rc = lister(imap, "", "*", &raw);
  MailboxList found(raw);
  // found already owns the list, so a partial list is freed on failure too.
  if (rc != MAILIMAP_NO_ERROR) return status.failed(word, rc, imap), nullptr;
  ResultText text;
  if (!text) throw std::bad_alloc();
  for (clistiter* at = found ? clist_begin(found.get()) : nullptr; at != nullptr; at = clist_next(at)) {
    auto* mailbox = static_cast<mailimap_mailbox_list*>(clist_content(at));
    // A name holding CR or LF is left out of the result, so it cannot be split across lines.
    if (!one_line(mailbox->mb_name)) continue;
    if (full) {
      // A delimiter that arrives as 0 is written as '/'. For example, an Archive that cannot be
      // selected gives "/\t1\tArchive\n".
      char delimiter = mailbox->mb_delimiter != 0 ? mailbox->mb_delimiter : '/';
      text.add(std::string{delimiter, '\t', not_selectable(mailbox->mb_flag) ? '1' : '0', '\t'} + mailbox->mb_name +
               '\n');
    } else {
      text.add(std::string(mailbox->mb_name) + '\n');
    }
  }
  // With no names this is an empty string, not null.
  return text.release();
}

// The common shape of a command on one mailbox name.
template <class Command>
int simple(qh_imap* handle, const Status& status, const char* word, Command&& command) {
  mailimap* imap = live(handle);
  if (imap == nullptr) return gone(status, word);
  // The last command's answer text, left when this one gets none, would
  // pass for its answer (it points into libetpan's own buffer).
  imap->imap_response = nullptr;
  // Any code but MAILIMAP_NO_ERROR becomes 0, with the message in err.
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
  // The name is checked before the connection is touched, so a name with a line end never reaches
  // the server.
  if (!sendable(mailbox)) return unsendable(status, "SELECT");
  return guarded(status, 0, [&] {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "SELECT");
    imap_guard::Guard* guard = guard_of(imap);
    if (guard != nullptr) guard->forget();
    int rc = mailimap_select(imap, text_or_empty(mailbox));
    if (rc != MAILIMAP_NO_ERROR) return status.failed("SELECT", rc, imap);
    // libetpan keeps the low 32 bits, which could be another mailbox's.
    if (guard != nullptr && guard->wide_validity()) {
      status.say("SELECT failed: the server sent a UIDVALIDITY beyond 32 bits");
      return 0;
    }
    const mailimap_selection_info* info = imap->imap_selection_info;
    // With no selection info, both outputs read 0.
    if (uidvalidity != nullptr) *uidvalidity = info != nullptr ? info->sel_uidvalidity : 0;
    if (uidnext != nullptr) *uidnext = info != nullptr ? info->sel_uidnext : 0;
    return 1;
  });
}

extern "C" int qh_imap_store(qh_imap* handle, unsigned uid, int seen, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    // seen 1 adds \Seen; every other value removes it.
    return simple(handle, status, "STORE",
                  [&](mailimap* imap) { return store_flag(imap, uid, mailimap_flag_new_seen, seen == 1); });
  });
}

extern "C" int qh_imap_move(qh_imap* handle, unsigned uid, const char* target, char* err,
                            std::size_t size) noexcept {
  return qh_imap_move_to(handle, uid, target, nullptr, nullptr, err, size);
}

extern "C" int qh_imap_move_to(qh_imap* handle, unsigned uid, const char* target, unsigned* validity,
                               unsigned* moved_uid, char* err, std::size_t size) noexcept {
  Status status(err, size);
  // Zeroed before any check, so every failure, and every success the server gives no COPYUID for,
  // leaves both at 0.
  if (validity != nullptr) *validity = 0;
  if (moved_uid != nullptr) *moved_uid = 0;
  if (!sendable(target)) return unsendable(status, "MOVE");
  return guarded(status, 0, [&] {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "MOVE");
    const char* to = text_or_empty(target);
    // With MOVE and UIDPLUS the answer can say where the message went, and MOVE alone cannot.
    // Without MOVE, the move is done as COPY, then \Deleted, then an expunge.
    bool uidplus = has_capability(imap, "UIDPLUS");
    if (has_capability(imap, "MOVE")) {
      if (!uidplus) {
        int rc = mailimap_uid_move(imap, uid_set(uid).get(), to);
        return rc == MAILIMAP_NO_ERROR ? 1 : status.failed("MOVE", rc, imap);
      }
      std::uint32_t answered = 0;
      mailimap_set* from_raw = nullptr;
      mailimap_set* to_raw = nullptr;
      int rc = mailimap_uidplus_uid_move(imap, uid_set(uid).get(), to, &answered, &from_raw, &to_raw);
      // Both sets are taken over before rc is checked, so they are freed when the move fails too.
      Set from_set(from_raw), to_set(to_raw);
      if (rc != MAILIMAP_NO_ERROR) return status.failed("MOVE", rc, imap);
      // One UID moved: the answer names one there, or says nothing.
      unsigned there = single_uid(to_set.get());
      // answered is the target's UIDVALIDITY, and the two outputs are only ever set together.
      if (answered != 0 && there != 0) {
        if (validity != nullptr) *validity = answered;
        if (moved_uid != nullptr) *moved_uid = there;
      }
      return 1;
    }
    int rc = mailimap_uid_copy(imap, uid_set(uid).get(), to);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("COPY", rc, imap);
    // If this STORE fails after a successful COPY, the message is left in both mailboxes.
    rc = store_flag(imap, uid, mailimap_flag_new_deleted, true);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("STORE", rc, imap);
    // The copy is made: a source left marked \Deleted is the lesser harm.
    if (uidplus) mailimap_uid_expunge(imap, uid_set(uid).get());
    return 1;
  });
}

extern "C" int qh_imap_remove(qh_imap* handle, unsigned uid, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, 0, [&] {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "STORE");
    // The mark comes first. Without UIDPLUS, the plain EXPUNGE removes every message marked
    // \Deleted in the mailbox, not only this one.
    int rc = store_flag(imap, uid, mailimap_flag_new_deleted, true);
    if (rc != MAILIMAP_NO_ERROR) return status.failed("STORE", rc, imap);
    rc = has_capability(imap, "UIDPLUS") ? mailimap_uid_expunge(imap, uid_set(uid).get()) : mailimap_expunge(imap);
    return rc == MAILIMAP_NO_ERROR ? 1 : status.failed("EXPUNGE", rc, imap);
  });
}

extern "C" int qh_imap_append(qh_imap* handle, const char* mailbox, int seen, const char* data, std::size_t length,
                              char* err, std::size_t size) noexcept {
  Status status(err, size);
  if (!sendable(mailbox)) return unsendable(status, "APPEND");
  return guarded(status, 0, [&] {
    return simple(handle, status, "APPEND", [&](mailimap* imap) {
      // When seen is not 1 the flag list is empty, and no flag is asked for.
      FlagList flags = flag_list(seen == 1 ? mailimap_flag_new_seen : nullptr);
      // A null data sends an empty message whatever length says.
      return mailimap_append(imap, text_or_empty(mailbox), flags.get(), nullptr, data != nullptr ? data : "",
                             data != nullptr ? length : 0);
    });
  });
}

extern "C" int qh_imap_create(qh_imap* handle, const char* mailbox, char* err, std::size_t size) noexcept {
  Status status(err, size);
  if (!sendable(mailbox)) return unsendable(status, "CREATE");
  return guarded(status, 0, [&] {
    return simple(handle, status, "CREATE",
                  [&](mailimap* imap) { return mailimap_create(imap, text_or_empty(mailbox)); });
  });
}

extern "C" int qh_imap_rename(qh_imap* handle, const char* from, const char* to, char* err,
                              std::size_t size) noexcept {
  Status status(err, size);
  if (!sendable(from) || !sendable(to)) return unsendable(status, "RENAME");
  return guarded(status, 0, [&] {
    return simple(handle, status, "RENAME",
                  [&](mailimap* imap) { return mailimap_rename(imap, text_or_empty(from), text_or_empty(to)); });
  });
}

extern "C" int qh_imap_delete(qh_imap* handle, const char* mailbox, char* err, std::size_t size) noexcept {
  Status status(err, size);
  if (!sendable(mailbox)) return unsendable(status, "DELETE");
  return guarded(status, 0, [&] {
    return simple(handle, status, "DELETE", [&](mailimap* imap) {
      int rc = mailimap_delete(imap, text_or_empty(mailbox));
      // UNSUBSCRIBE is sent only after a successful DELETE, and its result does not change the
      // answer.
      if (rc == MAILIMAP_NO_ERROR) mailimap_unsubscribe(imap, text_or_empty(mailbox));
      return rc;
    });
  });
}

extern "C" int qh_imap_subscribe(qh_imap* handle, const char* mailbox, int on, char* err, std::size_t size) noexcept {
  Status status(err, size);
  // on 1 subscribes; any other value unsubscribes.
  if (!sendable(mailbox)) return unsendable(status, on == 1 ? "SUBSCRIBE" : "UNSUBSCRIBE");
  return guarded(status, 0, [&] {
    return simple(handle, status, on == 1 ? "SUBSCRIBE" : "UNSUBSCRIBE", [&](mailimap* imap) {
      return on == 1 ? mailimap_subscribe(imap, text_or_empty(mailbox))
                     : mailimap_unsubscribe(imap, text_or_empty(mailbox));
    });
  });
}
