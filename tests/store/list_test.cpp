/*
 * Tests the message list of a cached folder: sorting by every column in both directions, the text
 * of each cell and its bounded copy, and the errors logged for bad rows, folders, capacities and
 * sort states. The MessageList fixture opens a folder made by Root. fill builds message records
 * straight into the cached box, keeping their strings in the box's texts store, then commits.
 * shown reads the box's order. Expected ids are 1-based positions in fill's rows, while row_cells
 * and cell take 0-based rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mail_boxes.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

struct Row {
  char status;
  int priority;
  bool attached;
  int label;
  std::string who;
  std::int64_t minutes;
  int size_k;
  std::string subject;
  // A junk value of -1 shows as an empty cell, while 0 shows as "0".
  int junk;
};

// A cached box filled with records made here, so that every id is known.
class MessageList : public ::testing::Test {
 protected:
  Root root;
  int folder = -1;
  void SetUp() override {
    folder = root.folder("List");
    std::int64_t size = 0;
    ASSERT_EQ(mail_boxes::open(folder, &size), 0);
  }
  void fill(const std::vector<Row>& rows) {
    mail_boxes::box* b = mail_boxes::cached(folder);
    for (const Row& r : rows) {
      mail_boxes::message m;
      // Paths are numbered by position, m1, m2 and so on; no file is written there.
      m.PATH = b->texts.hold(root.local("List") + "/cur/m" + std::to_string(b->messages.size() + 1));
      m.STATUS = r.status;
      m.PRIORITY = r.priority;
      m.ATTACHED = r.attached;
      m.LABEL = r.label;
      m.WHO = b->texts.hold(r.who);
      m.MINUTES = r.minutes;
      // The date text is "d" plus the minutes, so a date cell shows which record it came from.
      m.DATE = b->texts.hold("d" + std::to_string(r.minutes));
      m.SIZE_K = r.size_k;
      m.SUBJECT = b->texts.hold(r.subject);
      m.JUNK = r.junk;
      mail_boxes::set_keys(m, b->texts);
      b->messages.push_back(m);
    }
    // One commit after all rows are added.
    mail_boxes::commit(folder);
  }
  std::vector<int> shown() {
    const mail_boxes::box* b = mail_boxes::cached(folder);
    return std::vector<int>(b->order->begin(), b->order->end());
  }
};

TEST_F(MessageList, EveryColumnBothWaysWithDateThenIdForTies) {
  fill({
      {'U', 3, false, 0, "bob", 300, 5, "Re: x", -1},
      {' ', 1, true, 2, "", 100, 2, "x", 0},
      {'R', 5, false, 7, "Ann", 200, 9, "apple", 100},
      {'D', 3, true, 0, "ann", 200, 5, "Fwd: apple", 50},
      {'S', 1, false, 2, "bob", 100, 1, "zebra", -1},
  });
  struct Case {
    int column;
    std::vector<int> ascending, descending;
  } cases[] = {
      {0, {2, 4, 3, 5, 1}, {1, 5, 3, 4, 2}},  // ' ' D R S U
      {1, {2, 5, 4, 1, 3}, {3, 4, 1, 2, 5}},
      {2, {2, 4, 5, 3, 1}, {5, 3, 1, 2, 4}},  // attachments first
      {3, {4, 1, 2, 5, 3}, {3, 2, 5, 4, 1}},
      {4, {2, 3, 4, 5, 1}, {5, 1, 3, 4, 2}},  // empty sender first; Ann and ann are equal
      {5, {2, 5, 3, 4, 1}, {1, 3, 4, 2, 5}},
      {6, {5, 2, 4, 1, 3}, {3, 4, 1, 2, 5}},
      {7, {3, 4, 2, 1, 5}, {5, 2, 1, 3, 4}},  // Re: x and x are equal; so are apple and Fwd: apple
      {8, {5, 1, 2, 4, 3}, {3, 4, 2, 5, 1}},  // unknown junk first
      {9, {2, 5, 3, 4, 1}, {1, 3, 4, 2, 5}},  // any other column: by date
      {-1, {2, 5, 3, 4, 1}, {1, 3, 4, 2, 5}},
  };
  // Only the column key is reversed: ties stay by date, then id, ascending. For column 4 the two
  // bob rows keep 5 (minute 100) before 1 (minute 300) in both directions.
  for (const Case& c : cases) {
    mail_boxes::sort(folder, c.column, 0);
    EXPECT_EQ(shown(), c.ascending) << "column " << c.column;
    // Any nonzero direction sorts descending; 7 here and 1 below both do.
    mail_boxes::sort(folder, c.column, 7);
    EXPECT_EQ(shown(), c.descending) << "column " << c.column << " descending";
  }
}

TEST_F(MessageList, EqualKeysGiveOneOrderInBothDirections) {
  fill({
      {' ', 3, false, 0, "a", 50, 1, "Re: same", -1},
      {' ', 3, false, 0, "a", 10, 1, "same", -1},
      {' ', 3, false, 0, "a", 10, 1, "SAME", -1},
  });
  for (int column = 0; column <= 8; ++column) {
    // Column 5 is the date itself, and descending by date would put id 1 first, so it is left out.
    if (column == 5) continue;
    mail_boxes::sort(folder, column, 0);
    // Every other column ties on all three rows, so date then id gives 2 and 3 (minute 10) before
    // 1 (minute 50).
    EXPECT_EQ(shown(), (std::vector<int>{2, 3, 1})) << column;
    mail_boxes::sort(folder, column, 1);
    EXPECT_EQ(shown(), (std::vector<int>{2, 3, 1})) << column;
  }
}

TEST_F(MessageList, SortingKeepsGoneMessagesOut) {
  fill({{' ', 3, false, 0, "c", 1, 1, "s", -1}, {' ', 3, false, 0, "b", 1, 1, "s", -1}, {' ', 3, false, 0, "a", 1, 1, "s", -1}});
  mail_boxes::cached(folder)->messages[1].GONE = true;
  // GONE is set after the first commit and needs a second commit to count.
  mail_boxes::commit(folder);
  mail_boxes::sort(folder, 4, 0);
  // Row 2 is gone, so sorting by sender gives a (id 3) then c (id 1).
  EXPECT_EQ(shown(), (std::vector<int>{3, 1}));
}

TEST_F(MessageList, CellTexts) {
  fill({
      {'U', 1, true, 3, "Ann", 7, 12, "Hello", 0},
      {' ', 5, false, 0, "Bob", 8, 0, "Re: Hi", -1},
      {'R', 3, false, 7, "", 9, 1, "", 100},
  });
  EXPECT_EQ(row_cells(folder, 0),
            (std::vector<std::string>{"\xE2\x80\xA2", "1", "1", "Label 3", "Ann", "d7", "12", "Hello", "0"}));
  EXPECT_EQ(row_cells(folder, 1), (std::vector<std::string>{"", "5", "", "", "Bob", "d8", "0", "Re: Hi", ""}));
  EXPECT_EQ(row_cells(folder, 2), (std::vector<std::string>{"R", "3", "", "Label 7", "", "d9", "1", "", "100"}));
  char buf[8] = {};
  EXPECT_EQ(mail_boxes::cell(folder, 0, 0, buf, 2), 2);  // the bullet cut inside its bytes
  EXPECT_EQ(std::string(buf, 2), "\xE2\x80");
  // Column 9, like -4 below, lies outside 0 to 8 and answers the subject text: "Hello" here and
  // the 6 bytes of "Re: Hi" below.
  EXPECT_EQ(mail_boxes::cell(folder, 0, 9, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "Hello");
  EXPECT_EQ(mail_boxes::cell(folder, 1, -4, buf, sizeof buf), 6);
  // Capacity 0 copies nothing.
  EXPECT_EQ(mail_boxes::cell(folder, 0, 7, buf, 0), 0);
}

TEST_F(MessageList, BadCellsAndSortsAreLogged) {
  fill({{' ', 3, false, 0, "a", 1, 1, "s", -1}});
  char buf[8];
  EXPECT_EQ(mail_boxes::cell(folder, 1, 0, buf, sizeof buf), 0);
  EXPECT_EQ(mail_boxes::cell(folder, -1, 2, buf, sizeof buf), 0);
  EXPECT_EQ(mail_boxes::cell(folder, 0, 7, buf, -1), 0);
  EXPECT_EQ(mail_boxes::cell(4096, 0, 7, buf, sizeof buf), 0);
  mail_boxes::sort(4096, 1, 0);
  // forget drops the cached box, so the next sort logs that the folder is not open.
  mail_boxes::forget(folder);
  mail_boxes::sort(folder, 1, 0);
  std::string f = " " + std::to_string(folder);
  std::string log = root.log();
  for (std::string line : {"ERR mailbox: Cell" + f + " 1 0: range: row 1 outside the 1 shown rows",
                           "ERR mailbox: Cell" + f + "-1 2: range: row -1 outside the 1 shown rows",
                           "ERR mailbox: Cell" + f + " 0 7: range: capacity -1 outside 0 and up",
                           std::string("ERR mailbox: Cell 4096 0 7: range: folder row 4096 outside 0 to 4095"),
                           std::string("ERR mailbox: range: folder row 4096 outside 0 to 4095"),
                           "ERR mailbox: state: folder" + f + " is not open"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(MessageList, SortingAnEmptyListIsLoggedAndChangesNothing) {
  // A freshly opened folder has no rows, so sort only logs and the order stays empty.
  mail_boxes::sort(folder, 1, 0);
  EXPECT_NE(root.log().find("ERR mailbox: state: folder " + std::to_string(folder) + " shows no rows"),
            std::string::npos);
  EXPECT_TRUE(shown().empty());
}

}  // namespace
