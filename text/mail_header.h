#pragma once
// Header access for every module that reads a message: one field unfolded,
// where the body begins, RFC 2047 words decoded, display names, addresses
// and dates. Every reader of header fields goes through here, so the input
// limits below hold everywhere. Nothing here fails on malformed mail.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/mail_decode.h"
#include "text/mail_text.h"

namespace mail_header {

// Header texts are decoded from their first 64 KiB only.
inline constexpr std::size_t max_decoded = 65'536;

inline std::size_t line_end(std::string_view text, std::size_t start) { return mail_decode::line_end(text, start); }
inline std::size_t body_start(std::string_view message) { return mail_decode::body_start(message); }

// The value of field `name` (lower case, without colon): CRs dropped, each
// fold made one SPACE, leading and trailing SPACEs removed; "" when absent.
std::string field(std::string_view message, std::string_view name);
// `text` (its first max_decoded bytes) with encoded words decoded, as UTF-8.
std::string decode_words(std::string_view text);
// `text` as UTF-8, Latin-1 when it is not valid UTF-8 as a whole.
std::string to_utf_8(std::string_view text);
// The display name of an address header value: the text before its address
// in angle brackets, decoded; else its bare address; else the whole value.
// An encoded word is decoded only in a name that an address follows: one
// that stands where an address does is kept as it is, so that it cannot
// pass for the address it decodes to.
std::string who(std::string_view value);
// The bare address of an address header value (mail_text::address, but a
// '<' inside a quoted string or a comment does not count). It is taken from
// the undecoded value: an encoded word never holds an address, so one that
// decodes to "<boss@example.org>" cannot stand in for the real one.
std::string address(std::string_view value);
// Where the mailbox that `value` begins with ends: at its first ',' outside
// quoted strings, comments and angle brackets, else at the end.
std::size_t mailbox_end(std::string_view value);
// The position of the byte that closes the quoted string ('"') or comment
// ('(') opened at `open`, npos when none does: a backslash escapes the next
// byte, comments nest, and a comment not closed within 1 KiB counts as never
// closed.
std::size_t closing(std::string_view value, std::size_t open);
// An address header value for showing, as UTF-8: encoded words decoded in
// its display names only, by the rule of who().
std::string shown_addresses(std::string_view value);
// Sort key and display text of a Date value (its first max_decoded bytes).
mail_text::Date parse_date(std::string_view value);
// `text` with every byte below 32 and DEL made a SPACE: a decoded value
// shown on one line can then add no line and carry no control byte.
std::string blank_controls(std::string text);

}  // namespace mail_header
