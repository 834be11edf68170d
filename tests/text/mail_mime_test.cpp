/*
 * Tests the MIME walkers of mail_mime on messages built here: readable, plain and HTML text, the
 * attachment and inline image lists, the attached public key and the body of a single part.
 * Helpers build messages from lines with a chosen line end, one leaf part inside multipart/mixed,
 * many parts in a row, or multiparts nested to a given depth. The two lists are strings of
 * records, each a name, NUL, decimal size, NUL and content. record builds one such record for an
 * expected value, and records takes a list apart so its entries can be counted and inspected.
 * Further tests pin the count limits, the image list's byte limit, the nesting depth and the
 * longest boundary.
 */
#include "text/mail_mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/text/base64_encode.h"
#include "text/mail_text.h"

namespace {

using namespace std::string_literals;

using test_text::base64_encode;

// Lines joined with the given line end.
std::string lines(std::initializer_list<std::string_view> parts, std::string_view eol = "\n") {
  // Every part, the last one included, gets the line end. An empty part therefore yields a blank
  // line, and a non-empty list always ends with a line end.
  std::string out;
  for (std::string_view p : parts) {
    out += p;
    out += eol;
  }
  return out;
}

std::string record(std::string_view name, std::string_view content) {
  // record("a", "xyz") is "a", NUL, "3", NUL, "xyz": 7 bytes.
  return std::string(name) + '\0' + std::to_string(content.size()) + '\0' + std::string(content);
}

struct Record {
  std::string name, content;
};

// Takes a list apart by its record format; a malformed list fails the test.
std::vector<Record> records(std::string_view list) {
  std::vector<Record> out;
  while (!list.empty()) {
    std::size_t nul = list.find('\0');
    // When the first NUL is missing the second search is skipped, and either NUL missing fails the
    // test.
    std::size_t nul2 = nul == std::string_view::npos ? nul : list.find('\0', nul + 1);
    if (nul2 == std::string_view::npos) {
      ADD_FAILURE() << "truncated record";
      // ADD_FAILURE does not leave the function, so the break is what stops the loop on the
      // unparsed rest.
      break;
    }
    // The size text must be decimal; stoul throws on an empty or non-numeric field, which fails
    // the test.
    std::size_t size = std::stoul(std::string(list.substr(nul + 1, nul2 - nul - 1)));
    out.push_back({std::string(list.substr(0, nul)), std::string(list.substr(nul2 + 1, size))});
    // A content shorter than its size is taken as far as it goes, and min keeps remove_prefix
    // within the list so the loop ends.
    list.remove_prefix(std::min(list.size(), nul2 + 1 + size));
  }
  return out;
}

// The s suffix keeps the embedded NUL bytes, which would otherwise end the literal at the first
// one.
const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\xFF\r\n"s;
const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\r\n1 0 obj\n<<>>\nendobj\n%%EOF"s;

// multipart/mixed: alternative (plain, HTML), a cid image, a PDF named with
// an encoded word.
std::string mixed_message(std::string_view eol) {
  // The outer boundary is quoted and the inner one comes on a folded line. The preamble before the
  // first marker and the epilogue after the closing one hold text that must appear in no result.
  return lines({"From: a@example.org",
                "Subject: test",
                "MIME-Version: 1.0",
                "Content-Type: multipart/mixed; boundary=\"outer\"",
                "",
                "preamble, not read",
                "--outer",
                "Content-Type: multipart/alternative;",
                " boundary=alt",
                "",
                "--alt",
                "Content-Type: text/plain; charset=utf-8",
                "Content-Transfer-Encoding: quoted-printable",
                "",
                "Caf=C3=A9 au",
                "lait",
                "--alt",
                "Content-Type: text/html; charset=utf-8",
                "",
                "<p>Caf&eacute; <b>au</b>",
                "lait</p>",
                "--alt--",
                "",
                "--outer",
                "Content-Type: image/png",
                "Content-Transfer-Encoding: base64",
                "Content-ID: <logo@example.org>",
                "Content-Disposition: inline",
                "",
                base64_encode(png),
                "--outer",
                "Content-Type: application/pdf; name=\"=?utf-8?q?Rechnung_M=C3=A4rz.pdf?=\"",
                "Content-Disposition: attachment;",
                "\tfilename=\"=?utf-8?q?Rechnung_M=C3=A4rz.pdf?=\"",
                "Content-Transfer-Encoding: base64",
                "",
                base64_encode(pdf),
                "--outer--",
                "epilogue, not read"},
               eol);
}

TEST(MailMime, MixedMessageWithAlternativeImageAndPdf) {
  // Each check runs once with LF and once with CR LF line ends.
  for (std::string_view eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "LF" : "CR LF");
    std::string message = mixed_message(eol);
    // The plain text keeps the message's own line end inside it, while readable follows it with
    // "\n" and one note line per named attachment.
    std::string plain = "Caf\xC3\xA9 au" + std::string(eol) + "lait";
    EXPECT_EQ(mail_mime::readable(message), plain + "\nAttachment: Rechnung M\xC3\xA4rz.pdf\n");
    EXPECT_EQ(mail_mime::plain_text(message), plain);
    EXPECT_EQ(mail_mime::html_text(message), "<p>Caf&eacute; <b>au</b>" + std::string(eol) + "lait</p>");
    // The PDF is listed under its decoded name with its base64-decoded bytes, and the image under
    // its Content-ID without brackets. attached_key is empty because no part is a public key.
    EXPECT_EQ(mail_mime::attachments(message), record("Rechnung M\xC3\xA4rz.pdf", pdf));
    EXPECT_EQ(mail_mime::inline_images(message), record("logo@example.org", png));
    EXPECT_EQ(mail_mime::attached_key(message), "");
  }
}

