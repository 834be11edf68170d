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
#include "compose/python_reader.h"
#include "compose/send_peers.h"
#include "security/gpg_shim.h"
#include "text/mail_header.h"

namespace {

using mail_compose::build_input;
using mail_compose::built;
using mail_compose::mailbox;

// The recipients handed to the crypto interface, line by line, without the
// line that marks the hidden ones.
std::vector<std::string>& encrypted_to() {
  // Shared by every call: recording_protect refills it, and each test clears it before a build, so
  // an earlier case's list cannot pass for this one's.
  static std::vector<std::string> lines;
  return lines;
}

// Stands in for the encryption call. It records the recipient list it is handed, one "<address>"
// LF per line in the envelope's layout, and answers fixed armour text instead of encrypting.
int recording_protect(const char*, int, int, const char* recipients, const char*, char** out, int* out_length,
                      char* micalg, int micalg_cap, char*, int) noexcept {
  encrypted_to().clear();
  std::string text = recipients;
  // Splits at LF. A final LF adds no empty line, because the loop stops once at reaches the end.
  for (std::size_t at = 0, lf; at < text.size(); at = lf + 1) {
    lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    // The hidden-recipients marker line is not a recipient, so it is left out; the other lines are
    // wrapped to match form.recipients.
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

// Each line already ends in LF, so concatenating them gives the same layout as form.recipients.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// Each case is composed for sending with encryption through the recorder, then prepared for
// sending. The envelope and the recorded key list must both equal the expected addresses, so
// quoted names, comments and escapes never add a recipient.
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
  // Passed to build in place of the real crypto calls, so the test sees the recipient list without
  // needing any keys.
  const mail_compose::crypto_calls recorder{recording_protect, recording_free};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with an empty Cc or Bcc still write that header line, with nothing after the colon.
    // Every sheet carries the options line; with it, the recorded key list must hold the envelope
    // recipients only, not the sender.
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
    // The sender comes back as the bare address, without angle brackets or LF.
    EXPECT_EQ(form.sender, "ann@example.org");
  }
}

// Every value that composing queues, sending takes, and every value that
// sending would refuse, composing refuses to queue (a draft keeps it).
TEST(OneParser, ComposeQueuesExactlyWhatSendingTakes) {
  // Values holding a NUL are built with an explicit length or by concatenation, since a plain
  // literal would end at the NUL.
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
    // Composing must refuse a value exactly when sending refuses the same value in a header
    // written by hand.
    EXPECT_EQ(queued.error.empty(), form.problem.empty()) << queued.error << " / " << form.problem;
    if (queued.error.empty()) {
      // What composing writes may differ from the hand-written header, so the queued message
      // itself must also pass sending.
      EXPECT_EQ(mail_send::prepare(queued.message).problem, "");
    } else {
      EXPECT_TRUE(queued.error.starts_with("Not an address: ")) << queued.error;
      // The error must hold no control characters, so a NUL or TAB in the value reaches it only as
      // a blank.
      EXPECT_EQ(queued.error, mail_header::blank_controls(queued.error));
      // A refused send queues nothing.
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
      // The message id must end in the sender's domain "@example.org>", so the quoted address
      // before the real one never supplies it.
      EXPECT_NE(mail_header::field(queued.message, "message-id").find("@example.org>"), std::string::npos);
    }
    // A draft is kept as it is, to be finished later.
    in.send = false;
    // The same sheet built as a draft is always kept, whatever sending would say of it.
    built draft = mail_compose::build(in);
    EXPECT_EQ(draft.error, "");
    EXPECT_FALSE(draft.message.empty());
  }
}

// A draft keeps each unfinished value verbatim: the raw text, TAB included, must appear in the
// built message.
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

// Python's email package (policy default) reads each message's header as
// most mail readers do: its sender, then every To, Cc and Bcc address, each
// as "<address>" LF, hex-coded ("-" for none); "unreadable" when it cannot.
constexpr const char* kStandardReader = R"(
SEPARATOR = b'\n\x01qh-next-message\x01\n'
import email, email.policy
def specs(msg, names):
    return ''.join('<%s>\n' % a.addr_spec for n in names for h in msg.get_all(n, []) for a in h.addresses)
for one in data.split(SEPARATOR):
    try:
        msg = email.message_from_bytes(one, policy=email.policy.default)
        sender, to = specs(msg, ['from']), specs(msg, ['to', 'cc', 'bcc'])
        hx = lambda t: t.encode('utf-8', 'surrogateescape').hex() or '-'
        print(hx(sender), hx(to))
    except Exception as e:
        print('unreadable')
)";

// One standard reading of a message's header. An unreadable message holds "unreadable" in both
// fields, which matches no "<address>" LF text.
struct Reading {
  std::string sender, recipients;  // "<address>" LF each
};

