#include "compose/mail_send.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "compose/smtp_bridge.h"
#include "engine/boundary.h"
#include "engine/no_destroy.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_boxes_sending.h"
#include "sync/jmap_shim.h"

namespace mail_send {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-send", 64u << 20, false, "!\tthe sending could not start"};
constexpr std::size_t kErrorBytes = 256;
constexpr long kTransferSeconds = 600;
constexpr int kJmap = 3;

struct account {
  std::string server, user, password;
  int port = 0;
  int kind = 0;
  account() = default;
  account(const account&) = delete;
  account& operator=(const account&) = delete;
  // Wipes only this copy of the password: the temporary strings of start()
  // and libcurl's own copy are not wiped.
  ~account() { std::fill(password.begin(), password.end(), '\0'); }
};

int number(std::string_view text, const char* what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string(what) + " is not a number");
  return value;
}

// Server, port, kind and user separated by the first four TABs; the rest is
// the password, which may hold TABs itself.
void parse_account(std::string_view text, account& out) {
  std::size_t tabs[4];
  std::size_t at = 0;
  for (std::size_t& tab : tabs) {
    tab = text.find('\t', at);
    if (tab == std::string_view::npos) throw std::invalid_argument("the account has the wrong shape");
    at = tab + 1;
  }
  out.server = text.substr(0, tabs[0]);
  out.port = number(text.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1), "the port");
  out.kind = number(text.substr(tabs[1] + 1, tabs[2] - tabs[1] - 1), "the account kind");
  out.user = text.substr(tabs[2] + 1, tabs[3] - tabs[2] - 1);
  out.password = text.substr(tabs[3] + 1);
  // Anything else would go out in clear, password included.
  if (out.kind < 0 || out.kind > kJmap) throw std::invalid_argument("the account has an unknown kind");
}

// Why a queued name could not be opened as the store opens message files.
std::string unreadable_because(int error) {
  constexpr std::string_view kUnreadable = "cannot read the message";
  if (error == ELOOP) return std::string(kUnreadable) + ": a link is not followed";
  if (error == EINVAL || error == EISDIR) return std::string(kUnreadable) + ": not a regular file";
  return std::string(kUnreadable);
}

// The whole file, or the problem that stops it. Opened as the store opens
// message files: a FIFO would block the batch for good, and a link would send
// whatever file it names.
std::string read_message(const std::string& path, std::string& problem) {
  struct stat st {};
  mail_boxes::Fd fd = mail_boxes::open_regular(AT_FDCWD, path.c_str(), st);
  if (!fd) {
    problem = unreadable_because(errno);
    return {};
  }
  if (static_cast<std::uint64_t>(st.st_size) > largest_message) {
    problem = "the message is too large";
    return {};
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      problem = "cannot read the message";
      return {};
    }
    have += static_cast<std::size_t>(n);
  }
  return text;
}

std::string up_to_nul(const char* text, std::size_t size) {
  return std::string(text, std::find(text, text + size, '\0'));
}

struct jmap_close {
  void operator()(qh_jmap* session) const { qh_jmap_close(session); }
};

// A failure must never read as a success, even one that came without a text.
std::string or_fixed(std::string problem, const char* fixed) { return problem.empty() ? fixed : problem; }

// Hands the send form to the server: the problem, empty when it took it.
std::string hand_over(const account& acct, qh_jmap* session, const send_form& form) {
  char error[kErrorBytes] = {};
  if (acct.kind == kJmap) {
    if (qh_jmap_submit(session, form.sender.c_str(), form.recipients.c_str(), form.wire.data(), form.wire.size(),
                       error, sizeof error) == 0)
      return or_fixed(up_to_nul(error, sizeof error), "the JMAP server did not take the message");
    return {};
  }
  long reply = 0;
  int result = qh_smtp_send(acct.server.c_str(), acct.port, acct.user.c_str(), acct.password.c_str(), acct.kind,
                            form.sender.c_str(), form.recipients.c_str(), form.wire.data(), form.wire.size(),
                            kTransferSeconds, &reply, error, sizeof error);
  if (result == 0) return {};
  return "server said " + std::to_string(reply) + ", curl " + std::to_string(result) + ": " +
         up_to_nul(error, sizeof error);
}

// What the jobs after one whose server fell silent before its data hear: a
// server that let one message time out in its dialogue would hold each of
// them as long, and none of them has gone.
constexpr std::string_view kNotTried =
    "not tried: the server stopped answering before an earlier message's data; back to the queue";

constexpr std::string_view kMovedOut = "moved out of the Out folder before it went: not sent";

// Whether the message of `path` is still in its folder, under any flags;
// true when that cannot be told.
bool still_there(const std::string& path, const mail_boxes::sending::Place& place) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((place.folder + "/cur").c_str()), &::closedir);
  if (!dir) return errno != ENOENT;
  while (const dirent* e = ::readdir(dir.get()))
    if (mail_boxes::base_of(e->d_name) == place.base) return true;
  return false;
}

