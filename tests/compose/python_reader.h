#pragma once
// Reads a message the engine wrote back with Python's email package (policy
// default), an independent MIME reader: its structure, decoded subject, and
// every leaf part's type, file name and decoded content.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_host.h"
#include "support/temp_dir.h"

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
import email, email.policy, sys
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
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
  test_support::TempDir dir;
  std::string path = dir / "message.eml";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(message.data(), 1, message.size(), f);
      std::fclose(f);
    }
  }
  test_support::HostRun ran = test_support::run_program("/usr/bin/python3", {"-c", kReader, path}, "", {}, 60);
  EXPECT_EQ(ran.status, 0) << ran.err;
  ReadBack back;
  for (const std::string& line : ran.lines()) {
    std::vector<std::string> words;
    for (std::size_t start = 0, end; start <= line.size(); start = end + 1) {
      end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(start, end - start));
    }
    if (words[0] == "subject" && words.size() == 2) back.subject = from_hex(words[1]);
    if (words[0] == "tree" && words.size() == 2) back.tree = words[1];
    if (words[0] == "defects" && words.size() == 2) back.defects = std::stoi(words[1]);
    if (words[0] == "part" && words.size() == 4) back.parts.push_back({words[1], from_hex(words[2]), from_hex(words[3])});
  }
  return back;
}

}  // namespace compose_test
