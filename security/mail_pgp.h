#pragma once
// How a stored message is protected, as text for the message view: the
// one-line status of every message shown, the decrypted (or opened) text the
// user asks for, and the public key a message carries. Understands PGP/MIME
// (multipart/signed, multipart/encrypted), inline OpenPGP (armoured messages,
// clear-signed blocks), S/MIME opaque messages (enveloped or signed-data) and
// S/MIME detached signatures. All cryptography goes through gpg_shim; nothing
// here fails on a malformed message, it only gets a plainer answer.

#include <cstddef>
#include <string>
#include <string_view>

namespace mail_pgp {

// Which crypto call opens a protected body.
enum class unwrapping { PGP, SMIME_ENVELOPED, SMIME_SIGNED };

inline constexpr std::string_view begin_message = "-----BEGIN PGP MESSAGE-----";
inline constexpr std::string_view end_message = "-----END PGP MESSAGE-----";
inline constexpr std::string_view begin_signed = "-----BEGIN PGP SIGNED MESSAGE-----";
inline constexpr std::string_view end_signature = "-----END PGP SIGNATURE-----";
inline constexpr std::string_view begin_key = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
inline constexpr std::string_view end_key = "-----END PGP PUBLIC KEY BLOCK-----";
inline constexpr char cr = '\r';
inline constexpr char lf = '\n';

// Room for every sentence of the crypto calls.
inline constexpr int kStatusSize = 1024;
// Boundaries longer than this (and empty ones) find no parts.
inline constexpr std::size_t kMaxBoundary = 198;

// The first two parts of a multipart message, as views into it. Part one
// runs from the line after the first marker line to before the line break
// that precedes the second; part two from the line after the second marker
// line to just before the next one (its line break included), or to the end.
struct TwoParts {
  std::string_view one;
  std::string_view two;
  bool found = false;
};
TwoParts two_parts(std::string_view message);

// From the first `begin` to the end of the first `end` after it, markers
// included; empty when either is missing.
std::string_view armored(std::string_view text, std::string_view begin, std::string_view end);

// What is shown as the content of a message: for a multipart/signed message
// whose parts are found, its signed part alone (the signature part and any
// part added after it are not covered by the signature, so nothing of them
// may appear under its status line); otherwise the whole message.
std::string_view content(std::string_view message);

// The status line of a message; "" for one that is not protected, and for
// one whose clear-signed block the view does not show. A signer is held to
// the message's From.
std::string outcome(std::string_view message);
// The status of opening the message, then (with output) LF, LF and the text.
std::string decrypted(std::string_view message);
// The key bytes the message carries: its key part, an armoured key block in
// its text, or its Autocrypt key data; "" when none.
std::string key_data(std::string_view message);
// Opens protected bytes: the crypto call's sentence and, when it gave output,
// the output as readable text (a MIME entity when `mime`). A signer is held
// to `sender`, the bare From address of the message they came in.
std::string run_decrypt(std::string_view bytes, bool mime, unwrapping how, std::string_view sender = {});

}  // namespace mail_pgp
