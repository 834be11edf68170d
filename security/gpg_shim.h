#pragma once
// The engine's only contact with GPGME: verification, decryption, opening and
// protection of OpenPGP and S/MIME (CMS) data. Every call builds and releases
// its own context, so calls may come from any thread.
//
// Status sentences are copied into (buffer, capacity) without a terminating
// NUL, cut at the capacity; the functions answer the number of bytes copied.
// Output data is null and 0 unless the operation succeeded; it belongs to
// GPGME and is released with qh_pgp_free.

#include <gpgme.h>

#include <memory>
#include <string>
#include <string_view>

extern "C" {

int qh_pgp_verify_detached(const char* data, int length, const char* signature, int signature_length, char* status,
                           int cap) noexcept;
int qh_smime_verify_detached(const char* data, int length, const char* signature, int signature_length, char* status,
                             int cap) noexcept;
int qh_pgp_verify_clear(const char* text, int length, char* status, int cap) noexcept;

int qh_pgp_decrypt(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept;
int qh_smime_decrypt(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept;
// Opaque S/MIME signed-data: the signed content comes out, the sentence
// describes the signature.
int qh_smime_open_signed(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept;

// Signs and/or encrypts `data` (flags below); recipients are addresses or
// fingerprints, one a line. Recipients after a line "--hidden" are OpenPGP
// hidden recipients: their key ids are written as zeros, and S/MIME, which
// has no such thing, refuses them. Answers 0 on success, else the number of error
// bytes copied, or -1 when the error buffer has no room for any of them, so
// that a failure never reads as success. The micalg buffer is blank-padded.
int qh_pgp_protect(const char* data, int length, int flags, const char* recipients, const char* signer, char** out,
                   int* out_length, char* micalg, int micalg_cap, char* error, int error_cap) noexcept;

void qh_pgp_free(void* data) noexcept;

}  // extern "C"

namespace gpg_shim {

// Flags of qh_pgp_protect.
constexpr int kSign = 1;
constexpr int kEncrypt = 2;
constexpr int kSmime = 4;
constexpr int kSecretRequired = 8;

// The recipients line after which keys are hidden; GPGME's own keyword, and
// never an address or a fingerprint.
constexpr std::string_view kHiddenRecipients = "--hidden";
// CMS names every recipient's certificate in clear.
constexpr std::string_view kSmimeHidden =
    "S/MIME cannot hide a recipient's certificate: send Bcc recipients a message of their own";

// Decrypted or opened output never grows past this, the largest message the
// store reads whole: a small compressed message could otherwise expand
// without end.
constexpr std::size_t kMaxOutput = 64 * 1024 * 1024;

struct ContextRelease {
  void operator()(gpgme_ctx_t ctx) const { gpgme_release(ctx); }
};
struct DataRelease {
  void operator()(gpgme_data_t data) const { gpgme_data_release(data); }
};
struct KeyRelease {
  void operator()(gpgme_key_t key) const { gpgme_key_unref(key); }
};
using Context = std::unique_ptr<gpgme_context, ContextRelease>;
using Data = std::unique_ptr<gpgme_data, DataRelease>;
using Key = std::unique_ptr<_gpgme_key, KeyRelease>;

// A context for OpenPGP with ASCII armour, or for CMS without; null with
// `error` set when it cannot be made.
Context open_context(bool cms, gpgme_error_t& error);

// A refusal of the engine's own, worded as GPGME words it.
gpgme_error_t own_error(gpgme_err_code_t code);

// The error's source, ": " and its description.
std::string failure(gpgme_error_t error);

// "<a@b>" becomes "a@b"; anything else stays; null is "".
std::string bare(const char* text);

// ASCII case-insensitive equality of two addresses.
bool same_address(std::string_view a, std::string_view b);

// The micalg parameter for a hash algorithm name such as "SHA256": "pgp-sha256"
// for OpenPGP, "sha-256" for S/MIME; null counts as "sha256".
std::string micalg(const char* hash_name, bool cms);

// The sentence for the first signature of the context's last verification.
// A good signature adds what it does not vouch for: a certificate whose
// chain does not end at a trusted root, an OpenPGP key the user has not
// certified, and a signer none of whose addresses is `sender` (the message's
// bare From address; "" names none and is not compared).
std::string describe(gpgme_ctx_t ctx, std::string_view sender = {});

// The calls of the C interface, for a message from `sender` (as above).
int verify_detached(bool cms, const char* data, int length, const char* signature, int signature_length,
                    std::string_view sender, char* status, int cap) noexcept;
int verify_clear(const char* text, int length, std::string_view sender, char* status, int cap) noexcept;
int decrypt(bool cms, const char* data, int length, std::string_view sender, char** out, int* out_length, char* status,
            int cap) noexcept;
int open_signed(const char* data, int length, std::string_view sender, char** out, int* out_length, char* status,
                int cap) noexcept;

// The key of a fingerprint or an address that can sign (or encrypt) and is
// still valid; null when there is none.
Key usable_key(gpgme_ctx_t ctx, const std::string& who, bool secret_keyring, bool signing, bool need_secret);

// The key's secret part is at hand with a valid subkey that can encrypt.
bool can_decrypt(gpgme_ctx_t ctx, const char* fingerprint);

}  // namespace gpg_shim
