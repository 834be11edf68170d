// Start-up through qh_engine_run, with the test programs' stand-in host.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "books/mail_carddav.h"
#include "classify/mail_filing.h"
#include "folders/mail_folders.h"
#include "quillheron/engine.h"
#include "store/mail_boxes.h"
#include "support/run_host.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "sync/mail_imap.h"
#include "text/mail_log.h"

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// The messages of the log, without their time stamps.
std::vector<std::string> log_messages(const std::string& file) {
  // Takes the first 20 characters of each line as its time stamp and keeps the rest, up to the
  // line feed, as the message.
  std::vector<std::string> out;
  std::string text = read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start + 20, lf - start - 20));
    start = lf + 1;
  }
  return out;
}

class EngineRun : public testing::Test {
 protected:
  // The test host's counters and table are globals shared by all tests, so each test starts from
  // the same values. An answer of 1 lets the run go on.
  void SetUp() override {
    test_host::single_instance_answer = 1;
    test_host::already_open_calls = 0;
    test_host::run_calls = 0;
    test_host::last_table.fill(nullptr);
    test_host::during_run = nullptr;
  }
  TempDir dir;
  // Declared after dir, so these are built once the temporary directory exists. They point the log
  // and the mail folder into it, and each test's variables are restored when the fixture ends.
  ScopedEnv log{"QUILLHERON_LOG", (dir / "log").c_str()};
  ScopedEnv mail{"QUILLHERON_MAIL", (dir / "mail").c_str()};
};

TEST_F(EngineRun, AnotherInstanceMakesThisOneLeave) {
  // An answer of 0 to the single-instance check should end the run before the host's run is
  // entered.
  test_host::single_instance_answer = 0;
  qh_engine_run();
  EXPECT_EQ(test_host::already_open_calls, 1);
  EXPECT_EQ(test_host::run_calls, 0);
  EXPECT_EQ(log_messages(dir / "log/quillheron.log"),
            (std::vector<std::string>{"---- start", "another QuillHeron is open: this one leaves"}));
  // No folder scan means the mail directory is never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "mail")) << "no folder scan may happen";
}

TEST_F(EngineRun, ANormalRunHandsOverTheTableAndLogsItsEnd) {
  // The host calls this while running, with the table it was given. Index 11 holds entry 12, the
  // log writer, so its line falls between the start and exit lines.
  test_host::during_run = [] {
    auto write = reinterpret_cast<qh_mail_log_write_c_fn>(test_host::last_table[11]);
    ASSERT_NE(write, nullptr);
    write("inside the host");
  };
  qh_engine_run();
  EXPECT_EQ(test_host::run_calls, 1);
  EXPECT_EQ(test_host::already_open_calls, 0);
  EXPECT_EQ(log_messages(dir / "log/quillheron.log"),
            (std::vector<std::string>{"---- start", "inside the host", "---- exit"}));
  // The synchronisation worker is asked to stop once the host is done.
  EXPECT_TRUE(mail_imap::worker().channel().stopped());
}

// The 52 entries of the host's table in their order, written out here so
// that the table is checked against a list of its own.
const std::vector<std::string> kEntryNames = {
    "mail_folders.folder_at",  "mail_boxes.open",          "mail_boxes.cell",
    "mail_boxes.message_body", "mail_boxes.sort",          "mail_boxes.mark_read",
    "mail_boxes.id_of",        "mail_boxes.row_of",        "mail_boxes.move",
    "mail_boxes.commit",       "mail_boxes.empty",         "mail_log.write_c",
    "mail_boxes.set_priority", "mail_boxes.set_label",     "mail_boxes.decrypt",
    "mail_boxes.sender",       "mail_boxes.key_of",        "mail_boxes.header_of",
    "mail_boxes.plain_of",     "mail_boxes.sheet_of",      "mail_boxes.compose",
    "mail_boxes.last_id",      "mail_find.start",          "mail_find.poll",
    "mail_find.cancel",        "mail_boxes.id_named",      "mail_boxes.claim_queued",
    "mail_boxes.send_done",    "mail_send.start",          "mail_send.poll",
    "mail_imap.start",         "mail_imap.poll",           "mail_boxes.absorb",
    "mail_folders.rescan",     "mail_folders.shown_at",    "mail_folders.can_hold",
    "mail_folders.make_folder", "mail_folders.can_change", "mail_folders.change_folder",
    "mail_boxes.forget",       "mail_folders.has_box",     "mail_folders.place",
    "mail_imap.create",        "mail_carddav.start",       "mail_carddav.poll",
    "mail_carddav.list",       "mail_boxes.queue_sent",    "mail_boxes.html_of",
    "mail_boxes.images_of",    "mail_boxes.attachments_of", "mail_boxes.path_of",
    "mail_boxes.unread",
};

