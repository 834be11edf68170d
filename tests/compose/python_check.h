#pragma once
// Python's own mail decoders, run on what the composer wrote.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace compose_test {

// The system's own Python, as a reader that is no part of this build.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs `interpreter` on `script`, which finds the bytes of `input` in
// `data`; answers its standard output, or a text starting "<python" on
// failure.
inline std::string python(const std::string& script, std::string_view input, const std::string& interpreter = "python3") {
  test_support::TempDir dir;
  std::string in = dir / "in", code = dir / "code.py";
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(code) << "import sys\ndata = open(sys.argv[1], 'rb').read()\n" << script;
  std::string command = interpreter + " " + code + " " + in + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<python not run>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return ::pclose(pipe) == 0 ? out : "<python failed> " + out;
}

// Lower-case hex of the bytes, as Python's bytes.hex() writes it.
inline std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace compose_test
