#pragma once
// The filing-suggestion service: its worker and channel, and the host's
// request rewrite. The service itself lives in mail_filing_internal.h.

#include <optional>
#include <string>
#include <string_view>

#include "engine/worker.h"

namespace mail_filing {

// Looks bogofilter up on PATH (once, for the library's life), creates the
// channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();

// bogofilter as found at library load; "" when it was not found.
const std::string& program();

// The request as the worker reads it: empty lines dropped, every "I" and
// "F" row turned into kind, TAB, the row text as sent, TAB, the folder's
// path, and rows without a path dropped. nullopt when a row is not a
// decimal number.
std::optional<std::string> rewrite(std::string_view request);

}  // namespace mail_filing
