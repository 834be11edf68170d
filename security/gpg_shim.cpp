#include "security/gpg_shim.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "text/mail_header.h"

namespace gpg_shim {
namespace {

// Only allocation throws in this module.
constexpr std::string_view kOutOfMemory = "out of memory";

// Cut at the capacity; a negative one counts as 0.
int put(std::string_view text, char* buf, int cap) {
  if (buf == nullptr || cap <= 0) return 0;
  std::size_t n = text.size() < static_cast<std::size_t>(cap) ? text.size() : static_cast<std::size_t>(cap);
  std::memcpy(buf, text.data(), n);
  return static_cast<int>(n);
}

bool ready() {
  static const bool checked = gpgme_check_version(nullptr) != nullptr;
  return checked;
}

// Wraps the caller's bytes without copying them.
gpgme_error_t wrap(const char* bytes, int length, Data& data) {
  if (length < 0 || (bytes == nullptr && length > 0)) return own_error(GPG_ERR_INV_VALUE);
  gpgme_data_t raw = nullptr;
  gpgme_error_t err = gpgme_data_new_from_mem(&raw, length > 0 ? bytes : "", static_cast<std::size_t>(length), 0);
  data.reset(raw);
  return err;
}

gpgme_error_t sink(Data& data) {
  gpgme_data_t raw = nullptr;
  gpgme_error_t err = gpgme_data_new(&raw);
  data.reset(raw);
  return err;
}

// A memory sink for output made from outside data, refusing to grow past
// kMaxOutput. GPGME writes to `outer`, which is released before the state it
// points to.
struct Bounded {
  Data bytes;
  std::size_t size = 0;
  gpgme_data_cbs cbs{};
  Data outer;

