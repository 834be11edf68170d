#pragma once
// bogofilter as a child program, shared by the junk filter and the filing
// classifier: found once on PATH, started with an argument vector (never a
// shell), its standard output and error written into one file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace classifier_program {

// The first PATH entry that holds a regular executable file `name`; empty,
// relative and missing entries are skipped. "" when there is none.
std::string locate(std::string_view name, std::string_view path_variable);
// locate() over this process's PATH.
std::string locate(std::string_view name);

struct Outcome {
  int status = -1;           // the exit status; -1 when nothing ran
  bool cannot_write = false; // the output file could not be made
  bool stopped = false;      // ended early because `stop` turned true
};

// What a run may do to its word list, which decides how a stop ends it.
enum class Access {
  // Only reads it: killed (SIGKILL) at once, wherever it is blocked.
  reads,
  // Registers messages: sent SIGTERM, on which bogofilter drops the
  // registration before it writes anything and exits 3, leaving the word
  // list as it was; it is then waited for, never killed mid-write.
  writes,
};

// Tested while the child runs; true asks for the run to end.
using Stop = std::function<bool()>;

// Empties (or creates) `output`, runs `program` with `args` (argv[0] is the
// program itself) with standard output and error going to `output` and
// standard input from /dev/null, and waits for it. An empty program is not
// run. A child ended by a signal counts as status -1. The child leads a
// process group of its own, and a stop ends that whole group as `access`
// allows.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& output,
            const Stop& stop = {}, Access access = Access::reads);

// The file's first `limit` bytes with every byte below 32 and DEL blanked,
// for a log line or an answer line.
std::string output_head(const std::string& path, std::size_t limit);

}  // namespace classifier_program
