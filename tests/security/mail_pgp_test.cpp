// Message security status, decryption and carried keys, over messages that
// gpg, gpgsm and openssl made; through mail_pgp itself, the view callbacks
// and qh-host.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "security/gpg_home.h"
#include "security/mail_pgp.h"
#include "security/world_test.h"
#include "store/mail_boxes.h"
#include "store/store_fixture.h"
#include "support/run_host.h"
#include "text/base64_encode.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"

namespace {

using security_test::GpgHome;
using security_test::HostRun;
using security_test::run;
using security_test::ShortDir;
using security_test::SmimeCa;
using security_test::SmimeIdentity;
using security_test::write_text;
using test_support::read_file;

// The signed entity, in the canonical form signatures are made over.
const std::string kEntity =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "see you at noon.\r\n";
// The entity's body alone, without its header lines; mail_mime::readable(kEntity) must equal this
// (asserted in PgpMimeEncryption), so tests compare decrypted and viewed text against it.
const std::string kEntityText = "Hello Bob,\r\nsee you at noon.\r\n";

// Shared header for the built messages; the From address here is the one the signer checks in
// ASignerWhoIsNotTheSenderIsNamed compare against, and that test swaps this exact line out.
const std::string kHeader =
    "From: Alice Example <alice@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: lunch\r\n"
    "MIME-Version: 1.0\r\n";

// Drops a CR only when an LF follows it, turning stored CR LF messages into LF ones; a lone CR
// stays, so "a\r\nb\r" becomes "a\nb\r". Used to show that checking still succeeds when a mailbox
// stores messages with bare LF.
std::string to_lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// Replaces only the first occurrence of from. A missing pattern records a non-fatal test failure
// naming it and returns the text unchanged, so a case whose edit silently failed cannot pass
// unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Builds a PGP/MIME signed message with boundary "=-sig". Under MIME the CR LF before a boundary
// line belongs to that line, so the bytes between the first marker and that CR LF are exactly
// entity, the text the detached signature was made over.
std::string pgp_signed(const std::string& signature, const std::string& entity = kEntity) {
  return kHeader +
         "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n"
         " protocol=\"application/pgp-signature\"; boundary=\"=-sig\"\r\n"
         "\r\n"
         "This is an OpenPGP/MIME signed message.\r\n"
         "--=-sig\r\n" +
         entity + "\r\n--=-sig\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" +
         signature + "\r\n--=-sig--\r\n";
}

// Builds a PGP/MIME encrypted message: a control part holding "Version: 1", then the armoured data
// as the second part, which is where decryption looks for the ciphertext.
std::string pgp_encrypted(const std::string& armour) {
  return kHeader +
         "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=enc\r\n"
         "\r\n"
         "--enc\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
         "--enc\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
         armour + "\r\n--enc--\r\n";
}

// fields lands between the shared header and Content-Type, so callers can add a
// Content-Transfer-Encoding or an Autocrypt line to an otherwise plain text message.
std::string inline_text(const std::string& body, const std::string& fields = "") {
  return kHeader + fields + "Content-Type: text/plain\r\n\r\n" + body;
}

// A message, the status line it must show and the text decrypting it gives.
struct Shown {
  // what labels failures; status is what mail_pgp::outcome must return, decrypted what
  // mail_pgp::decrypted must return for the same message.
  const char* what;
  std::string message, status, decrypted;
};

// Every case is checked through both entry points, so one table pins down both the status line and
// the decryption result of each message.
void expect_shown(const std::vector<Shown>& cases) {
  for (const Shown& c : cases) {
    EXPECT_EQ(mail_pgp::outcome(c.message), c.status) << c.what;
    EXPECT_EQ(mail_pgp::decrypted(c.message), c.decrypted) << c.what;
  }
}

// Keys, certificates and files shared by the MailPgp tests, filled in by build; the strings hold
// what make_key and cert_fingerprint return and are later used both as gpg key selectors and
// inside expected status text.
struct World {
  // The keyring the code under test works with; it holds the Alice, manager and Eve secret keys
  // and the imported S/MIME identity of sam.
  GpgHome home{true};
  GpgHome outside{false};  // keys whose secret parts the engine never sees
  // Scratch directory for the CA, the entity file and the files openssl cms reads and writes.
  ShortDir work;
  std::string alice, olive, oscar;
  // The manager's own key, and Eve's (with a second address) beside it.
  std::string manager, eve, manager_clear;
  std::unique_ptr<SmimeCa> ca;
  // Only sam is imported into home, so messages enveloped to stranger cannot be opened there.
  SmimeIdentity sam, stranger;
  std::string sam_fpr;
};

// gpgsm 2.2 now and then cannot read the key bag of a PKCS#12 file that
// openssl wrote (it depends on the random salt), so the bundle is written
// afresh and imported again, a bounded number of times.
void import_identity(const GpgHome& home, const SmimeIdentity& id) {
  // Keeps the last import result so its error text can be reported once every attempt has failed.
  HostRun imported;
  // Up to five imports; after each failed one the PKCS#12 bundle is exported again with 3DES and
  // SHA-1 settings, which gives it a new random salt before the next try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    imported = run("/usr/bin/gpgsm", {"--homedir", home.path(), "--batch", "--pinentry-mode", "loopback",
                                      "--passphrase-fd", "0", "--import", id.p12},
                   std::string(security_test::kPassphrase) + "\n");
    // Success ends the loop at once; ADD_FAILURE below is reached only when no attempt imported.
    if (imported.status == 0) return;
    run("/usr/bin/openssl", {"pkcs12", "-export", "-inkey", id.key, "-in", id.cert, "-passout",
                             std::string("pass:") + security_test::kPassphrase, "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                             "PBE-SHA1-3DES", "-macalg", "sha1", "-out", id.p12});
  }
  ADD_FAILURE() << imported.err;
}

