#include "text/mail_search.h"

namespace mail_search {

namespace {

// The byte at `pos` folded; `before` is the byte ahead of it (0 at the start).
inline char folded(unsigned char before, unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 0x20);
  if (before == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97) return static_cast<char>(c + 0x20);
  return static_cast<char>(c);
}

inline unsigned char at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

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
  const bool wanted = kind == match_kind::CONTAINS;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t pos = 0; pos <= last; ++pos) {
    if (equal_at(text, needle, pos)) return wanted;
  }
  return !wanted;
}

}  // namespace mail_search
