#pragma once
// The engine's one append-only log, shared by every module and thread.
// Lines are "%Y-%m-%d %H:%M:%S message"; messages beginning "ERR" are also
// copied to standard error (without the time).

#include <string>
#include <string_view>

namespace mail_log {

// Opens (or creates) the log file and writes "---- start". Never throws.
void start();
// Writes one line; never throws.
void write(std::string_view message);
// Host callback 12: a NUL-terminated message; a null pointer does nothing.
void write_c(const char* message) noexcept;

// The file the log uses, as start() works it out from the environment.
std::string file_path();
// True while the log file is open.
bool is_open();

}  // namespace mail_log