  Bounded() = default;
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  gpgme_data_t get() const { return outer.get(); }
  explicit operator bool() const { return outer != nullptr; }
  void reset() {
    outer.reset();
    bytes.reset();
  }
};

gpgme_ssize_t bounded_write(void* handle, const void* buffer, std::size_t size) {
  auto* sink = static_cast<Bounded*>(handle);
  if (size > kMaxOutput - sink->size) {
    errno = EFBIG;
    return -1;
  }
  gpgme_ssize_t written = gpgme_data_write(sink->bytes.get(), buffer, size);
  if (written > 0) sink->size += static_cast<std::size_t>(written);
  return written;
}

gpgme_error_t sink(Bounded& data) {
  data.reset();
  data.size = 0;
  gpgme_error_t err = sink(data.bytes);
  if (err != 0) return err;
  data.cbs.write = bounded_write;
  gpgme_data_t raw = nullptr;
  err = gpgme_data_new_from_cbs(&raw, &data.cbs, &data);
  data.outer.reset(raw);
  if (err != 0) data.reset();
  return err;
}

// Hands the sink's bytes to the caller; they stay GPGME's to free.
gpgme_error_t hand_out(Data& data, char** out, int* out_length) {
  std::size_t size = 0;
  char* bytes = gpgme_data_release_and_get_mem(data.release(), &size);
  if (size > static_cast<std::size_t>(INT_MAX)) {
    gpgme_free(bytes);
    return own_error(GPG_ERR_TOO_LARGE);
  }
  if (out)
    *out = bytes;
  else
    gpgme_free(bytes);
  if (out_length) *out_length = static_cast<int>(size);
  return 0;
}

gpgme_error_t hand_out(Bounded& data, char** out, int* out_length) {
  data.outer.reset();
  return hand_out(data.bytes, out, out_length);
}

void clear(char** out, int* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
}

bool valid(gpgme_key_t key) { return !key->revoked && !key->expired && !key->disabled && !key->invalid; }

// A name a key gives itself is the key maker's text: its control bytes
// would add lines to the view, and a long one would push what the sentence
// says after it out of the status buffer. Room is left for every clause.
constexpr std::size_t kMaxSignerName = 256;

std::string shown_name(std::string name) {
  name = mail_header::blank_controls(std::move(name));
  if (name.size() <= kMaxSignerName) return name;
  std::size_t cut = kMaxSignerName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  name.resize(cut);
  return name + "...";
}

// What the sentence needs of the signer's key.
struct Signer {
  struct Id {
    std::string address;  // bare
    gpgme_validity_t validity;
  };
  std::string name;  // "" when the key is unknown
  // The validity of the user id the name comes from: a key certified for
  // one id vouches for none of the others its maker added.
  gpgme_validity_t named = GPGME_VALIDITY_UNKNOWN;
  std::vector<Id> ids;  // of its user ids still in force
  bool expired = false;
  bool own = false;  // ultimately trusted: the user's own key
};

Signer signer_of(gpgme_ctx_t ctx, const char* fingerprint) {
  Signer signer;
  gpgme_key_t raw = nullptr;
  if (gpgme_get_key(ctx, fingerprint, &raw, 0) != 0 || raw == nullptr) return signer;
  Key key(raw);
  signer.expired = key->expired != 0;
  signer.own = key->owner_trust == GPGME_VALIDITY_ULTIMATE;
  for (gpgme_user_id_t uid = key->uids; uid; uid = uid->next) {
    std::string email = bare(uid->email);
    if (!email.empty() && !uid->revoked && !uid->invalid) signer.ids.push_back({email, uid->validity});
  }
  if (key->uids == nullptr) return signer;
  if (key->protocol == GPGME_PROTOCOL_CMS) {
    for (gpgme_user_id_t uid = key->uids; uid; uid = uid->next) {
      std::string email = bare(uid->email);
      if (!email.empty()) {
        signer.name = shown_name(email);
        return signer;
      }
    }
  }
  signer.name = shown_name(key->uids->uid ? key->uids->uid : "");
  signer.named = key->uids->revoked || key->uids->invalid ? GPGME_VALIDITY_UNKNOWN : key->uids->validity;
  return signer;
}

// What a good signature does not vouch for, each as ", but ...": a
// certificate or key that nobody the user trusts has vouched for (anyone can
// make one with any name on it; for OpenPGP, the user id named and the one
// of the sender's address must be certified themselves), and a signer who is
// not the sender the message names.
std::string doubts(gpgme_signature_t sig, const Signer& signer, bool cms, std::string_view sender) {
  std::string said;
  gpgme_validity_t of_sender = GPGME_VALIDITY_UNKNOWN;
  bool named = false;
  for (const Signer::Id& id : signer.ids) {
    if (!same_address(id.address, sender)) continue;
    named = true;
    of_sender = std::max(of_sender, id.validity);
  }
  if (cms) {
    if (sig->validity < GPGME_VALIDITY_FULL) said += ", but the certificate is not trusted";
  } else if (!signer.own) {  // gpg computes no validity for an expired key, not even one's own
    bool certified = sig->validity >= GPGME_VALIDITY_FULL && signer.named >= GPGME_VALIDITY_FULL &&
                     (!named || of_sender >= GPGME_VALIDITY_FULL);
    if (!certified) said += ", but the key is not certified";
  }
  if (!sender.empty() && !named) said += ", but the message says it is from " + std::string(sender);
  return said;
}

// One verification: the signature sentence, or why none could be made. With
// `content` the signature carries its text (clear-signed or opaque data),
// which is left there on success; otherwise `text` is the signed data.
std::string verified(bool cms, const char* signature, int signature_length, const char* text, int text_length,
                     Bounded* content, std::string_view sender) {
  gpgme_error_t err = 0;
  Context ctx = open_context(cms, err);
  if (!ctx) return failure(err);
  // Asked as for a remote caller, gpg-agent refuses to put to the user,
  // while a message is merely shown, whether to trust the root of a chain
  // that the message itself brought.
  if ((err = gpgme_set_ctx_flag(ctx.get(), "request-origin", "remote")) != 0)
    return "Signature not checked: " + failure(err);
  Data sig, signed_text;
  if ((err = wrap(signature, signature_length, sig)) == 0)
    err = content ? sink(*content) : wrap(text, text_length, signed_text);
  if (err == 0) err = gpgme_op_verify(ctx.get(), sig.get(), signed_text.get(), content ? content->get() : nullptr);
  if (err != 0) {
    if (content) content->reset();
    return "Signature not checked: " + failure(err);
  }
  return describe(ctx.get(), sender);
}

std::string decrypted_sentence(gpgme_ctx_t ctx, std::string_view sender) {
  gpgme_verify_result_t result = gpgme_op_verify_result(ctx);
  if (result == nullptr || result->signatures == nullptr) return "Decrypted, not signed";
  return "Decrypted. " + describe(ctx, sender);
}

// The key ids the data was encrypted to, joined by ", ".
std::string recipient_ids(gpgme_ctx_t ctx) {
  std::string ids;
  gpgme_decrypt_result_t result = gpgme_op_decrypt_result(ctx);
  for (gpgme_recipient_t r = result ? result->recipients : nullptr; r; r = r->next) {
    if (r->keyid == nullptr || *r->keyid == '\0') continue;
    if (!ids.empty()) ids += ", ";
    ids += r->keyid;
  }
  return ids;
}

int decrypt_into(bool cms, const char* data, int length, std::string_view sender, char** out, int* out_length,
                 char* status, int cap) noexcept {
  clear(out, out_length);
  try {
    gpgme_error_t err = 0;
    Context ctx = open_context(cms, err);
    if (!ctx) return put(failure(err), status, cap);
    Data cipher;
    Bounded plain;
    if ((err = wrap(data, length, cipher)) == 0 && (err = sink(plain)) == 0) {
      err = cms ? gpgme_op_decrypt(ctx.get(), cipher.get(), plain.get())
                : gpgme_op_decrypt_verify(ctx.get(), cipher.get(), plain.get());
    }
    if (err == 0) {
      std::string sentence = decrypted_sentence(ctx.get(), sender);
      if ((err = hand_out(plain, out, out_length)) == 0) return put(sentence, status, cap);
    }
    if (cms) return put("Not decrypted: " + failure(err), status, cap);
    std::string sentence =
        gpgme_err_code(err) == GPG_ERR_NO_SECKEY ? "Not decrypted, no secret key: " : "Not decrypted: ";
    sentence += failure(err);
    std::string ids = recipient_ids(ctx.get());
    if (!ids.empty()) sentence += " (encrypted to " + ids + ")";
    return put(sentence, status, cap);
  } catch (...) {
    clear(out, out_length);
    return put(kOutOfMemory, status, cap);
  }
}

// The keys as GPGME's null-terminated array; `held` keeps them alive.
std::vector<gpgme_key_t> key_array(const std::vector<Key>& held) {
  std::vector<gpgme_key_t> keys;
  for (const Key& key : held) keys.push_back(key.get());
  keys.push_back(nullptr);
  return keys;
}

// GPGME's key specifications for the visible keys, then the hidden ones
// that are not visible anyway (a hidden copy of a visible key would only
// add a packet).
std::string hiding_keyspecs(const std::vector<Key>& visible, const std::vector<Key>& hidden) {
  auto listed = [](const std::vector<Key>& keys, const char* fingerprint) {
    return std::any_of(keys.begin(), keys.end(),
                       [fingerprint](const Key& key) { return std::strcmp(key->fpr, fingerprint) == 0; });
  };
  std::string specs;
  for (const Key& key : visible) specs += std::string(key->fpr) + '\n';
  specs += kHiddenRecipients;
  for (const Key& key : hidden)
    if (!listed(visible, key->fpr)) specs += '\n' + std::string(key->fpr);
  return specs;
}

struct Protected {
  std::string error;  // empty on success
  std::string micalg;
};

Protected protect(const char* data, int length, int flags, const char* recipients, const char* signer, char** out,
                  int* out_length) {
  Protected result;
  bool cms = (flags & kSmime) != 0;
  gpgme_error_t err = 0;
  Context ctx = open_context(cms, err);
  if (!ctx) {
    result.error = failure(err);
    return result;
  }
  bool sign = (flags & kSign) != 0;
  bool encrypt = (flags & kEncrypt) != 0;
  bool need_secret = (flags & kSecretRequired) != 0;

  if (sign) {
    std::string who = signer ? signer : "";
    Key key = usable_key(ctx.get(), who, true, true, false);
    if (!key) {
      result.error = "No secret key to sign as " + who;
      return result;
    }
    gpgme_signers_clear(ctx.get());
    if ((err = gpgme_signers_add(ctx.get(), key.get())) != 0) {
      result.error = "Not protected: " + failure(err);
      return result;
    }
  }

  std::vector<Key> held, hidden;
  if (encrypt) {
    std::string_view list = recipients ? recipients : "";
    bool hiding = false;
    while (!list.empty()) {
      std::size_t lf = list.find('\n');
      std::string who(list.substr(0, lf));
      list = lf == std::string_view::npos ? std::string_view{} : list.substr(lf + 1);
      if (who.empty()) continue;
      if (who == kHiddenRecipients) {
        hiding = true;
        continue;
      }
      if (hiding && cms) {
        result.error = kSmimeHidden;
        return result;
      }
      Key key = usable_key(ctx.get(), who, false, false, need_secret);
      if (!key) {
        result.error = need_secret ? "No key of " + who + " with its secret part in the keyring: not written"
                                   : "No usable key for " + who + ": not sent in clear";
        return result;
      }
      (hiding ? hidden : held).push_back(std::move(key));
    }
  }

  Data plain, output;
  if ((err = wrap(data, length, plain)) == 0 && (err = sink(output)) == 0) {
    // Never a null recipient array: GPGME would fall back to a passphrase.
    std::vector<gpgme_key_t> keys = key_array(held);
    std::string keyspecs = hidden.empty() ? std::string() : hiding_keyspecs(held, hidden);
    if (!keyspecs.empty() && sign)
      err = gpgme_op_encrypt_sign_ext(ctx.get(), nullptr, keyspecs.c_str(), GPGME_ENCRYPT_ALWAYS_TRUST, plain.get(),
                                      output.get());
    else if (!keyspecs.empty())
      err = gpgme_op_encrypt_ext(ctx.get(), nullptr, keyspecs.c_str(), GPGME_ENCRYPT_ALWAYS_TRUST, plain.get(),
                                 output.get());
    else if (sign && encrypt)
      err = gpgme_op_encrypt_sign(ctx.get(), keys.data(), GPGME_ENCRYPT_ALWAYS_TRUST, plain.get(), output.get());
    else if (encrypt)
      err = gpgme_op_encrypt(ctx.get(), keys.data(), GPGME_ENCRYPT_ALWAYS_TRUST, plain.get(), output.get());
    else
      err = gpgme_op_sign(ctx.get(), plain.get(), output.get(), GPGME_SIG_MODE_DETACH);
  }
  if (err == 0 && !encrypt) {
    gpgme_sign_result_t signed_result = gpgme_op_sign_result(ctx.get());
    if (signed_result && signed_result->signatures)
      result.micalg = micalg(gpgme_hash_algo_name(signed_result->signatures->hash_algo), cms);
  }
  if (err == 0) err = hand_out(output, out, out_length);
  if (err != 0) {
    result.error = "Not protected: " + failure(err);
    result.micalg.clear();
  }
  return result;
}

}  // namespace

int verify_detached(bool cms, const char* data, int length, const char* signature, int signature_length,
                    std::string_view sender, char* status, int cap) noexcept {
  try {
    return put(verified(cms, signature, signature_length, data, length, nullptr, sender), status, cap);
  } catch (...) {
    return put(kOutOfMemory, status, cap);
  }
}

int verify_clear(const char* text, int length, std::string_view sender, char* status, int cap) noexcept {
  try {
    Bounded discarded;
    return put(verified(false, text, length, nullptr, 0, &discarded, sender), status, cap);
  } catch (...) {
    return put(kOutOfMemory, status, cap);
  }
}

int decrypt(bool cms, const char* data, int length, std::string_view sender, char** out, int* out_length, char* status,
            int cap) noexcept {
  return decrypt_into(cms, data, length, sender, out, out_length, status, cap);
}

int open_signed(const char* data, int length, std::string_view sender, char** out, int* out_length, char* status,
                int cap) noexcept {
  clear(out, out_length);
  try {
    Bounded content;
    std::string sentence = verified(true, data, length, nullptr, 0, &content, sender);
    if (content) {
      gpgme_error_t err = hand_out(content, out, out_length);
      if (err != 0) sentence = "Signature not checked: " + failure(err);
    }
    return put(sentence, status, cap);
  } catch (...) {
    return put(kOutOfMemory, status, cap);
  }
}

gpgme_error_t own_error(gpgme_err_code_t code) { return gpgme_err_make(GPG_ERR_SOURCE_GPGME, code); }

Context open_context(bool cms, gpgme_error_t& error) {
  error = 0;
  if (!ready()) {
    error = own_error(GPG_ERR_NOT_INITIALIZED);
    return nullptr;
  }
  gpgme_ctx_t raw = nullptr;
  if ((error = gpgme_new(&raw)) != 0) return nullptr;
  Context ctx(raw);
  if (cms && (error = gpgme_set_protocol(raw, GPGME_PROTOCOL_CMS)) != 0) return nullptr;
  gpgme_set_armor(raw, cms ? 0 : 1);
  return ctx;
}

std::string failure(gpgme_error_t error) {
  std::string text = gpgme_strsource(error);
  text += ": ";
  text += gpgme_strerror(error);
  return text;
}

std::string bare(const char* text) {
  if (text == nullptr) return "";
  std::string_view t(text);
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string micalg(const char* hash_name, bool cms) {
  std::string name = hash_name ? hash_name : "sha256";
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!cms) return "pgp-" + name;
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    bool after_letter = i > 0 && !(name[i - 1] >= '0' && name[i - 1] <= '9');
    if (digit && after_letter) out += '-';
    out += name[i];
  }
  return out;
}

