// Protected messages: what the engine signs and encrypts is checked back with
// gpg and openssl, and a recorder in place of the crypto interface shows the
// exact bytes, flags, recipients and signer of every call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compose/mail_compose_build.h"
#include "compose/python_reader.h"
#include "security/gpg_home.h"
#include "security/world_test.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"

namespace {

using mail_compose::build_input;
using mail_compose::built;
using security_test::GpgHome;
using security_test::HostRun;
using security_test::run;
using security_test::ShortDir;
using security_test::SmimeCa;
using security_test::SmimeIdentity;
using security_test::status_value;
using security_test::write_text;
using test_support::read_file;

// Per-test keys and certificates: three OpenPGP keys for Ann, Bo and Cy, whose strings the tests
// match as the start of gpg's VALIDSIG value and pass to encryption_key_id, and an S/MIME CA with
// two identities, all living in the gpg home and scratch directory.
struct World {
  GpgHome home{true};
  ShortDir work;
  std::string ann, bo, cy;
  std::unique_ptr<SmimeCa> ca;
  SmimeIdentity sam, tess;
};

// The order matters: the CA must exist before it issues Sam and Tess, and the keys and
// certificates land in the same gpg home that the engine signs and encrypts with.
void make_world(World& w) {
  w.ann = w.home.make_key("Ann Sender <ann@example.org>");
  w.bo = w.home.make_key("Bo <bo@example.org>");
  w.cy = w.home.make_key("Cy <cy@example.org>");
  w.ca = std::make_unique<SmimeCa>(w.work.path());
  w.sam = w.ca->issue("sam", "Sam Smime", "sam@example.org");
  w.tess = w.ca->issue("tess", "Tess", "tess@example.org");
  w.ca->trust_in(w.home);
  // Sam comes in with his secret key, so he can sign and decrypt as the sender.
  w.ca->import_with_key(w.home, w.sam);
  // Tess's certificate alone is imported: she can be encrypted to, but only openssl with her key
  // file reads what she receives.
  HostRun imported = w.home.gpgsm({"--import", w.tess.cert});
  EXPECT_EQ(imported.status, 0) << imported.err;
}

// The boundary of the message's top-level Content-Type.
std::string boundary_of(const std::string& message) {
  // Takes the first Content-Type field of the message, so for a whole message it is the top-level
  // one.
  return mail_mime::param(mail_header::field(message, "content-type"), "boundary");
}

// The first and second parts between the boundary lines, as a verifier cuts
// them: the line end before a boundary line belongs to the boundary.
struct Parts {
  std::string one, two;
};
// Cutting "--B\nX\n--B\nY\n--B--\n" gives one "X" and two "Y"; when the opening or middle boundary
// is missing both stay empty, and when the closing one is missing only two stays empty.
Parts parts_of(const std::string& message, const std::string& newline = "\n") {
  std::string marker = "--" + boundary_of(message);
  Parts p;
  std::size_t a = message.find(marker + newline);
  if (a == std::string::npos) return p;
  // Skips past the opening boundary line and its line end, so part one begins with its own header.
  a += marker.size() + newline.size();
  std::size_t b = message.find(newline + marker + newline, a);
  if (b == std::string::npos) return p;
  p.one = message.substr(a, b - a);
  // Steps over the line end, the marker and the next line end, so part two starts right after the
  // middle boundary line.
  std::size_t c = b + newline.size() + marker.size() + newline.size();
  // Searched from c, so a boundary line between c and the closing delimiter would be taken into
  // two.
  std::size_t d = message.find(newline + marker + "--", c);
  if (d != std::string::npos) p.two = message.substr(c, d - c);
  return p;
}

// LF form only; expect_smime_signed looks for the CR LF blank line itself.
std::string body_of(const std::string& part) {
  std::size_t at = part.find("\n\n");
  return at == std::string::npos ? "" : part.substr(at + 2);
}

// Without a blank line, find gives npos and npos + 1 wraps to 0, so the answer is empty rather
// than the whole message.
std::string head_of(const std::string& message) { return message.substr(0, message.find("\n\n") + 1); }

// The non-ASCII letters and the "-- " line, with its trailing space, must come back byte for byte
// through expect_entity.
const std::string kText = "Grüße,\nthe plan is on.\n-- \nAnn\n";
const std::string kHtml = "<p>Gr&uuml;&szlig;e, the plan is on.</p>\n";

// Tests reach the keys, certificates and scratch directory through w.
class Protect : public security_test::WorldTest<World, make_world> {
 protected:
  // Uses the engine's default crypto calls, so real gpg and gpgsm keys decide each result; options
  // go verbatim into X-QuillHeron-Options, and the Bcc field is always written, empty unless
  // given.
  built make(const std::string& from, const std::string& to, const std::string& options, bool encrypt, bool sign,
             const std::string& bcc = "") {
    std::string attachment = w.work / "plan.pdf";
    // CR LF, control bytes and 0xff in the attachment show any line-end or charset change that the
    // protected path makes to a binary part.
    write_text(attachment, "%PDF-1.4\r\n\x01\x02\xff binary\n");
    sheet_ = "From: " + from + "\nTo: " + to + "\nBcc: " + bcc + "\nSubject: Plan\nAttached: " + attachment +
             "\nX-QuillHeron-Options: " + options + "\n\n" + kText;
    build_input in;
    in.sheet = sheet_;
    in.html = kHtml;
    in.send = true;
    in.encrypt = encrypt;
    in.sign = sign;
    return mail_compose::build(in);
  }
  // The entity read back: text, HTML and the attachment.
  void expect_entity(const std::string& entity, const std::string& what) {
    // Checks both the part tree and the exact bytes of text, HTML and attachment, so it fails on a
    // lost CR in the PDF as well as on a wrong structure.
    compose_test::ReadBack back = compose_test::read_back(entity);
    EXPECT_EQ(back.tree, "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)") << what;
    ASSERT_EQ(back.parts.size(), 3u) << what;
    EXPECT_EQ(back.parts[0].content, kText) << what;
    EXPECT_EQ(back.parts[1].content, kHtml) << what;
    EXPECT_EQ(back.parts[2].content, "%PDF-1.4\r\n\x01\x02\xff binary\n") << what;
  }
  // Any nonzero exit status fails the test, but the result is still answered for its output; a
  // call expected to fail uses run directly.
  HostRun openssl(const std::vector<std::string>& args) {
    HostRun done = run("/usr/bin/openssl", args);
    EXPECT_EQ(done.status, 0) << done.err;
    return done;
  }
  // Verifies a CR LF multipart/signed S/MIME entity with openssl.
  void expect_smime_signed(const std::string& entity, const std::string& what) {
    // The signed S/MIME entity is cut on CR LF boundaries; the CR LF before the middle boundary
    // belongs to the boundary, not to the signed bytes.
    Parts p = parts_of(entity, "\r\n");
    ASSERT_FALSE(p.one.empty()) << what;
    // Written unchanged, CR LF kept, because the signature covers exactly these bytes.
    write_text(w.work / "signed", p.one);
    // The signature part's body, after its CR LF blank line, is base64 of the DER signature.
    write_text(w.work / "sig.der", mail_mime::from_base64(p.two.substr(p.two.find("\r\n\r\n") + 4)));
    // -binary keeps openssl from changing line ends in the content, -CAfile trusts only the test
    // CA, and -purpose any lets the leaf certificate pass whatever its usage fields say.
    HostRun checked = openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", w.work / "sig.der", "-content",
                               w.work / "signed", "-CAfile", w.ca->cert(), "-purpose", "any", "-out",
                               w.work / "content"});
    // The text on stderr is checked as well as the exit status that openssl() already checks.
    EXPECT_NE(checked.err.find("Verification successful"), std::string::npos) << what << checked.err;
    // CRs are dropped because expect_entity compares with the LF constants.
    expect_entity(mail_compose::without_cr(p.one), what);
  }
  // Decrypts the base64 body of an enveloped S/MIME message for `who`.
  std::string smime_decrypt(const std::string& message, const SmimeIdentity& who) {
    // The whole body of the enveloped message is base64 DER; enc.der is left in place, and
    // SmimeEncryptsOnlyToTrustedCertificates reuses it for the forger's attempt.
    write_text(w.work / "enc.der", mail_mime::from_base64(body_of(message)));
    // Going through openssl(), a recipient who cannot decrypt fails the test here.
    openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", w.work / "enc.der", "-recip", who.cert, "-inkey",
             who.key, "-out", w.work / "plain"});
    return read_file(w.work / "plain");
  }
  std::string sheet_;
};

