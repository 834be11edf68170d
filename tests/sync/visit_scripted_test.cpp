// Account visits against a small scripted IMAP server on 127.0.0.1, for
// what Dovecot will not do on demand: list no INBOX at all, flag a parent
// \Noselect in its LIST answer, refuse a mailbox's message list, and refuse
// one FETCH once and serve it at the next session. The server reads its mailboxes from a JSON file at every
// command, so each test sets the server's state it needs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/https_peers.h"
#include "security/world_test.h"
#include "support/temp_dir.h"
#include "sync/mail_imap_visit.h"
#include "sync/scripted_imap.h"
#include "sync/visit_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using visit_test::count_tag;
using visit_test::has;

// Goes between kScriptedImapStart and kScriptedImapAccept; `state_file` and
// `log_file` are set in front of it. Every connection is bounded to two
// minutes; the server ends with the test program.
constexpr const char* kFakeImap = R"PY(
import json
refused = set()  # "mailbox uid" keys already refused once

def argument(text):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].replace('\\"', '"').replace('\\\\', '\\')
    return text

def quoted(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'

LETTERS = {'D': '\\Draft', 'F': '\\Flagged', 'R': '\\Answered', 'S': '\\Seen', 'T': '\\Deleted'}

def session(conn, number):
    def send(text):
        conn.sendall(text.encode() if isinstance(text, str) else text)
    send('* OK scripted server ready\r\n')
    selected = None
    for line in lines(conn):
        tag, _, command = line.decode().partition(' ')
        words = command.split(' ')
        word = words[0].upper()
        log('%d %s' % (number, 'LOGIN' if word == 'LOGIN' else command))
        with open(state_file) as f:
            state = json.load(f)
        if word == 'LOGIN':
            send(tag + ' OK logged in\r\n')
        elif word == 'LIST':
            for flags, name in state['list']:
                send('* LIST (%s) "/" %s\r\n' % (flags, quoted(name)))
            send(tag + ' OK listed\r\n')
        elif word == 'LSUB':
            for name in state['lsub']:
                send('* LSUB () "/" %s\r\n' % quoted(name))
            send(tag + ' OK listed\r\n')
        elif word == 'SELECT':
            selected = argument(command[len('SELECT'):])
            box = state['boxes'].get(selected)
            if box is None:
                selected = None
                send(tag + " NO Mailbox doesn't exist\r\n")
                continue
            uids = [m[0] for m in box['messages']]
            send('* %d EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)\r\n'
                 '* OK [UIDVALIDITY %d] v\r\n* OK [UIDNEXT %d] n\r\n%s OK [READ-WRITE] selected\r\n'
                 % (len(uids), box['validity'], max(uids + [0]) + 1, tag))
        elif word == 'FETCH' and selected in state.get('refuse_list', []):
            send(tag + ' NO cannot list the messages now\r\n')
        elif word == 'FETCH' and selected is not None:
            first = int(words[1].split(':')[0])
            for number_in_box, (uid, letters, _) in enumerate(state['boxes'][selected]['messages'], 1):
                if number_in_box >= first:
                    flags = ' '.join(LETTERS[l] for l in letters)
                    send('* %d FETCH (UID %d FLAGS (%s))\r\n' % (number_in_box, uid, flags))
            send(tag + ' OK fetched\r\n')
        elif word == 'UID' and len(words) > 2 and words[1].upper() == 'FETCH' and selected is not None:
            uid = int(words[2])
            key = '%s %d' % (selected, uid)
            with lock:
                refuse = key in state.get('refuse_once', []) and key not in refused
                refused.add(key)
            if refuse:
                send(tag + ' NO message not available now\r\n')
                continue
            for number_in_box, (held, _, body) in enumerate(state['boxes'][selected]['messages'], 1):
                if held == uid:
                    data = body.encode()
                    send(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (number_in_box, uid, len(data)) + data + b')\r\n')
            send(tag + ' OK fetched\r\n')
        elif word == 'LOGOUT':
            send('* BYE\r\n' + tag + ' OK bye\r\n')
            return
        else:
            send(tag + ' BAD unknown\r\n')

def serve(conn, number):
    try:
        conn.settimeout(120)
        conn = ctx.wrap_socket(conn, server_side=True)
        session(conn, number)
    except Exception as e:
        log('error %r' % e)
    finally:
        conn.close()

)PY";

