/*
 * Joins composed messages with a separator, runs Python's email package once over all of them, and
 * parses what it prints back into one ReadBack per message. For each message the script prints a
 * "message" line, then subject, tree and defects lines, then one line per leaf part. Text fields
 * travel as hex, so spaces and non-ASCII bytes cannot break the split on blanks.
 */
#pragma once
// Reads a message the engine wrote back with Python's email package (policy
// default), an independent MIME reader: its structure, decoded subject, and
// every leaf part's type, file name and decoded content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/python_check.h"

namespace compose_test {

struct ReadPart {
  std::string type, name, content;
};

struct ReadBack {
  std::string subject;
  std::string tree;  // e.g. multipart/mixed(text/plain,application/pdf)
  // Stays -1 when no defects line arrived for this message.
  int defects = -1;  // problems the reader found, all parts together
  std::vector<ReadPart> parts;
};

// Stands between the messages of one run (one Python start per table).
inline constexpr const char* kSeparator = "\n\x01qh-next-message\x01\n";

// Runs after the two lines that python() puts first, so data holds the joined bytes. SEPARATOR
// must equal kSeparator byte for byte. hx prints "-" for empty bytes, so every line keeps its word
// count.
inline constexpr const char* kReader = R"(
SEPARATOR = b'\n\x01qh-next-message\x01\n'
import email, email.policy
hx = lambda b: b.hex() if b else '-'
def tree(p):
    if p.is_multipart():
        return p.get_content_type() + '(' + ','.join(tree(s) for s in p.iter_parts()) + ')'
    return p.get_content_type()
for one in data.split(SEPARATOR):
    msg = email.message_from_bytes(one, policy=email.policy.default)
    print('message')
    print('subject', hx(str(msg.get('subject', '')).encode()))
    print('tree', tree(msg))
    print('defects', sum(len(p.defects) for p in msg.walk()))
    for p in msg.walk():
        if p.is_multipart():
            continue
        c = p.get_content()
        print('part', p.get_content_type(), hx((p.get_filename() or '').encode()),
              hx(c.encode() if isinstance(c, str) else c))
)";

// Turns each pair of hex digits into one byte, e.g. "6162" gives "ab"; "-" gives the empty string.
inline std::string from_hex(const std::string& hex) {
  if (hex == "-") return "";
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

inline std::vector<ReadBack> read_back_all(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& message : messages) joined += (joined.empty() ? "" : kSeparator) + message;
  std::string out = python(kReader, joined);
  // Output starting "<python" means the run failed; the failure is reported and parsing still goes
  // on.
  EXPECT_EQ(out.rfind("<python", 0), std::string::npos) << out;
  std::vector<ReadBack> all;
  for (std::size_t start = 0, lf; start < out.size(); start = lf + 1) {
    lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    std::string line = out.substr(start, lf - start);
    std::vector<std::string> words;
    // The test at <= line.size() makes an empty line still yield one empty word, so words[0]
    // always exists.
    for (std::size_t at = 0, end; at <= line.size(); at = end + 1) {
      end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(at, end - at));
    }
    if (words[0] == "message") all.emplace_back();
    // Lines before the first "message" line belong to no record and are dropped.
    if (all.empty()) continue;
    ReadBack& back = all.back();
    if (words[0] == "subject" && words.size() == 2) back.subject = from_hex(words[1]);
    if (words[0] == "tree" && words.size() == 2) back.tree = words[1];
    if (words[0] == "defects" && words.size() == 2) back.defects = std::stoi(words[1]);
    if (words[0] == "part" && words.size() == 4) back.parts.push_back({words[1], from_hex(words[2]), from_hex(words[3])});
  }
  EXPECT_EQ(all.size(), messages.size()) << out;
  // Keeps one record per input message, padding with default records, so callers can index by
  // message.
  all.resize(messages.size());
  return all;
}

inline ReadBack read_back(const std::string& message) { return read_back_all({message}).front(); }

}  // namespace compose_test
