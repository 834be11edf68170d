// Mailboxes renumbered under the engine's feet: Courier gives a renamed
// mailbox a new UIDVALIDITY, and a server restored or moved does the same to
// any. Dovecot keeps a mailbox's UIDVALIDITY, so a scripted server plays the
// renumbering: it serves each mailbox under the UIDVALIDITY the test gives,
// makes the moves and flag changes it is asked for, and can cut the
// connection after a number of fetched messages (a check cut off, as a kill
// or a lost line leaves it).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "security/world_test.h"
#include "store/mail_pending.h"
#include "support/temp_dir.h"
#include "sync/scripted_imap.h"
#include "sync/visit_fixture.h"

namespace {

namespace fs = std::filesystem;
using imap_test::json_text;
using test_support::read_file;
using visit_test::names_in;

// The session of imap_test::start_scripted. Its state: the mailboxes by name
// ({"validity": V, "messages": [[uid, flag letters, body], ...]}) and after
// how many bodies a session is cut ("cut_after", 0: never, counted over the
// server's life while "cuts" lasts).
constexpr const char* kRenumberingImap = R"PY(
import json, re
LETTERS = {'D': '\\Draft', 'F': '\\Flagged', 'R': '\\Answered', 'S': '\\Seen', 'T': '\\Deleted'}
NAMES = {v.upper(): k for k, v in LETTERS.items()}

def save(state):
    with open(state_file + '.saved', 'w') as f:
        json.dump(state, f)
    os.rename(state_file + '.saved', state_file)

def name_of(text):
    text = text.strip()
    return text[1:-1] if text.startswith('"') else text

def session(conn, number):
    def send(text):
        conn.sendall(text.encode() if isinstance(text, str) else text)
    send('* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] scripted server ready\r\n')
    selected = None
    for tag, command, words, word in commands(conn, number):
        with open(state_file) as f:
            state = json.load(f)
        boxes = state['boxes']
        if word == 'CAPABILITY':
            send('* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n%s OK done\r\n' % tag)
        elif word == 'LOGIN':
            send(tag + ' OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] logged in\r\n')
        elif word in ('LIST', 'LSUB'):
            for name in sorted(boxes):
                send('* %s (\\HasNoChildren) "/" "%s"\r\n' % (word, name))
            send(tag + ' OK listed\r\n')
        elif word == 'SELECT':
            selected = name_of(command[len('SELECT'):])
            box = boxes.get(selected)
            if box is None:
                selected = None
                send(tag + ' NO no such mailbox\r\n')
                continue
            uids = [m[0] for m in box['messages']]
            send('* %d EXISTS\r\n* OK [UIDVALIDITY %d] v\r\n* OK [UIDNEXT %d] n\r\n%s OK [READ-WRITE] selected\r\n'
                 % (len(uids), box['validity'], box.get('next', max(uids + [0]) + 1), tag))
        elif word == 'FETCH' and selected is not None:
            first = int(words[1].split(':')[0])
            for at, m in enumerate(boxes[selected]['messages'], 1):
                if at >= first:
                    send('* %d FETCH (UID %d FLAGS (%s))\r\n' % (at, m[0], ' '.join(LETTERS[l] for l in m[1])))
            send(tag + ' OK fetched\r\n')
        elif word == 'UID' and words[1].upper() == 'FETCH' and selected is not None:
            messages = boxes[selected]['messages']
            wanted = uid_set(words[2], max([m[0] for m in messages] + [0]))
            for at, m in enumerate(messages, 1):
                if m[0] not in wanted:
                    continue
                data = m[2].encode()
                if 'BODY' not in command.upper():
                    send('* %d FETCH (UID %d RFC822.SIZE %d)\r\n' % (at, m[0], len(data)))
                    continue
                if state.get('cuts', 0) > 0 and state.get('cut_after', 0) > 0:
                    state['served'] = state.get('served', 0) + 1
                    if state['served'] > state['cut_after']:
                        state['cuts'] -= 1
                        state['served'] = 0
                        save(state)
                        log('%d cut' % number)
                        return
                    save(state)
                send(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (at, m[0], len(data)) + data + b')\r\n')
            send(tag + ' OK fetched\r\n')
        elif word == 'UID' and words[1].upper() == 'STORE' and selected is not None:
            uid = int(words[2])
            flags = set(NAMES.get(f.upper(), '') for f in re.findall(r'\\\w+', command))
            for m in boxes[selected]['messages']:
                if m[0] == uid:
                    letters = set(m[1])
                    letters = letters | flags if words[3].startswith('+') else letters - flags
                    m[1] = ''.join(sorted(letters - {''}))
            save(state)
            send(tag + ' OK stored\r\n')
        elif word == 'UID' and words[1].upper() == 'MOVE' and selected is not None:
            uid = int(words[2])
            target = name_of(' '.join(words[3:]))
            moved = [m for m in boxes[selected]['messages'] if m[0] == uid]
            if not moved or target not in boxes:
                send(tag + ' NO cannot move\r\n')
                continue
            box = boxes[target]
            new_uid = max([m[0] for m in box['messages']] + [box.get('next', 1) - 1, 0]) + 1
            box['messages'].append([new_uid, moved[0][1], moved[0][2]])
            box['next'] = new_uid + 1
            boxes[selected]['messages'] = [m for m in boxes[selected]['messages'] if m[0] != uid]
            save(state)
            send('* OK [COPYUID %d %d %d] moved\r\n%s OK moved\r\n' % (box['validity'], uid, new_uid, tag))
        elif word == 'LOGOUT':
            send('* BYE\r\n' + tag + ' OK bye\r\n')
            return
        elif word in ('NOOP', 'CHECK', 'SUBSCRIBE', 'EXPUNGE'):
            send(tag + ' OK done\r\n')
        else:
            send(tag + ' BAD unknown\r\n')

)PY";

