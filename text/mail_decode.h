#pragma once
// Low-level finders and transfer decoders over raw message bytes: line ends,
// where the body begins, the raw range of a header field, quoted-printable
// and base64. Callers outside the text modules use mail_header instead.
//
// Decoders append to a caller string, never write more than they read, and
// never fail: bad escapes are copied and stray base64 bytes are skipped.

#include <cstddef>
#include <string>
#include <string_view>

namespace mail_decode {

// Position of the first LF at or after `start`; text.size() when none.
std::size_t line_end(std::string_view text, std::size_t start);

// Position of the first body byte: just after the first line that is empty
// or a lone CR; message.size() when the whole message is header.
std::size_t body_start(std::string_view message);

// The raw value of the first header line that begins with `name` (lower
// case, compared ASCII case-insensitively) directly followed by ':', with its
// continuation lines; it ends before the LF of its last line. Only the header
// is searched. Empty when absent.
std::string_view find_field(std::string_view message, std::string_view name);

// Appends the quoted-printable decoding of `encoded`; with `underscore` set
// (encoded words) '_' becomes a SPACE. Answers the number of bytes appended.
std::size_t from_quoted(std::string_view encoded, bool underscore, std::string& out);

// Appends the base64 decoding of `encoded`: bytes outside the alphabet are
// skipped and decoding stops at the first '='. Answers the bytes appended.
std::size_t from_base64(std::string_view encoded, std::string& out);

}  // namespace mail_decode