// One job: the problem, empty when the server took the message. A message
// of a Maildir folder has its outcome recorded on disk around the transfer,
// so that after a crash the Out queue knows what went. `silent`: the server
// fell silent earlier in the batch; set when it does so now.
std::string send_one(const account& acct, qh_jmap* session, const std::string& session_error, const std::string& path,
                     bool& silent) {
  namespace sending = mail_boxes::sending;
  std::optional<sending::Place> place = sending::place_of(path);
  sending::Record record = place ? sending::read(*place) : sending::Record{};
  // Nothing is known of what happened to it: the host hears why, and it
  // stays as it is.
  if (record.error != 0)
    return "cannot read the sending record of the message: " + sending::failure_text(record.error);
  // Taken by the server before a crash: the host learns it now, and the
  // message does not go again.
  if (record.sent) return {};
  std::string problem;
  std::string message = read_message(path, problem);
  if (!problem.empty()) return problem;
  send_form form = prepare(message);
  std::string().swap(message);
  if (!form.problem.empty()) return form.problem;
  if (acct.kind == kJmap && session == nullptr) return or_fixed(session_error, "the JMAP session could not be opened");
  if (silent) return std::string(kNotTried);
  // Unrecorded, a crash during the transfer would leave it unknown whether
  // it went: it is not sent.
  if (place && !sending::note(*place, "about"))
    return "cannot record the sending on disk: " + std::generic_category().message(errno);
  // Moved out of its folder since it was read (by another engine, which
  // found no step saying the server may have it): nothing would settle it
  // where it went.
  if (place && !still_there(path, *place)) return std::string(kMovedOut);
  problem = hand_over(acct, session, form);
  if (!problem.empty() && acct.kind != kJmap && qh_smtp_silent_before_data() != 0) silent = true;
  // Before the "+" line; should it fail, the message may go once more
  // after a crash, which is all a lost record can cost.
  if (problem.empty() && place) sending::note(*place, "sent");
  return problem;
}

// The batch's end closes its kept SMTP connection, however the batch ends.
struct smtp_release {
  smtp_release() = default;
  smtp_release(const smtp_release&) = delete;
  smtp_release& operator=(const smtp_release&) = delete;
  ~smtp_release() { qh_smtp_release(); }
};

void perform(qh::Channel& channel, std::string_view account_text, std::string_view jobs) {
  smtp_release release;
  account acct;
  parse_account(account_text, acct);
  std::unique_ptr<qh_jmap, jmap_close> session;
  std::string session_error;
  if (acct.kind == kJmap) {
    char error[kErrorBytes] = {};
    session.reset(qh_jmap_open(acct.server.c_str(), acct.user.c_str(), acct.password.c_str(), error, sizeof error));
    if (!session) session_error = up_to_nul(error, sizeof error);
  }
  bool silent = false;
  std::size_t at = 0;
  while (at < jobs.size()) {
    if (channel.stopped()) break;
    std::size_t lf = jobs.find('\n', at);
    if (lf == std::string_view::npos) lf = jobs.size();
    std::string_view line = jobs.substr(at, lf - at);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) throw std::invalid_argument("a job line has no TAB");
    int id = number(line.substr(0, tab), "a job's id");
    std::string problem = send_one(acct, session.get(), session_error, std::string(line.substr(tab + 1)), silent);
    if (problem.empty()) channel.put("+\t" + std::to_string(id));
    else channel.put("-\t" + std::to_string(id) + "\t" + qh::clean(problem));
    at = lf + 1;
  }
}

void serve(qh::Channel& channel, qh::Request& request) {
  try {
    if (request.size() == 2) perform(channel, request[0], request[1]);
  } catch (const std::exception& e) {
    channel.put("!\t" + qh::clean(e.what()));
  } catch (...) {
    channel.put("!\tthe sending failed");
  }
  if (!request.empty()) std::fill(request[0].begin(), request[0].end(), '\0');
}

}  // namespace

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve);
  return *instance;
}

void init() { worker().launch(); }
void clean() { worker().shutdown(); }

void start(const char* account, int account_len, const char* jobs, int jobs_len) noexcept {
  try {
    qh_smtp_cancel(0);
    auto account_text = qh::text_in(account, account_len);
    auto jobs_text = qh::text_in(jobs, jobs_len);
    if (!account_text || !jobs_text) {
      worker().refuse();
      return;
    }
    worker().start({std::string(*account_text), std::string(*jobs_text)});
  } catch (...) {
    try {
      worker().refuse();
    } catch (...) {
    }
  }
}

int poll(char* buf, int cap, int* more) noexcept { return qh::poll_channel(worker().channel(), buf, cap, more); }

void cancel() {
  worker().channel().stop();
  qh_smtp_cancel(1);
}

}  // namespace mail_send

extern "C" void mail_send_cancel(void) {
  try {
    mail_send::cancel();
  } catch (...) {
  }
}