TEST_F(Protect, OpenPgpSignedVerifiesWithGpg) {
  // Sign only: no recipients' keys are used, only Ann's secret key.
  built b = make("Ann Sender <ann@example.org>", "Bo <bo@example.org>", "", false, true);
  ASSERT_EQ(b.error, "");
  // The Subject stays in the readable top-level header, not only inside the signed part.
  EXPECT_NE(head_of(b.message).find("\nSubject: Plan\n"), std::string::npos);
  EXPECT_NE(b.message.find("Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\""),
            std::string::npos);
  // The finished message is in LF form, with no CR anywhere.
  EXPECT_EQ(b.message.find('\r'), std::string::npos);
  compose_test::ReadBack back = compose_test::read_back(b.message);
  EXPECT_EQ(back.tree,
            "multipart/signed(multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf),"
            "application/pgp-signature)");
  EXPECT_EQ(back.defects, 0);
  Parts p = parts_of(b.message);
  // gpg verifies the CR LF canonical form of the first part, since that form is what was signed.
  write_text(w.work / "signed", mail_compose::canonical(p.one));
  write_text(w.work / "sig.asc", body_of(p.two));
  // --status-fd 1 puts gpg's status lines on stdout for status_value.
  HostRun checked = w.home.gpg({"--status-fd", "1", "--verify", w.work / "sig.asc", w.work / "signed"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // Passes only when the VALIDSIG value begins with Ann's string.
  EXPECT_EQ(status_value(checked.out, "VALIDSIG").rfind(w.ann, 0), 0u) << checked.out;
  expect_entity(p.one, "signed part");
}

TEST_F(Protect, OpenPgpEncryptedDecryptsWithGpg) {
  // Both rounds give the same outer tree: a signature, when asked for, sits inside the encrypted
  // data.
  for (bool sign : {false, true}) {
    built b = make("Ann Sender <ann@example.org>", "Bo <bo@example.org>", "", true, sign);
    ASSERT_EQ(b.error, "") << sign;
    EXPECT_EQ(b.message.find('\r'), std::string::npos);
    compose_test::ReadBack back = compose_test::read_back(b.message);
    EXPECT_EQ(back.tree, "multipart/encrypted(application/pgp-encrypted,application/octet-stream)");
    EXPECT_EQ(back.defects, 0);
    ASSERT_EQ(back.parts.size(), 2u);
    // The control part of a PGP/MIME encrypted message.
    EXPECT_EQ(back.parts[0].content, "Version: 1\n");
    EXPECT_EQ(back.parts[1].name, "encrypted.asc");
    // Status lines go to stderr here, beside gpg's own messages.
    HostRun opened = w.home.gpg({"--status-fd", "2", "--decrypt"}, back.parts[1].content);
    EXPECT_EQ(opened.status, 0) << opened.err;
    // Encrypted for Bo and, so that she can read it later, for Ann.
    EXPECT_NE(opened.err.find("ENC_TO " + w.home.encryption_key_id(w.bo)), std::string::npos) << opened.err;
    EXPECT_NE(opened.err.find("ENC_TO " + w.home.encryption_key_id(w.ann)), std::string::npos) << opened.err;
    // A valid signature of Ann's is required in the signed round and forbidden in the other.
    EXPECT_EQ(status_value(opened.err, "VALIDSIG").rfind(w.ann, 0) == 0, sign) << opened.err;
    EXPECT_EQ(opened.out.find('\r'), std::string::npos);
    expect_entity(opened.out, sign ? "signed and encrypted" : "encrypted");
  }
}

// Each recipient reads the message with its own secret key alone, and the
// packets name no Bcc recipient's key: a Bcc key id stands as zeros.
TEST_F(Protect, BccRecipientsStayHidden) {
  // Each reader holds only one secret key, so a successful decryption proves that this recipient's
  // key alone opens the message.
  GpgHome bo_alone{false}, cy_alone{false};
  bo_alone.import_key(w.home.gpg({"--armor", "--export-secret-keys", w.bo}).out);
  cy_alone.import_key(w.home.gpg({"--armor", "--export-secret-keys", w.cy}).out);
  // Ann's public key, so that her signature checks out.
  for (const GpgHome* reader : {&bo_alone, &cy_alone}) reader->import_key(w.home.export_key(w.ann));
  for (bool sign : {false, true}) {
    built b = make("Ann Sender <ann@example.org>", "Bo <bo@example.org>", "", true, sign, "Cy <cy@example.org>");
    ASSERT_EQ(b.error, "") << sign;
    compose_test::ReadBack back = compose_test::read_back(b.message);
    ASSERT_EQ(back.parts.size(), 2u);
    const std::string& armoured = back.parts[1].content;
    // The packet listing shows the key ids that the message names.
    HostRun packets = w.home.gpg({"--list-packets"}, armoured);
    EXPECT_EQ(packets.out.find(w.home.encryption_key_id(w.cy)), std::string::npos) << packets.out;
    // The hidden recipient's key id stands as zeros in the packet.
    EXPECT_NE(packets.out.find("keyid 0000000000000000"), std::string::npos) << packets.out;
    // The named recipient and the sender are listed by their real encryption key ids.
    for (const std::string& named : {w.bo, w.ann})
      EXPECT_NE(packets.out.find("keyid " + w.home.encryption_key_id(named)), std::string::npos) << packets.out;
    for (const GpgHome* reader : {&bo_alone, &cy_alone}) {
      HostRun opened = reader->gpg({"--decrypt"}, armoured);
      EXPECT_EQ(opened.status, 0) << opened.err;
      expect_entity(opened.out, sign ? "signed and encrypted" : "encrypted");
    }
  }
  // CMS names every recipient's certificate: S/MIME with Bcc is refused.
  for (bool sign : {false, true}) {
    // Encryption with a Bcc recipient is refused outright in S/MIME, signed or not, and yields no
    // message.
    built b = make("Sam Smime <sam@example.org>", "tess@example.org", "smime=1", true, sign, "uma@example.org");
    EXPECT_EQ(b.error, gpg_shim::kSmimeHidden) << sign;
    EXPECT_EQ(b.message, "") << sign;
  }
  // Signing alone names no recipients, so a Bcc is allowed then.
  built signed_only = make("Sam Smime <sam@example.org>", "tess@example.org", "smime=1", false, true, "uma@example.org");
  EXPECT_EQ(signed_only.error, "");
}

TEST_F(Protect, SmimeSignedVerifiesWithOpenssl) {
  // Sam signs with the key imported in make_world; Tess needs no key for a signed-only message.
  built b = make("Sam Smime <sam@example.org>", "tess@example.org", "smime=1", false, true);
  ASSERT_EQ(b.error, "");
  EXPECT_NE(b.message.find("Content-Type: multipart/signed; micalg=sha-256; protocol=\"application/pkcs7-signature\""),
            std::string::npos);
  compose_test::ReadBack back = compose_test::read_back(b.message);
  EXPECT_EQ(back.tree,
            "multipart/signed(multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf),"
            "application/pkcs7-signature)");
  EXPECT_EQ(back.defects, 0);
  // The last part, the detached signature, is named smime.p7s.
  EXPECT_EQ(back.parts.back().name, "smime.p7s");
  // The substring starts at the top-level Content-Type line, which holds the boundary; canonical
  // turns the rest into the CR LF form that expect_smime_signed cuts.
  expect_smime_signed(mail_compose::canonical(b.message.substr(b.message.find("Content-Type: multipart/signed"))),
                      "signed");
}

TEST_F(Protect, SmimeEncryptedDecryptsWithOpenssl) {
  built b = make("Sam Smime <sam@example.org>", "tess@example.org", "smime=1", true, false);
  ASSERT_EQ(b.error, "");
  compose_test::ReadBack back = compose_test::read_back(b.message);
  // Enveloped S/MIME is a single part, not a multipart.
  EXPECT_EQ(back.tree, "application/pkcs7-mime");
  EXPECT_EQ(back.parts.at(0).name, "smime.p7m");
  // Both Tess and Sam can decrypt: the sender is among the recipients.
  for (const SmimeIdentity* who : {&w.tess, &w.sam}) {
    std::string plain = smime_decrypt(b.message, *who);
    // The whole entity in CR LF form, its last line end kept.
    EXPECT_EQ(plain.substr(plain.size() - 2), "\r\n");
    // Removing CRs and canonicalising again gives the same bytes, so no bare LF is left in the
    // decrypted entity.
    EXPECT_EQ(mail_compose::canonical(mail_compose::without_cr(plain)), plain);
    expect_entity(mail_compose::without_cr(plain), "encrypted");
  }
}

TEST_F(Protect, SmimeSignedThenEncrypted) {
  built b = make("Sam Smime <sam@example.org>", "tess@example.org", "smime=1", true, true);
  ASSERT_EQ(b.error, "");
  std::string plain = smime_decrypt(b.message, w.tess);
  // Decrypting yields a multipart/signed entity: signing is done first and the envelope holds the
  // result.
  EXPECT_EQ(plain.rfind("Content-Type: multipart/signed; micalg=sha-256; protocol=\"application/pkcs7-signature\"", 0),
            0u);
  expect_smime_signed(plain, "signed, then encrypted");
}

// gpgsm keeps the certificate that a signed message brings, whoever made it:
// the message is encrypted only to a certificate whose chain the user trusts.
TEST_F(Protect, SmimeEncryptsOnlyToTrustedCertificates) {
  const std::string manager = "manager@bigcorporation.de";
  // A self-signed certificate for the same address, outside the trusted CA's chain.
  SmimeIdentity forged = SmimeCa::self_signed(w.work.path(), "forged", "The Manager", manager);
  write_text(w.work / "note", "Subject: hi\r\n\r\nhi\r\n");
  openssl({"cms", "-sign", "-binary", "-in", w.work / "note", "-signer", forged.cert, "-inkey", forged.key, "-outform",
           "DER", "-out", w.work / "forged.der"});
  std::string note = read_file(w.work / "note"), sig = read_file(w.work / "forged.der");
  char status[1024];
  // The status text is written into the buffer, and its length is answered in n.
  int n = qh_smime_verify_detached(note.data(), static_cast<int>(note.size()), sig.data(), static_cast<int>(sig.size()),
                                   status, sizeof status);
  EXPECT_NE(std::string(status, static_cast<std::size_t>(n)).find(", but the certificate is not trusted"),
            std::string::npos);
  // The forged certificate now sits in gpgsm's keybox through that verification.
  ASSERT_NE(w.home.gpgsm({"--list-keys", manager}).out.find(manager), std::string::npos) << "gpgsm kept no certificate";

  // With only the untrusted certificate known, encryption is refused rather than sent in clear.
  built refused = make("Sam Smime <sam@example.org>", manager, "smime=1", true, false);
  EXPECT_EQ(refused.error, "No usable key for " + manager + ": not sent in clear");
  EXPECT_EQ(refused.message, "");

  // Listed after the forged one, a certificate from a trusted root is the one taken.
  SmimeIdentity genuine = w.ca->issue("manager", "The Manager", manager);
  HostRun imported = w.home.gpgsm({"--import", genuine.cert});
  ASSERT_EQ(imported.status, 0) << imported.err;
  built b = make("Sam Smime <sam@example.org>", manager, "smime=1", true, false);
  ASSERT_EQ(b.error, "");
  expect_entity(mail_compose::without_cr(smime_decrypt(b.message, genuine)), "to the genuine certificate");
  // Reuses the enc.der that smime_decrypt just wrote; the forged key must not open it, so a
  // nonzero status is expected.
  HostRun by_forger = run("/usr/bin/openssl", {"cms", "-decrypt", "-binary", "-inform", "DER", "-in", w.work / "enc.der",
                                               "-recip", forged.cert, "-inkey", forged.key});
  EXPECT_NE(by_forger.status, 0);
}

TEST_F(Protect, RecipientWithoutKeyMakesNoMessage) {
  struct Case {
    const char* what;
    std::string from, to, options;
    bool sign;
  } cases[] = {
      {"OpenPGP", "ann@example.org", "bo@example.org, nobody@example.org", "", false},
      {"OpenPGP signed", "ann@example.org", "bo@example.org, nobody@example.org", "", true},
      {"S/MIME", "sam@example.org", "tess@example.org, nobody@example.org", "smime=1", false},
      {"S/MIME signed", "sam@example.org", "tess@example.org, nobody@example.org", "smime=1", true},
  };
  // One keyless recipient among several stops the whole message, signed or not, OpenPGP or S/MIME.
  for (const Case& c : cases) {
    built b = make(c.from, c.to, c.options, true, c.sign);
    EXPECT_EQ(b.message, "") << c.what;
    EXPECT_EQ(b.error, "No usable key for nobody@example.org: not sent in clear") << c.what;
  }
  // Signing alone, with no secret key for the sender, is refused too.
  built unsigned_signer = make("nobody@example.org", "bo@example.org", "", false, true);
  EXPECT_EQ(unsigned_signer.error, "No secret key to sign as nobody@example.org");
  EXPECT_EQ(unsigned_signer.message, "");
}

// ---- The exact calls, with a recorder in place of the crypto interface ----

struct Call {
  std::string data;
  int flags;
  std::string recipients, signer;
};

// micalg has leading spaces; the build must trim them, since micalg=pgp-sha512; is expected in the
// message.
struct Recorder {
  std::vector<Call> calls;
  std::string output = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n";
  std::string micalg = "  pgp-sha512";
  // Copied back to the caller as the failure text, and the answered length is nonzero.
  std::string error;       // answered as a failure when not empty
  bool empty = false;      // success without output
};

// A function-local static, because recording_protect is a plain function pointer with no state of
// its own; the Calls fixture resets it before each test, and table-driven tests reset it for each
// case.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// Records every argument, then answers a failure, an empty success or the canned output, in that
// order of precedence.
int recording_protect(const char* data, int length, int flags, const char* recipients, const char* signer,
                      char** out, int* out_length, char* micalg, int micalg_cap, char* error, int error_cap) noexcept {
  Recorder& r = recorder();
  r.calls.push_back({std::string(data, static_cast<std::size_t>(length)), flags, recipients, signer});
  *out = nullptr;
  *out_length = 0;
  // The whole micalg buffer is filled with spaces and holds no NUL; with a cap of 32, the 12
  // recorder bytes are followed by 20 spaces.
  std::memset(micalg, ' ', static_cast<std::size_t>(micalg_cap));
  if (!r.error.empty()) {
    // A failure text longer than error_cap is cut to error_cap bytes.
    std::size_t n = std::min(r.error.size(), static_cast<std::size_t>(error_cap));
    std::memcpy(error, r.error.data(), n);
    return static_cast<int>(n);
  }
  if (r.empty) return 0;
  std::memcpy(micalg, r.micalg.data(), std::min(r.micalg.size(), static_cast<std::size_t>(micalg_cap)));
  *out = static_cast<char*>(std::malloc(r.output.size()));
  std::memcpy(*out, r.output.data(), r.output.size());
  *out_length = static_cast<int>(r.output.size());
  return 0;
}

void recording_free(void* data) noexcept { std::free(data); }

class Calls : public ::testing::Test {
 protected:
  void SetUp() override { recorder() = Recorder(); }
  const mail_compose::crypto_calls fake{recording_protect, recording_free};
};

// Mixed line ends: CR LF after line one, LF after line two, then an empty line, so canonicalising
// and dropping the last LF both show in the recorded bytes.
const std::string kEntity = "Content-Type: text/plain; charset=utf-8\n\nline one\r\nline two\n\n";

TEST_F(Calls, EachCallGetsItsExactBytes) {
  const std::string signed_data = "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\r\nline two\r\n";
  struct Case {
    const char* what;
    bool smime, encrypt, sign;
    std::vector<int> flags;
    std::string first_data;
  } cases[] = {
      {"PGP sign", false, false, true, {1}, signed_data},
      {"PGP encrypt", false, true, false, {2}, kEntity},
      {"PGP both", false, true, true, {3}, kEntity},
      {"S/MIME sign", true, false, true, {5}, signed_data},
      {"S/MIME encrypt", true, true, false, {6}, mail_compose::canonical(kEntity)},
      {"S/MIME both", true, true, true, {5, 6}, signed_data},
  };
  for (const Case& c : cases) {
    recorder() = Recorder();
    mail_compose::protection how{
        c.encrypt, c.sign, c.smime, "bo@example.org\nann@example.org\n", "ann@example.org", ""};
    built b = mail_compose::protect(kEntity, how, fake);
    ASSERT_EQ(b.error, "") << c.what;
    const std::vector<Call>& calls = recorder().calls;
    // One call per expected flag value, in that order.
    ASSERT_EQ(calls.size(), c.flags.size()) << c.what;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].flags, c.flags[i]) << c.what;
      EXPECT_EQ(calls[i].recipients, "bo@example.org\nann@example.org\n") << c.what;
      EXPECT_EQ(calls[i].signer, "ann@example.org") << c.what;
    }
    EXPECT_EQ(calls[0].data, c.first_data) << c.what;
    if (c.sign && !c.encrypt) {
      // The first part is the entity without its last LF: what was signed.
      Parts p = parts_of(b.message);
      // The final LF of kEntity goes to the boundary line, so the part is one byte shorter.
      EXPECT_EQ(p.one, kEntity.substr(0, kEntity.size() - 1)) << c.what;
      EXPECT_EQ(mail_compose::canonical(p.one), calls[0].data) << c.what;
      EXPECT_NE(b.message.find("micalg=pgp-sha512;"), std::string::npos) << c.what;
    }
    if (c.smime && c.encrypt && c.sign) {
      // The envelope holds the signed structure, last line end kept.
      const std::string& inner = calls[1].data;
      // The micalg in the inner header is the recorder's, with its leading spaces gone.
      EXPECT_EQ(inner.rfind("Content-Type: multipart/signed; micalg=pgp-sha512;", 0), 0u);
      // The signed bytes sit between CR LF boundary lines, exactly as they were signed.
      EXPECT_NE(inner.find("\r\n" + signed_data + "\r\n--"), std::string::npos);
      // Ends with the closing delimiter and its line end.
      EXPECT_EQ(inner.substr(inner.size() - 4), "--\r\n");
      EXPECT_EQ(mail_compose::canonical(mail_compose::without_cr(inner)), inner);
    }
    if (!c.smime) {
      // Armoured output keeps no CR.
      EXPECT_NE(b.message.find("\n-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n\n--"),
                std::string::npos)
          << c.what;
    }
  }
}

