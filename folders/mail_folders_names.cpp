// Folder names: the name rule, modified UTF-7 decoding and display order.

#include <algorithm>
#include <array>

#include "folders/mail_folders.h"

namespace mail_folders {
namespace {

// The longest name safe() accepts, in bytes.
constexpr std::size_t kLongestName = 200;
constexpr std::string_view kSubfolders = ".sbd";

unsigned char lowered(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  // Bytes 0xC0 to 0xDE, except 0xD7, move up by 0x20 as Latin-1 capitals; every other non-ASCII
  // byte compares as it is. Example: 'A' 0x41 becomes 0x61, and 0xC9 becomes 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 0x20);
  return c;
}

}  // namespace

bool ends_with(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::string_view stem(std::string_view name) {
  // Example: "Foo.sbd" gives "Foo", and ".sbd" alone gives an empty stem.
  return ends_with(name, kSubfolders) ? name.substr(0, name.size() - kSubfolders.size()) : name;
}

bool safe(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return false;
  if (name.front() == '.') return false;
  if (name == "cur" || name == "new" || name == "tmp") return false;
  // The scan would read a name ending in ".sbd" as a subfolder directory.
  if (ends_with(name, kSubfolders)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '/' || b < 0x20 || b == 0x7F;
  });
}

int sextet(unsigned char byte) {
  if (byte >= 'A' && byte <= 'Z') return byte - 'A';
  if (byte >= 'a' && byte <= 'z') return byte - 'a' + 26;
  if (byte >= '0' && byte <= '9') return byte - '0' + 52;
  if (byte == '+') return 62;
  // Modified base64 uses "," where standard base64 uses "/".
  if (byte == ',') return 63;
  return -1;
}

std::string utf_8(std::uint32_t cp) {
  std::string out;
  // Example: 0xFC falls in the two-byte range and gives 0xC3 0xBC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string decoded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out.push_back(name[i++]);
      continue;
    }
    // Malformed input, here a trailing "&", returns the whole name unchanged rather than a partial
    // decoding. "&-" stands for "&".
    if (i + 1 >= name.size()) return std::string(name);
    if (name[i + 1] == '-') {
      out.push_back('&');
      i += 2;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    std::uint32_t high = 0;  // held high surrogate, 0 when none
    for (++i;; ++i) {
      if (i >= name.size()) return std::string(name);
      auto c = static_cast<unsigned char>(name[i]);
      if (c == '-') break;
      int value = sextet(c);
      if (value < 0) return std::string(name);
      // Each character adds 6 bits. Once 16 are held, the top 16 form one UTF-16 unit and the
      // remaining bits wait for the next. Example: "&AGE-" gives 0, 6 and 4, which is 18 bits:
      // unit 0x61 with 2 bits left, so "a".
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      std::uint32_t unit = (bits >> count) & 0xFFFF;
      bits &= (1u << count) - 1;
      // A high surrogate is held until its low one arrives. Example: the pair D83D DE00 gives 0x3D
      // * 0x400 + 0x200 + 0x10000 = 0x1F600.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high == 0) return std::string(name);
        out += utf_8((high - 0xD800) * 0x400 + (unit - 0xDC00) + 0x10000);
        high = 0;
      } else {
        out += utf_8(unit);
      }
    }
    // Skips the "-" on which the inner loop broke.
    ++i;  // the closing "-"
  }
  return out;
}

bool before(std::string_view a, std::string_view b) {
  // Stems are compared, so "Foo.sbd" and "foo" are equal here and neither is before the other. A
  // stem that is a prefix of the other comes first.
  std::string_view x = stem(a), y = stem(b);
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char p = lowered(static_cast<unsigned char>(x[i]));
    unsigned char q = lowered(static_cast<unsigned char>(y[i]));
    if (p != q) return p < q;
  }
  return x.size() < y.size();
}

int rank(std::string_view stem_name, bool top) {
  // No name below the top level holds a fixed place, so every one gets the last rank.
  if (!top) return 4;
  static constexpr std::array<std::string_view, 4> kFirst = {"INBOX", "Sent", "Junk", "Trash"};
  for (std::size_t i = 0; i < kFirst.size(); ++i)
    if (stem_name == kFirst[i]) return static_cast<int>(i);
  return 4;
}

}  // namespace mail_folders
