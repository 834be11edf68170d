#pragma once
// Blocking HTTPS download of a remote image for the host's message view:
// qh_fetch_https and qh_fetch_free of the public header. HTTPS only, also
// for redirects; certificates and host names are always verified, against
// the CA file named by QUILLHERON_CA_FILE when it is set.

#include "quillheron/engine.h"
