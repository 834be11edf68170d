// Search requests as the host sends them: the grammar, the two conditions
// and their join, and the failure lines.

#include <gtest/gtest.h>

#include "search/search_fixture.h"

namespace {

using namespace search_fixture;

// Three messages whose texts tell the conditions apart.
class Requests : public testing::Test {
 protected:
  // The three messages split every needle used below: "invoice" stands in the subjects of 1.a and
  // 3.c, one of them in capitals, but only in the body of 2.b. Only 2.b has a To other than the
  // default and the subject "lunch". Only 3.c has an encoded sender and a two-line body.
  void SetUp() override {
    box.add_mail("1.a", "Ann Smith <ann@example.org>", "Invoice for June", "Please pay.\n");
    box.add_mail("2.b", "Bob <bob@example.org>", "Lunch", "The invoice is attached.\n", "team@example.org");
    box.add_mail("3.c", "=?utf-8?q?J=C3=BCrgen?= <j@example.org>", "INVOICE reminder", "Second\nline\n");
  }
  // Each test gets a fresh mail root and folder, so the folder's row is known only once the
  // fixture exists.
  Folder box;
};

// One parameterised case: a request and the base names it must find, in the order found.
struct RequestCase {
  const char* name;
  Request request;  // rows are filled in with the folder's row when empty
  std::vector<std::string> bases;
};

// Lets gtest show a failing case by its name rather than as the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Conditions : public Requests, public testing::WithParamInterface<RequestCase> {};

TEST_P(Conditions, FindExactlyTheseMessages) {
  Request r = GetParam().request;
  // Parameter values are built before any fixture exists, so an empty rows field is filled here
  // with the row of this test's folder.
  if (r.rows.empty()) r.rows = box.rows();
  // On failure the request is printed in its TAB-joined form, as the search received it.
  EXPECT_EQ(bases(search(r)), GetParam().bases) << r.text();
}

// The numbers the request carries for field and match kinds; field kind 3 lies inside the accepted
// range of 0 to 5 but is not used here.
constexpr int kAny = 0, kFrom = 1, kTo = 2, kSubject = 4, kBody = 5;
constexpr int kContains = 0, kNotContains = 1, kStarts = 2, kEnds = 3, kEquals = 4;

// Each Request lists rows, kind, match, needle, join, kind2, match2, needle2 and rebuild, in that
// order. With join 2, "lunch" picks 2.b and "ann@" picks 1.a, so both come back in folder order.
// With join 7 only the first condition counts, and with join 0 a second condition that matches
// nothing is ignored. A rebuild field other than exactly "1" searches as usual, while "1" gives no
// lines at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conditions,
    testing::Values(
        RequestCase{"subject_contains_folded", {"", kSubject, kContains, "invoice", 0, 0, 0, "", "0"}, {"1.a", "3.c"}},
        RequestCase{"needle_folded_too", {"", kSubject, kContains, "InVoIcE", 0, 0, 0, "", "0"}, {"1.a", "3.c"}},
        RequestCase{"decoded_sender", {"", kFrom, kContains, "J\xc3\x9crgen", 0, 0, 0, "", "0"}, {"3.c"}},
        RequestCase{"body_contains", {"", kBody, kContains, "invoice", 0, 0, 0, "", "0"}, {"2.b"}},
        RequestCase{"body_lines_joined_by_blank", {"", kBody, kContains, "second line", 0, 0, 0, "", "0"}, {"3.c"}},
        RequestCase{"line_break_not_kept", {"", kBody, kContains, "second\nline", 0, 0, 0, "", "0"}, {}},
        RequestCase{"anywhere_contains", {"", kAny, kContains, "invoice", 0, 0, 0, "", "0"}, {"1.a", "2.b", "3.c"}},
        RequestCase{"anywhere_not_contains", {"", kAny, kNotContains, "invoice", 0, 0, 0, "", "0"}, {}},
        RequestCase{"anywhere_not_contains_in_none", {"", kAny, kNotContains, "bob", 0, 0, 0, "", "0"}, {"1.a", "3.c"}},
        RequestCase{"to_equals", {"", kTo, kEquals, "TEAM@example.org", 0, 0, 0, "", "0"}, {"2.b"}},
        RequestCase{"subject_starts", {"", kSubject, kStarts, "invoice", 0, 0, 0, "", "0"}, {"1.a", "3.c"}},
        RequestCase{"subject_ends", {"", kSubject, kEnds, "june", 0, 0, 0, "", "0"}, {"1.a"}},
        RequestCase{"join_both", {"", kSubject, kContains, "invoice", 1, kFrom, kEquals, "Ann Smith <ann@example.org>", "0"}, {"1.a"}},
        RequestCase{"join_either", {"", kSubject, kEquals, "lunch", 2, kFrom, kContains, "ann@", "0"}, {"1.a", "2.b"}},
        RequestCase{"join_other_first_alone", {"", kSubject, kEquals, "lunch", 7, kFrom, kContains, "ann@", "0"}, {"2.b"}},
        RequestCase{"join_zero_ignores_second", {"", kSubject, kContains, "invoice", 0, kBody, kContains, "nowhere", "0"}, {"1.a", "3.c"}},
        RequestCase{"empty_needle_finds_nothing", {"", kSubject, kContains, "", 0, 0, 0, "", "0"}, {}},
        RequestCase{"unknown_rows_skipped", {"9999,-1", kSubject, kContains, "invoice", 0, 0, 0, "", "0"}, {}},
        RequestCase{"rebuild_field_with_lf_searches", {"", kSubject, kEquals, "lunch", 0, 0, 0, "", "1\n"}, {"2.b"}},
        RequestCase{"rebuild_field_other_text_searches", {"", kSubject, kEquals, "lunch", 0, 0, 0, "", "11"}, {"2.b"}},
        RequestCase{"rebuild_reports_nothing", {"", kSubject, kContains, "invoice", 0, 0, 0, "", "1"}, {}}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST_F(Requests, AResultLineHoldsRowBaseSenderDateAndSubject) {
  // Every From holds "example", so all three messages come back in folder order.
  std::vector<std::string> lines = search(Request{box.rows(), kFrom, kContains, "example", 0, 0, 0, "", "0"});
  // The sender column holds only the display name, decoded for 3.c, and the Date header's 14:05 on
  // 3 June 2024 appears as kDate.
  std::vector<std::string> expected = {
      hit(box.row(), "1.a", "Ann Smith", kDate, "Invoice for June"),
      hit(box.row(), "2.b", "Bob", kDate, "Lunch"),
      hit(box.row(), "3.c", "J\xc3\xbcrgen", kDate, "INVOICE reminder"),
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(Requests, RowsAreSearchedInTheirOrderAndTwiceWhenListedTwice) {
  // A second folder under the same root, holding one message whose subject matches.
  int other = box.root().folder("Other");
  file(box.root().local("Other") + "/cur/9.z:2,", mail({"Subject: invoice too"}));
  int first = box.root().row_of(box.path());
  // Blanks stand around some numbers, and the Other row is listed twice, so it is searched twice:
  // 9.z, then 1.a and 3.c, then 9.z again.
  std::string rows = " " + std::to_string(other) + " ," + std::to_string(first) + "," + std::to_string(other);
  EXPECT_EQ(bases(search(Request{rows, kSubject, kContains, "invoice", 0, 0, 0, "", "0"})),
            (std::vector<std::string>{"9.z", "1.a", "3.c", "9.z"}));
}

TEST_F(Requests, OnlyTheFirstEightTabsSeparate) {
  // Extra TABs belong to the ninth field, which is then not exactly "1".
  std::string request = box.rows() + "\t4\t4\tlunch\t0\t0\t0\t\t1\t";
  // With field kind 4 (subject) and match kind 4 (equals), the search for "lunch" runs and finds
  // only 2.b.
  EXPECT_EQ(bases(search(request)), (std::vector<std::string>{"2.b"}));
}

struct BadCase {
  const char* name;
  std::string request;  // "ROW" stands for the folder's row
  std::string line;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadRequests : public Requests, public testing::WithParamInterface<BadCase> {};

TEST_P(BadRequests, GiveOneLineAndSearchNothing) {
  std::string request = GetParam().request;
  // Only the first "ROW" is replaced; each case below holds it at most once.
  if (std::size_t at = request.find("ROW"); at != std::string::npos) request.replace(at, 3, box.rows());
  // A bad request gives exactly one line, "!" and a TAB followed by the reason, and no result
  // lines.
  EXPECT_EQ(search(request), (std::vector<std::string>{GetParam().line}));
  EXPECT_FALSE(store_fixture::exists(box.cache())) << "nothing was searched";
}

// "seven_tabs" has seven TABs and so eight fields. The second condition is checked even when join
// 0 would ignore it. A row too large for its type is "out of range", while a join too large is
// "not a number". The control byte after "4" shows as a blank in the failure line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    testing::Values(
        BadCase{"seven_tabs", "ROW\t4\t0\tinvoice\t0\t0\t0\t", "!\ta search of the wrong shape"},
        BadCase{"empty", "", "!\ta search of the wrong shape"},
        BadCase{"field_kind_6", "ROW\t6\t0\tinvoice\t0\t0\t0\t\t0", "!\tthe field kind of condition 1 is not 0 to 5: 6"},
        BadCase{"match_kind_5", "ROW\t4\t5\tinvoice\t0\t0\t0\t\t0", "!\tthe match kind of condition 1 is not 0 to 4: 5"},
        BadCase{"negative_join", "ROW\t4\t0\tinvoice\t-1\t0\t0\t\t0", "!\tthe join is negative: -1"},
        BadCase{"unused_second_condition_checked", "ROW\t4\t0\tinvoice\t0\t0\t-2\t\t0",
                "!\tthe match kind of condition 2 is not 0 to 4: -2"},
        BadCase{"kind_not_a_number", "ROW\t4x\t0\tinvoice\t0\t0\t0\t\t0", "!\tthe field kind of condition 1 is not a number: 4x"},
        BadCase{"row_not_a_number", "ROW,,\t4\t0\tinvoice\t0\t0\t0\t\t0", "!\ta folder row is not a number: "},
        BadCase{"row_too_large", "ROW,99999999999\t4\t0\tinvoice\t0\t0\t0\t\t0", "!\ta folder row is out of range: 99999999999"},
        BadCase{"join_overflows", "ROW\t4\t0\tinvoice\t99999999999999999999\t0\t0\t\t0",
                "!\tthe join is not a number: 99999999999999999999"},
        BadCase{"control_bytes_blanked", "ROW\t4\x01\t0\tinvoice\t0\t0\t0\t\t0",
                "!\tthe field kind of condition 1 is not a number: 4 "}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// An empty row field is no failure: no lines come back and no folder is indexed.
TEST_F(Requests, AnEmptyRowFieldSearchesNothing) {
  EXPECT_EQ(search("\t4\t0\tinvoice\t0\t0\t0\t\t0"), std::vector<std::string>{});
  EXPECT_FALSE(store_fixture::exists(box.cache()));
}

TEST_F(Requests, BlanksAroundNumbersAreAllowed) {
  // Blanks surround the rows and every number, but not the needle, which must still equal "lunch".
  std::string request = " " + box.rows() + " \t 4 \t 4 \tlunch\t 0 \t 0\t0 \t\t0";
  EXPECT_EQ(bases(search(request)), (std::vector<std::string>{"2.b"}));
}

// A negative length or a null request pointer still leaves one failure line for collect() to poll,
// and no search starts.
TEST(Start, ANegativeLengthMakesNoHandOver) {
  mail_find::start("x", -1);
  EXPECT_EQ(collect(), (std::vector<std::string>{"!\tthe search could not start"}));
  mail_find::start(nullptr, 3);
  EXPECT_EQ(collect(), (std::vector<std::string>{"!\tthe search could not start"}));
}

}  // namespace
