#pragma once
// The address-book service: its worker and channel.

#include "engine/worker.h"

namespace mail_carddav {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Aborts a transfer under way (this worker has no stop flag).
void cancel();
}  // namespace mail_carddav
