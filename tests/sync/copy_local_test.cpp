// A mailbox's local copies as a check finds them while the folder changes
// under it. A real server cannot be made to hold its SELECT answer while the
// folder changes, hence a scripted one: before it answers SELECT it waits a
// moment (the check lists the folder meanwhile) and then does to the mail
// root what the test asks, as the host or the user would at that time.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/world_test.h"
#include "support/temp_dir.h"
#include "sync/scripted_imap.h"
#include "sync/visit_fixture.h"

namespace {

namespace fs = std::filesystem;
using imap_test::json_text;
using test_support::read_file;

// The session of the scripted server. Its state: the UIDVALIDITY, the
// messages of INBOX ([uid, flag letters]) and the changes made during
// SELECT (["remove", directory], ["rename", from, to], ["symlink", target, path],
// ["write", path, text]).
constexpr const char* kSelectImap = R"PY(
import json, shutil
SELECT_PAUSE = 1.0  # the check's own listing of the folder is done by then, however busy the machine
LETTERS = {'D': '\\Draft', 'F': '\\Flagged', 'R': '\\Answered', 'S': '\\Seen', 'T': '\\Deleted'}

def body(uid):
    return 'From: a@example.org\r\nSubject: message %d\r\n\r\nbody %d\r\n' % (uid, uid)

def change(step):
    if step[0] == 'remove':
        shutil.rmtree(step[1])
    elif step[0] == 'rename':
        os.rename(step[1], step[2])
    elif step[0] == 'symlink':
        os.symlink(step[1], step[2])
    elif step[0] == 'write':
        with open(step[1], 'w') as f:
            f.write(step[2])

def session(conn, number):
    def send(text):
        conn.sendall(text.encode())
    send('* OK scripted server ready\r\n')
    for tag, command, words, word in commands(conn, number):
        with open(state_file) as f:
            state = json.load(f)
        messages = state['messages']
        if word == 'LOGIN':
            send(tag + ' OK logged in\r\n')
        elif word in ('LIST', 'LSUB'):
            send('* %s (\\HasNoChildren) "/" INBOX\r\n%s OK listed\r\n' % (word, tag))
        elif word == 'SELECT':
            time.sleep(SELECT_PAUSE)
            for step in state['during_select']:
                change(step)
            uids = [m[0] for m in messages]
            send('* %d EXISTS\r\n* OK [UIDVALIDITY %d] v\r\n* OK [UIDNEXT %d] n\r\n%s OK [READ-WRITE] selected\r\n'
                 % (len(uids), state['validity'], max(uids + [0]) + 1, tag))
        elif word == 'FETCH':
            first = int(words[1].split(':')[0])
            for at, (uid, flags) in enumerate(messages[first - 1:], first):
                send('* %d FETCH (UID %d FLAGS (%s))\r\n' % (at, uid, ' '.join(LETTERS[l] for l in flags)))
            send(tag + ' OK fetched\r\n')
        elif word == 'UID' and words[1].upper() == 'FETCH':
            top = max([m[0] for m in messages] + [0])
            wanted = set()
            for part in words[2].split(','):
                first, _, last = part.partition(':')
                first = top if first == '*' else int(first)
                last = first if not last else (top if last == '*' else int(last))
                wanted.update(range(min(first, last), max(first, last) + 1))
            for at, (uid, _) in enumerate(messages, 1):
                data = body(uid).encode()
                if uid not in wanted:
                    continue
                if 'BODY' in command.upper():
                    conn.sendall(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (at, uid, len(data)) + data + b')\r\n')
                else:
                    send('* %d FETCH (UID %d RFC822.SIZE %d)\r\n' % (at, uid, len(data)))
            send(tag + ' OK fetched\r\n')
        elif word == 'LOGOUT':
            send('* BYE\r\n' + tag + ' OK bye\r\n')
            return
        else:
            send(tag + ' BAD unknown\r\n')

)PY";

std::string body(unsigned uid) {
  std::string n = std::to_string(uid);
  return "From: a@example.org\r\nSubject: message " + n + "\r\n\r\nbody " + n + "\r\n";
}

