// The host's key functions against a real GnuPG home made by gpg and gpgsm.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quillheron/pgp.h"
#include "security/gpg_home.h"
#include "security/world_test.h"

namespace {

using security_test::cert_fingerprint;
using security_test::GpgHome;
using security_test::HostRun;
using security_test::run;
using security_test::ShortDir;
using security_test::SmimeCa;
using security_test::SmimeIdentity;

// Looks up a key by exact fingerprint and returns a copy, or nullopt when the list lacks it.
std::optional<PgpKey> listed(const std::vector<PgpKey>& keys, const std::string& fingerprint) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const PgpKey& k) { return k.fingerprint == fingerprint; });
  if (it == keys.end()) return std::nullopt;
  return *it;
}

// pgp_keys must leave its error string alone on success, so the "untouched" seed is checked after
// every listing.
std::vector<PgpKey> keys_now() {
  std::string error = "untouched";
  std::vector<PgpKey> keys = pgp_keys(&error);
  EXPECT_EQ(error, "untouched");
  return keys;
}

// The certificate's last day as openssl gives it, "YYYY-MM-DD".
std::string cert_end(const std::string& cert) {
  // openssl prints the end date as notAfter= followed by the date. The ten characters after '='
  // are the YYYY-MM-DD part, and the result is empty when no '=' appears.
  std::string text = run("/usr/bin/openssl", {"x509", "-in", cert, "-noout", "-enddate", "-dateopt", "iso_8601"}).out;
  std::size_t at = text.find('=');
  return at == std::string::npos ? "" : text.substr(at + 1, 10);
}

// Compares every field of PgpKey, tagging each failure with the expected fingerprint so a failing
// key can be identified.
void expect_key(const PgpKey& key, const PgpKey& expected) {
  EXPECT_EQ(key.name, expected.name) << expected.fingerprint;
  EXPECT_EQ(key.email, expected.email) << expected.fingerprint;
  EXPECT_EQ(key.fingerprint, expected.fingerprint);
  EXPECT_EQ(key.trust, expected.trust) << expected.fingerprint;
  EXPECT_EQ(key.expires, expected.expires) << expected.fingerprint;
  EXPECT_EQ(key.secret, expected.secret) << expected.fingerprint;
  EXPECT_EQ(key.smime, expected.smime) << expected.fingerprint;
}

TEST(KeyList, OneKeyPairThenOneCertificateWithoutItsKey) {
  ShortDir work;
  SmimeCa ca(work.path());
  SmimeIdentity sam = ca.issue("sam", "Sam Smime", "sam@example.org");
  GpgHome home(true);
  std::string alice = home.make_key("Alice Example <alice@example.org>");
  HostRun imported = home.gpgsm({"--import", sam.cert});
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::vector<PgpKey> keys = keys_now();
  ASSERT_EQ(keys.size(), 2u);
  // Fields in order: name, email, fingerprint, trust, expires, secret, smime. Alice's own new key
  // has ultimate trust, no expiry and its secret, and is listed before the certificate.
  expect_key(keys[0], {"Alice Example", "alice@example.org", alice, "ultimate", "", true, false});
  // A certificate imported without its key shows the subject DN as its name, unknown trust, the
  // certificate's end date and no secret.
  expect_key(keys[1], {"O=QuillHeron,CN=Sam Smime", "sam@example.org", cert_fingerprint(sam.cert), "unknown",
                       cert_end(sam.cert), false, true});
}

// Keys made in outside are imported into home as public keys only. ian is kept out of home so the
// import test can bring it in.
struct World {
  GpgHome outside{false};
  GpgHome home{true};
  ShortDir work;
  std::string alice, olive, oscar, uma, eve, rita, dated, ian, zed;
  std::unique_ptr<SmimeCa> ca;
  SmimeIdentity sam, stranger;
};

void build(World& w) {
  w.olive = w.outside.make_key("Olive Outsider <olive@example.org>");
  w.oscar = w.outside.make_key("Oscar Outsider <oscar@example.org>");
  w.uma = w.outside.make_key("Uma Unknown <uma@example.org>");
  w.ian = w.outside.make_key("Ian Import <ian@example.org>");
  w.zed = w.outside.make_key("Zed Zapped <zed@example.org>");
  // Olive vouches for Oscar; Alice will trust Olive's word only marginally.
  w.outside.gpg({"-u", w.olive, "--quick-sign-key", w.oscar});
  // Only the public parts of these four keys reach home, so each is listed with secret false.
  for (const std::string& fpr : {w.olive, w.oscar, w.uma, w.zed}) w.home.import_key(w.outside.export_key(fpr));
  w.alice = w.home.make_key("Alice Example <alice@example.org>");
  // Alice's local signature makes Olive's key valid, shown as full trust. The ownertrust entry on
  // the next line then counts Olive's signature on Oscar's key, which shows Oscar as marginal.
  w.home.gpg({"--quick-lsign-key", w.olive});
  w.home.gpg({"--import-ownertrust"}, w.olive + ":4:\n");
  // Recomputes validity now that the signatures and ownertrust are in place, so the listing shows
  // the derived trust.
  w.home.gpg({"--check-trustdb"});
  // Made at a faked 2020-01-01 with a one-day lifetime, so the key expired at 2020-01-02, the date
  // the test expects.
  w.eve = w.home.make_key("Eve Expired <eve@example.org>", "1d", {"--faked-system-time", "20200101T000000!"});
  w.rita = w.home.make_key("Rita Revoked <rita@example.org>");
  w.home.revoke(w.rita);
  w.dated = w.home.make_key("Dora Dated <dora@example.org>", "2030-06-15");

  w.ca = std::make_unique<SmimeCa>(w.work.path());
  w.sam = w.ca->issue("sam", "Sam Smime", "sam@example.org");
  w.stranger = w.ca->issue("stranger", "Stranger", "stranger@example.org");
  w.ca->trust_in(w.home);
  // The CA is trusted in home and Sam's certificate is imported with its private key, so Sam is
  // listed with secret true. Stranger's certificate is not imported here but by the tests that
  // need it.
  w.ca->import_with_key(w.home, w.sam);
}

