// Account visits against a small scripted IMAP server on 127.0.0.1, for
// what Dovecot will not do on demand: list no INBOX at all, flag a parent
// \Noselect in its LIST answer, refuse a mailbox's message list, refuse
// one FETCH once and serve it at the next session, and answer a FETCH with
// lies (another UID, the header alone, numbers beyond 32 bits, literals of
// impossible sizes, a message too large to fetch). The server reads its
// mailboxes from a JSON file at every command, so each test sets the
// server's state it needs.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/https_peers.h"
#include "security/world_test.h"
#include "support/temp_dir.h"
#include "store/mail_pending.h"
#include "sync/imap_shim.h"
#include "sync/imap_shim_internal.h"
#include "sync/short_read_wait.h"
#include "sync/mail_imap_tmp.h"
#include "sync/mail_imap_visit.h"
#include "sync/scripted_imap.h"
#include "sync/visit_fixture.h"
#include "support/patience.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using visit_test::count_tag;
using visit_test::has;
using imap_test::json_text;

// The session of imap_test::start_scripted; every connection is bounded to
// two minutes, and the server ends with the test program.
constexpr const char* kFakeImap = R"PY(
import json
import os
import re
import time
refused = {}  # "mailbox uid" -> the session that refuses it; later ones serve it
silenced = {}  # the same for the FETCH after which the server goes silent
cut_subscribe = []  # the sessions that changed a subscription
TOO_BIG = 300 << 20  # the size a message too large to fetch claims
# What an oversized message's literal carries beyond the size it announced.
PAD = (b'y' * 1022 + b'\r\n') * (6 << 10)
TRICKLE_SECONDS = 0.25  # between the bytes of a trickled answer
TRICKLE_BYTES = 2400    # ten minutes' worth, far beyond any test
FLOOD = 4 << 20  # tiny items in a flooded answer: 8 MiB or 12 MiB of them

def literal(head, count, data):
    return head + b' {%d}\r\n' % count + data + b')\r\n'

# One message's answer to UID FETCH (UID BODY.PEEK[]), true or lying; None
# when the answer was sent in pieces or the connection is to end.
def body_answer(send, at, uid, body, lie):
    data = body.encode()
    if lie == 'other_uid':
        return literal(b'* %d FETCH (UID %d BODY[]' % (at, uid + 100), len(data), data)
    if lie == 'header_only':
        head = data.split(b'\r\n\r\n')[0] + b'\r\n\r\n'
        return literal(b'* %d FETCH (UID %d BODY[HEADER]' % (at, uid), len(head), head)
    if lie == 'wide_uid':
        return literal(b'* %d FETCH (UID %d BODY[]' % (at, uid + 2**32), len(data), data)
    if lie == 'short_literal':
        return literal(b'* %d FETCH (UID %d BODY[]' % (at, uid), len(data) + 2**32, data)
    if lie == 'huge_literal':
        send(b'* %d FETCH (UID %d BODY[] {4294967295}\r\n' % (at, uid) + b'x' * (1 << 20))
        return None
    if lie == 'oversized':
        data += PAD
    if lie == 'trickle':
        send(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (at, uid, TRICKLE_BYTES))
        try:
            for _ in range(TRICKLE_BYTES):
                send(b'x')
                time.sleep(TRICKLE_SECONDS)
        except OSError:
            pass  # the client left; nothing to log at a time no test expects
        return None
    if lie == 'too_big':
        send(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (at, uid, TOO_BIG))
        piece = (b'y' * 1022 + b'\r\n') * 1024
        for _ in range(TOO_BIG // len(piece)):
            send(piece)
        send(b')\r\n')
        return b''
    return literal(b'* %d FETCH (UID %d BODY[]' % (at, uid), len(data), data)

def argument(text):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].replace('\\"', '"').replace('\\\\', '\\')
    return text

def quoted(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'

LETTERS = {'D': '\\Draft', 'F': '\\Flagged', 'R': '\\Answered', 'S': '\\Seen', 'T': '\\Deleted'}

# Hostile words for the line of a message list's second message, given the
# command's tag; after those of ENDS the server closes the connection.
HOSTILE = {
    'uid_literal': lambda tag, at, uid: b'* %d FETCH (UID {%d}\r\n%d FLAGS ())\r\n' % (at, len(str(uid)), uid),
    'flags_literal': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS {8}\r\n(\\Seen))\r\n' % (at, uid),
    'fake_end_in_literal': lambda tag, at, uid: (
        b'* %d FETCH (X-A {%d}\r\n%s OK fake\r\n UID %d FLAGS ())\r\n' % (at, len(tag) + 10, tag.encode(), uid)),
    'empty_literal': lambda tag, at, uid: b'* %d FETCH (X-A {0}\r\n UID %d FLAGS ())\r\n' % (at, uid),
    'brace_in_string': lambda tag, at, uid: b'* %d FETCH (X-A "{5}" UID %d FLAGS ())\r\n' % (at, uid),
    'other_tag': lambda tag, at, uid: b'X%s OK early\r\n' % tag.encode() + b'* %d FETCH (UID %d FLAGS ())\r\n' % (at, uid),
    'uid_zero': lambda tag, at, uid: b'* %d FETCH (UID 0 FLAGS ())\r\n' % at,
    'uid_wide': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS ())\r\n' % (at, uid + 2**32),
    # The message's flags changed while the list was on its way.
    'twice': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS ())\r\n* %d FETCH (UID %d FLAGS (\\Seen))\r\n' % (at, uid, at, uid),
    'nul_in_flags': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS (\\Seen\x00))\r\n' % (at, uid),
    'cr_in_flags': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS (\\Seen\r))\r\n' % (at, uid),
    'brace_in_text': lambda tag, at, uid: b'* OK [ALERT] at {5}\r\n* %d FETCH (UID %d FLAGS ())\r\n' % (at, uid),
    'brace_after_count': lambda tag, at, uid: b'* 3 EXISTS {5}\r\n* %d FETCH (UID %d FLAGS ())\r\n' % (at, uid),
    'two_uids': lambda tag, at, uid: b'* %d FETCH (UID %d FLAGS () UID %d)\r\n' % (at, uid, uid + 100),
    'huge_literal': lambda tag, at, uid: b'* %d FETCH (X-A {4294967295}\r\n' % at + b'x' * (1 << 20),
    'bye': lambda tag, at, uid: b'* BYE going away\r\n',
    'cut': lambda tag, at, uid: b'* %d FETCH (UID %d FL' % (at, uid),
    # 100 MB of one line, in parts split by empty literals.
    'swollen': lambda tag, at, uid: (b'* %d FETCH (X-A ' % at + (b'a' * 1000 + b' {0}\r\n') * 100000 +
                                     b'UID %d FLAGS ())\r\n' % uid),
}
ENDS = ('bye', 'cut', 'huge_literal')