void build(imap_test::ScriptedWorld& w) { imap_test::start_scripted(w, kSelectImap, "{}"); }

class LocalCopies : public security_test::WorldTest<imap_test::ScriptedWorld, build> {
 protected:
  static constexpr unsigned kValidity = 41;
  struct Message {
    unsigned uid;
    std::string flags;
  };

  // The server's INBOX and what it does to the mail root during SELECT.
  void serve(const std::vector<Message>& messages, const std::vector<std::vector<std::string>>& during_select) {
    std::string listed, steps;
    for (const Message& m : messages)
      listed += (listed.empty() ? "[" : ", [") + std::to_string(m.uid) + ", " + json_text(m.flags) + "]";
    for (const std::vector<std::string>& step : during_select) {
      std::string words;
      for (const std::string& word : step) words += (words.empty() ? "" : ", ") + json_text(word);
      steps += (steps.empty() ? "[" : ", [") + words + "]";
    }
    std::ofstream(w.state_file + ".new") << "{\"validity\": " << kValidity << ", \"messages\": [" << listed
                                         << "], \"during_select\": [" << steps << "]}";
    fs::rename(w.state_file + ".new", w.state_file);
  }
  std::vector<std::string> check(unsigned window = 0) {
    visit_test::Account a;
    a.window = window;
    a.server = "127.0.0.1";
    a.port = std::to_string(w.port());
    a.user = "u";
    a.password = "p";
    return visit_test::run(a.line());
  }
  std::string inbox(const std::string& relative = "") const { return root / ("acct/INBOX" + relative); }
  static std::string name_of(unsigned uid, const std::string& flags) {
    return "imap." + std::to_string(kValidity) + "." + std::to_string(uid) + ":2," + flags;
  }
  static std::vector<std::string> failures_in(const std::vector<std::string>& lines) {
    std::vector<std::string> failures;
    for (const std::string& line : lines)
      if (line.rfind("!", 0) == 0) failures.push_back(line);
    return failures;
  }
  static unsigned uid_in(const std::string& name) {
    return static_cast<unsigned>(std::stoul(name.substr(name.find('.', std::strlen("imap.")) + 1)));
  }
  // INBOX as an earlier check left it: a copy of each of `held` in cur.
  void leave(const std::vector<Message>& held) const {
    fs::remove_all(root / "acct");
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(inbox(sub));
    for (const Message& m : held) std::ofstream(inbox("/cur/") + name_of(m.uid, m.flags)) << body(m.uid);
  }

  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
};

