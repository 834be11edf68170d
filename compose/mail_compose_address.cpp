// Address lists of the sheet, the date of a message and the unique tokens
// of its Message-ID and boundaries.

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compose/mail_compose.h"
#include "store/mail_boxes.h"
#include "text/mail_text.h"

namespace mail_compose {
namespace {

// Tokens made since the library was loaded; the composer runs on the host's
// thread only.
std::int32_t counter = 0;

bool has_high_byte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return true;
  }
  return false;
}

constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

}  // namespace

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  bool angle = false, quoted = false;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    std::string_view item = mail_boxes::trimmed(list.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '<') {
      angle = true;
    } else if (c == '>') {
      angle = false;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !angle && !quoted) {
      take(i);
    }
  }
  take(list.size());
  return items;
}

std::string address_of(std::string_view item) { return std::string(mail_text::address(item)); }

void recipients::add(std::string_view address_list) {
  for (const std::string& item : split_list(address_list)) {
    std::string bare = address_of(item);
    if (bare.find('@') == std::string::npos) {
      error = "Not an address: " + item;
      continue;
    }
    list += bare;
    list += lf;
  }
}

std::string address_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  bool first = true;
  for (const std::string& item : split_list(value)) {
    if (!first) line += ",\n ";
    first = false;
    std::size_t angle = item.find('<');
    std::string_view name =
        angle == std::string::npos ? std::string_view{} : mail_boxes::trimmed(std::string_view(item).substr(0, angle));
    // A name with a word too long to fold goes as encoded words, like one
    // with non-ASCII letters.
    if (angle != std::string::npos && (has_high_byte(item) || encoded(name) != name)) {
      line += encoded(name);
      line += ' ';
      line += item.substr(angle);
    } else {
      line += item;
    }
  }
  return folded(line) + lf;
}

std::string image_2(int value) { return std::to_string(value + 100).substr(1); }

std::string date_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::string date;
  date += kDays.substr(static_cast<std::size_t>((local.tm_wday + 6) % 7) * 3, 3);
  date += ", " + std::to_string(local.tm_mday) + ' ';
  date += kMonths.substr(static_cast<std::size_t>(local.tm_mon) * 3, 3);
  date += ' ' + std::to_string(local.tm_year + 1900) + ' ';
  date += image_2(local.tm_hour) + ':' + image_2(local.tm_min) + ':' + image_2(local.tm_sec);
  date += ' ';
  date += sign;
  date += image_2(static_cast<int>(offset / 60)) + image_2(static_cast<int>(offset % 60));
  return date;
}

std::string unique() {
  if (counter == std::numeric_limits<std::int32_t>::max()) throw std::overflow_error("unique token counter overflow");
  ++counter;
  return std::to_string(mail_boxes::seconds_since_2000()) + '.' + std::to_string(::getpid()) + '.' +
         std::to_string(counter);
}

std::string message_id(std::string_view from) {
  std::string bare = address_of(from);
  std::size_t at = bare.find('@');
  std::string domain = at == std::string::npos ? "localhost" : bare.substr(at + 1);
  return "<" + unique() + ".quillheron@" + domain + ">";
}

}  // namespace mail_compose
