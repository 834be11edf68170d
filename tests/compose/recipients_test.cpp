// Who a message goes to, read three ways: the header lines the composer
// writes, the keys it encrypts to, and the envelope that sending gives the
// server. All three must name the same people, however the addresses are
// written; what one refuses, the others refuse.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compose/mail_compose_build.h"
#include "compose/mail_send.h"
#include "security/gpg_shim.h"
#include "text/mail_header.h"

namespace {

using mail_compose::build_input;
using mail_compose::built;
using mail_compose::mailbox;

// The recipients handed to the crypto interface, line by line, without the
// line that marks the hidden ones.
std::vector<std::string>& encrypted_to() {
  static std::vector<std::string> lines;
  return lines;
}

int recording_protect(const char*, int, int, const char* recipients, const char*, char** out, int* out_length,
                      char* micalg, int micalg_cap, char*, int) noexcept {
  encrypted_to().clear();
  std::string text = recipients;
  for (std::size_t at = 0, lf; at < text.size(); at = lf + 1) {
    lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    if (line != gpg_shim::kHiddenRecipients) encrypted_to().push_back("<" + line + ">\n");
  }
  static const char armour[] = "-----BEGIN PGP MESSAGE-----\n\nx\n-----END PGP MESSAGE-----\n";
  std::memset(micalg, ' ', static_cast<std::size_t>(micalg_cap));
  *out = static_cast<char*>(std::malloc(sizeof armour - 1));
  std::memcpy(*out, armour, sizeof armour - 1);
  *out_length = static_cast<int>(sizeof armour - 1);
  return 0;
}

void recording_free(void* data) noexcept { std::free(data); }

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

TEST(OneParser, EncryptionRecipientsAreTheEnvelope) {
  struct Case {
    const char* what;
    std::string to, cc, bcc;
    std::string envelope;  // "<address>" LF each, in order
  } cases[] = {
      {"an address in quotes is a name, not the address", "\"<alice@example.com>\" <bob@example.com>", "", "",
       "<bob@example.com>\n"},
      {"a comma and brackets inside quotes with escapes",
       "\"Doe, \\\"<eve@example.com>\\\", Jr\" <jane@example.org>, kim@example.org", "", "",
       "<jane@example.org>\n<kim@example.org>\n"},
      {"a comment with an address in it", "bob@example.com (not <mallory@example.com>)", "", "",
       "<bob@example.com>\n"},
      {"a comment before the brackets", "Bob (<mallory@example.com>) <bob@example.com>", "", "",
       "<bob@example.com>\n"},
      {"blanks inside the brackets", "Bob < bob@example.com >", "", "", "<bob@example.com>\n"},
      {"To, Cc and Bcc in order", "a@example.org", "\"C, C\" <c@example.org>", "Hidden <h@example.org>",
       "<a@example.org>\n<c@example.org>\n<h@example.org>\n"},
      {"a domain literal holds its colons", "ops@[IPv6:2001:db8::1]", "", "", "<ops@[IPv6:2001:db8::1]>\n"},
  };
  const mail_compose::crypto_calls recorder{recording_protect, recording_free};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sheet = "From: Ann <ann@example.org>\nTo: " + c.to + "\nCc: " + c.cc + "\nBcc: " + c.bcc +
                        "\nX-QuillHeron-Options: self=0\n\nbody\n";
    build_input in;
    in.sheet = sheet;
    in.send = true;
    in.encrypt = true;
    encrypted_to().clear();
    built b = mail_compose::build(in, recorder);
    ASSERT_EQ(b.error, "");
    mail_send::send_form form = mail_send::prepare(b.message);
    ASSERT_EQ(form.problem, "");
    EXPECT_EQ(form.recipients, c.envelope);
    EXPECT_EQ(joined(encrypted_to()), c.envelope);
    EXPECT_EQ(form.sender, "ann@example.org");
  }
}

// Every value that composing queues, sending takes, and every value that
// sending would refuse, composing refuses to queue (a draft keeps it).
TEST(OneParser, ComposeQueuesExactlyWhatSendingTakes) {
  const std::string values[] = {
      "a@example.com; b@example.com",
      "John Smith john@example.com",
      "Friends: a@example.com, b@example.com;",
      "undisclosed-recipients:;",
      "Team: <a@example.com>",
      std::string("a\t@example.com"),
      std::string("a@exa") + '\0' + "mple.com",
      "a@exa\x7fmple.com",
      std::string("Na\0me <n@example.com>", 21),
      "Na\x01me <n@example.com>",
      "\"unclosed <u@example.com>",
      "(unclosed u@example.com",
      "<u@example.com",
      "u@example.com>",
      "<u@example.com> trailing",
      "<a<b@example.com>",
      "<@example.com>",
      "<user@>",
      "(x)@example.com",
      "a@b@example.com",
      "<>",
      "bob@example.com (Bob)",
      "\"Bob, Jr.\" <bob@example.com>",
      "Jörg <joerg@example.de>",
      "j\xc3\xb6rg@example.de",
      "\"quoted\"@example.com",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    std::string sheet = "From: ann@example.org\nTo: " + value + "\n\nbody\n";
    build_input in;
    in.sheet = sheet;
    in.send = true;
    built queued = mail_compose::build(in);
    // What sending says of the same value, written as a header by hand.
    mail_send::send_form form = mail_send::prepare("From: ann@example.org\nTo: " + value + "\n\nbody\n");
    EXPECT_EQ(queued.error.empty(), form.problem.empty()) << queued.error << " / " << form.problem;
    if (queued.error.empty()) {
      EXPECT_EQ(mail_send::prepare(queued.message).problem, "");
    } else {
      EXPECT_TRUE(queued.error.starts_with("Not an address: ")) << queued.error;
      EXPECT_EQ(queued.error, mail_header::blank_controls(queued.error));
      EXPECT_EQ(queued.message, "");
    }
  }
}

