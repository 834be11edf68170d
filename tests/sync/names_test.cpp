// Server mailbox names and local folders: modified UTF-7, the folder path of
// a mailbox and back, and the special mailboxes found by their leaf names.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "folders/mail_folders.h"
#include "sync/mail_imap.h"

namespace {

// Each case pairs a UTF-8 name with the exact text encoded() must return. A literal "&" becomes
// "&-". Non-ASCII and control bytes go into "&...-" base64 runs, and adjacent such characters
// share one run. An incomplete trailing UTF-8 sequence is dropped rather than encoded.
TEST(ModifiedUtf7, EncodesKnownNames) {
  struct Case {
    std::string_view utf_8, imap;
  };
  const Case cases[] = {
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"a&b", "a&-b"},
      {"&", "&-"},
      {"a\tb", "a&AAk-b"},  // a TAB goes inside a run
      {"\x7F", "&AH8-"},
      {"Gel\xC3\xB6scht", "Gel&APY-scht"},
      // RFC 3501's example: runs closed by "/" and at the end.
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // an astral character: two units
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xF0\x9F\x98\x80", "&ZeVnLIqe2D3eAA-"},
      {"\xC3\xBC&\xC3\xBC", "&APw-&-&APw-"},
      {"", ""},
      {"plain name", "plain name"},
      {"ab\xE6\x97", "ab"},  // a cut sequence ends the name
  };
  for (const Case& c : cases) EXPECT_EQ(mail_imap::encoded(c.utf_8), c.imap) << c.utf_8;
}

