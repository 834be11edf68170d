#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compose/mail_send.h"
#include "compose/send_peers.h"
#include "store/mail_boxes.h"
#include "store/store_fixture.h"

namespace {

using store_fixture::names;
using store_fixture::slurp;

// The Out folder and a folder of received mail, in a fresh mail root.
class OutQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    store_fixture::maildir(root_.path() + "/Acct/INBOX");
    out_ = root_.folder("Sent");
    inbox_ = root_.row_of(root_.path() + "/Acct/INBOX");
    std::int64_t size = 0;
    ASSERT_GE(mail_boxes::open(out_, &size), 0);
    ASSERT_GE(mail_boxes::open(inbox_, &size), 0);
  }
  // Callback 21 with a sheet; the id, or minus the length of `refusal`.
  int compose(const std::string& sheet, bool queue, int mode = 0, int source = 0, int replaced = -1,
              std::string* refusal = nullptr) {
    char buf[512];
    int id = mail_boxes::compose(out_, sheet.data(), static_cast<int>(sheet.size()), "", 0, queue ? 1 : 0, 0, 0, mode,
                                 inbox_, source, replaced, buf, sizeof buf);
    if (refusal != nullptr && id < 0) *refusal = std::string(buf, static_cast<std::size_t>(-id));
    return id;
  }
  std::string claim(int cap) {
    std::vector<char> buf(static_cast<std::size_t>(cap));
    int n = mail_boxes::claim_queued(out_, buf.data(), cap);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string path_of(int folder, int id) {
    char buf[4096];
    int n = mail_boxes::path_of(folder, id, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::vector<std::string> out_files() { return names(root_.local("Sent") + "/cur"); }
  // A received message in the account's INBOX; its id there.
  int received(const std::string& name) {
    std::string folder = root_.path() + "/Acct/INBOX";
    store_fixture::file(folder + (name.find(":2,") == std::string::npos ? "/new/" : "/cur/") + name,
                        store_fixture::mail({"From: Bob <bob@example.org>", "To: ann@example.org", "Subject: ask",
                                             "Message-ID: <1@example.org>"}));
    mail_boxes::absorb(inbox_);
    return mail_boxes::last_id(inbox_);
  }

  store_fixture::Root root_;
  int out_ = -1, inbox_ = -1;
  const std::string sheet_ = "From: Ann <ann@example.org>\nTo: bob@example.org\nBcc: carl@example.org\nSubject: hi\n\nbody\n";
};

TEST_F(OutQueue, DraftQueueClaimAndReport) {
  int draft = compose(sheet_, false);
  ASSERT_GT(draft, 0);
  std::string draft_path = path_of(out_, draft);
  EXPECT_TRUE(draft_path.ends_with(":2,DS")) << draft_path;
  int queued = compose(sheet_, true, 0, 0, draft);
  ASSERT_EQ(queued, draft + 1);
  int second = compose(sheet_, true);
  EXPECT_EQ(out_files().size(), 2u);
  EXPECT_NE(root_.log().find("replaced draft " + draft_path), std::string::npos);
  EXPECT_EQ(mail_boxes::row_of(out_, draft), 0);
  EXPECT_EQ(mail_boxes::open(out_, nullptr), 2);

  EXPECT_EQ(claim(mail_boxes::kClaimRoom), "");
  std::string one = claim(mail_boxes::kClaimRoom + 1);
  EXPECT_EQ(one, std::to_string(queued) + "\t" + path_of(out_, queued) + "\n");
  EXPECT_TRUE(one.ends_with(":2,Sz\n")) << one;
  std::string rest = claim(65536);
  EXPECT_EQ(rest, std::to_string(second) + "\t" + path_of(out_, second) + "\n");
  EXPECT_EQ(claim(65536), "");

  mail_boxes::send_done(out_, queued, 0);
  EXPECT_TRUE(path_of(out_, queued).ends_with(":2,Sq"));
  EXPECT_NE(root_.log().find("back in the queue " + path_of(out_, queued)), std::string::npos);
  std::string again = claim(65536);
  EXPECT_EQ(again, std::to_string(queued) + "\t" + path_of(out_, queued) + "\n");
  mail_boxes::send_done(out_, queued, 1);
  EXPECT_TRUE(path_of(out_, queued).ends_with(":2,Ss"));
  EXPECT_NE(root_.log().find("sent " + path_of(out_, queued)), std::string::npos);
  // Not claimed: nothing changes.
  std::string before = path_of(out_, queued);
  mail_boxes::send_done(out_, queued, 1);
  EXPECT_EQ(path_of(out_, queued), before);
  EXPECT_NE(root_.log().find("ERR after sending: the message stays marked as being sent, id " + std::to_string(queued)),
            std::string::npos);
}

TEST_F(OutQueue, ClaimWithoutABufferClaimsNothing) {
  int queued = compose(sheet_, true);
  ASSERT_GT(queued, 0);
  std::string before = path_of(out_, queued);
  for (int cap : {mail_boxes::kClaimRoom + 1, 65536}) {
    EXPECT_EQ(mail_boxes::claim_queued(out_, nullptr, cap), 0) << cap;
    EXPECT_EQ(path_of(out_, queued), before) << cap;
  }
  EXPECT_NE(root_.log().find("Claim_Queued: exception: argument: no buffer"), std::string::npos) << root_.log();
  // Nothing was asked for, so nothing is refused.
  EXPECT_EQ(mail_boxes::claim_queued(out_, nullptr, 0), 0);
  EXPECT_EQ(claim(65536), std::to_string(queued) + "\t" + before.substr(0, before.size() - 1) + "z\n");
}

TEST_F(OutQueue, RefusedBeforeAnythingIsStored) {
  int draft = compose(sheet_, false);
  ASSERT_GT(draft, 0);
  ASSERT_GT(compose(sheet_, false, 0, 0, draft), 0);
  std::vector<std::string> files = out_files();
  // A replaced draft that has gone, one that names nothing, an unknown mode,
  // an unknown source message.
  EXPECT_EQ(compose(sheet_, true, 0, 0, draft), 0);
  EXPECT_EQ(compose(sheet_, true, 0, 0, 0), 0);
  EXPECT_EQ(compose(sheet_, true, 0, 0, 99), 0);
  EXPECT_EQ(compose(sheet_, true, 4), 0);
  EXPECT_EQ(compose(sheet_, true, 1, 99), 0);
  EXPECT_EQ(out_files(), files);
  std::string refusal;
  EXPECT_LT(compose("To: bob@example.org\nSubject: x\n\nb\n", true, 0, 0, -1, &refusal), 0);
  EXPECT_FALSE(refusal.empty());
  EXPECT_NE(root_.log().find("compose refused: " + refusal), std::string::npos);
  EXPECT_EQ(out_files(), files);
}

TEST_F(OutQueue, RepliesAndForwardsMarkTheirSourceAndFileTheirCopy) {
  int plain = received("100.a");  // delivered without flags, in new
  int other = received("101.b:2,S");
  const std::string fcc_sheet = "x-quillheron-options: fcc=1\n" + sheet_;
  // A draft reply marks nothing and carries no Fcc line.
  int draft = compose(fcc_sheet, false, 1, plain);
  ASSERT_GT(draft, 0);
  EXPECT_EQ(slurp(path_of(out_, draft)).find("X-QuillHeron-Fcc"), std::string::npos);
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/new/100.a");

  int reply = compose(fcc_sheet, true, 1, plain);
  ASSERT_GT(reply, 0);
  EXPECT_TRUE(slurp(path_of(out_, reply)).starts_with("X-QuillHeron-Fcc: " + root_.path() + "/Acct/INBOX\n"));
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/cur/100.a:2,R");
  ASSERT_GT(compose(sheet_, true, 1, plain), 0);
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/cur/100.a:2,R");
  int forward = compose(fcc_sheet, true, 2, other);
  ASSERT_GT(forward, 0);
  EXPECT_EQ(slurp(path_of(out_, forward)).find("X-QuillHeron-Fcc"), std::string::npos);
  EXPECT_EQ(path_of(inbox_, other), root_.path() + "/Acct/INBOX/cur/101.b:2,PS");

  std::vector<std::string> before = names(root_.path() + "/Acct/INBOX/cur");
  claim(65536);
  mail_boxes::send_done(out_, reply, 1);
  std::vector<std::string> after = names(root_.path() + "/Acct/INBOX/cur");
  ASSERT_EQ(after.size(), before.size() + 1);
  std::string copy;
  for (const std::string& name : after)
    if (std::find(before.begin(), before.end(), name) == before.end()) copy = name;
  EXPECT_TRUE(copy.ends_with(".quillheron:2,S")) << copy;
  std::string copied = slurp(root_.path() + "/Acct/INBOX/cur/" + copy);
  EXPECT_EQ(copied.find("X-QuillHeron-Fcc"), std::string::npos);
  EXPECT_NE(copied.find("Bcc: carl@example.org"), std::string::npos);
  EXPECT_EQ(copied, slurp(path_of(out_, reply)).substr(slurp(path_of(out_, reply)).find('\n') + 1));
  EXPECT_EQ(names(root_.path() + "/Acct/INBOX/.quillheron-pending"), (std::vector<std::string>{copy + ".append"}));
  EXPECT_NE(root_.log().find("fcc " + root_.path() + "/Acct/INBOX/cur/" + copy), std::string::npos);
}

TEST_F(OutQueue, OnlyTheFirstLineChoosesTheCopysFolder) {
  std::string local_inbox = root_.local("INBOX");
  store_fixture::maildir(local_inbox);
  struct Case {
    const char* name;
    std::string first_lines;
    std::string log;  // empty: no copy and no line
    bool copied;
  } cases[] = {
      {"further down, as a redirected source carries it", "Resent-Date: x\nX-QuillHeron-Fcc: " + local_inbox + "\n", "",
       false},
      {"outside the mail root", "X-QuillHeron-Fcc: /tmp\n", "ERR fcc: no mailbox /tmp", false},
      {"with ..", "X-QuillHeron-Fcc: " + root_.path() + "/Local/../Local/INBOX\n",
       "ERR fcc: no mailbox " + root_.path() + "/Local/../Local/INBOX", false},
      {"no cur", "X-QuillHeron-Fcc: " + root_.path() + "/Local\n", "ERR fcc: no mailbox " + root_.path() + "/Local",
       false},
      {"a local folder", "X-QuillHeron-Fcc: " + local_inbox + "\n", "fcc " + local_inbox + "/cur/", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = root_.local("Sent") + "/cur/" + std::to_string(++n) + ".x:2,Sz";
    store_fixture::file(file, c.first_lines + "From: ann@example.org\nTo: bob@example.org\n\nbody\n");
    mail_boxes::absorb(out_);
    std::vector<std::string> before = names(local_inbox + "/cur");
    mail_boxes::send_done(out_, mail_boxes::last_id(out_), 1);
    EXPECT_EQ(names(local_inbox + "/cur").size(), before.size() + (c.copied ? 1 : 0));
    if (!c.log.empty()) {
      EXPECT_NE(root_.log().find(c.log), std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(local_inbox + "/.quillheron-pending"));
}

TEST_F(OutQueue, SentThroughTheWorkerAndQueuedForTheSentMailbox) {
  test_support::TempDir peers;
  send_test::TrustedCa trusted(peers / "tls");
  if (!trusted.why().empty()) GTEST_SKIP() << trusted.why();
  send_test::SmtpSink sink(peers / "sink", peers / "tls");
  if (!sink.running()) GTEST_SKIP() << "the SMTP sink did not start";
  int id = compose(sheet_, true);
  ASSERT_GT(id, 0);
  std::string jobs = claim(65536);
  std::vector<std::string> lines = send_test::run_batch(
      send_test::account("127.0.0.1", std::stoi(sink.value("PEER_SMTP_PORT")), 1, send_test::kUser, send_test::kPass),
      jobs);
  ASSERT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(id)}));
  mail_boxes::send_done(out_, id, 1);

  for (const char* refused : {"Local", "a/b", ""}) EXPECT_EQ(mail_boxes::queue_sent(out_, id, refused, static_cast<int>(std::strlen(refused))), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Local/.quillheron-pending"));
  EXPECT_EQ(mail_boxes::queue_sent(out_, id, "Acct", 4), 0);
  std::string base(mail_boxes::base_of(mail_boxes::file_part(path_of(out_, id))));
  std::string queued = slurp(root_.path() + "/Acct/.quillheron-pending/" + base + ".append");
  std::vector<send_test::Received> got = send_test::received(sink.received(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(queued, got[0].data);
  EXPECT_EQ(queued.find("carl@"), std::string::npos);
  EXPECT_NE(got[0].json.find(R"("rcpt_tos": ["bob@example.org","carl@example.org"])"), std::string::npos) << got[0].json;
}

}  // namespace

int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
