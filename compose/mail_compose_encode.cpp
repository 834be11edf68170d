// Transfer encodings of outgoing text and attachments, and the tests that
// choose between them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "compose/mail_compose.h"

namespace mail_compose {
namespace {

unsigned byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// The 24-bit value of the group of up to three bytes starting at `i`.
std::uint32_t group_at(std::string_view bytes, std::size_t i) {
  std::uint32_t group = byte_at(bytes, i) << 16;
  if (i + 1 < bytes.size()) group |= byte_at(bytes, i + 1) << 8;
  if (i + 2 < bytes.size()) group |= byte_at(bytes, i + 2);
  return group;
}

// A uuencoded character: 32 plus the 6-bit value, the grave accent for 0.
char uu_char(std::uint32_t value) { return value == 0 ? '`' : static_cast<char>(32 + value); }

// The longest line of the text (lines end at LF; a CR counts).
std::size_t longest(std::string_view text) {
  std::size_t longest_seen = 0, start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(lf, start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > longest_seen) longest_seen = end - start;
    start = end + 1;
  }
  return longest_seen;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The longest run of bytes without a blank or a line end.
std::size_t longest_word_in(std::string_view text) {
  std::size_t longest_seen = 0, run = 0;
  for (char c : text) {
    run = is_blank(c) || c == lf ? 0 : run + 1;
    if (run > longest_seen) longest_seen = run;
  }
  return longest_seen;
}

// Bytes of the value one encoded word takes when it starts at `column` of
// its line: its base64 and its frame keep within fold_line, since nothing
// can fold inside a word.
std::size_t word_bytes(std::size_t column) {
  constexpr std::size_t kFrame = std::string_view("=?UTF-8?B?").size() + std::string_view("?=").size();
  std::size_t chars = fold_line > column + kFrame ? fold_line - column - kFrame : 0;
  // At least one whole character of up to four bytes, however far right.
  return std::clamp<std::size_t>(chars / 4 * 3, word_backoff + 1, word_chunk);
}

}  // namespace

std::string base64(std::string_view bytes, bool wrap) {
  std::string out;
  std::size_t chars = (bytes.size() + 2) / 3 * 4;
  out.reserve(chars + (wrap ? chars / base64_line + 1 : 0));
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = group_at(bytes, i);
    const char piece[4] = {alphabet[group >> 18 & 63], alphabet[group >> 12 & 63],
                           i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=',
                           i + 2 < bytes.size() ? alphabet[group & 63] : '='};
    for (char c : piece) {
      out += c;
      if (wrap && ++column == base64_line) {
        out += lf;
        column = 0;
      }
    }
  }
  if (wrap && column > 0) out += lf;
  return out;
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned b = byte_at(text, i);
    if (b == '\n') {
      out += lf;
      column = 0;
      continue;
    }
    bool literal = (b >= '!' && b <= '~' && b != '=') ||
                   (b == ' ' && i + 1 < text.size() && text[i + 1] != lf);
    std::size_t length = literal ? 1 : 3;
    if (column + length > qp_line) {
      out += "=\n";
      column = 0;
    }
    if (literal) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += hex_digits[b >> 4];
      out += hex_digits[b & 15];
    }
    column += length;
  }
  return out;
}

std::string encoded(std::string_view value, std::size_t column) {
  bool ascii = true;
  for (std::size_t i = 0; i < value.size() && ascii; ++i) ascii = byte_at(value, i) < 128;
  // Readers decode whatever looks like an encoded word; typed text that
  // begins like one must reach them as the text it is.
  bool looks_encoded = value.find("=?") != std::string_view::npos;
  if (ascii && !looks_encoded && longest_word_in(value) <= longest_word) return std::string(value);
  std::string out;
  std::size_t start = 0;
  while (start < value.size()) {
    // Later words start a line of their own after its blank.
    std::size_t chunk = word_bytes(start == 0 ? column : 1);
    std::size_t end = start + chunk < value.size() ? start + chunk : value.size();
    // Cut before the character that would not fit whole.
    for (std::size_t back = 0; back < word_backoff && end < value.size() && end - 1 > start; ++back) {
      if (byte_at(value, end) < 128 || byte_at(value, end) >= 192) break;
      --end;
    }
    if (start > 0) out += "\n ";
    out += "=?UTF-8?B?";
    out += base64(value.substr(start, end - start), false);
    out += "?=";
    start = end;
  }
  return out;
}

std::string folded(std::string_view field) {
  // Never before the value's first word: a line of the name alone says nothing.
  std::size_t i = field.find(':');
  i = i == std::string_view::npos ? field.size() : i + 1;
  while (i < field.size() && is_blank(field[i])) ++i;
  std::string out(field.substr(0, i));
  out.reserve(field.size() + field.size() / fold_line * 2);
  std::size_t line_start = 0;
  while (i < field.size()) {
    char c = field[i];
    if (!is_blank(c)) {
      out += c;
      if (c == lf) line_start = out.size();
      ++i;
      continue;
    }
    // A run of blanks and the word after it, which may begin a new line.
    std::size_t word = i;
    while (word < field.size() && is_blank(field[word])) ++word;
    std::size_t end = word;
    while (end < field.size() && !is_blank(field[end]) && field[end] != lf) ++end;
    if (end > word && out.size() > line_start && out.size() - line_start + (end - i) > fold_line) {
      out += lf;
      line_start = out.size();
    }
    out.append(field.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string without_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != cr) out += c;
  }
  return out;
}

std::string canonical(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == lf && (i == 0 || text[i - 1] != cr)) out += cr;
    out += text[i];
  }
  return out;
}

bool plain_encoding_needed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (byte_at(text, i) > 126) return true;
  }
  return longest(text) > plain_line;
}

bool overlong(std::string_view text) { return longest(text) > longest_line; }

bool bare_cr_or_nul(std::string_view text) {
  for (std::size_t i = text.find_first_of(std::string_view("\r\0", 2)); i != std::string_view::npos;
       i = text.find_first_of(std::string_view("\r\0", 2), i + 1)) {
    if (text[i] == '\0' || i + 1 == text.size() || text[i + 1] != lf) return true;
  }
  return false;
}

std::string uuencoded(std::string_view path, std::string_view bytes) {
  std::size_t slash = path.rfind('/');
  std::string out = "begin 644 ";
  out += slash == std::string_view::npos ? path : path.substr(slash + 1);
  out += lf;
  for (std::size_t line = 0; line < bytes.size(); line += uu_line) {
    std::string_view piece = bytes.substr(line, uu_line);
    out += static_cast<char>(32 + piece.size());
    for (std::size_t i = 0; i < piece.size(); i += 3) {
      std::uint32_t group = group_at(piece, i);
      for (int shift : {18, 12, 6, 0}) out += uu_char(group >> shift & 63);
    }
    out += lf;
  }
  out += "`\nend\n";
  return out;
}

}  // namespace mail_compose
