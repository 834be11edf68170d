// The MIME walkers over one large message: base64 attachments (some of them
// cid images) at three nesting levels. Prints bytes per second for a 30 MB
// and a 60 MB message, the time ratio between the two, and the attachment
// walk's speed against decoding the same base64 text alone.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/text/base64_encode.h"
#include "text/mail_decode.h"
#include "text/mail_mime.h"

namespace {

// `bytes` random bytes as base64 lines.
std::string base64_lines(std::size_t bytes, std::uint64_t& seed) {
  std::string raw(bytes, '\0');
  for (char& c : raw) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  return test_text::base64_encode(raw);
}

struct Message {
  std::string text;
  std::vector<std::string> bodies;  // the base64 text of every attachment
};

// Three multiparts inside each other, four attachments at each level (one
// of them a cid image), `total` raw bytes of attachments in all.
Message make_message(std::size_t total) {
  Message m;
  std::uint64_t seed = 88172645463325252ULL;
  const std::size_t each = total / 12;
  std::string tail;
  for (int level = 3; level >= 1; --level) {
    std::string b = "=_level" + std::to_string(level) + "_boundary_0123456789";
    std::string part = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    part += "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLevel " + std::to_string(level) + " text.\r\n";
    for (int k = 0; k < 4; ++k) {
      std::string body = base64_lines(each, seed);
      std::string name = "file" + std::to_string(level) + std::to_string(k);
      part += "--" + b + "\r\n";
      if (k == 0) {
        part += "Content-Type: image/png\r\nContent-ID: <" + name + "@example.org>\r\nContent-Disposition: inline\r\n";
      } else {
        part += "Content-Type: application/octet-stream; name=\"" + name + ".bin\"\r\n"
                "Content-Disposition: attachment; filename=\"" + name + ".bin\"\r\n";
      }
      part += "Content-Transfer-Encoding: base64\r\n\r\n" + body + "\r\n";
      m.bodies.push_back(std::move(body));
    }
    if (!tail.empty()) part += "--" + b + "\r\n" + tail + "\r\n";
    part += "--" + b + "--\r\n";
    tail = std::move(part);
  }
  m.text = "From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n" + tail;
  return m;
}

template <class F>
double best_of(int rounds, F f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct Times {
  double readable, attachments, images, base64;
};

Times measure(const Message& m, std::size_t& sink) {
  Times t{};
  t.readable = best_of(5, [&] { sink += mail_mime::readable(m.text).size(); });
  t.attachments = best_of(5, [&] { sink += mail_mime::attachments(m.text).size(); });
  t.images = best_of(5, [&] { sink += mail_mime::inline_images(m.text).size(); });
  t.base64 = best_of(5, [&] {
    std::string out;
    for (const std::string& body : m.bodies) {
      out.clear();
      sink += mail_decode::from_base64(body, out);
    }
  });
  return t;
}

// `count` small named parts in one multipart: the walk must stay linear in
// the number of parts.
std::string many_parts(int count) {
  std::string m = "Content-Type: multipart/mixed; boundary=\"=_many\"\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    m += "--=_many\r\nContent-Type: text/plain; name=\"n" + std::to_string(i) +
         ".txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybGQ=\r\n";
  }
  return m + "--=_many--\r\n";
}

}  // namespace

int main() {
  std::size_t sink = 0;
  Times at[2];
  std::size_t sizes[2];
  for (int i = 0; i < 2; ++i) {
    Message m = make_message(i == 0 ? 22'500'000 : 45'000'000);  // about 30 and 60 MB as base64
    sizes[i] = m.text.size();
    std::size_t encoded = 0;
    for (const auto& b : m.bodies) encoded += b.size();
    at[i] = measure(m, sink);
    double mb = sizes[i] / 1e6;
    std::printf("message %.1f MB, 12 base64 attachments three levels deep\n", mb);
    std::printf("  readable text walk:  %8.3f s  %7.0f MB/s\n", at[i].readable, mb / at[i].readable);
    std::printf("  attachment walk:     %8.3f s  %7.0f MB/s\n", at[i].attachments, mb / at[i].attachments);
    std::printf("  inline-image walk:   %8.3f s  %7.0f MB/s\n", at[i].images, mb / at[i].images);
    std::printf("  base64 alone:        %8.3f s  %7.0f MB/s (%.1f MB)\n", at[i].base64, encoded / 1e6 / at[i].base64,
                encoded / 1e6);
    std::printf("  attachment walk speed / base64 speed: %.2f (target at least 0.33)\n",
                (mb / at[i].attachments) / (encoded / 1e6 / at[i].base64));
  }
  double grow = static_cast<double>(sizes[1]) / sizes[0];
  std::printf("size ratio %.2f; time ratios: readable %.2f, attachments %.2f, images %.2f (checksum %zu)\n", grow,
              at[1].readable / at[0].readable, at[1].attachments / at[0].attachments, at[1].images / at[0].images,
              sink % 10);

  double walk[2];
  for (int i = 0; i < 2; ++i) {
    std::string m = many_parts(i == 0 ? 10'000 : 20'000);
    walk[i] = best_of(5, [&] { sink += mail_mime::readable(m).size(); });
    std::printf("%d parts (%.1f MB): readable text walk %.4f s\n", i == 0 ? 10'000 : 20'000, m.size() / 1e6, walk[i]);
  }
  std::printf("time ratio 20,000 / 10,000 parts: %.2f\n", walk[1] / walk[0]);
  return 0;
}
