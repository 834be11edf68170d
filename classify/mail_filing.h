#pragma once
// The filing-suggestion service: its worker and channel.

#include "engine/worker.h"

namespace mail_filing {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();
}  // namespace mail_filing
