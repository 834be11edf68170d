/*
 * Scans the server's byte stream one byte at a time with a small state machine that follows quoted
 * strings, literal announcements such as {12}CRLF and the literals themselves, and charges every
 * byte to the current command's budget. Literal bodies are skipped, since their size was charged
 * at the announcement. Words are collected so that a number after "UID " or "UIDVALIDITY " is
 * tracked both exactly and modulo 2^32. When such a number passes 32 bits, its low half is noted
 * for wrapped() or the wide-validity flag is set. Refusal and overrun are sticky: take() returns
 * false for every later call.
 */
#include "sync/imap_guard.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace imap_guard {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool Guard::take(const char* data, std::size_t size) noexcept {
  // Stops at the first refusal or overrun, so no byte after it is looked at or charged.
  for (std::size_t i = 0; i < size && refused_ == 0 && overrun_ == 0;) {
    if (at_ == At::kLiteral) {
      // Counted whole at its announcement.
      std::uint64_t skipped = std::min<std::uint64_t>(remaining_, size - i);
      remaining_ -= skipped;
      i += static_cast<std::size_t>(skipped);
      if (remaining_ == 0) at_ = At::kLine;
      continue;
    }
    if (++spent_ > budget_) {
      overrun_ = budget_;
      break;
    }
    line_byte(data[i++]);
  }
  return refused_ == 0 && overrun_ == 0;
}

void Guard::line_byte(char c) noexcept {
  switch (at_) {
    case At::kQuoted:
      if (c == '\\') at_ = At::kEscaped;
      else if (c == '"' || c == '\n') at_ = At::kLine;
      return;
    case At::kEscaped:
      at_ = At::kQuoted;
      return;
    case At::kCount:
      if (is_digit(c)) {
        constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
        // Saturates at the uint64 maximum instead of wrapping, so a huge announcement still
        // compares as larger than kLargestMessage.
        count_ = count_ <= (kMost - 9) / 10 ? count_ * 10 + static_cast<std::uint64_t>(c - '0') : kMost;
        return;
      }
      if (c == '}') {
        at_ = At::kCountEnd;
        return;
      }
      // Not a literal announcement after all: falls through so this byte is read as an ordinary
      // line byte.
      at_ = At::kLine;
      break;
    case At::kCountEnd:
      if (c == '\r') {
        at_ = At::kCountCr;
        return;
      }
      at_ = At::kLine;
      break;
    case At::kCountCr:
      at_ = At::kLine;
      if (c != '\n') break;
      if (count_ > kLargestMessage) {
        refused_ = count_;
        return;
      }
      // The min keeps the subtraction from wrapping below zero once spent_ has reached the budget.
      if (count_ > budget_ - std::min(spent_, budget_)) {
        overrun_ = budget_;
        return;
      }
      spent_ += count_;
      remaining_ = count_;
      if (remaining_ != 0) at_ = At::kLiteral;
      return;
    case At::kLine:
    case At::kLiteral:
      break;
  }
  if (is_digit(c)) {
    word_size_ = 0;
    // Digits that do not follow "UID " or "UIDVALIDITY " are not tracked.
    if (after_ == After::kNothing) return;
    in_number_ = true;
    // Wraps naturally in uint32_t, as libetpan reads it: 4294967303 leaves low_ at 7 while value_
    // passes the 32-bit maximum and sets wide_.
    low_ = low_ * 10 + static_cast<std::uint32_t>(c - '0');
    if (!wide_) {
      value_ = value_ * 10 + static_cast<std::uint64_t>(c - '0');
      wide_ = value_ > std::numeric_limits<std::uint32_t>::max();
    }
    return;
  }
  if (in_number_) number_ends();
  after_ = After::kNothing;
  if (is_letter(c)) {
    // Letters past the 12th are counted but not stored, and such a word then matches neither
    // keyword.
    if (word_size_ < sizeof word_) word_[word_size_] = upper(c);
    ++word_size_;
    return;
  }
  if (c == ' ' && word_size_ <= sizeof word_) {
    std::string_view word(word_, word_size_);
    if (word == "UID") after_ = After::kUid;
    else if (word == "UIDVALIDITY") after_ = After::kValidity;
  }
  word_size_ = 0;
  if (c == '"') at_ = At::kQuoted;
  else if (c == '{') {
    at_ = At::kCount;
    count_ = 0;
  }
}

void Guard::number_ends() noexcept {
  if (wide_ && after_ == After::kValidity) wide_validity_ = true;
  if (wide_ && after_ == After::kUid) {
    try {
      wrapped_.insert(low_);
    } catch (...) {
      // With no memory to record the UID, wrapped() answers true for every UID instead.
      all_wrapped_ = true;
    }
  }
  in_number_ = false;
  wide_ = false;
  value_ = 0;
  low_ = 0;
}

bool Guard::wrapped(std::uint32_t uid) const noexcept { return all_wrapped_ || wrapped_.count(uid) != 0; }

void Guard::forget() noexcept {
  wrapped_.clear();
  all_wrapped_ = false;
  wide_validity_ = false;
}

}  // namespace imap_guard
