// The JMAP client against a real Cyrus JMAP server and its SMTP relay on
// 127.0.0.1: session, mailboxes, the email list by pages, bodies, uploads,
// flags, moves, mailbox changes and submission.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/reaper.h"
#include "security/world_test.h"
#include "support/run_host.h"
#include "sync/jmap_peers.h"
#include "sync/mail_imap.h"
#include "support/patience.h"

namespace {

using jmap_test::Err;
using jmap_test::Handle;
using jmap_test::taken;

using jmap_test::World;
using jmap_test::build;

// Runs against one shared Cyrus World built by jmap_test::build.
class CyrusJmap : public security_test::WorldTest<World, build> {
 protected:
  // Opens a session on the World's server with the test account. A failed open yields an empty
  // Handle and records the error, and callers ASSERT on it.
  Handle connect() {
    Err err;
    Handle jmap = jmap_test::open(w.cyrus->server(), jmap_test::kUser, jmap_test::kPass, err);
    EXPECT_TRUE(jmap) << err.str();
    return jmap;
  }
  // The id lines of a mailbox, after selecting it.
  std::string ids(qh_jmap* jmap, const char* path, int last_n = 0) {
    Err err;
    EXPECT_EQ(qh_jmap_select(jmap, path, err.text, sizeof err.text), 1) << err.str();
    std::optional<std::string> lines = taken(qh_jmap_ids(jmap, last_n, err.text, sizeof err.text));
    EXPECT_TRUE(lines) << err.str();
    return lines.value_or("");
  }
  // Runs a server-side helper command for this World's directory. It answers nullopt on failure;
  // "bulk" returns the id lines the client should list, and "subjects" returns subjects.
  std::optional<std::string> admin(const std::vector<std::string>& args) {
    return jmap_test::admin(*w.cyrus, w.dir.path(), args);
  }
};

using test_support::lines_of;

// "Mabc\tS\n" gives "Mabc"; a line with no tab comes back whole.
std::string first_id(const std::string& lines) { return lines.substr(0, lines.find('\t')); }

// A message with CR LF line ends and 8-bit bytes, as a client stores it.
std::string message(const std::string& subject, const std::string& to = "bob@example.net") {
  std::string text = "From: test@example.org\r\nTo: " + to + "\r\nSubject: " + subject +
                     "\r\nMessage-ID: <" + subject + "@quillheron.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " Gr\xC3\xBC\xC3\x9F" + "e\r\n";
  return text;
}

TEST_F(CyrusJmap, SessionThroughWellKnownAndMailboxesWithRoles) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  Err err;
  std::optional<std::string> list = taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text));
  ASSERT_TRUE(list) << err.str();
  for (const char* box : {"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive"})
    EXPECT_NE(list->find(std::string("/\t0\t") + box + "\n"), std::string::npos) << box << " in " << *list;
  // The inbox is reported as INBOX, so no line may spell it Inbox.
  EXPECT_EQ(list->find("Inbox"), std::string::npos) << "the inbox is INBOX whatever its name";

  mail_imap::Specials specials = mail_imap::specials(jmap.get());
  EXPECT_EQ(specials.trash, "Trash");
  EXPECT_EQ(specials.sent, "Sent");
  EXPECT_EQ(specials.junk, "Junk");
  EXPECT_EQ(mail_imap::role(jmap.get(), "inbox"), "INBOX");
  // A role no mailbox has gives an empty name rather than a failure.
  EXPECT_EQ(mail_imap::role(jmap.get(), "important"), "");

  // The session URL given whole works as well.
  Handle direct = jmap_test::open(w.cyrus->value("PEER_JMAP_SESSION_URL"), jmap_test::kUser, jmap_test::kPass, err);
  EXPECT_TRUE(direct) << err.str();
}