def session(conn, number):
    def send(text):
        conn.sendall(text.encode() if isinstance(text, str) else text)
    with open(state_file) as f:
        flood = json.load(f).get('flood', '')
    if flood == 'greeting':
        send(b'* OK [CAPABILITY IMAP4rev1' + b' X' * FLOOD + b'] ready\r\n')
    else:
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
        elif word == 'LIST' and flood == 'LIST':
            send(b'* LIST (' + b'\\a ' * FLOOD + b'\\a) "/" INBOX\r\n' + tag.encode() + b' OK listed\r\n')
        elif word == 'LIST':
            # Held until the test's file appears (a minute at most).
            hold = state.get('hold_list', '')
            for _ in range(1200):
                if not hold or os.path.exists(hold):
                    break
                time.sleep(0.05)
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
            if flood == 'SELECT':
                send(b'* FLAGS (' + b'\\a ' * FLOOD + b'\\a)\r\n')
            send('* %d EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)\r\n'
                 '* OK [UIDVALIDITY %d] v\r\n* OK [UIDNEXT %d] n\r\n%s OK [READ-WRITE] selected\r\n'
                 % (len(uids), box['validity'], max(uids + [0]) + 1, tag))
        elif word == 'FETCH' and selected in state.get('refuse_list', []):
            send(tag + ' NO cannot list the messages now\r\n')
        elif word == 'FETCH' and selected is not None:
            first = int(words[1].split(':')[0])
            style = state.get('listing', '')
            messages = state['boxes'][selected]['messages']
            for number_in_box, message in enumerate(messages, 1):
                if number_in_box >= first:
                    flags = ' '.join(LETTERS[l] for l in message[1])
                    if flood == 'FETCH' and number_in_box == 1:
                        send(b'* 1 FETCH (UID %d FLAGS (%s ' % (message[0], flags.encode()) + b'\\a ' * FLOOD +
                             b'\\a))\r\n')
                    elif style == 'odd':
                        # Honest but unusual: unsolicited lines between, the items
                        # the other way round, a literal and items not asked for.
                        send('* %d EXISTS\r\n* OK [ALERT] still here\r\n* %d FETCH (FLAGS (\\Seen))\r\n'
                             % (len(messages), number_in_box))
                        send(b'* %d FETCH (X-NOTE {5}\r\na)\r\nb MODSEQ (5) FLAGS (%s) UID %d)\r\n'
                             % (number_in_box, flags.encode(), message[0]))
                    elif style in HOSTILE and number_in_box == 2:
                        send(HOSTILE[style](tag, number_in_box, message[0]))
                        if style in ENDS:
                            return
                    elif style == 'bye_then_silence' and number_in_box == 2:
                        send(b'* BYE going away\r\n')
                        for line in lines(conn):
                            log('%d after silence %s' % (number, line.decode()))
                        log('%d left by the client' % number)
                        return
                    elif style == 'broken' and number_in_box == 2:
                        send('* %d FETCH (UID %d FLAGS (%s)\r\n' % (number_in_box, message[0], flags))
                    else:
                        send('* %d FETCH (UID %d FLAGS (%s))\r\n' % (number_in_box, message[0], flags))
            send(tag + ' OK fetched\r\n')
        elif word == 'UID' and len(words) > 2 and words[1].upper() == 'FETCH' and selected is not None:
            messages = state['boxes'][selected]['messages']
            wanted = uid_set(words[2], max([m[0] for m in messages] + [0]))
            if 'BODY' not in command.upper():  # the sizes
                for at, message in enumerate(messages, 1):
                    if message[0] in wanted:
                        lie = message[3] if len(message) > 3 else ''
                        size = TOO_BIG if lie == 'too_big' else len(message[2].encode())
                        send('* %d FETCH (UID %d RFC822.SIZE %d)\r\n' % (at, message[0], size))
                send(tag + ' OK fetched\r\n')
                continue
            with lock:
                refuse = [refused.setdefault(key, number) == number for key in
                          ['%s %d' % (selected, uid) for uid in sorted(wanted)] if key in state.get('refuse_once', [])]
            if any(refuse):
                send(tag + ' NO message not available now\r\n')
                continue
            with lock:
                silent = [silenced.setdefault(key, number) == number for key in
                          ['%s %d' % (selected, uid) for uid in sorted(wanted)] if key in state.get('silent_once', [])]
            if any(silent):
                # Gone silent: reads on and answers nothing until the client leaves.
                for line in lines(conn):
                    log('%d after silence %s' % (number, line.decode()))
                log('%d left by the client' % number)
                return
            ended = False
            for at, message in enumerate(messages, 1):
                if message[0] in wanted:
                    answer = body_answer(send, at, message[0], message[2], message[3] if len(message) > 3 else '')
                    if answer is None:
                        ended = True
                        break
                    send(answer)
            if ended:
                return
            send(tag + ' OK fetched\r\n')
        elif word == 'RENAME':
            # As Courier does: the renamed mailbox gets a new UIDVALIDITY.
            old, new = [a or b for a, b in re.findall(r'"((?:[^"\\]|\\.)*)"|(\S+)', command[len('RENAME'):])][:2]
            # The mailboxes below go with it; their subscriptions stay, as on Dovecot.
            def renamed(name):
                return new + name[len(old):] if name == old or name.startswith(old + '/') else name
            state['list'] = [[flags, renamed(name)] for flags, name in state['list']]
            state['lsub'] = [new if name == old else name for name in state['lsub']]
            state['boxes'] = {renamed(name): box for name, box in state['boxes'].items()}
            state['boxes'][new]['validity'] += 1
            with open(state_file + '.renamed', 'w') as f:
                json.dump(state, f)
            os.rename(state_file + '.renamed', state_file)
            if state.get('cut_rename'):
                return  # made, and the answer lost with the connection
            send(tag + ' OK renamed\r\n')
        elif word in ('SUBSCRIBE', 'UNSUBSCRIBE'):
            # The connection is lost once, as the first subscription changes.
            with lock:
                cut = state.get('cut_subscribe') and not cut_subscribe
                cut_subscribe.append(number)
            if cut:
                return
            name = argument(command[len(word):])
            state['lsub'] = [n for n in state['lsub'] if n != name] + ([name] if word == 'SUBSCRIBE' else [])
            with open(state_file + '.subscribed', 'w') as f:
                json.dump(state, f)
            os.rename(state_file + '.subscribed', state_file)
            send(tag + ' OK done\r\n')
        elif word == 'LOGOUT':
            send('* BYE\r\n' + tag + ' OK bye\r\n')
            return
        else:
            send(tag + ' BAD unknown\r\n')

)PY";

using World = imap_test::ScriptedWorld;

void build(World& w) { imap_test::start_scripted(w, kFakeImap, R"({"list": [], "lsub": [], "boxes": {}})"); }

// One message on the scripted server.
struct Message {
  unsigned uid;
  std::string flags;  // letters out of DFRST
  std::string lie = {};  // how the server lies about it; see body_answer
};

std::string body(unsigned uid) {
  std::string n = std::to_string(uid);
  return "From: a@example.org\r\nSubject: message " + n + "\r\n\r\nbody " + n + "\r\n";
}

// The fields of /proc/self/status that tell this process's memory, in KiB;
// reset() starts a new peak of resident memory from here.
struct Memory {
  long resident = 0, peak_resident = 0, peak_space = 0;
  static long field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
  }
  static void reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
  static Memory now() { return {field("VmRSS"), field("VmHWM"), field("VmPeak")}; }
};

