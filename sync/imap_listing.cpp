/*
 * Reads the answer to FETCH 1:* (UID FLAGS) one line at a time into a Response, and tells the line
 * reader whether a literal follows a line. A Cursor walks the line left to right without copying.
 * read() separates untagged lines from tagged ones and hands FETCH item lists to read_fetch, which
 * reads UID itself, turns a FLAGS list into letters through read_flags and passes over every other
 * value with skip_value. literal_at_end and literal_free work on a raw line: the first finds a
 * trailing {N}, and the second says whether the line's form could hold a literal at all.
 */
#include "sync/imap_listing.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace imap_listing {
namespace {

// Every other field keeps its default, so a broken answer carries no uid, number or letters.
Response broken() {
  Response r;
  r.kind = Response::Kind::kBroken;
  return r;
}

// ASCII only and independent of locale: every byte outside a to z passes through, so the backslash
// of \SEEN compares as itself.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the text side is folded: `word` must already be upper case, so same_word("Fetch", "FETCH")
// holds but same_word("FETCH", "Fetch") does not.
bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(text[i]) != word[i]) return false;
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one line; every step stays within it.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : rest_(line) {}

  bool at_end() const { return rest_.empty(); }
  char peek() const { return rest_.empty() ? '\0' : rest_.front(); }
  std::string_view rest() const { return rest_; }
  bool take(char c) {
    if (peek() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  void spaces() {
    while (peek() == ' ') rest_.remove_prefix(1);
  }
  // Up to the next space or the end.
  std::string_view word() {
    // With no space left, find gives npos and substr takes the whole rest, so the last word of a
    // line comes back whole.
    std::size_t end = rest_.find(' ');
    std::string_view found = rest_.substr(0, end);
    rest_.remove_prefix(found.size());
    return found;
  }
  // Digits as a number, saturated; nullopt when there are none.
  std::optional<std::uint64_t> number() {
    std::size_t n = 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    for (; n < rest_.size() && digit(rest_[n]); ++n) {
      auto d = static_cast<std::uint64_t>(rest_[n] - '0');
      // value * 10 + d fits exactly when value <= (kMost - d) / 10. Past that the result stays at
      // kMost, so twenty nines read as UINT64_MAX instead of wrapping.
      value = value > (kMost - d) / 10 ? kMost : value * 10 + d;
    }
    // With no digit the cursor is left where it was.
    if (n == 0) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }
  // A fetch item's name: an atom, with a section in brackets that may hold
  // spaces and parentheses (BODY[HEADER.FIELDS (A B)]) and a partial range.
  std::string_view item_name() {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] != ' ' && rest_[n] != '(' && rest_[n] != ')') {
      if (rest_[n] == '[') {
        std::size_t close = rest_.find(']', n);
        if (close == std::string_view::npos) return {};
        // n jumps to the closing bracket and the ++n below steps over it, so "BODY[HEADER.FIELDS
        // (A B)]" stays one name. An unclosed bracket gives an empty name, which read_fetch treats
        // as broken.
        n = close;
      }
      ++n;
    }
    std::string_view found = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return found;
  }
  // Passes over one value: a quoted string, a parenthesised list (lists and
  // strings within it), or an atom or number. False when it does not end
  // within the line.
  bool skip_value() {
    if (peek() == '"') return skip_quoted();
    if (peek() != '(') {
      std::size_t n = 0;
      while (n < rest_.size() && rest_[n] != ' ' && rest_[n] != ')' && rest_[n] != '(') ++n;
      rest_.remove_prefix(n);
      // An empty atom, as at ')' or at the end, fails, so an item with no value, as in "(UID 5
      // RFC822.SIZE)", makes the whole line broken.
      return n != 0;
    }
    // The first character is '(', so depth becomes 1 at once and the matching ')' brings it back
    // to 0. Quoted strings are passed whole, so parentheses inside them do not count.
    std::size_t depth = 0;
    while (!rest_.empty()) {
      char c = rest_.front();
      if (c == '"') {
        if (!skip_quoted()) return false;
        continue;
      }
      rest_.remove_prefix(1);
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return true;
    }
    return false;
  }

 private:
  bool skip_quoted() {
    // Starts at 1 to pass the opening quote. A backslash skips the byte after it, so \" does not
    // end the string. An unterminated string leaves the cursor unmoved.
    for (std::size_t n = 1; n < rest_.size(); ++n) {
      if (rest_[n] == '\\') {
        ++n;
        continue;
      }
      if (rest_[n] == '"') {
        rest_.remove_prefix(n + 1);
        return true;
      }
    }
    return false;
  }

  std::string_view rest_;
};

// The five system flags of a FLAGS list, as letters; false when the value
// is not a list of flags.
bool read_flags(Cursor& at, char (&letters)[6]) {
  if (!at.take('(')) return false;
  bool draft = false, flagged = false, answered = false, seen = false, deleted = false;
  for (;;) {
    at.spaces();
    if (at.take(')')) break;
    // A nested list or a quoted string is not a flag, and reaching the end before ')' means the
    // list never closed.
    if (at.at_end() || at.peek() == '(' || at.peek() == '"') return false;
    std::string_view rest = at.rest();
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != ')' && rest[n] != '(') ++n;
    std::string_view flag = rest.substr(0, n);
    if (same_word(flag, "\\DRAFT")) draft = true;
    if (same_word(flag, "\\FLAGGED")) flagged = true;
    if (same_word(flag, "\\ANSWERED")) answered = true;
    if (same_word(flag, "\\SEEN")) seen = true;
    if (same_word(flag, "\\DELETED")) deleted = true;
    // The cursor is rebuilt on the remaining text to step past the flag.
    at = Cursor(rest.substr(n));
  }
  std::size_t k = 0;
  // The order is fixed at DFRST whatever order the server used: "(\Seen \Draft)" gives "DS". There
  // are at most five letters, so letters[5] always has room for the NUL.
  for (auto [set, letter] : {std::pair{draft, 'D'}, {flagged, 'F'}, {answered, 'R'}, {seen, 'S'}, {deleted, 'T'}})
    if (set) letters[k++] = letter;
  letters[k] = '\0';
  return true;
}

