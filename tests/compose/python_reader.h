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
  int defects = -1;  // problems the reader found, all parts together
  std::vector<ReadPart> parts;
};

inline constexpr const char* kReader = R"(
import email, email.policy
msg = email.message_from_bytes(data, policy=email.policy.default)
hx = lambda b: b.hex() if b else '-'
def tree(p):
    if p.is_multipart():
        return p.get_content_type() + '(' + ','.join(tree(s) for s in p.iter_parts()) + ')'
    return p.get_content_type()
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

inline std::string from_hex(const std::string& hex) {
  if (hex == "-") return "";
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

inline ReadBack read_back(const std::string& message) {
  std::string out = python(kReader, message);
  EXPECT_EQ(out.rfind("<python", 0), std::string::npos) << out;
  ReadBack back;
  for (std::size_t start = 0, lf; start < out.size(); start = lf + 1) {
    lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    std::string line = out.substr(start, lf - start);
    std::vector<std::string> words;
    for (std::size_t at = 0, end; at <= line.size(); at = end + 1) {
      end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(at, end - at));
    }
    if (words[0] == "subject" && words.size() == 2) back.subject = from_hex(words[1]);
    if (words[0] == "tree" && words.size() == 2) back.tree = words[1];
    if (words[0] == "defects" && words.size() == 2) back.defects = std::stoi(words[1]);
    if (words[0] == "part" && words.size() == 4) back.parts.push_back({words[1], from_hex(words[2]), from_hex(words[3])});
  }
  return back;
}

}  // namespace compose_test