// One leaf part inside multipart/mixed, with the given header lines and body.
std::string single_part(std::initializer_list<std::string_view> header, std::string_view body,
                        std::string_view eol = "\n") {
  std::string part;
  for (std::string_view h : header) part += std::string(h) + std::string(eol);
  // The part's header lines come first, then an empty line and the body, then the line end and the
  // closing marker. The body thus ends right before the line break of "--b--".
  return "Content-Type: multipart/mixed; boundary=b" + std::string(eol) + std::string(eol) + "--b" +
         std::string(eol) + part + std::string(eol) + std::string(body) + std::string(eol) + "--b--" +
         std::string(eol);
}

TEST(MailMime, PartContentEndsBeforeTheLineBreakOfTheNextMarker) {
  struct Case {
    std::string encoding, body, content;
  } cases[] = {
      {"8bit", "line 1\nline 2", "line 1\nline 2"},
      {"binary", "\0\x01\r\n\xFF"s, "\0\x01\r\n\xFF"s},
      {"quoted-printable", "a=3Db=\nc", "a=bc"},
      {"base64", "aGk=", "hi"},
      // Sizes with fewer digits than the encoded length allows.
      {"base64", "aGk=AAAAAAAAAAAA", "hi"},
      {"quoted-printable", "=41=42=43=44", "ABCD"},
      {"base64", std::string(132, 'A'), std::string(99, '\0')},
  };
  // Three rows decode to a size with fewer digits than the encoded length: 16 characters give 2
  // bytes, 12 give 4, and 132 'A' give 132 / 4 × 3 = 99 NUL bytes.
  for (const auto& c : cases) {
    for (std::string_view eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(c.encoding + (eol.size() == 1 ? " LF" : " CR LF"));
      std::string message = single_part(
          {"Content-Type: application/octet-stream; name=f.bin", "Content-Transfer-Encoding: " + c.encoding}, c.body,
          eol);
      // The record is named after the name parameter of Content-Type, and its content must not
      // include the line break before the closing marker.
      EXPECT_EQ(mail_mime::attachments(message), record("f.bin", c.content));
    }
  }
}