// The "!" lines of a check.
std::vector<std::string> failures_in(const std::vector<std::string>& lines) {
  std::vector<std::string> failures;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(failures),
               [](const std::string& l) { return l.rfind("!", 0) == 0; });
  return failures;
}

// True when an IMAP UID set such as "1:3,7" holds `uid`.
bool covers(const std::string& set, unsigned uid) {
  std::istringstream parts(set);
  for (std::string part; std::getline(parts, part, ',');) {
    std::size_t colon = part.find(':');
    unsigned long first = std::stoul(part.substr(0, colon));
    unsigned long last = colon == std::string::npos ? first : std::stoul(part.substr(colon + 1));
    if (std::min(first, last) <= uid && uid <= std::max(first, last)) return true;
  }
  return false;
}

// A plain listener on 127.0.0.1 for the phase before STARTTLS: it takes one
// connection and then says nothing, or sends an endless greeting line a
// byte every tenth of a second, until the client leaves or it is told to end
// (bounded in any case to half a minute).
class StalledGreeting {
 public:
  static constexpr int kMostTenths = 300;
  explicit StalledGreeting(bool trickle) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, trickle] {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, kMostTenths * 100) <= 0) return;
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      accepted_ = true;
      const std::string greeting = "* OK ";
      for (int tenth = 0; tenth < kMostTenths && !done_; ++tenth) {
        char byte = tenth < static_cast<int>(greeting.size()) ? greeting[tenth] : 'x';
        if (trickle && ::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::close(conn);
    });
  }
  ~StalledGreeting() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  bool accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false}, done_{false};
  std::thread thread_;
};

class ScriptedVisit : public security_test::WorldTest<World, build> {
 protected:
  struct Box {
    std::string name;
    std::string flags;  // LIST flags
    bool selectable;    // served by SELECT
    std::vector<Message> messages;
    std::uint64_t validity = kValidity;
  };

  // The server's state from now on: its LIST lines in order (all of them
  // subscribed), the messages ("mailbox uid") whose FETCH it refuses once,
  // the mailboxes whose message list it refuses, the messages whose FETCH
  // it takes without ever answering (once, in the first session that asks),
  // the answer it floods with tiny items ("greeting", "LIST", "SELECT",
  // "FETCH": the message list) and how it words the message list ("odd":
  // honest but unusual; "broken": its second message's line never ends).
  void serve(const std::vector<Box>& boxes, const std::vector<std::string>& refuse_once = {},
             const std::vector<std::string>& refuse_list = {}, const std::vector<std::string>& silent_once = {},
             const std::string& flood = "", const std::string& listing = "") {
    std::string list, lsub, served, refused, unlisted, silent;
    for (const Box& box : boxes) {
      list += (list.empty() ? "" : ", ") + std::string("[") + json_text(box.flags) + ", " + json_text(box.name) + "]";
      lsub += (lsub.empty() ? "" : ", ") + json_text(box.name);
      if (!box.selectable) continue;
      std::string messages;
      for (const Message& m : box.messages)
        messages += (messages.empty() ? "" : ", ") + std::string("[") + std::to_string(m.uid) + ", " +
                    json_text(m.flags) + ", " + json_text(body(m.uid)) + ", " + json_text(m.lie) + "]";
      served += (served.empty() ? "" : ", ") + json_text(box.name) + ": {\"validity\": " + std::to_string(box.validity) +
                ", \"messages\": [" + messages + "]}";
    }
    for (const std::string& key : refuse_once) refused += (refused.empty() ? "" : ", ") + json_text(key);
    for (const std::string& name : refuse_list) unlisted += (unlisted.empty() ? "" : ", ") + json_text(name);
    for (const std::string& key : silent_once) silent += (silent.empty() ? "" : ", ") + json_text(key);
    std::string text = "{\"list\": [" + list + "], \"lsub\": [" + lsub + "], \"boxes\": {" + served +
                       "}, \"refuse_once\": [" + refused + "], \"refuse_list\": [" + unlisted +
                       "], \"silent_once\": [" + silent + "], \"flood\": " + json_text(flood) +
                       ", \"listing\": " + json_text(listing) + ", \"hold_list\": " + json_text(hold_list) +
                       ", \"cut_subscribe\": " + (cut_subscribe ? "true" : "false") +
                       ", \"cut_rename\": " + (cut_rename ? "true" : "false") + "}";
    std::string temporary = w.state_file + ".new";
    std::ofstream(temporary) << text;
    fs::rename(temporary, w.state_file);
  }
  std::string account_line(const std::string& personality = "acct") const {
    visit_test::Account a;
    a.personality = personality;
    a.server = "127.0.0.1";
    a.port = std::to_string(w.port());
    a.user = "u";
    a.password = "p";
    return a.line();
  }
  std::vector<std::string> check() { return visit_test::run(account_line()); }
  std::string folder(const std::string& relative, const std::string& personality = "acct") const {
    return root / (personality + "/" + relative);
  }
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
  // While set and no file is there, the server holds its LIST answer.
  std::string hold_list;
  // While set, the server ends the connection at the first change of a
  // subscription (once).
  bool cut_subscribe = false;
  // While set, the server renames and then ends the connection unanswered.
  bool cut_rename = false;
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

// Dovecot will not lie, hence the scripted server. An answer that is not
// the whole message asked for (another UID, the header alone, a UID beyond
// 32 bits that libetpan would wrap onto the one asked for) is refused for
// that message alone; a literal announced beyond the largest message (one
// of 2^32 + n bytes, which libetpan reads as n, or of 4 GiB) ends the
// connection before anything is reserved for it; a message whose size is
// beyond that limit is never asked for. Each gives one "!" line per check,
// and the message stays recorded to be tried at the next check. The peak
// memory of the checks stays far below what the lies announce.
TEST_F(ScriptedVisit, LyingFetchAnswersAreRefusedForTheirMessageOnly) {
  struct Case {
    const char* lie;
    const char* failure;  // how its "!" line begins after the mailbox
    bool ends_connection;
  };
  const Case cases[] = {
      {"other_uid", "the server sent no body for uid 3", false},
      {"header_only", "the server sent no body for uid 3", false},
      {"wide_uid", "the server sent no body for uid 3", false},
      {"short_literal", "FETCH failed (4): the server announced 4294967", true},
      {"huge_literal", "FETCH failed (4): the server announced 4294967295 bytes", true},
      {"too_big", "the message of uid 3 has 314572800 bytes", false},
  };
  constexpr long kResidentBoundKib = 64 << 10;  // beside the engine's own batches of 4 MiB
  constexpr long kSpaceBoundKib = 1 << 20;      // 1 GiB, a quarter of the 4 GiB announced
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lie);
    fs::remove_all(root / "acct");
    serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, "", c.lie}}}});
    std::size_t log_start = server_log().size();
    Memory::reset();
    Memory before = Memory::now();
    // A lie that ends the connection fails the messages fetched beside it;
    // they come in later checks, and then only the liar fails.
    std::vector<std::string> lines;
    for (int round = 0; round < 4; ++round) lines = check();
    Memory after = Memory::now();
    EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), (std::vector<std::string>{name_of(1, "S"), name_of(2, "")}));
    std::vector<std::string> failures = failures_in(lines);
    EXPECT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
    if (!failures.empty()) {
      EXPECT_EQ(failures[0].rfind("!\tINBOX: " + std::string(c.failure), 0), 0u) << failures[0];
    }
    EXPECT_EQ(has(lines, "+\tacct\tINBOX\t0"), !c.ends_connection) << testing::PrintToString(lines);
    EXPECT_EQ(read_file(folder("INBOX/.quillheron-retry")), std::to_string(kValidity) + " 3\n");
    EXPECT_TRUE(visit_test::names_in(folder("INBOX/tmp")).empty());
    EXPECT_LT(after.peak_resident - before.resident, kResidentBoundKib);
    EXPECT_LT(after.peak_space - before.peak_space, kSpaceBoundKib);
    if (std::string(c.lie) != "too_big") continue;
    std::istringstream log(server_log().substr(log_start));
    for (std::string line; std::getline(log, line);) {
      std::size_t at = line.find(" UID FETCH ");
      if (at == std::string::npos || line.find("BODY") == std::string::npos) continue;
      std::string set = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
      EXPECT_FALSE(covers(set, 3)) << line;
    }
  }
}