TEST_F(Calls, RecipientsAndSignerFromTheSheet) {
  struct Case {
    const char* what;
    std::string options, recipients, signer;
  } cases[] = {
      // The Bcc recipient goes after the hidden marker, out of the named ones.
      {"sender added", "", "bo@example.org\ncy@example.org\nann@example.org\n--hidden\ndee@example.org\n",
       "ann@example.org"},
      {"self=0", "self=0", "bo@example.org\ncy@example.org\n--hidden\ndee@example.org\n", "ann@example.org"},
      {"signer by fingerprint", "signer= 0123456789ABCDEF0123456789ABCDEF01234567 ",
       "bo@example.org\ncy@example.org\nann@example.org\n--hidden\ndee@example.org\n",
       "0123456789ABCDEF0123456789ABCDEF01234567"},
  };
  for (const Case& c : cases) {
    recorder() = Recorder();
    std::string sheet = "From: Ann <ann@example.org>\nTo: Bo <bo@example.org>\nCc: cy@example.org\nBcc: dee@example.org\n"
                        "X-QuillHeron-Options: " + c.options + "\n\nHi\n";
    build_input in;
    in.sheet = sheet;
    in.send = true;
    in.encrypt = true;
    in.sign = true;
    built b = mail_compose::build(in, fake);
    ASSERT_EQ(b.error, "") << c.what;
    ASSERT_EQ(recorder().calls.size(), 1u) << c.what;
    EXPECT_EQ(recorder().calls[0].recipients, c.recipients) << c.what;
    EXPECT_EQ(recorder().calls[0].signer, c.signer) << c.what;
    // A single call with flags 3: OpenPGP signs and encrypts together.
    EXPECT_EQ(recorder().calls[0].flags, 3) << c.what;
    // The header stays readable; the entity follows it protected.
    EXPECT_NE(b.message.find("\nMIME-Version: 1.0\nUser-Agent: QuillHeron\nContent-Type: multipart/encrypted;"),
              std::string::npos)
        << c.what;
  }
}

