// Host functions for test programs that call into the engine directly. The
// engine resolves qh_run and its companions in the program that loads it;
// tests set what the host answers and see what the engine called.

#include "support/test_host.h"

#include "host/qh_run_table.h"

namespace test_host {
int single_instance_answer = 1;
int already_open_calls = 0;
int run_calls = 0;
std::array<void (*)(), 52> last_table{};
std::function<void()> during_run;
}  // namespace test_host

extern "C" int qh_single_instance(void) { return test_host::single_instance_answer; }
extern "C" void qh_already_open(void) { ++test_host::already_open_calls; }

void host_table::receive(const host_table::Table& table) {
  ++test_host::run_calls;
  test_host::last_table = table;
  if (test_host::during_run) test_host::during_run();
}