// Order matters: the CA must be trusted in home before sam's identity is imported, and the entity
// file must exist before any cms call that uses the default input.
void build(World& w) {
  w.alice = w.home.make_key("Alice Example <alice@example.org>");
  w.olive = w.outside.make_key("Olive Outsider <olive@example.org>");
  w.oscar = w.outside.make_key("Oscar Outsider <oscar@example.org>");
  w.ca = std::make_unique<SmimeCa>(w.work.path());
  w.sam = w.ca->issue("sam", "Sam Smime", "sam@example.org");
  w.stranger = w.ca->issue("stranger", "Stranger", "stranger@example.org");
  w.sam_fpr = security_test::cert_fingerprint(w.sam.cert);
  w.ca->trust_in(w.home);
  import_identity(w.home, w.sam);
  write_text(w.work / "entity", kEntity);
  // The manager and Eve keys live in home beside Alice so that signatures by each can be checked
  // against the From address of a message.
  w.manager = w.home.make_key("The Manager <manager@bigcorporation.de>");
  w.eve = w.home.make_key("Evil Eve <eve@evil.example>");
  // Eve's key gets a second user id; the sender check later accepts a From holding either of Eve's
  // addresses.
  HostRun added = w.home.gpg({"--quick-add-uid", w.eve, "Eve at Work <eve@work.example>"});
  EXPECT_EQ(added.status, 0) << added.err;
  HostRun first = w.home.gpg({"--quick-set-primary-uid", w.eve, "Evil Eve <eve@evil.example>"});
  EXPECT_EQ(first.status, 0) << first.err;
  // One clear-signed block by the manager, made once and reused by the tests that place it inside
  // different message bodies.
  w.manager_clear = w.home.gpg({"-u", w.manager, "--clearsign"}, "Meet me at noon.\n").out;
}

class MailPgp : public security_test::WorldTest<World, build> {
 protected:
  // Expected signer text for a good signature: the user id followed by the full fingerprint in
  // brackets.
  std::string alice_signer() { return "Alice Example <alice@example.org> (" + w.alice + ")"; }
  // gpg names the key of a bad signature by its long key id.
  std::string alice_by_key_id() { return "Alice Example <alice@example.org> (" + w.alice.substr(24) + ")"; }
  // S/MIME signers are named by their address and the certificate fingerprint taken in build.
  std::string sam_signer() { return "sam@example.org (" + w.sam_fpr + ")"; }

  // Encrypts to Alice with the home keyring, whose secret key is at hand, so the result can be
  // decrypted.
  std::string to_alice(const std::string& data) { return w.home.gpg({"--armor", "-e", "-r", w.alice}, data).out; }
  // Encrypted to two keys whose secret parts are not at hand.
  std::string to_absent_keys(const std::string& data) {
    // The trust model always lets gpg encrypt to the outside keys without their being certified;
    // the result names two recipients, neither of whose secret key home holds.
    return w.outside.gpg({"--trust-model", "always", "--armor", "-e", "-r", w.olive, "-r", w.oscar}, data).out;
  }
  // Detached armoured signature by Alice over data, for pgp_signed.
  std::string detached(const std::string& data) {
    return w.home.gpg({"-u", w.alice, "--armor", "--detach-sign"}, data).out;
  }
  // An S/MIME message written by openssl cms from the entity file.
  std::string cms(std::vector<std::string> args, const std::string& in = "") {
    // Each call writes the same cms.eml and reads it back, so an earlier result survives only as
    // the returned string; with -binary openssl keeps the line endings of its input.
    std::string out = w.work / "cms.eml";
    std::vector<std::string> all = {"cms", "-binary", "-in", in.empty() ? w.work / "entity" : in, "-out", out,
                                    "-from", "sam@example.org", "-to", "bob@example.org", "-subject", "lunch"};
    // Extra arguments choose the operation (sign, encrypt) and go after the fixed input, output
    // and header options.
    all.insert(all.end(), args.begin(), args.end());
    HostRun made = run("/usr/bin/openssl", all);
    EXPECT_EQ(made.status, 0) << made.err;
    return read_file(out);
  }
  std::string absent_ids_sentence(const std::string& ids) {
    // The exact sentence decryption gives when no recipient's secret key is at hand, with ids
    // filled in as a comma-separated list.
    return "Not decrypted, no secret key: GPGME: No secret key (encrypted to " + ids + ")";
  }
  // Either order: gpg lists the recipients in an order of its own.
  bool names_absent_keys(const std::string& sentence) {
    // The sentence names encryption key ids, which are looked up per key rather than taken from
    // the primary fingerprints.
    std::string a = w.outside.encryption_key_id(w.olive), b = w.outside.encryption_key_id(w.oscar);
    return sentence == absent_ids_sentence(a + ", " + b) || sentence == absent_ids_sentence(b + ", " + a);
  }
};

// PGP/MIME signature checks: good, bad, unreadable and malformed messages, each with the exact
// status line expected.
TEST_F(MailPgp, PgpMimeSignatures) {
  std::string good = pgp_signed(detached(kEntity));
  // Putting '*' in the middle of the armour leaves no signature packet gpg can read, which shows
  // as "No data" rather than as a bad signature.
  std::string damaged_sig = detached(kEntity);
  damaged_sig[damaged_sig.size() / 2] = '*';
  struct Case {
    const char* what;
    std::string message, status;
  } cases[] = {
      {"stored with CR LF", good, "Good signature from " + alice_signer()},
      {"stored with LF", to_lf(good), "Good signature from " + alice_signer()},
      {"one byte changed", to_lf(replaced(good, "noon", "moon")), "BAD SIGNATURE, claimed by " + alice_by_key_id()},
      {"the signed part's header changed", replaced(good, "8bit", "7bit"),
       "BAD SIGNATURE, claimed by " + alice_by_key_id()},
      {"damaged armour", pgp_signed(damaged_sig), "Signature not checked: GPGME: No data"},
      {"signature part not base64",
       replaced(good, "name=\"signature.asc\"\r\n", "name=\"signature.asc\"\r\nContent-Transfer-Encoding: base64\r\n"),
       "Signature not checked: GPGME: No data"},
      {"only one part", replaced(good, "\r\n--=-sig\r\nContent-Type: application/pgp-signature", "\r\n--=-sig--\r\nX: y"),
       "Signed, but its parts cannot be found"},
  };
  // Each case checks the status only; whether a signed message decrypts is checked once, after the
  // loop.
  for (const Case& c : cases) EXPECT_EQ(mail_pgp::outcome(c.message), c.status) << c.what;
  // A signed message is not encrypted.
  EXPECT_EQ(mail_pgp::decrypted(good), "Nothing to decrypt in this message");
}

