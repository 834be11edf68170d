/*
 * Tests of the Out folder's queue, driven through the C-style `mail_boxes` calls. `compose` stores
 * a sheet either as a draft, flagged DS, or as a queued message, flagged Sq. `claim_queued` hands
 * queued messages out as "id\tpath\n" lines and renames each one to Sz. `send_done` then moves a
 * claimed message to Ss, or back to Sq, and files any Fcc copy. The `OutQueue` fixture builds a
 * fresh root with an account INBOX and a Sent folder, opens both, and wraps the buffer-and-length
 * calls into strings. `OutQueueSending` adds one SMTP sink shared by its whole suite, and the
 * batch worker sends the claimed lines to it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compose/mail_compose.h"
#include "compose/mail_send.h"
#include "compose/python_check.h"
#include "compose/send_peers.h"
#include "store/mail_boxes.h"
#include "store/store_fixture.h"
#include "store/unstuck.h"

namespace {

using store_fixture::names;
using store_fixture::slurp;

// The Out folder and a folder of received mail, in a fresh mail root.
class OutQueue : public ::testing::Test {
 protected:
  // The INBOX is made as a maildir on disk and then looked up with `row_of`, while Sent comes from
  // `folder`. A failed ASSERT here ends `SetUp`, so the test body never runs against a folder that
  // could not be opened.
  void SetUp() override {
    store_fixture::maildir(root_.path() + "/Acct/INBOX");
    out_ = root_.folder("Sent");
    inbox_ = root_.row_of(root_.path() + "/Acct/INBOX");
    // Only an out-parameter for `open`; the size it receives is never checked.
    std::int64_t size = 0;
    ASSERT_GE(mail_boxes::open(out_, &size), 0);
    ASSERT_GE(mail_boxes::open(inbox_, &size), 0);
  }
  // Callback 21 with a sheet; the id, or minus the length of `refusal`.
  // The source is a message of `source_folder`, the INBOX when it is -1.
  int compose(const std::string& sheet, bool queue, int mode = 0, int source = 0, int replaced = -1,
              std::string* refusal = nullptr, int source_folder = -1) {
    // Receives the refusal text when `compose` returns a negative value.
    char buf[512];
    // The source folder falls back to the INBOX when `source_folder` is negative. `queue` maps to
    // 1 or 0.
    int id = mail_boxes::compose(out_, sheet.data(), static_cast<int>(sheet.size()), "", 0, queue ? 1 : 0, 0, 0, mode,
                                 source_folder < 0 ? inbox_ : source_folder, source, replaced, buf, sizeof buf);
    // The magnitude of a negative id is the text's length. For example, -12 copies the first 12
    // bytes of `buf`.
    if (refusal != nullptr && id < 0) *refusal = std::string(buf, static_cast<std::size_t>(-id));
    return id;
  }
  // The buffer has exactly `cap` bytes, so `cap` limits how many lines one claim can return. Zero
  // or a negative count gives an empty string.
  std::string claim(int cap) {
    std::vector<char> buf(static_cast<std::size_t>(cap));
    int n = mail_boxes::claim_queued(out_, buf.data(), cap);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Unknown ids, or a failed lookup, come back as an empty string because n is not positive.
  std::string path_of(int folder, int id) {
    char buf[4096];
    int n = mail_boxes::path_of(folder, id, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Lists only `cur`, which is where drafts and queued messages are stored in these tests.
  std::vector<std::string> out_files() { return names(root_.local("Sent") + "/cur"); }
  // A received message in the account's INBOX; its id there.
  int received(const std::string& name,
               const std::vector<std::string>& header = {"From: Bob <bob@example.org>", "To: ann@example.org",
                                                         "Subject: ask", "Message-ID: <1@example.org>"}) {
    // Delivers into the account's INBOX on disk; it does not go through `compose`.
    std::string folder = root_.path() + "/Acct/INBOX";
    // Names carrying maildir info (":2,") go to `cur`, and bare names go to `new`, as a delivery
    // agent would place them.
    store_fixture::file(folder + (name.find(":2,") == std::string::npos ? "/new/" : "/cur/") + name,
                        store_fixture::mail(header));
    // `absorb` makes the folder pick up the new file, so `last_id` then returns that file's id.
    mail_boxes::absorb(inbox_);
    return mail_boxes::last_id(inbox_);
  }

  store_fixture::Root root_;
  int out_ = -1, inbox_ = -1;
  // The Bcc line lets later tests check that carl@ is among the recipients but never in the stored
  // or filed text.
  const std::string sheet_ = "From: Ann <ann@example.org>\nTo: bob@example.org\nBcc: carl@example.org\nSubject: hi\n\nbody\n";
};

TEST_F(OutQueue, DraftQueueClaimAndReport) {
  // With `queue` false, the sheet is stored as a draft, and its path ends in the DS flags.
  int draft = compose(sheet_, false);
  ASSERT_GT(draft, 0);
  std::string draft_path = path_of(out_, draft);
  EXPECT_TRUE(draft_path.ends_with(":2,DS")) << draft_path;
  // Queuing with the draft's id as `replaced` removes the draft. The new message takes the next
  // id, draft + 1.
  int queued = compose(sheet_, true, 0, 0, draft);
  ASSERT_EQ(queued, draft + 1);
  int second = compose(sheet_, true);
  // Two files, not three: the draft is gone and both queued messages remain.
  EXPECT_EQ(out_files().size(), 2u);
  EXPECT_NE(root_.log().find("replaced draft " + draft_path), std::string::npos);
  // A `row_of` of 0 means the draft id no longer names any row.
  EXPECT_EQ(mail_boxes::row_of(out_, draft), 0);
  EXPECT_EQ(mail_boxes::open(out_, nullptr), 2);

  // A buffer of exactly `kClaimRoom` bytes claims nothing. One byte more returns a single line
  // even though two messages are queued.
  EXPECT_EQ(claim(mail_boxes::kClaimRoom), "");
  std::string one = claim(mail_boxes::kClaimRoom + 1);
  EXPECT_EQ(one, std::to_string(queued) + "\t" + path_of(out_, queued) + "\n");
  // Claiming renames the file from Sq to Sz, and the line carries the new path.
  EXPECT_TRUE(one.ends_with(":2,Sz\n")) << one;
  std::string rest = claim(65536);
  EXPECT_EQ(rest, std::to_string(second) + "\t" + path_of(out_, second) + "\n");
  EXPECT_EQ(claim(65536), "");

  // A result of 0 puts the claimed message back at Sq, and the next claim hands it out again.
  mail_boxes::send_done(out_, queued, 0);
  EXPECT_TRUE(path_of(out_, queued).ends_with(":2,Sq"));
  EXPECT_NE(root_.log().find("back in the queue " + path_of(out_, queued)), std::string::npos);
  std::string again = claim(65536);
  EXPECT_EQ(again, std::to_string(queued) + "\t" + path_of(out_, queued) + "\n");
  // A result of 1 marks the message sent (Ss) and logs the sent path.
  mail_boxes::send_done(out_, queued, 1);
  EXPECT_TRUE(path_of(out_, queued).ends_with(":2,Ss"));
  EXPECT_NE(root_.log().find("sent " + path_of(out_, queued)), std::string::npos);
  // Not claimed: nothing changes.
  std::string before = path_of(out_, queued);
  // The message is now Ss, not Sz, so this second report finds nothing claimed. It only logs an
  // ERR line.
  mail_boxes::send_done(out_, queued, 1);
  EXPECT_EQ(path_of(out_, queued), before);
  EXPECT_NE(root_.log().find("ERR after sending: the message stays marked as being sent, id " + std::to_string(queued)),
            std::string::npos);
}

TEST_F(OutQueue, ClaimWithoutABufferClaimsNothing) {
  int queued = compose(sheet_, true);
  ASSERT_GT(queued, 0);
  std::string before = path_of(out_, queued);
  // Two caps: one just large enough for a line, and one large enough for everything.
  for (int cap : {mail_boxes::kClaimRoom + 1, 65536}) {
    // A null buffer returns 0 for a nonzero cap, and no file is renamed.
    EXPECT_EQ(mail_boxes::claim_queued(out_, nullptr, cap), 0) << cap;
    EXPECT_EQ(path_of(out_, queued), before) << cap;
  }
  // The refusal appears only in the log, under the Claim_Queued name.
  EXPECT_NE(root_.log().find("Claim_Queued: exception: argument: no buffer"), std::string::npos) << root_.log();
  // Nothing was asked for, so nothing is refused.
  EXPECT_EQ(mail_boxes::claim_queued(out_, nullptr, 0), 0);
  // The message stayed queued, so a real claim still takes it. The expected path is the old one
  // with its last flag letter, q, replaced by z.
  EXPECT_EQ(claim(65536), std::to_string(queued) + "\t" + before.substr(0, before.size() - 1) + "z\n");
}

TEST_F(OutQueue, RefusedBeforeAnythingIsStored) {
  int draft = compose(sheet_, false);
  ASSERT_GT(draft, 0);
  // Replacing the first draft with a second draft leaves the first draft's id pointing at nothing.
  ASSERT_GT(compose(sheet_, false, 0, 0, draft), 0);
  // Snapshot of Out; none of the refusals below may add or remove a file.
  std::vector<std::string> files = out_files();
  // A replaced draft id that names nothing, an unknown mode, an unknown
  // source message.
  EXPECT_EQ(compose(sheet_, true, 0, 0, 0), 0);
  EXPECT_EQ(compose(sheet_, true, 0, 0, 99), 0);
  EXPECT_EQ(compose(sheet_, true, 4), 0);
  EXPECT_EQ(compose(sheet_, true, 1, 99), 0);
  EXPECT_EQ(out_files(), files);
  std::string refusal;
  // A sheet without a From line is refused with a negative length, and its text is also logged.
  EXPECT_LT(compose("To: bob@example.org\nSubject: x\n\nb\n", true, 0, 0, -1, &refusal), 0);
  EXPECT_FALSE(refusal.empty());
  EXPECT_NE(root_.log().find("compose refused: " + refusal), std::string::npos);
  EXPECT_EQ(out_files(), files);
}

// A stale replaced-draft id may name any message of Out: only a draft goes,
// and a draft that went elsewhere meanwhile costs the new message nothing.
TEST_F(OutQueue, OnlyADraftIsReplacedAndAGoneOneLosesNoMessage) {
  // Trash must be open so that a case can move a draft there before composing.
  int trash = root_.folder("Trash");
  std::int64_t size = 0;
  ASSERT_GE(mail_boxes::open(trash, &size), 0);
  struct Case {
    const char* flags;
    bool moved_to_trash;
    bool replaced;  // else refused, nothing stored, the old message left
    const char* log;
  } cases[] = {
      {"Sq", false, false, "compose refused: The message to replace is not a draft"},
      {"Sz", false, false, "compose refused: The message to replace is not a draft"},
      {"Ss", false, false, "compose refused: The message to replace is not a draft"},
      {"DS", false, true, "replaced draft "},
      {"DS", true, true, "cannot remove old draft "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + (c.moved_to_trash ? " moved to Trash" : ""));
    // The counter makes each case's file name distinct, so earlier cases' files cannot be mistaken
    // for this one.
    std::string base = "700000000.1." + std::to_string(++n) + ".quillheron";
    std::string old_path = root_.local("Sent") + "/cur/" + base + ":2," + c.flags;
    store_fixture::file(old_path, store_fixture::mail({"From: ann@example.org", "To: bob@example.org"}));
    // The hand-made file enters Out's index only after `absorb`, and `id_named` then finds it by
    // the base name, without flags.
    mail_boxes::absorb(out_);
    int old_id = mail_boxes::id_named(out_, base.data(), static_cast<int>(base.size()));
    ASSERT_GT(old_id, 0);
    if (c.moved_to_trash) {
      // The id is still passed to `compose` below, even though the file now lives in Trash.
      ASSERT_GT(mail_boxes::move(out_, old_id, trash), 0);
      ASSERT_FALSE(std::filesystem::exists(old_path));
    }
    std::vector<std::string> before = out_files();
    std::string refusal;
    // Every case queues, so a successful replace must yield an Sq message.
    int id = compose(sheet_, true, 0, 0, old_id, &refusal);
    std::vector<std::string> after = out_files();
    if (c.replaced) {
      ASSERT_GT(id, 0) << root_.log();
      EXPECT_TRUE(path_of(out_, id).ends_with(":2,Sq"));
      EXPECT_FALSE(std::filesystem::exists(old_path));
      // Without Trash, one file leaves Out and one arrives, so the count stays the same. When the
      // draft had already moved to Trash, the count grows by one.
      EXPECT_EQ(after.size(), before.size() + (c.moved_to_trash ? 1 : 0));
      EXPECT_EQ(mail_boxes::row_of(out_, old_id), 0);
    } else {
      // On refusal, nothing is stored and the old message keeps its path and its flags.
      EXPECT_EQ(refusal, "The message to replace is not a draft: nothing was saved");
      EXPECT_EQ(after, before);
      EXPECT_TRUE(std::filesystem::exists(old_path));
      EXPECT_EQ(path_of(out_, old_id), old_path);
    }
    EXPECT_NE(root_.log().find(c.log), std::string::npos) << root_.log();
  }
  // Only the draft moved to Trash ends up there. The "cannot remove" case leaves that draft in
  // Trash rather than deleting it.
  EXPECT_EQ(names(root_.local("Trash") + "/cur").size(), 1u);
}

TEST_F(OutQueue, RepliesAndForwardsMarkTheirSourceAndFileTheirCopy) {
  int plain = received("100.a");  // delivered without flags, in new
  int other = received("101.b:2,S");
  // The options line goes first, ahead of the normal header.
  const std::string fcc_sheet = "x-quillheron-options: fcc=1\n" + sheet_;
  // A draft reply marks nothing and carries no Fcc line.
  int draft = compose(fcc_sheet, false, 1, plain);
  ASSERT_GT(draft, 0);
  EXPECT_EQ(slurp(path_of(out_, draft)).find("X-QuillHeron-Fcc"), std::string::npos);
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/new/100.a");

  int reply = compose(fcc_sheet, true, 1, plain);
  ASSERT_GT(reply, 0);
  // A queued reply with fcc=1 starts with an X-QuillHeron-Fcc line naming the source's folder.
  EXPECT_TRUE(slurp(path_of(out_, reply)).starts_with("X-QuillHeron-Fcc: " + root_.path() + "/Acct/INBOX\n"));
  // Marking the source as answered moves it from `new` to `cur` with the R flag.
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/cur/100.a:2,R");
  ASSERT_GT(compose(sheet_, true, 1, plain), 0);
  // A second reply, without fcc, leaves the already answered source as it is.
  EXPECT_EQ(path_of(inbox_, plain), root_.path() + "/Acct/INBOX/cur/100.a:2,R");
  // Mode 2 is a forward. Even with fcc=1 it carries no Fcc line, and it sets P, which joins the
  // existing S to give PS.
  int forward = compose(fcc_sheet, true, 2, other);
  ASSERT_GT(forward, 0);
  EXPECT_EQ(slurp(path_of(out_, forward)).find("X-QuillHeron-Fcc"), std::string::npos);
  EXPECT_EQ(path_of(inbox_, other), root_.path() + "/Acct/INBOX/cur/101.b:2,PS");

  std::vector<std::string> before = names(root_.path() + "/Acct/INBOX/cur");
  // The reply must be claimed first, because `send_done` on an unclaimed message changes nothing.
  claim(65536);
  mail_boxes::send_done(out_, reply, 1);
  std::vector<std::string> after = names(root_.path() + "/Acct/INBOX/cur");
  ASSERT_EQ(after.size(), before.size() + 1);
  std::string copy;
  for (const std::string& name : after)
    if (std::find(before.begin(), before.end(), name) == before.end()) copy = name;
  // The copy is filed read (S) under a name ending in .quillheron.
  EXPECT_TRUE(copy.ends_with(".quillheron:2,S")) << copy;
  std::string copied = slurp(root_.path() + "/Acct/INBOX/cur/" + copy);
  EXPECT_EQ(copied.find("X-QuillHeron-Fcc"), std::string::npos);
  // The filed copy keeps its Bcc line even though the Fcc line is gone.
  EXPECT_NE(copied.find("Bcc: carl@example.org"), std::string::npos);
  // The copy equals the stored reply with its first line, the Fcc line, dropped.
  EXPECT_EQ(copied, slurp(path_of(out_, reply)).substr(slurp(path_of(out_, reply)).find('\n') + 1));
  // One pending append record is left for the copy, named after the copy's file.
  EXPECT_EQ(names(root_.path() + "/Acct/INBOX/.quillheron-pending"), (std::vector<std::string>{copy + ".append"}));
  EXPECT_NE(root_.log().find("fcc " + root_.path() + "/Acct/INBOX/cur/" + copy), std::string::npos);
}

TEST_F(OutQueue, OnlyTheFirstLineChoosesTheCopysFolder) {
  std::string local_inbox = root_.local("INBOX");
  // A real maildir, so the last case has a valid destination.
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
    // Written directly as Sz, i.e. already claimed, so that `send_done` acts on it without a
    // claim.
    std::string file = root_.local("Sent") + "/cur/" + std::to_string(++n) + ".x:2,Sz";
    // The case's lines come before From, so only the last three cases put the Fcc line first.
    store_fixture::file(file, c.first_lines + "From: ann@example.org\nTo: bob@example.org\n\nbody\n");
    mail_boxes::absorb(out_);
    std::vector<std::string> before = names(local_inbox + "/cur");
    // Reports the newest message of Out as sent, which files the copy if the first line asks for
    // one.
    mail_boxes::send_done(out_, mail_boxes::last_id(out_), 1);
    EXPECT_EQ(names(local_inbox + "/cur").size(), before.size() + (c.copied ? 1 : 0));
    if (!c.log.empty()) {
      EXPECT_NE(root_.log().find(c.log), std::string::npos);
    }
  }
  // None of the cases recorded a pending append in the local INBOX.
  EXPECT_FALSE(std::filesystem::exists(local_inbox + "/.quillheron-pending"));
}

// A received message carrying a draft's private attachment field, redirected
// and saved as a draft: its sheet names nothing to attach and the redirect's
// own addresses, not the source's.
TEST_F(OutQueue, ARedirectDraftsSheetComesFromItsOwnResentBlock) {
  // The source carries an attachment field naming a file; the redirect must not inherit it.
  int source = received("102.c:2,S", {"From: Bob <bob@example.org>", "To: ann@example.org", "Cc: old@example.org",
                                      "Subject: the plan", "X-QuillHeron-Attached: /some/secret/file"});
  const std::string redirect =
      "From: Ann <ann@example.org>\nTo: vic@example.net\nCc: cy@example.net\nBcc: dee@example.net\n\n";
  // Mode 3 is a redirect; stored unqueued, it becomes a draft.
  int draft = compose(redirect, false, 3, source);
  ASSERT_GT(draft, 0);
  ASSERT_TRUE(path_of(out_, draft).ends_with(":2,DS"));
  char buf[4096];
  // Reads back the draft's sheet, which is the form the compose editor would reopen.
  int n = mail_boxes::sheet_of(out_, draft, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string sheet(buf, static_cast<std::size_t>(n));
  mail_compose::parsed_sheet parsed = mail_compose::parse(sheet);
  EXPECT_EQ(parsed.attached, "") << sheet;
  EXPECT_EQ(sheet.find("/some/secret/file"), std::string::npos) << sheet;
  EXPECT_EQ(parsed.to, "vic@example.net") << sheet;
  EXPECT_EQ(parsed.from, "Ann <ann@example.org>") << sheet;
  EXPECT_EQ(parsed.cc, "cy@example.net") << sheet;
  EXPECT_EQ(parsed.bcc, "dee@example.net") << sheet;
  // The subject is the only field taken from the source.
  EXPECT_EQ(parsed.subject, "the plan") << sheet;
}

// The Out queue with the project's SMTP server taking what the worker sends;
// one server for all cases, so each counts what arrived after its start.
class OutQueueSending : public OutQueue {
 protected:
  // One sink for the whole suite, so mail from earlier tests stays in its record.
  static void SetUpTestSuite() { world_ = std::make_unique<send_test::SinkWorld>(); }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    // The skip happens before `OutQueue::SetUp`, so a skipped test opens no folder.
    if (std::string why = world_->skip(); !why.empty()) GTEST_SKIP() << why;
    OutQueue::SetUp();
  }
  static std::vector<std::string> send(const std::string& jobs) {
    // Connects to the sink's SMTP port on the loopback address. The result has one line per job:
    // "+\tid" on success, or "-\tid\treason".
    return send_test::run_batch(send_test::account("127.0.0.1", std::stoi(world_->sink().value("PEER_SMTP_PORT")), 1,
                                                   send_test::kUser, send_test::kPass),
                                jobs);
  }
  static std::vector<send_test::Received> arrived(std::size_t count = 0) {
    // Passes the expected count along with the sink's full record.
    return send_test::received(world_->sink().received(), count);
  }

  static std::unique_ptr<send_test::SinkWorld> world_;
};
std::unique_ptr<send_test::SinkWorld> OutQueueSending::world_;

// Files in Out that another program made: a FIFO would hold the worker in
// open() for good, and a link would send whatever file it names.
TEST_F(OutQueueSending, AQueuedFifoOrLinkGetsItsLineAndTheBatchGoesOn) {
  // A real mail file outside the mail root, reached only through the symlink made below.
  std::string outside = root_.temp() / "outside.eml";
  store_fixture::file(outside, store_fixture::mail({"From: ann@example.org", "To: bob@example.org", "Subject: outside"},
                                                   "outside-secret\n"));
  std::string cur = root_.local("Sent") + "/cur/";
  std::string fifo = cur + "800000000.9.1.quillheron:2,Sq";
  ASSERT_TRUE(unstuck::make_fifo(fifo));
  // Both hand-made entries are already queued (Sq), so the next claim hands them out with the real
  // message.
  ASSERT_EQ(::symlink(outside.c_str(), (cur + "800000000.9.2.quillheron:2,Sq").c_str()), 0);
  mail_boxes::absorb(out_);
  // 24 is the length of the base name: nine digits, "9", "1", three dots and the ten-letter
  // suffix.
  int fifo_id = mail_boxes::id_named(out_, "800000000.9.1.quillheron", 24);
  int link_id = mail_boxes::id_named(out_, "800000000.9.2.quillheron", 24);
  ASSERT_GT(fifo_id, 0);
  ASSERT_GT(link_id, 0);
  int real = compose(sheet_, true);
  ASSERT_GT(real, 0);
  std::string jobs = claim(65536);
  // The FIFO is claimed like any other file, and its line names the Sz path.
  ASSERT_NE(jobs.find(std::to_string(fifo_id) + "\t" + fifo.substr(0, fifo.size() - 1) + "z\n"), std::string::npos)
      << jobs;

  std::size_t before = arrived().size();
  std::vector<std::string> lines;
  // The batch is run through `unstuck::returns_by_itself`, given the FIFO's claimed path, and must
  // return true.
  EXPECT_TRUE(unstuck::returns_by_itself([&] { lines = send(jobs); }, {cur + "800000000.9.1.quillheron:2,Sz"}));
  std::vector<std::string> expected = {
      "-\t" + std::to_string(fifo_id) + "\tcannot read the message: not a regular file",
      "-\t" + std::to_string(link_id) + "\tcannot read the message: a link is not followed",
      "+\t" + std::to_string(real)};
  // In the order of their ids, which the directory listing chose.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    // `substr(2)` skips the "+\t" or "-\t" mark, and `stoi` stops at the next tab. For example,
    // "-\t7\tcannot..." sorts as 7.
    return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
  });
  EXPECT_EQ(lines, expected);
  std::vector<send_test::Received> got = arrived(before + 1);
  ASSERT_EQ(got.size(), before + 1);
  // Only the real message arrives, and the outside file's body appears nowhere in it.
  EXPECT_EQ(got[before].data.find("outside-secret"), std::string::npos);
}

// A folder directory made by another tool, whose name holds a line break, as
// the folder of the message replied to: its name must not reach the header.
TEST_F(OutQueueSending, AFolderNameWithALineBreakAddsNoRecipient) {
  // The line break and the Bcc text are part of the directory's own name.
  const std::string name = "Proj\nBcc: spy@evil.example";
  int proj = root_.folder(name);
  ASSERT_GE(proj, 0);
  store_fixture::file(root_.local(name) + "/cur/200.p:2,S",
                      store_fixture::mail({"From: Bob <bob@example.org>", "To: ann@example.org", "Subject: plan",
                                           "Message-ID: <2@example.org>"}));
  std::int64_t size = 0;
  // `open` returns 1, which is the one message written above, so source id 1 below is that
  // message.
  ASSERT_EQ(mail_boxes::open(proj, &size), 1);
  std::string refusal;
  // Asking for a copy filed beside the original is refused, because the folder name would go into
  // the Fcc line.
  EXPECT_LT(compose("x-quillheron-options: fcc=1\n" + sheet_, true, 1, 1, -1, &refusal, proj), 0);
  EXPECT_EQ(refusal,
            "No copy can be filed with the original: its folder's name holds a line break or another control character");
  EXPECT_NE(root_.log().find("compose refused: " + refusal), std::string::npos);
  // Without the copy the reply is queued and goes.
  int reply = compose(sheet_, true, 1, 1, -1, nullptr, proj);
  ASSERT_GT(reply, 0);

  std::size_t before = arrived().size();
  std::vector<std::string> lines = send(claim(65536));
  std::vector<send_test::Received> got = arrived(before + 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"+\t" + std::to_string(reply)}));
  // Neither the envelope (json) nor the message text may hold the injected address or the folder's
  // name.
  for (std::size_t i = before; i < got.size(); ++i) {
    EXPECT_EQ(got[i].json.find("spy@"), std::string::npos) << got[i].json;
    EXPECT_EQ(got[i].data.find("spy@"), std::string::npos) << got[i].data;
    EXPECT_EQ(got[i].data.find("Proj"), std::string::npos) << got[i].data;
  }
  // The stored queue files must not hold the injected address either.
  for (const std::string& file : out_files()) EXPECT_EQ(slurp(root_.local("Sent") + "/cur/" + file).find("spy@"), std::string::npos);
}

// A redirect of a sent redirect carries the earlier Resent block, Resent-Bcc
// included, below its own.
TEST_F(OutQueueSending, RedirectingASentRedirectSendsNoResentBcc) {
  int source = received("103.d:2,S");
  // The first redirect carries a Bcc, which becomes its Resent-Bcc.
  int first = compose("From: Ann <ann@example.org>\nTo: vic@example.net\nBcc: first-bcc@example.net\n\n", true, 3, source);
  ASSERT_GT(first, 0);
  std::size_t before = arrived().size();
  ASSERT_EQ(send(claim(65536)), (std::vector<std::string>{"+\t" + std::to_string(first)}));
  // It must be marked sent before it can be the source of another redirect from Out.
  mail_boxes::send_done(out_, first, 1);
  // The source folder is Out itself, and the source is the sent first redirect.
  int second = compose("From: Ann <ann@example.org>\nTo: wes@example.net\n\n", true, 3, first, -1, nullptr, out_);
  ASSERT_GT(second, 0);
  // The stored second redirect still carries the earlier Resent-Bcc below its own block.
  ASSERT_NE(slurp(path_of(out_, second)).find("Resent-Bcc: first-bcc@example.net"), std::string::npos);
  ASSERT_EQ(send(claim(65536)), (std::vector<std::string>{"+\t" + std::to_string(second)}));

  std::vector<send_test::Received> got = arrived(before + 2);
  ASSERT_EQ(got.size(), before + 2);
  // The first send delivers to the Bcc address through the envelope only.
  EXPECT_NE(got[before].json.find(R"("rcpt_tos": ["vic@example.net","first-bcc@example.net"])"), std::string::npos)
      << got[before].json;
  // The earlier Bcc address must not become a recipient of the second redirect.
  EXPECT_NE(got[before + 1].json.find(R"("rcpt_tos": ["wes@example.net"])"), std::string::npos) << got[before + 1].json;
  for (std::size_t i = before; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Neither message, as sent, contains any Resent-Bcc line.
    EXPECT_EQ(got[i].data.find("Resent-Bcc"), std::string::npos) << got[i].data;
    EXPECT_EQ(got[i].data.find("first-bcc@"), std::string::npos) << got[i].data;
  }
}

// A reply deep in a thread, a subject of one 1,200-byte word and display
// names of 1,100 bytes (with blanks, and as one word): the server takes each,
// no line passes 998 bytes, lines keep to 78 where a blank allows, and an
// independent reader unfolds the fields to what was written.
TEST_F(OutQueueSending, LongFieldsAreFoldedAndArriveWhole) {
  std::string references;
  for (int i = 0; i < 17; ++i)
    references += (i > 0 ? " <thread-" : "<thread-") + std::to_string(10 + i) + "." + std::string(27, 'x') +
                  "@lists.example.org>";
  int source = received("104.e:2,S", {"From: Bob <bob@example.org>", "To: ann@example.org", "Subject: plan",
                                      "Message-ID: <last@example.org>", "References: " + references});
  std::string spaced_name;
  while (spaced_name.size() < 1100) spaced_name += spaced_name.empty() ? "Chair" : " of the committee";
  const std::string word_name(1100, 'N');
  struct Case {
    const char* what;
    std::string sheet;
    int mode;
    std::string references, subject, to_name;
  } cases[] = {
      {"a reply in a long thread", sheet_, 1, references + " <last@example.org>", "hi", ""},
      {"a subject of one word", "From: ann@example.org\nTo: bob@example.org\nSubject: " + std::string(1200, 'S') + "\n\nb\n",
       0, "", std::string(1200, 'S'), ""},
      {"a display name with blanks", "From: ann@example.org\nTo: \"" + spaced_name + "\" <bob@example.org>\nSubject: s\n\nb\n",
       0, "", "s", spaced_name},
      {"a display name of one word", "From: ann@example.org\nTo: " + word_name + " <bob@example.org>\nSubject: s\n\nb\n", 0,
       "", "s", word_name},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Only the reply case names a source; mode 0 passes 0.
    int id = compose(c.sheet, true, c.mode, c.mode == 0 ? 0 : source);
    ASSERT_GT(id, 0) << c.what;
    expected.push_back("+\t" + std::to_string(id));
  }
  std::size_t before = arrived().size();
  EXPECT_EQ(send(claim(65536)), expected);
  std::vector<send_test::Received> got = arrived(before + std::size(cases));
  ASSERT_EQ(got.size(), before + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string& data = got[before + i].data;
    // Lines before the first blank line are header lines.
    std::size_t head_end = data.find("\r\n\r\n");
    // Walks CRLF-separated lines; the last line may have no CRLF.
    for (std::size_t start = 0, end; start < data.size(); start = end + 2) {
      end = data.find("\r\n", start);
      if (end == std::string::npos) end = data.size();
      std::string_view line(data.data() + start, end - start);
      // The hard limit applies to every line, body included.
      EXPECT_LE(line.size(), mail_compose::longest_line) << line.substr(0, 80);
      // Header lines with no encoded word must also keep to the fold width. Lines carrying an
      // encoded word are exempt.
      if (start < head_end && line.find("=?UTF-8?") == std::string_view::npos) {
        EXPECT_LE(line.size(), mail_compose::fold_line) << line;
      }
    }
    // Unfolded by RFC 5322 alone, then decoded by RFC 2047 (which joins
    // adjacent encoded words without their blank).
    std::string read = compose_test::python(
        "import email, re\n"
        "from email.header import decode_header, make_header\n"
        "from email.utils import parseaddr\n"
        "m = email.message_from_bytes(data)\n"
        "def value(name):\n"
        "    return str(make_header(decode_header(re.sub(r'\\r\\n(?=[ \\t])', '', m.get(name, '')))))\n"
        "for v in (value('references'), value('subject')) + parseaddr(value('to')):\n"
        "    print(v.encode().hex())\n",
        data);
    // Order matches the script: references, subject, display name, and then the address from
    // `parseaddr`.
    EXPECT_EQ(read, compose_test::hex_of(c.references) + "\n" + compose_test::hex_of(c.subject) + "\n" +
                        compose_test::hex_of(c.to_name) + "\n" + compose_test::hex_of("bob@example.org") + "\n");
  }
}

TEST_F(OutQueue, SentThroughTheWorkerAndQueuedForTheSentMailbox) {
  test_support::TempDir peers;
  // This test uses its own CA and sink rather than the suite's shared one.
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
  // The message is reported sent before it is queued for the account's Sent mailbox.
  mail_boxes::send_done(out_, id, 1);

  // "Local", "a/b" and the empty name all return 0. The next check shows that no pending record
  // appears under Local.
  for (const char* refused : {"Local", "a/b", ""}) EXPECT_EQ(mail_boxes::queue_sent(out_, id, refused, static_cast<int>(std::strlen(refused))), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Local/.quillheron-pending"));
  // "Acct" also returns 0, and the check below shows a pending record is written for it.
  EXPECT_EQ(mail_boxes::queue_sent(out_, id, "Acct", 4), 0);
  // The pending record is named after the base of the message's file name, plus ".append".
  std::string base(mail_boxes::base_of(mail_boxes::file_part(path_of(out_, id))));
  std::string queued = slurp(root_.path() + "/Acct/.quillheron-pending/" + base + ".append");
  std::vector<send_test::Received> got = send_test::received(sink.received(), 1);
  ASSERT_EQ(got.size(), 1u);
  // The record holds exactly the bytes the server received.
  EXPECT_EQ(queued, got[0].data);
  // carl@ was a recipient, yet the text kept for the Sent mailbox has no Bcc address.
  EXPECT_EQ(queued.find("carl@"), std::string::npos);
  EXPECT_NE(got[0].json.find(R"("rcpt_tos": ["bob@example.org","carl@example.org"])"), std::string::npos) << got[0].json;
}

}  // namespace

// The tests run through `send_test::main_in_private_mounts` instead of gtest's own main.
int main(int argc, char** argv) { return send_test::main_in_private_mounts(argc, argv); }
