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
// The display name of a decoded address header value.
std::string who(std::string_view value);
// The bare address of a decoded address header value.
std::string address(std::string_view value);
// Sort key and display text of a Date value (its first max_decoded bytes).
mail_text::Date parse_date(std::string_view value);

}  // namespace mail_header