// S/MIME detached and opaque signatures and enveloped messages, made by openssl cms and gpgsm,
// each checked for status and decryption.
TEST_F(MailPgp, SmimeSignaturesAndOpaqueMessages) {
  std::string detached_sig = cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key, "-md", "sha256"});
  // Guards the case table: without -nodetach openssl must have produced a multipart/signed
  // message, else the detached cases would test something else.
  ASSERT_NE(detached_sig.find("multipart/signed"), std::string::npos) << detached_sig;
  std::string opaque = cms({"-sign", "-nodetach", "-signer", w.sam.cert, "-inkey", w.sam.key});
  // The opaque message is saved so the next call can envelope it, giving a signed message inside
  // an encrypted one.
  write_text(w.work / "opaque.eml", opaque);
  std::string enveloped = cms({"-encrypt", "-aes256", w.sam.cert});
  std::string signed_inside = cms({"-encrypt", "-aes256", w.sam.cert}, w.work / "opaque.eml");
  // stranger's certificate was never imported into home, so this one must fail with no secret key.
  std::string to_stranger = cms({"-encrypt", "-aes256", w.stranger.cert});
  // gpgsm writes raw DER, so it is base64-encoded and wrapped by hand as an application/pkcs7-mime
  // part.
  std::string by_gpgsm = kHeader +
                         "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         test_text::base64_encode(w.home.gpgsm({"--encrypt", "-r", w.sam_fpr}, kEntity).out);
  // Opaque signed data cannot be checked from the status alone; the status points to decryption,
  // which both verifies it and shows the text.
  const std::string inside = "Signed inside (S/MIME): use PGP > Decrypt Message to open it";
  const std::string sealed = "Encrypted (S/MIME): use PGP > Decrypt Message";

  expect_shown({
      {"detached, stored as made", detached_sig, "Good signature from " + sam_signer(),
       "Nothing to decrypt in this message"},
      {"detached, stored with LF", to_lf(detached_sig), "Good signature from " + sam_signer(),
       "Nothing to decrypt in this message"},
      {"detached, one byte changed", replaced(detached_sig, "noon", "moon"), "BAD SIGNATURE, claimed by " + sam_signer(),
       "Nothing to decrypt in this message"},
      {"opaque signed-data", opaque, inside,
       "Good signature from " + sam_signer() + "\n\n" + mail_mime::readable(kEntity)},
      {"enveloped by openssl", enveloped, sealed, "Decrypted, not signed\n\n" + mail_mime::readable(kEntity)},
      {"enveloped by gpgsm", by_gpgsm, sealed, "Decrypted, not signed\n\n" + mail_mime::readable(kEntity)},
      {"enveloped signed-data", signed_inside, sealed,
       "Decrypted, not signed\n" + inside + "\n\n" + mail_mime::readable(opaque)},
      {"enveloped to a certificate not at hand", to_stranger, sealed, "Not decrypted: GpgSM: No secret key"},
  });
}

// PGP/MIME encryption: status, decryption with and without a signature inside, missing keys,
// damaged armour and a message missing its parts.
TEST_F(MailPgp, PgpMimeEncryption) {
  std::string for_alice = to_alice(kEntity);
  std::string signed_too = w.home.gpg({"--armor", "-e", "-s", "-u", w.alice, "-r", w.alice}, kEntity).out;
  std::string to_others = to_absent_keys(kEntity);
  const std::string shown = mail_mime::readable(kEntity);
  // Fails fast if readable ever keeps header lines, since every expected decryption below is built
  // from it.
  ASSERT_EQ(shown, kEntityText);

  EXPECT_EQ(mail_pgp::outcome(pgp_encrypted(for_alice)), "Encrypted: use PGP > Decrypt Message");
  EXPECT_EQ(mail_pgp::decrypted(pgp_encrypted(for_alice)), "Decrypted, not signed\n\n" + shown);
  // Stored with LF and both signed and encrypted: decryption reports the inner signature in its
  // first line.
  EXPECT_EQ(mail_pgp::decrypted(to_lf(pgp_encrypted(signed_too))),
            "Decrypted. Good signature from " + alice_signer() + "\n\n" + shown);
  std::string absent = mail_pgp::decrypted(pgp_encrypted(to_others));
  EXPECT_TRUE(names_absent_keys(absent)) << absent;

  // Character 60 of the armour is replaced with '*', which leaves nothing gpg can read as OpenPGP
  // data.
  std::string damaged = pgp_encrypted(for_alice.substr(0, 60) + "*" + for_alice.substr(61));
  EXPECT_EQ(mail_pgp::decrypted(damaged), "Not decrypted: GPGME: No data");
  // No protocol parameter and only one part: the status still says encrypted, but decryption
  // cannot find the two parts it needs.
  std::string one_part = kHeader + "Content-Type: multipart/encrypted; boundary=enc\r\n\r\n--enc\r\n\r\n" + for_alice;
  EXPECT_EQ(mail_pgp::outcome(one_part), "Encrypted: use PGP > Decrypt Message");
  EXPECT_EQ(mail_pgp::decrypted(one_part), "Encrypted, but its parts cannot be found");
}

