#pragma once
// The synchronisation service: its worker and channel.

#include "engine/worker.h"

namespace mail_imap {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();
}  // namespace mail_imap
