// The search worker as the host meets it: the result limit, a new search
// stopping the one under way, cancel, and the callback table.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine_entry.h"
#include "search/search_fixture.h"

namespace {

using namespace search_fixture;

constexpr int kSubject = 4;

// `count` messages whose subjects all hold "common".
void fill(Folder& box, int count, const std::string& prefix = "m.") {
  for (int i = 0; i < count; ++i) {
    char base[32];
    std::snprintf(base, sizeof base, "%s%05d", prefix.c_str(), i);
    box.add(base, "Subject: common " + std::to_string(i) + "\n\nbody\n");
  }
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& tag) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(tag, 0) == 0; }));
}

TEST(Worker, TwelveThousandMatchesGiveTenThousandLinesThenTheLimitLine) {
  Folder box;
  fill(box, 12000);
  // The folder twice: the second visit must not happen.
  std::vector<std::string> lines = search(Request{box.rows() + "," + box.rows(), kSubject, 0, "common", 0, 0, 0, "", "0"});
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_EQ(count_of(lines, "+\t"), 10000u);
  EXPECT_EQ(lines.back(), "=");
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 10000u) << "indexing ends at the limit";

  // A later search indexes the rest, and the limit holds on cached lines too.
  EXPECT_EQ(search(Request{box.rows(), kSubject, 0, "common 11999", 0, 0, 0, "", "0"}).size(), 1u);
  EXPECT_EQ(lines_of(slurp(box.cache())).size(), 12000u);
  lines = search(Request{box.rows(), kSubject, 0, "common", 0, 0, 0, "", "0"});
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_EQ(lines.back(), "=");
}

TEST(Worker, ANewSearchStopsTheOneUnderWay) {
  Folder box;
  fill(box, 4000, "a.");
  store_fixture::Root& root = box.root();
  int other = root.folder("Other");
  file(root.local("Other") + "/cur/z.1:2,S", "Subject: other\n\nbody\n");
  int first = root.row_of(box.path());

  std::string slow = Request{std::to_string(first), kSubject, 0, "common", 0, 0, 0, "", "0"}.text();
  std::string quick = Request{std::to_string(other), kSubject, 0, "other", 0, 0, 0, "", "0"}.text();
  mail_find::start(slow.data(), static_cast<int>(slow.size()));
  // Returns once the slow search has ended at a checkpoint and the quick one
  // has been taken; the slow one's lines are gone with it.
  mail_find::start(quick.data(), static_cast<int>(quick.size()));
  EXPECT_EQ(bases(collect()), std::vector<std::string>{"z.1"});
  EXPECT_LT(lines_of(slurp(box.cache())).size(), 4000u) << "the first search was stopped while it indexed";
}

TEST(Worker, CancelEndsASearchWithoutALine) {
  Folder box;
  fill(box, 4000);
  std::string request = Request{box.rows(), kSubject, 0, "nowhere", 0, 0, 0, "", "0"}.text();
  mail_find::start(request.data(), static_cast<int>(request.size()));
  mail_find::cancel();
  EXPECT_EQ(collect(), std::vector<std::string>{});
  EXPECT_LT(lines_of(slurp(box.cache())).size(), 4000u);

  // A cancel while idle does not reach the next search.
  mail_find::cancel();
  EXPECT_EQ(search(Request{box.rows(), kSubject, 0, "common 3999", 0, 0, 0, "", "0"}).size(), 1u);
}

TEST(Worker, TheHostReachesItThroughTheCallbackTable) {
  auto table = engine_entry::table();
  EXPECT_EQ(table[22], reinterpret_cast<engine_entry::AnyFn>(&mail_find::start));
  EXPECT_EQ(table[23], reinterpret_cast<engine_entry::AnyFn>(&mail_find::poll));
  EXPECT_EQ(table[24], reinterpret_cast<engine_entry::AnyFn>(&mail_find::cancel));
}

}  // namespace
