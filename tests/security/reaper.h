#pragma once
// Clean-up that must happen even when a test program dies (a sanitizer abort,
// a timeout's kill): servers and agents it started would otherwise live on.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace security_test {

// Runs the shell commands once this process has ended, however it ends; after
// a normal end they find nothing left to do.
inline void after_exit(const std::string& commands) {
  std::string script = "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.5; done; " + commands;
  pid_t child = ::fork();
  if (child != 0) return;
  ::setsid();  // out of reach of signals sent to the test's process group
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// The text as one shell word.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace security_test
