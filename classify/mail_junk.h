#pragma once
// The junk filter: message keys, the junk-training service (its worker and
// channel) and the scorer for new mail.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/worker.h"

namespace mail_junk {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Raises the stop flag; the worker tests it at its checkpoints.
void cancel();

// The longest file read_file() takes: larger files are refused.
inline constexpr std::size_t max_file = 2'147'483'647;
// Bytes of a message searched for its Message-ID.
inline constexpr std::size_t key_header_bytes = 65'536;

// The file's first `limit` bytes (fewer at its end); "" when it cannot be
// opened. Throws std::runtime_error for a file of 2 GiB or more.
std::string read_file(const std::string& path, std::size_t limit);
// The message key of a message file: its Message-ID, or "sha1:" and the
// SHA-1 of its text from the first empty line on. Throws as read_file().
std::string key_of(const std::string& path);
// `text` without blanks (SPACE, TAB, CR, LF) at either end.
std::string_view trimmed(std::string_view text);

}  // namespace mail_junk
