#include "sync/mail_imap_visit.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "folders/mail_folders.h"
#include "store/mail_boxes_internal.h"
#include "sync/imap_shim.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_tmp.h"
#include "sync/mail_imap_tree.h"

namespace mail_imap {
namespace {

// Fields of an account line: the first seven TABs separate them.
constexpr std::size_t kSplitTabs = 7;
constexpr std::string_view kDominant = "<Dominant>";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The ranges of the number fields: the window is unsigned, the rest ints.
constexpr long long kMaxUnsigned = 0xffffffffLL;
constexpr long long kMaxInt = 0x7fffffffLL;

// A decimal number from 0 to max; none otherwise.
std::optional<long long> number(std::string_view field, long long max) {
  long long value = -1;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size() || value < 0 || value > max)
    return std::nullopt;
  return value;
}

// A client's result text, taken over and released; none for a null result.
std::optional<std::string> taken(char* result) {
  if (result == nullptr) return std::nullopt;
  std::string text(result);
  qh_imap_free(result);
  return text;
}

// The connection of one account, closed when the visit ends.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (link_.imap != nullptr) qh_imap_close(link_.imap);
    if (link_.jmap != nullptr) qh_jmap_close(link_.jmap);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Link& link() { return link_; }

 private:
  Link link_;
};

struct ListLine {
  char delimiter = '/';
  bool selectable = false;
  std::string name;
};

std::vector<ListLine> list_lines(std::string_view list) {
  std::vector<ListLine> lines;
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (line.size() < 4 || line[1] != '\t' || line[3] != '\t') continue;
    lines.push_back({line[0], line[2] == '0', std::string(line.substr(4))});
  }
  return lines;
}

