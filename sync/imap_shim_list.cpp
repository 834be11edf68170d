// The selected mailbox's message list. The command goes out as libetpan
// would send it; its answer is read line by line by imap_listing instead
// of libetpan's parser, which would build all of it as lists first.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "sync/imap_guard.h"
#include "sync/imap_listing.h"
#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"
#include "sync/imap_shim_owners.h"

namespace imap_shim {
namespace {

struct LineRelease {
  void operator()(MMAPString* line) const { mmap_string_free(line); }
};

class Listing {
 public:
  Listing(mailimap* imap, const Status& status, ResultText& text) : imap_(imap), status_(status), text_(text) {
    if (!line_) throw std::bad_alloc();
  }

  // False with the failure said.
  bool run(std::uint32_t first) {
    if (!send(first)) return broken(MAILIMAP_ERROR_STREAM);
    std::string joined;  // a response whose literals split it over lines
    for (;;) {
      if (mailstream_read_line_remove_eol(imap_->imap_stream, line_.get()) == nullptr)
        return broken(MAILIMAP_ERROR_STREAM);
      std::string_view line(line_->str, line_->len);
      // Taking "{5}" at the end of a status text for a literal would pass
      // over the start of the next line, and the message it names.
      std::optional<std::uint64_t> literal;
      if (!joined.empty() || !imap_listing::literal_free(line, tag_)) literal = imap_listing::literal_at_end(line);
      if (literal) {
        joined.append(line.substr(0, line.rfind('{'))).append("\"\"");
        if (!skip(*literal)) return broken(MAILIMAP_ERROR_STREAM);
        continue;
      }
      if (!joined.empty()) line = joined.append(line);
      imap_listing::Response r = imap_listing::read(line, tag_);
      switch (r.kind) {
        case imap_listing::Response::Kind::kMessage: add(r); break;
        case imap_listing::Response::Kind::kExists: exists(r.number); break;
        case imap_listing::Response::Kind::kExpunge: exists(std::max(exists(), std::uint32_t{1}) - 1); break;
        case imap_listing::Response::Kind::kOther: break;
        case imap_listing::Response::Kind::kUnusable: unusable_ = true; break;
        case imap_listing::Response::Kind::kBye: bye_.assign(r.text); break;
        case imap_listing::Response::Kind::kBroken: return broken(MAILIMAP_ERROR_PARSE);
        case imap_listing::Response::Kind::kDone:
          if (r.ok && unusable_) {
            // The answer is read to its end: the connection stays in step.
            status_.say("FETCH failed (%d): the message list named a UID of 0 or beyond 32 bits", MAILIMAP_ERROR_FETCH);
            return false;
          }
          if (r.ok) return true;
          status_.say("FETCH failed (%d): %.*s", MAILIMAP_ERROR_FETCH, static_cast<int>(r.text.size()), r.text.data());
          return false;
      }
      joined.clear();
    }
  }

 private:
  // "TAG FETCH FIRST:* (UID FLAGS)", as libetpan sends it, with its tag.
  bool send(std::uint32_t first) {
    if (mailimap_send_current_tag(imap_) != MAILIMAP_NO_ERROR) return false;
    tag_ = (imap_->is_163_workaround_enabled ? "C" : "") + std::to_string(imap_->imap_tag);
    std::string command = "FETCH " + std::to_string(first) + ":* (UID FLAGS)\r\n";
    return mailstream_write(imap_->imap_stream, command.data(), command.size()) ==
               static_cast<ssize_t>(command.size()) &&
           mailstream_flush(imap_->imap_stream) != -1;
  }

  // Passes over a literal's bytes: no item of the list is one.
  bool skip(std::uint64_t size) {
    char chunk[16384];
    while (size != 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof chunk));
      ssize_t got = mailstream_read(imap_->imap_stream, chunk, want);
      if (got <= 0) return false;
      size -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  void add(const imap_listing::Response& r) {
    char line[24];
    char* end = std::to_chars(line, line + 10, r.uid).ptr;
    *end++ = '\t';
    for (const char* letter = r.letters; *letter != '\0';) *end++ = *letter++;
    *end++ = '\n';
    text_.add(std::string_view(line, static_cast<std::size_t>(end - line)));
  }

  // The mailbox's size as libetpan keeps it for the selected mailbox.
  std::uint32_t exists() const {
    return imap_->imap_selection_info != nullptr ? imap_->imap_selection_info->sel_exists : 0;
  }
  void exists(std::uint32_t count) {
    if (imap_->imap_selection_info != nullptr) imap_->imap_selection_info->sel_exists = count;
  }

  // The stream is out of step with the server, or gone: the connection ends.
  bool broken(int code) {
    imap_guard::Guard* guard = imap_->imap_stream != nullptr ? guard_of(imap_) : nullptr;
    std::uint64_t overrun = guard != nullptr ? guard->overrun() : 0;
    std::uint64_t refused = guard != nullptr ? guard->refused_literal() : 0;
    if (overrun != 0)
      status_.say("FETCH failed (%d): the message list passed the %llu bytes it may bring", code,
                  static_cast<unsigned long long>(overrun));
    else if (refused != 0)
      status_.say("FETCH failed (%d): the server announced %llu bytes in the message list", code,
                  static_cast<unsigned long long>(refused));
    else if (code == MAILIMAP_ERROR_PARSE)
      status_.say("FETCH failed (%d): the message list could not be read", code);
    else
      status_.say("FETCH failed (%d): %s", code, bye_.empty() ? "no answer" : bye_.c_str());
    end_if_broken(imap_, code);
    return false;
  }

  mailimap* imap_;
  const Status& status_;
  ResultText& text_;
  std::unique_ptr<MMAPString, LineRelease> line_{mmap_string_new("")};
  std::string tag_;
  std::string bye_;
  bool unusable_ = false;
};

}  // namespace
}  // namespace imap_shim

using namespace imap_shim;

extern "C" char* qh_imap_uids(qh_imap* handle, unsigned last_n, char* err, std::size_t size) noexcept {
  Status status(err, size);
  return guarded(status, static_cast<char*>(nullptr), [&]() -> char* {
    mailimap* imap = live(handle);
    if (imap == nullptr) return gone(status, "FETCH"), nullptr;
    if (imap->imap_state != MAILIMAP_STATE_SELECTED) return status.failed("FETCH", MAILIMAP_ERROR_BAD_STATE, imap), nullptr;
    ResultText text;
    if (!text) throw std::bad_alloc();
    std::uint32_t count = imap->imap_selection_info != nullptr ? imap->imap_selection_info->sel_exists : 0;
    if (count == 0) return text.release();
    std::uint32_t first = last_n != 0 && count > last_n ? count - last_n + 1 : 1;
    imap_guard::Guard* guard = guard_of(imap);
    if (guard != nullptr) guard->budget(imap_guard::kAnswerBytes);
    Listing listing(imap, status, text);
    bool listed = false;
    try {
      listed = listing.run(first);
    } catch (...) {
      // The rest of the answer is still on its way: the next command would
      // read it as its own.
      end_if_broken(imap, MAILIMAP_ERROR_STREAM);
      throw;
    }
    // Should the command never have gone out, the next one keeps the default.
    if (imap->imap_stream != nullptr && (guard = guard_of(imap)) != nullptr)
      guard->budget(imap_guard::kCommandAnswerBytes);
    return listed ? text.release() : nullptr;
  });
}