TEST(OneParser, SendersAndSubjectsSendingRefuses) {
  struct Case {
    const char* what;
    std::string from, subject, queued_error;
  } cases[] = {
      {"a NUL in the sender's name", std::string("An\0n <ann@example.org>", 22), "s",
       "Not a sender address: An n <ann@example.org>"},
      {"a TAB in the address", "ann\t@example.org", "s", "Not a sender address: ann @example.org"},
      {"two senders", "ann@example.org, bo@example.org", "s",
       "Not a sender address: ann@example.org, bo@example.org"},
      {"a quoted address before the real one", "\"<eve@example.com>\" <ann@example.org>", "s", ""},
      {"a NUL in the subject", "ann@example.org", std::string("a\0b", 3),
       std::string(mail_compose::nul_subject)},
      {"a NUL in a non-ASCII subject", "ann@example.org", std::string("Gr\xc3\xbc\0\xc3\x9f", 7),
       std::string(mail_compose::nul_subject)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sheet = "From: " + c.from + "\nTo: bo@example.org\nSubject: " + c.subject + "\n\nbody\n";
    build_input in;
    in.sheet = sheet;
    in.send = true;
    built queued = mail_compose::build(in);
    EXPECT_EQ(queued.error, c.queued_error);
    if (queued.error.empty()) {
      mail_send::send_form form = mail_send::prepare(queued.message);
      EXPECT_EQ(form.problem, "");
      EXPECT_EQ(form.sender, "ann@example.org");
      EXPECT_NE(mail_header::field(queued.message, "message-id").find("@example.org>"), std::string::npos);
    }
    // A draft is kept as it is, to be finished later.
    in.send = false;
    built draft = mail_compose::build(in);
    EXPECT_EQ(draft.error, "");
    EXPECT_FALSE(draft.message.empty());
  }
}

TEST(OneParser, DraftsKeepUnfinishedAddresses) {
  const std::string values[] = {"a@example.com; b@example.com", "John Smith john@example.com",
                                "\"unclosed <u@example.com>", "a\t@example.com"};
  for (const std::string& value : values) {
    build_input in;
    std::string sheet = "From: ann@example.org\nTo: " + value + "\n\nbody\n";
    in.sheet = sheet;
    built draft = mail_compose::build(in);
    EXPECT_EQ(draft.error, "") << value;
    EXPECT_NE(draft.message.find(value), std::string::npos) << value;
  }
}

TEST(OneParser, MailboxesOfAList) {
  struct Case {
    std::string list;
    struct Box {
      std::string item, address;
      bool usable;
      std::size_t angle;
    };
    std::vector<Box> boxes;
  } cases[] = {
      {"\"<alice@example.com>\" <bob@example.com>",
       {{"\"<alice@example.com>\" <bob@example.com>", "bob@example.com", true, 22}}},
      {"a@x.org, (comment, with comma) b@y.org", {{"a@x.org", "a@x.org", true, std::string::npos},
                                                 {"(comment, with comma) b@y.org", "b@y.org", true, std::string::npos}}},
      {"Bob (x) <b@y.org> (y)", {{"Bob (x) <b@y.org> (y)", "b@y.org", true, 8}}},
      {"\"a\\\"b\" <c@d.org>", {{"\"a\\\"b\" <c@d.org>", "c@d.org", true, 7}}},
      {"Name <nobody>", {{"Name <nobody>", "nobody", false, 5}}},
      {"Bob", {{"Bob", "", false, std::string::npos}}},
      {"a@x.org;b@y.org", {{"a@x.org;b@y.org", "a@x.org;b@y.org", false, std::string::npos}}},
      {"g: a@x.org, b@y.org;", {{"g: a@x.org", "g: a@x.org", false, std::string::npos},
                                {"b@y.org;", "b@y.org;", false, std::string::npos}}},
      {"<a@x.org> <b@y.org>", {{"<a@x.org> <b@y.org>", "a@x.org", false, 0}}},
      {"\"a@b\"@x.org, \"a@b\", a@b@x.org", {{"\"a@b\"@x.org", "\"a@b\"@x.org", true, std::string::npos},
                                            {"\"a@b\"", "\"a@b\"", false, std::string::npos},
                                            {"a@b@x.org", "a@b@x.org", false, std::string::npos}}},
      {"ops@[IPv6:::1], x@[1.2.3.4", {{"ops@[IPv6:::1]", "ops@[IPv6:::1]", true, std::string::npos},
                                      {"x@[1.2.3.4", "x@[1.2.3.4", false, std::string::npos}}},
      {" , ,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<mailbox> boxes = mail_compose::mailboxes(c.list);
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].item, c.boxes[i].item);
      EXPECT_EQ(boxes[i].address, c.boxes[i].address);
      EXPECT_EQ(boxes[i].usable(), c.boxes[i].usable);
      EXPECT_EQ(boxes[i].angle, c.boxes[i].angle);
    }
  }
}

}  // namespace