// An IMAP connection that a timeout or a broken answer has ended: every
// later call would fail at once.
bool dead(const Link& link) { return !link.is_jmap() && qh_imap_alive(link.imap) == 0; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void check_account(qh::Channel& channel, const Operation& op, const AccountLine& line) {
  const std::vector<std::string>& f = line.fields;
  const std::string& written = f[0];
  std::string personality = written == kDominant ? std::string("Dominant") : written;
  const bool jmap = f[3] == "3";
  // In line order. A bad one fails this line alone and is named, never
  // shown: a password holding a TAB spills into the threshold.
  const std::pair<const char*, std::optional<long long>> numbers[] = {
      {"port", jmap ? std::optional<long long>(0) : number(f[2], kMaxInt)},
      {"security", jmap ? std::optional<long long>(3) : number(f[3], kMaxInt)},
      {"message window", number(f[4], kMaxUnsigned)},
      {"junk threshold", f.size() > 7 ? number(f[7], kMaxInt) : std::optional<long long>(0)},
  };
  for (const auto& [what, value] : numbers) {
    if (value) continue;
    channel.put("!\t" + qh::clean(written) + ": the " + what + " of the account line is not a number");
    return;
  }
  int port = static_cast<int>(*numbers[0].second);
  int security = static_cast<int>(*numbers[1].second);
  auto window = static_cast<unsigned>(*numbers[2].second);
  int threshold = static_cast<int>(*numbers[3].second);

  Connection connection;
  Link& link = connection.link();
  Status status;
  // A stop ends any wait of the connection at once, even one held by a
  // server that trickles its answer.
  auto stopped = [](void* context) { return static_cast<const qh::Channel*>(context)->stopped() ? 1 : 0; };
  if (jmap) {
    link.jmap = qh_jmap_open(f[1].c_str(), f[5].c_str(), f[6].c_str(), status.text, Status::size);
    qh_jmap_stop_with(link.jmap, stopped, &channel);
  } else {
    link.imap = qh_imap_open_until(f[1].c_str(), port, security, f[5].c_str(), f[6].c_str(), stopped, &channel,
                                   status.text, Status::size);
  }
  if (link.imap == nullptr && link.jmap == nullptr) {
    channel.put("!\t" + qh::clean(written) + ": " + std::string(status.view()));
    return;
  }
  if (!mail_folders::safe(personality) || personality == "Local") {
    channel.put("!\tpersonality name refused: " + qh::clean(written));
    return;
  }
  const std::string account_dir = mail_folders::root() + "/" + personality;
  // Held before anything of the account changes, here or on the server: a
  // second check at once would send the same uploads again and take the
  // other's temporaries for leftovers. Taken before the folder list, which
  // a folder operation may change meanwhile: a list read before it would
  // prune what that operation just made. A first mirror makes the directory
  // that holds the lock.
  std::error_code made;
  std::filesystem::create_directories(account_dir, made);
  const CheckLock check_lock(account_dir);
  if (!check_lock.held()) {
    const std::string why = check_lock.busy()
                                ? std::string("another check of this account is under way")
                                : "cannot lock the account: " + std::generic_category().message(check_lock.error());
    channel.put("!\t" + qh::clean(written) + ": " + why);
    return;
  }
  status.clear();
  std::optional<std::string> list = taken(link.is_jmap() ? qh_jmap_list(link.jmap, status.text, Status::size)
                                                         : qh_imap_list(link.imap, status.text, Status::size));
  if (!list) {
    channel.put("!\t" + qh::clean(written) + ": " + std::string(status.view()));
    return;
  }
  const bool prunable = finish_rename(link, channel, written, account_dir, *list);
  const Specials special = link.is_jmap() ? specials(link.jmap) : specials(*list);
  const std::vector<ListLine> lines = list_lines(*list);
  bool lost = false;  // a server call failed without an answer

  if (!op.word.empty()) {
    server_op(link, channel, op, account_dir, *list, special.trash);
    return;
  }
  if (!link.is_jmap()) flush_sent(link, channel, account_dir, special.sent);
  const std::set<std::string> subscribed = subscribed_names(link);

  for (const ListLine& box : lines) {
    if (channel.stopped() || dead(link)) break;
    if (!box.selectable) continue;
    std::string local = local_path(account_dir, box.name, box.delimiter);
    std::string refusal;
    if (local.empty() || pending_files(local, &refusal).empty()) {
      // Nothing behind a link is a change of ours to make.
      if (!refusal.empty()) channel.put("!\t" + qh::clean(box.name) + ": " + qh::clean(refusal));
      continue;
    }
    replay_folder(link, channel, local, account_dir, box.name, box.delimiter, special.trash);
  }

  // The mailboxes the mirror has not held before: one of them may be a
  // mailbox another client renamed, holding messages the user moved out.
  std::vector<ListedBox> fresh;
  for (const ListLine& box : lines) {
    std::string local = local_path(account_dir, box.name, box.delimiter);
    if (box.selectable && !local.empty() && !exists(local)) fresh.push_back({box.name, box.delimiter});
  }

  std::set<std::string> containers;
  for (const ListLine& box : lines) {
    if (channel.stopped()) break;
    if (!box.selectable) continue;
    std::string local = local_path(account_dir, box.name, box.delimiter);
    if (!local.empty()) sweep_tmp(local, true);
    if (!local.empty()) restore_taken(local, account_dir);
    if (!subscribed.empty() && box.name != "INBOX" && subscribed.count(box.name) == 0 && !local.empty()) {
      mark_unsubscribed(local);
      continue;
    }
    std::string marker = local + std::string(unsubscribed);
    if (!local.empty() && exists(marker)) {
      // Only the marker the engine made goes; a link there is someone else's.
      if (std::string refusal = mail_boxes::refused(marker, false); refusal.empty()) ::unlink(marker.c_str());
      else channel.put("!\t" + qh::clean(box.name) + ": " + qh::clean(refusal));
    }
    Mailbox job;
    job.personality = written;
    job.account_dir = account_dir;
    job.name = box.name;
    job.window = window;
    job.has_children = list->find("\t" + box.name + box.delimiter) != std::string::npos;
    job.threshold = box.name == "INBOX" || (!special.junk.empty() && box.name == special.junk) ? threshold : 0;
    job.delimiter = box.delimiter;
    try {
      CopyOutcome outcome = copy_mailbox(link, channel, job);
      if (outcome.container) containers.insert(box.name);
      lost = lost || outcome.unanswered;
    } catch (const std::exception& e) {
      channel.put("!\t" + qh::clean(box.name) + ": " + qh::clean(e.what()));
    }
    // The connection is gone: the account's check ends with that one line.
    if (lost) break;
  }

  // A lost answer may have made a live mailbox look like a mere parent: its
  // folder, journal included, must not be pruned on that evidence.
  if (channel.stopped() || lost || !prunable) return;
  prune::Account account;
  bool inbox = false;
  for (const ListLine& box : lines) {
    inbox = inbox || same_ignoring_case(box.name, "INBOX");
    if (!box.selectable || containers.count(box.name) != 0) continue;
    std::string local = local_path(account_dir, box.name, box.delimiter);
    if (!local.empty()) account.server_set.insert(std::move(local));
  }
  if (!inbox || !exists(account_dir)) return;
  account.directory = account_dir;
  account.personality = written;
  account.put = [&channel](std::string_view text) { channel.put(text); };
  account.relocate = [&](const std::string& copy, const std::string& dest) -> std::optional<std::string> {
    char delimiter = lines.empty() ? '/' : lines.front().delimiter;
    std::string target = server_name(std::string_view(dest).substr(account_dir.size() + 1), delimiter);
    Status failure;
    return move_found(link, account_dir, copy, target, fresh, failure);
  };
  try {
    prune::sweep(account, account_dir);
  } catch (const std::exception& e) {
    channel.put("!\t" + qh::clean(written) + ": " + qh::clean(e.what()));
  }
}

}  // namespace