// What the check's early listing saw may be gone by the time the list is
// read. A folder or a cur directory that went during SELECT is made again
// and every message of the server is fetched into it; a cur replaced by a
// link to another directory is read where the link leads. Changes of the
// host made meanwhile (a message marked read, one moved to another folder,
// each with its journal marker) stay as the host made them; a message moved
// in from a mailbox of the same UIDVALIDITY under the name of a new message
// keeps its bytes, and the new one waits for a later check.
TEST_F(LocalCopies, WhatChangesDuringSelectIsSeenByTheCheck) {
  const std::string elsewhere = root / "elsewhere";
  const std::string pending = "/.quillheron-pending/";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> during_select;
    std::vector<std::string> cur;  // afterwards
    int unseen;                    // new messages stored without S
    std::string foreign = {};      // a name in cur that holds kForeign
  };
  const std::string kForeign = "a message of another mailbox\n";
  const std::vector<Message> held = {{1, "S"}, {2, ""}, {3, "S"}};
  const std::vector<Case> cases = {
      {"the folder removed",
       {{"remove", inbox()}},
       {name_of(1, "S"), name_of(2, ""), name_of(3, "S"), name_of(4, "")},
       2},
      {"cur removed",
       {{"remove", inbox("/cur")}},
       {name_of(1, "S"), name_of(2, ""), name_of(3, "S"), name_of(4, "")},
       2},
      {"cur replaced by a link to a directory with another copy",
       {{"rename", inbox("/cur"), elsewhere + "/old"},
        {"symlink", elsewhere + "/cur", inbox("/cur")},
        {"write", elsewhere + "/cur/" + name_of(2, ""), body(2)}},
       {name_of(1, "S"), name_of(2, ""), name_of(3, "S"), name_of(4, "")},
       1},
      {"a message marked read",
       {{"rename", inbox("/cur/") + name_of(2, ""), inbox("/cur/") + name_of(2, "S")},
        {"write", inbox(pending) + "2.seen", name_of(2, "")}},
       {name_of(1, "S"), name_of(2, "S"), name_of(3, "S"), name_of(4, "")},
       1},
      {"a message moved to another folder",
       {{"rename", inbox("/cur/") + name_of(2, ""), elsewhere + "/cur/" + name_of(2, "")},
        {"write", inbox(pending) + "2.move", elsewhere + "\n" + name_of(2, "")}},
       {name_of(1, "S"), name_of(3, "S"), name_of(4, "")},
       1},
      {"a message moved in under the name of a new one",
       {{"write", inbox("/cur/") + name_of(4, ""), kForeign},
        {"write", elsewhere + pending + "4.move", inbox() + "\nimap." + std::to_string(kValidity) + ".4"}},
       {name_of(1, "S"), name_of(2, ""), name_of(3, "S"), name_of(4, "")},
       0,
       name_of(4, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    leave(held);
    fs::create_directories(inbox(pending));
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere + "/cur");
    fs::create_directories(elsewhere + pending);
    serve({{1, "S"}, {2, ""}, {3, "S"}, {4, ""}}, c.during_select);
    std::vector<std::string> lines = check();
    EXPECT_TRUE(visit_test::has(lines, "+\tacct\tINBOX\t" + std::to_string(c.unseen)))
        << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(inbox("/cur")), c.cur) << testing::PrintToString(lines);
    for (const std::string& name : c.cur)
      EXPECT_EQ(read_file(inbox("/cur/") + name), name == c.foreign ? kForeign : body(uid_in(name))) << name;
    // The message that could not be stored over the moved one has its "!"
    // line, unless the check listed the folder only after the move.
    if (c.foreign.empty()) {
      EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    }
  }
}

// Local copies are found by number whatever the order in which the server
// lists its messages: each copy takes the server's flags, moves from new
// into cur or loses the leading zeros of its number, nothing is fetched
// again, and a copy the server no longer lists goes.
TEST_F(LocalCopies, CopiesAreFoundWhateverTheOrderOfTheList) {
  const std::vector<std::vector<Message>> orders = {
      {{2, "S"}, {3, ""}, {7, "F"}, {9, "S"}, {12, ""}},
      {{12, ""}, {9, "S"}, {7, "F"}, {3, ""}, {2, "S"}},
      {{9, "S"}, {2, "S"}, {12, ""}, {3, ""}, {7, "F"}},
  };
  const std::string v = "imap." + std::to_string(kValidity) + ".";
  for (const std::vector<Message>& order : orders) {
    SCOPED_TRACE(order.front().uid);
    leave({{2, ""}, {5, "S"}, {9, "S"}, {12, "S"}});
    std::ofstream(inbox("/new/") + v + "3") << body(3);
    std::ofstream(inbox("/cur/") + v + "007:2,") << body(7);
    serve(order, {});
    std::size_t log_start = read_file(w.log_file).size();
    std::vector<std::string> lines = check();
    EXPECT_TRUE(visit_test::has(lines, "+\tacct\tINBOX\t0")) << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(inbox("/cur")),
              (std::vector<std::string>{name_of(12, ""), name_of(2, "S"), name_of(3, ""), name_of(7, "F"),
                                        name_of(9, "S")}));
    EXPECT_TRUE(visit_test::names_in(inbox("/new")).empty());
    for (const Message& m : order) EXPECT_EQ(read_file(inbox("/cur/") + name_of(m.uid, m.flags)), body(m.uid));
    EXPECT_EQ(read_file(w.log_file).find("BODY", log_start), std::string::npos) << read_file(w.log_file);
  }
}