using Keys = security_test::WorldTest<World, build>;

TEST_F(Keys, TrustAndExpiryOfEachKey) {
  std::vector<PgpKey> keys = keys_now();
  struct Case {
    std::string fingerprint, trust, expires;
    bool secret;
  } cases[] = {
      {w.alice, "ultimate", "", true},           {w.olive, "full", "", false},
      {w.oscar, "marginal", "", false},          {w.uma, "unknown", "", false},
      {w.eve, "expired", "2020-01-02", true},    {w.rita, "revoked", "", true},
      {w.dated, "ultimate", "2030-06-15", true},
  };
  for (const Case& c : cases) {
    std::optional<PgpKey> key = listed(keys, c.fingerprint);
    ASSERT_TRUE(key) << c.fingerprint;
    EXPECT_EQ(key->trust, c.trust) << key->name;
    EXPECT_EQ(key->expires, c.expires) << key->name;
    EXPECT_EQ(key->secret, c.secret) << key->name;
    EXPECT_FALSE(key->smime) << key->name;
  }
  std::optional<PgpKey> sam = listed(keys, cert_fingerprint(w.sam.cert));
  ASSERT_TRUE(sam);
  expect_key(*sam, {"O=QuillHeron,CN=Sam Smime", "sam@example.org", sam->fingerprint, "unknown", cert_end(w.sam.cert),
                    true, true});
  // OpenPGP keys come first, then the certificates.
  auto first_cert = std::find_if(keys.begin(), keys.end(), [](const PgpKey& k) { return k.smime; });
  // Once the first certificate appears, every later entry must be a certificate too.
  EXPECT_TRUE(std::all_of(first_cert, keys.end(), [](const PgpKey& k) { return k.smime; }));
}

TEST_F(Keys, ImportOfKeysAndCertificates) {
  std::string fingerprint;
  // Importing reports the imported key's fingerprint, and a repeated import of a known key still
  // succeeds with the same fingerprint.
  EXPECT_EQ(pgp_import(w.outside.export_key(w.ian), &fingerprint), "");
  EXPECT_EQ(fingerprint, w.ian);
  std::optional<PgpKey> ian = listed(keys_now(), w.ian);
  ASSERT_TRUE(ian);
  EXPECT_EQ(ian->email, "ian@example.org");

  // Known already: still a success.
  fingerprint.clear();
  EXPECT_EQ(pgp_import(w.outside.export_key(w.ian), &fingerprint), "");
  EXPECT_EQ(fingerprint, w.ian);

  std::string pem = test_support::read_file(w.stranger.cert);
  fingerprint.clear();
  EXPECT_EQ(pgp_import(pem, &fingerprint), "");
  EXPECT_EQ(fingerprint, cert_fingerprint(w.stranger.cert));
  std::optional<PgpKey> stranger = listed(keys_now(), fingerprint);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->smime);

  std::string armour = w.outside.export_key(w.olive);
  // Half of a real armoured key is one of the junk inputs. A failed import must leave the
  // fingerprint out-parameter as it was.
  armour.resize(armour.size() / 2);
  for (const std::string& junk : {std::string("Hello, this is no key.\n"), std::string(), armour}) {
    fingerprint = "untouched";
    EXPECT_EQ(pgp_import(junk, &fingerprint), "No key found in that data") << junk;
    EXPECT_EQ(fingerprint, "untouched");
  }
}

