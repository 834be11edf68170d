#pragma once
// The certificate authorities that the HTTPS clients trust, read once per
// process instead of once per connection (libcurl's GnuTLS build reads every
// file of the system's certificate directory for each new connection), and
// the check of a server's chain against them.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

namespace tls_trust {

// Where trust comes from: a CA file, every file of a directory (the system's,
// as libcurl would read it), or both; an empty name is not read.
struct Source {
  std::string file;
  std::string dir;
};

// A loaded set of authorities. Read-only once made, so that threads may
// check chains against it at the same time.
class Anchors;

// The authorities of `source`, read on first use and again only when its
// file or directory has changed since; null when the file cannot be read as
// certificates at all (libcurl's "bad CA file"), which trusts nothing and is
// not kept: the next use reads the source again.
std::shared_ptr<const Anchors> anchors(const Source& source);

enum class Verdict { trusted, refused };

// The peer's chain (DER, the server's own certificate first) checked against
// `anchors`: issued by a trusted authority, within its dates at every link,
// valid for a TLS server, and naming `host` (a DNS name or an IP address).
Verdict check(const Anchors& anchors, const gnutls_datum_t* chain, unsigned length, const std::string& host);

}  // namespace tls_trust
