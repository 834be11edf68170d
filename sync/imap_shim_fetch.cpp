// Fetching whole messages from the selected mailbox by UID, several to a
// command, checked against what was asked.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/imap_guard.h"
#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"
#include "sync/imap_shim_owners.h"

namespace imap_shim {
namespace {

// UIDs whose sizes one command asks for: keeps the command line short even
// when the UIDs do not run on.
constexpr std::size_t kSizesPerCommand = 1000;
// Bytes (as RFC822.SIZE tells them) and messages that one command fetches:
// enough to spread a round trip over many small messages, little enough to
// hold at once. A message larger than the bytes goes alone.
constexpr std::uint64_t kBatchBytes = std::uint64_t{4} << 20;
constexpr std::size_t kBatchMessages = 256;
// What the answer to a batch may bring beyond the sizes its messages
// announced: a share of them, as some servers' sizes are slightly off, and
// room for the answer's lines. A batch whose answer brings more ends there,
// and its messages are fetched alone at the next check, each bounded only
// by the largest message: sizes decide how messages are grouped, never how
// much is held at once.
constexpr std::uint64_t kSizeShare = 8;  // one eighth
constexpr std::uint64_t kBatchLines = std::uint64_t{64} << 10;

// Calls `each` with every static item of one FETCH answer.
template <class Each>
void each_static(const mailimap_msg_att* message, Each&& each) {
  for (clistiter* at = clist_begin(message->att_list); at != nullptr; at = clist_next(at)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(at));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static != nullptr)
      each(*item->att_data.att_static);
  }
}

std::uint32_t uid_of(const mailimap_msg_att* message) {
  std::uint32_t uid = 0;
  each_static(message, [&](const mailimap_msg_att_static& fixed) {
    if (fixed.att_type == MAILIMAP_MSG_ATT_UID) uid = fixed.att_data.att_uid;
  });
  return uid;
}

// The whole message of one answer: BODY[] with no section part, so neither
// BODY[HEADER] nor BODY[1]; null when there is none.
const mailimap_msg_att_body_section* whole_body(const mailimap_msg_att* message) {
  const mailimap_msg_att_body_section* found = nullptr;
  each_static(message, [&](const mailimap_msg_att_static& fixed) {
    const mailimap_msg_att_body_section* body =
        fixed.att_type == MAILIMAP_MSG_ATT_BODY_SECTION ? fixed.att_data.att_body_section : nullptr;
    if (found == nullptr && body != nullptr && body->sec_body_part != nullptr &&
        (body->sec_section == nullptr || body->sec_section->sec_spec == nullptr))
      found = body;
  });
  return found;
}

// The items of one FETCH.
FetchType items_of(std::initializer_list<mailimap_fetch_att* (*)()> makers) {
  FetchType items = made<FetchType>(mailimap_fetch_type_new_fetch_att_list_empty());
  for (auto maker : makers) {
    mailimap_fetch_att* item = maker();
    if (item == nullptr || mailimap_fetch_type_new_fetch_att_list_add(items.get(), item) != MAILIMAP_NO_ERROR) {
      if (item != nullptr) mailimap_fetch_att_free(item);
      throw std::bad_alloc();
    }
  }
  return items;
}

// BODY.PEEK[]: the whole message, leaving \Seen alone.
mailimap_fetch_att* whole_message() {
  mailimap_section* whole = mailimap_section_new(nullptr);
  mailimap_fetch_att* item = whole != nullptr ? mailimap_fetch_att_new_body_peek_section(whole) : nullptr;
  if (item == nullptr && whole != nullptr) mailimap_section_free(whole);
  return item;
}

// UIDs as ranges of consecutive values.
Set set_of(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  Set set = made<Set>(mailimap_set_new_empty());
  for (std::size_t first = 0, last = 0; first < uids.size(); first = ++last) {
    while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1) ++last;
    if (mailimap_set_add_interval(set.get(), uids[first], uids[last]) != MAILIMAP_NO_ERROR) throw std::bad_alloc();
  }
  return set;
}

// One call of qh_imap_bodies: hands every UID asked for over in order.
class Fetch {
 public:
  Fetch(qh_imap* handle, qh_imap_take take, void* context) : handle_(handle), take_(take), context_(context) {}

  // False once the taker stopped.
  bool run(const unsigned* uids, std::size_t count);

