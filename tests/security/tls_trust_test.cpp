// The trust that the HTTPS clients read once: chains checked against it as
// libcurl's own check would, and a source read again only when it changed.
// The certificates are made here with GnuTLS, so that dates, names and
// purposes can be anything a server might present.

#include "security/tls_trust.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

constexpr time_t kDay = 24 * 60 * 60;

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { gnutls_x509_crt_init(&crt); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  std::string exported(gnutls_x509_crt_fmt_t format) const {
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(crt, format, &out) < 0) return {};
    std::string bytes(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return bytes;
  }
};

struct Dates {
  time_t from;
  time_t until;
};
const Dates kCurrent{std::time(nullptr) - kDay, std::time(nullptr) + 30 * kDay};

void common(Cert& c, const Key& key, const char* dn, int serial, Dates dates) {
  gnutls_x509_crt_set_version(c.crt, 3);
  unsigned char number[2] = {static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  gnutls_x509_crt_set_serial(c.crt, number, sizeof number);
  gnutls_x509_crt_set_activation_time(c.crt, dates.from);
  gnutls_x509_crt_set_expiration_time(c.crt, dates.until);
  gnutls_x509_crt_set_dn(c.crt, dn, nullptr);
  gnutls_x509_crt_set_key(c.crt, key.key);
}

// A self-signed authority.
struct Authority {
  Key key;
  Cert cert;
  explicit Authority(const char* name, Dates dates = kCurrent) {
    common(cert, key, (std::string("CN=") + name).c_str(), 1, dates);
    gnutls_x509_crt_set_basic_constraints(cert.crt, 1, -1);
    gnutls_x509_crt_set_key_usage(cert.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    EXPECT_EQ(gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA256, 0), 0);
  }
};

struct Leaf {
  Leaf(std::string dns_name, std::string address = "", const char* key_purpose = GNUTLS_KP_TLS_WWW_SERVER,
       Dates valid = kCurrent)
      : dns(std::move(dns_name)), ip(std::move(address)), purpose(key_purpose), dates(valid) {}
  std::string dns;  // empty: none
  std::string ip;   // four bytes, or empty
  const char* purpose;
  Dates dates;
};

// A server's certificate issued by `by`, as DER.
std::string issue(const Authority& by, const Leaf& leaf, int serial) {
  Key key;
  Cert cert;
  common(cert, key, "CN=server", serial, leaf.dates);
  gnutls_x509_crt_set_basic_constraints(cert.crt, 0, -1);
  gnutls_x509_crt_set_key_usage(cert.crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (!leaf.dns.empty())
    gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_DNSNAME, leaf.dns.data(), leaf.dns.size(),
                                         GNUTLS_FSAN_APPEND);
  if (!leaf.ip.empty())
    gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_IPADDRESS, leaf.ip.data(), leaf.ip.size(),
                                         GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_key_purpose_oid(cert.crt, leaf.purpose, 0);
  EXPECT_EQ(gnutls_x509_crt_sign2(cert.crt, by.cert.crt, by.key.key, GNUTLS_DIG_SHA256, 0), 0);
  return cert.exported(GNUTLS_X509_FMT_DER);
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

tls_trust::Verdict check(const tls_trust::Anchors& anchors, const std::vector<std::string>& chain,
                         const std::string& host) {
  std::vector<gnutls_datum_t> links;
  for (const std::string& der : chain)
    links.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())});
  return tls_trust::check(anchors, links.data(), static_cast<unsigned>(links.size()), host);
}

