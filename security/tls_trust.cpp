#include "security/tls_trust.h"

#include <gnutls/x509.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/no_destroy.h"

namespace tls_trust {

class Anchors {
 public:
  Anchors(gnutls_x509_trust_list_t list, unsigned flags) : list_(list), flags_(flags) {}
  ~Anchors() { gnutls_x509_trust_list_deinit(list_, 1); }
  Anchors(const Anchors&) = delete;
  Anchors& operator=(const Anchors&) = delete;

  gnutls_x509_trust_list_t list() const { return list_; }
  unsigned flags() const { return flags_; }

 private:
  gnutls_x509_trust_list_t list_;
  unsigned flags_;
};

namespace {

// GnuTLS's own bound on a chain it verifies.
constexpr unsigned kMostLinks = 16;
// Distinct sources kept loaded; a process switching among more CA files
// reads them again rather than keeping every one.
constexpr std::size_t kMostSources = 8;

// What tells a changed file or directory from the one read before. The
// modification time can be set back after a rewrite in place; the change
// time cannot, so it is kept as well.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
  }
  static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

Stamp stamp_of(const std::string& path) {
  Stamp stamp;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
  stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return stamp;
}

// A directory's own stamp changes when a file is added, removed or renamed
// into it, which is how the system's store is updated.
using Stamps = std::pair<Stamp, Stamp>;

struct Loaded {
  Stamps stamps;
  std::shared_ptr<const Anchors> anchors;
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Loaded> sources;
};

// Workers may still check a chain while the process exits.
Cache& cache() {
  static qh::NoDestroy<Cache> made;
  return *made;
}

// libcurl's reading of the same source: the CA file, with version 1 CA
// certificates allowed as libcurl allows them, and every file of the
// directory. Either failing to read fails the whole, as in libcurl.
std::shared_ptr<const Anchors> read(const Source& source) {
  gnutls_x509_trust_list_t list = nullptr;
  if (gnutls_x509_trust_list_init(&list, 0) < 0) return nullptr;
  auto made = std::make_shared<const Anchors>(list, source.file.empty() ? 0u : GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT);
  if (!source.file.empty() &&
      gnutls_x509_trust_list_add_trust_file(list, source.file.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0) < 0)
    return nullptr;
  if (!source.dir.empty() &&
      gnutls_x509_trust_list_add_trust_dir(list, source.dir.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0) < 0)
    return nullptr;
  return made;
}

struct CertsFree {
  std::vector<gnutls_x509_crt_t> certs;
  ~CertsFree() {
    for (gnutls_x509_crt_t cert : certs) gnutls_x509_crt_deinit(cert);
  }
};

}  // namespace

std::shared_ptr<const Anchors> anchors(const Source& source) {
  std::string key = source.file + '\n' + source.dir;
  Stamps now{stamp_of(source.file), stamp_of(source.dir)};
  Cache& c = cache();
  std::lock_guard<std::mutex> held(c.lock);
  auto found = c.sources.find(key);
  if (found != c.sources.end() && found->second.stamps == now) return found->second.anchors;
  if (found == c.sources.end() && c.sources.size() >= kMostSources) c.sources.clear();
  std::shared_ptr<const Anchors> made = read(source);
  // A failed read is tried again at the next use, as libcurl would: kept, a
  // passing failure would refuse every server until the source changed.
  if (!made) {
    if (found != c.sources.end()) c.sources.erase(found);
    return nullptr;
  }
  c.sources[key] = Loaded{now, made};
  return made;
}

Verdict check(const Anchors& anchors, const gnutls_datum_t* chain, unsigned length, const std::string& host) {
  if (chain == nullptr || length == 0 || length > kMostLinks || host.empty()) return Verdict::refused;
  CertsFree held;
  for (unsigned i = 0; i < length; ++i) {
    gnutls_x509_crt_t cert = nullptr;
    if (gnutls_x509_crt_init(&cert) < 0) return Verdict::refused;
    held.certs.push_back(cert);
    if (gnutls_x509_crt_import(cert, &chain[i], GNUTLS_X509_FMT_DER) < 0) return Verdict::refused;
  }
  gnutls_typed_vdata_st wanted[2] = {};
  wanted[0].type = GNUTLS_DT_DNS_HOSTNAME;
  wanted[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
  wanted[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  wanted[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned status = 0;
  int rc = gnutls_x509_trust_list_verify_crt2(anchors.list(), held.certs.data(), length, wanted, 2, anchors.flags(),
                                              &status, nullptr);
  return rc == 0 && status == 0 ? Verdict::trusted : Verdict::refused;
}

}  // namespace tls_trust
