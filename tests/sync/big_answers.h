#pragma once
// For tests of the largest JMAP answers (256 MiB), which check their size:
// on a machine busy with many tests their transfer alone can pass the
// engine's bound on a request, so the bound is raised while one lives.

#include "support/patience.h"
#include "sync/jmap_shim_internal.h"

namespace jmap_test {

inline constexpr long kBigAnswerSeconds = 900;

struct BigAnswers : test_support::ScopedBound<long> {
  BigAnswers() : ScopedBound(&jmap_shim::set_api_seconds, kBigAnswerSeconds) {}
};

}  // namespace jmap_test
