// The key functions of gpg_shim for the host.

#include <ctime>

#include "quillheron/pgp.h"
#include "security/gpg_shim.h"

namespace gpg_shim {
namespace {

// What the functions answer when allocation fails.
constexpr const char* kOutOfMemory = "out of memory";

std::string trust_of(gpgme_key_t key) {
  // Revocation outranks expiry, and both outrank validity, which is read from the first user ID
  // only; a key with no user IDs gets "", and any validity not named here (unknown or undefined)
  // reads "unknown".
  if (key->revoked) return "revoked";
  if (key->expired) return "expired";
  if (key->uids == nullptr) return "";
  switch (key->uids->validity) {
    case GPGME_VALIDITY_NEVER:
      return "never";
    case GPGME_VALIDITY_MARGINAL:
      return "marginal";
    case GPGME_VALIDITY_FULL:
      return "full";
    case GPGME_VALIDITY_ULTIMATE:
      return "ultimate";
    default:
      return "unknown";
  }
}

// Only the first subkey's expiry is used; zero or negative means it never expires and gives "".
// Otherwise it is the UTC date as YYYY-MM-DD, and "" when gmtime_r or strftime fails.
std::string expiry_of(gpgme_key_t key) {
  if (key->subkeys == nullptr || key->subkeys->expires <= 0) return "";
  std::time_t when = static_cast<std::time_t>(key->subkeys->expires);
  std::tm utc{};
  char text[32];
  if (gmtime_r(&when, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d", &utc) == 0) return "";
  return text;
}

// For S/MIME (`cms`) the name is the first user ID's whole string when it is non-empty. Otherwise
// it is that user ID's name field. The email comes from the first user ID whose bare() result is
// non-empty.
PgpKey record_of(gpgme_key_t key, bool cms) {
  PgpKey record;
  if (gpgme_user_id_t first = key->uids) {
    if (cms && first->uid && *first->uid)
      record.name = first->uid;
    else
      record.name = first->name ? first->name : "";
  }
  for (gpgme_user_id_t uid = key->uids; uid && record.email.empty(); uid = uid->next) record.email = bare(uid->email);
  record.fingerprint = key->fpr ? key->fpr : "";
  record.trust = trust_of(key);
  record.expires = expiry_of(key);
  record.smime = cms;
  return record;
}

// Lists one protocol's keys into `keys`, marking those with a secret part.
gpgme_error_t list_into(bool cms, std::vector<PgpKey>& keys) {
  gpgme_error_t err = 0;
  // Two listings share one context: public keys, then secret keys. The second pass only sets
  // `secret` on records this call appended (from `first` on), so one protocol's secret keys never
  // mark the other's records.
  Context ctx = open_context(cms, err);
  if (!ctx) return err;
  std::size_t first = keys.size();
  gpgme_key_t raw = nullptr;
  if ((err = gpgme_op_keylist_start(ctx.get(), nullptr, 0)) != 0) return err;
  while ((err = gpgme_op_keylist_next(ctx.get(), &raw)) == 0) {
    Key key(raw);
    keys.push_back(record_of(raw, cms));
  }
  // End of listing arrives as EOF; any other error stops here, and records already appended stay
  // in `keys`.
  if (gpgme_err_code(err) != GPG_ERR_EOF) return err;
  if ((err = gpgme_op_keylist_start(ctx.get(), nullptr, 1)) != 0) return err;
  while ((err = gpgme_op_keylist_next(ctx.get(), &raw)) == 0) {
    Key key(raw);
    // A secret key without a fingerprint cannot be matched to a record, so it is skipped.
    if (raw->fpr == nullptr) continue;
    for (std::size_t i = first; i < keys.size(); ++i)
      if (keys[i].fingerprint == raw->fpr) keys[i].secret = true;
  }
  return gpgme_err_code(err) == GPG_ERR_EOF ? 0 : err;
}

// One import attempt; "" with the fingerprint set, or the error text.
std::string import_as(bool cms, const std::string& data, std::string* fingerprint) {
  gpgme_error_t err = 0;
  Context ctx = open_context(cms, err);
  if (!ctx) return failure(err);
  gpgme_data_t raw = nullptr;
  if ((err = gpgme_data_new_from_mem(&raw, data.data(), data.size(), 0)) != 0) return failure(err);
  Data keydata(raw);
  if ((err = gpgme_op_import(ctx.get(), keydata.get())) != 0) return failure(err);
  gpgme_import_result_t result = gpgme_op_import_result(ctx.get());
  // The first status entry that carries a fingerprint decides the outcome: its own error, or
  // success with that fingerprint. Later entries are never looked at.
  for (gpgme_import_status_t entry = result ? result->imports : nullptr; entry; entry = entry->next) {
    if (entry->fpr == nullptr) continue;
    if (entry->result != 0) return failure(entry->result);
    if (fingerprint) *fingerprint = entry->fpr;
    return "";
  }
  return "No key found in that data";
}

// The exported data of one protocol; "" when it yields none.
std::string export_as(bool cms, const std::string& pattern) {
  // Every failure and an export with no match alike give "", so callers cannot tell a broken
  // engine from an unknown pattern.
  gpgme_error_t err = 0;
  Context ctx = open_context(cms, err);
  if (!ctx) return "";
  gpgme_set_armor(ctx.get(), 1);
  Data out;
  gpgme_data_t raw = nullptr;
  if (gpgme_data_new(&raw) != 0) return "";
  out.reset(raw);
  if (gpgme_op_export(ctx.get(), pattern.c_str(), 0, out.get()) != 0) return "";
  std::size_t size = 0;
  // The buffer is taken out of `out` (release) so it is not freed twice, and it is freed with
  // gpgme_free once copied.
  std::unique_ptr<char, void (*)(void*)> bytes(gpgme_data_release_and_get_mem(out.release(), &size), gpgme_free);
  return bytes ? std::string(bytes.get(), size) : std::string();
}

// Looks the fingerprint up in one protocol's public keyring.
gpgme_error_t find_key(gpgme_ctx_t ctx, const std::string& fingerprint, Key& key) {
  gpgme_key_t raw = nullptr;
  // Only the public keyring is searched (secret flag 0). A success that yields no key is turned
  // into an EOF error, so callers can test err alone.
  gpgme_error_t err = gpgme_get_key(ctx, fingerprint.c_str(), &raw, 0);
  key.reset(raw);
  if (err == 0 && raw == nullptr) err = own_error(GPG_ERR_EOF);
  return err;
}

}  // namespace
}  // namespace gpg_shim

using namespace gpg_shim;

std::vector<PgpKey> pgp_keys(std::string* error) noexcept {
  std::vector<PgpKey> keys;
  try {
    // OpenPGP keys come first in the result, then S/MIME ones. Only the OpenPGP listing's error
    // reaches `error`.
    gpgme_error_t err = list_into(false, keys);
    if (err != 0 && error) *error = failure(err);
    list_into(true, keys);  // no CMS engine is not worth a message
  } catch (...) {
    if (error) *error = kOutOfMemory;
  }
  return keys;
}

std::string pgp_import(const std::string& data, std::string* fingerprint) noexcept {
  try {
    // OpenPGP is tried first, then S/MIME. When both fail, the OpenPGP error text is returned, and
    // `fingerprint` is left as it was.
    std::string openpgp = import_as(false, data, fingerprint);
    if (openpgp.empty()) return "";
    if (import_as(true, data, fingerprint).empty()) return "";
    return openpgp;
  } catch (...) {
    return kOutOfMemory;
  }
}

std::string pgp_export(const std::string& pattern, std::string* data) noexcept {
  try {
    // The first protocol that yields any data wins; `data` is untouched when neither does.
    for (bool cms : {false, true}) {
      std::string exported = export_as(cms, pattern);
      if (exported.empty()) continue;
      if (data) *data = std::move(exported);
      return "";
    }
    return "No such key";
  } catch (...) {
    return kOutOfMemory;
  }
}

std::string pgp_generate(const std::string& user_id) noexcept {
  try {
    gpgme_error_t err = 0;
    Context ctx = open_context(false, err);
    // The key is created with the engine's "default" algorithm, expiry 0 and no flags. When the
    // context cannot be opened, open_context's error is reported.
    if (ctx) err = gpgme_op_createkey(ctx.get(), user_id.c_str(), "default", 0, 0, nullptr, 0);
    return err == 0 ? "" : failure(err);
  } catch (...) {
    return kOutOfMemory;
  }
}

std::string pgp_delete(const std::string& fingerprint, bool allow_secret) noexcept {
  try {
    gpgme_error_t openpgp_err = 0;
    for (bool cms : {false, true}) {
      gpgme_error_t err = 0;
      Context ctx = open_context(cms, err);
      Key key;
      if (ctx) err = find_key(ctx.get(), fingerprint, key);
      // The key is deleted in the first protocol that finds it; a failed delete is returned
      // without trying the other protocol.
      if (err == 0) {
        err = gpgme_op_delete_ext(ctx.get(), key.get(), allow_secret ? GPGME_DELETE_ALLOW_SECRET : 0);
        return err == 0 ? "" : failure(err);
      }
      if (!cms) openpgp_err = err;
    }
    // When neither protocol finds the key, the OpenPGP lookup error is the one reported.
    return failure(openpgp_err);
  } catch (...) {
    return kOutOfMemory;
  }
}

// Only OpenPGP keys are checked; true when any user ID's bare email matches `address` under
// same_address. Every failure gives false.
bool pgp_key_names(const std::string& fingerprint, const std::string& address) noexcept {
  try {
    gpgme_error_t err = 0;
    Context ctx = open_context(false, err);
    Key key;
    if (!ctx || find_key(ctx.get(), fingerprint, key) != 0) return false;
    for (gpgme_user_id_t uid = key->uids; uid; uid = uid->next)
      if (same_address(bare(uid->email), address)) return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::string pgp_locate(const std::string& address, std::string* fingerprint, const std::string& extra) noexcept {
  try {
    gpgme_error_t err = 0;
    Context ctx = open_context(false, err);
    if (!ctx) return failure(err);
    if ((err = gpgme_set_keylist_mode(ctx.get(), GPGME_KEYLIST_MODE_LOCAL | GPGME_KEYLIST_MODE_EXTERN)) != 0)
      return failure(err);
    // With `extra` "keyserver", for example, the mechanisms become "clear,local,wkd,keyserver"; an
    // empty `extra` leaves the engine's own setting.
    if (!extra.empty()) {
      std::string mechanisms = "clear,local,wkd," + extra;
      if ((err = gpgme_set_ctx_flag(ctx.get(), "auto-key-locate", mechanisms.c_str())) != 0) return failure(err);
    }
    if ((err = gpgme_op_keylist_start(ctx.get(), address.c_str(), 0)) != 0) return failure(err);
    gpgme_key_t raw = nullptr;
    err = gpgme_op_keylist_next(ctx.get(), &raw);
    Key key(raw);
    // Only the first key found is used; the listing is ended before err is checked so it never
    // stays open.
    gpgme_op_keylist_end(ctx.get());
    if (err != 0) return failure(err);
    // A key without a fingerprint still counts as found and gives "".
    if (fingerprint) *fingerprint = key->fpr ? key->fpr : "";
    return "";
  } catch (...) {
    return kOutOfMemory;
  }
}
