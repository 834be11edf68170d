#include "sync/make_remote.h"

#include <exception>
#include <string>
#include <string_view>

#include "folders/mail_folders.h"
#include "store/mail_pending.h"
#include "sync/mail_imap.h"
#include "text/mail_log.h"

namespace make_remote {

int request(int row, const char* name, int length) noexcept {
  try {
    std::string path = mail_folders::path_of(row);
    if (length < 0) return -1;
    if (length == 0 || path.empty() || mail_folders::can_hold(row) != 2) return -1;
    if (name == nullptr) return -1;
    std::string_view text(name, static_cast<std::size_t>(length));
    // The name goes to the server as it stands: the next synchronisation
    // creates it from the journal. A line end in it would end that command
    // and run the rest as commands of their own.
    if (!mail_imap::one_line(text)) return -1;
    mail_pending::note_make(path, text);
    return 1;
  } catch (const std::exception& e) {
    mail_log::write(std::string("ERR make remote: ") + e.what());
  } catch (...) {
    mail_log::write("ERR make remote: unknown failure");
  }
  return -1;
}

}  // namespace make_remote

extern "C" int qh_make_remote(int row, const char* name, int length) {
  return make_remote::request(row, name, length);
}