// Dovecot's sizes are true, hence the scripted server: it announces each
// message's true size and then sends 6 MiB more for it. The batch ends at
// the first such literal, before anything is reserved for it, with one "!"
// line; at the next check each of its messages is fetched alone, bounded
// only by the largest message, and stored as sent.
TEST_F(ScriptedVisit, ABatchHoldsNoMoreThanItsSizesAllow) {
  constexpr unsigned kMessages = 4;
  std::vector<Message> messages;
  std::string retry;
  for (unsigned uid = 1; uid <= kMessages; ++uid) {
    messages.push_back({uid, "", "oversized"});
    retry += std::to_string(kValidity) + " " + std::to_string(uid) + "\n";
  }
  serve({{"INBOX", "\\HasNoChildren", true, messages}});
  const std::size_t first_log = server_log().size();
  Memory::reset();
  Memory before = Memory::now();
  std::vector<std::string> lines = check();
  Memory after = Memory::now();
  std::vector<std::string> failures = failures_in(lines);
  ASSERT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(failures[0].rfind("!\tINBOX: FETCH failed (4): the server sent more than the ", 0), 0u) << failures[0];
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/cur")).empty());
  EXPECT_EQ(read_file(folder("INBOX/.quillheron-retry")), retry);
  // The server fails to send the rest to the connection that ended; its
  // line comes in this test's log, not in a later one's.
  EXPECT_TRUE(
      test_support::wait_until([&] { return server_log().find("error ", first_log) != std::string::npos; }));
#if !defined(__SANITIZE_ADDRESS__)
  constexpr long kBatchBoundKib = 12 << 10;  // the four messages as sent take 24 MiB
  EXPECT_LT(after.peak_resident - before.resident, kBatchBoundKib);
#endif

  std::string pad;
  for (int line = 0; line < (6 << 10); ++line) pad += std::string(1022, 'y') + "\r\n";
  const std::size_t log_start = server_log().size();
  lines = check();
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t" + std::to_string(kMessages)));
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")).size(), kMessages);
  for (unsigned uid = 1; uid <= kMessages; ++uid)
    EXPECT_TRUE(read_file(folder("INBOX/cur/") + name_of(uid, "")) == body(uid) + pad) << uid;
  std::istringstream log(server_log().substr(log_start));
  for (std::string line; std::getline(log, line);) {
    std::size_t at = line.find(" UID FETCH ");
    if (at == std::string::npos || line.find("BODY") == std::string::npos) continue;
    std::string set = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
    EXPECT_EQ(set.find_first_of(",:"), std::string::npos) << line;
  }
  EXPECT_FALSE(visit_test::exists(folder("INBOX/.quillheron-retry")));
}

// Dovecot answers honestly, hence the scripted server: it floods the
// greeting, LIST or SELECT with millions of tiny items, each of which
// libetpan would turn into some 33 times its bytes. The answer ends at the
// bound of a command that is neither the message list nor a message fetch,
// with one "!" line for the account and far less memory than the flood
// would take.
TEST_F(ScriptedVisit, AFloodOfTinyItemsEndsItsAccountInBoundedMemory) {
  const char* const floods[] = {"greeting", "LIST", "SELECT"};
  constexpr long kResidentBoundKib = 256 << 10;  // a flood parsed whole takes some 400 MiB
  for (const char* flood : floods) {
    SCOPED_TRACE(flood);
    fs::remove_all(root / "acct");
    serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}}}}, {}, {}, {}, flood);
    // What an earlier row freed goes back to the system, so that each row
    // counts from its own start.
    ::malloc_trim(0);
    Memory::reset();
    Memory before = Memory::now();
    std::vector<std::string> lines = check();
    Memory after = Memory::now();
    std::vector<std::string> failures = failures_in(lines);
    EXPECT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
    EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t")) << testing::PrintToString(lines);
    EXPECT_FALSE(visit_test::exists(folder("INBOX/cur/") + name_of(1, "S")));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after.peak_resident - before.resident, kResidentBoundKib);
#endif
  }
}

// The message list may be the largest answer of a check, and libetpan held
// all of it as lists of tiny items: one message with millions of keywords
// took some 400 MiB. Read line by line, the flood costs about its own bytes,
// and the message comes with its flags.
TEST_F(ScriptedVisit, AMessageListFloodedWithKeywordsIsReadInBoundedMemory) {
  constexpr long kResidentBoundKib = 96 << 10;  // the flooded line is 12 MiB
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}}}}, {}, {}, {}, "FETCH");
  ::malloc_trim(0);
  Memory::reset();
  Memory before = Memory::now();
  std::vector<std::string> lines = check();
  Memory after = Memory::now();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(1, "S")), body(1));
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(2, "")), body(2));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after.peak_resident - before.resident, kResidentBoundKib);
#endif
}

// Dovecot words its lists one way; the scripted server words them as other
// servers may: unsolicited lines between the messages (a flag change
// without a UID must not mark a message), items in another order, items
// not asked for, a literal. Then a list whose line cannot be read: the
// mailbox fails with its "!" line and no local copy goes, as a list read
// up to there would have made every later message look deleted.
TEST_F(ScriptedVisit, TheMessageListIsReadAsServersWordItAndNeverTakenForShorter) {
  const std::vector<Box> boxes = {{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, "FR"}}}};
  std::size_t log_start = server_log().size();
  serve(boxes, {}, {}, {}, "", "odd");
  std::vector<std::string> lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t2")) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")),
            (std::vector<std::string>{name_of(1, "S"), name_of(2, ""), name_of(3, "FR")}));
  // The command is the one libetpan sent.
  EXPECT_NE(server_log().find(" FETCH 1:* (UID FLAGS)\n", log_start), std::string::npos) << server_log();

  serve(boxes, {}, {}, {}, "", "broken");
  lines = check();
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed (5): the message list could not be read"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t")) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")),
            (std::vector<std::string>{name_of(1, "S"), name_of(2, ""), name_of(3, "FR")}));
}

