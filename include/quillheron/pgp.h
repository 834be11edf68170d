// QuillHeron engine: key management for the host (C++ interface).
//
// OpenPGP keys and S/MIME certificates of the user's GnuPG home, through
// GPGME. The functions keep no state; each reports failure as a non-empty
// error text (or false) and never throws. The C interface is engine.h.
#ifndef QUILLHERON_PGP_H
#define QUILLHERON_PGP_H

#include <string>
#include <vector>

// One listed key or certificate.
struct PgpKey {
  std::string name;   // OpenPGP: the first user id's name; S/MIME: the subject
  std::string email;  // the first e-mail of its user ids, without angle brackets
  std::string fingerprint;
  std::string trust;    // "revoked", "expired", "never", "marginal", "full", "ultimate", "unknown", or ""
  std::string expires;  // "YYYY-MM-DD" (UTC), "" when it does not expire
  bool secret = false;  // the secret key is in the keyring
  bool smime = false;   // an S/MIME certificate rather than an OpenPGP key
};

// Every OpenPGP key, then every S/MIME certificate. `error` is written only
// when the OpenPGP listing fails; what was listed before stays.
std::vector<PgpKey> pgp_keys(std::string* error) noexcept;

// Imports OpenPGP key data, else S/MIME certificate data; `fingerprint` gets
// the first imported key's. Answers "" or the error text.
std::string pgp_import(const std::string& data, std::string* fingerprint) noexcept;

// Armoured public key (or PEM certificate) of a fingerprint, key id or address.
std::string pgp_export(const std::string& pattern, std::string* data) noexcept;

// Makes an OpenPGP key pair for the user id with the crypto engine's defaults.
std::string pgp_generate(const std::string& user_id) noexcept;

// Deletes the key or certificate of the fingerprint; its secret part only
// with `allow_secret`.
std::string pgp_delete(const std::string& fingerprint, bool allow_secret) noexcept;

// The OpenPGP key of the fingerprint has a user id with this address (any case).
bool pgp_key_names(const std::string& fingerprint, const std::string& address) noexcept;

// Finds a key for the address, locally or through the crypto engine's locate
// mechanisms (`extra` adds some, e.g. a key server); may import it.
std::string pgp_locate(const std::string& address, std::string* fingerprint, const std::string& extra) noexcept;

#endif /* QUILLHERON_PGP_H */
