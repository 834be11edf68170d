#pragma once
// A look at the bytes an IMAP server sends before libetpan parses them, for
// what libetpan would take wrongly: it reserves a literal's announced size
// at once and reads every number modulo 2^32, so {4294967306} reads as a
// literal of 10 bytes and UID 4294967303 as UID 7.

#include <cstddef>
#include <cstdint>
#include <set>

namespace imap_guard {

// The largest message a check fetches, as for sending: a literal announced
// larger than this ends the connection before anything is reserved.
constexpr std::uint64_t kLargestMessage = std::uint64_t{256} << 20;
// What the answer to a message fetch or to the message list may bring:
// libetpan holds a whole answer, its lines and literals, until the command
// ends. One largest message with room beside it for the lines around it,
// or for the message list of a mailbox of some millions of messages.
constexpr std::uint64_t kAnswerBytes = kLargestMessage + (std::uint64_t{16} << 20);
// What the answer to any other command, and the greeting, may bring:
// libetpan turns tiny items into some 33 times their bytes, and these
// answers are small when honest (a LIST of some tens of thousands of
// mailboxes, a SELECT with hundreds of keywords).
constexpr std::uint64_t kCommandAnswerBytes = std::uint64_t{4} << 20;

class Guard {
 public:
  // Takes the next bytes of the stream, in order. False when they announce
  // a literal above kLargestMessage, or when the answer to the command
  // passes its budget (a literal's whole announced size counting at its
  // announcement): the stream must end there.
  bool take(const char* data, std::size_t size) noexcept;

  // The most bytes the answer to the next command sent may bring; every
  // command after it is back to kCommandAnswerBytes, so that no command
  // keeps a budget meant for another.
  void budget(std::uint64_t bytes) noexcept { next_budget_ = bytes; }
  // The budget of the answer under way.
  std::uint64_t budget() const noexcept { return budget_; }
  // A new command went out: its answer starts a new count.
  void command_sent() noexcept {
    spent_ = 0;
    budget_ = next_budget_;
    next_budget_ = kCommandAnswerBytes;
  }

  // The size of the literal that take refused; 0 when none.
  std::uint64_t refused_literal() const noexcept { return refused_; }
  // The budget that the answer passed; 0 when none.
  std::uint64_t overrun() const noexcept { return overrun_; }
  // Since the last forget: whether a UID beyond 32 bits came that libetpan
  // hands on as `uid` (its low 32 bits), and whether a UIDVALIDITY beyond
  // 32 bits came.
  bool wrapped(std::uint32_t uid) const noexcept;
  bool wide_validity() const noexcept { return wide_validity_; }
  void forget() noexcept;

 private:
  // Where in the server's lines the next byte falls.
  enum class At { kLine, kQuoted, kEscaped, kCount, kCountEnd, kCountCr, kLiteral };
  // The number being read follows one of these words.
  enum class After { kNothing, kUid, kValidity };

  void line_byte(char c) noexcept;
  void number_ends() noexcept;

  At at_ = At::kLine;
  std::uint64_t count_ = 0;      // a literal's announced size, saturated
  std::uint64_t remaining_ = 0;  // bytes of the literal still to pass
  std::uint64_t refused_ = 0;
  std::uint64_t budget_ = kCommandAnswerBytes;
  std::uint64_t next_budget_ = kCommandAnswerBytes;
  std::uint64_t spent_ = 0;  // bytes of the current command's answer
  std::uint64_t overrun_ = 0;
  char word_[12] = {};           // the letters read since the last other byte
  std::size_t word_size_ = 0;
  After after_ = After::kNothing;
  bool in_number_ = false;
  bool wide_ = false;            // the number has passed 32 bits
  std::uint64_t value_ = 0;      // the number while it fits 32 bits
  std::uint32_t low_ = 0;        // the number modulo 2^32, as libetpan reads it
  std::set<std::uint32_t> wrapped_;
  bool all_wrapped_ = false;     // no memory to note one: every UID is suspect
  bool wide_validity_ = false;
};

}  // namespace imap_guard