// Local copies as a check finds them are matched to the list by number,
// whatever their names look like: a number written with leading zeros, a
// copy still in new, and a copy the server no longer lists. Nothing is
// fetched again.
TEST_F(ScriptedVisit, LocalCopiesAreMatchedToTheListByNumber) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(folder("INBOX") + sub);
  const std::string v = "imap." + std::to_string(kValidity) + ".";
  std::ofstream(folder("INBOX/cur/") + v + "007:2,S") << body(7);
  std::ofstream(folder("INBOX/new/") + v + "2:2,") << body(2);
  std::ofstream(folder("INBOX/cur/") + v + "5:2,") << body(5);
  std::size_t log_start = server_log().size();
  serve({{"INBOX", "\\HasNoChildren", true, {{2, "S"}, {7, ""}}}});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), (std::vector<std::string>{name_of(2, "S"), name_of(7, "")}));
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/new")).empty());
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(2, "S")), body(2));
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(7, "")), body(7));
  EXPECT_EQ(server_log().find("BODY", log_start), std::string::npos) << server_log().substr(log_start);
}

// What a hostile server may put in place of one message's line in the
// message list (the scripted server's HOSTILE words): a list that cannot be
// read wholly fails its mailbox and no local copy goes; one that can keeps
// every message. Either way the next command is in step with the server or
// the connection has ended, and the next check is served in full.
TEST_F(ScriptedVisit, AHostileMessageListNeverCostsALocalCopyNorPutsTheNextCommandOutOfStep) {
  struct Case {
    const char* style;
    bool whole;                // the list is read as the server's
    const char* second_flags;  // then: message 2's flags
  };
  const Case cases[] = {
      {"uid_literal", false, ""},        {"flags_literal", false, ""},     {"fake_end_in_literal", true, ""},
      {"empty_literal", true, ""},       {"brace_in_string", true, ""},    {"other_tag", false, ""},
      {"uid_zero", false, ""},           {"uid_wide", false, ""},          {"twice", true, "S"},
      {"nul_in_flags", false, ""},       {"cr_in_flags", false, ""},       {"bye", false, ""},
      {"cut", false, ""},                {"brace_in_text", true, ""},      {"two_uids", false, ""},
      {"huge_literal", false, ""},       {"brace_after_count", true, ""},
  };
  const std::vector<Box> boxes = {{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, "S"}, {3, "FR"}}},
                                  {"Archive", "\\HasNoChildren", true, {{4, "S"}}}};
  const std::vector<std::string> kept = {name_of(1, "S"), name_of(2, "S"), name_of(3, "FR")};
  serve(boxes);
  ASSERT_TRUE(failures_in(check()).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    ASSERT_EQ(visit_test::names_in(folder("INBOX/cur")), kept);
    fs::remove_all(folder("Archive"));
    serve(boxes, {}, {}, {}, "", c.style);
    std::vector<std::string> lines = check();
    if (c.whole) {
      EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
      EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")),
                (std::vector<std::string>{name_of(1, "S"), name_of(2, c.second_flags), name_of(3, "FR")}));
    } else {
      EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed (")) << testing::PrintToString(lines);
      EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t")) << testing::PrintToString(lines);
      EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), kept);
    }
    // Served on the same connection only when it is still in step.
    if (visit_test::any_starting(lines, "+\tacct\tArchive\t")) {
      EXPECT_EQ(read_file(folder("Archive/cur/") + name_of(4, "S")), body(4));
    }
    serve(boxes);
    lines = check();
    EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), kept);
    EXPECT_EQ(read_file(folder("Archive/cur/") + name_of(4, "S")), body(4));
  }
}

// A server may list a message twice, as its flags change on the way: the
// later line holds its flags now. A message new here is still one message:
// one file, one notice, counted once.
TEST_F(ScriptedVisit, AMessageListedTwiceIsKeptOnceWithItsLaterFlags) {
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, "FR"}}}}, {}, {}, {}, "", "twice");
  std::vector<std::string> lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")),
            (std::vector<std::string>{name_of(1, "S"), name_of(2, "S"), name_of(3, "FR")}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("~\tacct\timap.77.2\t", 0) == 0; }),
            1);
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);
}

// A directory in the mail root named like a message is none: it must not
// stretch the range of UIDs taken for copied, or new mail within that
// range would never be fetched.
TEST_F(ScriptedVisit, ADirectoryNamedLikeAMessageHidesNoNewMail) {
  Box inbox{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}}};
  serve({inbox});
  ASSERT_TRUE(failures_in(check()).empty());
  for (const char* sub : {"/cur/", "/new/"}) fs::create_directory(folder("INBOX") + sub + name_of(99, "S"));
  inbox.messages.push_back({5, ""});
  serve({inbox});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(5, "")), body(5)) << testing::PrintToString(lines);
  EXPECT_TRUE(fs::is_directory(folder("INBOX/cur/") + name_of(99, "S")));
}

// Files of one message under several names (in cur and new, its number
// with leading zeros): when the server deletes the message, none of them
// stays behind; while the server has it, it keeps a file in cur.
TEST_F(ScriptedVisit, EveryLocalFileOfADeletedMessageGoes) {
  Box inbox{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, ""}}};
  serve({inbox});
  ASSERT_TRUE(failures_in(check()).empty());
  for (unsigned uid : {2u, 3u}) {
    std::ofstream(folder("INBOX/new/") + name_of(uid, "")) << body(uid);
    std::ofstream(folder("INBOX/cur/") + "imap.77.00" + std::to_string(uid) + ":2,S") << body(uid);
  }
  inbox.messages = {{1, "S"}, {3, ""}};
  serve({inbox});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")),
            (std::vector<std::string>{"imap.77.003:2,S", name_of(1, "S"), name_of(3, "")}));
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/new")).empty());
  EXPECT_EQ(read_file(folder("INBOX/cur/") + name_of(3, "")), body(3));
}

// A real server closes after its BYE, hence the scripted one: it says BYE
// in the middle of the message list and then nothing. The read-wait,
// shortened here, ends the list as failed, no local copy goes, and the
// next check is served in full.
TEST_F(ScriptedVisit, ASilenceAfterByeInTheListEndsItWithinTheReadWait) {
  const std::vector<Box> boxes = {{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}, {3, "FR"}}}};
  const std::vector<std::string> kept = {name_of(1, "S"), name_of(2, ""), name_of(3, "FR")};
  serve(boxes);
  ASSERT_TRUE(failures_in(check()).empty());
  serve(boxes, {}, {}, {}, "", "bye_then_silence");
  std::vector<std::string> lines;
  const std::size_t log_start = server_log().size();
  auto started = std::chrono::steady_clock::now();
  {
    visit_test::ShortReadWait short_wait;
    lines = check();
  }
  // A guard against a wait that never ends (or one of the engine's whole
  // minute), not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(imap_shim::kSessionSeconds - visit_test::kShortReadWait));
  // Nothing more went to the server that said BYE: not one wait per command.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return server_log().find("left by the client", log_start) != std::string::npos; }));
  EXPECT_EQ(server_log().find("after silence", log_start), std::string::npos) << server_log().substr(log_start);
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed (")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t")) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), kept);
  serve(boxes);
  lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/cur")), kept);
}

