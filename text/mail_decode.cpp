/*
 * Implements the raw finders and transfer decoders. line_end feeds body_start and find_field,
 * which walk header lines until the first line that is empty or a lone CR. The two decoders append
 * to the caller's string and answer how many bytes they added. Hex and base64 digit values come
 * from the lookup helpers in the anonymous namespace.
 */
#include "text/mail_decode.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/mail_text.h"

namespace mail_decode {

namespace {

// Both markers are negative, so from_base64 can spot either one with a single sign test on four
// values OR-ed together.
constexpr std::int8_t skip = -1;
constexpr std::int8_t pad = -2;

// Built at compile time: every byte starts as skip, and only the 64 alphabet bytes and '=' get
// other values.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = skip;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  table['='] = pad;
  return table;
}
constexpr std::array<std::int8_t, 256> base64_value = make_base64_table();

// Accepts both cases, so 'a' and 'A' both give 10; -1 marks a non-hex byte, which from_quoted
// checks before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::size_t line_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return text.size();
  const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
}

// A last line with no LF never counts as the blank line: "A: b\n\nX" gives 6, but "A: b\n" is all
// header and gives its size.
std::size_t body_start(std::string_view message) {
  std::size_t line = 0;
  while (line < message.size()) {
    std::size_t end = line_end(message, line);
    if (end == message.size()) break;
    if (end == line || (end == line + 1 && message[line] == '\r')) return end + 1;
    line = end + 1;
  }
  return message.size();
}

std::string_view find_field(std::string_view message, std::string_view name) {
  std::size_t line = 0;
  while (line < message.size()) {
    std::size_t end = line_end(message, line);
    if (end == line || (end == line + 1 && message[line] == '\r')) break;  // the header's end
    // The length test keeps the ':' read inside the line, and requiring ':' right after the name
    // stops a shorter name from matching a longer field.
    if (end - line > name.size() && message[line + name.size()] == ':' && mail_text::matches_at(message, line, name)) {
      std::size_t value = line + name.size() + 1;
      // While the byte after an LF is a space or tab, the value extends to that line's LF, so
      // continuation lines stay in the view with their CR and LF bytes.
      while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
        end = line_end(message, end + 1);
      }
      return message.substr(value, end - value);
    }
    line = end + 1;
  }
  return {};
}

// Appends each run free of '=' (and '_') in one step, then handles one escape: '=' before LF or
// CRLF is a soft break that vanishes, '=' with two hex digits becomes that byte, and any other '='
// is copied.
std::size_t from_quoted(std::string_view encoded, bool underscore, std::string& out) {
  const std::size_t before = out.size();
  out.reserve(before + encoded.size());
  std::size_t i = 0;
  while (i < encoded.size()) {
    std::size_t run = i;
    while (run < encoded.size() && encoded[run] != '=' && !(underscore && encoded[run] == '_')) ++run;
    out.append(encoded.substr(i, run - i));
    if ((i = run) >= encoded.size()) break;

    if (encoded[i] == '_') {
      out += ' ';
      ++i;
      continue;
    }
    std::string_view rest = encoded.substr(i + 1);
    if (rest.starts_with('\n')) {
      i += 2;
    } else if (rest.starts_with("\r\n")) {
      i += 3;
    } else if (rest.size() >= 2 && hex_value(rest[0]) >= 0 && hex_value(rest[1]) >= 0) {
      // Both hex cases are accepted: "=C3" and "=c3" both give 12 * 16 + 3 = 195.
      out += static_cast<char>(hex_value(rest[0]) * 16 + hex_value(rest[1]));
      i += 3;
    } else {
      out += '=';
      ++i;
    }
  }
  return out.size() - before;
}

std::size_t from_base64(std::string_view encoded, std::string& out) {
  const std::size_t before = out.size();
  // Room for three bytes per four input bytes, plus three for a tail decoded byte by byte; the
  // real size is set at the end.
  out.resize(before + encoded.size() / 4 * 3 + 3);
  char* write = out.data() + before;
  const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
  const auto* end = in + encoded.size();
  std::uint32_t bits = 0;
  int held = 0;
  while (in < end) {
    // Whole groups of four between line breaks go three bytes at a time.
    if (held == 0) {
      // Runs only while no bits are pending. A skip or pad byte among the four leaves the fast
      // path, and the byte-at-a-time path below then drops skip bytes or stops at pad.
      while (end - in >= 4) {
        int a = base64_value[in[0]], b = base64_value[in[1]], c = base64_value[in[2]], d = base64_value[in[3]];
        if ((a | b | c | d) < 0) break;
        // "TWFu" gives the values 19, 22, 5 and 46, and the three writes produce 'M', 'a' and 'n'.
        std::uint32_t group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        write[0] = static_cast<char>(group >> 16);
        write[1] = static_cast<char>(group >> 8);
        write[2] = static_cast<char>(group);
        write += 3;
        in += 4;
      }
      if (in == end) break;
    }
    int v = base64_value[*in++];
    if (v == pad) break;
    if (v == skip) continue;
    // Only the low held bits are pending; older, higher bits fall away when a byte is cast from
    // bits >> held.
    bits = (bits << 6) | std::uint32_t(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      *write++ = static_cast<char>(bits >> held);
    }
  }
  // Shrinks out to the bytes actually written, dropping the unused part of the room made above.
  out.resize(static_cast<std::size_t>(write - out.data()));
  return out.size() - before;
}

}  // namespace mail_decode
