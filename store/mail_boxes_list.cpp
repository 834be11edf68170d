// Sorting a box's shown rows by a column, and the text of each list cell.

#include <algorithm>

#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_header.h"

namespace mail_boxes {
namespace {

enum Column { kStatus, kPriority, kAttached, kLabel, kWho, kDate, kSize, kSubject, kJunk };

// A record's key text; a record without keys sorts as the empty text.
std::string_view text_or_empty(const std::optional<text>& key) {
  return key ? key->view() : std::string_view("", 0);
}

State::sort_key key_of(const message& m, int column) {
  State::sort_key key;
  key.minutes = m.MINUTES;
  switch (column) {
    case kStatus: key.number = static_cast<unsigned char>(m.STATUS); break;
    case kPriority: key.number = m.PRIORITY; break;
    case kAttached: key.number = m.ATTACHED ? 0 : 1; break;
    case kLabel: key.number = m.LABEL; break;
    case kWho: key.text = text_or_empty(m.WHO_KEY); break;
    case kSize: key.number = m.SIZE_K; break;
    case kSubject: key.text = text_or_empty(m.SUBJECT_KEY); break;
    case kJunk: key.number = m.JUNK; break;
    default: key.number = m.MINUTES; break;
  }
  return key;
}

// -1, 0 or 1 as the key of a compares to the key of b.
int compare(const State::sort_key& a, const State::sort_key& b) {
  if (a.text.data() != nullptr && b.text.data() != nullptr) {
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
}

}  // namespace

// Whether message id a sorts before id b under the keys of the sort under
// way; equal keys go by date ascending, then id, in either direction.
bool earlier(std::int32_t a, std::int32_t b) {
  const State& s = state();
  const State::sort_key& ka = s.keys[static_cast<std::size_t>(a - 1)];
  const State::sort_key& kb = s.keys[static_cast<std::size_t>(b - 1)];
  int c = compare(ka, kb);
  if (c != 0) return (c < 0) != s.sort_down;
  if (ka.minutes == kb.minutes) return a < b;
  return ka.minutes < kb.minutes;
}

void sort(int folder, int column, int descending) noexcept {
  State& s = state();
  s.sort_down = descending != 0;
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    if (b != nullptr && (!b->order || b->order->empty())) failure = "state: folder " + std::to_string(folder) + " shows no rows";
    if (!failure.empty()) {
      report(failure);
      return;
    }
    s.keys.clear();
    s.keys.reserve(b->messages.size());
    for (const message& m : b->messages) s.keys.push_back(key_of(m, column));
    std::sort(b->order->begin(), b->order->end(), earlier);
  } catch (...) {
    report(current_failure());
  }
  s.keys = {};
}

std::string cell_text(const message& m, int column) {
  switch (column) {
    case kStatus:
      if (m.STATUS == 'U') return std::string(bullet);
      return m.STATUS == ' ' ? std::string() : std::string(1, m.STATUS);
    case kPriority: return std::to_string(m.PRIORITY);
    case kAttached: return m.ATTACHED ? "1" : "";
    case kLabel: return m.LABEL == 0 ? std::string() : "Label " + std::to_string(m.LABEL);
    // Texts from the message (or from a summary file) are drawn on one line.
    case kWho: return mail_header::blank_controls(std::string(m.WHO));
    case kDate: return mail_header::blank_controls(std::string(m.DATE));
    case kSize: return std::to_string(m.SIZE_K);
    case kJunk: return m.JUNK < 0 ? std::string() : std::to_string(m.JUNK);
    default: return mail_header::blank_controls(std::string(m.SUBJECT));
  }
}

int cell(int folder, int row, int column, char* buf, int cap) noexcept {
  auto fail = [&](const std::string& failure) {
    report("Cell" + image(folder) + image(row) + image(column) + ": " + failure);
    return 0;
  };
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    std::int32_t id = b ? id_at(*b, row, failure) : 0;
    if (id == 0) return fail(failure);
    if (cap < 0) return fail(range_failure("capacity", cap, "0 and up"));
    int copied = put(cell_text(b->messages[static_cast<std::size_t>(id - 1)], column), buf, cap);
    return copied < 0 ? fail("argument: no buffer") : copied;
  } catch (...) {
    return fail(current_failure());
  }
}

}  // namespace mail_boxes