std::string describe(gpgme_ctx_t ctx, std::string_view sender) {
  gpgme_verify_result_t result = gpgme_op_verify_result(ctx);
  if (result == nullptr || result->signatures == nullptr) return "No signature found";
  gpgme_signature_t sig = result->signatures;
  bool known = sig->fpr != nullptr && *sig->fpr != '\0';
  std::string fingerprint = known ? sig->fpr : "?";
  Signer key = known ? signer_of(ctx, fingerprint.c_str()) : Signer{};
  std::string signer = key.name.empty() ? fingerprint : key.name + " (" + fingerprint + ")";
  bool cms = gpgme_get_protocol(ctx) == GPGME_PROTOCOL_CMS;
  gpgme_err_code_t code = gpgme_err_code(sig->status);
  // gpgsm checks a certificate's dates only along a chain it trusts.
  if (cms && code == GPG_ERR_NO_ERROR && key.expired) code = GPG_ERR_KEY_EXPIRED;
  std::string good = "Good signature from " + signer;
  switch (code) {
    case GPG_ERR_NO_ERROR:
      break;
    case GPG_ERR_BAD_SIGNATURE:
      return "BAD SIGNATURE, claimed by " + signer;
    case GPG_ERR_NO_PUBKEY:
      return "Unknown key " + fingerprint;
    case GPG_ERR_CERT_REVOKED:
      return "Signature from " + signer + ", whose KEY IS REVOKED";
    case GPG_ERR_KEY_EXPIRED:
      good += ", but the key has expired";
      break;
    case GPG_ERR_SIG_EXPIRED:
      good += ", but the signature has expired";
      break;
    default:
      return "Signature not checked: " + failure(sig->status);
  }
  return good + doubts(sig, key, cms, sender);
}