// In a death test's child: lists INBOX with the address space capped below
// what its swollen line takes, then asks for the next mailbox. Exits 0 when
// that command finds the connection ended or in step with the server.
[[noreturn]] void list_short_of_memory(int port, unsigned validity_of_archive) {
  // Room for the connection's own needs; the swollen line wants 100 MB.
  constexpr rlim_t kHeadroomBytes = rlim_t{48} << 20;
  char err[512] = "";
  qh_imap* imap = qh_imap_open("127.0.0.1", port, 2, "u", "p", err, sizeof err);
  unsigned validity = 0, next = 0;
  if (imap == nullptr || qh_imap_select(imap, "INBOX", &validity, &next, err, sizeof err) != 1) {
    std::fprintf(stderr, "no INBOX: %s\n", err);
    std::_Exit(2);
  }
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit capped = old;
  capped.rlim_cur = static_cast<rlim_t>(Memory::now().peak_space) * 1024 + kHeadroomBytes;
  ::setrlimit(RLIMIT_AS, &capped);
  char* list = qh_imap_uids(imap, 0, err, sizeof err);
  ::setrlimit(RLIMIT_AS, &old);
  if (list != nullptr) {
    std::fprintf(stderr, "listed within the cap\n");
    std::_Exit(3);
  }
  std::fprintf(stderr, "list: %s\n", err);
  const std::string ended = "SELECT failed (" + std::to_string(MAILIMAP_ERROR_STREAM) + "): no answer";
  if (qh_imap_select(imap, "Archive", &validity, &next, err, sizeof err) != 1) {
    std::fprintf(stderr, "%s: %s\n", ended == err ? "ended or in step" : "out of step", err);
    std::_Exit(ended == err ? 0 : 1);
  }
  list = qh_imap_uids(imap, 0, err, sizeof err);
  bool in_step = validity == validity_of_archive && list != nullptr && std::strcmp(list, "4\tS\n") == 0;
  std::fprintf(stderr, "%s: %s\n", in_step ? "ended or in step" : "out of step", list != nullptr ? list : err);
  std::_Exit(in_step ? 0 : 1);
}

// A list that fails for want of memory has the rest of its answer still on
// the way: the next command must not read it as its own.
TEST_F(ScriptedVisit, AListShortOfMemoryLeavesNoAnswerForTheNextCommand) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space cap";
#endif
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}, {2, ""}}}, {"Archive", "\\HasNoChildren", true, {{4, "S"}}}},
        {}, {}, {}, "", "swollen");
  const int port = w.port();
  EXPECT_EXIT(list_short_of_memory(port, kValidity), ::testing::ExitedWithCode(0), "ended or in step");
}

// A real server does not trickle, hence the scripted one: it answers a
// FETCH with one byte every quarter of a second, each well within the
// read-wait. The command's whole time is bounded all the same (past the
// read-wait, shortened here, a command must move thousands of bytes a
// second), and the cancel at the engine's end ends the wait at once.
TEST_F(ScriptedVisit, ATricklingServerHoldsACommandForABoundedTime) {
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "", "trickle"}}}});
  std::vector<std::string> lines;
  auto started = std::chrono::steady_clock::now();
  {
    visit_test::ShortReadWait short_wait;
    lines = check();
  }
  // A guard against a wait renewed by each byte (the trickle lasts ten
  // minutes), not a measure of speed: a busy machine does not trip it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  EXPECT_TRUE(visit_test::any_starting(lines, "!\tINBOX: FETCH failed (")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t"));
  EXPECT_EQ(read_file(folder("INBOX/.quillheron-retry")), std::to_string(kValidity) + " 1\n");

  // With the read-wait of a minute, only the cancel ends it before then.
  const std::size_t log_start = server_log().size();
  const std::string request = account_line();
  mail_imap::start(request.data(), static_cast<int>(request.size()));
  test_support::wait_until([&] { return server_log().find("BODY", log_start) != std::string::npos; });
  ASSERT_NE(server_log().find("BODY", log_start), std::string::npos) << server_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mail_imap::cancel();
  auto cancelled = std::chrono::steady_clock::now();
  lines = visit_test::collect([](const std::string&) {});
  // Half the read-wait of a minute: a guard against a cancel that waits for
  // it, which a busy machine does not trip.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(30));
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/cur")).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(read_file(folder("INBOX/.quillheron-retry")), std::to_string(kValidity) + " 1\n");
}

// A real server greets at once, hence a scripted listener: before STARTTLS
// it says nothing, or trickles an endless greeting, each byte well within
// the read-wait. Anyone on the way may do so before TLS starts; the cancel
// at the engine's end ends the wait all the same, and nothing of the
// greeting is held beyond a command's bounds.
TEST_F(ScriptedVisit, ACancelEndsAStallBeforeTls) {
  struct Stall {
    const char* what;
    bool trickle;
  };
  const Stall stalls[] = {{"a silent greeting", false}, {"a trickled greeting", true}};
  for (const Stall& s : stalls) {
    SCOPED_TRACE(s.what);
    StalledGreeting server(s.trickle);
    ASSERT_NE(server.port(), 0);
    visit_test::Account a;
    a.server = "127.0.0.1";
    a.port = std::to_string(server.port());
    a.security = "1";
    a.user = "u";
    a.password = "p";
    const std::string request = a.line();
    mail_imap::start(request.data(), static_cast<int>(request.size()));
    test_support::wait_until([&] { return server.accepted(); });
    ASSERT_TRUE(server.accepted());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    mail_imap::cancel();
    auto cancelled = std::chrono::steady_clock::now();
    std::vector<std::string> lines = visit_test::collect([](const std::string&) {});
    // A guard against a wait the cancel cannot end (the read-wait is a
    // minute), not a measure of speed: a busy machine does not trip it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(30));
    EXPECT_FALSE(visit_test::any_starting(lines, "+\t")) << testing::PrintToString(lines);
  }
}

// A folder operation may change the list while a check waits for it (the
// scripted server holds its answer, which Dovecot will not do on demand):
// the check holds the account from before it asks, so no operation can
// make a folder that a list read before it would prune.
TEST_F(ScriptedVisit, TheAccountIsHeldWhileTheListIsAwaited) {
  const std::string go = root / "go";
  hold_list = go;
  serve({{"INBOX", "\\HasNoChildren", true, {{1, ""}}}});
  const std::string request = account_line();
  const std::size_t seen = server_log().size();  // the world's earlier tests logged too
  mail_imap::start(request.data(), static_cast<int>(request.size()));
  test_support::wait_until([&] { return server_log().find(" LIST ", seen) != std::string::npos; });
  ASSERT_NE(server_log().find(" LIST ", seen), std::string::npos) << server_log();
  {
    fs::create_directories(root / "acct");
    const mail_imap::CheckLock other(root / "acct");
    EXPECT_FALSE(other.held());
    EXPECT_TRUE(other.busy());
  }
  std::ofstream(go) << "";
  std::vector<std::string> lines = visit_test::collect([](const std::string&) {});
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);
}