TEST(TlsTrust, ChainsAreTrustedOnlyWhenIssuedValidAndNamed) {
  test_support::TempDir dir;
  Authority ca("Trusted CA"), stranger("Unknown CA");
  write(dir / "ca.pem", ca.cert.exported(GNUTLS_X509_FMT_PEM));
  std::shared_ptr<const tls_trust::Anchors> anchors = tls_trust::anchors({dir / "ca.pem", ""});
  ASSERT_NE(anchors, nullptr);

  const time_t now = std::time(nullptr);
  const std::string loopback("\x7f\x00\x00\x01", 4);
  using V = tls_trust::Verdict;
  struct Case {
    const char* what;
    const Authority* issuer;
    Leaf leaf;
    std::string host;
    V verdict;
  } cases[] = {
      {"named and current", &ca, {"dav.example.org"}, "dav.example.org", V::trusted},
      {"names compare without case", &ca, {"dav.example.org"}, "DAV.Example.ORG", V::trusted},
      {"an IP address in the certificate", &ca, {"", loopback}, "127.0.0.1", V::trusted},
      {"issued by a CA not trusted", &stranger, {"dav.example.org"}, "dav.example.org", V::refused},
      {"another host's certificate", &ca, {"elsewhere.example.org"}, "dav.example.org", V::refused},
      {"a name where the address was asked", &ca, {"localhost"}, "127.0.0.1", V::refused},
      {"expired", &ca, {"dav.example.org", "", GNUTLS_KP_TLS_WWW_SERVER, {now - 30 * kDay, now - kDay}},
       "dav.example.org", V::refused},
      {"not valid yet", &ca, {"dav.example.org", "", GNUTLS_KP_TLS_WWW_SERVER, {now + kDay, now + 30 * kDay}},
       "dav.example.org", V::refused},
      {"for clients only", &ca, {"dav.example.org", "", GNUTLS_KP_TLS_WWW_CLIENT}, "dav.example.org", V::refused},
      {"no host to compare with", &ca, {"dav.example.org"}, "", V::refused},
  };
  int serial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(*anchors, {issue(*c.issuer, c.leaf, ++serial)}, c.host), c.verdict);
  }
  EXPECT_EQ(check(*anchors, {}, "dav.example.org"), V::refused) << "no chain";
  EXPECT_EQ(check(*anchors, {"not a certificate"}, "dav.example.org"), V::refused);
}

TEST(TlsTrust, AnExpiredAuthorityTrustsNothing) {
  test_support::TempDir dir;
  const time_t now = std::time(nullptr);
  Authority old("Old CA", {now - 60 * kDay, now - kDay});
  write(dir / "old.pem", old.cert.exported(GNUTLS_X509_FMT_PEM));
  std::shared_ptr<const tls_trust::Anchors> anchors = tls_trust::anchors({dir / "old.pem", ""});
  ASSERT_NE(anchors, nullptr);
  EXPECT_EQ(check(*anchors, {issue(old, {"dav.example.org"}, 2)}, "dav.example.org"), tls_trust::Verdict::refused);
}

TEST(TlsTrust, ASourceIsReadOnceUntilItChanges) {
  test_support::TempDir dir;
  Authority first("First CA"), second("Second CA");
  std::string by_first = issue(first, {"dav.example.org"}, 2), by_second = issue(second, {"dav.example.org"}, 3);
  write(dir / "ca.pem", first.cert.exported(GNUTLS_X509_FMT_PEM));
  tls_trust::Source source{dir / "ca.pem", ""};

  std::shared_ptr<const tls_trust::Anchors> read = tls_trust::anchors(source);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(tls_trust::anchors(source), read) << "an unchanged file is not read again";
  EXPECT_EQ(check(*read, {by_first}, "dav.example.org"), tls_trust::Verdict::trusted);

  // Another CA written over it (another size) is what is trusted from then on.
  write(dir / "ca.pem", second.cert.exported(GNUTLS_X509_FMT_PEM) + "\n");
  std::shared_ptr<const tls_trust::Anchors> again = tls_trust::anchors(source);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, read);
  EXPECT_EQ(check(*again, {by_second}, "dav.example.org"), tls_trust::Verdict::trusted);
  EXPECT_EQ(check(*again, {by_first}, "dav.example.org"), tls_trust::Verdict::refused);
  EXPECT_EQ(check(*read, {by_first}, "dav.example.org"), tls_trust::Verdict::trusted) << "a holder keeps its set";

  // A directory of CA files, as the system's, and a file that is not there.
  std::filesystem::create_directories(dir / "certs");
  write(dir / "certs/first.pem", first.cert.exported(GNUTLS_X509_FMT_PEM));
  std::shared_ptr<const tls_trust::Anchors> directory = tls_trust::anchors({"", dir / "certs"});
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(check(*directory, {by_first}, "dav.example.org"), tls_trust::Verdict::trusted);
  EXPECT_EQ(check(*directory, {by_second}, "dav.example.org"), tls_trust::Verdict::refused);
  write(dir / "certs/second.pem", second.cert.exported(GNUTLS_X509_FMT_PEM));
  // The clock that dates a directory may not have moved since the first
  // file; a minute later is how it shows a change at any coarser pace.
  std::filesystem::last_write_time(dir / "certs",
                                   std::filesystem::last_write_time(dir / "certs") + std::chrono::minutes(1));
  directory = tls_trust::anchors({"", dir / "certs"});
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(check(*directory, {by_second}, "dav.example.org"), tls_trust::Verdict::trusted) << "a file added";
  EXPECT_EQ(tls_trust::anchors({dir / "none.pem", ""}), nullptr);
}

