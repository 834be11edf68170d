#pragma once
// The sending service: its worker and channel.

#include "engine/worker.h"

namespace mail_send {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag and aborts a transfer under way.
void cancel();
}  // namespace mail_send
