// Server mailbox names and local folders: the path of a mailbox under its
// account directory and back, modified UTF-7 for names the user types, and
// the account's Trash, Sent and Junk.

#include <algorithm>
#include <array>
#include <cstdint>

#include "folders/mail_folders.h"
#include "sync/jmap_shim.h"
#include "sync/mail_imap.h"

namespace mail_imap {
namespace {

// Appended to every path component but the last, so a folder's subfolders sit in a sibling
// directory: "A" and "A.sbd/B".
constexpr std::string_view kSbd = ".sbd";
// The modified base64 alphabet: ',' takes the place of '/', so an encoded run never holds the path
// separator.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Calls `each` with every piece of `text` between `separator`s.
template <class Each>
void split(std::string_view text, char separator, Each&& each) {
  // Empty text still yields one empty piece, and a trailing separator yields an empty last piece.
  for (;;) {
    std::size_t at = text.find(separator);
    each(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// An encoded run of UTF-16 units, written six bits at a time.
class Run {
 public:
  explicit Run(std::string& out) : out_(out) {}
  // Opens the run with '&' on its first unit, then emits every full six bits. Example: after one
  // unit, 16 bits give two characters and 4 bits wait for the next unit.
  void add(std::uint32_t unit) {
    if (!open_) out_ += '&', open_ = true;
    bits_ = (bits_ << 16) | (unit & 0xFFFF);
    count_ += 16;
    while (count_ >= 6) {
      count_ -= 6;
      out_ += kBase64[(bits_ >> count_) & 63];
    }
    // Only the bits not yet written are kept (at most 4), so shifting in the next 16 bits never
    // overflows 32 bits.
    bits_ &= (1u << count_) - 1;
  }
  void close() {
    if (!open_) return;
    // Leftover bits are padded with zeros on the right to make one last character.
    if (count_ > 0) out_ += kBase64[(bits_ << (6 - count_)) & 63];
    out_ += '-';
    open_ = false;
    bits_ = 0;
    count_ = 0;
  }

 private:
  std::string& out_;
  bool open_ = false;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// ASCII only, so matching does not depend on the locale.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string local_path(std::string_view base, std::string_view name, char delimiter) {
  std::string path(base);
  bool good = true;
  split(name, delimiter, [&](std::string_view component) {
    good = good && mail_folders::safe(component);
    path += '/';
    path += component;
    // Only the last piece ends where `name` ends, so only it goes without ".sbd". Example: base
    // "/acct", name "A.B", delimiter '.' gives "/acct/A.sbd/B".
    if (component.data() + component.size() != name.data() + name.size()) path += kSbd;
  });
  // One unsafe component empties the whole result.
  return good ? path : std::string();
}

std::string server_name(std::string_view relative, char delimiter) {
  std::string name;
  bool first = true;
  split(relative, '/', [&](std::string_view component) {
    // A component that is exactly ".sbd" is kept as a name. Example: "A.sbd/B" with '.' gives
    // "A.B".
    if (component.size() > kSbd.size() && component.ends_with(kSbd)) component.remove_suffix(kSbd.size());
    if (!first) name += delimiter;
    name += component;
    first = false;
  });
  return name;
}

std::string encoded(std::string_view utf_8) {
  std::string out;
  Run run(out);
  std::size_t i = 0;
  while (i < utf_8.size()) {
    auto lead = static_cast<unsigned char>(utf_8[i]);
    // The length is taken from the lead byte alone; continuation bytes only add their low six
    // bits.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The rest of the text is dropped.
    if (length > utf_8.size() - i) break;  // a cut sequence ends the name
    std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf_8[i + k]) & 0x3F);
    i += length;
    // Printable ASCII goes out as is, closing any open run; '&' is written as "&-".
    if (code >= 32 && code <= 126) {
      run.close();
      out += static_cast<char>(code);
      if (code == '&') out += '-';
    } else if (code < 0x10000) {
      run.add(code);
    } else {
      // Code points above U+FFFF become a surrogate pair. Example: U+1F600 gives 0xD83D then
      // 0xDE00.
      run.add(0xD800 + ((code - 0x10000) >> 10));
      run.add(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  run.close();
  return out;
}

bool one_line(std::string_view name) {
  // The length of 3 keeps the NUL, which the literal alone would end at.
  static constexpr std::string_view kLineEnds("\r\n\0", 3);
  return name.find_first_of(kLineEnds) == std::string_view::npos;
}

std::string named_like(std::string_view list, std::span<const std::string_view> leaves) {
  std::string found;
  split(list, '\n', [&](std::string_view line) {
    // delimiter TAB flag TAB name
    if (!found.empty() || line.size() < 4 || line[1] != '\t') return;
    std::size_t tab = line.find('\t', 2);
    if (tab == std::string_view::npos) return;
    std::string_view name = line.substr(tab + 1);
    // `line[0]` is the list's delimiter: the leaf is what follows its last occurrence.
    std::size_t cut = name.rfind(line[0]);
    std::string leaf(cut == std::string_view::npos ? name : name.substr(cut + 1));
    if (leaf.empty()) return;
    for (char& c : leaf) c = lowered(c);
    for (std::string_view wanted : leaves)
      if (leaf == wanted) found = name;
  });
  return found;
}

std::string role(qh_jmap* jmap, const char* role_name) {
  char* path = qh_jmap_role(jmap, role_name);
  // The string is copied before it is freed; a null result gives an empty name.
  std::string out = path != nullptr ? path : "";
  qh_jmap_free(path);
  return out;
}

Specials specials(std::string_view list) {
  static constexpr std::array<std::string_view, 5> kTrash = {"trash", "gel&apy-scht", "deleted items",
                                                             "deleted messages", "papierkorb"};
  static constexpr std::array<std::string_view, 5> kSent = {"sent", "gesendet", "sent items", "sent messages",
                                                            "posta inviata"};
  static constexpr std::array<std::string_view, 6> kJunk = {"junk",       "spam",        "spamverdacht",
                                                            "junk email", "junk e-mail", "junk mail"};
  // Each role is an empty string when no line's leaf matches.
  return {named_like(list, kTrash), named_like(list, kSent), named_like(list, kJunk)};
}

Specials specials(qh_jmap* jmap) { return {role(jmap, "trash"), role(jmap, "sent"), role(jmap, "junk")}; }

}  // namespace mail_imap