Request parse_request(std::string_view text) {
  Request request;
  if (text.size() >= 2 && text[0] == '@') {
    std::size_t end = text.find('\n');
    std::string_view header = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t first = header.find('\t');
    std::size_t second = first == std::string_view::npos ? first : header.find('\t', first + 1);
    // Without its NAME field, a line end has cut the PLACE short.
    request.header_cut = second == std::string_view::npos;
    request.op.word = std::string(header.substr(0, first));
    if (first != std::string_view::npos)
      request.op.place =
          std::string(header.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
    if (second != std::string_view::npos) request.op.name = std::string(header.substr(second + 1));
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return request;
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    AccountLine account;
    std::size_t tabs = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size() && tabs < kSplitTabs; ++i) {
      if (line[i] != '\t') continue;
      account.fields.emplace_back(line.substr(start, i - start));
      start = i + 1;
      ++tabs;
    }
    account.fields.emplace_back(line.substr(start));
    if (tabs == 6 || tabs == 7)
      request.accounts.emplace_back(std::move(account));
    else
      request.accounts.emplace_back(std::nullopt);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return request;
}

void serve_request(qh::Channel& channel, std::string_view text) {
  const Request request = parse_request(text);
  // The place before the line end may be another folder, and the rest of
  // it is no account line: nothing is done, nothing mirrored.
  if (request.header_cut) {
    channel.put("!\tthat cannot be done to this folder");
    return;
  }
  for (const std::optional<AccountLine>& account : request.accounts) {
    if (channel.stopped()) return;
    if (!account) {
      channel.put("!\tan account of the wrong shape");
      continue;
    }
    check_account(channel, request.op, *account);
  }
}

bool replay_folder(const Link& link, qh::Channel& channel, const std::string& folder, const std::string& account_dir,
                   const std::string& mailbox, char delimiter, const std::string& trash) {
  Status status;
  unsigned uidvalidity = 0, uidnext = 0;
  bool selected = link.is_jmap() ? qh_jmap_select(link.jmap, mailbox.c_str(), status.text, Status::size) == 1
                                 : qh_imap_select(link.imap, mailbox.c_str(), &uidvalidity, &uidnext, status.text,
                                                  Status::size) == 1;
  if (selected) flush(link, channel, folder, account_dir, mailbox, delimiter, uidvalidity, trash);
  return selected;
}

std::set<std::string> subscribed_names(const Link& link) {
  Status status;
  std::optional<std::string> text = taken(link.is_jmap() ? qh_jmap_lsub(link.jmap, status.text, Status::size)
                                                         : qh_imap_lsub(link.imap, status.text, Status::size));
  std::set<std::string> names;
  if (!text) return names;
  std::string_view rest = *text;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
    names.emplace(rest.substr(0, end));
  return names;
}

bool unanswered(std::string_view failure) {
  for (std::string_view sign : {"no answer", "failed (4)", "failed (5)", "Timeout", "timed out",
                                "Failure when receiving", "Failed sending", "Couldn't connect", "Send failure"})
    if (failure.find(sign) != std::string_view::npos) return true;
  return false;
}

}  // namespace mail_imap
