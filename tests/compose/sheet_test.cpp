#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/mail_compose.h"

namespace {

// The eight fields in their order, for comparing whole sheets.
std::vector<std::string> fields(const mail_compose::parsed_sheet& s) {
  return {s.to, s.from, s.subject, s.cc, s.bcc, s.attached, s.body, s.options};
}

TEST(SheetParse, HeaderLinesEmptyLineAndBody) {
  struct Case {
    std::string sheet;
    std::vector<std::string> fields;  // to, from, subject, cc, bcc, attached, body, options
  } cases[] = {
      {"To: a@x.org\nSubject: Hi\n\nBody line\n", {"a@x.org", "", "Hi", "", "", "", "Body line\n", ""}},
      {"To: a@x.org\r\nSubject: Hi\r\n\r\nBody line\r\n", {"a@x.org", "", "Hi", "", "", "", "Body line\n", ""}},
      // a line of SPACEs ends the header; a TAB alone is a line without colon
      {"Subject: s\n   \nbody", {"", "", "s", "", "", "", "body", ""}},
      {"Subject: s\n\t\nTo: t@x.org\n\nbody", {"t@x.org", "", "s", "", "", "", "body", ""}},
      // the name is not trimmed
      {"To : a@x.org\n\n", {"", "", "", "", "", "", "", ""}},
      {"Subject: one\nSubject: two\n\n", {"", "", "two", "", "", "", "", ""}},
      {"Subject:   Re: a: b  \n\n", {"", "", "Re: a: b", "", "", "", "", ""}},
      {"Subject: \tx\t\n\n", {"", "", "\tx\t", "", "", "", "", ""}},  // TABs stay
      // no empty line: no body, whatever follows
      {"To: a@x.org\nJust words\nmore", {"a@x.org", "", "", "", "", "", "", ""}},
      {"To: a@x.org\n", {"a@x.org", "", "", "", "", "", "", ""}},
      {"", {"", "", "", "", "", "", "", ""}},
      // names in any case; no continuation lines
      {"FROM: Me <me@x.org>\nCC: c@x.org\nbCC: b@x.org\nATTACHED: /a; /b\nX-QuillHeron-Options: qp=0\n"
       "Subject: first\n second\n\nB",
       {"", "Me <me@x.org>", "first", "c@x.org", "b@x.org", "/a; /b", "B", "qp=0"}},
      // the body keeps everything after the first empty line, empty lines too
      {"To: a@x.org\n\n\nSubject: not a header\n\n", {"a@x.org", "", "", "", "", "", "\nSubject: not a header\n\n", ""}},
      {"X-Other: z\nTo:\n\nb", {"", "", "", "", "", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(mail_compose::parse(c.sheet)), c.fields) << c.sheet;
}

TEST(SheetOptions, OnlyTheFirstOccurrenceOfAKeyIsTried) {
  struct Case {
    std::string options, key, value;
  } cases[] = {
      {"qp=0;html=only", "qp", "0"},
      {"qp=0;html=only", "html", "only"},
      {" qp = 0 ; html=only", "qp", ""},  // a blank before "=" hides the item
      {"qp=0 ; html = only ", "html", ""},
      {"qp= 0 ; html=only ", "qp", "0"},
      {"qp=0 html=only", "qp", "0 html=only"},
      {"qp=0 html=only", "html", "only"},
      {"xfcc=0; fcc=1", "fcc", ""},
      {"fcc=1; xfcc=0", "fcc", "1"},
      {"priority=5", "priority", "5"},
      {"priority=", "priority", ""},
      {"", "qp", ""},
      {"signer=ABCD EF01 ;smime=1", "signer", "ABCD EF01"},
      {"enc=uu", "enc", "uu"},
      {"enc=UU", "enc", "UU"},  // values are compared by the callers, exactly
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::option(c.options, c.key), c.value) << c.options << " / " << c.key;
}

TEST(SheetOptions, WantsFcc) {
  struct Case {
    std::string sheet;
    bool wants;
  } cases[] = {
      {"X-QuillHeron-Options: fcc=1\n\n", true},
      {"x-quillheron-options: qp=0; fcc = 1\n\n", false},
      {"x-quillheron-options: qp=0; fcc=1 \n\n", true},
      {"x-quillheron-options: nofcc=1; fcc=1\n\n", false},
      {"x-quillheron-options: fcc=11\n\n", false},
      {"Subject: x\n\nx-quillheron-options: fcc=1\n", false},  // in the body
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_compose::wants_fcc(c.sheet), c.wants) << c.sheet;
}

}  // namespace