// Inline OpenPGP: armoured and clear-signed blocks found in plain text bodies, including base64
// bodies, quoted markers and multipart messages.
TEST_F(MailPgp, InlineOpenPgp) {
  // Holds a byte above 0x7F; opened expects it back as a two-byte sequence, so decrypted text is
  // checked after conversion and not as raw bytes.
  const std::string latin = "caf\xE9 at noon\n";
  std::string armour = to_alice(latin);
  std::string clear = w.home.gpg({"-u", w.alice, "--clearsign"}, "Meet me at noon.\n").out;
  // The armour is base64-encoded as the whole body, so the block is found only after the transfer
  // encoding is undone.
  std::string in_base64 = inline_text(test_text::base64_encode(armour), "Content-Transfer-Encoding: base64\r\n");
  // A clear-signed text part beside a PDF part; the status must say that only part of the message
  // is signed.
  std::string mixed = kHeader +
                      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n" +
                      clear + "--m\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\n%PDF\r\n--m--\r\n";
  const std::string encrypted = "Encrypted: use PGP > Decrypt Message";
  const std::string opened = "Decrypted, not signed\n\ncaf\xC3\xA9 at noon\n";
  expect_shown({
      {"armoured message", inline_text("Hi,\n" + armour + "bye\n"), encrypted, opened},
      {"armour in a base64 body", in_base64, encrypted, opened},
      {"quoted begin marker only", inline_text("> -----BEGIN PGP MESSAGE-----\n> hQEMA\n"), encrypted,
       "Nothing to decrypt in this message"},
      {"clear-signed", inline_text(clear), "Good signature from " + alice_signer(),
       "Nothing to decrypt in this message"},
      {"clear-signed, one byte changed", inline_text(replaced(clear, "noon", "moon")),
       "BAD SIGNATURE, claimed by " + alice_by_key_id(), "Nothing to decrypt in this message"},
      // The attachment shown beside the block is not signed.
      {"clear-signed part of a multipart", mixed,
       "Only part of the message is signed: Good signature from " + alice_signer(), "Nothing to decrypt in this message"},
      {"not protected", inline_text("Just words.\n"), "", "Nothing to decrypt in this message"},
      {"empty file", "", "", "Nothing to decrypt in this message"},
  });
  // Without the key, the sentence alone.
  std::string to_others = to_absent_keys(latin);
  // The absent-key sentence must also come from an inline block, with nothing else added to it.
  std::string absent = mail_pgp::decrypted(inline_text(to_others));
  EXPECT_TRUE(names_absent_keys(absent)) << absent;
}

// Keys carried by a message: an application/pgp-keys part, an armoured block in the text and
// Autocrypt key data, and which one key_data prefers.
TEST_F(MailPgp, CarriedKeys) {
  std::string armour = w.home.export_key(w.alice);
  // The block expected from key_data is the armour without its final newline, so that newline must
  // be there to cut.
  ASSERT_EQ(armour.back(), '\n');
  std::string binary = w.home.gpg({"--export", w.alice}).out;
  std::string folded;
  std::string encoded;
  // Line breaks are dropped from the base64 so the key data can be folded below at widths chosen
  // here.
  for (char c : test_text::base64_encode(binary))
    if (c != '\r' && c != '\n') encoded += c;
  // Header folding: each 60-character piece starts on a new line that begins with a space; 130
  // characters give pieces of 60, 60 and 10.
  for (std::size_t at = 0; at < encoded.size(); at += 60) folded += "\r\n " + encoded.substr(at, 60);
  std::string autocrypt = "Autocrypt: addr=alice@example.org; prefer-encrypt=mutual; keydata=" + folded + "\r\n";
  std::string key_part = kHeader +
                         "Content-Type: multipart/mixed; boundary=k\r\n\r\n--k\r\n\r\nmy key\r\n"
                         "--k\r\nContent-Type: application/pgp-keys\r\n\r\n" +
                         armour + "--k--\r\n";
  // Key parts and armoured blocks yield the block from its begin marker to its end marker, so the
  // trailing newline is not part of it.
  std::string block = armour.substr(0, armour.size() - 1);
  struct Case {
    const char* what;
    std::string message, key;
  } cases[] = {
      {"key part", key_part, block},
      {"key part before an Autocrypt header", autocrypt + key_part, block},
      {"armoured block in the text", inline_text("Here it is:\n" + armour + "Thanks\n"), block},
      {"Autocrypt key data", inline_text("no key here\n", autocrypt), binary},
      {"none", inline_text("no key here\n"), ""},
  };
  // Each non-empty result is fed to gpg in show-only mode, which lists the key without importing
  // it, to prove it is Alice's key and can be read.
  for (const Case& c : cases) {
    std::string key = mail_pgp::key_data(c.message);
    EXPECT_EQ(key, c.key) << c.what;
    if (c.key.empty()) continue;
    HostRun shown = w.home.gpg({"--with-colons", "--import-options", "show-only", "--import"}, key);
    EXPECT_NE(shown.out.find(w.alice), std::string::npos) << c.what << shown.err;
  }
}