struct World {
  test_support::TempDir dir;
  std::map<std::string, std::string> tls;
  std::unique_ptr<test_support::ScopedEnv> ca_env;
  std::unique_ptr<security_test::ScriptedHttps> server;
  std::string state_file, log_file;
};

void build(World& w) {
  w.tls = security_test::start_peer("tls-ca.sh", w.dir / "tls");
  ASSERT_FALSE(w.tls.empty());
  w.ca_env = std::make_unique<test_support::ScopedEnv>("QUILLHERON_CA_FILE", w.tls.at("PEER_CA").c_str());
  w.state_file = w.dir / "state.json";
  w.log_file = w.dir / "server.log";
  std::ofstream(w.state_file) << R"({"list": [], "lsub": [], "boxes": {}})";
  std::string program =
      "state_file = '" + w.state_file + "'\nlog_file = '" + w.log_file + "'\n" + imap_test::kScriptedImapStart + kFakeImap +
      imap_test::kScriptedImapAccept;
  w.server = std::make_unique<security_test::ScriptedHttps>(w.dir / "imap", w.tls.at("PEER_CERT"),
                                                            w.tls.at("PEER_KEY"), program.c_str());
}

// One message on the scripted server.
struct Message {
  unsigned uid;
  std::string flags;  // letters out of DFRST
};

std::string body(unsigned uid) {
  std::string n = std::to_string(uid);
  return "From: a@example.org\r\nSubject: message " + n + "\r\n\r\nbody " + n + "\r\n";
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

class ScriptedVisit : public security_test::WorldTest<World, build> {
 protected:
  struct Box {
    std::string name;
    std::string flags;  // LIST flags
    bool selectable;    // served by SELECT
    std::vector<Message> messages;
  };

  // The server's state from now on: its LIST lines in order (all of them
  // subscribed), the messages ("mailbox uid") whose FETCH it refuses once,
  // and the mailboxes whose message list it refuses.
  void serve(const std::vector<Box>& boxes, const std::vector<std::string>& refuse_once = {},
             const std::vector<std::string>& refuse_list = {}) {
    std::string list, lsub, served, refused, unlisted;
    for (const Box& box : boxes) {
      list += (list.empty() ? "" : ", ") + std::string("[") + json_text(box.flags) + ", " + json_text(box.name) + "]";
      lsub += (lsub.empty() ? "" : ", ") + json_text(box.name);
      if (!box.selectable) continue;
      std::string messages;
      for (const Message& m : box.messages)
        messages += (messages.empty() ? "" : ", ") + std::string("[") + std::to_string(m.uid) + ", " +
                    json_text(m.flags) + ", " + json_text(body(m.uid)) + "]";
      served += (served.empty() ? "" : ", ") + json_text(box.name) + ": {\"validity\": " + std::to_string(kValidity) +
                ", \"messages\": [" + messages + "]}";
    }
    for (const std::string& key : refuse_once) refused += (refused.empty() ? "" : ", ") + json_text(key);
    for (const std::string& name : refuse_list) unlisted += (unlisted.empty() ? "" : ", ") + json_text(name);
    std::string text = "{\"list\": [" + list + "], \"lsub\": [" + lsub + "], \"boxes\": {" + served +
                       "}, \"refuse_once\": [" + refused + "], \"refuse_list\": [" + unlisted + "]}";
    std::string temporary = w.state_file + ".new";
    std::ofstream(temporary) << text;
    fs::rename(temporary, w.state_file);
  }
  std::vector<std::string> check() {
    visit_test::Account a;
    a.server = "127.0.0.1";
    a.port = std::to_string(std::atoi(w.server->url("").substr(std::strlen("https://127.0.0.1:")).c_str()));
    a.user = "u";
    a.password = "p";
    return visit_test::run(a.line());
  }
  std::string folder(const std::string& relative) const { return root / ("acct/" + relative); }
  static std::string name_of(unsigned uid, const std::string& flags) {
    return "imap." + std::to_string(kValidity) + "." + std::to_string(uid) + ":2," + flags;
  }
  std::string server_log() const { return read_file(w.log_file); }
  // A folder left from an earlier check, with one synchronised message.
  void leave(const std::string& relative) const {
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(folder(relative) + sub);
    std::ofstream(folder(relative) + "/cur/" + name_of(1, "S")) << body(1);
  }

  static constexpr unsigned kValidity = 77;
  test_support::TempDir root;
  test_support::ScopedEnv mail_env{"QUILLHERON_MAIL", root.path().c_str()};
};

// Without INBOX in the server's list, the list may be partial: no folder is
// pruned. INBOX counts in any case.
TEST_F(ScriptedVisit, NoFolderIsPrunedWhenTheServerListsNoInbox) {
  struct Case {
    const char* inbox;  // the INBOX line's name; none when empty
    bool pruned;
  };
  for (const Case& c : {Case{"INBOX", true}, Case{"Inbox", true}, Case{"", false}}) {
    SCOPED_TRACE(*c.inbox == '\0' ? "no INBOX" : c.inbox);
    fs::remove_all(root / "acct");
    leave("Stale");
    std::vector<Box> boxes = {{"Archive", "\\HasNoChildren", true, {{5, "S"}}}};
    if (*c.inbox != '\0') boxes.push_back({c.inbox, "\\HasNoChildren", true, {}});
    serve(boxes);
    std::vector<std::string> lines = check();
    EXPECT_TRUE(has(lines, "+\tacct\tArchive\t0")) << testing::PrintToString(lines);
    EXPECT_EQ(read_file(folder("Archive/cur/") + name_of(5, "S")), body(5));
    EXPECT_EQ(has(lines, "-\tacct\tStale"), c.pruned) << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::exists(folder("Stale")), !c.pruned);
  }
}

