#pragma once
// Module initialisation at library load and clean-up at unload.

namespace lib_init {

void open_modules();
void close_modules();

}  // namespace lib_init