// The items of a FETCH, after "FETCH ".
Response read_fetch(Cursor& at) {
  Response r;
  if (!at.take('(')) return broken();
  bool has_uid = false, usable_uid = false;
  std::uint64_t named = 0;
  for (;;) {
    at.spaces();
    if (at.take(')')) break;
    std::string_view name = at.item_name();
    if (name.empty()) return broken();
    at.spaces();
    if (same_word(name, "UID")) {
      std::optional<std::uint64_t> uid = at.number();
      // Two UIDs for one message: either reading would lose the other.
      if (!uid || (has_uid && *uid != named)) return broken();
      has_uid = true;
      named = *uid;
      // Only 1 to 4294967295 fits the 32-bit uid. The full value is still kept in `named`, so a
      // repeated UID is compared in full.
      usable_uid = *uid != 0 && *uid <= std::numeric_limits<std::uint32_t>::max();
      r.uid = usable_uid ? static_cast<std::uint32_t>(*uid) : 0;
    } else if (same_word(name, "FLAGS")) {
      if (!read_flags(at, r.letters)) return broken();
    } else if (!at.skip_value()) {
      return broken();
    }
  }
  // Example: "(UID 12 FLAGS (\Seen))" gives kMessage with uid 12 and letters "S"; "(FLAGS (\Seen)
  // UID 0)" gives kUnusable; "(FLAGS ())" gives kOther.
  r.kind = !has_uid ? Response::Kind::kOther : usable_uid ? Response::Kind::kMessage : Response::Kind::kUnusable;
  return r;
}

}  // namespace

Response read(std::string_view line, std::string_view tag) {
  // No IMAP line holds a NUL or a CR: read past one, a flag would be lost.
  if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return broken();
  Cursor at(line);
  if (at.take('*')) {
    if (!at.take(' ')) return broken();
    if (std::optional<std::uint64_t> number = at.number()) {
      if (!at.take(' ')) return broken();
      std::string_view word = at.item_name();
      // EXISTS and EXPUNGE numbers are clamped to 32 bits instead of wrapped.
      auto small = static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, std::numeric_limits<std::uint32_t>::max()));
      if (same_word(word, "FETCH")) {
        at.spaces();
        return read_fetch(at);
      }
      Response r;
      r.number = small;
      // Any other numbered word keeps kOther, with its number still filled in.
      if (same_word(word, "EXISTS")) r.kind = Response::Kind::kExists;
      if (same_word(word, "EXPUNGE")) r.kind = Response::Kind::kExpunge;
      return r;
    }
    Response r;
    if (same_word(at.word(), "BYE")) {
      r.kind = Response::Kind::kBye;
      at.spaces();
      r.text = at.rest();
    }
    return r;
  }
  // A tagged line must begin with this command's tag, compared exactly, followed by one space.
  // With an empty tag every tagged line is broken.
  if (tag.empty() || at.word() != tag || !at.take(' ')) return broken();
  std::string_view word = at.word();
  Response r;
  r.kind = Response::Kind::kDone;
  r.ok = same_word(word, "OK");
  // Only OK, NO and BAD end a command, in any case, and ok is true for OK alone.
  if (!r.ok && !same_word(word, "NO") && !same_word(word, "BAD")) return broken();
  at.spaces();
  r.text = at.rest();
  return r;
}

std::optional<std::uint64_t> literal_at_end(std::string_view line) {
  bool quoted = false;
  // The scan works out whether the line ends inside a quoted string. Escapes count only inside
  // quotes, and a brace inside quotes is text, not a literal.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == '"') quoted = !quoted;
  }
  if (quoted || line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // This is the text between the last '{' and the final '}': "120" for "... {120}", or "5+" for
  // "{5+}", whose '+' is dropped next.
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  if (!inside.empty() && inside.back() == '+') inside.remove_suffix(1);
  Cursor digits(inside);
  std::optional<std::uint64_t> size = digits.number();
  // Everything inside the braces must be digits, so "{}", "{x}" and "{1 2}" all give nullopt.
  return size && digits.at_end() ? size : std::nullopt;
}

bool literal_free(std::string_view line, std::string_view tag) {
  Cursor at(line);
  // A tagged line counts only when its first word is this tag.
  if (!at.take('*')) return !tag.empty() && at.word() == tag;
  if (!at.take(' ')) return false;
  // A numbered response is free of literals unless its word is FETCH. A number with no space after
  // it is not.
  if (at.number()) return at.take(' ') && !same_word(at.item_name(), "FETCH");
  std::string_view word = at.word();
  // Any other untagged word, such as LIST or CAPABILITY, gives false.
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (same_word(word, status)) return true;
  return false;
}

}  // namespace imap_listing