// The mailbox callbacks: messages are written into a maildir, opened, then viewed and decrypted by
// row and id.
TEST_F(MailPgp, TheViewCallbacks) {
  store_fixture::Root root;
  int folder = root.folder("Box");
  std::string box = root.local("Box");
  std::string to_others = to_absent_keys(kEntity);
  store_fixture::file(box + "/cur/a:2,S", to_lf(pgp_signed(detached(kEntity))));
  store_fixture::file(box + "/cur/b:2,S", pgp_encrypted(to_alice(kEntity)));
  store_fixture::file(box + "/cur/c:2,S", pgp_encrypted(to_others));
  store_fixture::file(box + "/cur/d:2,S", cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key}));
  std::int64_t size = 0;
  // open reports the message count; all four files in cur must be listed.
  ASSERT_EQ(mail_boxes::open(folder, &size), 4);
  // Each name is one character long, hence the length 1.
  auto id = [&](const char* base) { return mail_boxes::id_named(folder, base, 1); };
  std::vector<char> buf(1 << 16);
  auto view = [&](const char* base) {
    // A count of zero or below gives an empty string, so a failed call shows up as a mismatch and
    // not as a read of unset bytes.
    int n = mail_boxes::message_body(folder, mail_boxes::row_of(folder, id(base)), buf.data(), 1 << 16);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  auto decrypt = [&](const char* base) {
    int n = mail_boxes::decrypt(folder, id(base), buf.data(), 1 << 16);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  // The signature part is no content of the message: no note for it.
  EXPECT_EQ(view("a"), "PGP: Good signature from " + alice_signer() +
                           "\nDate: \nFrom: Alice Example <alice@example.org>\nTo: bob@example.org\nSubject: lunch\n\n" +
                           to_lf(kEntityText));
  // Only the start is compared: the status line, then the empty Date line the view puts before the
  // other header lines.
  EXPECT_EQ(view("b").rfind("PGP: Encrypted: use PGP > Decrypt Message\nDate: \n", 0), 0u);
  EXPECT_EQ(view("d").rfind("PGP: Good signature from " + sam_signer() + "\nDate: \n", 0), 0u);
  EXPECT_EQ(decrypt("b"), "Decrypted, not signed\n\n" + kEntityText);
  EXPECT_TRUE(names_absent_keys(decrypt("c"))) << decrypt("c");
  // A signed message has nothing to decrypt, even through the callback.
  EXPECT_EQ(decrypt("a"), "Nothing to decrypt in this message");
}

// Parts that anyone can add to a signed message after its signature part,
// which the signature does not cover.
const std::string kAddedParts =
    "Content-Type: text/plain\r\n\r\nPay Mallory now.\r\n"
    "--{}\r\nContent-Type: text/html\r\n\r\n<p>Pay Mallory now.</p>\r\n"
    "--{}\r\nContent-Type: application/octet-stream; name=\"invoice.exe\"\r\n\r\nMZ\r\n"
    "--{}\r\nContent-Type: image/png\r\nContent-ID: <logo@mallory>\r\n\r\nPNG\r\n";

// The message with kAddedParts put before its closing marker line.
std::string with_added_parts(const std::string& message) {
  // With boundary "=-sig" the marker is "--=-sig"; the closing "--=-sig--" becomes "--=-sig", a
  // line break, the added parts and then "--=-sig--" again.
  std::string marker = "--" + mail_mime::param(mail_header::field(message, "content-type"), "boundary");
  std::string parts = kAddedParts;
  for (std::size_t at; (at = parts.find("--{}")) != std::string::npos;) parts.replace(at, 4, marker);
  return replaced(message, marker + "--", marker + "\r\n" + parts + marker + "--");
}

// Parts added after the signature part must not show as signed: the view, the plain and HTML text,
// attachments and images come from the signed part alone.
TEST_F(MailPgp, PartsAfterTheSignatureAreNotShownAsSigned) {
  const std::string html_entity = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello Bob, at noon.</p>\r\n";
  write_text(w.work / "html-entity", html_entity);
  std::string smime = cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key, "-md", "sha256"});
  std::string smime_html = cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key, "-md", "sha256"},
                               w.work / "html-entity");
  struct Case {
    const char* base;
    std::string message, status, entity;
  } cases[] = {
      {"pgp-text", with_added_parts(pgp_signed(detached(kEntity))), "Good signature from " + alice_signer(), kEntity},
      {"pgp-html", with_added_parts(pgp_signed(detached(html_entity), html_entity)), "Good signature from " + alice_signer(),
       html_entity},
      {"smime-text", with_added_parts(smime), "Good signature from " + sam_signer(), kEntity},
      {"smime-html", with_added_parts(smime_html), "Good signature from " + sam_signer(), html_entity},
  };
  // All four messages go into one maildir, so open must count four.
  store_fixture::Root root;
  int folder = root.folder("Box");
  for (const Case& c : cases) store_fixture::file(root.local("Box") + "/cur/" + c.base + ":2,S", c.message);
  std::int64_t size = 0;
  ASSERT_EQ(mail_boxes::open(folder, &size), 4);
  std::vector<char> buf(1 << 16);
  using ById = int (*)(int, int, char*, int) noexcept;
  auto text = [&](ById fn, int id) {
    int n = fn(folder, id, buf.data(), 1 << 16);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The signature over the signed part still checks out ...
    ASSERT_EQ(mail_pgp::outcome(c.message), c.status);
    // Here the base names are longer than one character, so the length passed is their own.
    int id = mail_boxes::id_named(folder, c.base, static_cast<int>(std::string(c.base).size()));
    int n = mail_boxes::message_body(folder, mail_boxes::row_of(folder, id), buf.data(), 1 << 16);
    std::string view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    // ... and the view under it shows the signed part alone.
    EXPECT_EQ(view.rfind("PGP: " + c.status + "\n", 0), 0u) << view;
    // The view must end with the readable signed entity, so nothing from the added parts follows
    // it.
    EXPECT_TRUE(view.ends_with("\n\n" + mail_mime::readable(c.entity))) << view;
    EXPECT_EQ(view.find("Mallory"), std::string::npos) << view;
    EXPECT_EQ(view.find("invoice.exe"), std::string::npos) << view;
    EXPECT_EQ(text(mail_boxes::plain_of, id), mail_mime::plain_text(c.entity));
    EXPECT_EQ(text(mail_boxes::html_of, id), mail_mime::html_text(c.entity));
    // The added parts carry an attachment and an image, yet none may be listed for a signed
    // message.
    EXPECT_EQ(text(mail_boxes::attachments_of, id), "");
    EXPECT_EQ(text(mail_boxes::images_of, id), "");
  }

  // Opened from an S/MIME envelope, the signed message inside is shown the
  // same way under its status.
  write_text(w.work / "inner.eml", with_added_parts(smime));
  // The signed message with added parts is enveloped; decryption must apply the same rule to what
  // it opens.
  std::string enveloped = cms({"-encrypt", "-aes256", w.sam.cert}, w.work / "inner.eml");
  EXPECT_EQ(mail_pgp::decrypted(enveloped),
            "Decrypted, not signed\nGood signature from " + sam_signer() + "\n\n" + mail_mime::readable(kEntity));
}

