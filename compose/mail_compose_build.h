#pragma once
// Assembling an outgoing message from the composer's sheet: header block,
// text and HTML bodies, attachments, replies, forwards and redirects, and the
// PGP/MIME and S/MIME wrapping of the entity when the host asks for it.
//
// Messages are written with LF line ends; only the bytes handed to the crypto
// interface for signing (and for S/MIME encryption) are in CR LF form.

#include <cstddef>
#include <string>
#include <string_view>

#include "compose/mail_compose.h"
#include "security/gpg_shim.h"

namespace mail_compose {

// Why the message is composed (0 to 3 at the host boundary).
enum class origin_kind { NONE, REPLY, FORWARD, REDIRECT };

// Attachments larger than this are refused.
inline constexpr std::size_t max_attachment = 64 * 1024 * 1024;
// A file that does not tell its size (one of /proc) is read in steps of
// this many bytes.
inline constexpr std::size_t read_chunk = 64 * 1024;
// Room kept below the sending limit for the "X-QuillHeron-Fcc:" line that
// the Out queue puts in front of a queued reply: its path (at most PATH_MAX,
// 4096) and the field's name.
inline constexpr std::size_t fcc_room = 4096 + 64;
// A queued message that sending would refuse as too large.
inline constexpr std::string_view too_large =
    "Too large to send: a message may hold at most 256 MiB, attachments encoded";
// A queued redirect whose source sending could never carry as it is.
inline constexpr std::string_view source_cannot_go =
    "This message cannot be redirected: it holds a bare CR or a NUL byte, which mail cannot carry";
// A queued message with a NUL in its Subject.
inline constexpr std::string_view nul_subject = "The Subject holds a NUL byte, which mail cannot carry";

// Room the crypto interface gets for the micalg name and for its error text.
inline constexpr int micalg_size = 64;
inline constexpr int error_size = 1024;

// A protection call that succeeded without giving any bytes.
inline constexpr std::string_view no_output = "Not protected: the crypto library gave an empty result";
// A redirect passes the source on as it is: it cannot be encrypted.
inline constexpr std::string_view redirect_in_clear =
    "An encrypted message cannot be redirected: it would leave in clear";

// The crypto interface the wrapping calls; tests put a recorder in its place.
struct crypto_calls {
  decltype(&qh_pgp_protect) protect = qh_pgp_protect;
  decltype(&qh_pgp_free) release = qh_pgp_free;
};

// Exactly one of the two is non-empty after a call.
struct built {
  std::string message;
  std::string error;
};

struct build_input {
  std::string_view sheet;
  std::string_view html;
  bool send = false;  // queued for sending; otherwise saved as a draft
  origin_kind origin = origin_kind::NONE;
  std::string_view source;  // the message replied to, forwarded or redirected
  bool encrypt = false;
  bool sign = false;
};

// The whole outgoing message, or why it cannot be made.
built build(const build_input& input, const crypto_calls& crypto = {});

// The entity of the message: the body part alone, or multipart/mixed with
// attachments. `attached` is the sheet's list of paths separated by ";".
struct entity_flags {
  bool qp = true;        // quoted-printable whenever the text needs an encoding
  bool uu = false;       // every attachment uuencoded into the body text
  bool textbody = false; // ".txt" attachments appended to the body text
  bool html_only = false;
  // Refuse before reading any file when the body and the attachments in
  // their encodings would pass this many bytes.
  std::size_t largest = static_cast<std::size_t>(-1);
};
built entity(std::string body, std::string_view html, std::string_view attached, const entity_flags& flags);

// The text part, the HTML part, or both as multipart/alternative.
std::string body_part(std::string_view text, std::string_view html, bool qp, bool html_only);

// The bytes of an attachment, or the refusal in `error`.
struct file_bytes {
  std::string bytes;
  std::string error;
};
file_bytes read_file(const std::string& path);

// The MIME type of an attachment by the end of its name.
std::string_view type_of(std::string_view name);
// The text after the last "/" of a path (the whole path without one).
std::string_view simple(std::string_view path);

// ---- Protection ----

// The bytes of the crypto interface's output, copied.
std::string bytes_at(const char* data, int length);

// The entity as PGP/MIME or S/MIME (`smime`), or the refusal in `error`.
// `recipients` are bare addresses, each followed by LF; `hidden` are those of
// them (the Bcc ones) that no other recipient may learn from the message.
struct protection {
  bool encrypt = false;
  bool sign = false;
  bool smime = false;
  std::string recipients;
  std::string signer;
  std::string hidden;
};
built protect(std::string_view entity, const protection& how, const crypto_calls& crypto = {});
built smime_entity(std::string_view entity, const protection& how, const crypto_calls& crypto = {});

}  // namespace mail_compose
