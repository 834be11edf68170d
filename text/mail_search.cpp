#include "text/mail_search.h"

#include <cstring>

namespace mail_search {

namespace {

// The byte at `pos` folded; `before` is the byte ahead of it (0 at the start).
inline char folded(unsigned char before, unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 0x20);
  if (before == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97) return static_cast<char>(c + 0x20);
  return static_cast<char>(c);
}

inline unsigned char at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

// The one other byte that folds to the folded byte `first` (its capital), or
// -1: only such bytes and `first` itself can start a match, so the scan can
// jump between them with memchr.
int capital_of(unsigned char first) {
  if (first >= 'a' && first <= 'z') return first - 0x20;
  if (first >= 0xA0 && first <= 0xBE && first != 0xB7) return first - 0x20;
  return -1;
}

// The first position up to `last` where the needle matches; npos for none.
std::size_t first_match(std::string_view text, std::string_view needle, std::size_t last) {
  const char* base = text.data();
  const std::size_t span = last + 1;
  auto next = [&](int byte, std::size_t from) -> std::size_t {
    if (byte < 0 || from >= span) return std::string_view::npos;
    const void* hit = std::memchr(base + from, byte, span - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
  };
  const int small = static_cast<unsigned char>(needle[0]);
  const int capital = capital_of(static_cast<unsigned char>(needle[0]));
  std::size_t a = next(small, 0), b = next(capital, 0);
  while (a != std::string_view::npos || b != std::string_view::npos) {
    std::size_t pos = a < b ? a : b;
    if (equal_at(text, needle, pos)) return pos;
    if (pos == a) a = next(small, pos + 1);
    if (pos == b) b = next(capital, pos + 1);
  }
  return std::string_view::npos;
}

}  // namespace

void fold(std::string& text) {
  unsigned char before = 0;
  for (char& c : text) {
    unsigned char original = static_cast<unsigned char>(c);
    c = folded(before, original);
    before = original;
  }
}

bool equal_at(std::string_view text, std::string_view needle, std::size_t pos) {
  if (pos > text.size() || text.size() - pos < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    std::size_t k = pos + i;
    if (folded(k > 0 ? at(text, k - 1) : 0, at(text, k)) != needle[i]) return false;
  }
  return true;
}

bool holds(std::string_view text, std::string_view needle, match_kind kind) {
  if (needle.empty() || text.size() < needle.size()) return kind == match_kind::NOT_CONTAINS;
  switch (kind) {
    case match_kind::STARTS:
      return equal_at(text, needle, 0);
    case match_kind::ENDS:
      return equal_at(text, needle, text.size() - needle.size());
    case match_kind::EQUALS:
      return text.size() == needle.size() && equal_at(text, needle, 0);
    case match_kind::CONTAINS:
    case match_kind::NOT_CONTAINS:
      break;
  }
  const bool found = first_match(text, needle, text.size() - needle.size()) != std::string_view::npos;
  return kind == match_kind::CONTAINS ? found : !found;
}

}  // namespace mail_search