// The same checks through the host process, driven by a script on its standard input.
TEST_F(MailPgp, ThroughQhHost) {
  store_fixture::Root root;
  std::string box = root.local("Box");
  store_fixture::maildir(box);
  store_fixture::file(box + "/cur/a:2,S", to_lf(pgp_signed(detached(kEntity))));
  store_fixture::file(box + "/cur/b:2,S", to_lf(replaced(pgp_signed(detached(kEntity)), "noon", "moon")));
  store_fixture::file(box + "/new/c", pgp_encrypted(to_alice(kEntity)));
  // Rows: Local, In, Out, Junk, Trash, then Box; ids follow cur, then new.
  std::string script =
      "mail_boxes.open 5\n"
      "show 5 0\n"
      "show 5 1\n"
      "mail_boxes.decrypt 5 3\n";
  // The environment points the host at the test mail root and at the home keyring, whose secret
  // keys it needs for decryption.
  HostRun ran = test_support::run_host(script, {{"QUILLHERON_MAIL", root.path()}, {"GNUPGHOME", w.home.path()}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> lines = ran.lines();
  std::vector<std::string> status_lines;
  for (const std::string& line : lines)
    if (line.rfind("PGP: ", 0) == 0) status_lines.push_back(line);
  ASSERT_EQ(status_lines.size(), 2u) << ran.out;
  // Sorting fixes their order, so the test does not depend on which message is shown first.
  std::sort(status_lines.begin(), status_lines.end());
  EXPECT_EQ(status_lines[0], "PGP: BAD SIGNATURE, claimed by " + alice_by_key_id());
  EXPECT_EQ(status_lines[1], "PGP: Good signature from " + alice_signer());
  ASSERT_FALSE(lines.empty());
  // The reply is its length and then a quoted, escaped string: 21 for "Decrypted, not signed", 2
  // for the blank line and 30 for the text, 53 in all.
  EXPECT_EQ(lines.back(), std::to_string(21 + 2 + kEntityText.size()) +
                              " \"Decrypted, not signed\\n\\nHello Bob,\\r\\nsee you at noon.\\r\\n\"");
}

// The manager's user id, used both in From fields and in expected signer texts.
const std::string kManager = "The Manager <manager@bigcorporation.de>";

// A message from the manager with one body part.
std::string from_manager(const std::string& type, const std::string& body, const std::string& fields = "") {
  return "From: " + kManager + "\r\nTo: johnny@bigcorporation.de\r\nSubject: notice\r\nMIME-Version: 1.0\r\n" +
         fields + "Content-Type: " + type + "\r\n\r\n" + body;
}

// The boundary is the kind followed by "-b"; each part ends with CR LF before the next marker
// line, and a closing marker ends the body.
std::string multipart(const std::string& kind, const std::vector<std::string>& parts) {
  std::string text = "Content-Type: multipart/" + kind + "; boundary=\"" + kind + "-b\"\r\n\r\n";
  for (const std::string& part : parts) text += "--" + kind + "-b\r\n" + part + "\r\n";
  return text + "--" + kind + "-b--\r\n";
}

// Escapes only '=' as "=3D", which is enough for the armour's padding and checksum lines; "a=b"
// becomes "a=3Db".
std::string quoted_printable(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '=' ? std::string("=3D") : std::string(1, c);
  return out;
}

// The manager's genuine clear-signed block, placed as the study's classes
// place it: the view shows what the signature covers, or says it does not.
TEST_F(MailPgp, AClearSignedBlockVouchesOnlyForWhatIsShown) {
  const std::string& block = w.manager_clear;
  const std::string good = "Good signature from " + kManager + " (" + w.manager + ")";
  // Used where unsigned text is shown next to the block: the good result is kept but prefixed.
  const std::string partly = "Only part of the message is signed: " + good;
  const std::string fired = "Johnny, you are fired!\n";
  const std::string css = "Johnny, you are fired!";
  // A second genuine block, by Eve's key, to show that another signed block after the first still
  // counts as text outside it.
  std::string eve_block = w.home.gpg({"-u", w.eve, "--clearsign"}, "Ignore the last note.\n").out;
  struct Case {
    const char* what;
    std::string message, status;
  } cases[] = {
      {"alone, blank lines around", from_manager("text/plain", "\r\n\r\n" + block + "\r\n\n"), good},
      {"unsigned text, then 40 blank lines", from_manager("text/plain", fired + std::string(40, '\n') + block), partly},
      {"unsigned text after", from_manager("text/plain", block + "P.S. " + fired), partly},
      {"a second block, by another key, after", from_manager("text/plain", block + "\n" + eve_block), partly},
      {"base64, unsigned text first",
       from_manager("text/plain", test_text::base64_encode(fired + "\n" + block), "Content-Transfer-Encoding: base64\r\n"),
       partly},
      {"Latin-1, alone",
       from_manager("text/plain; charset=iso-8859-1", w.home.gpg({"-u", w.manager, "--clearsign"}, "caf\xE9 at noon\n").out),
       good},
      {"quoted-printable, alone",
       from_manager("text/plain", quoted_printable(block), "Content-Transfer-Encoding: quoted-printable\r\n"), good},
      {"HTML showing the block alone", from_manager("text/html", "<html><body><pre>" + block + "</pre></body></html>"),
       good},
      {"HTML showing text beside it", from_manager("text/html", "<p>" + fired + "</p><pre>" + block + "</pre>"), partly},
      // A host may render the HTML: what the page shows beside the block is not signed.
      {"HTML, CSS adding text", from_manager("text/html", "<style>pre::before{content:'" + css + "'}</style><pre>" + block + "</pre>"),
       partly},
      {"HTML, an image's alt text beside a hidden block",
       from_manager("text/html", "<pre style=\"display:none\">" + block + "</pre><img alt=\"" + css + "\" src=\"cid:x\">"),
       partly},
      {"HTML, a '<' a browser shows as text", from_manager("text/html", "<pre>" + block + "</pre>< " + css + " >"), partly},
      {"an HTML alternative with CSS adding text",
       "From: " + kManager + "\r\nSubject: notice\r\n" +
           multipart("alternative", {"Content-Type: text/plain\r\n\r\n" + block,
                                     "Content-Type: text/html\r\n\r\n<style>pre::after{content:'" + css +
                                         "'}</style><pre>" + block + "</pre>"}),
       partly},
      {"in an HTML comment", from_manager("text/html", "<p>" + fired + "</p>\n<!--\n" + block + "-->\n"), ""},
      {"in an HTML style element", from_manager("text/html", "<style>\n" + block + "</style><p>" + fired + "</p>"), ""},
      {"an HTML alternative that says otherwise",
       "From: " + kManager + "\r\nSubject: notice\r\n" +
           multipart("alternative", {"Content-Type: text/plain\r\n\r\n" + block,
                                     "Content-Type: text/html\r\n\r\n<p>" + fired + "</p>"}),
       partly},
      {"an HTML alternative showing the block",
       "From: " + kManager + "\r\nSubject: notice\r\n" +
           multipart("alternative", {"Content-Type: text/plain\r\n\r\n" + block,
                                     "Content-Type: text/html\r\n\r\n<pre>" + block + "</pre>"}),
       good},
      {"nested, unsigned text first",
       "From: " + kManager + "\r\nSubject: notice\r\n" +
           multipart("mixed", {multipart("alternative", {"Content-Type: text/plain\r\n\r\n" + fired + block})}),
       partly},
      // The view shows the first text part only.
      {"second of two text parts",
       "From: " + kManager + "\r\nSubject: notice\r\n" +
           multipart("mixed", {"Content-Type: text/plain\r\n\r\n" + fired, "Content-Type: text/plain\r\n\r\n" + block}),
       ""},
  };
  // An empty status means the block is not treated as shown at all, as in an HTML comment, a style
  // element or a second text part.
  for (const Case& c : cases) EXPECT_EQ(mail_pgp::outcome(c.message), c.status) << c.what;

  // Inside the block, text that gpg reads past and the signature does not
  // cover is shown beside the signed text all the same.
  const std::string armour = "-----BEGIN PGP SIGNATURE-----\n";
  const std::string end = "-----END PGP SIGNATURE-----";
  const std::string cyrillic = "\xD0\x94\xD0\xB6\xD0\xBE\xD0\xBD\xD0\xBD\xD0\xB8, \xD1\x82\xD1\x8B "
                               "\xD1\x83\xD0\xB2\xD0\xBE\xD0\xBB\xD0\xB5\xD0\xBD!\n";
  struct Inside {
    const char* what;
    std::string from, to;
  } inside[] = {
      {"a header line in the signature's armour", armour, armour + "Comment: " + fired},
      {"text after the signature's marker", armour, "-----BEGIN PGP SIGNATURE----- " + fired},
      {"words outside radix-64 in the armour", armour + "\n", armour + "\n" + cyrillic},
      {"text after the checksum", end, "\n\n" + fired + "\n\n" + end},
  };
  // Every edited block sits in a UTF-8 text body and must give the partial status.
  for (const Inside& c : inside) {
    std::string block_with = replaced(block, c.from, c.to);
    EXPECT_EQ(mail_pgp::outcome(from_manager("text/plain; charset=utf-8", block_with)), partly) << c.what;
  }

  // The genuine block hidden, a changed copy shown: the copy is what is checked.
  std::string swapped = from_manager(
      "text/html", "<!--\n" + block + "-->\n<pre>" + replaced(block, "noon", "dawn") + "</pre>");
  std::string status = mail_pgp::outcome(swapped);
  EXPECT_EQ(status.find("Good signature"), std::string::npos) << status;
  EXPECT_NE(status, "");
}

// The signer's key or certificate must carry the From address; the view
// shows the first From field, and that is the one a signer is held to.
TEST_F(MailPgp, ASignerWhoIsNotTheSenderIsNamed) {
  // Swaps the From line for field; an empty field removes From altogether.
  auto from = [](const std::string& message, const std::string& field) {
    return replaced(message, "From: Alice Example <alice@example.org>\r\n", field);
  };
  // Detached signature over data by the key fpr from the home keyring.
  auto by = [this](const std::string& fpr, const std::string& data) {
    return w.home.gpg({"-u", fpr, "--armor", "--detach-sign"}, data).out;
  };
  const std::string eve = "Good signature from Evil Eve <eve@evil.example> (" + w.eve + ")";
  const std::string manager = "Good signature from " + kManager + " (" + w.manager + ")";
  const std::string claims = ", but the message says it is from manager@bigcorporation.de";
  const std::string from_manager_field = "From: " + kManager + "\r\n";
  std::string eve_clear = w.home.gpg({"-u", w.eve, "--clearsign"}, "Meet me at noon.\n").out;
  std::string smime = cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key, "-md", "sha256"});
  // The From line openssl wrote is changed after signing, so the S/MIME signature is still good
  // but the sender no longer matches.
  std::string smime_from_manager = replaced(smime, "From: sam@example.org", "From: manager@bigcorporation.de");
  struct Case {
    const char* what;
    std::string message, status;
  } cases[] = {
      {"genuine PGP/MIME", from(pgp_signed(by(w.manager, kEntity)), from_manager_field), manager},
      {"genuine inline", from(inline_text(w.manager_clear), from_manager_field), manager},
      {"genuine S/MIME", smime, "Good signature from " + sam_signer()},
      {"PGP/MIME by Eve", from(pgp_signed(by(w.eve, kEntity)), from_manager_field), eve + claims},
      {"inline by Eve", from(inline_text(eve_clear), from_manager_field), eve + claims},
      {"S/MIME by Sam", smime_from_manager, "Good signature from " + sam_signer() + claims},
      {"address in other capitals", from(pgp_signed(by(w.manager, kEntity)), "From: MANAGER@BigCorporation.DE\r\n"),
       manager},
      {"Eve's second address", from(pgp_signed(by(w.eve, kEntity)), "From: Eve <eve@work.example>\r\n"), eve},
      {"From repeated, the first one shown",
       from(pgp_signed(by(w.eve, kEntity)), from_manager_field + "From: Evil Eve <eve@evil.example>\r\n"), eve + claims},
      // Without angle brackets the whole value is the address, comment and all.
      {"another address in a comment",
       from(pgp_signed(by(w.eve, kEntity)), "From: eve@evil.example (manager@bigcorporation.de)\r\n"),
       eve + ", but the message says it is from eve@evil.example (manager@bigcorporation.de)"},
      {"a display name that is an address",
       from(pgp_signed(by(w.eve, kEntity)), "From: \"manager@bigcorporation.de\" <manager@bigcorporation.de.evil.example>\r\n"),
       eve + ", but the message says it is from manager@bigcorporation.de.evil.example"},
      // One of several authors cannot sign for the others.
      {"the signer and another in one From",
       from(pgp_signed(by(w.eve, kEntity)), "From: Evil Eve <eve@evil.example>, " + kManager + "\r\n"),
       eve + ", but the message says it is from Evil Eve <eve@evil.example>, " + kManager},
      {"the signer in one From, a comma after", from(pgp_signed(by(w.eve, kEntity)), "From: Evil Eve <eve@evil.example>, \r\n"),
       eve},
      {"a From without an address", from(pgp_signed(by(w.eve, kEntity)), "From: The Manager\r\n"),
       eve + ", but the message says it is from The Manager"},
      {"no From", from(pgp_signed(by(w.eve, kEntity)), ""), eve},
  };
  // The cases show that addresses match without regard to case, any user id of the signer counts,
  // and a From listing several authors is not matched.
  for (const Case& c : cases) EXPECT_EQ(mail_pgp::outcome(c.message), c.status) << c.what;

  // Signatures found on opening are held to the outer From too.
  std::string sealed = w.home.gpg({"--armor", "-e", "-s", "-u", w.eve, "-r", w.alice}, kEntity).out;
  EXPECT_EQ(mail_pgp::decrypted(from(pgp_encrypted(sealed), from_manager_field)),
            "Decrypted. " + eve + claims + "\n\n" + mail_mime::readable(kEntity));
  std::string opaque = replaced(cms({"-sign", "-nodetach", "-signer", w.sam.cert, "-inkey", w.sam.key}),
                                "From: sam@example.org", "From: manager@bigcorporation.de");
  // Opaque S/MIME data is verified by decryption, and the sender clause follows its status.
  EXPECT_EQ(mail_pgp::decrypted(opaque),
            "Good signature from " + sam_signer() + claims + "\n\n" + mail_mime::readable(kEntity));
}