// Only regular files are copies. A link, a directory or a FIFO named like a
// message is someone else's: whether the server lists its message with
// other flags, with the same ones or not at all, it is neither renamed nor
// deleted nor taken for the message's copy, and a message whose name a
// link holds is not stored over it; below the window it is not deleted
// either.
TEST_F(LocalCopies, EntriesThatAreNoFilesAreLeftAlone) {
  struct Entry {
    const char* sub;
    unsigned uid;
    const char* flags;
    mode_t kind;
  };
  const Entry entries[] = {
      {"/cur/", 6, "", S_IFLNK},   // listed with S
      {"/cur/", 8, "F", S_IFDIR},  // listed without flags
      {"/new/", 2, "", S_IFIFO},   // not listed
      {"/cur/", 5, "", S_IFLNK},   // not listed
      {"/cur/", 9, "", S_IFLNK},   // listed under this very name
      {"/cur/", 1, "FS", S_IFLNK}, // the name of copy 1 with the listed flags
  };
  // With a window of 2 the server lists 8 and 9 alone, and the entries of
  // lower numbers lie below the window: the copies 1 and 3 stay there too.
  struct Case {
    unsigned window;
    std::vector<std::pair<unsigned, const char*>> fetched;
    std::size_t in_cur;  // entries afterwards
  };
  for (const Case& c : {Case{0, {{6, "S"}, {8, ""}}, 9}, Case{2, {{8, ""}}, 8}}) {
    SCOPED_TRACE(c.window);
    leave({{1, "S"}, {3, ""}});
    for (const Entry& e : entries) {
      std::string path = inbox(e.sub) + name_of(e.uid, e.flags);
      int made = e.kind == S_IFLNK   ? ::symlink((root / "nowhere").c_str(), path.c_str())
                 : e.kind == S_IFDIR ? ::mkdir(path.c_str(), 0700)
                                     : ::mkfifo(path.c_str(), 0600);
      ASSERT_EQ(made, 0) << path;
    }
    serve({{1, "FS"}, {3, ""}, {6, "S"}, {8, ""}, {9, ""}}, {});
    std::vector<std::string> lines = check(c.window);
    for (const Entry& e : entries) {
      struct stat st {};
      std::string path = inbox(e.sub) + name_of(e.uid, e.flags);
      EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == e.kind) << path;
    }
    for (const auto& [uid, flags] : c.fetched)
      EXPECT_EQ(read_file(inbox("/cur/") + name_of(uid, flags)), body(uid)) << uid;
    EXPECT_EQ(visit_test::names_in(inbox("/cur")).size(), c.in_cur)
        << testing::PrintToString(visit_test::names_in(inbox("/cur")));
    EXPECT_TRUE(visit_test::has(lines, "!\tcannot store a message in INBOX")) << testing::PrintToString(lines);
  }
}

// A message with a file in new and one in cur that already bears the
// server's flags: the one in new is a second copy and goes. Only while that
// name still holds the same message, though: when the host put a link or
// another message there after the listing, the file in new is the only copy
// left and stays, as does what the host put there.
TEST_F(LocalCopies, ASecondCopyGoesOnlyWhileItsTwinHoldsTheName) {
  const std::string elsewhere = root / "elsewhere";
  const std::string twin = inbox("/cur/") + name_of(2, "S");
  const std::string second = inbox("/new/") + "imap." + std::to_string(kValidity) + ".2";
  const std::string kForeign = "a message of another mailbox\n";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> during_select;
    bool second_stays;
    mode_t twin_kind;
    std::string twin_text;
  };
  const std::vector<Case> cases = {
      {"the twin as listed", {}, false, S_IFREG, body(2)},
      {"the twin replaced by a link",
       {{"rename", twin, elsewhere + "/cur/twin"}, {"symlink", elsewhere + "/cur/twin", twin}},
       true, S_IFLNK, body(2)},
      {"the twin replaced by another message",
       {{"rename", twin, elsewhere + "/cur/twin"}, {"write", twin, kForeign}},
       true, S_IFREG, kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    leave({{1, ""}, {2, "S"}});
    std::ofstream(second) << body(2);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere + "/cur");
    serve({{1, ""}, {2, "S"}}, c.during_select);
    std::vector<std::string> lines = check();
    EXPECT_TRUE(visit_test::has(lines, "+\tacct\tINBOX\t0")) << testing::PrintToString(lines);
    struct stat st {};
    EXPECT_TRUE(::lstat(twin.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == c.twin_kind);
    EXPECT_EQ(read_file(twin), c.twin_text);
    if (c.second_stays)
      EXPECT_EQ(read_file(second), body(2));
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
    EXPECT_EQ(read_file(inbox("/cur/") + name_of(1, "")), body(1));
  }
}