void build(imap_test::ScriptedWorld& w) { imap_test::start_scripted(w, kRenumberingImap, R"({"boxes": {}})"); }

constexpr unsigned kOld = 77, kNew = 78;

// The message of a body number: the same number, the same bytes.
std::string body(int n) {
  return "From: a@example.org\r\nSubject: message " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) +
         "\r\n";
}

// A message: its UID, flag letters and body number.
struct Message {
  unsigned uid;
  std::string flags;
  int body;
};

std::string name_of(unsigned validity, unsigned uid, const std::string& flags) {
  return "imap." + std::to_string(validity) + "." + std::to_string(uid) + ":2," + flags;
}

// `count` unread messages from UID `first` on, with bodies 1, 2, ...
std::vector<Message> many(int count, unsigned first) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) messages.push_back({first + static_cast<unsigned>(i), "", i + 1});
  return messages;
}
std::vector<std::string> names(int count, unsigned first) {
  std::vector<std::string> found;
  for (const Message& m : many(count, first)) found.push_back(name_of(kNew, m.uid, ""));
  std::sort(found.begin(), found.end());
  return found;
}
std::string flags_of(int count) {
  std::string flags;
  for (int i = 0; i < count; ++i) flags += i == 0 ? "\"\"" : " \"\"";
  return flags;
}

class Renumbered : public security_test::WorldTest<imap_test::ScriptedWorld, build> {
 protected:
  struct Box {
    std::string name;
    unsigned validity;
    std::vector<Message> messages;
  };