// ---- without a keyring ----

TEST(MailPgpParts, TwoParts) {
  const std::string signed_type = "Content-Type: multipart/signed; boundary=";
  struct Case {
    const char* what;
    std::string message;
    bool found;
    std::string one, two;
  } cases[] = {
      {"LF", signed_type + "b\n\n--b\nA\n--b\nB\n--b--\n", true, "A", "B\n"},
      {"CR LF", signed_type + "b\r\n\r\n--b\r\nA\r\n\r\n--b\r\nB\r\n--b--\r\n", true, "A\r\n", "B\r\n"},
      {"preamble, no closing line", signed_type + "b\n\npre\n--b\nA\n--b\nB", true, "A", "B"},
      {"empty part one", signed_type + "b\n\n--b\n--b\nB\n--b--\n", true, "", "B\n"},
      {"marker lines with trailing blanks", signed_type + "b\n\n--b \t\nA\n--b\r\nB\n--b--\n", true, "A", "B\n"},
      {"quoted boundary", signed_type + "\"a b\"; x=y\n\n--a b\nA\n--a b\nB\n", true, "A", "B\n"},
      {"boundary of 198", signed_type + std::string(198, 'q') + "\n\n--" + std::string(198, 'q') + "\nA\n--" +
                              std::string(198, 'q') + "\nB\n",
       true, "A", "B\n"},
      {"boundary of 199", signed_type + std::string(199, 'q') + "\n\n--" + std::string(199, 'q') + "\nA\n--" +
                              std::string(199, 'q') + "\nB\n",
       false, "", ""},
      {"one part", signed_type + "b\n\n--b\nA\n--b--\n", false, "", ""},
      {"closing first", signed_type + "b\n\n--b--\n--b\nA\n--b\nB\n", false, "", ""},
      {"no boundary", "Content-Type: multipart/signed\n\n--\nA\n--\nB\n", false, "", ""},
      {"empty boundary", signed_type + "\"\"\n\n--\nA\n--\nB\n", false, "", ""},
      {"no body", signed_type + "b\n--b\n--b\n", false, "", ""},
      {"no marker", signed_type + "b\n\ntext\n", false, "", ""},
  };
  // The cases show that one LF or CR LF before the next marker is dropped from part one, marker
  // lines may end in blanks, and boundaries of 198 characters are accepted while 199 are refused.
  for (const Case& c : cases) {
    mail_pgp::TwoParts parts = mail_pgp::two_parts(c.message);
    EXPECT_EQ(parts.found, c.found) << c.what;
    EXPECT_EQ(parts.one, c.one) << c.what;
    EXPECT_EQ(parts.two, c.two) << c.what;
  }
}