bool can_decrypt(gpgme_ctx_t ctx, const char* fingerprint) {
  gpgme_key_t raw = nullptr;
  if (fingerprint == nullptr || gpgme_get_key(ctx, fingerprint, &raw, 1) != 0 || raw == nullptr) return false;
  Key key(raw);
  for (gpgme_subkey_t sub = key->subkeys; sub; sub = sub->next) {
    if (sub->can_encrypt && sub->secret && !sub->revoked && !sub->expired && !sub->disabled && !sub->invalid)
      return true;
  }
  return false;
}

Key usable_key(gpgme_ctx_t ctx, const std::string& who, bool secret_keyring, bool signing, bool need_secret) {
  auto fits = [signing](gpgme_key_t key) { return (signing ? key->can_sign : key->can_encrypt) && valid(key); };
  // gpgsm keeps every certificate a signature carries, made by anyone for
  // any address: one is encrypted to only when its chain ends at a trusted
  // root, which gpgsm checks (marking the rest invalid) only when asked, and
  // without asking the user to trust a new root on the way.
  Context checked;
  if (!signing && !secret_keyring && gpgme_get_protocol(ctx) == GPGME_PROTOCOL_CMS) {
    gpgme_error_t err = 0;
    checked = open_context(true, err);
    if (!checked || gpgme_set_ctx_flag(checked.get(), "request-origin", "remote") != 0 ||
        gpgme_set_keylist_mode(checked.get(), GPGME_KEYLIST_MODE_LOCAL | GPGME_KEYLIST_MODE_VALIDATE) != 0)
      return nullptr;
  }
  gpgme_ctx_t lookup = checked ? checked.get() : ctx;

  if (who.size() >= 40 && who.find('@') == std::string::npos) {
    gpgme_key_t raw = nullptr;
    if (checked) {
      // gpgme_get_key lists without validation whatever the context's mode.
      if (gpgme_op_keylist_start(lookup, who.c_str(), 0) == 0) {
        if (gpgme_op_keylist_next(lookup, &raw) != 0) raw = nullptr;
        gpgme_op_keylist_end(lookup);
      }
    } else if (gpgme_get_key(lookup, who.c_str(), &raw, secret_keyring ? 1 : 0) != 0) {
      raw = nullptr;
    }
    if (raw == nullptr) return nullptr;
    Key key(raw);
    if (!fits(raw)) return nullptr;
    if (need_secret && !can_decrypt(ctx, raw->fpr)) return nullptr;
    return key;
  }

  std::vector<Key> candidates;
  if (gpgme_op_keylist_start(lookup, who.c_str(), secret_keyring ? 1 : 0) == 0) {
    gpgme_key_t raw = nullptr;
    while (gpgme_op_keylist_next(lookup, &raw) == 0) {
      Key key(raw);
      if (!fits(raw)) continue;
      for (gpgme_user_id_t uid = raw->uids; uid; uid = uid->next) {
        if (!uid->revoked && same_address(bare(uid->email), who)) {
          candidates.push_back(std::move(key));
          break;
        }
      }
    }
    gpgme_op_keylist_end(lookup);
  }
  if (candidates.empty()) return nullptr;
  if (!signing && !secret_keyring) {
    // Mail to oneself goes to one's own key when another key shares the address.
    for (Key& key : candidates)
      if (can_decrypt(ctx, key->fpr)) return std::move(key);
  }
  if (need_secret) return nullptr;
  return std::move(candidates.front());
}

}  // namespace gpg_shim

