#include "sync/make_remote.h"

namespace make_remote {

// Nothing can be journalled until the change journal exists.
int request(int, const char*, int) noexcept { return -1; }

}  // namespace make_remote
