#pragma once
// The host's request for a new server mailbox under an account folder.

namespace make_remote {

// 1 when the request was journalled, -1 otherwise.
int request(int row, const char* name, int length) noexcept;

}  // namespace make_remote