 private:
  using Uids = std::vector<std::uint32_t>;
  bool hand(std::uint32_t uid, const char* data, std::size_t length, const char* failure) {
    return take_(context_, uid, data, length, failure) != 0;
  }
  bool fail_all(const Uids& uids, const char* failure) {
    for (std::uint32_t uid : uids)
      if (!hand(uid, nullptr, 0, failure)) return false;
    return true;
  }
  // Runs one UID FETCH whose answer may bring `budget` bytes; null with the
  // failure in text_ when it failed.
  FetchList ask(const Uids& uids, FetchType items, std::uint64_t budget = imap_guard::kCommandAnswerBytes);
  bool chunk(const Uids& uids);
  // `announced`: the sizes the server gave for these messages, together.
  bool batch(const Uids& uids, std::uint64_t announced);

  qh_imap* handle_;
  qh_imap_take take_;
  void* context_;
  char text_[512] = {};
  Status said_{text_, sizeof text_};
};

FetchList Fetch::ask(const Uids& uids, FetchType items, std::uint64_t budget) {
  mailimap* imap = live(handle_);
  if (imap == nullptr) return gone(said_, "FETCH"), nullptr;
  imap_guard::Guard* guard = guard_of(imap);
  if (guard != nullptr) {
    guard->forget();
    guard->budget(budget);
  }
  clist* raw = nullptr;
  int rc = mailimap_uid_fetch(imap, set_of(uids).get(), items.get(), &raw);
  // Should the command never have gone out, the next one keeps the default.
  if (guard != nullptr) guard->budget(imap_guard::kCommandAnswerBytes);
  // A refused FETCH leaves `raw` pointing at the list libetpan has freed.
  if (rc == MAILIMAP_NO_ERROR) return FetchList(raw);
  std::uint64_t refused = guard != nullptr ? guard->refused_literal() : 0;
  std::uint64_t overrun = guard != nullptr ? guard->overrun() : 0;
  if (refused == 0 && overrun == 0) return said_.failed("FETCH", rc, imap), nullptr;
  if (refused != 0)
    said_.say("FETCH failed (%d): the server announced %llu bytes, more than the %llu a message may have", rc,
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(imap_guard::kLargestMessage));
  else
    said_.say("FETCH failed (%d): the server sent more than the %llu bytes its sizes allow", rc,
              static_cast<unsigned long long>(overrun));
  end_if_broken(imap, rc);
  return nullptr;
}

bool Fetch::run(const unsigned* uids, std::size_t count) {
  for (std::size_t first = 0; first < count; first += kSizesPerCommand)
    if (!chunk(Uids(uids + first, uids + std::min(count, first + kSizesPerCommand)))) return false;
  return true;
}

// Sizes first: a message above the limit is never asked for, and the rest
// go in batches bounded in bytes.
bool Fetch::chunk(const Uids& uids) {
  FetchList sizes = ask(uids, items_of({mailimap_fetch_att_new_uid, mailimap_fetch_att_new_rfc822_size}));
  if (!sizes) return fail_all(uids, text_);
  mailimap* imap = live(handle_);
  const imap_guard::Guard* guard = imap != nullptr ? guard_of(imap) : nullptr;
  std::unordered_map<std::uint32_t, std::uint32_t> size_of;
  for (clistiter* at = clist_begin(sizes.get()); at != nullptr; at = clist_next(at)) {
    auto* message = static_cast<mailimap_msg_att*>(clist_content(at));
    std::uint32_t uid = uid_of(message);
    if (uid == 0 || (guard != nullptr && guard->wrapped(uid))) continue;
    each_static(message, [&](const mailimap_msg_att_static& fixed) {
      if (fixed.att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) size_of.emplace(uid, fixed.att_data.att_rfc822_size);
    });
  }
  sizes.reset();
  Uids pending;
  std::uint64_t bytes = 0;
  for (std::uint32_t uid : uids) {
    auto found = size_of.find(uid);
    bool fits = found != size_of.end() && found->second <= imap_guard::kLargestMessage;
    if (!pending.empty() && (!fits || bytes + found->second > kBatchBytes || pending.size() == kBatchMessages)) {
      if (!batch(pending, bytes)) return false;
      pending.clear();
      bytes = 0;
    }
    if (fits) {
      pending.push_back(uid);
      bytes += found->second;
      continue;
    }
    if (found == size_of.end())
      said_.say("the server sent no body for uid %u", uid);
    else
      said_.say("the message of uid %u has %u bytes, more than the %llu a check fetches", uid, found->second,
                static_cast<unsigned long long>(imap_guard::kLargestMessage));
    if (!hand(uid, nullptr, 0, text_)) return false;
  }
  return pending.empty() || batch(pending, bytes);
}

