// libFuzzer target for the message-text modules: arbitrary bytes go through
// the transfer decoders, encoded words, strip_tags, header access, the MIME
// walkers and the search matcher, and the properties their callers rely on
// are checked. Built and run by scripts/fuzz-text.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/mail_decode.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"
#include "text/mail_search.h"
#include "text/mail_text.h"

namespace {

// Stops the run at the first broken property: its name goes to stderr, and abort makes libFuzzer
// count a crash and keep the input that caused it.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "text fuzz: %s\n", what);
  std::abort();
}

// Compares addresses to check that a returned view lies wholly within the text it was taken from.
// An empty view passes wherever it points, since it reads nothing.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Every record of a list is name NUL size NUL content; answers the count.
int record_count(std::string_view list) {
  // Walks the list one record at a time and fails the run on a malformed record. For example, "a"
  // NUL "3" NUL "xyz" gives nul 1, nul2 3 and size 3; removing 7 bytes leaves an empty list and a
  // count of 1.
  int count = 0;
  while (!list.empty()) {
    std::size_t nul = list.find('\0');
    check(nul != std::string_view::npos, "record without a name end");
    std::size_t nul2 = list.find('\0', nul + 1);
    // The size field must hold at least one character, so two NULs in a row are malformed.
    check(nul2 != std::string_view::npos && nul2 > nul + 1, "record without a size");
    std::size_t size = 0;
    for (char c : list.substr(nul + 1, nul2 - nul - 1)) {
      check(c >= '0' && c <= '9', "size not decimal");
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    // The bound compares the bytes left against size, so no sum of offsets is formed before the
    // content is known to fit.
    check(list.size() - nul2 - 1 >= size, "content shorter than its size");
    list.remove_prefix(nul2 + 1 + size);
    ++count;
  }
  return count;
}

// Runs each decoder and converter over the raw bytes and checks output bounds and UTF-8 validity.
// No result is compared with an expected text.
void decoders(std::string_view in) {
  std::string out;
  // The quoted-printable decoder runs once with each value of its flag. out is cleared in between,
  // so every returned count starts from an empty string.
  check(mail_decode::from_quoted(in, false, out) <= in.size(), "quoted-printable grew");
  out.clear();
  check(mail_decode::from_quoted(in, true, out) <= in.size(), "quoted-printable grew");
  out.clear();
  check(mail_decode::from_base64(in, out) <= in.size(), "base64 grew");

  std::string utf8 = mail_text::to_utf_8(in);
  // The converted text may be at most twice the input and must be valid UTF-8. It then feeds
  // strip_tags, which may only shrink it.
  check(utf8.size() <= 2 * in.size() && mail_text::valid_utf_8(utf8), "to_utf_8");
  check(mail_text::valid_utf_8(mail_header::decode_words(in)), "decode_words not UTF-8");

  std::string stripped;
  mail_text::strip_tags(utf8, stripped);
  check(stripped.size() <= utf8.size() && mail_text::valid_utf_8(stripped), "strip_tags");

  mail_text::Date date = mail_header::parse_date(in);
  // A parsed date has a non-negative key and a length of at most 17, and its key and length are
  // either both zero or both non-zero.
  check(date.key >= 0 && date.length <= 17 && (date.key == 0) == (date.length == 0), "parse_date");
  check(inside(mail_text::trim(in), in) && inside(mail_text::address(in), in) && inside(mail_text::who(in), in) &&
            inside(mail_text::param(in, "name"), in),
        "range outside its text");
}

// Treats the input as a whole message for the header lookups, the MIME walkers and the marker
// search.
void header_and_walkers(std::string_view message) {
  check(mail_header::body_start(message) <= message.size(), "body start past the end");
  for (std::string_view name : {"subject", "from", "content-type", "content-transfer-encoding"}) {
    check(inside(mail_decode::find_field(message, name), message), "field outside the message");
    // The results of field, and of who below, are not checked; only a crash inside them would end
    // the run.
    mail_header::field(message, name);
  }
  mail_header::who(mail_header::field(message, "from"));

  mail_mime::Texts texts = mail_mime::walk(message);
  check(mail_text::valid_utf_8(texts.plain) && mail_text::valid_utf_8(texts.stripped) &&
            mail_text::valid_utf_8(texts.html) && mail_text::valid_utf_8(texts.notes),
        "walk text not UTF-8");
  check(mail_text::valid_utf_8(mail_mime::readable(message)), "readable not UTF-8");
  // Both lists must parse as records and stay within the module's count limits. The image list
  // must also stay below its byte limit.
  check(record_count(mail_mime::attachments(message)) <= mail_mime::max_attachments, "too many attachments");
  std::string images = mail_mime::inline_images(message);
  check(record_count(images) <= mail_mime::max_images && images.size() < mail_mime::max_image_list, "image list");
  check(mail_mime::part_body(message).size() <= message.size(), "part body grew");

  // The marker is the first five bytes, fewer for a shorter input, and the search starts halfway
  // through the message.
  std::string_view marker = message.substr(0, 5);
  mail_text::Mark mark = mail_text::next_mark(message, marker, message.size() / 2);
  check(!mark.found || (mark.line <= mark.next && mark.next <= message.size()), "marker positions");
}

void search(std::string_view text) {
  // The needle is at most 8 bytes and at most a quarter of the text, so inputs under 4 bytes give
  // an empty needle. It is folded before any match.
  std::string needle(text.substr(0, std::min<std::size_t>(text.size() / 4, 8)));
  mail_search::fold(needle);
  using mail_search::match_kind;
  bool contains = mail_search::holds(text, needle, match_kind::CONTAINS);
  // These checks tie the match kinds together: CONTAINS and NOT_CONTAINS are opposites, EQUALS
  // implies STARTS and ENDS, and STARTS implies CONTAINS.
  check(contains != mail_search::holds(text, needle, match_kind::NOT_CONTAINS), "contains and not contains agree");
  if (mail_search::holds(text, needle, match_kind::EQUALS)) {
    check(mail_search::holds(text, needle, match_kind::STARTS) && mail_search::holds(text, needle, match_kind::ENDS),
          "equal but not starting or ending");
  }
  check(!mail_search::holds(text, needle, match_kind::STARTS) || contains, "starts but not contained");
}

}  // namespace

// Views the fuzzer's bytes without copying them and runs all three groups of checks on each input.
// libFuzzer expects 0 as the return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  decoders(in);
  header_and_walkers(in);
  search(in);
  return 0;
}
