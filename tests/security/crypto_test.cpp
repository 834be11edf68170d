// The crypto interface against real gpg, gpgsm and openssl: data they made is
// verified and decrypted by the engine, and what the engine protects is
// checked back with them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "security/gpg_home.h"
#include "security/gpg_shim.h"
#include "security/world_test.h"

namespace {

using security_test::cert_fingerprint;
using security_test::GpgHome;
using security_test::HostRun;
using security_test::run;
using security_test::ShortDir;
using security_test::SmimeCa;
using security_test::SmimeIdentity;
using security_test::status_value;
using security_test::write_text;
using test_support::read_file;

// A name and address that several keys and certificates below claim, none of which the user has
// certified or trusted under that name.
const std::string kManager = "The Manager <manager@bigcorporation.de>";
// The payload signed and encrypted throughout, with CRLF line ends. Its header and blank line take
// 17 bytes, so index 20, used below, falls in the body.
const std::string kData = "Subject: test\r\n\r\nThe quick brown fox jumps over the lazy dog.\r\n";

// Writes 'x' unless the byte is already 'x', in which case it writes 'y', so the result differs
// from the input at that index.
std::string with_byte_changed(std::string text, std::size_t at) {
  text[at] = text[at] == 'x' ? 'y' : 'x';
  return text;
}

// The keys, signatures and certificates the Crypto tests share, filled in by build.
struct World {
  GpgHome outside{false};  // keys whose secret parts the engine never sees
  // The user's keyring, against which the engine judges signatures: Uma, whose key exists only in
  // outside, reads as an unknown key.
  GpgHome home{true};
  // Scratch directory for the data file, the openssl output files and the first CA's files.
  ShortDir work;
  // Mallory claims Alice's address and is listed before her own key.
  std::string mallory, olive, oscar, uma, alice, eve, rita;
  // Detached armoured signatures over kData, each made while it could still be good: Eve's within
  // her one valid day, Rita's before her revocation.
  std::string uma_sig, eve_sig, rita_sig;
  std::unique_ptr<SmimeCa> ca;
  SmimeIdentity sam, stranger;
  // The fingerprints that the S/MIME sentences put in parentheses.
  std::string sam_fpr, stranger_fpr;
  // Keys of others as the user holds them: certified by the user, owned by
  // someone the user trusts ultimately or fully, expired; Mallory's is none.
  std::string carl, tom, fred, otto;
  // Detached signatures over kData made in outside by the keys of the line above.
  std::string mallory_sig, carl_sig, tom_sig, fred_sig, otto_sig;
  // Certificates whose chain ends at no trusted root, and one expired that does.
  ShortDir elsewhere;
  // A second CA whose root home is never told to trust.
  std::unique_ptr<SmimeCa> other_ca;
  SmimeIdentity self_made, ursula, uwe, olga;
  // Keys whose ids say more than the user certified: Vera's, certified for
  // her own id, since named first as the manager; a name of a thousand
  // bytes; a name with a line break.
  std::string vera, lou, nina;
};

// The order of steps matters: Uma signs and is never imported, Eve and Otto sign within their day,
// Rita signs before she is revoked, and Vera is certified before the manager id is added to her
// key.
void build(World& w) {
  // Mallory, Olive and Oscar are made in outside and imported into home as public keys only, so
  // home can encrypt to them but never decrypt for them.
  w.mallory = w.outside.make_key("Mallory <alice@example.org>");
  w.olive = w.outside.make_key("Olive Outsider <olive@example.org>");
  w.oscar = w.outside.make_key("Oscar Outsider <oscar@example.org>");
  w.uma = w.outside.make_key("Uma Unknown <uma@example.org>");
  // Uma's key never reaches home, so her signature is checked against a key home lacks.
  w.uma_sig = w.outside.gpg({"-u", w.uma, "--armor", "--detach-sign"}, kData).out;
  for (const std::string& fpr : {w.mallory, w.olive, w.oscar}) w.home.import_key(w.outside.export_key(fpr));
  w.alice = w.home.make_key("Alice Example <alice@example.org>");
  // Eve's key is made at a faked time early in 2020 with a one-day lifetime, so it has long
  // expired, while her signature at 01:00 that day falls within it.
  w.eve = w.home.make_key("Eve Expired <eve@example.org>", "1d", {"--faked-system-time", "20200101T000000!"});
  w.eve_sig =
      w.home.gpg({"--faked-system-time", "20200101T010000", "-u", w.eve, "--armor", "--detach-sign"}, kData).out;
  w.rita = w.home.make_key("Rita Revoked <rita@example.org>");
  w.rita_sig = w.home.gpg({"-u", w.rita, "--armor", "--detach-sign"}, kData).out;
  // The revocation comes after the signature, so the signature itself was made while the key was
  // valid.
  w.home.revoke(w.rita);

  // Home trusts this CA's root. Sam's certificate goes into home with its key, so the engine can
  // sign and decrypt as Sam; Stranger's goes nowhere.
  w.ca = std::make_unique<SmimeCa>(w.work.path());
  w.sam = w.ca->issue("sam", "Sam Smime", "sam@example.org");
  w.stranger = w.ca->issue("stranger", "Stranger", "stranger@example.org");
  w.sam_fpr = cert_fingerprint(w.sam.cert);
  w.stranger_fpr = cert_fingerprint(w.stranger.cert);
  w.ca->trust_in(w.home);
  w.ca->import_with_key(w.home, w.sam);
  // The data file that openssl signs and encrypts through cms().
  write_text(w.work / "data", kData);

  w.carl = w.outside.make_key("Carl Certified <carl@example.org>");
  w.tom = w.outside.make_key("Tom Trusted <tom@example.org>");
  w.fred = w.outside.make_key("Fred Fully <fred@example.org>");
  w.otto = w.outside.make_key("Otto Old <otto@example.org>", "1d", {"--faked-system-time", "20200101T000000!"});
  // Imported as public keys. Carl is then locally certified by Alice, Tom gets ultimate and Fred
  // full owner trust, and Otto is left as he is.
  for (const std::string& fpr : {w.carl, w.tom, w.fred, w.otto}) w.home.import_key(w.outside.export_key(fpr));
  HostRun certified = w.home.gpg({"-u", w.alice, "--quick-lsign-key", w.carl});
  EXPECT_EQ(certified.status, 0) << certified.err;
  // One ownertrust line per key, as fingerprint, level and a trailing colon.
  HostRun trusted = w.home.gpg({"--import-ownertrust"}, w.tom + ":6:\n" + w.fred + ":5:\n");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  // The signing options go after any extra options passed in, such as Otto's faked time, and the
  // signature is made in outside.
  auto signed_by = [&w](const std::string& fpr, std::vector<std::string> before = {}) {
    for (const char* a : {"-u", fpr.c_str(), "--armor", "--detach-sign"}) before.emplace_back(a);
    return w.outside.gpg(before, kData).out;
  };
  w.mallory_sig = signed_by(w.mallory);
  w.carl_sig = signed_by(w.carl);
  w.tom_sig = signed_by(w.tom);
  w.fred_sig = signed_by(w.fred);
  // Otto signs within his one valid day, as Eve does.
  w.otto_sig = signed_by(w.otto, {"--faked-system-time", "20200101T010000"});

  w.other_ca = std::make_unique<SmimeCa>(w.elsewhere.path(), "Elsewhere CA");
  // Self-signed and claiming the manager's address, so its chain ends at no trusted root.
  w.self_made = SmimeCa::self_signed(w.work.path(), "manager", "The Manager", "manager@bigcorporation.de");
  w.ursula = w.other_ca->issue("ursula", "Ursula", "ursula@example.org");
  // Uwe and Olga are valid only during January 2020: Uwe's root is untrusted, Olga's is the
  // trusted first CA.
  w.uwe = w.other_ca->issue("uwe", "Uwe", "uwe@example.org", "20200101000000Z", "20200201000000Z");
  w.olga = w.ca->issue("olga", "Olga", "olga@example.org", "20200101000000Z", "20200201000000Z");

  w.vera = w.outside.make_key("Vera <vera@example.org>");
  w.home.import_key(w.outside.export_key(w.vera));
  // Alice certifies Vera while Vera's only id is her own.
  HostRun vera_certified = w.home.gpg({"-u", w.alice, "--quick-lsign-key", w.vera});
  EXPECT_EQ(vera_certified.status, 0) << vera_certified.err;
  // In outside, the manager id is then added to Vera's key and made primary; the later import
  // brings that id into home with no certification of it.
  for (std::vector<std::string> change : {std::vector<std::string>{"--quick-add-uid", w.vera, kManager},
                                          std::vector<std::string>{"--quick-set-primary-uid", w.vera, kManager}}) {
    HostRun changed = w.outside.gpg(change);
    EXPECT_EQ(changed.status, 0) << changed.err;
  }
  // Lou's id is the manager's name, a thousand blanks and a dot; Nina's puts a line break and
  // header-like text after it.
  w.lou = w.outside.make_key(kManager + std::string(1000, ' ') + ".");
  w.nina = w.outside.make_key(kManager + "\nDate: today");
  for (const std::string& fpr : {w.vera, w.lou, w.nina}) w.home.import_key(w.outside.export_key(fpr));
}

class Crypto : public security_test::WorldTest<World, build> {
 protected:
  // Every openssl call must exit with status 0; the run is returned for further checks.
  HostRun openssl(const std::vector<std::string>& args) {
    HostRun done = run("/usr/bin/openssl", args);
    EXPECT_EQ(done.status, 0) << done.err;
    return done;
  }
  // An openssl cms product of the test data, read back from its DER file.
  std::string cms(std::vector<std::string> args) {
    // Each call overwrites the same DER file, so its bytes are read back before the next call.
    std::string out = w.work / "cms.der";
    // Options first: recipient certificates end the command line.
    args.insert(args.begin(), {"cms", "-binary", "-in", w.work / "data", "-outform", "DER", "-out", out});
    openssl(args);
    return read_file(out);
  }
  // A key as the good sentences name it: its user id, then its full fingerprint in parentheses.
  std::string alice_names() { return "Alice Example <alice@example.org> (" + w.alice + ")"; }
};

// Returns exactly the n bytes that the call reports it wrote into the 1024-byte buffer.
std::string verify(bool smime, const std::string& data, const std::string& sig) {
  char buf[1024];
  auto fn = smime ? qh_smime_verify_detached : qh_pgp_verify_detached;
  int n = fn(data.data(), static_cast<int>(data.size()), sig.data(), static_cast<int>(sig.size()), buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string verify_clear(const std::string& text) {
  char buf[1024];
  int n = qh_pgp_verify_clear(text.data(), static_cast<int>(text.size()), buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

using OpenFn = int (*)(const char*, int, char**, int*, char*, int);

struct Opened {
  std::string status;
  std::optional<std::string> data;  // none when the out pointer stayed null
};

// Stale values go in, so the test sees the call overwrite them. On return, out is either null with
// length 0 or points at length bytes of data. The data is copied before out goes back through
// qh_pgp_free, which may receive null.
Opened open_with(OpenFn fn, const std::string& input) {
  char buf[1024];
  char* out = buf;  // must be reset on entry
  int length = -1;
  int n = fn(input.data(), static_cast<int>(input.size()), &out, &length, buf, sizeof buf);
  // The status is the first n bytes of buf.
  Opened opened{std::string(buf, static_cast<std::size_t>(n)), std::nullopt};
  if (out)
    opened.data = std::string(out, static_cast<std::size_t>(length));
  else
    EXPECT_EQ(length, 0);
  qh_pgp_free(out);
  return opened;
}

struct OpenCase {
  const char* what;
  std::string input, status;
  std::optional<std::string> data;
};

// Runs each case and names it on a mismatch of status or data.
void expect_opened(OpenFn fn, const std::vector<OpenCase>& cases) {
  for (const OpenCase& c : cases) {
    Opened opened = open_with(fn, c.input);
    EXPECT_EQ(opened.status, c.status) << c.what;
    EXPECT_EQ(opened.data, c.data) << c.what;
  }
}

// result is 0 on success or the error's length on refusal; has_output records whether an output
// buffer came back at all.
struct Protected {
  int result = 0;
  std::string data, micalg, error;
  bool has_output = false;
};

// The micalg buffer is kept whole, all 64 bytes, so padded() can compare both the name and the
// blanks after it.
Protected protect(int flags, const char* recipients, const char* signer, const std::string& data = kData) {
  Protected p;
  char* out = nullptr;
  int length = -1;
  char micalg[64];
  char error[1024];
  p.result = qh_pgp_protect(data.data(), static_cast<int>(data.size()), flags, recipients, signer, &out, &length,
                            micalg, sizeof micalg, error, sizeof error);
  p.micalg.assign(micalg, sizeof micalg);
  // The error text is read only when the result gives its length.
  if (p.result > 0) p.error.assign(error, static_cast<std::size_t>(p.result));
  p.has_output = out != nullptr;
  if (out) p.data.assign(out, static_cast<std::size_t>(length));
  qh_pgp_free(out);
  return p;
}

// The micalg buffer holds the name, then blanks to its end.
std::string padded(const std::string& name) { return name + std::string(64 - name.size(), ' '); }

TEST_F(Crypto, DetachedOpenPgpSignaturesGiveTheirSentences) {
  std::string alice_sig = w.home.gpg({"-u", w.alice, "--armor", "--detach-sign"}, kData).out;
  std::string damaged = alice_sig;
  // A '*' midway through the armour spoils its decoding, which gives the no-data sentence rather
  // than a bad signature.
  damaged[damaged.size() / 2] = '*';
  struct Case {
    const char* what;
    std::string data, sig, sentence;
  } cases[] = {
      {"good", kData, alice_sig, "Good signature from " + alice_names()},
      // gpg names a bad signature's key by its long key id only.
      {"one byte changed", with_byte_changed(kData, 20), alice_sig,
       "BAD SIGNATURE, claimed by Alice Example <alice@example.org> (" + w.alice.substr(24) + ")"},
      {"key not in the keyring", kData, w.uma_sig, "Unknown key " + w.uma},
      {"expired key", kData, w.eve_sig,
       "Good signature from Eve Expired <eve@example.org> (" + w.eve + "), but the key has expired"},
      {"revoked key", kData, w.rita_sig,
       "Signature from Rita Revoked <rita@example.org> (" + w.rita + "), whose KEY IS REVOKED"},
      {"damaged armour", kData, damaged, "Signature not checked: GPGME: No data"},
      {"not a signature", kData, "SGVsbG8gd29ybGQ=\r\n", "Signature not checked: GPGME: No data"},
      {"empty signature", kData, "", "Signature not checked: GPGME: No data"},
  };
  // For the bad signature, substr(24) of the 40-character fingerprint keeps its last 16
  // characters.
  for (const Case& c : cases) EXPECT_EQ(verify(false, c.data, c.sig), c.sentence) << c.what;
}

TEST_F(Crypto, ClearSignedTextGivesItsSentence) {
  std::string text = "Meet me at noon.\n";
  // The change at body+2 falls inside the signed line "Meet me at noon.", not in the armour around
  // it.
  std::string signed_text = w.home.gpg({"-u", w.alice, "--clearsign"}, text).out;
  std::size_t body = signed_text.find("Meet");
  ASSERT_NE(body, std::string::npos);
  std::string stored = w.home.gpg({"--armor", "--store"}, text).out;  // a literal packet, no signature
  struct Case {
    const char* what;
    std::string text, sentence;
  } cases[] = {
      {"good", signed_text, "Good signature from " + alice_names()},
      {"one byte changed", with_byte_changed(signed_text, body + 2),
       "BAD SIGNATURE, claimed by Alice Example <alice@example.org> (" + w.alice.substr(24) + ")"},
      {"unsigned OpenPGP data", stored, "No signature found"},
      {"plain text", text, "Signature not checked: GPGME: No data"},
  };
  // A literal packet without a signature gives "No signature found"; text holding no OpenPGP data
  // at all gives the no-data sentence.
  for (const Case& c : cases) EXPECT_EQ(verify_clear(c.text), c.sentence) << c.what;
}

TEST_F(Crypto, DetachedSmimeSignaturesNameTheCertificateAddress) {
  // Sam signs twice, once through openssl and once through gpgsm, and both must give the same
  // sentence.
  std::string by_openssl = cms({"-sign", "-signer", w.sam.cert, "-inkey", w.sam.key, "-md", "sha256"});
  std::string by_gpgsm = w.home.gpgsm({"-u", w.sam_fpr, "--detach-sign"}, kData).out;
  // Stranger's certificate reaches home only inside this signature.
  std::string carried = cms({"-sign", "-signer", w.stranger.cert, "-inkey", w.stranger.key});
  // -nocerts leaves the certificate out, so at this point it can be found nowhere.
  std::string without_cert = cms({"-sign", "-nocerts", "-signer", w.stranger.cert, "-inkey", w.stranger.key});
  struct Case {
    const char* what;
    std::string data, sig, sentence;
  } cases[] = {
      {"openssl", kData, by_openssl, "Good signature from sam@example.org (" + w.sam_fpr + ")"},
      {"gpgsm", kData, by_gpgsm, "Good signature from sam@example.org (" + w.sam_fpr + ")"},
      {"one byte changed", with_byte_changed(kData, 20), by_openssl,
       "BAD SIGNATURE, claimed by sam@example.org (" + w.sam_fpr + ")"},
      // Before the next case: gpgsm keeps the certificates that signatures carry.
      {"certificate nowhere", kData, without_cert, "Unknown key ?"},
      {"certificate carried in the signature", kData, carried,
       "Good signature from stranger@example.org (" + w.stranger_fpr + ")"},
      {"not CMS", kData, "garbage", "Signature not checked: KSBA: No CMS object"},
  };
  // An S/MIME sentence names the certificate's address and fingerprint, and "?" when no
  // certificate is found.
  for (const Case& c : cases) EXPECT_EQ(verify(true, c.data, c.sig), c.sentence) << c.what;
}

// A good signature says what it does not vouch for: a key nobody the user
// trusts has certified, a certificate whose chain ends at no trusted root,
// and (whatever the chain) an expired certificate.
TEST_F(Crypto, GoodSignaturesSayWhatTheyDoNotVouchFor) {
  // The good sentence; each caveat is appended after it, an expiry before the lack of
  // certification or trust.
  auto named = [](const std::string& uid, const std::string& fpr) { return "Good signature from " + uid + " (" + fpr + ")"; };
  // Signed through openssl with the identity's certificate file and key file.
  auto smime_sig = [this](const SmimeIdentity& id) { return cms({"-sign", "-signer", id.cert, "-inkey", id.key}); };
  const std::string not_certified = ", but the key is not certified", not_trusted = ", but the certificate is not trusted";
  const std::string expired = ", but the key has expired";
  struct Case {
    const char* what;
    bool smime;
    std::string sig, sentence;
  } cases[] = {
      {"OpenPGP, own key", false, w.home.gpg({"-u", w.alice, "--armor", "--detach-sign"}, kData).out,
       named("Alice Example <alice@example.org>", w.alice)},
      {"OpenPGP, certified by the user", false, w.carl_sig, named("Carl Certified <carl@example.org>", w.carl)},
      {"OpenPGP, owner trusted ultimately", false, w.tom_sig, named("Tom Trusted <tom@example.org>", w.tom)},
      {"OpenPGP, a copy of the user's address", false, w.mallory_sig,
       named("Mallory <alice@example.org>", w.mallory) + not_certified},
      // Trusting an owner fully vouches for the keys they certify, not for their own.
      {"OpenPGP, owner trusted fully", false, w.fred_sig, named("Fred Fully <fred@example.org>", w.fred) + not_certified},
      {"OpenPGP, expired and not certified", false, w.otto_sig,
       named("Otto Old <otto@example.org>", w.otto) + expired + not_certified},
      {"S/MIME, trusted chain", true, smime_sig(w.sam), named("sam@example.org", w.sam_fpr)},
      {"S/MIME, self-signed", true, smime_sig(w.self_made),
       named("manager@bigcorporation.de", cert_fingerprint(w.self_made.cert)) + not_trusted},
      {"S/MIME, root not trusted", true, smime_sig(w.ursula),
       named("ursula@example.org", cert_fingerprint(w.ursula.cert)) + not_trusted},
      {"S/MIME, expired, root not trusted", true, smime_sig(w.uwe),
       named("uwe@example.org", cert_fingerprint(w.uwe.cert)) + expired + not_trusted},
      {"S/MIME, expired, trusted chain", true, smime_sig(w.olga),
       named("olga@example.org", cert_fingerprint(w.olga.cert)) + expired},
  };
  // All cases verify kData, so only the signer's standing changes the sentence.
  for (const Case& c : cases) EXPECT_EQ(verify(c.smime, kData, c.sig), c.sentence) << c.what;

  // gpgsm kept those certificates; none whose chain ends at no trusted root
  // is encrypted to, named by address or by fingerprint.
  for (const SmimeIdentity* id : {&w.self_made, &w.ursula}) {
    std::string fpr = cert_fingerprint(id->cert);
    // The certificate must sit in home's gpgsm store, or the refusal below would show nothing.
    ASSERT_NE(w.home.gpgsm({"--with-colons", "--list-keys", fpr}).out.find(fpr), std::string::npos) << "gpgsm kept no certificate";
    std::string address = id == &w.self_made ? "manager@bigcorporation.de" : "ursula@example.org";
    for (const std::string& who : {address, fpr}) {
      // Each identity is tried by address and by fingerprint as a one-line recipient list; both
      // are refused and nothing is written.
      Protected p = protect(gpg_shim::kEncrypt | gpg_shim::kSmime, (who + "\n").c_str(), nullptr);
      EXPECT_EQ(p.error, "No usable key for " + who + ": not sent in clear");
      EXPECT_FALSE(p.has_output);
    }
  }
}

// The ids of a key are its maker's words: a certification covers only the
// ids it was made for, and no id, however long or however broken into
// lines, keeps the sentence from saying what the signature does not vouch for.
TEST_F(Crypto, AKeysOwnWordsCannotHideWhatASignatureDoesNotVouchFor) {
  // Signs in outside and checks through gpg_shim::verify_detached, which takes the sender's
  // address as well.
  auto verify_from = [this](const std::string& fpr, const std::string& sender) {
    std::string sig = w.outside.gpg({"-u", fpr, "--armor", "--detach-sign"}, kData).out;
    char buf[1024];
    int n = gpg_shim::verify_detached(false, kData.data(), static_cast<int>(kData.size()), sig.data(),
                                      static_cast<int>(sig.size()), sender, buf, sizeof buf);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  const std::string not_certified = ", but the key is not certified";
  const std::string vera_named = "Good signature from " + kManager + " (" + w.vera + ")";
  // Both senders get the caveat: the primary id is now the manager's, and Alice's certification
  // covered only Vera's own id.
  EXPECT_EQ(verify_from(w.vera, "manager@bigcorporation.de"), vera_named + not_certified);
  EXPECT_EQ(verify_from(w.vera, "vera@example.org"), vera_named + not_certified);
  // Whatever follows kManager in the id, the sentence still ends with the fingerprint and the
  // caveat, and stays on one line.
  for (const std::string& fpr : {w.lou, w.nina}) {
    std::string sentence = verify_from(fpr, "manager@bigcorporation.de");
    EXPECT_TRUE(sentence.starts_with("Good signature from " + kManager)) << sentence;
    EXPECT_TRUE(sentence.ends_with(" (" + fpr + ")" + not_certified)) << sentence;
    EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;
  }
}

TEST_F(Crypto, OpaqueSmimeSignedDataIsOpened) {
  // -nodetach puts the content inside the signed data, so opening it yields both a sentence and
  // kData.
  std::string opaque = cms({"-sign", "-nodetach", "-signer", w.sam.cert, "-inkey", w.sam.key});
  Opened good = open_with(qh_smime_open_signed, opaque);
  EXPECT_EQ(good.status, "Good signature from sam@example.org (" + w.sam_fpr + ")");
  EXPECT_EQ(good.data, kData);

  std::string changed = opaque;
  // The content stands in the DER as plain bytes, so the text can be found and changed in place.
  std::size_t at = changed.find("quick");
  ASSERT_NE(at, std::string::npos);
  changed[at] = 'Q';
  Opened bad = open_with(qh_smime_open_signed, changed);
  EXPECT_EQ(bad.status, "BAD SIGNATURE, claimed by sam@example.org (" + w.sam_fpr + ")");
  // A bad signature still hands the content out, as changed.
  ASSERT_TRUE(bad.data);
  EXPECT_NE(bad.data->find("The Quick"), std::string::npos);

  // Half of the DER cannot be read: the status is a not-checked sentence and no data comes back.
  Opened broken = open_with(qh_smime_open_signed, opaque.substr(0, opaque.size() / 2));
  EXPECT_EQ(broken.status.rfind("Signature not checked: ", 0), 0u) << broken.status;
  EXPECT_FALSE(broken.data);
}

TEST_F(Crypto, OpenPgpDecryption) {
  // Made in home, where Alice's secret part is.
  std::string to_alice = w.home.gpg({"--armor", "-e", "-r", w.alice}, kData).out;
  std::string signed_to_alice = w.home.gpg({"--armor", "-e", "-s", "-u", w.alice, "-r", w.alice}, kData).out;
  // Olive and Oscar are public-only in home; the always trust model lets gpg encrypt to their
  // uncertified keys.
  std::string to_others =
      w.home.gpg({"--trust-model", "always", "--armor", "-e", "-r", w.olive, "-r", w.oscar}, kData).out;
  // Their encryption subkey ids, which the refusal names.
  std::string olive_sub = w.home.encryption_key_id(w.olive), oscar_sub = w.home.encryption_key_id(w.oscar);
  // The newline that ends the first body line after the armour's blank line; flipping the byte 10
  // past it changes the second body line.
  std::size_t line = to_alice.find('\n', to_alice.find("\n\n") + 2);
  std::string corrupted = to_alice;
  corrupted[line + 10] = corrupted[line + 10] == 'A' ? 'B' : 'A';
  expect_opened(qh_pgp_decrypt,
                {
                    {"to the user", to_alice, "Decrypted, not signed", kData},
                    {"signed too", signed_to_alice, "Decrypted. Good signature from " + alice_names(), kData},
                    {"damaged armour", to_alice.substr(0, 60) + "*" + to_alice.substr(61),
                     "Not decrypted: GPGME: No data", std::nullopt},
                    {"empty", "", "Not decrypted: GPGME: No data", std::nullopt},
                });
  // gpg names the recipients in an order of its own.
  Opened absent = open_with(qh_pgp_decrypt, to_others);
  std::string prefix = "Not decrypted, no secret key: GPGME: No secret key (encrypted to ";
  EXPECT_TRUE(absent.status == prefix + olive_sub + ", " + oscar_sub + ")" ||
              absent.status == prefix + oscar_sub + ", " + olive_sub + ")")
      << absent.status;
  EXPECT_FALSE(absent.data);

  Opened garbled = open_with(qh_pgp_decrypt, corrupted);
  EXPECT_EQ(garbled.status.rfind("Not decrypted: ", 0), 0u) << garbled.status;
  EXPECT_FALSE(garbled.data);
}

// A small compressed message must not expand without end in memory.
TEST_F(Crypto, DecryptedOutputStopsAtItsLimit) {
  struct Case {
    const char* what;
    std::size_t plain_size;
    bool opened;
  } cases[] = {
      {"exactly the limit", gpg_shim::kMaxOutput, true},
      {"one byte more", gpg_shim::kMaxOutput + 1, false},
      {"far more", 4 * gpg_shim::kMaxOutput, false},
  };
  // The refusal reads like any decryption error and names Alice's encryption subkey.
  const std::string refused =
      "Not decrypted: GPGME: File too large (encrypted to " + w.home.encryption_key_id(w.alice) + ")";
  for (const Case& c : cases) {
    std::string armour =
        w.home.gpg({"--armor", "--compress-algo", "zlib", "-z", "9", "-e", "-r", w.alice}, std::string(c.plain_size, 'z'))
            .out;
    // Compression makes the armour smaller than 1% of the plain size, so the limit is reached by
    // growth during decryption, not by the input.
    ASSERT_LT(armour.size(), c.plain_size / 100) << c.what;
    Opened opened = open_with(qh_pgp_decrypt, armour);
    // Exactly kMaxOutput bytes come out whole; one byte more is refused with no data.
    if (c.opened) {
      EXPECT_EQ(opened.status, "Decrypted, not signed") << c.what;
      EXPECT_EQ(opened.data ? opened.data->size() : 0u, c.plain_size) << c.what;
    } else {
      EXPECT_EQ(opened.status, refused) << c.what;
      EXPECT_FALSE(opened.data) << c.what;
    }
  }
}

TEST_F(Crypto, SmimeDecryption) {
  // openssl encrypts to Sam's certificate file, gpgsm to his fingerprint in home.
  std::string by_openssl = cms({"-encrypt", "-aes256", w.sam.cert});
  std::string by_gpgsm = w.home.gpgsm({"--encrypt", "-r", w.sam_fpr}, kData).out;
  // Stranger's key is nowhere in home.
  std::string to_stranger = cms({"-encrypt", "-aes256", w.stranger.cert});
  expect_opened(qh_smime_decrypt,
                {
                    {"openssl", by_openssl, "Decrypted, not signed", kData},
                    {"gpgsm", by_gpgsm, "Decrypted, not signed", kData},
                    // CMS names no key ids.
                    {"to an absent certificate", to_stranger, "Not decrypted: GpgSM: No secret key", std::nullopt},
                    {"not CMS", "garbage", "Not decrypted: KSBA: No CMS object", std::nullopt},
                });
}

TEST_F(Crypto, OpenPgpSignatureVerifiesWithGpg) {
  // kSign with an empty recipient list gives a detached armoured signature as Alice.
  Protected p = protect(gpg_shim::kSign, "", "alice@example.org");
  ASSERT_EQ(p.result, 0) << p.error;
  EXPECT_EQ(p.micalg, padded("pgp-sha256"));
  EXPECT_NE(p.data.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
  write_text(w.work / "sig.asc", p.data);
  // gpg checks the signature against the data file and writes its status lines to stdout.
  HostRun checked = w.home.gpg({"--status-fd", "1", "--verify", w.work / "sig.asc", w.work / "data"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  std::string valid = status_value(checked.out, "VALIDSIG");
  // The VALIDSIG value must begin with Alice's fingerprint.
  EXPECT_EQ(valid.rfind(w.alice, 0), 0u) << checked.out;
  // Fields of VALIDSIG: the eighth is the hash algorithm, 8 for SHA-256.
  std::vector<std::string> fields;
  // Splits on single blanks; start <= size also keeps an empty field after a trailing blank.
  for (std::size_t start = 0, end; start <= valid.size(); start = end + 1) {
    end = valid.find(' ', start);
    if (end == std::string::npos) end = valid.size();
    fields.push_back(valid.substr(start, end - start));
  }
  ASSERT_GT(fields.size(), 7u);
  EXPECT_EQ(fields[7], "8");
}

TEST_F(Crypto, OpenPgpEncryptionDecryptsWithGpg) {
  std::string alice_sub = w.home.encryption_key_id(w.alice);
  std::string mallory_sub = w.home.encryption_key_id(w.mallory);
  // Encryption alone, with a signature and with kSecretRequired: each must decrypt with gpg to
  // kData.
  for (int flags :
       {gpg_shim::kEncrypt, gpg_shim::kEncrypt | gpg_shim::kSign, gpg_shim::kEncrypt | gpg_shim::kSecretRequired}) {
    Protected p = protect(flags, "alice@example.org\n", "alice@example.org");
    ASSERT_EQ(p.result, 0) << p.error;
    // micalg stays blank for encrypted output, signed or not.
    EXPECT_EQ(p.micalg, padded("")) << flags;
    EXPECT_NE(p.data.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
    HostRun opened = w.home.gpg({"--status-fd", "2", "--decrypt"}, p.data);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, kData);
    // Of the two keys with Alice's address, the one with its secret part at hand.
    EXPECT_NE(opened.err.find("ENC_TO " + alice_sub), std::string::npos) << opened.err;
    EXPECT_EQ(opened.err.find("ENC_TO " + mallory_sub), std::string::npos) << opened.err;
    bool signed_too = (flags & gpg_shim::kSign) != 0;
    // A VALIDSIG starting with Alice's fingerprint appears exactly when kSign was set.
    EXPECT_EQ(status_value(opened.err, "VALIDSIG").rfind(w.alice, 0) == 0, signed_too) << opened.err;
  }
}

TEST_F(Crypto, EncryptionToAFingerprint) {
  // Olive's fingerprint as the only recipient, with no signer.
  Protected p = protect(gpg_shim::kEncrypt, (w.olive + "\n").c_str(), nullptr);
  ASSERT_EQ(p.result, 0) << p.error;
  // Home holds only Olive's public part, so the engine cannot open what it wrote, while outside
  // can.
  Opened opened = open_with(qh_pgp_decrypt, p.data);
  EXPECT_EQ(opened.status, "Not decrypted, no secret key: GPGME: No secret key (encrypted to " +
                               w.home.encryption_key_id(w.olive) + ")");
  HostRun theirs = w.outside.gpg({"--decrypt"}, p.data);
  EXPECT_EQ(theirs.out, kData) << theirs.err;
}

// How often `needle` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Counts matches that do not overlap, moving past each one found.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST_F(Crypto, HiddenRecipientsAreNotNamed) {
  const std::string wildcard = "keyid 0000000000000000";
  // Olive hidden; Alice hidden as well, but she is named anyway and gets no second packet.
  std::string recipients = "alice@example.org\n--hidden\n" + w.olive + "\nalice@example.org\n";
  for (int flags : {gpg_shim::kEncrypt, gpg_shim::kEncrypt | gpg_shim::kSign}) {
    Protected p = protect(flags, recipients.c_str(), "alice@example.org");
    ASSERT_EQ(p.result, 0) << p.error;
    HostRun packets = w.home.gpg({"--list-packets"}, p.data);
    // Two packets for the four recipient lines: Olive's hidden one and Alice's once.
    EXPECT_EQ(occurrences(packets.out, ":pubkey enc packet:"), 2u) << packets.out;
    EXPECT_EQ(occurrences(packets.out, wildcard), 1u) << packets.out;
    EXPECT_EQ(occurrences(packets.out, "keyid " + w.home.encryption_key_id(w.alice)), 1u) << packets.out;
    // Olive's subkey id appears nowhere in the listing, yet both the engine and outside decrypt.
    EXPECT_EQ(packets.out.find(w.home.encryption_key_id(w.olive)), std::string::npos) << packets.out;
    EXPECT_EQ(open_with(qh_pgp_decrypt, p.data).data, kData) << flags;
    HostRun theirs = w.outside.gpg({"--decrypt"}, p.data);
    EXPECT_EQ(theirs.out, kData) << theirs.err;
  }
}

TEST_F(Crypto, SmimeSignatureVerifiesWithOpenssl) {
  // S/MIME signing as Sam; for CMS the micalg is written sha-256.
  Protected p = protect(gpg_shim::kSign | gpg_shim::kSmime, "", "sam@example.org");
  ASSERT_EQ(p.result, 0) << p.error;
  EXPECT_EQ(p.micalg, padded("sha-256"));
  write_text(w.work / "sig.der", p.data);
  // openssl checks the DER signature against the data file, with the test CA as its only trusted
  // root.
  HostRun checked = openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", w.work / "sig.der", "-content",
                             w.work / "data", "-CAfile", w.ca->cert(), "-purpose", "any", "-out", w.work / "content"});
  EXPECT_NE(checked.err.find("Verification successful"), std::string::npos) << checked.err;
  HostRun printed = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", w.work / "sig.der"});
  // The printed structure must name sha256 as the digest.
  EXPECT_NE(printed.out.find("algorithm: sha256"), std::string::npos);
  EXPECT_EQ(verify(true, kData, p.data), "Good signature from sam@example.org (" + w.sam_fpr + ")");
}

TEST_F(Crypto, SmimeEncryptionDecryptsWithOpenssl) {
  // S/MIME encryption to Sam by address; openssl decrypts with his key file.
  Protected p = protect(gpg_shim::kEncrypt | gpg_shim::kSmime, "sam@example.org\n", nullptr);
  ASSERT_EQ(p.result, 0) << p.error;
  EXPECT_EQ(p.micalg, padded(""));
  write_text(w.work / "enc.der", p.data);
  openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", w.work / "enc.der", "-recip", w.sam.cert, "-inkey",
           w.sam.key, "-out", w.work / "plain"});
  EXPECT_EQ(read_file(w.work / "plain"), kData);
}

TEST_F(Crypto, RefusedProtectionWritesNothing) {
  const int sign = gpg_shim::kSign, encrypt = gpg_shim::kEncrypt, secret = gpg_shim::kSecretRequired;
  std::string rita_line = w.rita + "\n";
  struct Case {
    int flags;
    const char* recipients;
    const char* signer;
    std::string error;
  } cases[] = {
      {sign, "", "nobody@example.org", "No secret key to sign as nobody@example.org"},
      {sign, "", "olive@example.org", "No secret key to sign as olive@example.org"},
      {sign, "", "eve@example.org", "No secret key to sign as eve@example.org"},
      {sign, nullptr, nullptr, "No secret key to sign as "},
      {encrypt, "alice@example.org\n\nnobody@example.org\n", "",
       "No usable key for nobody@example.org: not sent in clear"},
      {encrypt | sign, "eve@example.org\n", "alice@example.org",
       "No usable key for eve@example.org: not sent in clear"},
      {encrypt, "rita@example.org\n", nullptr, "No usable key for rita@example.org: not sent in clear"},
      {encrypt, rita_line.c_str(), nullptr, "No usable key for " + w.rita + ": not sent in clear"},
      {encrypt | secret, "olive@example.org\n", nullptr,
       "No key of olive@example.org with its secret part in the keyring: not written"},
      // No recipient at all must not fall back to a passphrase.
      {encrypt, "\n\n", nullptr, "Not protected: GPGME: Invalid value"},
      {encrypt, nullptr, nullptr, "Not protected: GPGME: Invalid value"},
      // CMS signs and encrypts in two steps, never in one.
      {encrypt | sign | gpg_shim::kSmime, "sam@example.org\n", "sam@example.org",
       "Not protected: GPGME: Not implemented"},
      // CMS names every recipient: a hidden one cannot be had.
      {encrypt | gpg_shim::kSmime, "sam@example.org\n--hidden\nsam@example.org\n", nullptr,
       std::string(gpg_shim::kSmimeHidden)},
  };
  // On every refusal the result is the error's length, no output comes back and micalg stays
  // blank. A blank line in the recipient list is skipped, so nobody is named. Eve's expired key
  // can neither sign nor be encrypted to. Rita is refused by address and by fingerprint. Olive has
  // a key but no secret part, which kSecretRequired refuses.
  for (const Case& c : cases) {
    Protected p = protect(c.flags, c.recipients, c.signer);
    EXPECT_EQ(p.error, c.error) << c.flags;
    EXPECT_EQ(p.result, static_cast<int>(c.error.size()));
    EXPECT_FALSE(p.has_output);
    EXPECT_EQ(p.micalg, padded(""));
  }
}

TEST_F(Crypto, SmallBuffersAreCutButFailureStaysFailure) {
  char* out = nullptr;
  int length = 0;
  char micalg[4];
  char error[16] = {};
  const char* nobody = "nobody@example.org";
  struct Case {
    char* buf;
    int cap, result;
  } cases[] = {{error, 10, 10}, {error, 0, -1}, {error, -5, -1}, {nullptr, 16, -1}};
  for (const Case& c : cases) {
    // The '#' fill shows every byte the call leaves untouched.
    std::fill(std::begin(error), std::end(error), '#');
    int r = qh_pgp_protect(kData.data(), static_cast<int>(kData.size()), gpg_shim::kEncrypt, nobody, nullptr, &out,
                           &length, micalg, sizeof micalg, c.buf, c.cap);
    EXPECT_EQ(r, c.result) << c.cap;
    EXPECT_EQ(out, nullptr);
    // With capacity 10 exactly "No usable " is written and the result is 10; with no room the
    // result is -1 and nothing is written, so a failure is never reported as 0.
    EXPECT_EQ(std::string(error, 16), c.result > 0 ? "No usable ######" : std::string(16, '#')) << c.cap;
  }
  // A micalg buffer too small for the name gets its first bytes.
  EXPECT_EQ(qh_pgp_protect(kData.data(), static_cast<int>(kData.size()), gpg_shim::kSign, nullptr, "alice@example.org",
                           &out, &length, micalg, sizeof micalg, error, sizeof error),
            0);
  // The 4-byte micalg buffer holds the first four bytes of "pgp-sha256".
  EXPECT_EQ(std::string(micalg, sizeof micalg), "pgp-");
  qh_pgp_free(out);

  std::string sig = w.home.gpg({"-u", w.alice, "--armor", "--detach-sign"}, kData).out;
  char status[32];
  // Capacity 10 writes "Good signa" and returns 10; capacity 0 or -1 writes nothing and returns 0.
  for (int cap : {10, 0, -1}) {
    std::fill(std::begin(status), std::end(status), '#');
    int n = qh_pgp_verify_detached(kData.data(), static_cast<int>(kData.size()), sig.data(),
                                   static_cast<int>(sig.size()), status, cap);
    EXPECT_EQ(n, cap > 0 ? cap : 0);
    EXPECT_EQ(std::string(status, 11), cap > 0 ? "Good signa#" : std::string(11, '#'));
  }
}

TEST_F(Crypto, BadArgumentsAreAnsweredNotCrashedOn) {
  char status[256];
  auto text = [&](int n) { return std::string(status, static_cast<std::size_t>(n)); };
  // Null data with a positive length, or a negative signature length, is an invalid value.
  EXPECT_EQ(text(qh_pgp_verify_detached(nullptr, 5, "x", 1, status, sizeof status)),
            "Signature not checked: GPGME: Invalid value");
  EXPECT_EQ(text(qh_smime_verify_detached("x", 1, "x", -1, status, sizeof status)),
            "Signature not checked: GPGME: Invalid value");
  // Null text with zero length counts as no data.
  EXPECT_EQ(text(qh_pgp_verify_clear(nullptr, 0, status, sizeof status)), "Signature not checked: GPGME: No data");
  char* out = status;
  int length = 7;
  // Even with a bad length, out and length are cleared from their stale values.
  EXPECT_EQ(text(qh_pgp_decrypt("x", -1, &out, &length, status, sizeof status)), "Not decrypted: GPGME: Invalid value");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0);
  // With all pointers null the call writes no status and returns 0.
  EXPECT_EQ(qh_smime_open_signed(nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
  // Null data and null output pointers still give a positive error length.
  EXPECT_GT(qh_pgp_protect(nullptr, 3, gpg_shim::kSign, nullptr, "alice@example.org", nullptr, nullptr, nullptr, 0,
                           status, sizeof status),
            0);
  qh_pgp_free(nullptr);
}

TEST_F(Crypto, CallsFromSeveralThreadsAgree) {
  std::string sig = w.home.gpg({"-u", w.alice, "--armor", "--detach-sign"}, kData).out;
  std::string to_alice = w.home.gpg({"--armor", "-e", "-r", w.alice}, kData).out;
  constexpr int kThreads = 4;
  // Each thread writes only its own element, so the vectors need no lock.
  std::vector<std::string> sentences(kThreads), plain(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      sentences[i] = verify(false, kData, sig);
      // value_or("") turns a missing output into a mismatch rather than a crash.
      plain[i] = open_with(qh_pgp_decrypt, to_alice).data.value_or("");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sentences[i], "Good signature from " + alice_names());
    EXPECT_EQ(plain[i], kData);
  }
}

TEST(CryptoText, MicalgNames) {
  struct Case {
    const char* hash;
    bool cms;
    const char* micalg;
  } cases[] = {
      {"SHA256", false, "pgp-sha256"}, {"SHA256", true, "sha-256"},       {"SHA1", true, "sha-1"},
      {"SHA512", true, "sha-512"},     {"SHA512", false, "pgp-sha512"},   {nullptr, false, "pgp-sha256"},
      {nullptr, true, "sha-256"},      {"RIPEMD160", true, "ripemd-160"},
  };
  // OpenPGP names are "pgp-" and the hash in lower case; CMS names put a hyphen before the digits,
  // as SHA512 gives sha-512 and RIPEMD160 gives ripemd-160. A null hash gives the SHA-256 form of
  // either.
  for (const Case& c : cases) EXPECT_EQ(gpg_shim::micalg(c.hash, c.cms), c.micalg) << (c.hash ? c.hash : "null");
}

TEST(CryptoText, AddressForms) {
  // bare strips the angle brackets only when both stand, so "<" stays and "<>" gives the empty
  // text; null gives the empty text too.
  EXPECT_EQ(gpg_shim::bare("<sam@example.org>"), "sam@example.org");
  EXPECT_EQ(gpg_shim::bare("sam@example.org"), "sam@example.org");
  EXPECT_EQ(gpg_shim::bare("<>"), "");
  EXPECT_EQ(gpg_shim::bare("<"), "<");
  EXPECT_EQ(gpg_shim::bare(nullptr), "");
  // same_address compares without regard to ASCII case.
  EXPECT_TRUE(gpg_shim::same_address("Alice@Example.ORG", "alice@example.org"));
  EXPECT_FALSE(gpg_shim::same_address("alice@example.org", "alice@example.or"));
  // Only ASCII letters fold.
  EXPECT_FALSE(gpg_shim::same_address("\xC3\x89@x", "\xC3\xA9@x"));
}

}  // namespace