  // The server's mailboxes from now on (INBOX always among them); the first
  // `cuts` sessions that fetch bodies are cut after `cut_after` of them.
  void serve(const std::vector<Box>& boxes, int cut_after = 0, int cuts = 0) {
    std::string served = "\"INBOX\": {\"validity\": 5, \"messages\": []}";
    for (const Box& box : boxes) {
      std::string messages;
      for (const Message& m : box.messages)
        messages += (messages.empty() ? "[" : ", [") + std::to_string(m.uid) + ", " + json_text(m.flags) + ", " +
                    json_text(body(m.body)) + "]";
      served += ", " + json_text(box.name) + ": {\"validity\": " + std::to_string(box.validity) +
                ", \"messages\": [" + messages + "]}";
    }
    std::ofstream(w.state_file + ".new") << "{\"boxes\": {" << served << "}, \"cut_after\": " << cut_after
                                         << ", \"cuts\": " << cuts << "}";
    fs::rename(w.state_file + ".new", w.state_file);
  }
  std::vector<std::string> check() {
    visit_test::Account a;
    a.server = "127.0.0.1";
    a.port = std::to_string(w.port());
    a.user = "u";
    a.password = "p";
    return visit_test::run(a.line());
  }
  std::string folder(const std::string& relative) const { return root / ("acct/" + relative); }
  std::string server_state() const { return read_file(w.state_file); }
  // A folder as an earlier check left it, with copies under UIDVALIDITY kOld.
  void leave(const std::string& relative, const std::vector<Message>& copies) const {
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(folder(relative) + sub);
    for (const Message& m : copies) std::ofstream(folder(relative) + "/cur/" + name_of(kOld, m.uid, m.flags)) << body(m.body);
  }
  // Moves a message file as the host does, its move journalled.
  static void move(const std::string& from, const std::string& to_folder) {
    std::string to = to_folder + "/cur/" + from.substr(from.rfind('/') + 1);
    ASSERT_TRUE(mail_pending::note_move(from, to_folder, {}, [&] { return ::rename(from.c_str(), to.c_str()) == 0; }));
  }

  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
};

// The flags of the messages of the first mailbox in a server state text, in
// order, each quoted.
std::string flags_in(const std::string& state) {
  std::string flags;
  const std::regex message(R"(\[\d+, ("[A-Z]*"), )");
  std::string box = state.substr(0, state.find("]]"));
  for (std::sregex_iterator at(box.begin(), box.end(), message), end; at != end; ++at)
    flags += (flags.empty() ? "" : " ") + (*at)[1].str();
  return flags;
}

std::vector<std::string> failures_in(const std::vector<std::string>& lines) {
  std::vector<std::string> failures;
  for (const std::string& l : lines)
    if (l.rfind("!", 0) == 0) failures.push_back(l);
  return failures;
}

