#pragma once
// The MIME reader: takes a raw message apart into its readable text, plain
// text, HTML source, attachment list, inline-image list and first attached
// OpenPGP key. Each call walks the message again; nothing is cached. Parts
// are views into the message, so only the results are copied.
//
// Attachment list: records one after another, each
//   name NUL size NUL content
// with the name as UTF-8 ("attachment N" for an unnamed part, N its place in
// the list from 1; bytes below 32 and DEL of a name written as blanks), the
// size in decimal, and exactly that many bytes of decoded content. Names come
// from the message: they are the sender's texts, not safe file names.
// Inline-image list: the same records with the image's Content-ID (blanks
// and one pair of "<" ">" removed) in place of the name.

#include <cstddef>
#include <string>
#include <string_view>

namespace mail_mime {

// A multipart is opened at depths 0 to max_depth - 1 (the message is depth
// 0); deeper it is read as a leaf.
inline constexpr int max_depth = 8;
// Longer boundaries (and empty ones) make a multipart contribute nothing.
inline constexpr std::size_t max_boundary = 198;
inline constexpr int max_attachments = 200;
inline constexpr int max_images = 50;
// An image is skipped when the list, its content and its id would reach this.
inline constexpr std::size_t max_image_list = 16'777'201;

// What the text walk gathers over the whole message.
struct Texts {
  std::string plain;     // first text/plain part with content, UTF-8
  std::string stripped;  // first text/html part with text left, stripped
  std::string html;      // the UTF-8 source of that part
  std::string notes;     // "Attachment: NAME" LF per attachment
  std::string key;       // decoded content of the first application/pgp-keys part
};
Texts walk(std::string_view message);

// Plain text (else stripped HTML), then LF and the notes when there are any.
std::string readable(std::string_view message);
// Plain text, else stripped HTML; no notes.
std::string plain_text(std::string_view message);
// The HTML source, "" when there is no HTML part.
std::string html_text(std::string_view message);
// The attachment list (format above), at most max_attachments records.
std::string attachments(std::string_view message);
// The inline-image list (format above), at most max_images records.
std::string inline_images(std::string_view message);
// The first application/pgp-keys part's decoded bytes, "" when none.
std::string attached_key(std::string_view message);
// The decoded body of one part (its own header and transfer encoding).
std::string part_body(std::string_view part);
// `text` decoded as base64.
std::string from_base64(std::string_view text);
// A copy of the header parameter `name` of `value`, "" when absent.
std::string param(std::string_view value, std::string_view name);

}  // namespace mail_mime