using gpg_shim::kOutOfMemory;
using gpg_shim::put;

extern "C" {

int qh_pgp_verify_detached(const char* data, int length, const char* signature, int signature_length, char* status,
                           int cap) noexcept {
  return gpg_shim::verify_detached(false, data, length, signature, signature_length, {}, status, cap);
}

int qh_smime_verify_detached(const char* data, int length, const char* signature, int signature_length, char* status,
                             int cap) noexcept {
  return gpg_shim::verify_detached(true, data, length, signature, signature_length, {}, status, cap);
}

int qh_pgp_verify_clear(const char* text, int length, char* status, int cap) noexcept {
  return gpg_shim::verify_clear(text, length, {}, status, cap);
}

int qh_pgp_decrypt(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept {
  return gpg_shim::decrypt(false, data, length, {}, out, out_length, status, cap);
}

int qh_smime_decrypt(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept {
  return gpg_shim::decrypt(true, data, length, {}, out, out_length, status, cap);
}

int qh_smime_open_signed(const char* data, int length, char** out, int* out_length, char* status, int cap) noexcept {
  return gpg_shim::open_signed(data, length, {}, out, out_length, status, cap);
}

int qh_pgp_protect(const char* data, int length, int flags, const char* recipients, const char* signer, char** out,
                   int* out_length, char* micalg, int micalg_cap, char* error, int error_cap) noexcept {
  gpg_shim::clear(out, out_length);
  if (micalg && micalg_cap > 0) std::memset(micalg, ' ', static_cast<std::size_t>(micalg_cap));
  int copied = 0;
  try {
    gpg_shim::Protected result = gpg_shim::protect(data, length, flags, recipients, signer, out, out_length);
    if (result.error.empty()) {
      put(result.micalg, micalg, micalg_cap);
      return 0;
    }
    copied = put(result.error, error, error_cap);
  } catch (...) {
    gpg_shim::clear(out, out_length);
    copied = put(kOutOfMemory, error, error_cap);
  }
  return copied > 0 ? copied : -1;
}

void qh_pgp_free(void* data) noexcept {
  if (data) gpgme_free(data);
}

}  // extern "C"
