// The message record: status letters, sort keys and the digest of a
// message file's header.

#include <fcntl.h>
#include <sys/stat.h>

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

char lower_byte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xD6) || (u >= 0xD8 && u <= 0xDE)) return static_cast<char>(u + 0x20);
  return c;
}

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

std::string subject_key(std::string_view subject) {
  std::string low = lowered(subject);
  std::string_view rest = trimmed(low);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view prefix : prefixes) {
      if (rest.substr(0, prefix.size()) == prefix) {
        rest = trimmed(rest.substr(prefix.size()));
        stripped = true;
        break;
      }
    }
  }
  return std::string(rest);
}

void set_keys(message& record) {
  record.WHO_KEY = lowered(record.WHO);
  record.SUBJECT_KEY = subject_key(record.SUBJECT);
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

std::optional<message> parsed(const std::string& path, std::string* failure) {
  std::vector<char> buffer;
  return parsed_at(AT_FDCWD, path.c_str(), path, buffer, failure);
}

std::optional<message> parsed_at(int dir_fd, const char* name, const std::string& path, std::vector<char>& buffer,
                                 std::string* failure) {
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
  record.WHO = mail_header::who(mail_header::field(text, "from"));
  record.SUBJECT = mail_header::decode_words(mail_header::field(text, "subject"));
  mail_text::Date date = mail_header::parse_date(mail_header::field(text, "date"));
  record.MINUTES = date.key;
  record.DATE = std::string(date.display().substr(0, kDateLimit));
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