using AnyFn = void (*)();
// An engine function as a table entry, its type checked against the entry's.
template <class Fn>
AnyFn as_entry(Fn fn) {
  // Fn is always named explicitly, so passing a function of any other type fails to compile. Only
  // then is it cast to AnyFn for comparison with the table.
  return reinterpret_cast<AnyFn>(fn);
}

TEST_F(EngineRun, TheTableHasItsEntriesInOrder) {
  // The list written out here must have the table's length before it is compared name by name.
  ASSERT_EQ(kEntryNames.size(), 52u);
  // The public header lists the same names under the numbers 1 to 52.
  std::vector<std::string> header_names;
  std::vector<int> header_numbers;
// QH_CALLBACK_TABLE calls this macro once per entry with its number, module and function. The
// module and function become a "module.function" name, and the number is kept in order.
#define QH_ENTRY(number, module, function) \
  header_names.push_back(#module "." #function); \
  header_numbers.push_back(number);
  QH_CALLBACK_TABLE(QH_ENTRY)
#undef QH_ENTRY
  EXPECT_EQ(header_names, kEntryNames);
  // The numbers run from 1 to 52 with no gap or repeat, in the order the header lists them.
  for (std::size_t i = 0; i < header_numbers.size(); ++i) EXPECT_EQ(header_numbers[i], static_cast<int>(i + 1));

  // The run fills test_host::last_table with the table handed to the host.
  qh_engine_run();
  const std::array<AnyFn, 52>& table = test_host::last_table;
  // Each entry the engine provides so far holds the function of its name.
  const std::map<std::string, AnyFn> provided = {
      {"mail_folders.folder_at", as_entry<qh_mail_folders_folder_at_fn>(&mail_folders::folder_at)},
      {"mail_boxes.open", as_entry<qh_mail_boxes_open_fn>(&mail_boxes::open)},
      {"mail_boxes.cell", as_entry<qh_mail_boxes_cell_fn>(&mail_boxes::cell)},
      {"mail_boxes.message_body", as_entry<qh_mail_boxes_message_body_fn>(&mail_boxes::message_body)},
      {"mail_boxes.sort", as_entry<qh_mail_boxes_sort_fn>(&mail_boxes::sort)},
      {"mail_boxes.mark_read", as_entry<qh_mail_boxes_mark_read_fn>(&mail_boxes::mark_read)},
      {"mail_boxes.id_of", as_entry<qh_mail_boxes_id_of_fn>(&mail_boxes::id_of)},
      {"mail_boxes.row_of", as_entry<qh_mail_boxes_row_of_fn>(&mail_boxes::row_of)},
      {"mail_boxes.move", as_entry<qh_mail_boxes_move_fn>(&mail_boxes::move)},
      {"mail_boxes.commit", as_entry<qh_mail_boxes_commit_fn>(&mail_boxes::commit)},
      {"mail_boxes.empty", as_entry<qh_mail_boxes_empty_fn>(&mail_boxes::empty)},
      {"mail_log.write_c", as_entry<qh_mail_log_write_c_fn>(&mail_log::write_c)},
      {"mail_boxes.set_priority", as_entry<qh_mail_boxes_set_priority_fn>(&mail_boxes::set_priority)},
      {"mail_boxes.set_label", as_entry<qh_mail_boxes_set_label_fn>(&mail_boxes::set_label)},
      {"mail_boxes.decrypt", as_entry<qh_mail_boxes_decrypt_fn>(&mail_boxes::decrypt)},
      {"mail_boxes.sender", as_entry<qh_mail_boxes_sender_fn>(&mail_boxes::sender)},
      {"mail_boxes.key_of", as_entry<qh_mail_boxes_key_of_fn>(&mail_boxes::key_of)},
      {"mail_boxes.header_of", as_entry<qh_mail_boxes_header_of_fn>(&mail_boxes::header_of)},
      {"mail_boxes.plain_of", as_entry<qh_mail_boxes_plain_of_fn>(&mail_boxes::plain_of)},
      {"mail_boxes.last_id", as_entry<qh_mail_boxes_last_id_fn>(&mail_boxes::last_id)},
      {"mail_boxes.id_named", as_entry<qh_mail_boxes_id_named_fn>(&mail_boxes::id_named)},
      {"mail_boxes.absorb", as_entry<qh_mail_boxes_absorb_fn>(&mail_boxes::absorb)},
      {"mail_folders.rescan", as_entry<qh_mail_folders_rescan_fn>(&mail_folders::rescan)},
      {"mail_folders.shown_at", as_entry<qh_mail_folders_shown_at_fn>(&mail_folders::shown_at)},
      {"mail_folders.can_hold", as_entry<qh_mail_folders_can_hold_fn>(&mail_folders::can_hold)},
      {"mail_folders.make_folder", as_entry<qh_mail_folders_make_folder_fn>(&mail_folders::make_folder)},
      {"mail_folders.can_change", as_entry<qh_mail_folders_can_change_fn>(&mail_folders::can_change)},
      {"mail_folders.change_folder", as_entry<qh_mail_folders_change_folder_fn>(&mail_folders::change_folder)},
      {"mail_boxes.forget", as_entry<qh_mail_boxes_forget_fn>(&mail_boxes::forget)},
      {"mail_folders.has_box", as_entry<qh_mail_folders_has_box_fn>(&mail_folders::has_box)},
      {"mail_folders.place", as_entry<qh_mail_folders_place_fn>(&mail_folders::place)},
      {"mail_carddav.start", as_entry<qh_mail_carddav_start_fn>(&mail_carddav::start)},
      {"mail_carddav.poll", as_entry<qh_mail_carddav_poll_fn>(&mail_carddav::poll)},
      {"mail_carddav.list", as_entry<qh_mail_carddav_list_fn>(&mail_carddav::list)},
      {"mail_boxes.html_of", as_entry<qh_mail_boxes_html_of_fn>(&mail_boxes::html_of)},
      {"mail_boxes.images_of", as_entry<qh_mail_boxes_images_of_fn>(&mail_boxes::images_of)},
      {"mail_boxes.attachments_of", as_entry<qh_mail_boxes_attachments_of_fn>(&mail_boxes::attachments_of)},
      {"mail_boxes.path_of", as_entry<qh_mail_boxes_path_of_fn>(&mail_boxes::path_of)},
      {"mail_boxes.unread", as_entry<qh_mail_boxes_unread_fn>(&mail_boxes::unread)},
      {"mail_imap.start", as_entry<qh_mail_imap_start_fn>(&mail_imap::start)},
      {"mail_imap.poll", as_entry<qh_mail_imap_poll_fn>(&mail_imap::poll)},
  };
  for (std::size_t i = 0; i < 52; ++i) {
    auto known = provided.find(kEntryNames[i]);
    if (known != provided.end()) {
      EXPECT_EQ(table[i], known->second) << "entry " << i + 1 << " " << kEntryNames[i];
    }
  }
  // No two entries that are set share a function, except 31 and 43, which
  // are one operation: set together, to the same function.
  EXPECT_EQ(table[30] == nullptr, table[42] == nullptr) << "entries 31 and 43";
  for (std::size_t i = 0; i < 52; ++i) {
    // Null entries are skipped, so unset entries are not reported as sharing a function.
    for (std::size_t j = i + 1; j < 52 && table[i] != nullptr; ++j) {
      if (table[j] == nullptr) continue;
      // Only the pair 31 and 43 must be equal; any other pair of set entries must differ.
      bool one_operation = i == 30 && j == 42;
      EXPECT_EQ(table[i] == table[j], one_operation) << "entries " << i + 1 << " and " << j + 1;
    }
  }

  // qh-host prints the same names in the same order, and sees the same
  // entries set.
  test_support::HostRun host =
      test_support::run_host("table\n", {{"QUILLHERON_LOG", dir / "host-log"}, {"QUILLHERON_MAIL", dir / "mail"}});
  ASSERT_EQ(host.status, 0) << host.err;
  std::vector<std::string> lines = host.lines();
  ASSERT_EQ(lines.size(), 52u) << host.out;
  for (std::size_t i = 0; i < 52; ++i) {
    // Each line has the form "N module.function set" or "... null", so host and engine must agree
    // on both the order and on which entries are filled.
    EXPECT_EQ(lines[i], std::to_string(i + 1) + " " + kEntryNames[i] + (table[i] ? " set" : " null"));
  }
}

TEST_F(EngineRun, TheStartUpStopOfTheFilingWorkerDoesNotLast) {
  qh_engine_run();
  qh::Channel& filing = mail_filing::worker().channel();
  // After the run the filing worker's channel is left stopped.
  EXPECT_TRUE(filing.stopped());
  // hand_over must accept a request even on a stopped channel; this ASSERT stops the test if it is
  // refused.
  ASSERT_TRUE(mail_filing::worker().hand_over({""}));
  EXPECT_FALSE(filing.stopped()) << "accepting a request lowers the stop flag";
}

}  // namespace