// Reads all the messages in one run of the system's Python, whose email package is no part of this
// build. Each output line is two hex fields split at the blank, or a single word when the message
// could not be read.
std::vector<Reading> standard_reading(const std::vector<std::string>& messages) {
  std::string joined_messages;
  // The separator goes only between messages, and the script splits on the same bytes.
  for (const std::string& m : messages) joined_messages += (joined_messages.empty() ? "" : compose_test::kSeparator) + m;
  std::string out = compose_test::python(kStandardReader, joined_messages, compose_test::kSystemPython);
  EXPECT_EQ(out.rfind("<python", 0), std::string::npos) << out;
  std::vector<Reading> readings;
  for (const std::string& line : test_support::lines_of(out)) {
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) readings.push_back({line, line});
    else readings.push_back({compose_test::from_hex(line.substr(0, blank)), compose_test::from_hex(line.substr(blank + 1))});
  }
  // One reading per message is expected. The resize keeps one per message either way, so later
  // indexing by message stays in range.
  EXPECT_EQ(readings.size(), messages.size()) << out;
  readings.resize(messages.size());
  return readings;
}

// The sink's record of an envelope, as its JSON writer puts it.
std::string json_string(const std::string& text) {
  // Escapes only '"' and '\\' with a backslash, e.g. a"b becomes "a\"b" inside quotes, which is
  // the form matched against the sink's record.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json_envelope(const Reading& reading) {
  std::string rcpt;
  for (const std::string& line : test_support::lines_of(reading.recipients))
    rcpt += (rcpt.empty() ? "" : ",") + json_string(line.substr(1, line.size() - 2));
  std::string sender = reading.sender.substr(1, reading.sender.size() - 3);
  return "\"mail_from\": " + json_string(sender) + ",\"rcpt_tos\": [" + rcpt + "]";
}

// The same messages sent to the project's SMTP sink, whose envelope record
// is the server's side of it.
class HeaderAndEnvelope : public ::testing::Test {
 protected:
  // One sink world serves every test of the suite; it is made before the first test and dropped
  // after the last.
  static void SetUpTestSuite() { world_ = std::make_unique<send_test::SinkWorld>(); }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    // A non-empty reason from the world skips the test instead of failing it.
    if (std::string why = world_->skip(); !why.empty()) GTEST_SKIP() << why;
  }
  static std::unique_ptr<send_test::SinkWorld> world_;
};
std::unique_ptr<send_test::SinkWorld> HeaderAndEnvelope::world_;