// readable is the chosen text followed by the notes. An HTML-only message gives the stripped text,
// here "\nHi\n" from the p tags. A named text part gives only a note. Control bytes in an encoded
// name (=0A, =0D, =09, =7F) become blanks, so the note stays one line, while a filename* parameter
// is not read and gives "(no name)". Empty parts and HTML that strips to nothing are passed over
// for the next text. A part with no closing line after it, or a multipart without a boundary,
// gives nothing.
TEST(MailMime, TextWalkEdgeCases) {
  struct Case {
    const char* what;
    std::string message, readable, plain, html;
  } cases[] = {
      {"no content type: one text/plain part", "Subject: x\n\nhello\n", "hello\n", "hello\n", ""},
      {"Latin-1 body", "Content-Type: text/plain\n\ncaf\xE9", "caf\xC3\xA9", "caf\xC3\xA9", ""},
      {"alternative", lines({"Content-Type: multipart/alternative; boundary=b", "", "--b",
                             "Content-Type: text/plain", "", "plain", "--b", "Content-Type: text/html", "",
                             "<i>html</i>", "--b--"}),
       "plain", "plain", "<i>html</i>"},
      {"HTML only with a named PDF", lines({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                                            "Content-Type: text/html", "", "<p>Hi</p>", "--b",
                                            "Content-Type: application/pdf; name==?utf-8?q?=C3=A9.pdf?=", "", "x",
                                            "--b--"}),
       "\nHi\n\nAttachment: \xC3\xA9.pdf\n", "\nHi\n", "<p>Hi</p>"},
      {"a named text part is only a note", single_part({"Content-Type: text/plain; name=a.txt"}, "text"),
       "\nAttachment: a.txt\n", "", ""},
      {"unnamed attachment", single_part({"Content-Disposition: ATTACHMENT"}, "x"), "\nAttachment: (no name)\n",
       "", ""},
      {"a line break in an encoded name adds no note line",
       single_part({"Content-Type: application/pdf; name=\"=?utf-8?q?a.pdf=0AAttachment:_b.pdf=0D=09=7F?=\""}, "x"),
       "\nAttachment: a.pdf Attachment: b.pdf   \n", "", ""},
      {"an extended name is not decoded, so it adds no line either",
       single_part({"Content-Disposition: attachment; filename*=utf-8''a.pdf%0AAttachment%3A%20b.pdf"}, "x"),
       "\nAttachment: (no name)\n", "", ""},
      {"empty plain part then a full one",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "", "--b", "", "second", "--b--"}),
       "second", "second", ""},
      {"HTML that strips to nothing, then more",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/html", "",
              "<img src=x>", "--b", "Content-Type: text/html", "", "<b>two</b>", "--b--"}),
       "two", "two", "<b>two</b>"},
      {"no closing line: the last part is not read",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "first", "--b", "", "second"}), "first",
       "first", ""},
      {"a part without an empty line has no body",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "--b", "",
              "body", "--b--"}),
       "body", "body", ""},
      {"missing boundary", lines({"Content-Type: multipart/mixed", "", "--b", "", "x", "--b--"}), "", "", ""},
      {"multipart without any marker", lines({"Content-Type: multipart/mixed; boundary=b", "", "text"}), "", "",
       ""},
  };
  // Each case checks all three functions under its description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mail_mime::readable(c.message), c.readable);
    EXPECT_EQ(mail_mime::plain_text(c.message), c.plain);
    EXPECT_EQ(mail_mime::html_text(c.message), c.html);
  }
}

// The encoding value is lowered and trimmed, then must equal a known name exactly, so "base64 (x)"
// stays undecoded. The QUOTED-PRINTABLE row still gives "aGk=" because a '=' with nothing after it
// is kept, as the header tests show for "x=".
TEST(MailMime, TransferEncodingIsMatchedExactlyAfterLowering) {
  struct Case {
    std::string encoding, content;
  } cases[] = {
      {"Base64", "hi"},
      {"base64   ", "hi"},
      {"base64 (x)", "aGk="},
      {"QUOTED-PRINTABLE", "aGk="},
      {"7bit", "aGk="},
  };
  for (const auto& c : cases) {
    std::string part = "Content-Transfer-Encoding: " + c.encoding + "\n\naGk=";
    EXPECT_EQ(mail_mime::part_body(part), c.content) << c.encoding;
  }
  // In a body '_' stays '_', unlike in an encoded word.
  EXPECT_EQ(mail_mime::part_body("Content-Transfer-Encoding: quoted-printable\r\n\r\na_b=3D"), "a_b=");
  EXPECT_EQ(mail_mime::part_body("no empty line"), "");
}

