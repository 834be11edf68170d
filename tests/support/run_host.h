#pragma once
// Runs the qh-host program on a script and collects what it printed.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

struct HostRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
  std::vector<std::string> lines() const;  // standard output split at LF
};

// The text's lines without their LF; a last line without one counts too.
std::vector<std::string> lines_of(std::string_view text);

// Environment changes for the child: a value sets, nullopt-like "\x01unset"
// removes the variable.
inline constexpr const char* kUnset = "\x01unset";

// Runs `program` with `args`, feeding `input` on standard input; gives up
// (and kills it) after `seconds`.
HostRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env, int seconds = 120);

// qh-host with the script on standard input.
HostRun run_host(const std::string& script, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args = {}, int seconds = 120);

// qh-host started on the script file, what it prints (errors too) going to
// the file `out`, for a test that kills it mid-way: its process id, or -1.
int start_host(const std::string& script, const std::string& out);

}  // namespace test_support
