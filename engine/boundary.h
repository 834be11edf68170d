#pragma once
// Helpers for the C boundary with the host: texts in, texts out, and the
// guard that keeps every exception on the engine's side.

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace qh {

// A text handed in by the host as pointer and length. A negative length is
// refused; a null pointer with length 0 is the empty text.
inline std::optional<std::string_view> text_in(const char* data, int length) {
  if (length < 0) return std::nullopt;
  if (length == 0) return std::string_view{};
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(length));
}

// Copies the first min(length, cap) bytes into the host's buffer, without a
// terminating NUL, and returns how many were copied; -1 for a negative
// capacity or a missing buffer.
inline int copy_out(std::string_view text, char* buf, int cap) {
  if (cap < 0) return -1;
  std::size_t n = text.size() < static_cast<std::size_t>(cap) ? text.size() : static_cast<std::size_t>(cap);
  if (n == 0) return 0;
  if (buf == nullptr) return -1;
  std::memcpy(buf, text.data(), n);
  return static_cast<int>(n);
}

// Runs `body` and answers `failure` if anything escapes it.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace qh