TEST_F(CyrusJmap, MailboxChanges) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  Err err;
  ASSERT_TRUE(taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
  qh_jmap* h = jmap.get();
  EXPECT_EQ(qh_jmap_create(h, "Projects", err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(qh_jmap_create(h, "Projects/2024", err.text, sizeof err.text), 1) << err.str();
  // Cyrus refuses a second mailbox of a name; an existing path is already done.
  EXPECT_EQ(qh_jmap_create(h, "Projects", err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(qh_jmap_create(h, "Projects/2024", err.text, sizeof err.text), 1) << err.str();
  // The rename first lifts the child out of Projects, then puts it back under a new name.
  EXPECT_EQ(qh_jmap_rename(h, "Projects/2024", "Year 2024", err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(qh_jmap_rename(h, "Year 2024", "Projects/Old", err.text, sizeof err.text), 1) << err.str();

  EXPECT_EQ(qh_jmap_subscribe(h, "Projects/Old", 1, err.text, sizeof err.text), 1) << err.str();
  std::optional<std::string> subscribed = taken(qh_jmap_lsub(h, err.text, sizeof err.text));
  ASSERT_TRUE(subscribed);
  EXPECT_NE(subscribed->find("Projects/Old\n"), std::string::npos) << *subscribed;
  EXPECT_EQ(qh_jmap_subscribe(h, "Projects/Old", 0, err.text, sizeof err.text), 1) << err.str();
  subscribed = taken(qh_jmap_lsub(h, err.text, sizeof err.text));
  EXPECT_EQ(subscribed->find("Projects/Old\n"), std::string::npos) << *subscribed;

  // A fresh connection sees what the server holds.
  Handle second = connect();
  std::optional<std::string> list = taken(qh_jmap_list(second.get(), err.text, sizeof err.text));
  ASSERT_TRUE(list) << err.str();
  EXPECT_NE(list->find("/\t0\tProjects/Old\n"), std::string::npos) << *list;
  EXPECT_EQ(list->find("2024"), std::string::npos) << *list;

  EXPECT_EQ(qh_jmap_delete(h, "Projects/Old", err.text, sizeof err.text), 1) << err.str();
  list = taken(qh_jmap_list(second.get(), err.text, sizeof err.text));
  EXPECT_EQ(list->find("Projects/Old"), std::string::npos) << *list;

  // Selecting first lets the failed select below prove that the selection is dropped.
  ASSERT_EQ(qh_jmap_select(h, "Projects", err.text, sizeof err.text), 1) << err.str();
  struct Refusal {
    const char* what;
    int result;
    const char* text;
  };
  // All five calls run while the array is built, before any check, so each needs its own error
  // buffer.
  Err e1, e2, e3, e4, e5;
  const Refusal refusals[] = {
      {"create under nothing", qh_jmap_create(h, "Nowhere/x", e1.text, sizeof e1.text),
       "no mailbox above Nowhere/x on the server"},
      {"rename into nothing", qh_jmap_rename(h, "Projects", "Nowhere/x", e2.text, sizeof e2.text),
       "no mailbox above Nowhere/x on the server"},
      {"delete", qh_jmap_delete(h, "Missing", e3.text, sizeof e3.text), "no mailbox Missing on the server"},
      {"select", qh_jmap_select(h, "Missing", e4.text, sizeof e4.text), "no mailbox Missing on the server"},
      {"subscribe", qh_jmap_subscribe(h, "Missing", 1, e5.text, sizeof e5.text), "no mailbox Missing on the server"},
  };
  const Err* errs[] = {&e1, &e2, &e3, &e4, &e5};
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(refusals[i].result, 0) << refusals[i].what;
    EXPECT_EQ(errs[i]->str(), refusals[i].text) << refusals[i].what;
  }
  Err none;
  std::optional<std::string> lines = taken(qh_jmap_ids(h, 0, none.text, sizeof none.text));
  EXPECT_FALSE(lines) << "a failed select leaves no mailbox selected";
  EXPECT_EQ(none.str(), "no mailbox selected");
}

TEST_F(CyrusJmap, EmailListPagesOverMoreThanOnePage) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  Err err;
  ASSERT_TRUE(taken(qh_jmap_list(jmap.get(), err.text, sizeof err.text))) << err.str();
  ASSERT_EQ(qh_jmap_create(jmap.get(), "Bulk", err.text, sizeof err.text), 1) << err.str();
  constexpr int kEmails = 620;  // a full page of 500 and a short one
  // "bulk" answers the expected id lines newest first; 620 gives one full 500 page and a short
  // one.
  std::optional<std::string> expected = admin({"bulk", "Bulk", std::to_string(kEmails)});
  ASSERT_TRUE(expected);
  ASSERT_EQ(lines_of(*expected).size(), static_cast<std::size_t>(kEmails));

  EXPECT_EQ(ids(jmap.get(), "Bulk"), *expected);
  std::vector<std::string> all = lines_of(*expected);
  for (int last_n : {10, 500, 550, 620, 5000}) {
    // The newest last_n are the first lines. 550 and 620 cross into the second page, and 5000
    // exceeds the count and gives all 620.
    std::vector<std::string> newest(all.begin(), all.begin() + std::min(last_n, kEmails));
    EXPECT_EQ(lines_of(ids(jmap.get(), "Bulk", last_n)), newest) << last_n;
  }
  EXPECT_EQ(ids(jmap.get(), "Drafts"), "") << "an empty mailbox lists nothing";
}

TEST_F(CyrusJmap, AppendedMessagesDownloadByteIdentical) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  qh_jmap* h = jmap.get();
  Err err;
  ASSERT_TRUE(taken(qh_jmap_list(h, err.text, sizeof err.text))) << err.str();
  ASSERT_EQ(qh_jmap_create(h, "Kept", err.text, sizeof err.text), 1) << err.str();
  std::string seen = message("kept-seen"), unseen = message("kept-unseen");
  ASSERT_EQ(qh_jmap_append(h, "Kept", 1, seen.data(), seen.size(), err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(admin({"subjects", "Kept"}), "kept-seen\n") << "the server holds the message";
  ASSERT_EQ(qh_jmap_append(h, "Kept", 0, unseen.data(), unseen.size(), err.text, sizeof err.text), 1) << err.str();

  std::vector<std::string> lines = lines_of(ids(h, "Kept"));
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> bodies;
  for (const std::string& line : lines) {
    // Preset to a wrong value, so a correct length shows the call wrote it.
    std::size_t length = 7;
    char* body = qh_jmap_body(h, first_id(line).c_str(), &length, err.text, sizeof err.text);
    ASSERT_NE(body, nullptr) << err.str();
    // The buffer carries a NUL after the bytes; it is released with qh_jmap_free.
    EXPECT_EQ(body[length], '\0');
    bodies.emplace_back(body, length);
    qh_jmap_free(body);
    // Only the message appended with flag 1 lists S.
    EXPECT_EQ(line.substr(line.find('\t') + 1), bodies.back() == seen ? "S" : "");
  }
  // Sorted on both sides because the id order need not follow the append order.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> sent = {seen, unseen};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(bodies, sent);

  std::size_t length = 7;
  // No email on the server has this id.
  EXPECT_EQ(qh_jmap_body(h, "Mnot-listed", &length, err.text, sizeof err.text), nullptr);
  EXPECT_EQ(err.str(), "no such message on the server");
  EXPECT_EQ(qh_jmap_append(h, "Missing", 0, seen.data(), seen.size(), err.text, sizeof err.text), 0);
  EXPECT_EQ(err.str(), "no mailbox Missing on the server");
}

TEST_F(CyrusJmap, FlagsAndMoves) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  qh_jmap* h = jmap.get();
  Err err;
  ASSERT_TRUE(taken(qh_jmap_list(h, err.text, sizeof err.text))) << err.str();
  ASSERT_EQ(qh_jmap_create(h, "Moving", err.text, sizeof err.text), 1) << err.str();
  std::string text = message("moving");
  ASSERT_EQ(qh_jmap_append(h, "Moving", 0, text.data(), text.size(), err.text, sizeof err.text), 1) << err.str();
  std::string id = first_id(ids(h, "Moving"));

  EXPECT_EQ(qh_jmap_store(h, id.c_str(), 1, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(ids(h, "Moving"), id + "\tS\n");
  EXPECT_EQ(qh_jmap_store(h, id.c_str(), 0, err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(ids(h, "Moving"), id + "\t\n");

  // Moving to the mailbox that already holds the email succeeds.
  EXPECT_EQ(qh_jmap_move(h, id.c_str(), "Moving", err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(qh_jmap_move(h, id.c_str(), "Missing", err.text, sizeof err.text), 0);
  EXPECT_EQ(err.str(), "no mailbox Missing on the server");
  EXPECT_EQ(qh_jmap_move(h, id.c_str(), "Archive", err.text, sizeof err.text), 1) << err.str();
  EXPECT_EQ(ids(h, "Moving"), "");
  EXPECT_NE(ids(h, "Archive").find(id + "\t\n"), std::string::npos);

  // An unknown id is refused with the server's notFound in the text.
  EXPECT_EQ(qh_jmap_store(h, "Mno-such-email", 1, err.text, sizeof err.text), 0);
  EXPECT_NE(err.str().find("notFound"), std::string::npos) << err.str();
}

// The JSON envelope files the relay has written so far.
std::vector<std::string> relayed(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(CyrusJmap, SubmissionReachesTheRelayAndIsFiledInSent) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  qh_jmap* h = jmap.get();
  Err err;
  std::string received = w.cyrus->value("PEER_SMTP_RECEIVED");
  // Only files beyond this count belong to this submission.
  std::size_t before = relayed(received).size();
  std::string text = message("submitted");
  // The identity is found whatever the case of the address.
  ASSERT_EQ(qh_jmap_submit(h, "Test@Example.ORG", "<bob@example.net>\r\nalice@example.org\n\n", text.data(),
                           text.size(), err.text, sizeof err.text),
            1)
      << err.str();

  std::vector<std::string> files;
  // Polls every 100 ms within kPatience for a file beyond the earlier count.
  test_support::wait_until([&] { return (files = relayed(received)).size() > before; }, test_support::kPatience, 100);
  ASSERT_GT(files.size(), before) << "the relay received nothing";
  std::string envelope;
  // Spaces and newlines are stripped so the match does not depend on how the relay formats its
  // JSON.
  for (char c : test_support::read_file(files.back()))
    if (c != ' ' && c != '\n') envelope += c;
  EXPECT_NE(envelope.find("\"mail_from\":\"Test@Example.ORG\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"rcpt_tos\":[\"bob@example.net\",\"alice@example.org\"]"), std::string::npos)
      << envelope;
  // Swaps the five characters ".json" for ".eml" to find the message the relay stored beside the
  // envelope.
  std::string eml = files.back().substr(0, files.back().size() - 5) + ".eml";
  EXPECT_NE(test_support::read_file(eml).find("Message-ID: <submitted@quillheron.test>"), std::string::npos);

  ASSERT_TRUE(taken(qh_jmap_list(h, err.text, sizeof err.text))) << err.str();
  // The one filed copy in Sent must download byte-identical to what was submitted.
  std::vector<std::string> sent = lines_of(ids(h, "Sent"));
  ASSERT_EQ(sent.size(), 1u);
  std::size_t length = 0;
  char* body = qh_jmap_body(h, first_id(sent[0]).c_str(), &length, err.text, sizeof err.text);
  ASSERT_NE(body, nullptr) << err.str();
  EXPECT_EQ(std::string(body, length), text);
  qh_jmap_free(body);
}

TEST_F(CyrusJmap, RefusedSubmissionsLeaveNoCopy) {
  Handle jmap = connect();
  ASSERT_TRUE(jmap);
  qh_jmap* h = jmap.get();
  Err err;
  ASSERT_TRUE(taken(qh_jmap_list(h, err.text, sizeof err.text))) << err.str();
  // The count before, to show the refused submission leaves Sent as it was.
  std::size_t in_sent = lines_of(ids(h, "Sent")).size();
  std::string text = message("refused", "reject-me@example.net");

  // A sender with no matching identity is refused before anything is sent.
  EXPECT_EQ(qh_jmap_submit(h, "nobody@example.org", "bob@example.net\n", text.data(), text.size(), err.text,
                           sizeof err.text),
            0);
  EXPECT_EQ(err.str(), "the server has no identity for nobody@example.org");

  // The relay refuses the recipient and Cyrus the submission: the copy
  // already filed in Sent is taken back.
  Err refused;
  EXPECT_EQ(qh_jmap_submit(h, jmap_test::kUser, "reject-me@example.net", text.data(), text.size(), refused.text,
                           sizeof refused.text),
            0);
  EXPECT_FALSE(refused.str().empty());
  EXPECT_EQ(refused.str().find('#'), std::string::npos) << refused.str();
  // The copy filed in Sent for the refused submission is gone again.
  EXPECT_EQ(lines_of(ids(h, "Sent")).size(), in_sent);
}

}  // namespace
