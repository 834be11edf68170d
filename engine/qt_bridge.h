#pragma once
// The three functions that the host program provides, and the callback
// types it receives; the declarations live in the public header.
#include "quillheron/engine.h"
