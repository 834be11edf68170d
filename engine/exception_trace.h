#pragma once
// Reports every exception raised inside the engine on standard error at the
// moment it is raised (also one caught later): its type, its message and a
// symbolic stack trace.

namespace exception_trace {

// Turns tracing on for the rest of the process's life.
void enable();
bool enabled();

}  // namespace exception_trace
