/*
 * Tests for mail_folders::Store, which keeps one numbered row per folder key across repeated
 * scans. Each install matches scanned folders to rows by key, appends unknown keys as new rows and
 * returns how many it added, then sets the display order from the scan. Rows missing from a scan
 * are never dropped: they keep their values but lose their path. Readers walk the display order
 * with at_position and read rows with item and has. A linear reference model checks install
 * against random scans, and a threaded test reads while scans install.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "folders/mail_folders.h"

namespace {

using mail_folders::Folder;
using mail_folders::Store;

// Fields are given in the order name, path, depth, key. For example, folder("b") gives name "b",
// path "/m/b" and depth 1.
Folder folder(const std::string& key, const std::string& name = "", int depth = 1) {
  return Folder{name.empty() ? key : name, "/m/" + key, depth, key};
}

// One default folder per key, in the given order, so the order of keys is the scan order.
std::vector<Folder> scan_of(const std::vector<std::string>& keys) {
  std::vector<Folder> out;
  for (const std::string& k : keys) out.push_back(folder(k));
  return out;
}

// What the store shows, as keys in display order.
std::vector<std::string> shown_keys(const Store& s) {
  std::vector<std::string> out;
  // Walks positions from 0 until at_position turns negative, which the tests show happens one past
  // the last shown row.
  for (int p = 0, row; (row = s.at_position(p)) >= 0; ++p) {
    Folder f;
    s.item(row, f);
    out.push_back(f.key);
  }
  return out;
}

TEST(FolderStore, RowsKeepTheirNumbersAcrossScans) {
  Store s;
  // Three new keys take rows 0, 1 and 2 in scan order.
  EXPECT_EQ(s.install(scan_of({"a", "b", "c"})), 3);
  EXPECT_EQ(s.install(scan_of({"a", "b", "c"})), 0);  // the same tree again adds nothing
  EXPECT_EQ(shown_keys(s), (std::vector<std::string>{"a", "b", "c"}));

  // b vanishes, d is new and shown where the scan put it.
  EXPECT_EQ(s.install(scan_of({"d", "a", "c"})), 1);
  EXPECT_EQ(shown_keys(s), (std::vector<std::string>{"d", "a", "c"}));
  Folder f;
  // Row 1 still answers although b is not shown: rows are hidden, never removed.
  ASSERT_TRUE(s.has(1));
  ASSERT_TRUE(s.item(1, f));
  EXPECT_EQ(f.key, "b");
  EXPECT_EQ(f.path, "");  // vanished: no path, the rest kept
  EXPECT_EQ(f.name, "b");
  // d, the only new key, takes the next row number, 3, after a, b and c.
  ASSERT_TRUE(s.item(3, f));
  EXPECT_EQ(f.key, "d");

  // b comes back under its old number with the new scan's values.
  std::vector<Folder> again = scan_of({"a", "b"});
  again[1].name = "B (unsubscribed)";
  again[1].depth = 3;
  // Both keys already have rows, so nothing is added; b's row is overwritten whole and gets its
  // path back.
  EXPECT_EQ(s.install(again), 0);
  ASSERT_TRUE(s.item(1, f));
  EXPECT_EQ(f.name, "B (unsubscribed)");
  EXPECT_EQ(f.depth, 3);
  EXPECT_EQ(f.path, "/m/b");
  // The display order follows this scan alone, so c (row 2) and d (row 3) are no longer shown.
  EXPECT_EQ(s.at_position(0), 0);
  EXPECT_EQ(s.at_position(1), 1);
  EXPECT_EQ(s.at_position(2), -1);  // one past the end
  ASSERT_TRUE(s.item(3, f));
  EXPECT_EQ(f.path, "");

  // Only rows 0 to 3 exist, so anything outside that range is refused, and a negative position
  // gives -1.
  EXPECT_FALSE(s.has(-1));
  EXPECT_FALSE(s.has(4));
  EXPECT_FALSE(s.item(4, f));
  EXPECT_FALSE(s.item(-1, f));
  EXPECT_EQ(s.at_position(-1), -1);
}

TEST(FolderStore, AnEmptyScanHidesEveryRow) {
  Store s;
  s.install(scan_of({"a", "b"}));
  // Nothing is added or shown, yet the rows stay readable with their paths cleared.
  EXPECT_EQ(s.install({}), 0);
  EXPECT_EQ(s.at_position(0), -1);
  Folder f;
  ASSERT_TRUE(s.item(0, f));
  EXPECT_EQ(f.path, "");
  EXPECT_TRUE(s.has(1));
}

// The store matches keys through an index; it must give exactly what a
// linear search from row 0 gives, also when a scan repeats a key.
struct LinearStore {
  // Every row ever added, indexed by its row number.
  std::vector<Folder> rows;
  // Row numbers in the display order of the last scan; a key repeated in one scan appears twice.
  std::vector<int> shown;
  // Each scanned folder takes the first row with its key, or a new row at the end, and overwrites
  // that row whole. When a key repeats in one scan, the later folder's values are the ones kept.
  int install(const std::vector<Folder>& scanned) {
    shown.clear();
    int added = 0;
    for (const Folder& f : scanned) {
      int found = -1;
      for (std::size_t i = 0; i < rows.size() && found < 0; ++i)
        if (rows[i].key == f.key) found = static_cast<int>(i);
      if (found < 0) {
        rows.push_back(f);
        found = static_cast<int>(rows.size()) - 1;
        ++added;
      } else {
        rows[static_cast<std::size_t>(found)] = f;
      }
      shown.push_back(found);
    }
    // Clears the path of every row that the scan did not name.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (std::find(shown.begin(), shown.end(), static_cast<int>(i)) == shown.end()) rows[i].path.clear();
    return added;
  }
};

TEST(FolderStore, InstallGivesWhatALinearSearchGives) {
  std::mt19937 random(7);
  Store s;
  LinearStore reference;
  // Sixty rounds with fixed seed 7, each with 0 to 39 folders whose keys come from 50 values, so
  // keys repeat within and across scans. The name carries the round number, so a missed overwrite
  // shows up.
  for (int round = 0; round < 60; ++round) {
    std::vector<Folder> scanned;
    int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      Folder f = folder("k" + std::to_string(random() % 50), "n" + std::to_string(round), static_cast<int>(random() % 4));
      scanned.push_back(f);
    }
    ASSERT_EQ(s.install(scanned), reference.install(scanned)) << round;
    // The position just past the model's last one must be -1, so the store shows no extra rows.
    ASSERT_EQ(s.at_position(static_cast<int>(reference.shown.size())), -1);
    for (std::size_t p = 0; p < reference.shown.size(); ++p)
      ASSERT_EQ(s.at_position(static_cast<int>(p)), reference.shown[p]) << round;
    for (std::size_t row = 0; row < reference.rows.size(); ++row) {
      Folder f;
      ASSERT_TRUE(s.item(static_cast<int>(row), f));
      const Folder& r = reference.rows[row];
      ASSERT_EQ(std::tie(f.name, f.path, f.depth, f.key), std::tie(r.name, r.path, r.depth, r.key)) << round;
    }
    // The store holds no row beyond the model's rows.
    ASSERT_FALSE(s.has(static_cast<int>(reference.rows.size())));
  }
}

// Three readers walk the display order while 300 scans install. Each scan holds 50 distinct keys
// out of 120, because 7 and 120 share no factor, so rows are added, hidden and shown again
// throughout. bad counts every read that breaks the rules below.
TEST(FolderStore, ReadersSeeWholeRecordsWhileScansInstall) {
  Store s;
  s.install(scan_of({"r0"}));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (int p = 0;; ++p) {
          int row = s.at_position(p);
          if (row < 0) break;
          Folder f;
          if (!s.item(row, f)) {
            ++bad;  // a row once shown never disappears
            continue;
          }
          // Each record is installed whole: path is empty or matches key.
          if (!f.path.empty() && f.path != "/m/" + f.key) ++bad;
          // scan_of names each folder after its key, so any other name means the record was read
          // part-way through a change.
          if (f.name != f.key) ++bad;
        }
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) keys.push_back("r" + std::to_string((i * 7 + round) % 120));
    s.install(scan_of(keys));
  }
  // done is set only after the last install, and readers are joined before bad is read.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
