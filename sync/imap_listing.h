#pragma once
// The answer to the message list, FETCH 1:* (UID FLAGS), read one response
// line at a time as it arrives. libetpan builds a whole answer as lists of
// small objects before handing any of it over: for a mailbox of 100,000
// messages that is most of a check's time and some 33 times the answer's
// bytes, when all a check keeps of a message is its UID and five flags.

#include <cstdint>
#include <optional>
#include <string_view>

namespace imap_listing {

// What one response line of that answer says. A literal inside it must
// come as an empty quoted string in its place: no item the list uses can
// be one, so its bytes are never needed.
struct Response {
  enum class Kind {
    kMessage,  // a FETCH naming a UID: `uid` and `letters`
    kExists,   // `number` messages in the mailbox now
    kExpunge,  // message `number` is gone
    kOther,    // any other untagged line, a FETCH without a UID included
    kUnusable, // a FETCH naming UID 0 or one beyond 32 bits
    kBye,      // the server is closing the connection: `text`
    kDone,     // the command's own answer: `ok`, `text`
    kBroken,   // nothing this answer may hold: the connection is out of step
  };
  Kind kind = Kind::kOther;
  std::uint32_t uid = 0;
  std::uint32_t number = 0;
  // Out of DFRST, in that order: \Draft, \Flagged, \Answered, \Seen,
  // \Deleted; NUL-terminated.
  char letters[6] = {};
  bool ok = false;
  std::string_view text;  // into the line
};

// `tag` is the one the command went out with. A FETCH whose items cannot be
// read is kBroken, never a message left out: a message missing from the
// list would cost its local copy. Nor is a FETCH naming a UID of 0 or one
// beyond 32 bits left out (kUnusable): the server has that message under
// some UID, and a list without it is no whole list.
Response read(std::string_view line, std::string_view tag);

// The size a line announces for the literal that follows it, when it ends
// in "{N}" or "{N+}" outside a quoted string; saturated at UINT64_MAX.
std::optional<std::uint64_t> literal_at_end(std::string_view line);

// Whether a line starting a response is one whose form holds no literal: a
// status response ("* OK", "* NO", "* BAD", "* BYE", "* PREAUTH") or the
// command's own end, whose text is free words, or a numbered response other
// than FETCH ("* 3 EXISTS"). There "{5}" at the end announces nothing.
bool literal_free(std::string_view line, std::string_view tag);

}  // namespace imap_listing
