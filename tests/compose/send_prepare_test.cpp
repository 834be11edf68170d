/*
 * Table tests of mail_send::prepare, which turns a message text into a send_form: the envelope
 * sender, one "<address>\n" per recipient, the bytes to send and a problem text that is empty on
 * success. The cases cover dropping Bcc lines and X-QuillHeron fields along with their
 * continuation lines, LF becoming CR LF, splitting address lists around quotes, brackets and
 * groups, refusing bytes no server may take, and redirects, where a Resent block on top chooses
 * the sender and recipients. A second test feeds degenerate texts and expects a problem for each.
 */
#include <gtest/gtest.h>

#include <string>

#include "compose/mail_send.h"

namespace {

// One row of the table; the sender, recipients and wire fields are compared only when problem is
// empty.
struct Case {
  const char* name;
  std::string message;
  std::string sender;
  std::string recipients;
  std::string wire;  // empty: not checked
  // Compared exactly. Address problems are joined as "bad address: X. " per bad entry, in the
  // order they appear.
  std::string problem;
};

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb". It would double a CR already there, so it
// is only used on LF-only text.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(SendPrepare, FormsOfMessages) {
  // The message being redirected. Its own To, Cc and Bcc must never become recipients, and its Bcc
  // line must stay out of the wire.
  const std::string redirect_source =
      "From: Ann <ann@example.org>\nTo: bob@example.org\nCc: carl@example.org\nBcc: hidden@example.org\n"
      "Subject: hi\n\nbody\n";
  // A From without "@" is accepted while the same text in To is not. A Resent block counts only
  // when Resent-Date opens the header, and only the topmost block chooses recipients. Every
  // Resent-Bcc line, of any block, is kept out of the wire while an empty Resent-To stays.
  const Case cases[] = {
      {"plain message: Bcc and private fields with their continuations dropped, LF made CR LF",
       "X-QuillHeron-Fcc: /m/Local/INBOX\nFrom: Ann <ann@example.org>\nTo: bob@example.org\nCc: c@example.org\n"
       "BCC: d@example.org,\n e@example.org\nx-quillheron-label: 3\n\tmore\nSubject: s\n\nline\n\nend",
       "ann@example.org", "<bob@example.org>\n<c@example.org>\n<d@example.org>\n<e@example.org>\n",
       crlf("From: Ann <ann@example.org>\nTo: bob@example.org\nCc: c@example.org\nSubject: s\n\nline\n\n") + "end",
       ""},
      {"a comma inside quotes (with an escaped quote) splits nothing",
       "From: a@x.org\nTo: \"Doe, \\\"J, r\\\"\" <j@x.org>, k@x.org\n\n", "a@x.org", "<j@x.org>\n<k@x.org>\n", "",
       ""},
      {"a comma inside angle brackets splits nothing", "From: a@x.org\nTo: k@x.org, <l,@x.org>\n\n", "", "", "",
       "bad address: <l,@x.org>. "},
      {"blanks between commas are skipped", "From: a@x.org\nTo: b@x.org, ,  ,c@x.org\n\n", "a@x.org",
       "<b@x.org>\n<c@x.org>\n", "", ""},
      {"an empty group names no address", "From: a@x.org\nTo: friends:;\n\n", "", "", "",
       "bad address: friends:;. "},
      {"a From without @ passes, the same in To does not", "From: <me>\nTo: <me>, ok@x.org, (x)@y\n\n", "", "", "",
       "bad address: <me>. bad address: (x)@y. "},
      {"no usable From", "From: Ann\nTo: b@x.org\n\n", "", "", "", "the From line has no usable address"},
      {"no recipients", "From: a@x.org\nSubject: x\n\nbody", "", "", "", "no recipients"},
      {"a blank before the colon is another field", "From: a@x.org\nTo: b@x.org\nBcc : c@x.org\n\nb",
       "a@x.org", "<b@x.org>\n", "From: a@x.org\r\nTo: b@x.org\r\nBcc : c@x.org\r\n\r\nb", ""},
      {"CR LF passes unchanged", "From: a@x.org\r\nTo: b@x.org\r\n\r\nx\r\ny\r\n", "a@x.org", "<b@x.org>\n",
       "From: a@x.org\r\nTo: b@x.org\r\n\r\nx\r\ny\r\n", ""},
      // No server may take them, and changing them would break a signature.
      {"a lone CR is never sent", "From: a@x.org\r\nTo: b@x.org\r\n\r\nx\ry\r\n", "", "", "",
       std::string(mail_send::cannot_carry)},
      {"a CR at the very end", "From: a@x.org\nTo: b@x.org\n\nx\r", "", "", "", std::string(mail_send::cannot_carry)},
      {"a NUL in the header", std::string("From: a@x.org\nTo: b@x.org\nSubject: a") + '\0' + "b\n\nx\n", "", "", "",
       std::string(mail_send::cannot_carry)},
      {"a NUL in the body", std::string("From: a@x.org\nTo: b@x.org\n\nx") + '\0' + "\n", "", "", "",
       std::string(mail_send::cannot_carry)},
      {"an address in quotes is a display name",
       "From: \"<eve@x.org>\" <a@x.org>\nTo: \"<alice@x.org>\" <bob@x.org>, (c@x.org) d@x.org (Dee)\n\n", "a@x.org",
       "<bob@x.org>\n<d@x.org>\n", "", ""},
      {"what only looks like a list", "From: a@x.org\nTo: b@x.org; c@x.org, John Smith j@x.org\n\n", "", "", "",
       "bad address: b@x.org; c@x.org. bad address: John Smith j@x.org. "},
      {"a group with members", "From: a@x.org\nTo: team: b@x.org, <c@x.org>;\n\n", "", "", "",
       "bad address: team: b@x.org. bad address: <c@x.org>;. "},
      {"TAB and DEL in addresses", "From: a@x.org\nTo: b\t@x.org, c\x7f@x.org\n\n", "", "", "",
       "bad address: b\t@x.org. bad address: c\x7f@x.org. "},
      {"a sender with a control byte in its name", "From: A\x01n <a@x.org>\nTo: b@x.org\n\n", "", "", "",
       "the From line has no usable address"},
      {"all header", "From: a@x.org\nTo: b@x.org", "a@x.org", "<b@x.org>\n", "From: a@x.org\r\nTo: b@x.org", ""},
      {"redirect to Cc and Bcc only: the source's To, Cc and Bcc are not recipients",
       "Resent-Date: Mon, 5 Jan 2026 09:03:07 +0100\nResent-From: Zoe <zoe@example.net>\nResent-To: \n"
       "Resent-Cc: yan@example.net\nResent-Bcc: xena@example.net,\n wu@example.net\n"
       "Resent-Message-ID: <1.quillheron@example.net>\n" +
           redirect_source,
       "zoe@example.net", "<yan@example.net>\n<xena@example.net>\n<wu@example.net>\n",
       crlf("Resent-Date: Mon, 5 Jan 2026 09:03:07 +0100\nResent-From: Zoe <zoe@example.net>\nResent-To: \n"
            "Resent-Cc: yan@example.net\nResent-Message-ID: <1.quillheron@example.net>\n"
            "From: Ann <ann@example.org>\nTo: bob@example.org\nCc: carl@example.org\nSubject: hi\n\nbody\n"),
       ""},
      {"a source's own Resent fields below the block count for nothing",
       "Resent-Date: x\nResent-From: zoe@example.net\nResent-To: vic@example.net\nResent-Message-ID: <2@x>\n"
       "Resent-Cc: old@example.org\nResent-From: old@example.org\n" +
           redirect_source,
       "zoe@example.net", "<vic@example.net>\n", "", ""},
      {"a redirect of a redirect: no Resent-Bcc of either block is sent",
       "Resent-Date: y\nResent-From: zoe@example.net\nResent-To: wes@example.net\nResent-Message-ID: <4@x>\n"
       "Resent-Date: x\nResent-From: zoe@example.net\nResent-To: vic@example.net\nRESENT-BCC: first@example.net,\n"
       " second@example.net\nResent-Message-ID: <2@x>\n" +
           redirect_source,
       "zoe@example.net", "<wes@example.net>\n",
       crlf("Resent-Date: y\nResent-From: zoe@example.net\nResent-To: wes@example.net\nResent-Message-ID: <4@x>\n"
            "Resent-Date: x\nResent-From: zoe@example.net\nResent-To: vic@example.net\nResent-Message-ID: <2@x>\n"
            "From: Ann <ann@example.org>\nTo: bob@example.org\nCc: carl@example.org\nSubject: hi\n\nbody\n"),
       ""},
      {"Resent-To without Resent-Date on top is no redirect",
       "From: a@x.org\nResent-Date: x\nResent-From: r@x.org\nResent-To: t@x.org\nTo: b@x.org\n\n", "a@x.org",
       "<b@x.org>\n", "", ""},
      {"a redirect without any block recipient", "Resent-Date: x\nResent-From: z@x.org\nResent-Message-ID: <3@x>\n" +
                                                     redirect_source,
       "", "", "", "no recipients"},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the case's name.
    SCOPED_TRACE(c.name);
    mail_send::send_form form = mail_send::prepare(c.message);
    EXPECT_EQ(form.problem, c.problem);
    // A refused message has no form worth comparing.
    if (!c.problem.empty()) continue;
    EXPECT_EQ(form.sender, c.sender);
    EXPECT_EQ(form.recipients, c.recipients);
    // Rows with an empty wire leave the output bytes unchecked.
    if (!c.wire.empty()) {
      EXPECT_EQ(form.wire, c.wire);
    }
  }
}

TEST(SendPrepare, EveryShapeOfTextGivesAForm) {
  // The texts are: empty, blank lines only, a lone colon, a Resent-Date with no block behind it,
  // an empty From, a header after a leading blank line, and an unclosed quote.
  const std::string texts[] = {"", "\n", "\r\n\r\n", ":", "Resent-Date: x", "From: <>\n\n", "\n\nFrom: a@b\n",
                               "To: \"unclosed, <a@b>\n\n"};
  for (const std::string& text : texts) {
    mail_send::send_form form = mail_send::prepare(text);
    // Each must come back with a non-empty problem rather than an empty form.
    EXPECT_FALSE(form.problem.empty()) << text;
  }
}

}  // namespace
