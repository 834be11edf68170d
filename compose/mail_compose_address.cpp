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
#include "text/mail_header.h"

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

// A display name as readers show it: the quotes around its quoted strings
// and their backslashes go, which encoded words would otherwise carry along
// as letters of the name.
std::string shown_name(std::string_view phrase) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    char c = phrase[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < phrase.size()) {
      out += phrase[++i];
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool control(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

std::string_view blanks_trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// Bytes a display name may hold only inside quotes or comments: other
// readers take a name with one of them for an address, a group or a list
// of its own.
constexpr std::string_view kNameSpecials = "@[]\\,;:<>";

// An address other readers would read otherwise than sending does: one with
// a backslash outside quotes, which they drop or stop at; one ending in "."
// or whose domain has an empty label (not in RFC 5322's grammar: readers
// find no address there); one holding what looks like an encoded word,
// which some decode even there; one whose quotes enclose only part of the
// local part, which readers join into another address without them.
bool misread(std::string_view address) {
  if (address.empty()) return false;
  if (address.back() == '.' || address.find("=?") != std::string_view::npos) return true;
  std::size_t at = address.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view domain = address.substr(at + 1);
    if (!domain.starts_with('[') && (domain.starts_with('.') || domain.find("..") != std::string_view::npos))
      return true;
  }
  if (address.find('"') != std::string_view::npos) {
    std::size_t close = address.front() == '"' ? mail_header::closing(address, 0) : std::string_view::npos;
    if (close == std::string_view::npos || close + 1 != at) return true;
  }
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '"') quoted = !quoted;
    else if (address[i] == '\\' && !quoted) return true;
    else if (address[i] == '\\') ++i;
  }
  return false;
}

// The mailbox that begins at `at`; `at` moves past the comma that ends it
// (or past the end of the list).
mailbox read_one(std::string_view list, std::size_t& at) {
  enum class place { before, inside, after } where = place::before;
  mailbox box;
  std::string outside, inside;  // address bytes outside and inside "<" ">"
  std::size_t angle = std::string_view::npos;
  // Before any "<", outside quotes and comments: not allowed in a name.
  bool name_special = false;
  // Nothing but blanks and comments yet before "<": a phrase begins with a
  // word, and readers cannot read a name that begins with ".".
  bool name_unstarted = true;
  std::size_t i = at;
  for (; i < list.size(); ++i) {
    char c = list[i];
    if (c == ',' && where != place::inside) break;
    if (control(static_cast<unsigned char>(c))) box.well_formed = false;
    std::string& into = where == place::inside ? inside : outside;
    if (c == '"' || c == '(' || c == '[') {
      std::size_t end = c == '[' ? list.find(']', i + 1) : mail_header::closing(list, i);
      if (end == std::string_view::npos) {
        // Never closed: it holds the rest of the list.
        box.well_formed = false;
        end = list.size() - 1;
      }
      if (where == place::after && c != '(') box.well_formed = false;
      if (where == place::before && c == '[') name_special = true;
      if (where == place::before && c == '"') name_unstarted = false;
      // A comment is a remark, never part of the address; it still
      // separates what stands around it.
      if (c == '(') {
        into += ' ';
      } else {
        into.append(list.substr(i, end - i + 1));
      }
      for (std::size_t k = i + 1; k <= end; ++k)
        if (control(static_cast<unsigned char>(list[k]))) box.well_formed = false;
      i = end;
      continue;
    }
    switch (where) {
      case place::before:
        if (c == '<') {
          where = place::inside;
          angle = i;
        } else {
          // ">" alone, or a group's ":" and ";", have no place in a mailbox.
          if (c == '>' || c == ':' || c == ';') box.well_formed = false;
          if (kNameSpecials.find(c) != std::string_view::npos) name_special = true;
          if (c == '.' && name_unstarted) name_special = true;
          if (c != ' ' && c != '\t') name_unstarted = false;
          outside += c;
        }
        break;
      case place::inside:
        if (c == '>') {
          where = place::after;
        } else {
          if (c == '<') box.well_formed = false;
          inside += c;
        }
        break;
      case place::after:
        if (c != ' ' && c != '\t') box.well_formed = false;
        break;
    }
  }
  if (where == place::inside) box.well_formed = false;
  std::string_view raw = list.substr(at, i - at);
  std::size_t first = raw.find_first_not_of(' ');
  if (first != std::string_view::npos) {
    box.item = raw.substr(first, raw.find_last_not_of(' ') + 1 - first);
    if (angle != std::string_view::npos) box.angle = angle - at - first;
  }
  if (angle != std::string_view::npos) {
    box.address = blanks_trimmed(inside);
    // A display name is a phrase: what stands before "<" reads as a name
    // to every reader only when it holds no special outside quotes.
    if (name_special) box.well_formed = false;
  } else if (outside.find('@') != std::string::npos) {
    box.address = blanks_trimmed(outside);
  }
  if (misread(box.address)) box.well_formed = false;
  at = i + 1;
  return box;
}

}  // namespace

bool deliverable(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  // Only a quoted local part may hold an "@" of its own, and it ends at the
  // last "@".
  if (address.front() == '"' ? address[at - 1] != '"' || at == 1 : address.find('@') != at) return false;
  for (char c : address) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b == 127 || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>') return false;
  }
  return true;
}

bool mailbox::usable() const { return well_formed && deliverable(address); }

std::vector<mailbox> mailboxes(std::string_view list) {
  std::vector<mailbox> boxes;
  for (std::size_t at = 0; at <= list.size();) {
    mailbox box = read_one(list, at);
    if (!box.item.empty()) boxes.push_back(std::move(box));
  }
  return boxes;
}

mailbox sender_of(std::string_view value) {
  std::vector<mailbox> boxes = mailboxes(value);
  if (boxes.size() == 1) return std::move(boxes.front());
  // Several senders: the first still names the domain of a Message-ID.
  mailbox none = boxes.empty() ? mailbox{} : std::move(boxes.front());
  none.well_formed = false;
  return none;
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  for (mailbox& box : mailboxes(list)) items.push_back(std::move(box.item));
  return items;
}

std::string address_of(std::string_view item) { return sender_of(item).address; }

void recipients::add(std::string_view address_list) {
  for (const mailbox& box : mailboxes(address_list)) {
    bool refused = sending ? !box.usable() : box.address.find('@') == std::string::npos;
    if (refused) {
      // Shown to the user and logged: no control byte of the item goes along.
      error = "Not an address: " + mail_header::blank_controls(box.item);
      continue;
    }
    list += box.address;
    list += lf;
  }
}

std::string address_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  bool first = true;
  for (const mailbox& box : mailboxes(value)) {
    bool first_item = first;
    if (!first) line += ",\n ";
    first = false;
    const std::string& item = box.item;
    std::size_t angle = box.angle;
    std::string_view name =
        angle == std::string::npos ? std::string_view{} : mail_boxes::trimmed(std::string_view(item).substr(0, angle));
    // A name with a word too long to fold goes as encoded words, like one
    // with non-ASCII letters; its first word fits the line it starts.
    std::string shown = shown_name(name);
    std::string words = encoded(shown, first_item ? line.size() : 1);
    if (angle != std::string::npos && (has_high_byte(name) || words != shown)) {
      line += words;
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