TEST_F(Keys, ExportByFingerprintKeyIdOrAddress) {
  // w.alice.substr(24) is the last 16 hex digits of the 40-digit fingerprint, so export is tried
  // by fingerprint, by that key id and by address.
  for (const std::string& pattern : {w.alice, w.alice.substr(24), std::string("alice@example.org")}) {
    std::string data;
    ASSERT_EQ(pgp_export(pattern, &data), "") << pattern;
    EXPECT_EQ(data.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
    // The outside home parses the exported block without importing it, and the colon-format fpr
    // record must carry Alice's fingerprint.
    HostRun shown = w.outside.gpg({"--with-colons", "--show-keys"}, data);
    EXPECT_NE(shown.out.find("fpr:::::::::" + w.alice + ":"), std::string::npos) << shown.err;
  }

  std::string sam_fpr = cert_fingerprint(w.sam.cert);
  std::string pem;
  ASSERT_EQ(pgp_export(sam_fpr, &pem), "");
  // gpgsm writes a readable summary before the PEM block.
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << pem;
  // The export is written to a file so openssl can fingerprint it and show it is Sam's
  // certificate.
  security_test::write_text(w.work / "exported.pem", pem);
  EXPECT_EQ(cert_fingerprint(w.work / "exported.pem"), sam_fpr);

  std::string data = "untouched";
  // An unknown address gives "No such key" and leaves the output string unchanged.
  EXPECT_EQ(pgp_export("nobody@example.org", &data), "No such key");
  EXPECT_EQ(data, "untouched");
}

TEST_F(Keys, GenerateThenDeleteWithItsSecret) {
  EXPECT_EQ(pgp_generate("Gwen Generated <gwen@example.org>"), "");
  std::vector<PgpKey> keys = keys_now();
  auto gwen = std::find_if(keys.begin(), keys.end(), [](const PgpKey& k) { return k.email == "gwen@example.org"; });
  ASSERT_NE(gwen, keys.end());
  EXPECT_EQ(gwen->name, "Gwen Generated");
  EXPECT_TRUE(gwen->secret);
  EXPECT_EQ(gwen->trust, "ultimate");
  EXPECT_EQ(w.home.gpg({"--list-secret-keys", gwen->fingerprint}).status, 0);

  // Deleting a key that has a secret fails unless the secret flag is set. With it, both the public
  // and the secret key are gone.
  EXPECT_NE(pgp_delete(gwen->fingerprint, false), "");
  EXPECT_TRUE(listed(keys_now(), gwen->fingerprint));
  EXPECT_EQ(pgp_delete(gwen->fingerprint, true), "");
  EXPECT_FALSE(listed(keys_now(), gwen->fingerprint));
  EXPECT_NE(w.home.gpg({"--list-secret-keys", gwen->fingerprint}).status, 0);

  // An empty user id must be refused.
  EXPECT_NE(pgp_generate(""), "");
}

TEST_F(Keys, DeletePublicKeysAndCertificates) {
  // Zed has only a public key in home, so deletion without the secret flag succeeds.
  EXPECT_EQ(pgp_delete(w.zed, false), "");
  EXPECT_FALSE(listed(keys_now(), w.zed));

  HostRun imported = w.home.gpgsm({"--import", w.stranger.cert});
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::string stranger = cert_fingerprint(w.stranger.cert);
  ASSERT_TRUE(listed(keys_now(), stranger));
  EXPECT_EQ(pgp_delete(stranger, false), "");
  EXPECT_FALSE(listed(keys_now(), stranger));

  // Neither keyring has it: the OpenPGP lookup's failure.
  EXPECT_EQ(pgp_delete(std::string(40, '0'), true), "GPGME: End of file");
}

TEST_F(Keys, KeyNamesAnAddress) {
  struct Case {
    std::string fingerprint, address;
    bool names;
  } cases[] = {
      {w.alice, "alice@example.org", true},
      {w.alice, "ALICE@Example.Org", true},
      {w.alice, "olive@example.org", false},
      {w.alice, "", false},
      {std::string(40, '0'), "alice@example.org", false},
      // Certificates are not consulted.
      {cert_fingerprint(w.sam.cert), "sam@example.org", false},
  };
  // Address matching ignores case, an empty address never matches, an unknown fingerprint never
  // matches, and certificates are not searched.
  for (const Case& c : cases) EXPECT_EQ(pgp_key_names(c.fingerprint, c.address), c.names) << c.address;
}

TEST_F(Keys, LocateFindsLocalKeys) {
  std::string fingerprint;
  EXPECT_EQ(pgp_locate("alice@example.org", &fingerprint, ""), "");
  EXPECT_EQ(fingerprint, w.alice);

  // Extra mechanisms come after the local keyring.
  fingerprint.clear();
  // Olive is in the local keyring, so with the "nodefault" mechanism list she is still found.
  EXPECT_EQ(pgp_locate("olive@example.org", &fingerprint, "nodefault"), "");
  EXPECT_EQ(fingerprint, w.olive);

  fingerprint = "untouched";
  // An unknown mechanism name or an unknown address fails, and neither failure may write the
  // fingerprint.
  EXPECT_NE(pgp_locate("olive@example.org", &fingerprint, "no-such-mechanism"), "");
  EXPECT_NE(pgp_locate("nobody@example.org", &fingerprint, ""), "");
  EXPECT_EQ(fingerprint, "untouched");
}

}  // namespace