TEST(ModifiedUtf7, ValidNamesRoundTrip) {
  // Runs of one, two and three units end at every bit offset of the
  // base64 groups; code points at the edges of each UTF-8 length.
  const std::vector<std::string> pieces = {
      "a", "&", "-", ",", "+", " ", "~", "\t", "\x7F", "\xC2\x80", "\xC3\xBC", "\xDF\xBF", "\xE0\xA0\x80",
      "\xE6\x97\xA5", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  // Every ordered triple of the 19 pieces is encoded, giving 6859 names. Each name must come out
  // as printable ASCII (32 to 126) and decode back byte for byte through mail_folders::decoded, so
  // the encoder and the folder side's decoder must agree.
  int checked = 0;
  for (const std::string& a : pieces)
    for (const std::string& b : pieces)
      for (const std::string& c : pieces) {
        std::string name = a + b + c;
        std::string imap = mail_imap::encoded(name);
        // ASSERT returns from the test at the first bad byte, so one broken piece does not flood
        // the output with thousands of failures.
        for (char byte : imap) ASSERT_TRUE(byte >= 32 && byte <= 126) << name;
        EXPECT_EQ(mail_folders::decoded(imap), name) << imap;
        ++checked;
      }
  // This count is tied to the size of the piece list: adding or removing a piece needs this number
  // changed too.
  EXPECT_EQ(checked, 19 * 19 * 19);
}

TEST(LocalPath, BuildsFoldersAndRefusesBadComponents) {
  struct Case {
    std::string_view name;
    char delimiter;
    std::string_view path;  // empty: refused
  };
  const std::string long_name(201, 'x');
  // Every parent component gains ".sbd", so "A/B/C" with '/' becomes "P/A.sbd/B.sbd/C". With '/'
  // as delimiter, "A.B/C" keeps its dot, because only the delimiter splits. Names are refused for
  // a component that is empty, begins with ".", is "cur", ends in ".new" or ".sbd", or holds "/",
  // a control byte or DEL. The 201-byte name is refused too.
  const Case cases[] = {
      {"INBOX", '/', "P/INBOX"},
      {"Archive/2024", '/', "P/Archive.sbd/2024"},
      {"Archive.2024", '.', "P/Archive.sbd/2024"},
      {"A/B/C", '/', "P/A.sbd/B.sbd/C"},
      {"A.B/C", '/', "P/A.B.sbd/C"},
      {"A/B", '.', ""},  // "/" inside a component
      {".hidden", '/', ""},
      {"A/.x", '/', ""},
      {"cur", '/', ""},
      {"A.new", '.', ""},
      {"x.sbd", '/', ""},
      {"A/x.sbd/B", '/', ""},
      {"", '/', ""},
      {"/A", '/', ""},
      {"A/", '/', ""},
      {"A//B", '/', ""},
      {"A..B", '.', ""},
      {"A\x01" "B", '/', ""},
      {"A\x7F", '/', ""},
      {long_name, '/', ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_imap::local_path("P", c.name, c.delimiter), c.path) << c.name;
}

TEST(ServerName, DropsSbdAndJoinsByTheDelimiter) {
  struct Case {
    std::string_view relative;
    char delimiter;
    std::string_view name;
  };
  // server_name strips a trailing ".sbd" from each component and joins the components with the
  // delimiter. ".sbd" alone stays whole, since stripping it would leave nothing. "a.sbdx" stays
  // because the suffix must end the component.
  const Case cases[] = {
      {"Trash", '/', "Trash"},     {"x.sbd", '/', "x"},         {".sbd", '/', ".sbd"},
      {"A.sbd/B.sbd/C", '.', "A.B.C"}, {"A.sbd/B.sbd/C", '/', "A/B/C"}, {"a.sbdx", '/', "a.sbdx"},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_imap::server_name(c.relative, c.delimiter), c.name) << c.relative;
}

TEST(ServerName, UndoesLocalPath) {
  const std::vector<std::string> components = {"INBOX", "Archive", "2024",    "a b",  "Entw&APw-rfe", "x.y", "x/y",
                                               ".dot",  "cur",     "s.sbd",   "~ok",  "sbd",          "",    "A.sbd.B"};
  int accepted = 0;
  for (char delimiter : {'/', '.'}) {
    std::vector<std::string> names;
    for (const std::string& a : components) {
      names.push_back(a);
      for (const std::string& b : components) {
        names.push_back(a + delimiter + b);
        // The third component comes only from "Archive", "a b" and ".dot", which keeps the list at
        // a few thousand names per delimiter.
        for (const std::string& c : {components[1], components[3], components[7]})
          names.push_back(a + delimiter + b + delimiter + c);
      }
    }
    for (const std::string& name : names) {
      std::string path = mail_imap::local_path("/m/Acct", name, delimiter);
      // Names that local_path refuses, such as those with an empty or "cur" component, are
      // skipped; only accepted paths must round-trip.
      if (path.empty()) continue;
      ++accepted;
      ASSERT_EQ(path.rfind("/m/Acct/", 0), 0u) << path;
      // substr(8) drops the eight characters of "/m/Acct/", leaving the account-relative path that
      // server_name expects.
      EXPECT_EQ(mail_imap::server_name(path.substr(8), delimiter), name) << path;
    }
  }
  // A floor on accepted names keeps the round trip from passing with almost nothing checked if
  // local_path ever refuses too much.
  EXPECT_GT(accepted, 200);
}

TEST(SpecialMailboxes, FirstLineWithAKnownLeafInListOrder) {
  struct Case {
    const char* what;
    std::string_view list;
    mail_imap::Specials found;
  };
  // Each line is delimiter, tab, a second field, tab, name. Only the leaf after the last delimiter
  // is compared, without regard to case, and for each role the first matching line wins. So
  // "INBOX/Trash" beats the later "Trash". With '/' as delimiter, "Sent.Mail" is one leaf and
  // matches nothing.
  const Case cases[] = {
      {"first in list order wins", "/\t0\tINBOX\n/\t0\tINBOX/Trash\n/\t0\tTrash\n/\t0\tSent\n", {"INBOX/Trash", "Sent", ""}},
      {"German names, encoded", ".\t0\tGel&APY-scht\n.\t0\tGesendet\n.\t0\tINBOX.Spamverdacht\n",
       {"Gel&APY-scht", "Gesendet", "INBOX.Spamverdacht"}},
      {"case and selectability do not matter", "/\t1\tJUNK E-MAIL\n/\t0\tSent Items\n/\t0\tDeleted Messages\n",
       {"Deleted Messages", "Sent Items", "JUNK E-MAIL"}},
      {"the leaf, not the whole name", "/\t0\tTrash/Old\n/\t0\tSent.Mail\n.\t0\tOld.Junk\n", {"", "", "Old.Junk"}},
      {"an empty leaf matches nothing", "/\t0\tTrash/\n/\t0\t\n", {"", "", ""}},
      {"none", "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    mail_imap::Specials got = mail_imap::specials(c.list);
    // The roles are compared one by one, so a failure names the wrong role.
    EXPECT_EQ(got.trash, c.found.trash) << c.what;
    EXPECT_EQ(got.sent, c.found.sent) << c.what;
    EXPECT_EQ(got.junk, c.found.junk) << c.what;
  }
  const std::array<std::string_view, 1> archive = {"archive"};
  // With the lowercase "archive", the match ignores case, and "A/Archive" wins over "Archive" by
  // coming first.
  EXPECT_EQ(mail_imap::named_like("/\t0\tA/Archive\n/\t0\tArchive\n", archive), "A/Archive");
}

}  // namespace
