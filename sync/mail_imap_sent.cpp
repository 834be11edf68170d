// Uploads the Sent queue of an IMAP account: the messages sent over SMTP,
// which reach the server's Sent mailbox only this way.

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "engine/worker.h"
#include "sync/imap_shim.h"
#include "sync/mail_imap_account.h"
#include "sync/mail_imap_queue.h"

namespace mail_imap {

void flush_sent(const Link& link, qh::Channel& channel, const std::string& account_dir, const std::string& sent) {
  // JMAP submission files the sent message itself.
  if (link.is_jmap() || link.imap == nullptr) return;
  Status status;
  for (const std::string& name : pending_files(account_dir)) {
    if (sent.empty()) {
      channel.put("!\tno Sent mailbox on the server");
      continue;
    }
    std::string path = account_dir + std::string(pending_dir) + "/" + name;
    std::optional<std::string> data = read_file(path);
    if (!data) {
      // Kept for the next check: it is the only copy of a sent message.
      std::string why = std::generic_category().message(errno);
      channel.put("!\tSent: cannot read " + qh::clean(path) + ": " + why);
      continue;
    }
    if (!qh_imap_append(link.imap, sent.c_str(), 1, data->data(), data->size(), status.text, Status::size)) {
      channel.put("!\tSent: " + std::string(status.view()));
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
  }
}

}  // namespace mail_imap
