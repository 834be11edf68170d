// qh-host: a command-line stand-in for the graphical host program. It
// provides the three host functions, calls qh_engine_run and, inside qh_run,
// reads commands from a script or standard input until end of input.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "host/host_commands.h"
#include "host/qh_run_table.h"
#include "quillheron/engine.h"

namespace {

bool already_open_flag = false;
std::istream* input = &std::cin;

void say(const char* what) {
  std::fprintf(stderr, "qh-host: %s\n", what);
  std::fflush(stderr);
}

}  // namespace

extern "C" int qh_single_instance(void) { return already_open_flag ? 0 : 1; }

extern "C" void qh_already_open(void) { say("qh_already_open called"); }

void host_table::receive(const host_table::Table& table) {
  say("qh_run called");
  std::string line;
  while (std::getline(*input, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string out = host::run_command(table, line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--already-open") == 0) {
      already_open_flag = true;
    } else if (script == nullptr && argv[i][0] != '-') {
      script = argv[i];
    } else {
      std::fprintf(stderr, "usage: qh-host [--already-open] [SCRIPT]\n");
      return 2;
    }
  }
  std::ifstream file;
  if (script) {
    file.open(script, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "qh-host: cannot read %s\n", script);
      return 2;
    }
    input = &file;
  }
  qh_engine_run();
  return 0;
}