// Old copies against the server's renumbered messages: each old copy whose
// bytes a new one holds is that message, once, whether the check that
// fetched the new ones ran to its end or was cut off; the server's read
// state stands unless the user journalled a mark on the old copy.
TEST_F(Renumbered, OldCopiesAreMatchedOnceAtEveryWholeCheck) {
  struct Case {
    const char* what;
    std::vector<Message> old;
    std::vector<const char*> marked;  // the user's journalled marks: "UID.seen" / "UID.unseen"
    std::vector<Message> server;      // under kNew
    int cut_after;                    // the first check is cut after this many bodies; 0: not cut
    std::vector<std::string> copies;  // in cur afterwards
    std::vector<std::string> journal;
    std::string server_flags;  // the flags of the server's messages afterwards, in order
  };
  const Case cases[] = {
      {"whole", {{1, "", 1}, {2, "S", 2}, {3, "", 3}}, {}, {{11, "", 1}, {12, "S", 2}, {13, "", 3}}, 0,
       {name_of(kNew, 11, ""), name_of(kNew, 12, "S"), name_of(kNew, 13, "")}, {}, "\"\" \"S\" \"\""},
      // A batch holds 256 messages: the first is stored whole, the second cut.
      {"cut off after 260 of 300", many(300, 1), {}, many(300, 1001), 260, names(300, 1001), {}, flags_of(300)},
      {"cut off, the same numbers", many(300, 1), {}, many(300, 1), 260, names(300, 1), {}, flags_of(300)},
      {"another client marked it unread", {{1, "S", 1}}, {}, {{11, "", 1}}, 0, {name_of(kNew, 11, "")}, {}, "\"\""},
      {"the user marked it read", {{1, "S", 1}}, {"1.seen"}, {{11, "", 1}}, 0, {name_of(kNew, 11, "S")},
       {"11.seen"}, "\"S\""},
      {"the user marked it unread, same number", {{4, "", 1}}, {"4.unseen"}, {{4, "S", 1}}, 0,
       {name_of(kNew, 4, "")}, {"4.unseen"}, "\"\""},
      {"two equal copies, one read", {{1, "S", 7}, {2, "", 7}}, {}, {{11, "", 7}, {12, "S", 7}}, 0,
       {name_of(kNew, 11, ""), name_of(kNew, 12, "S")}, {}, "\"\" \"S\""},
      {"an old copy the server lost stays", {{1, "", 1}, {5, "", 5}}, {}, {{11, "", 1}}, 0,
       {name_of(kOld, 5, ""), name_of(kNew, 11, "")}, {}, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "acct");
    leave("Box", c.old);
    for (const char* mark : c.marked) {
      unsigned uid = static_cast<unsigned>(std::stoul(mark));
      bool read = std::string(mark).ends_with(".seen");
      for (const Message& m : c.old)
        if (m.uid == uid) mail_pending::note_seen(folder("Box/cur/") + name_of(kOld, uid, m.flags), read);
    }
    serve({{"Box", kNew, c.server}}, c.cut_after, c.cut_after == 0 ? 0 : 1);
    std::vector<std::string> lines = check();
    if (c.cut_after != 0) {
      ASSERT_TRUE(visit_test::any_starting(lines, "!\tBox: ")) << testing::PrintToString(lines);
      lines = check();
    }
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("Box/cur")), c.copies) << testing::PrintToString(lines);
    for (const std::string& name : names_in(folder("Box/cur"))) {
      std::string uid = name.substr(name.rfind('.') + 1);
      uid = uid.substr(0, uid.find(':'));
      for (const Message& m : c.server) {
        if (std::to_string(m.uid) == uid && name.starts_with("imap.78.")) {
          EXPECT_EQ(read_file(folder("Box/cur/") + name), body(m.body)) << name;
        }
      }
    }
    EXPECT_EQ(names_in(folder("Box/.quillheron-pending")), c.journal);
    for (const std::string& marker : c.journal) {
      std::string uid = marker.substr(0, marker.find('.'));
      EXPECT_EQ(read_file(folder("Box/.quillheron-pending/") + marker), "imap.78." + uid);
    }
    // The journalled marks reach the server at the next check; nothing else does.
    lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    std::string state = server_state();
    std::string flags = flags_in(state.substr(state.find("\"Box\"")));
    EXPECT_EQ(flags, c.server_flags) << state;
  }
}

// A move out of a mailbox journalled before the server renumbered it names
// the message by its old number: it is carried to the message's new number
// (its copy where the user put it holds its bytes) and made at the next
// check, even when the check that fetched the renumbered mailbox was cut off.
// When nothing on the server holds its bytes the user's copy stays where it
// was put, with a line naming it.
TEST_F(Renumbered, AMoveJournalledBeforeTheRenumberingIsMadeOnce) {
  struct Case {
    const char* what;
    int cut_after;
    bool still_there;  // the server still holds the message
  };
  for (const Case& c : {Case{"whole", 0, true}, Case{"cut off", 1, true}, Case{"gone from the server", 0, false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "acct");
    serve({{"Box", kOld, {{1, "", 1}, {2, "S", 2}}}, {"Other", 90, {}}});
    std::vector<std::string> lines = check();
    ASSERT_EQ(names_in(folder("Box/cur")), (std::vector<std::string>{name_of(kOld, 1, ""), name_of(kOld, 2, "S")}))
        << testing::PrintToString(lines);
    move(folder("Box/cur/") + name_of(kOld, 1, ""), folder("Other"));
    // Renumbered before the next check: the message is 11 now.
    std::vector<Message> box = {{11, "", 1}, {12, "S", 2}};
    if (!c.still_there) box.erase(box.begin());
    serve({{"Box", kNew, box}, {"Other", 90, {}}}, c.cut_after, c.cut_after == 0 ? 0 : 1);
    lines = check();
    if (c.cut_after != 0) lines = check();
    if (!c.still_there) {
      EXPECT_TRUE(visit_test::has(lines, "!\tBox: “message 1”, moved to Other before Box was renumbered on the "
                                         "server, is no longer there: it is sent to Other"))
          << testing::PrintToString(lines);
      EXPECT_EQ(names_in(folder("Other/cur")), std::vector<std::string>{name_of(kOld, 1, "")});
      EXPECT_EQ(names_in(folder("Other/.quillheron-pending")), std::vector<std::string>{name_of(kOld, 1, "") + ".append"});
      EXPECT_EQ(names_in(folder("Box/cur")), std::vector<std::string>{name_of(kNew, 12, "S")});
      continue;
    }
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("Box/cur")), std::vector<std::string>{name_of(kNew, 12, "S")});
    EXPECT_EQ(names_in(folder("Box/.quillheron-pending")), std::vector<std::string>{"11.move"});
    EXPECT_EQ(names_in(folder("Other/cur")), std::vector<std::string>{name_of(kNew, 11, "")});

    lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("Box/cur")), std::vector<std::string>{name_of(kNew, 12, "S")});
    EXPECT_TRUE(names_in(folder("Box/.quillheron-pending")).empty());
    std::vector<std::string> other = names_in(folder("Other/cur"));
    ASSERT_EQ(other, std::vector<std::string>{name_of(90, 1, "")});
    EXPECT_EQ(read_file(folder("Other/cur/") + other.front()), body(1));
    std::string state = server_state();
    EXPECT_EQ(state.find("\"body 1"), state.rfind("\"body 1")) << state;
  }
}

}  // namespace

