#pragma once
// The search service: its worker and channel, and the three host callbacks.

#include "engine/worker.h"

namespace mail_find {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();

// 23: raises stop, so that a search under way ends, then hands the request
// over; "!\tthe search could not start" when no hand-over happens.
void start(const char* request, int length) noexcept;
// 24: whole answer lines into the host's buffer.
int poll(char* buf, int cap, int* more) noexcept;
// 25: raises the stop flag; the worker tests it at its checkpoints.
void cancel() noexcept;

}  // namespace mail_find
