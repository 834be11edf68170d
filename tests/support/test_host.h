#pragma once
// What the test programs' stand-in host answers and records.

#include <array>
#include <functional>

#include "quillheron/engine.h"

namespace test_host {
extern int single_instance_answer;        // what qh_single_instance() answers
extern int already_open_calls;            // calls of qh_already_open()
extern int run_calls;                     // calls of qh_run()
extern std::array<void (*)(), 52> last_table;  // the table qh_run received
extern std::function<void()> during_run;  // runs inside qh_run
}  // namespace test_host