// Unnamed attachments are numbered in order among the listed entries; the inline text part between
// them takes no number. A disposition filename beats the type's name unless it is empty, and
// filename* is not read. Control bytes, raw or encoded, become blanks, one per byte, so
// "a=00b=0A=0D=09=1B=7F.pdf" gives "a b" and five blanks before ".pdf". Escaped quotes lose their
// backslash but do not end the name, and a pgp-keys part is listed like any attachment.
TEST(MailMime, AttachmentRecords) {
  struct Case {
    const char* what;
    std::string message, list;
  } cases[] = {
      {"unnamed attachments are numbered",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Disposition: attachment", "", "1",
              "--b", "Content-Type: text/plain", "", "body", "--b", "Content-Disposition: attachment", "", "2", "--b",
              "Content-Disposition: Attachment", "", "3", "--b--"}),
       record("attachment 1", "1") + record("attachment 2", "2") + record("attachment 3", "3")},
      {"disposition filename wins over type name",
       single_part({"Content-Type: text/plain; name=type.txt", "Content-Disposition: attachment; filename=disp.txt"},
                   "x"),
       record("disp.txt", "x")},
      {"empty filename falls back to the type's name",
       single_part({"Content-Type: text/plain; name=type.txt", "Content-Disposition: attachment; filename=\"\""}, "x"),
       record("type.txt", "x")},
      {"extended parameters are not recognised",
       single_part({"Content-Type: text/plain", "Content-Disposition: attachment; filename*=UTF-8''a.txt"}, "x"),
       record("attachment 1", "x")},
      {"control bytes in a name become blanks",
       single_part({"Content-Type: application/pdf; name=\"=?utf-8?q?a=00b=0A=0D=09=1B=7F.pdf?=\""}, "x"),
       record("a b     .pdf", "x")},
      {"escaped quotes stay in the name",
       single_part({"Content-Type: application/pdf",
                    "Content-Disposition: attachment; filename=\"a.pdf\\\" name=\\\"evil.exe\""},
                   "x"),
       record("a.pdf\" name=\"evil.exe", "x")},
      {"raw control bytes in a name become blanks",
       single_part({"Content-Type: application/pdf; name=\"a\x0B\x0C\x1F.pdf\""}, "x"), record("a   .pdf", "x")},
      {"public key part",
       single_part({"Content-Type: application/pgp-keys"}, "-----BEGIN PGP PUBLIC KEY BLOCK-----"),
       record("attachment 1", "-----BEGIN PGP PUBLIC KEY BLOCK-----")},
      {"encoded parts in a row",
       lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Disposition: attachment",
              "Content-Transfer-Encoding: base64", "", "aGk=AAAAAAAAAAAA", "--b", "Content-Disposition: attachment",
              "Content-Transfer-Encoding: quoted-printable", "", "=41=42=43=44", "--b--"}),
       record("attachment 1", "hi") + record("attachment 2", "ABCD")},
      {"inline text is not listed", single_part({"Content-Type: text/plain"}, "x"), ""},
      {"no content type at all", "hello", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_mime::attachments(c.message), c.list) << c.what;
}

TEST(MailMime, PublicKeyPartGivesKeyAndNote) {
  std::string key = "\x99\x01\x0D\0key"s;
  std::string message = lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "text", "--b",
                               "Content-Type: application/pgp-keys", "Content-Transfer-Encoding: base64", "",
                               base64_encode(key), "--b", "Content-Type: application/pgp-keys; name=second.asc", "", "k2",
                               "--b--"});
  // The first pgp-keys part has no name. attached_key returns its base64-decoded bytes, NUL
  // included, and readable notes it as "(public key)", while the named second part is noted by its
  // name.
  EXPECT_EQ(mail_mime::attached_key(message), key);
  EXPECT_EQ(mail_mime::readable(message), "text\nAttachment: (public key)\nAttachment: second.asc\n");
}