namespace {

// A message moved into a Local folder stays on the server, recorded so that
// no check fetches it again. After its mailbox is renumbered the record is
// carried to the message's new number (its Local copy holds its bytes),
// even by a check cut off before: it is not fetched as a second copy, and
// brought back it is that server message again, with the read state the
// user gave it, never uploaded as another.
TEST_F(Renumbered, AMessageArchivedBeforeTheRenumberingIsKnownWhenItComesBack) {
  for (int cut_after : {0, 1}) {
    SCOPED_TRACE(cut_after == 0 ? "whole" : "cut off");
    fs::remove_all(root / "acct");
    fs::remove_all(root / "Local");
    serve({{"P", kOld, {{1, "", 1}, {2, "", 2}}}});
    std::vector<std::string> lines = check();
    const std::string local = root / "Local/INBOX";
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(local + sub);
    move(folder("P/cur/") + name_of(kOld, 1, ""), local);
    lines = check();
    ASSERT_EQ(names_in(folder("P/.quillheron-archived")), std::vector<std::string>{"imap.77.1"})
        << testing::PrintToString(lines);

    serve({{"P", kNew, {{11, "", 1}, {12, "", 2}}}}, cut_after, cut_after == 0 ? 0 : 1);
    lines = check();
    if (cut_after != 0) lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("P/cur")), std::vector<std::string>{name_of(kNew, 12, "")});
    EXPECT_EQ(names_in(local + "/cur"), std::vector<std::string>{name_of(kOld, 1, "")});

    // Read in Local, then brought back.
    const std::string read = local + "/cur/" + name_of(kOld, 1, "S");
    fs::rename(local + "/cur/" + name_of(kOld, 1, ""), read);
    move(read, folder("P"));
    lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("P/cur")), (std::vector<std::string>{name_of(kNew, 11, "S"), name_of(kNew, 12, "")}));
    EXPECT_EQ(read_file(folder("P/cur/") + name_of(kNew, 11, "S")), body(1));
    lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("P/cur")), (std::vector<std::string>{name_of(kNew, 11, "S"), name_of(kNew, 12, "")}));
    EXPECT_TRUE(names_in(folder("P/.quillheron-pending")).empty());
    EXPECT_TRUE(names_in(folder("P/.quillheron-archived")).empty());
    EXPECT_EQ(flags_in(server_state().substr(server_state().find("\"P\""))), "\"S\" \"\"");
  }
}

}  // namespace

