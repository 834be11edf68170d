#pragma once
// The IMAP read-wait shortened for tests of a silent server, which cannot
// wait the engine's minute. Long enough that a scripted server slowed by a
// busy machine is never taken for a silent one.

#include "support/patience.h"
#include "sync/imap_shim_internal.h"

namespace visit_test {

inline constexpr int kShortReadWait = 8;
// Time guards of several short waits must still tell the engine's own wait apart.
static_assert(6 * kShortReadWait < imap_shim::kSessionSeconds);

// Connections opened while it lives get the short read-wait.
struct ShortReadWait : test_support::ScopedBound<int> {
  ShortReadWait() : ScopedBound(&imap_shim::set_session_seconds, kShortReadWait) {}
};

}  // namespace visit_test
