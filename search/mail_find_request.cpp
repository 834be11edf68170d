// The search request: nine TAB-separated fields, two conditions and a join.

#include <charconv>
#include <limits>
#include <stdexcept>

#include "search/mail_find_internal.h"

namespace mail_find {
namespace {

constexpr int kSeparators = 8;  // only these TABs split: the last field keeps the rest
// The highest field kind accepted, BODY_FIELD; condition_of refuses any kind above it or below
// zero.
constexpr int kLastKind = 5;
constexpr int kLastMatch = 4;

// Only spaces are stripped, not TABs or other whitespace, so a field of spaces alone becomes empty
// and number then refuses it.
std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A decimal integer, blanks around it allowed.
std::int64_t number(std::string_view field, std::string_view what) {
  std::string_view digits = without_blanks(field);
  std::int64_t value = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [end, error] = std::from_chars(first, last, value);
  // from_chars accepts a leading minus but not a plus, and end != last refuses trailing text: " 7
  // " gives 7, while "7 8" and "7x" throw, as does a value beyond int64, which sets
  // result_out_of_range.
  if (digits.empty() || error != std::errc() || end != last)
    throw std::runtime_error(std::string(what) + " is not a number: " + std::string(field));
  return value;
}

// `which` only numbers the condition in failure texts. The kind is checked before the match, so a
// request with both wrong reports the kind.
condition condition_of(std::string_view kind, std::string_view match, std::string_view needle, int which) {
  std::string name = "condition " + std::to_string(which);
  std::int64_t k = number(kind, "the field kind of " + name);
  if (k < 0 || k > kLastKind) throw std::runtime_error("the field kind of " + name + " is not 0 to 5: " + std::to_string(k));
  std::int64_t m = number(match, "the match kind of " + name);
  if (m < 0 || m > kLastMatch) throw std::runtime_error("the match kind of " + name + " is not 0 to 4: " + std::to_string(m));
  condition c;
  c.field = static_cast<field_kind>(k);
  c.match = static_cast<mail_search::match_kind>(m);
  c.needle = std::string(needle);
  mail_search::fold(c.needle);
  return c;
}

// An empty field gives no rows. Otherwise every comma-separated piece must be a number, so "3, 5"
// gives {3, 5} but "3,,5" or a trailing comma throws on the empty piece.
std::vector<int> rows_of(std::string_view field) {
  std::vector<int> rows;
  if (field.empty()) return rows;
  for (std::size_t from = 0;;) {
    std::size_t comma = field.find(',', from);
    std::int64_t row = number(field.substr(from, comma == std::string_view::npos ? field.npos : comma - from), "a folder row");
    // Keeps the narrowing cast below exact.
    if (row < std::numeric_limits<int>::min() || row > std::numeric_limits<int>::max())
      throw std::runtime_error("a folder row is out of range: " + std::to_string(row));
    rows.push_back(static_cast<int>(row));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return rows;
}

bool holds(const condition& c, const parts& texts) {
  if (c.field != field_kind::ANYWHERE) {
    // Field kinds 1 to 5 index texts 0 to 4, hence the minus one.
    return mail_search::holds(texts[static_cast<std::size_t>(c.field) - 1], c.needle, c.match);
  }
  // With ANYWHERE, NOT_CONTAINS must hold in all five texts, so the needle is absent everywhere;
  // every other match kind needs just one text.
  if (c.match == mail_search::match_kind::NOT_CONTAINS) {
    for (std::string_view text : texts)
      if (!mail_search::holds(text, c.needle, c.match)) return false;
    return true;
  }
  for (std::string_view text : texts)
    if (mail_search::holds(text, c.needle, c.match)) return true;
  return false;
}

}  // namespace

request parse(std::string_view text) {
  std::array<std::string_view, kSeparators + 1> fields;
  std::size_t from = 0;
  // Fewer than eight TABs throws wrong_shape before any field is read. Extra TABs stay in
  // fields[8], which then is not "1", so rebuild stays false.
  for (int i = 0; i < kSeparators; ++i) {
    std::size_t tab = text.find('\t', from);
    if (tab == std::string_view::npos) throw wrong_shape{};
    fields[static_cast<std::size_t>(i)] = text.substr(from, tab - from);
    from = tab + 1;
  }
  fields[kSeparators] = text.substr(from);

  request r;
  r.rows = rows_of(fields[0]);
  r.first = condition_of(fields[1], fields[2], fields[3], 1);
  r.join = number(fields[4], "the join");
  // Values above 2 pass and, in matches, mean the first condition alone.
  if (r.join < 0) throw std::runtime_error("the join is negative: " + std::to_string(r.join));
  r.second = condition_of(fields[5], fields[6], fields[7], 2);
  // Only the exact text "1" asks for a rebuild; blanks around it do not count.
  r.rebuild = fields[8] == "1";
  return r;
}

bool matches(const request& r, const parts& texts) {
  bool first = holds(r.first, texts);
  // The second condition is tested only when the join needs it: with join 1 and the first false,
  // or join 2 and the first true, it is never looked at.
  if (r.join == 1) return first && holds(r.second, texts);
  if (r.join == 2) return first || holds(r.second, texts);
  return first;
}

}  // namespace mail_find
