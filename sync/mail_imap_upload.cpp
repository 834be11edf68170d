#include "sync/mail_imap_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "store/mail_boxes_internal.h"
#include "sync/imap_shim.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_visit.h"
#include "text/mail_header.h"

namespace mail_imap::upload {
namespace {

using mail_boxes::Fd;

// RFC 5322's line limit: a longer Message-ID is not one a server indexes.
constexpr std::size_t kMaxMessageId = 998;
// How many messages sharing the Message-ID are compared, the newest first:
// beyond that the message is sent again, a duplicate rather than a loss.
constexpr std::size_t kMaxCompared = 16;

std::string_view base_of(std::string_view name) { return name.substr(0, name.find(":2,")); }

std::string record_path(const std::string& dir, std::string_view name) {
  return dir + std::string(records_dir) + "/" + std::string(name);
}

// The records directory of `dir`, only ever a real one (O_PATH: its
// entries are reached through it, never listed).
Fd records_of(const std::string& dir, std::string& refusal, bool make = false) {
  return mail_boxes::own_dir(dir + std::string(records_dir), refusal, make, O_PATH);
}

void say(Status& status, std::string_view text) {
  std::size_t n = std::min(text.size(), Status::size - 1);
  std::copy_n(text.begin(), n, status.text);
  status.text[n] = '\0';
}

// The message's Message-ID as a server can search for it: the part in angle
// brackets, printable ASCII only; empty when it has none such.
std::string message_id(std::string_view data) {
  std::string value = mail_header::field(data, "message-id");
  std::size_t open = value.find('<');
  std::size_t close = open == std::string::npos ? open : value.find('>', open);
  if (close != std::string::npos) value = value.substr(open, close - open + 1);
  if (value.size() > kMaxMessageId) return {};
  for (char c : value)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) return {};
  return value;
}

std::vector<std::string> lines(char* result) {
  std::vector<std::string> found;
  if (result == nullptr) return found;
  std::string_view rest = result;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
    if (end > 0) found.emplace_back(rest.substr(0, end));
  qh_imap_free(result);
  return found;
}

enum class Presence { absent, present, unknown };

// Whether the selected mailbox holds a message with these very bytes, and
// its key in `found`. Only the same bytes count: another message may share
// the Message-ID (a copy the server made, a resent message), and taking it
// for ours would lose ours. A message without a Message-ID cannot be looked
// for, and a server that refuses the search cannot tell: either is sent
// again.
Presence on_server(const Link& link, std::string_view data, Status& status, std::string* found = nullptr) {
  std::string id = message_id(data);
  if (id.empty()) return Presence::absent;
  char* result = link.is_jmap() ? qh_jmap_search_id(link.jmap, id.c_str(), status.text, Status::size)
                                : qh_imap_search_id(link.imap, id.c_str(), status.text, Status::size);
  // A refusal would come again at every check and hold the message back for
  // good; only a lost answer is worth waiting for.
  if (result == nullptr) return unanswered(status.view()) ? Presence::unknown : Presence::absent;
  std::vector<std::string> keys = lines(result);
  if (!link.is_jmap()) {
    // The upload cut off is the newest of them.
    auto uid = [](const std::string& key) {
      unsigned value = 0;
      std::from_chars(key.data(), key.data() + key.size(), value);
      return value;
    };
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return uid(a) > uid(b); });
  }
  if (keys.size() > kMaxCompared) keys.resize(kMaxCompared);
  for (const std::string& key : keys) {
    Status quiet;
    std::size_t length = 0;
    char* body = link.is_jmap() ? qh_jmap_body(link.jmap, key.c_str(), &length, quiet.text, Status::size)
                                : qh_imap_body(link.imap, static_cast<unsigned>(std::strtoul(key.c_str(), nullptr, 10)),
                                               &length, quiet.text, Status::size);
    if (body == nullptr) continue;  // not readable: not known to be ours
    bool same = std::string_view(body, length) == data;
    qh_imap_free(body);
    if (!same) continue;
    if (found != nullptr) *found = key;
    return Presence::present;
  }
  return Presence::absent;
}

}  // namespace

bool note(const Job& job) {
  std::string why;
  Fd dir = records_of(job.dir, why, true);
  if (!dir) return false;
  const char* name = job.name.c_str();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(dir.get(), name, kFlags, 0600));
  // A record left by an earlier attempt is ours to replace; unlink removes a
  // link itself, never what it points to.
  if (!out && errno == EEXIST && ::unlinkat(dir.get(), name, 0) == 0) out = Fd(::openat(dir.get(), name, kFlags, 0600));
  if (!out) return false;
  // On disk before the message leaves: a record lost with the machine would
  // let the next check send it twice.
  bool whole = ::write(out.get(), job.file.data(), job.file.size()) == static_cast<ssize_t>(job.file.size()) &&
               ::fsync(out.get()) == 0;
  int error = errno;
  whole = out.close() && whole;
  if (!whole) {
    ::unlinkat(dir.get(), name, 0);
    errno = error != 0 ? error : EIO;
  }
  return whole;
}

bool send(const Link& link, const Job& job, std::string_view data, bool& selected, Status& status) {
  std::string record = record_path(job.dir, job.name), why;
  Fd dir = records_of(job.dir, why);
  if (!why.empty()) {
    say(status, why);
    return false;
  }
  struct stat st {};
  if (dir && ::fstatat(dir.get(), job.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!selected && !link.is_jmap()) {
      unsigned uidvalidity = 0, uidnext = 0;
      if (!qh_imap_select(link.imap, job.mailbox.c_str(), &uidvalidity, &uidnext, status.text, Status::size))
        return false;
      selected = true;
    }
    Presence found = on_server(link, data, status);
    if (found == Presence::present) return true;
    if (found == Presence::unknown) return false;
  } else if (!note(job)) {
    say(status, "cannot write " + qh::clean(record) + ": " + std::generic_category().message(errno));
    return false;
  }
  int seen = job.seen ? 1 : 0;
  return (link.is_jmap() ? qh_jmap_append(link.jmap, job.mailbox.c_str(), seen, data.data(), data.size(), status.text,
                                          Status::size)
                         : qh_imap_append(link.imap, job.mailbox.c_str(), seen, data.data(), data.size(), status.text,
                                          Status::size)) == 1;
}

std::optional<std::string> held(const Link& link, std::string_view data, Status& status) {
  std::string key;
  if (on_server(link, data, status, &key) != Presence::present) return std::nullopt;
  return key;
}

void finish(const std::string& dir, const std::string& name) {
  std::string why;
  Fd records = records_of(dir, why);
  if (records && ::unlinkat(records.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot delete " + record_path(dir, name));
}

std::vector<std::string> named_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& record : regular_files(dir + std::string(records_dir))) {
    std::string name = read_file(record_path(dir, record)).value_or(std::string());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string tidy(const std::string& dir, const std::string& files) {
  std::string why;
  std::vector<std::string> records = regular_files(dir + std::string(records_dir), &why);
  if (records.empty()) return why;
  std::set<std::string, std::less<>> bases;
  // Files out of sight tell nothing of which uploads are over.
  for (const std::string& name : regular_files(files, &why)) bases.emplace(base_of(name));
  if (!why.empty()) return why;
  for (const std::string& record : records) {
    std::string name = read_file(record_path(dir, record)).value_or(std::string());
    if (name.empty() || bases.count(base_of(name)) == 0) finish(dir, record);
  }
  return {};
}

}  // namespace mail_imap::upload