TEST_F(Calls, FailuresAndEmptyOutputMakeNoMessage) {
  struct Case {
    const char* what;
    bool smime, empty;
    std::string error, expected;
    std::size_t calls;
  } cases[] = {
      {"PGP failure", false, false, "No usable key for x@example.org: not sent in clear",
       "No usable key for x@example.org: not sent in clear", 1},
      {"S/MIME signing failure: no envelope tried", true, false, "No secret key to sign as ann@example.org",
       "No secret key to sign as ann@example.org", 1},
      {"PGP empty output", false, true, "", std::string(mail_compose::no_output), 1},
      {"S/MIME empty output", true, true, "", std::string(mail_compose::no_output), 1},
  };
  for (const Case& c : cases) {
    recorder() = Recorder();
    recorder().error = c.error;
    recorder().empty = c.empty;
    std::string sheet = "From: ann@example.org\nTo: x@example.org\nX-QuillHeron-Options: smime=" +
                        std::string(c.smime ? "1" : "0") + "\n\nHi\n";
    build_input in;
    in.sheet = sheet;
    in.send = true;
    in.encrypt = true;
    in.sign = true;
    built b = mail_compose::build(in, fake);
    EXPECT_EQ(b.error, c.expected) << c.what;
    EXPECT_EQ(b.message, "") << c.what;
    EXPECT_EQ(recorder().calls.size(), c.calls) << c.what;
  }
}

TEST_F(Calls, RedirectIsNeverProtected) {
  std::string sheet = "From: ann@example.org\nTo: bo@example.org\n\n";
  build_input in;
  in.sheet = sheet;
  in.send = true;
  in.origin = mail_compose::origin_kind::REDIRECT;
  in.source = "Subject: s\n\nx\n";
  // Signing a redirect is passed over without an error and without any crypto call.
  in.sign = true;
  built b = mail_compose::build(in, fake);
  EXPECT_EQ(b.error, "");
  EXPECT_TRUE(recorder().calls.empty());
  in.encrypt = true;
  // Encrypting a redirect is refused instead, with no message and still no call.
  b = mail_compose::build(in, fake);
  EXPECT_EQ(b.error, mail_compose::redirect_in_clear);
  EXPECT_EQ(b.message, "");
  EXPECT_TRUE(recorder().calls.empty());
}

}  // namespace