namespace {

// The record of the messages moved out of a folder replaced by something
// not the engine's (a file of garbage, a link, a FIFO): it is not read, a
// line says so, and the newest message, kept in a Local folder, still does
// not come back as a second copy.
TEST_F(Renumbered, ATamperedRecordOfMessagesMovedOutBringsNoneBack) {
  const std::string local = root / "Local/INBOX";
  for (const char* what : {"garbage", "link", "FIFO"}) {
    SCOPED_TRACE(what);
    fs::remove_all(root / "acct");
    fs::remove_all(root / "Local");
    serve({{"P", kOld, {{1, "", 1}, {2, "", 2}, {3, "", 3}}}});
    std::vector<std::string> lines = check();
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(local + sub);
    move(folder("P/cur/") + name_of(kOld, 3, ""), local);
    lines = check();
    const std::string record = folder("P/.quillheron-archived");
    ASSERT_EQ(names_in(record), std::vector<std::string>{"imap.77.3"}) << testing::PrintToString(lines);
    fs::remove_all(record);
    if (std::string(what) == "garbage") std::ofstream(record) << std::string(1 << 20, 'x');
    if (std::string(what) == "link") fs::create_directory_symlink(root.path(), record);
    if (std::string(what) == "FIFO") {
      ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    }

    lines = check();
    EXPECT_TRUE(visit_test::any_starting(lines, "!\tP: ")) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("P/cur")), (std::vector<std::string>{name_of(kOld, 1, ""), name_of(kOld, 2, "")}));
    EXPECT_EQ(names_in(local + "/cur"), std::vector<std::string>{name_of(kOld, 3, "")});
    fs::remove(record);
  }
}

}  // namespace

namespace {

// A move into the Local Trash (on the server, a move into its Trash)
// journalled before its mailbox was renumbered reaches the server's Trash
// once, carried to the message's new number.
TEST_F(Renumbered, AMoveIntoTheLocalTrashJournalledBeforeTheRenumberingIsMade) {
  fs::remove_all(root / "acct");
  fs::remove_all(root / "Local");
  serve({{"Box", kOld, {{1, "", 1}, {2, "S", 2}}}, {"Trash", 90, {}}});
  std::vector<std::string> lines = check();
  const std::string trash = root / "Local/Trash";
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(trash + sub);
  move(folder("Box/cur/") + name_of(kOld, 1, ""), trash);
  serve({{"Box", kNew, {{11, "", 1}, {12, "S", 2}}}, {"Trash", 90, {}}});
  lines = check();
  lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_TRUE(names_in(folder("Box/.quillheron-pending")).empty());
  std::string state = server_state();
  EXPECT_EQ(state.find("\"body 1"), state.rfind("\"body 1")) << state;
  EXPECT_GT(state.find("\"body 1"), state.find("\"Trash\"")) << state;
}

}  // namespace

namespace {

// A deletion journalled before its mailbox was renumbered cannot be made:
// the file is gone and nothing tells which new number was that message. It
// must not be made on whatever message now has the old number, and the user
// hears that the deleted messages are back.
TEST_F(Renumbered, DeletionsJournalledBeforeTheRenumberingAreSaidToComeBack) {
  struct Case {
    int deleted;
    const char* line;
  };
  const Case cases[] = {
      {1, "!\tTrash: 1 message deleted here before Trash was renumbered on the server is still there and comes back: "
          "delete it again"},
      {2, "!\tTrash: 2 messages deleted here before Trash was renumbered on the server are still there and come "
          "back: delete them again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    fs::remove_all(root / "acct");
    serve({{"Trash", kOld, many(3, 1)}});
    std::vector<std::string> lines = check();
    for (int i = 1; i <= c.deleted; ++i) {
      std::string path = folder("Trash/cur/") + name_of(kOld, static_cast<unsigned>(i), "");
      mail_pending::note_delete(path);
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    // Renumbered so that the old numbers name other messages now.
    serve({{"Trash", kNew, {{1, "", 3}, {2, "", 1}, {3, "", 2}}}});
    lines = check();
    EXPECT_TRUE(visit_test::has(lines, c.line)) << testing::PrintToString(lines);
    EXPECT_EQ(names_in(folder("Trash/cur")), names(3, 1));
    EXPECT_TRUE(names_in(folder("Trash/.quillheron-pending")).empty());
    EXPECT_EQ(flags_in(server_state().substr(server_state().find("\"Trash\""))), flags_of(3));
  }
}

}  // namespace