// Courier gives a renamed mailbox a new UIDVALIDITY (the scripted server
// does as it does; Debian's Courier cannot sit beside Dovecot): the next
// check fetches the mailbox again, and each old copy with the same bytes as
// a message just fetched is that message and goes, the read mark the user
// gave it since going to the new copy. An old copy without a twin stays.
TEST_F(ScriptedVisit, AMailboxRenumberedByItsRenameIsHeldOnce) {
  serve({{"INBOX", "\\HasNoChildren", true, {}}, {"Old", "\\HasNoChildren", true, {{1, ""}, {2, ""}, {3, "S"}}}});
  std::vector<std::string> lines = check();
  ASSERT_EQ(visit_test::names_in(folder("Old/cur")),
            (std::vector<std::string>{name_of(1, ""), name_of(2, ""), name_of(3, "S")}))
      << testing::PrintToString(lines);
  std::ofstream(folder("Old/cur/") + name_of(9, "S")) << body(9);  // the server lost it

  lines = visit_test::run("@RENAME\tOld\tNew\n" + account_line());
  ASSERT_EQ(lines, std::vector<std::string>{"*\tNew"});
  // Read after the rename, before the check.
  const std::string cur = folder("New/cur/");
  fs::rename(cur + name_of(2, ""), cur + name_of(2, "S"));
  mail_pending::note_seen(cur + name_of(2, "S"), true);

  lines = check();
  const std::string v = "imap." + std::to_string(kValidity + 1) + ".";
  EXPECT_EQ(visit_test::names_in(folder("New/cur")),
            (std::vector<std::string>{name_of(9, "S"), v + "1:2,", v + "2:2,S", v + "3:2,S"}))
      << testing::PrintToString(lines);
  EXPECT_EQ(read_file(cur + v + "2:2,S"), body(2));
  EXPECT_EQ(visit_test::names_in(folder("New/.quillheron-pending")), std::vector<std::string>{"2.seen"});
}

// A message the user moved into a folder whose move the server has not made
// yet (here it refuses MOVE) is the user's copy, whatever the server lists
// there: kept with its move still owed. Neither a message fetched there with
// the same bytes (a copy another client made) makes it an old copy, nor
// does its name, when the two mailboxes share a UIDVALIDITY, make it a
// message of the folder expunged elsewhere, below the lowest UID listed.
TEST_F(ScriptedVisit, AMovedInMessageStaysUntilItsMoveIsMade) {
  serve({{"INBOX", "\\HasNoChildren", true, {{5, "S"}}}, {"Archive", "\\HasNoChildren", true, {{9, ""}}}});
  std::vector<std::string> lines = check();
  ASSERT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  const std::string from = folder("INBOX/cur/") + name_of(5, "S"), moved = folder("Archive/cur/") + name_of(5, "S");
  ASSERT_TRUE(mail_pending::note_move(from, folder("Archive"), {},
                                      [&] { return ::rename(from.c_str(), moved.c_str()) == 0; }));

  lines = check();
  EXPECT_TRUE(fs::exists(moved)) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/.quillheron-pending")), std::vector<std::string>{"5.move"});
}

TEST_F(ScriptedVisit, AMovedInMessageIsNoOldCopyOfAMessageWithItsBytes) {
  Box archive{"Archive", "\\HasNoChildren", true, {}, kValidity + 10};
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}}}, archive});
  std::vector<std::string> lines = check();
  ASSERT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  const std::string moved = folder("Archive/cur/") + name_of(1, "S");
  ASSERT_TRUE(mail_pending::note_move(folder("INBOX/cur/") + name_of(1, "S"), folder("Archive"), {}, [&] {
    return ::rename((folder("INBOX/cur/") + name_of(1, "S")).c_str(), moved.c_str()) == 0;
  }));
  // Another client copies the message into Archive: its copy there has the same bytes.
  archive.messages = {{1, "S"}};
  serve({{"INBOX", "\\HasNoChildren", true, {{1, "S"}}}, archive});

  lines = check();
  EXPECT_TRUE(fs::exists(moved)) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("INBOX/.quillheron-pending")), std::vector<std::string>{"1.move"});
  EXPECT_EQ(visit_test::names_in(folder("Archive/cur")),
            (std::vector<std::string>{name_of(1, "S"), "imap." + std::to_string(kValidity + 10) + ".1:2,S"}));
}

// The connection is lost just after the server renamed a folder, before the
// subscriptions of the folders below it followed (a kill there leaves the
// same): the next check carries them, and the subfolder keeps its mail.
TEST_F(ScriptedVisit, ARenameCutOffBeforeItsSubscriptionsFollowedIsFinished) {
  const std::vector<Box> before = {{"INBOX", "\\HasNoChildren", true, {}},
                                   {"Old", "\\HasChildren", true, {}},
                                   {"Old/Sub", "\\HasNoChildren", true, {{1, "S"}}}};
  serve(before);
  std::vector<std::string> lines = check();
  ASSERT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  ASSERT_EQ(visit_test::names_in(folder("Old.sbd/Sub/cur")), std::vector<std::string>{name_of(1, "S")});
  cut_subscribe = true;
  serve(before);

  lines = visit_test::run("@RENAME\tOld\tNew\n" + account_line());
  ASSERT_TRUE(fs::exists(folder("New.sbd/Sub/cur/") + name_of(1, "S"))) << testing::PrintToString(lines);

  lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("New.sbd/Sub/cur")), std::vector<std::string>{name_of(1, "S")});
  EXPECT_FALSE(fs::exists(folder("New.sbd/Sub/.quillheron-unsubscribed")));
  EXPECT_NE(server_log().find(" SUBSCRIBE \"New/Sub\""), std::string::npos) << server_log();
}

// The server renames A with A/Sub, but its answer is lost with the
// connection (the scripted server keeps the subfolder's subscription under
// its old name, as Dovecot does). The record stays, and the next check,
// whose list shows A2 and no A, finishes the rename: the subfolder keeps its
// mail under its new name, subscribed, and nothing is pruned.
TEST_F(ScriptedVisit, ARenameWhoseAnswerIsLostIsFinishedByTheNextCheck) {
  cut_rename = true;
  serve({{"INBOX", "\\HasNoChildren", true, {}},
         {"A", "\\HasChildren", true, {}},
         {"A/Sub", "\\HasNoChildren", true, {{1, "S"}}}});
  std::vector<std::string> lines = check();
  ASSERT_EQ(visit_test::names_in(folder("A.sbd/Sub/cur")), std::vector<std::string>{name_of(1, "S")})
      << testing::PrintToString(lines);

  lines = visit_test::run("@RENAME\tA\tA2\n" + account_line());
  // No earlier answer's text stands for the one that never came.
  EXPECT_EQ(lines, std::vector<std::string>{"!\tA: RENAME failed (4): no answer"});
  ASSERT_TRUE(fs::exists(folder(".quillheron-renaming")));

  lines = check();
  EXPECT_TRUE(failures_in(lines).empty()) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("A2.sbd/Sub/cur")), std::vector<std::string>{name_of(1, "S")});
  EXPECT_FALSE(fs::exists(folder("A2.sbd/Sub/.quillheron-unsubscribed")));
  EXPECT_FALSE(fs::exists(folder("A")) || fs::exists(folder("A.sbd")));
  EXPECT_FALSE(fs::exists(folder(".quillheron-renaming")));
  EXPECT_NE(server_log().find(" SUBSCRIBE \"A2/Sub\""), std::string::npos) << server_log();
}

