#pragma once
// Throw-away GnuPG homes for the security tests: gpg, gpgsm and openssl run as
// real peers. The home lives under /tmp (the agent's socket path is short),
// answers every passphrase prompt at once through a scripted pinentry, never
// reaches for the network, and its agent is killed when the home goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "security/reaper.h"
#include "support/run_host.h"
#include "support/temp_dir.h"

namespace security_test {

using test_support::HostRun;

// The passphrase the scripted pinentry gives for every question.
inline constexpr const char* kPassphrase = "quillheron-test";

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline HostRun run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  return test_support::run_program(program, args, input, {}, 120);
}

// The value of a "[GNUPG:] KEYWORD value" status line, "" when absent.
inline std::string status_value(const std::string& status_lines, const std::string& keyword) {
  std::string marker = "[GNUPG:] " + keyword + " ";
  std::size_t at = status_lines.find(marker);
  if (at == std::string::npos) return "";
  std::size_t end = status_lines.find('\n', at);
  return status_lines.substr(at + marker.size(),
                             end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// A short-lived directory made with mkdtemp directly under /tmp.
class ShortDir {
 public:
  explicit ShortDir(const char* pattern = "/tmp/qhg-XXXXXX") {
    std::string name = pattern;
    if (char* made = ::mkdtemp(name.data())) path_ = made;
  }
  ~ShortDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ShortDir(const ShortDir&) = delete;
  ShortDir& operator=(const ShortDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class GpgHome {
 public:
  // With `current`, GNUPGHOME names this home while it lives, so the engine uses it.
  explicit GpgHome(bool current) {
    EXPECT_FALSE(dir_.path().empty());
    const std::string& home = dir_.path();
    std::filesystem::permissions(home, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::string pinentry = dir_ / "pinentry.sh";
    write_text(pinentry,
               "#!/bin/sh\n"
               "echo 'OK ready'\n"
               "while IFS= read -r line; do\n"
               "  case \"$line\" in\n"
               "    GETPIN*) echo 'D " +
                   std::string(kPassphrase) +
                   "'; echo OK ;;\n"
                   "    BYE*) echo OK; exit 0 ;;\n"
                   "    *) echo OK ;;\n"
                   "  esac\n"
                   "done\n");
    std::filesystem::permissions(pinentry, std::filesystem::perms::owner_all);
    write_text(dir_ / "gpg-agent.conf", "pinentry-program " + pinentry + "\n");
    // SHA-256 signatures, as mail usually carries; keys are only looked up locally.
    write_text(dir_ / "gpg.conf", "personal-digest-preferences SHA256\nno-auto-key-retrieve\nauto-key-locate local\n");
    write_text(dir_ / "gpgsm.conf", "disable-crl-checks\ndisable-dirmngr\nno-common-certs-import\n");
    write_text(dir_ / "dirmngr.conf", "disable-http\ndisable-ldap\n");
    if (current) env_ = std::make_unique<test_support::ScopedEnv>("GNUPGHOME", home.c_str());
    after_exit("/usr/bin/gpgconf --homedir " + quoted(home) + " --kill all; rm -rf " + quoted(home));
  }
  ~GpgHome() { run("/usr/bin/gpgconf", {"--homedir", dir_.path(), "--kill", "all"}); }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  HostRun gpg(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--homedir", path(), "--batch", "--pinentry-mode", "loopback", "--passphrase", ""});
    return run("/usr/bin/gpg", args, input);
  }
  HostRun gpgsm(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--homedir", path(), "--batch"});
    return run("/usr/bin/gpgsm", args, input);
  }

  // Imports a PKCS#12 bundle, its passphrase handed over directly.
  HostRun try_import_p12(const std::string& bundle) const {
    return run(
        "/usr/bin/gpgsm",
        {"--homedir", path(), "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--import", bundle},
        std::string(kPassphrase) + "\n");
  }
  // SmimeCa::import_with_key is the sure way: see there.
  void import_p12(const std::string& bundle) const {
    HostRun imported = try_import_p12(bundle);
    EXPECT_EQ(imported.status, 0) << imported.err;
  }

  // A new RSA key pair (signing primary key, encryption subkey) without
  // passphrase; extra gpg options go first (e.g. --faked-system-time).
  // Answers its fingerprint.
  std::string make_key(const std::string& uid, const std::string& expiry = "never",
                       const std::vector<std::string>& before = {}) const {
    std::vector<std::string> args = before;
    for (const char* a : {"--status-fd", "1", "--quick-gen-key"}) args.emplace_back(a);
    for (const std::string& a : {uid, std::string("rsa2048"), std::string("default"), expiry}) args.push_back(a);
    HostRun made = gpg(args);
    std::string created = status_value(made.out, "KEY_CREATED");
    EXPECT_FALSE(created.empty()) << made.err;
    std::string fingerprint = created.size() > 2 ? created.substr(2) : "";
    // An RSA primary key only signs: encryption needs a subkey.
    args = before;
    for (const std::string& a :
         {std::string("--quick-add-key"), fingerprint, std::string("rsa2048"), std::string("encr"), expiry})
      args.push_back(a);
    HostRun added = gpg(args);
    EXPECT_EQ(added.status, 0) << added.err;
    return fingerprint;
  }

  std::string export_key(const std::string& fingerprint) const { return gpg({"--armor", "--export", fingerprint}).out; }
  void import_key(const std::string& armoured) const {
    HostRun imported = gpg({"--import"}, armoured);
    EXPECT_EQ(imported.status, 0) << imported.err;
  }

  // Revokes the key with the certificate gpg stored when it was made.
  void revoke(const std::string& fingerprint) const {
    std::string stored = test_support::read_file(dir_ / ("openpgp-revocs.d/" + fingerprint + ".rev"));
    std::size_t guard = stored.find(":-----BEGIN");  // the colon keeps it from being imported by accident
    ASSERT_NE(guard, std::string::npos);
    stored.erase(guard, 1);
    import_key(stored);
  }

  // Long key id of the first subkey that can encrypt.
  std::string encryption_key_id(const std::string& fingerprint) const {
    HostRun listed = gpg({"--with-colons", "--list-keys", fingerprint});
    std::size_t at = 0;
    while ((at = listed.out.find("\nsub:", at)) != std::string::npos) {
      ++at;
      std::vector<std::string> fields;
      std::size_t end = listed.out.find('\n', at);
      std::string line = listed.out.substr(at, end - at);
      std::size_t start = 0;
      for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(line.substr(start, colon - start));
      if (fields.size() > 11 && fields[11].find('e') != std::string::npos) return fields[4];
    }
    return "";
  }

 private:
  ShortDir dir_;
  std::unique_ptr<test_support::ScopedEnv> env_;
};

// The SHA-1 fingerprint of a certificate as gpgsm writes it (hex, no colons).
inline std::string cert_fingerprint(const std::string& cert_path) {
  std::string text = run("/usr/bin/openssl", {"x509", "-in", cert_path, "-noout", "-fingerprint", "-sha1"}).out;
  std::string hex;
  for (char c : text.substr(text.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

// An S/MIME identity made with openssl: certificate, key and PKCS#12 bundle.
struct SmimeIdentity {
  std::string cert, key, p12;
};

// A throw-away CA that issues S/MIME certificates.
class SmimeCa {
 public:
  // Two authorities need names of their own: a certificate names its issuer by name.
  explicit SmimeCa(std::string dir, const std::string& name = "QuillHeron Test CA") : dir_(std::move(dir)) {
    HostRun made =
        run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-sha256", "-subj",
                                 "/CN=" + name + "/O=QuillHeron", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key(), "-out", cert()});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  std::string cert() const { return dir_ + "/ca.pem"; }
  std::string key() const { return dir_ + "/ca.key"; }

  // With `start` and `end` (openssl's YYYYMMDDHHMMSSZ), valid only between them.
  SmimeIdentity issue(const std::string& name, const std::string& common_name, const std::string& email,
                      const std::string& start = "", const std::string& end = "") const {
    SmimeIdentity id{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key", dir_ + "/" + name + ".p12"};
    std::string csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
    HostRun req = run("/usr/bin/openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj",
                                           "/CN=" + common_name + "/O=QuillHeron", "-keyout", id.key, "-out", csr});
    EXPECT_EQ(req.status, 0) << req.err;
    write_text(ext,
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=emailProtection\nsubjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid,issuer\nsubjectAltName=email:" +
                   email + "\n");
    HostRun sign = start.empty() ? run("/usr/bin/openssl", {"x509", "-req", "-in", csr, "-CA", cert(), "-CAkey", key(),
                                                            "-CAcreateserial", "-days", "3650", "-sha256", "-extfile",
                                                            ext, "-out", id.cert})
                                 : dated(csr, ext, id.cert, start, end);
    EXPECT_EQ(sign.status, 0) << sign.err;
    bundle(id, id.p12);
    return id;
  }

  // The certificate with its key and the CA as PKCS#12; gpgsm 2.2 reads only
  // the older ciphers. Each bundle gets a new random salt.
  void bundle(const SmimeIdentity& id, const std::string& p12) const {
    HostRun bundled =
        run("/usr/bin/openssl", {"pkcs12", "-export", "-inkey", id.key, "-in", id.cert, "-certfile", cert(), "-passout",
                                 std::string("pass:") + kPassphrase, "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                                 "PBE-SHA1-3DES", "-macalg", "sha1", "-out", p12});
    EXPECT_EQ(bundled.status, 0) << bundled.err;
  }

  // Gives gpgsm the certificate with its key. Now and then gpgsm 2.2 takes a
  // good decryption of a bundle for a wrong passphrase, depending on the
  // salt: a new bundle is tried then.
  void import_with_key(const GpgHome& home, const SmimeIdentity& id) const {
    std::string p12 = dir_ + "/bundle.p12";
    HostRun imported;
    for (int attempt = 0; attempt < 8 && imported.status != 0; ++attempt) {
      bundle(id, p12);
      imported = home.try_import_p12(p12);
    }
    EXPECT_EQ(imported.status, 0) << imported.err;
  }

  // An identity that certifies itself, as anyone can make one for any address.
  static SmimeIdentity self_signed(const std::string& dir, const std::string& name, const std::string& common_name,
                                   const std::string& email) {
    SmimeIdentity id{dir + "/" + name + ".pem", dir + "/" + name + ".key", dir + "/" + name + ".p12"};
    HostRun made = run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-sha256",
                                            "-subj", "/CN=" + common_name, "-addext", "subjectAltName=email:" + email,
                                            "-addext", "keyUsage=critical,digitalSignature,keyEncipherment",
                                            "-keyout", id.key, "-out", id.cert});
    EXPECT_EQ(made.status, 0) << made.err;
    return id;
  }

  // Imports the CA into gpgsm and trusts it as a root.
  void trust_in(const GpgHome& home) const {
    HostRun imported = home.gpgsm({"--import", cert()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    write_text(home / "trustlist.txt", cert_fingerprint(cert()) + " S relax\n");
  }

 private:
  // openssl x509 sets no start date: openssl ca, over a database of its own, does.
  HostRun dated(const std::string& csr, const std::string& ext, const std::string& out, const std::string& start,
                const std::string& end) const {
    std::string db = dir_ + "/ca-db";
    std::filesystem::create_directories(db);
    if (!std::filesystem::exists(db + "/serial")) {
      write_text(db + "/index.txt", "");
      write_text(db + "/serial", "1000\n");
    }
    write_text(db + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + db + "/index.txt\nserial = " + db +
                                   "/serial\nnew_certs_dir = " + db +
                                   "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n"
                                   "organizationName = optional\n");
    return run("/usr/bin/openssl", {"ca", "-batch", "-config", db + "/ca.cnf", "-cert", cert(), "-keyfile", key(),
                                    "-in", csr, "-out", out, "-startdate", start, "-enddate", end, "-extfile", ext,
                                    "-notext"});
  }

  std::string dir_;
};

}  // namespace security_test
