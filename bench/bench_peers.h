#pragma once
// The project's peer scripts (tests/peers) as the benchmarks start them: each
// prints KEY=VALUE lines that say where its server listens; and the output
// of a shell command.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench_peers {

// The build gives the source tree's absolute path: __FILE__ is relative to
// the build directory, so the benchmarks would find the scripts only when
// started from there.
inline const std::string kPeers = (std::filesystem::path(QH_SOURCE_DIR) / "tests" / "peers").string();

// The KEY=VALUE lines of a peer script's output.
inline std::map<std::string, std::string> values_of(const std::string& out) {
  std::map<std::string, std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::size_t eq = line.find('='); eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

// What a shell command prints on its standard output; its exit status in
// `status`.
inline std::string output_of(const std::string& command, int& status) {
  std::string text;
  status = -1;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  status = ::pclose(out);
  return text;
}

// Runs a peer's start command through the shell: its KEY=VALUE lines, none
// when it failed.
inline std::map<std::string, std::string> started(const std::string& command) {
  int status = 0;
  std::string out = output_of(command, status);
  return status == 0 ? values_of(out) : std::map<std::string, std::string>{};
}

// `args` run under GNU time, which writes the program's own peak memory in
// KiB to `report`: the peak that wait4 gives for a forked child also counts
// the memory of the process it was forked from.
inline std::vector<std::string> under_time(std::vector<std::string> args, const std::string& report) {
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
  return args;
}

// The peak that GNU time wrote to `report`; -1 when unknown.
inline long reported_peak_kib(const std::string& report) {
  std::ifstream in(report);
  long kib = -1;
  in >> kib;
  return in ? kib : -1;
}

}  // namespace bench_peers
