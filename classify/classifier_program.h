#pragma once
// bogofilter as a child program, shared by the junk filter and the filing
// classifier: found once on PATH, started with an argument vector (never a
// shell), its standard output and error written into one file.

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
};

// Empties (or creates) `output`, runs `program` with `args` (argv[0] is the
// program itself) with standard output and error going to `output` and
// standard input from /dev/null, and waits for it. An empty program is not
// run. A child ended by a signal counts as status -1.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& output);

// The file's first `limit` bytes with every byte below 32 and DEL blanked,
// for a log line or an answer line.
std::string output_head(const std::string& path, std::size_t limit);

}  // namespace classifier_program