// The id is trimmed and its angle brackets are removed only as a pair. An empty id, or one holding
// a NUL that would end the record's name early, gives no record. The "image/" type test ignores
// case.
TEST(MailMime, InlineImageRecords) {
  struct Case {
    const char* what;
    std::string message, list;
  } cases[] = {
      {"id in angle brackets", single_part({"Content-Type: image/gif", "Content-ID:  <a@b>  "}, "G"),
       record("a@b", "G")},
      {"id without brackets", single_part({"Content-Type: IMAGE/gif", "Content-ID: plain"}, "G"),
       record("plain", "G")},
      {"one bracket only", single_part({"Content-Type: image/gif", "Content-ID: <a@b"}, "G"), record("<a@b", "G")},
      {"no Content-ID", single_part({"Content-Type: image/gif"}, "G"), ""},
      {"empty id", single_part({"Content-Type: image/gif", "Content-ID: <>"}, "G"), ""},
      {"id holding a NUL", single_part({"Content-Type: image/gif", "Content-ID: <a\0b>"s}, "G"), ""},
      {"not an image", single_part({"Content-Type: application/gif", "Content-ID: <x>"}, "G"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_mime::inline_images(c.message), c.list) << c.what;

  // A named image with an attachment disposition is in both lists.
  std::string both =
      single_part({"Content-Type: image/png; name=p.png", "Content-Disposition: attachment", "Content-ID: <p>"}, "P");
  // The image list is keyed by Content-ID and the attachment list by name, so the one part appears
  // in each.
  EXPECT_EQ(mail_mime::inline_images(both), record("p", "P"));
  EXPECT_EQ(mail_mime::attachments(both), record("p.png", "P"));
}

// `count` leaf parts in one multipart/mixed, each from `part(i)`.
template <class Part>
std::string many_parts(int count, Part part) {
  // Parts are numbered from 1, and each is followed by a line end before the next marker; the
  // closing marker follows the last.
  std::string message = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 1; i <= count; ++i) message += "--b\n" + part(i) + "\n";
  return message + "--b--\n";
}

TEST(MailMime, ListLimits) {
  // 201 named parts give 200 records, the first 200 in order, so the last is "f200".
  std::string named = many_parts(201, [](int i) { return "Content-Type: text/plain; name=f" + std::to_string(i) + "\n\nx"; });
  auto listed = records(mail_mime::attachments(named));
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.back().name, "f200");

  // 51 images give 50 records, ending with "i50".
  std::string images = many_parts(51, [](int i) {
    return "Content-Type: image/gif\nContent-ID: <i" + std::to_string(i) + ">\n\nG";
  });
  auto shown = records(mail_mime::inline_images(images));
  ASSERT_EQ(shown.size(), 50u);
  EXPECT_EQ(shown.back().name, "i50");

  // The text walk has no limit.
  std::string notes = mail_mime::readable(many_parts(10'000, [](int) { return std::string("Content-Type: text/plain; name=n\n\nx"); }));
  // Each of the 10,000 parts adds "Attachment: n\n", 14 bytes, after one leading "\n", so the text
  // is 140,001 bytes in all.
  EXPECT_EQ(notes.size(), 1 + 10'000 * std::string("Attachment: n\n").size());
}

TEST(MailMime, InlineImageListStaysBelowItsSizeLimit) {
  auto message = [](std::size_t first_size) {
    // Both images are in multipart/related with no transfer encoding, so the content is the raw
    // 'A' run; only the first image's size varies.
    return lines({"Content-Type: multipart/related; boundary=b", "", "--b", "Content-Type: image/gif",
                  "Content-ID: <a>", "", std::string(first_size, 'A'), "--b", "Content-Type: image/gif",
                  "Content-ID: <b>", "", "small", "--b--"});
  };
  // 16,777,200 bytes with the one-byte id reach the limit: skipped, the small one still comes.
  auto skipped = records(mail_mime::inline_images(message(16'777'200)));
  // With the id "a" the first record is 1 + 1 + 8 + 1 + 16,777,200 = 16,777,211 bytes. With one
  // byte less of content it is 16,777,210 bytes and kept, and then the 9-byte record of "b" no
  // longer fits.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].name, "b");
  auto kept = records(mail_mime::inline_images(message(16'777'199)));
  ASSERT_EQ(kept.size(), 1u);  // the first fills the list; the second would pass the limit
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[0].content.size(), 16'777'199u);
}

// `levels` multiparts nested inside each other, the innermost holding a text.
std::string nested(int levels) {
  // Wraps from the inside out, each level with its own boundary, "b" plus its number; nested(2)
  // has b1 outermost around b2 around the text.
  std::string inner = "Content-Type: text/plain\n\ndeep";
  for (int level = levels; level >= 1; --level) {
    std::string b = "b" + std::to_string(level);
    inner = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + inner + "\n--" + b + "--\n";
  }
  return inner;
}

TEST(MailMime, NestingAndBoundaryLimits) {
  // Eight levels still yield the text; at nine the text is lost entirely rather than cut short.
  EXPECT_EQ(mail_mime::readable(nested(8)), "deep");
  EXPECT_EQ(mail_mime::readable(nested(9)), "");  // the innermost multipart is at depth 8

  auto with_boundary = [](std::size_t length) {
    // The boundary is quoted and made of 'q', so at 198 characters each marker line, "--" plus the
    // boundary, is 200 characters.
    std::string b(length, 'q');
    return lines({"Content-Type: multipart/mixed; boundary=\"" + b + "\"", "", "--" + b,
                  "Content-Type: image/gif; name=i.gif", "Content-ID: <i>", "", "G", "--" + b + "--"});
  };
  std::string longest = with_boundary(198);
  EXPECT_EQ(mail_mime::readable(longest), "\nAttachment: i.gif\n");
  EXPECT_EQ(mail_mime::attachments(longest), record("i.gif", "G"));
  EXPECT_EQ(mail_mime::inline_images(longest), record("i", "G"));
  std::string too_long = with_boundary(199);
  // One character more and none of the three functions reads any part.
  EXPECT_EQ(mail_mime::readable(too_long), "");
  EXPECT_EQ(mail_mime::attachments(too_long), "");
  EXPECT_EQ(mail_mime::inline_images(too_long), "");
}

TEST(MailMime, SmallHelpers) {
  // This from_base64 returns a string and skips the line break. param unquotes a value and gives
  // empty for a missing parameter.
  EXPECT_EQ(mail_mime::from_base64("aGVs\nbG8="), "hello");
  EXPECT_EQ(mail_mime::param("text/plain; charset=\"utf-8\"", "charset"), "utf-8");
  EXPECT_EQ(mail_mime::param("text/plain", "charset"), "");
}

}  // namespace