// A message the server no longer lists loses its copy and every other
// file of it (in new, its number written in another way). A link the host
// put under one of their names after the listing is not one of them: it
// stays, while the files of the message go.
TEST_F(LocalCopies, WhatGoesWithAGoneMessageIsItsFilesAlone) {
  const std::string v = "imap." + std::to_string(kValidity) + ".";
  const std::string target = root / "elsewhere";
  const std::vector<std::string> files = {inbox("/cur/") + name_of(2, ""), inbox("/new/") + v + "2",
                                          inbox("/cur/") + v + "002:2,S"};
  for (const std::string& linked : files) {
    SCOPED_TRACE(linked);
    leave({{1, ""}});
    for (const std::string& file : files) std::ofstream(file) << body(2);
    std::ofstream(target) << "someone else's\n";
    serve({{1, ""}, {3, ""}}, {{"rename", linked, linked + ".away"}, {"symlink", target, linked}});
    std::vector<std::string> lines = check();
    EXPECT_TRUE(visit_test::has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);
    for (const std::string& file : files) {
      struct stat st {};
      if (file == linked)
        EXPECT_TRUE(::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << file;
      else
        EXPECT_NE(::lstat(file.c_str(), &st), 0) << file;
    }
    EXPECT_EQ(read_file(target), "someone else's\n");
  }
}

// A copy whose number is written in another way ("007") has its journal
// markers under the number as its name writes it, where the host put them
// when it marked the copy read. With such a marker the copy stays as the
// host left it, whether the server lists its message with other flags or
// no longer lists it; so does its other file. (The scripted server refuses
// the STORE that would carry the read mark, so the marker is still there
// when the check reaches the copy, as after any refused STORE.)
TEST_F(LocalCopies, ACopysMarkerUnderTheNumberItsNameWritesKeepsIt) {
  const std::string v = "imap." + std::to_string(kValidity) + ".";
  const std::string marked = inbox("/cur/") + v + "007:2,S";
  const std::string twin = inbox("/new/") + v + "7";
  struct Case {
    const char* what;
    std::vector<Message> listed;
    bool with_twin;
  };
  const std::vector<Case> cases = {
      {"listed unread", {{1, ""}, {7, ""}}, false},
      {"listed unread, with another file", {{1, ""}, {7, ""}}, true},
      {"no longer listed", {{1, ""}, {8, "S"}}, false},
      {"no longer listed, with another file", {{1, ""}, {8, "S"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    leave({{1, ""}});
    std::ofstream(marked) << body(7);
    if (c.with_twin) std::ofstream(twin) << body(7);
    fs::create_directories(inbox("/.quillheron-pending"));
    std::ofstream(inbox("/.quillheron-pending/007.seen")) << v << "007";
    serve(c.listed, {});
    std::vector<std::string> lines = check();
    EXPECT_TRUE(visit_test::has(lines, "+\tacct\tINBOX\t0")) << testing::PrintToString(lines);
    EXPECT_EQ(read_file(marked), body(7));
    EXPECT_FALSE(fs::exists(inbox("/cur/") + name_of(7, "")));
    if (c.with_twin) {
      EXPECT_EQ(read_file(twin), body(7));
    }
  }
}

}  // namespace