// A read that failed (a file caught mid-write, a process out of descriptors)
// must not stand for the source until it changes: every later request would
// fail for the life of the process.
TEST(TlsTrust, AFailedReadIsNotKept) {
  test_support::TempDir dir;
  Authority authority("Some CA");
  std::string pem = authority.cert.exported(GNUTLS_X509_FMT_PEM);
  write(dir / "ca.pem", std::string(pem.size(), 'x'));
  auto stamp = std::filesystem::last_write_time(dir / "ca.pem");
  tls_trust::Source source{dir / "ca.pem", ""};
  ASSERT_EQ(tls_trust::anchors(source), nullptr);
  // The same inode, size and time: nothing a stamp can tell apart.
  write(dir / "ca.pem", pem);
  std::filesystem::last_write_time(dir / "ca.pem", stamp);
  std::shared_ptr<const tls_trust::Anchors> read = tls_trust::anchors(source);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(check(*read, {issue(authority, {"dav.example.org"}, 2)}, "dav.example.org"), tls_trust::Verdict::trusted);
}

// A CA file rewritten in place (the same inode) to the same size, its
// modification time set back: only the change time tells.
TEST(TlsTrust, AFileRewrittenInPlaceWithItsTimeRestoredIsReadAgain) {
  test_support::TempDir dir;
  Authority removed("Removed CA"), kept("Kept CA");
  std::string old_pem = removed.cert.exported(GNUTLS_X509_FMT_PEM);
  std::string new_pem = kept.cert.exported(GNUTLS_X509_FMT_PEM);
  // Signatures differ in length by a byte or two; blank lines even them out.
  std::size_t size = std::max(old_pem.size(), new_pem.size());
  old_pem.resize(size, '\n');
  new_pem.resize(size, '\n');
  const std::filesystem::path file = dir / "ca.pem";
  write(file, old_pem);
  tls_trust::Source source{file, ""};
  std::shared_ptr<const tls_trust::Anchors> before = tls_trust::anchors(source);
  ASSERT_NE(before, nullptr);
  struct stat read_at {};
  ASSERT_EQ(::stat(file.c_str(), &read_at), 0);
  const auto modified = std::filesystem::last_write_time(file);

  // The change time moves with the kernel's clock tick: rewrite until it
  // has (a few milliseconds at most).
  struct stat now {};
  for (int i = 0; i < 1000; ++i) {
    write(file, new_pem);
    std::filesystem::last_write_time(file, modified);
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != read_at.st_ctim.tv_sec || now.st_ctim.tv_nsec != read_at.st_ctim.tv_nsec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(now.st_ino, read_at.st_ino);
  ASSERT_EQ(now.st_size, read_at.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, read_at.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, read_at.st_mtim.tv_nsec);

  std::shared_ptr<const tls_trust::Anchors> after = tls_trust::anchors(source);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(check(*after, {issue(removed, {"dav.example.org"}, 2)}, "dav.example.org"), tls_trust::Verdict::refused);
  EXPECT_EQ(check(*after, {issue(kept, {"dav.example.org"}, 3)}, "dav.example.org"), tls_trust::Verdict::trusted);
}

}  // namespace