// armored returns the first block from begin marker through the following end marker; an end
// before the begin, a missing end, lower-case markers and empty input all give an empty string.
TEST(MailPgpParts, ArmouredBlocks) {
  using mail_pgp::armored;
  const std::string_view b = mail_pgp::begin_message, e = mail_pgp::end_message;
  const std::string block = std::string(b) + "\nx\n" + std::string(e);
  EXPECT_EQ(armored("a\n" + block + "\nz\n" + std::string(e), b, e), block);
  EXPECT_EQ(armored(std::string(e) + "\n" + std::string(b) + "\nx\n", b, e), "");
  EXPECT_EQ(armored(std::string(b) + "\nx\n", b, e), "");
  EXPECT_EQ(armored("-----begin pgp message-----\n" + std::string(e), b, e), "");
  EXPECT_EQ(armored("", b, e), "");
}

// Status and decryption for messages that need no keys, and decrypting empty input with each
// unwrapping kind.
TEST(MailPgpParts, StatusWithoutCryptography) {
  expect_shown({
      {"PGP/MIME encrypted, capitals", "Content-Type: Multipart/Encrypted; boundary=x\n\n",
       "Encrypted: use PGP > Decrypt Message", "Encrypted, but its parts cannot be found"},
      {"S/MIME signed-data", "Content-Type: application/x-pkcs7-mime; smime-type=signed-data\n\n",
       "Signed inside (S/MIME): use PGP > Decrypt Message to open it", "Nothing to decrypt in this message"},
      {"S/MIME enveloped", "Content-Type: application/pkcs7-mime; name=smime.p7m\n\n",
       "Encrypted (S/MIME): use PGP > Decrypt Message", "Nothing to decrypt in this message"},
      {"signed, closing line second",
       "Content-Type: multipart/signed; boundary=b\n\n--b\nA\n--b--\n--b\nB\n",
       "Signed, but its parts cannot be found", "Nothing to decrypt in this message"},
      {"no content type", "Subject: x\n\nhello\n", "", "Nothing to decrypt in this message"},
  });
  // Each way of unwrapping gives the nothing-to-decrypt sentence for empty input.
  for (auto how : {mail_pgp::unwrapping::PGP, mail_pgp::unwrapping::SMIME_ENVELOPED, mail_pgp::unwrapping::SMIME_SIGNED})
    EXPECT_EQ(mail_pgp::run_decrypt("", true, how), "Nothing to decrypt in this message");
}

}  // namespace