// A parent the server flags \Noselect is only a container: it is never
// selected nor copied, its child is, and its own folder left from the time
// it held mail is pruned while the child's stays.
TEST_F(ScriptedVisit, ANoselectParentIsOnlyAContainer) {
  leave("Parent");
  serve({{"INBOX", "\\HasNoChildren", true, {}},
         {"Parent", "\\Noselect \\HasChildren", false, {}},
         {"Parent/Child", "\\HasNoChildren", true, {{3, ""}}}});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(has(lines, "*\tParent/Child")) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "+\tacct\tParent/Child\t1"));
  EXPECT_EQ(read_file(folder("Parent.sbd/Child/cur/") + name_of(3, "")), body(3));
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tParent\t"));
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << testing::PrintToString(lines);
  EXPECT_EQ(server_log().find("SELECT Parent\n"), std::string::npos) << server_log();
  EXPECT_TRUE(has(lines, "-\tacct\tParent"));
  EXPECT_FALSE(visit_test::exists(folder("Parent")));

  // A fresh account makes no folder for the container.
  fs::remove_all(root / "acct");
  lines = check();
  EXPECT_FALSE(has(lines, "*\tParent"));
  EXPECT_FALSE(visit_test::exists(folder("Parent")));
  EXPECT_TRUE(visit_test::exists(folder("Parent.sbd/Child/cur/") + name_of(3, "")));
}

// A real server will not refuse one FETCH on demand, hence the scripted one:
// a message it would not hand out once is recorded and fetched at the next
// check, although newer messages were stored above it meanwhile.
TEST_F(ScriptedVisit, ARefusedFetchIsTriedAgainAtTheNextCheck) {
  const std::vector<Box> boxes = {{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, ""}}}};
  serve(boxes, {"INBOX 2"});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed")) << testing::PrintToString(lines);
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(1, "S")));
  EXPECT_TRUE(visit_test::exists(folder("INBOX/cur/") + name_of(3, "")));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(2, "")));
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1"));
  EXPECT_EQ(read_file(folder("INBOX/.quillheron-retry")), std::to_string(kValidity) + " 2\n");

  lines = check();
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(2, "")), body(2));
  EXPECT_TRUE(has(lines, "~\tacct\timap." + std::to_string(kValidity) + ".2\t0")) << testing::PrintToString(lines);
  EXPECT_EQ(count_tag(lines, '~'), 1);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1"));
  EXPECT_FALSE(visit_test::exists(folder("INBOX/.quillheron-retry")));
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")).size(), 3u);
}

// A mailbox whose message list the server refuses fails alone: its failure
// line and no "+" line; the next mailbox is copied.
TEST_F(ScriptedVisit, ARefusedMessageListFailsOnlyItsMailbox) {
  serve({{"INBOX", "\\HasNoChildren", true, {{1, ""}}}, {"Archive", "\\HasNoChildren", true, {{4, "S"}}}}, {},
        {"INBOX"});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t"));
  EXPECT_TRUE(has(lines, "+\tacct\tArchive\t0"));
  EXPECT_EQ(read_file(folder("Archive/cur/") + name_of(4, "S")), body(4));
}

}  // namespace