// Lists whose names other readers take for addresses, groups or lists:
// what the engine queues, encrypts to and gives the server must be what a
// standard reader finds in the header, or the message is refused.
TEST_F(HeaderAndEnvelope, AStandardReaderOfTheHeaderFindsTheEnvelopesRecipients) {
  // queued says whether composing accepts the case; sending the hand-written header must agree
  // with it.
  struct Case {
    const char* what;
    std::string from, to, cc, bcc;
    bool queued;
  } cases[] = {
      {"an address as the display name", "ann@example.org", "bcc@example.net <alice@example.com>", "", "", false},
      {"a bracketed list in the name", "ann@example.org", "Bob [x, bcc@example.net] <alice@example.com>", "", "",
       false},
      {"the sender's name an address", "boss@corp.example <me@example.org>", "bob@example.com", "", "", false},
      {"a recipient ending in a backslash", "ann@example.org", "good@example.com\\", "", "", false},
      {"a sender ending in a backslash", "me@example.org\\", "bob@example.com", "", "", false},
      {"a recipient ending in a dot", "ann@example.org", "", "Bob <alice@example.com.>", "", false},
      {"a backslash inside the domain", "ann@example.org", "", "", "alice@exa\\mple.com", false},
      {"a backslash in the name", "ann@example.org", "Bob\\ <alice@example.com>", "", "", false},
      {"a closing bracket in the name", "ann@example.org", "Bob] <alice@example.com>", "", "", false},
      {"an address after a quoted word", "ann@example.org", "\"Bob\" bcc@example.net <alice@example.com>", "", "",
       false},
      {"a lone at sign in the name", "ann@example.org", "Bob @ <alice@example.com>", "", "", false},
      {"an encoded word as the local part", "ann@example.org", "", "=?utf-8?q?bcc=40example.net?=@example.com", "",
       false},
      {"an encoded word in the sender's address", "Ann <=?utf-8?q?ann?=@example.org>", "bob@example.com", "", "",
       false},
      {"a name of dots only", "ann@example.org", ". <alice@example.com>", "", "", false},
      {"a name that begins with a dot after a comment", "ann@example.org", "", "(c) ... <alice@example.com>", "",
       false},
      {"the sender's name a dot before a word", ". Ann <ann@example.org>", "bob@example.com", "", "", false},
      {"two dots inside the domain", "ann@example.org", "alice@example..com", "", "", false},
      {"a domain that begins with a dot", "ann@example.org", "", "", "Bob <alice@.example.com>", false},
      {"quotes around part of the local part", "ann@example.org", "alice\"bcc\"@example.com", "", "", false},
      {"quoted words joined by a dot", "\"ann\".\"x\"@example.org", "bob@example.com", "", "", false},
      {"a quoted name before a dot", "ann@example.org", "\"\" . <alice@example.com>", "", "", true},
      {"dots, quotes and comments are names", "J. R. Ann <ann@example.org>",
       "J. Smith <j@example.com>, \"Doe, Jane\" <jane@example.org>", "\"bcc@example.net\" <alice@example.com>",
       "Bob (bcc@example.net) <bob@example.com>", true},
      {"escaped quotes, trailing comments, a domain literal", "J\xc3\xbcrg <j@example.com>",
       "\"Bob\\\" <x@example.net>\" <alice@example.com>, Bob.Smith. <b@example.com>",
       "carl@example.org (Carl, <eve@example.com>)", "ops@[IPv6:2001:db8::1], Dora <dora@example.org> (c)", true},
      {"a name that looks like an encoded address", "ann@example.org",
       "=?utf-8?q?bcc=40example.net?= <alice@example.com>", "", "", true},
  };
  const mail_compose::crypto_calls recorder{recording_protect, recording_free};
  std::vector<std::string> by_hand, queued, encrypted;
  // Once some cases are refused, there are fewer queued messages than cases, so this keeps each
  // message's case for its trace label.
  std::vector<const Case*> queued_cases;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = "From: " + c.from + "\nTo: " + c.to + "\nCc: " + c.cc + "\nBcc: " + c.bcc + "\n";
    // by_hand gets every case, refused or not, so by_hand[i] stays paired with cases[i] in the
    // loop below.
    by_hand.push_back(head + "\nbody\n");
    build_input in;
    std::string sheet = head + "X-QuillHeron-Options: self=0\n\nbody\n";
    in.sheet = sheet;
    in.send = true;
    in.encrypt = true;
    // Cleared so that a refused build leaves no stale list behind.
    encrypted_to().clear();
    built b = mail_compose::build(in, recorder);
    EXPECT_EQ(b.error.empty(), c.queued) << b.error;
    if (!b.error.empty()) {
      // A refusal names either a recipient or the sender.
      EXPECT_TRUE(b.error.starts_with("Not an address: ") || b.error.starts_with("Not a sender address: ")) << b.error;
      continue;
    }
    queued.push_back(b.message);
    encrypted.push_back(joined(encrypted_to()));
    queued_cases.push_back(&c);
  }

  // A header written by hand, as one that reaches the Out folder otherwise:
  // sending refuses it or reads it as the standard reader does.
  std::vector<Reading> hand_read = standard_reading(by_hand);
  for (std::size_t i = 0; i < by_hand.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    mail_send::send_form form = mail_send::prepare(by_hand[i]);
    EXPECT_EQ(form.problem.empty(), cases[i].queued) << form.problem;
    if (!form.problem.empty()) continue;
    // The standard reading wraps the sender as "<address>" LF, so the bare form.sender is wrapped
    // the same way before comparing.
    EXPECT_EQ("<" + form.sender + ">\n", hand_read[i].sender);
    EXPECT_EQ(form.recipients, hand_read[i].recipients);
  }

  // The composed messages are read on their own, as the server's side will receive them.
  std::vector<Reading> built_read = standard_reading(queued);
  std::string jobs;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(queued_cases[i]->what);
    mail_send::send_form form = mail_send::prepare(queued[i]);
    ASSERT_EQ(form.problem, "");
    EXPECT_EQ("<" + form.sender + ">\n", built_read[i].sender);
    EXPECT_EQ(form.recipients, built_read[i].recipients);
    // The keys encrypted to must be exactly the recipients that the standard reader finds in the
    // composed header.
    EXPECT_EQ(encrypted[i], built_read[i].recipients);
    // Each queued message becomes job i of one batch for the sink.
    jobs += send_test::job(world_->dir().path(), static_cast<int>(i), queued[i]);
  }
  // The sink is shared across the suite and may already hold records. Counting them first lets the
  // new records be found at before + i.
  std::size_t before = send_test::received(world_->sink().received(), 0).size();
  std::vector<std::string> lines = send_test::run_batch(
      send_test::account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTP_PORT")), 1, send_test::kUser,
                         send_test::kPass),
      jobs);
  // One result line per job is expected, in job order.
  ASSERT_EQ(lines.size(), queued.size());
  std::vector<send_test::Received> got = send_test::received(world_->sink().received(), before + queued.size());
  ASSERT_EQ(got.size(), before + queued.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(queued_cases[i]->what);
    // Each job's line must be a "+", a TAB and the job's index.
    EXPECT_EQ(lines[i], "+\t" + std::to_string(i));
    // The sink's record of job i must carry the envelope that the standard reader found in that
    // message's header.
    EXPECT_NE(got[before + i].json.find(json_envelope(built_read[i])), std::string::npos) << got[before + i].json;
  }
}

}  // namespace

int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