// The record of a rename whose answer was lost, tampered with before the
// next check: what is no record of ours is neither followed nor read whole,
// and pruning waits, with one line, so no folder's mail goes; one naming
// the two folders the other way round is followed as the server's list and
// this tree show the rename.
TEST_F(ScriptedVisit, ATamperedRenameRecordNeverCostsAFolder) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> plant;  // at the record's path
    const char* what;  // the line's account of it; empty: the names are swapped
  };
  test_support::TempDir outside;
  const std::string document = outside / "document";
  std::ofstream(document) << "A\nA2\n";
  auto text = [](const std::string& bytes) {
    return [bytes](const std::string& at) { std::ofstream(at, std::ios::binary) << bytes; };
  };
  const Case cases[] = {
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is neither a file nor a directory, not the engine's own: left alone"},
      {"link", [&](const std::string& at) { fs::create_symlink(document, at); },
       " is a link, not the engine's own: left alone"},
      {"directory", [](const std::string& at) { fs::create_directories(at + "/x"); },
       " is a directory, not the engine's own: left alone"},
      {"garbage", text(std::string("\x01\xff\0junk", 7)), " is no record of a rename of ours: left alone"},
      {"one name", text("A\n\n"), " is no record of a rename of ours: left alone"},
      {"huge",
       [&](const std::string& at) {
         text("A\nA2\n")(at);
         fs::resize_file(at, std::uintmax_t{512} << 20);  // sparse: no disk taken
       },
       " is no record of a rename of ours: left alone"},
      {"swapped", text("A2\nA\n"), ""},
  };
  cut_rename = true;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string acct = "t" + std::to_string(++n);
    serve({{"INBOX", "\\HasNoChildren", true, {}},
           {"A", "\\HasChildren", true, {}},
           {"A/Sub", "\\HasNoChildren", true, {{1, "S"}}}});
    std::vector<std::string> lines = visit_test::run(account_line(acct));
    ASSERT_EQ(visit_test::names_in(folder("A.sbd/Sub/cur", acct)), std::vector<std::string>{name_of(1, "S")});
    lines = visit_test::run("@RENAME\tA\tA2\n" + account_line(acct));
    const std::string record = folder(".quillheron-renaming", acct);
    fs::remove(record);
    c.plant(record);

    lines = visit_test::run(account_line(acct));
    if (*c.what == '\0') {
      EXPECT_EQ(failures_in(lines),
                std::vector<std::string>{"!\t" + acct + ": A is A2 on the server, the other way round from the "
                                         "record of its rename: the folder follows the server"});
      EXPECT_EQ(visit_test::names_in(folder("A2.sbd/Sub/cur", acct)), std::vector<std::string>{name_of(1, "S")});
      EXPECT_FALSE(visit_test::exists(record));
      continue;
    }
    EXPECT_TRUE(has(lines, "!\t" + acct + ": " + record + c.what + "; no folder is pruned while it is there"))
        << testing::PrintToString(lines);
    EXPECT_EQ(visit_test::names_in(folder("A.sbd/Sub/cur", acct)), std::vector<std::string>{name_of(1, "S")});
    EXPECT_TRUE(visit_test::exists(record));
  }
  EXPECT_EQ(read_file(document), "A\nA2\n");
}

// libetpan keeps the low 32 bits of a UIDVALIDITY, so 2^32 + 77 would file
// the mailbox's messages under the names of UIDVALIDITY 77 (the scripted
// server sends what Dovecot will not): the mailbox fails alone.
TEST_F(ScriptedVisit, AUidValidityBeyond32BitsFailsItsMailbox) {
  Box inbox{"INBOX", "\\HasNoChildren", true, {{1, ""}}, (std::uint64_t{1} << 32) + kValidity};
  serve({inbox, {"Archive", "\\HasNoChildren", true, {{4, "S"}}}});
  std::vector<std::string> lines = check();
  EXPECT_TRUE(has(lines, "!\tINBOX: SELECT failed: the server sent a UIDVALIDITY beyond 32 bits"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(visit_test::names_in(folder("INBOX/cur")).empty());
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tINBOX\t"));
  EXPECT_TRUE(has(lines, "+\tacct\tArchive\t0"));
  EXPECT_EQ(read_file(folder("Archive/cur/") + name_of(4, "S")), body(4));
}

// A real server does not go silent on demand, hence the scripted one: it
// takes the FETCH of Archive's messages and never answers. The read that
// runs out ends the connection, and with it the account's check: one "!"
// line, no other command to the silent server (not even LOGOUT), no copy of
// the later mailbox and no pruning on that evidence. The next account line
// and the next check start afresh. The read-wait is shortened for the test.
TEST_F(ScriptedVisit, ASilentServerEndsItsAccountAfterOneTimeout) {
  visit_test::ShortReadWait short_wait;
  leave("Stale");
  serve({{"INBOX", "\\HasNoChildren", true, {{1, ""}}},
         {"Archive", "\\HasNoChildren", true, {{4, ""}, {5, "S"}}},
         {"Later", "\\HasNoChildren", true, {{7, ""}}}},
        {}, {}, {"Archive 5"});
  const std::size_t log_start = server_log().size();
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines = visit_test::run(account_line() + "\n" + account_line("next"));
  // A guard against the engine's own minute; the server's log below shows
  // that no command followed the silence.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6 * visit_test::kShortReadWait));

  std::vector<std::string> failures = failures_in(lines);
  ASSERT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(failures[0].rfind("!\tArchive: FETCH failed (", 0), 0u) << failures[0];
  EXPECT_TRUE(has(lines, "+\tacct\tINBOX\t1")) << testing::PrintToString(lines);
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tArchive\t"));
  EXPECT_FALSE(visit_test::any_starting(lines, "+\tacct\tLater\t"));
  EXPECT_FALSE(visit_test::any_starting(lines, "-\tacct\t"));
  EXPECT_TRUE(visit_test::exists(folder("Stale")));
  // The server's log of this request; its first line is the first account's.
  std::string log = server_log().substr(log_start);
  const std::string first = "\n" + log.substr(0, log.find(' ')) + " ";
  log = "\n" + log;
  test_support::wait_until([&] {
    if (log.find(first + "left by the client") != std::string::npos) return true;
    log = "\n" + server_log().substr(log_start);
    return false;
  });
  EXPECT_NE(log.find(first + "left by the client"), std::string::npos) << log;
  for (const char* never : {"after silence", "SELECT Later", "LOGOUT"})
    EXPECT_EQ(log.find(first + never), std::string::npos) << never << log;

  // The next account line, on a connection of its own, is served in full.
  for (const char* box : {"INBOX", "Archive", "Later"})
    EXPECT_TRUE(has(lines, std::string("+\tnext\t") + box + "\t1")) << box << testing::PrintToString(lines);
  EXPECT_EQ(read_file(folder("Archive/cur/", "next") + name_of(5, "S")), body(5));

  // So is the next check of the account that met the silence.
  lines = check();
  EXPECT_FALSE(visit_test::any_starting(lines, "!")) << testing::PrintToString(lines);
  EXPECT_EQ(visit_test::names_in(folder("Archive/cur")), (std::vector<std::string>{name_of(4, ""), name_of(5, "S")}));
  EXPECT_EQ(read_file(folder("Later/cur/") + name_of(7, "")), body(7));
  EXPECT_TRUE(has(lines, "-\tacct\tStale")) << testing::PrintToString(lines);
}

}  // namespace
