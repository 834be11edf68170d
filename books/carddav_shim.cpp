#include "books/carddav_shim.h"

#include <atomic>

namespace {
std::atomic<int> abort_flag{0};
}

void qh_dav_cancel(int abort) { abort_flag.store(abort, std::memory_order_relaxed); }
bool qh_dav_aborted() { return abort_flag.load(std::memory_order_relaxed) != 0; }