// Only an answer with a UID asked for and a whole body counts: one for
// another UID, one that wrapped past 32 bits, or BODY[HEADER] alone is not
// that message.
bool Fetch::batch(const Uids& uids, std::uint64_t announced) {
  // A message alone may be as large as any message, whatever it announced.
  std::uint64_t budget =
      uids.size() == 1 ? imap_guard::kAnswerBytes : announced + announced / kSizeShare + kBatchLines;
  FetchList answers = ask(uids, items_of({mailimap_fetch_att_new_uid, whole_message}), budget);
  if (!answers) {
    // A refusal of several may be the fault of one: each is asked alone.
    if (uids.size() > 1 && live(handle_) != nullptr) {
      for (std::uint32_t uid : uids)
        if (!batch({uid}, 0)) return false;
      return true;
    }
    return fail_all(uids, text_);
  }
  mailimap* imap = live(handle_);
  const imap_guard::Guard* guard = imap != nullptr ? guard_of(imap) : nullptr;
  std::unordered_set<std::uint32_t> asked(uids.begin(), uids.end());
  std::unordered_map<std::uint32_t, const mailimap_msg_att_body_section*> bodies;
  for (clistiter* at = clist_begin(answers.get()); at != nullptr; at = clist_next(at)) {
    auto* message = static_cast<mailimap_msg_att*>(clist_content(at));
    std::uint32_t uid = uid_of(message);
    if (asked.count(uid) == 0 || (guard != nullptr && guard->wrapped(uid))) continue;
    if (const mailimap_msg_att_body_section* body = whole_body(message)) bodies.emplace(uid, body);
  }
  for (std::uint32_t uid : uids) {
    auto found = bodies.find(uid);
    if (found != bodies.end()) {
      if (!hand(uid, found->second->sec_body_part, found->second->sec_length, nullptr)) return false;
      continue;
    }
    said_.say("the server sent no body for uid %u", uid);
    if (!hand(uid, nullptr, 0, text_)) return false;
  }
  return true;
}

// qh_imap_body's one message, copied out of libetpan's answer.
struct One {
  char* copy = nullptr;
  std::size_t length = 0;
  char failure[512] = {};
};

int keep_one(void* context, unsigned uid, const char* data, std::size_t length, const char* failure) noexcept {
  auto* one = static_cast<One*>(context);
  if (data != nullptr) one->copy = static_cast<char*>(std::malloc(length + 1));
  if (one->copy == nullptr) {
    if (failure != nullptr)
      std::snprintf(one->failure, sizeof one->failure, "%s", failure);
    else
      std::snprintf(one->failure, sizeof one->failure, "the server sent no body for uid %u", uid);
    return 0;
  }
  std::memcpy(one->copy, data, length);
  one->copy[length] = '\0';
  one->length = length;
  return 0;
}

}  // namespace
}  // namespace imap_shim

using namespace imap_shim;

extern "C" char* qh_imap_body(qh_imap* handle, unsigned uid, std::size_t* length, char* err,
                              std::size_t size) noexcept {
  Status status(err, size);
  if (length != nullptr) *length = 0;
  return guarded(status, static_cast<char*>(nullptr), [&]() -> char* {
    One one;
    Fetch(handle, keep_one, &one).run(&uid, 1);
    if (one.copy == nullptr) {
      status.say("%s", one.failure);
      return nullptr;
    }
    if (length != nullptr) *length = one.length;
    return one.copy;
  });
}

extern "C" int qh_imap_bodies(qh_imap* handle, const unsigned* uids, std::size_t count, qh_imap_take take,
                              void* context, char* err, std::size_t size) noexcept {
  Status status(err, size);
  if (take == nullptr || (uids == nullptr && count != 0)) return 0;
  return guarded(status, 0, [&] { return Fetch(handle, take, context).run(uids, count) ? 1 : 0; });
}
