// Uploads the Sent queue of an IMAP account: the messages sent over SMTP,
// which reach the server's Sent mailbox only this way.

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/worker.h"
#include "sync/imap_shim.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"
#include "sync/mail_imap_upload.h"

namespace mail_imap {

void flush_sent(const Link& link, qh::Channel& channel, const std::string& account_dir, const std::string& sent) {
  // JMAP submission files the sent message itself.
  if (link.is_jmap() || link.imap == nullptr) return;
  Status status;
  std::string queue = account_dir + std::string(pending_dir);
  // Nothing behind a link is a message of ours to send, nor a record.
  std::string refusal;
  std::vector<std::string> queued = pending_files(account_dir, &refusal);
  if (refusal.empty()) refusal = upload::tidy(account_dir, queue);
  if (!refusal.empty()) {
    channel.put("!\tSent: " + qh::clean(refusal));
    return;
  }
  bool selected = false;
  for (const std::string& name : queued) {
    if (sent.empty()) {
      channel.put("!\tno Sent mailbox on the server");
      continue;
    }
    std::string path = queue + "/" + name;
    std::optional<std::string> data = read_file(path);
    if (!data) {
      // Kept for the next check: it is the only copy of a sent message.
      std::string why = std::generic_category().message(errno);
      channel.put("!\tSent: cannot read " + qh::clean(path) + ": " + why);
      continue;
    }
    // What the user sent is read.
    if (!upload::send(link, {account_dir, name, name, sent, true}, *data, selected, status)) {
      channel.put("!\tSent: " + std::string(status.view()));
      // The rest waits for the next check rather than fail one by one.
      if (qh_imap_alive(link.imap) == 0) break;
      continue;
    }
    // The queued file goes before its record: a record left alone is idle,
    // a queued file left alone would be sent again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
    upload::finish(account_dir, name);
  }
}

}  // namespace mail_imap
