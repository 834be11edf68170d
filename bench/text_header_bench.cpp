// Header access over generated headers: eight fields looked up per header,
// with the subject, sender and date decoded as the message list does.
// Prints bytes per second for 100,000 and 200,000 headers.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "text/mail_header.h"

namespace {

std::vector<std::string> make_headers(int count) {
  std::vector<std::string> headers;
  headers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::string h;
    h += "Return-Path: <list-" + n + "@lists.example.org>\r\n";
    h += "Received: from mail" + n + ".example.org (mail.example.org [192.0.2.7])\r\n\tby mx.example.net with ESMTPS id " + n + "\r\n\tfor <me@example.net>; Tue, 3 Jun 2024 21:05:09 +0200\r\n";
    h += "Received: from localhost by mail.example.org; Tue, 3 Jun 2024 21:05:08 +0200\r\n";
    h += "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s1; h=from:to:subject:date;\r\n\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==\r\n";
    h += "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <juergen" + n + "@example.org>\r\n";
    h += "To: Someone <me@example.net>, Other <other@example.net>\r\n";
    h += "Subject: =?UTF-8?B?UmU6IFlvdXIgb3JkZXIg4oCUIG51bWJlcg==?= " + n + "\r\n";
    // The day cycles through 1 to 28, so i = 30 gives day 3.
    h += "Date: Tue, " + std::to_string(1 + i % 28) + " Jun 2024 21:05:09 +0200\r\n";
    h += "Message-ID: <" + n + ".abc@example.org>\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "Content-Type: multipart/alternative;\r\n boundary=\"----=_Part_" + n + "\"\r\n";
    // Every third header gets X-Priority and every fifth gets X-Bogosity, so i = 0 and i = 15
    // carry both.
    if (i % 3 == 0) h += "X-Priority: 2 (High)\r\n";
    if (i % 5 == 0) h += "X-Bogosity: Ham, tests=bogofilter, spamicity=0.004, version=1.2.5\r\n";
    // The blank line ends the header block, and a short body follows.
    h += "\r\nbody\r\n";
    headers.push_back(std::move(h));
  }
  return headers;
}

double seconds_for(const std::vector<std::string>& headers, std::size_t& sink) {
  // The seventh name occurs in no generated header, so each header also times a lookup for an
  // absent field.
  static const char* const names[] = {"from", "to", "subject", "date", "content-type", "x-priority",
                                      "x-quillheron-label", "x-bogosity"};
  auto start = std::chrono::steady_clock::now();
  for (const std::string& h : headers) {
    std::string values[8];
    // All eight lookups run on every header, but only four values are used below.
    for (int k = 0; k < 8; ++k) values[k] = mail_header::field(h, names[k]);
    // Each result is added into `sink`, which main prints as a checksum, so no call's result goes
    // unused. Only the date key modulo 7 is kept.
    sink += mail_header::who(values[0]).size() + mail_header::decode_words(values[2]).size() +
            static_cast<std::size_t>(mail_header::parse_date(values[3]).key % 7) + values[4].size();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::size_t sink = 0;
  double times[2] = {};
  int run = 0;
  for (int count : {100'000, 200'000}) {
    std::vector<std::string> headers = make_headers(count);
    std::size_t bytes = 0;
    for (const auto& h : headers) bytes += h.size();
    // The fastest of three full passes over the same headers is kept for each size.
    double best = 1e9;
    for (int round = 0; round < 3; ++round) best = std::min(best, seconds_for(headers, sink));
    times[run++] = best;
    // MB means 1e6 bytes, so bytes / best / 1e6 is MB per second and count / best is headers per
    // second.
    std::printf("%d headers, 8 fields each: %.1f MB in %.3f s = %.0f MB/s, %.0f headers/s\n", count, bytes / 1e6,
                best, bytes / best / 1e6, count / best);
  }
  // A ratio of 2.00 means time grew in step with the doubled header count. The checksum shows only
  // the last digit of `sink`.
  std::printf("time ratio 200,000 / 100,000 headers: %.2f (checksum %zu)\n", times[1] / times[0], sink % 10);
  return 0;
}
