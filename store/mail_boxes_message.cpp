// The message record: status letters, sort keys and the digest of a
// message file's header.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_header.h"

namespace mail_boxes {
namespace {

constexpr std::size_t kDateLimit = 40;
constexpr std::string_view kSpamicity = "spamicity=";

std::string_view flags_of(std::string_view name) {
  std::size_t at = name.find(":2,");
  return at == std::string_view::npos ? std::string_view{} : name.substr(at + 3);
}

bool has(std::string_view flags, char letter) { return flags.find(letter) != std::string_view::npos; }

// The Latin-1 lower case of every byte, looked up: keys are made for every
// message of a folder.
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> table{};
  for (int u = 0; u < 256; ++u) {
    bool upper = (u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xD6) || (u >= 0xD8 && u <= 0xDE);
    table[static_cast<std::size_t>(u)] = static_cast<unsigned char>(upper ? u + 0x20 : u);
  }
  return table;
}();

char lower_byte(char c) { return static_cast<char>(kLower[static_cast<unsigned char>(c)]); }

// The first character of a header value as a digit in [low, high], else
// `otherwise`.
std::int32_t leading_digit(std::string_view value, int low, int high, std::int32_t otherwise) {
  if (value.empty() || value[0] < '0' + low || value[0] > '0' + high) return otherwise;
  return value[0] - '0';
}

}  // namespace

char status_of(std::string_view name, bool in_new) {
  std::string_view flags = flags_of(name);
  if (has(flags, 'q')) return 'Q';
  if (has(flags, 'D')) return 'D';
  if (has(flags, 'z')) return 'Z';
  if (has(flags, 's')) return 'S';
  if (in_new || !has(flags, 'S')) return 'U';
  if (has(flags, 'R')) return 'R';
  if (has(flags, 'P')) return 'F';
  return ' ';
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

namespace {

bool starts_lowered(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_byte(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The part of the subject that its key is made of: lowering changes no
// blank and no byte of a prefix, so trimming and stripping can be done
// before it.
std::string_view key_part(std::string_view subject) {
  std::string_view rest = trimmed(subject);
  for (bool stripped = true; stripped && !rest.empty();) {
    stripped = false;
    char first = lower_byte(rest[0]);
    for (std::string_view prefix : prefixes) {
      if (prefix[0] != first) continue;
      if (starts_lowered(rest, prefix)) {
        rest = trimmed(rest.substr(prefix.size()));
        stripped = true;
        break;
      }
    }
  }
  return rest;
}

bool lowers_alike(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return lower_byte(c) == c; });
}

// The key made of a part of a text: that part itself when lowering leaves
// it as it is, which spares a copy for many keys.
text key_text(text whole, std::string_view part, text_store& texts) {
  if (part.empty()) return text();
  if (!lowers_alike(part)) return texts.hold(part, kLower);
  return whole.substr(static_cast<std::size_t>(part.data() - whole.data()), part.size());
}

}  // namespace

std::string subject_key(std::string_view subject) { return lowered(key_part(subject)); }

void set_keys(message& record, text_store& texts) {
  record.WHO_KEY = key_text(record.WHO, record.WHO, texts);
  record.SUBJECT_KEY = key_text(record.SUBJECT, key_part(record.SUBJECT), texts);
}

std::int32_t junk_of(std::string_view bogosity) {
  std::size_t at = bogosity.find(kSpamicity);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = bogosity.substr(at + kSpamicity.size());
  std::size_t run = 0;
  while (run < rest.size() && ((rest[run] >= '0' && rest[run] <= '9') || rest[run] == '.')) ++run;
  if (run == 0) return -1;
  float value = 0.0f;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + run, value, std::chars_format::fixed);
  if (error != std::errc() || end != rest.data() + run) return -1;
  // Single precision on purpose: 0.005 becomes 0.5 here and rounds up to 1.
  float product = value * 100.0f;
  float rounded = std::round(product);
  if (!(rounded >= static_cast<float>(INT32_MIN) && rounded < 2147483648.0f)) return -1;
  std::int32_t percent = static_cast<std::int32_t>(rounded);
  return percent < 0 ? 0 : percent > 100 ? 100 : percent;
}

std::optional<message> parsed(const std::string& path, text_store& texts, std::string* failure) {
  std::vector<char> buffer;
  return parsed_at(AT_FDCWD, path.c_str(), path, buffer, texts, failure);
}

std::optional<message> parsed_at(int dir_fd, const char* name, const std::string& path, std::vector<char>& buffer,
                                 text_store& texts, std::string* failure) {
  message record;
  Head head = read_head_into(dir_fd, name, path, buffer);
  off_t size = head.size;
  if (size < 0) {
    // An unreadable entry keeps its own size: a link's target is not looked at.
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (failure) *failure = std::string("file: ") + std::strerror(errno);
      return std::nullopt;
    }
    size = st.st_size;
  }
  std::string_view text = head.bytes;
  record.WHO = texts.hold(mail_header::who(mail_header::field(text, "from")));
  record.SUBJECT = texts.hold(mail_header::decode_words(mail_header::field(text, "subject")));
  mail_text::Date date = mail_header::parse_date(mail_header::field(text, "date"));
  record.MINUTES = date.key;
  record.DATE = texts.hold(date.display().substr(0, kDateLimit));
  std::int64_t kib = (static_cast<std::int64_t>(size) + 1023) / 1024;
  if (kib > INT32_MAX) {
    if (failure) *failure = "size: " + path + " is larger than 2147483647 KiB";
    return std::nullopt;
  }
  record.SIZE_K = static_cast<std::int32_t>(kib);
  record.PRIORITY = leading_digit(mail_header::field(text, "x-priority"), 1, 5, 3);
  record.LABEL = leading_digit(mail_header::field(text, "x-quillheron-label"), 1, 7, 0);
  record.ATTACHED = mail_header::field(text, "content-type").find("ultipart/mixed") != std::string::npos;
  record.JUNK = junk_of(mail_header::field(text, "x-bogosity"));
  return record;
}

}  // namespace mail_boxes
