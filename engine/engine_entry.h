#pragma once
// The host's one entry point, qh_engine_run (declared in the public header),
// and the callback table it hands to the host.

#include <array>

#include "engine/qt_bridge.h"

namespace engine_entry {

constexpr int kTableSize = 52;
using AnyFn = void (*)();

// The 52 callbacks in the order qh_run receives them; null where the engine
// does not provide an entry yet.
std::array<AnyFn, kTableSize> table();

}  // namespace engine_entry
