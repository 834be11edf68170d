// Wrapping an entity as PGP/MIME or S/MIME over the crypto interface. What
// is signed is the CR LF form of exactly the text that stands between the
// first two boundary lines of the result, which is also what sending puts
// on the wire.

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "compose/mail_compose_build.h"

namespace mail_compose {

namespace {

constexpr std::string_view kBoundary = "=_qh_";

// Drops one trailing LF only, so "a\n\n" becomes "a\n". The LF before a boundary line belongs to
// that line, so the signed text must stop short of it.
std::string_view without_last_lf(std::string_view text) {
  if (!text.empty() && text.back() == lf) text.remove_suffix(1);
  return text;
}

// Strips spaces alone, which is what the space-filled micalg buffer in run() needs.
std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// What one call of the crypto interface gave.
struct Output {
  std::string bytes;
  std::string micalg;
  std::string error;
};

// The recipients as the crypto interface takes them: each hidden address
// taken once out of the named ones and listed after the marker line.
std::string recipient_text(const protection& how) {
  // With no hidden addresses, the recipient text goes to the crypto interface unchanged.
  if (how.hidden.empty()) return how.recipients;
  // The leading LF, with the trailing one ensured next, lets every address, the first one
  // included, be matched as LF, address, LF.
  std::string visible = lf + how.recipients;
  if (visible.back() != lf) visible += lf;
  for (std::string_view rest = how.hidden; !rest.empty();) {
    std::size_t end = rest.find(lf);
    std::string line = lf + std::string(rest.substr(0, end)) + lf;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::size_t at = visible.find(line);
    // Erasing all but the last LF keeps that LF as the lead of the next address. For example,
    // visible "\na\nb\n" with hidden "a" matches "\na\n" at 0, erases 2 bytes and leaves "\nb\n".
    // Only the first match is removed.
    if (at != std::string::npos) visible.erase(at, line.size() - 1);
  }
  std::string hidden = how.hidden;
  if (hidden.back() != lf) hidden += lf;
  // substr(1) drops the LF added in front; the hidden list cannot be empty here, so back() is
  // valid.
  return visible.substr(1) + std::string(gpg_shim::kHiddenRecipients) + lf + hidden;
}

Output run(std::string_view data, int flags, const protection& how, const crypto_calls& crypto) {
  Output result;
  // The interface takes the length as an int, so larger data is refused rather than truncated.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    result.error = "Not protected: the message is too large";
    return result;
  }
  std::string recipients = recipient_text(how);
  char* out = nullptr;
  int length = 0;
  char micalg[micalg_size];
  // Space-filled so that trimmed() can strip whatever part of the buffer the interface leaves
  // unused.
  std::fill(micalg, micalg + micalg_size, ' ');
  char error[error_size];
  int answer = crypto.protect(data.data(), static_cast<int>(data.size()), flags, recipients.c_str(),
                              how.signer.c_str(), &out, &length, micalg, micalg_size, error, error_size);
  // Released on every path, also when copying fails.
  struct Release {
    decltype(crypto_calls::release) release;
    char* out;
    ~Release() {
      if (out) release(out);
    }
  } guard{crypto.release, out};
  // A zero answer counts only when it comes with output of non-zero length.
  if (answer == 0 && out && length > 0) {
    result.bytes = bytes_at(out, length);
    result.micalg = trimmed(std::string_view(micalg, micalg_size));
    return result;
  }
  // A positive answer is read as the number of error bytes, capped at the buffer size.
  if (answer > 0) result.error.assign(error, static_cast<std::size_t>(std::min(answer, error_size)));
  // Nothing protected must never pass for a protected message.
  if (result.error.empty()) result.error = no_output;
  return result;
}

built pgp_mime(std::string_view entity, const protection& how, const crypto_calls& crypto) {
  built made;
  // A signature covers the canonical form of exactly the text placed between the boundaries below,
  // while encryption takes the entity as it stands.
  std::string data = how.encrypt ? std::string(entity) : canonical(without_last_lf(entity));
  std::string boundary = std::string(kBoundary) + unique();
  Output out = run(data, (how.sign ? gpg_shim::kSign : 0) | (how.encrypt ? gpg_shim::kEncrypt : 0), how, crypto);
  if (!out.error.empty()) {
    made.error = std::move(out.error);
    return made;
  }
  // The output is stored with LF line ends, like the rest of the composed text.
  std::string armoured = without_cr(out.bytes);
  std::string& text = made.message;
  if (how.encrypt) {
    text = "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" + boundary +
           "\"\n\n";
    text += "--" + boundary + "\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n";
    text += "--" + boundary + "\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n";
  } else {
    text = "Content-Type: multipart/signed; micalg=" + out.micalg +
           "; protocol=\"application/pgp-signature\"; boundary=\"" + boundary + "\"\n\n";
    text += "--" + boundary + lf;
    // This must be the same text as `data` before canonical(), or the signature would not verify.
    text += without_last_lf(entity);
    text += "\n--" + boundary + "\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n\n";
  }
  // The LF ends the armoured block before the closing delimiter.
  text += armoured + lf + "--" + boundary + "--\n";
  return made;
}

// One S/MIME step: a detached signature around the entity, or the entity
// enveloped.
built smime_step(std::string_view entity, bool encrypt, const protection& how, const crypto_calls& crypto) {
  built made;
  std::string boundary = std::string(kBoundary) + unique();
  // Enveloping takes the whole entity in CR LF form; signing leaves out its last LF, as for
  // PGP/MIME.
  std::string data = encrypt ? canonical(entity) : canonical(without_last_lf(entity));
  Output out = run(data, gpg_shim::kSmime | (encrypt ? gpg_shim::kEncrypt : gpg_shim::kSign), how, crypto);
  if (!out.error.empty()) {
    made.error = std::move(out.error);
    return made;
  }
  std::string& text = made.message;
  if (encrypt) {
    text = "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
           "Content-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"smime.p7m\"\n\n";
  } else {
    text = "Content-Type: multipart/signed; micalg=" + out.micalg +
           "; protocol=\"application/pkcs7-signature\"; boundary=\"" + boundary + "\"\n\n";
    text += "--" + boundary + lf;
    text += without_last_lf(entity);
    text += "\n--" + boundary + "\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\n";
    text += "Content-Transfer-Encoding: base64\n";
    text += "Content-Disposition: attachment; filename=\"smime.p7s\"\n\n";
  }
  text += base64(out.bytes, true);
  // Enveloped data is a single part with no boundary, so only the signed form gets a closing
  // delimiter.
  if (!encrypt) text += "--" + boundary + "--\n";
  return made;
}

}  // namespace

std::string bytes_at(const char* data, int length) {
  // A null pointer or a non-positive length gives an empty string.
  if (!data || length <= 0) return {};
  return std::string(data, static_cast<std::size_t>(length));
}

built smime_entity(std::string_view entity, const protection& how, const crypto_calls& crypto) {
  // Signing alone or encryption alone needs a single step.
  if (!(how.encrypt && how.sign)) return smime_step(entity, how.encrypt, how, crypto);
  // Sign first, then envelope the signed structure.
  built signed_entity = smime_step(entity, false, how, crypto);
  if (!signed_entity.error.empty()) return signed_entity;
  // The whole signed multipart, headers included, becomes the entity that is enveloped.
  return smime_step(signed_entity.message, true, how, crypto);
}

built protect(std::string_view entity, const protection& how, const crypto_calls& crypto) {
  // The `smime` flag alone chooses the format; the sign and encrypt flags are read inside each
  // path.
  return how.smime ? smime_entity(entity, how, crypto) : pgp_mime(entity, how, crypto);
}

}  // namespace mail_compose
