#pragma once
// The search matcher: does one text satisfy one condition? Comparison folds
// ASCII capitals and the Latin-1 capitals written in UTF-8 (C3 80..C3 9E but
// the multiplication sign) to small letters. Needles are folded once by the
// caller; texts are folded on the fly and never copied.

#include <cstddef>
#include <string>
#include <string_view>

namespace mail_search {

// Numbered as search requests carry them.
enum class match_kind : int {
  CONTAINS = 0,
  NOT_CONTAINS = 1,
  STARTS = 2,
  ENDS = 3,
  EQUALS = 4,
};

// Folds `text` in place; its length never changes.
void fold(std::string& text);
// Whether `text` satisfies `kind` for the folded `needle`. An empty needle,
// or one longer than the text, holds only for NOT_CONTAINS.
bool holds(std::string_view text, std::string_view needle, match_kind kind);
// Whether the folded `needle` equals `text` from `pos` on, folding as it
// goes (a byte after C3 is folded also when C3 lies just before `pos`).
bool equal_at(std::string_view text, std::string_view needle, std::size_t pos);

}  // namespace mail_search
