#!/usr/bin/python3
"""A model-checked day of a user of an IMAP account.

Dovecot from tests/peers holds a small account; qh-host mirrors it. The day is
a seeded random sequence of what a user does through the host's callbacks
(read, unread, moves inside the account and back, into the account's Trash,
into the Local Trash and a Local archive folder and back, new local mail filed
into the account, emptying Trash, new, renamed and deleted folders with
subfolders, replies whose copy is queued for the Sent mailbox, a mark in a list
kept open through a check), with another
client's changes made through doveadm between checks (flags, expunges, folder
renames, new mail) and kill -9 of the engine at random moments: during a check
(and its recovery) and right after a local action was asked. Unless --kinds
leaves them out, the day also has another client renumber folders (a new
UIDVALIDITY and new UIDs), a second mail program of the user's (a qh-host with
a mail root of its own) check, mark and move on the same account, another
client mark a message (an IMAP STORE of its own, or the second mail program)
just before the user moves it or brings it back from Local/Archive, a folder
renamed (by another client or the user's @RENAME) while a move out of it or
into it is pending, and the host killed while it empties the Trash; and a
message the user files into the account must reach the server with its
file's read state (the classic day takes either). The seed fixes
the choices; the moments of the kills still vary with timing. After each check that
completes (the recovery after a kill included) the server (doveadm) and the
mirror (the Maildir files) are compared with the day's own model of where
each message must be and in what read state:

  - each message is once on the server, in the mailbox where the user last
    put it (or the other client did), with the user's (or the other client's)
    last read state;
  - each message on the server is once in its local folder, with the
    server's read state, and nowhere else in the account's tree; a message
    the user moved into a Local folder other than Trash stays on the server
    where it was and does not come back into the mirror;
  - each Local folder holds the messages the user put there, once;
  - no journal marker, upload record or tmp/ file is left (but a journal
    temporary "pending.<16 hex digits>" that a kill of the host left, which
    goes once 36 hours old).

A difference whose folder or message a "!" line of the check names is
counted as named, not as a fault. Any other difference ends the day with
status 1, printing the seed, the trace of actions and the differences
(--go-on takes the server as the model again and carries on).

  python3 bench/sync_day.py [--seed N] [--actions N | --minutes N] [--host PATH] [--keep] [--go-on]
                            [--trace] [--kinds all|none|KIND,...]

Traffic goes only to 127.0.0.1. Exits 0 when every check matched the model,
1 on a difference, 2 when it could not run.
"""

import argparse
import imaplib
import os
import random
import re
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PEERS = os.path.join(REPO, "tests", "peers")

# A check of a few dozen messages takes well under a second; one that takes
# this long hangs (qh-host's own drain gives up after 600 s).
CHECK_LIMIT = 300
# One host command answers at once; this long means the host is stuck.
HOST_ANSWER_LIMIT = 60
# The host's buffer for a path or a place: its default of 16 MiB is cleared
# at every call.
TEXT_CAPACITY = 4096
# The account at the start of the day: mailbox and message count.
FILL = [("INBOX", 12), ("Work", 6), ("Lists", 4), ("Lists/Dev", 4), ("Junk", 2), ("Sent", 2)]
# Local folders besides those the engine always has; Archive takes what the
# user keeps only locally.
LOCAL_EXTRA = ["Archive"]
# User actions between two checks.
ACTIONS_PER_ROUND = (2, 7)
# Another client's changes between two checks.
OTHER_PER_ROUND = (0, 2)
# Share of rounds whose check is killed, and of local actions killed right
# after they were asked.
KILL_CHECK_SHARE = 0.35
KILL_ACTION_SHARE = 0.08
# Of a killed check, the share whose recovery is killed too.
KILL_RECOVERY_SHARE = 0.2
# A kill after a local action falls within this many microseconds of the ask.
ACTION_KILL_US = 4000
# Share of checks during which the user keeps a folder open, to mark one of
# its messages (whose flags another client changed) once the check is done.
LATE_MARK_SHARE = 0.2
# The most folders the day makes, so that the tree stays small.
MAX_FOLDERS = 14
# The most actions a --minutes day takes (each round is bounded by checks).
MAX_ACTIONS = 100000
# A kill while the user empties the Trash falls within this many microseconds
# of the ask: emptying a few messages takes about that long.
EMPTY_KILL_US = 2000
# What the user's second mail program does between two checks of the first.
SECOND_ACTIONS = (1, 3)
# The mailbox another client holds a folder's messages in while it renumbers
# the folder.
RENUMBER_HOLD = "QhRenumbering"
# The kinds a day may add to the classic one (--kinds): folders renumbered by
# another client (a new UIDVALIDITY, new UIDs), a second mail program of the
# user's on the same account, another client's read mark (or expunge) just
# before the user moves that message, a rename of a folder that holds a pending
# move, a kill while the user empties the Trash, and the read state a message
# the user filed carries to the server (that of its file; the classic day
# takes either).
NEW_KINDS = ("renumber", "second", "other-mark", "rename-pending", "empty-kill", "filed-state")

# The journal's temporary name, which a kill of the host while it writes a
# marker leaves in the folder's tmp.
JOURNAL_TEMPORARY = re.compile(r"^pending\.[0-9a-f]{16}$")

# A poll of the engine's lines takes up to this many bytes; between empty
# polls the day waits this long.
POLL_CAPACITY = 4 * 1024 * 1024
POLL_PAUSE = 0.005

# The special mailboxes, which the day never renames or deletes.
PROTECTED = {"INBOX", "Trash", "Sent", "Junk", "Drafts", "Archive"}


def fail(text):
    print("sync_day: " + text, file=sys.stderr)
    sys.exit(2)


class Msg:
    """Where the model wants one message (by Message-ID)."""

    def __init__(self, mid, box, seen):
        self.mid = mid
        self.srv = box        # server mailbox, None once gone from the server
        self.seen = seen      # server read state; None: either
        self.mirror = True    # its server copy is mirrored in the account tree; None: either
        self.local = {}       # Local folder -> read state (None: either)

    def state(self):
        return (self.srv, self.seen, self.mirror, dict(self.local))

    def restore(self, st):
        self.srv, self.seen, self.mirror, self.local = st[0], st[1], st[2], dict(st[3])


class Host:
    """A qh-host process reading commands from this script."""

    def __init__(self, day, engine=None):
        self.day = day
        with open(os.path.join(day.work, "host.err"), "ab") as err:
            self.proc = subprocess.Popen((engine or day.engine) + [day.host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, bufsize=0)
        self.buf = b""

    def ask(self, command):
        self.proc.stdin.write((command + "\n").encode())
        deadline = time.monotonic() + HOST_ANSWER_LIMIT
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError("qh-host did not answer " + command)
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("qh-host ended at " + command)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=HOST_ANSWER_LIMIT)
        except subprocess.TimeoutExpired:
            self.kill()


def unquoted(answer):
    """The quoted text of an answer line, unescaped."""
    m = re.search(r'"(.*)"', answer)
    if not m:
        return ""
    return re.sub(r'\\(x[0-9a-fA-F]{2}|.)', lambda e: {"t": "\t", "n": "\n", "r": "\r"}.get(
        e.group(1), chr(int(e.group(1)[1:], 16)) if e.group(1)[0] == "x" else e.group(1)), m.group(1))


def message_id_of(path):
    try:
        with open(path, "rb") as f:
            head = f.read(8192)
    except OSError:
        return None
    for line in head.split(b"\n"):
        line = line.rstrip(b"\r")
        if not line:
            break
        if line.lower().startswith(b"message-id:"):
            return line[11:].strip().strip(b"<>").decode("ascii", "replace")
    return None


def flags_seen(name):
    return ":2," in name and "S" in name.split(":2,", 1)[1]


class Day:
    def __init__(self, args):
        self.args = args
        self.kinds = set(args.kinds)
        self.rng = random.Random(args.seed)
        self.host = os.path.abspath(args.host)
        self.work = tempfile.mkdtemp(prefix="qh-day-")
        self.mail = os.path.join(self.work, "mail")
        self.acct = os.path.join(self.mail, "acct")
        self.msgs = {}
        self.folders = set()      # server mailboxes the model knows
        self.trace = []           # every action of the day
        self.since = 0            # index in trace where this round began
        self.serial = 0
        self.actions = self.kills = self.checks = self.named = self.faults = 0
        self.fault_lines = []
        self.engine = None
        self.engine2 = None       # the user's second mail program, a mail root of its own
        self.dv_conf = None
        self.user = None
        self.ambiguous = {}       # mid -> state before a killed action

    # ---- server ----

    def start_server(self):
        subprocess.run(["bash", os.path.join(PEERS, "tls-ca.sh"), os.path.join(self.work, "tls")], check=True,
                       stdout=subprocess.DEVNULL)
        env = dict(os.environ, PEER_TLS_DIR=os.path.join(self.work, "tls"))
        out = subprocess.run(["bash", os.path.join(PEERS, "dovecot-imap.sh"), os.path.join(self.work, "imap")],
                             env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
        peer = {}
        for m in re.finditer(r"(PEER_\w+)=('([^']*)'|\S*)", out):
            peer[m.group(1)] = m.group(3) if m.group(3) is not None else m.group(2)
        self.peer = peer
        self.dv_conf = peer["PEER_IMAP_CONF"]
        self.user = peer["PEER_IMAP_USER"]
        self.engine = self.engine_env("")
        self.engine2 = self.engine_env("2")
        self.account = "acct\t127.0.0.1\t%s\t2\t0\t%s\t%s" % (peer["PEER_IMAPS_PORT"], self.user,
                                                              peer["PEER_IMAP_PASS"])

    def engine_env(self, suffix):
        home = os.path.join(self.work, "home" + suffix)
        return ["env", "QUILLHERON_MAIL=" + os.path.join(self.work, "mail" + suffix),
                "QUILLHERON_LOG=" + os.path.join(self.work, "log" + suffix), "HOME=" + home,
                "QUILLHERON_CA_FILE=" + self.peer["PEER_CA"], "QUILLHERON_FILING=" + os.path.join(home, "filing"),
                "QUILLHERON_BOOKS=" + os.path.join(home, "books")]

    def stop_server(self):
        if self.dv_conf:
            subprocess.run(["bash", os.path.join(PEERS, "stop.sh"), os.path.join(self.work, "imap")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def dv_cmd(self, group, sub, *rest):
        r = subprocess.run(["doveadm", "-c", self.dv_conf, group, sub, "-u", self.user] + list(rest),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def new_message(self, stem):
        self.serial += 1
        mid = "%s.%d@day" % (stem, self.serial)
        body = "".join("Line %d of the body of %s.\r\n" % (i, mid) for i in range(1, 6))
        text = ("From: Sender <sender@example.org>\r\nTo: Me <me@example.org>\r\nSubject: %s %d\r\n"
                "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain\r\n\r\n%s") % (stem, self.serial, mid, body)
        return mid, text.encode()

    def server_save(self, box, seen, stem):
        """A message delivered into a mailbox; None when doveadm refused it."""
        mid, data = self.new_message(stem)
        rc, _ = self.dv_save(box, data)
        if rc != 0:
            return None
        if seen:
            self.dv_cmd("flags", "add", "\\Seen", "mailbox", box, "header", "Message-ID", mid)
        self.msgs[mid] = Msg(mid, box, seen)
        return mid

    def dv_save(self, box, data):
        r = subprocess.run(["doveadm", "-c", self.dv_conf, "save", "-u", self.user, "-m", box], input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.returncode, ""

    def fill(self):
        for box, count in FILL:
            if box != "INBOX":
                self.dv_cmd("mailbox", "create", "-s", box)
            self.folders.add(box)
            for n in range(count):
                if not self.server_save(box, n % 3 == 0, box.replace("/", "-")):
                    fail("doveadm save into %s failed" % box)
        for box in ("Trash", "Drafts"):
            self.dv_cmd("mailbox", "create", "-s", box)
            self.folders.add(box)
        for name in LOCAL_EXTRA + ["INBOX", "Trash", "Sent", "Junk"]:
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(self.mail, "Local", name, sub), exist_ok=True)

    # ---- checks and folder operations in a fresh engine ----

    def run_engine(self, request, kill_at_us=None, engine=None):
        """Runs one check (or folder operation) in a fresh qh-host, polling
        its lines as a host does, so that a kill keeps those put before it;
        answers (killed, answer lines)."""
        quoted = request.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace('"', '\\"')
        with open(os.path.join(self.work, "engine.err"), "ab") as err:
            proc = subprocess.Popen((engine or self.engine) + [self.host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=err, bufsize=0)
        began = time.monotonic()
        kill_at = None if kill_at_us is None else began + kill_at_us / 1e6
        limit = began + CHECK_LIMIT
        text, buf, killed, asked = "", b"", False, False
        try:
            proc.stdin.write(('mail_imap.start "%s"\n' % quoted).encode())
            answers = 0      # the start's answer, then one per poll
            while True:
                now = time.monotonic()
                if kill_at is not None and now >= kill_at:
                    killed = True
                    break
                if now > limit:
                    proc.kill()
                    proc.wait()
                    fail("a check took longer than %d s" % CHECK_LIMIT)
                if not asked:
                    proc.stdin.write(("mail_imap.poll %d\n" % POLL_CAPACITY).encode())
                    asked = True
                wait = limit - now if kill_at is None else min(limit, kill_at) - now
                if b"\n" not in buf:
                    if select.select([proc.stdout], [], [], max(wait, 0))[0]:
                        chunk = os.read(proc.stdout.fileno(), 65536)
                        if not chunk:
                            break
                        buf += chunk
                    continue
                line, buf = buf.split(b"\n", 1)
                answers += 1
                if answers == 1:
                    continue
                asked = False
                line = line.decode("utf-8", "replace")
                got = unquoted(line)
                text += got
                if line.rsplit(" ", 1)[-1] == "0":
                    break
                if not got:
                    time.sleep(POLL_PAUSE)
        except OSError:
            pass
        if killed:
            proc.kill()
            proc.wait()
        else:
            try:
                proc.stdin.close()
            except OSError:
                pass
            try:
                proc.wait(timeout=HOST_ANSWER_LIMIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        answer = [l for l in text.split("\n") if l[:2] in ("!\t", "*\t", "+\t", "~\t", "-\t")]
        return killed, answer

    def check(self):
        start = time.monotonic()
        killed, lines = self.run_engine(self.account)
        self.check_us = int((time.monotonic() - start) * 1e6)
        return lines

    # ---- the host's view ----

    def discover(self, host):
        """Rows of the folders: {"acct:Work": row, "Local:Trash": row}."""
        rows = {}
        for pos in range(10000):
            row = int(host.ask("mail_folders.shown_at %d" % pos).split()[0])
            if row < 0:
                break
            text = unquoted(host.ask("mail_folders.place %d %d" % (row, TEXT_CAPACITY)))
            if "\t" not in text:
                continue
            top, inner = text.split("\t", 1)
            if not inner:
                if top == "Local":
                    continue
                inner = "INBOX"
            rows[top + ":" + inner.replace(".sbd/", "/")] = row
        return rows

    def catalogue(self, host, row):
        """Message-ID -> (id, path) of the present messages of a row."""
        host.ask("mail_boxes.open %d" % row)
        last = int(host.ask("mail_boxes.last_id %d" % row).split()[0])
        found = {}
        for i in range(1, last + 1):
            path = unquoted(host.ask("mail_boxes.path_of %d %d %d" % (row, i, TEXT_CAPACITY)))
            if path and os.path.isfile(path):
                mid = message_id_of(path)
                if mid:
                    found[mid] = (i, path)
        return found

    # ---- the user's actions ----

    def note(self, text):
        self.trace.append(text)
        self.actions += 1

    def account_messages(self, rows):
        return [m for m in self.msgs.values()
                if m.srv and m.mirror and ("acct:" + m.srv) in rows]

    def user_round(self):
        host = Host(self)
        self.last_move = None
        kinds = ["read", "read", "unread", "move", "move", "undo", "trash", "local-trash", "archive", "unarchive",
                 "new-local", "empty-trash", "reply", "mkdir", "folder-op"]
        kinds += [k for k in ("other-mark", "other-mark", "rename-pending", "empty-kill") if k in self.kinds]
        try:
            rows = self.discover(host)
            count = self.rng.randint(*ACTIONS_PER_ROUND)
            for _ in range(count):
                if self.actions >= self.limit_actions:
                    break
                kind = self.rng.choice(kinds)
                killed = getattr(self, "act_" + kind.replace("-", "_"))(host, rows)
                if killed:
                    host = None
                    return
                if kind in ("mkdir",):
                    host.ask("mail_folders.rescan")
                    rows = self.discover(host)
                if kind in ("folder-op", "rename-pending"):
                    host.end()
                    host = Host(self)
                    host.ask("mail_folders.rescan")
                    rows = self.discover(host)
        finally:
            if host:
                host.end()

    def maybe_kill_after(self, host, command, before, kill_within_us=None):
        """Asks a local action; now and then (always when kill_within_us is
        given) kills the host right after the ask. Answers True when killed
        (the action may or may not be done)."""
        if kill_within_us or self.rng.random() < KILL_ACTION_SHARE:
            host.send(command)
            time.sleep(self.rng.randrange(kill_within_us or ACTION_KILL_US) / 1e6)
            host.kill()
            self.kills += 1
            for mid, st in before.items():
                self.ambiguous[mid] = st
            self.trace.append("  kill -9 of the host %s" % ("right after the ask"))
            return True, None
        return False, host.ask(command)

    def pick(self, host, rows, pool):
        """A random message of the pool with its folder row and id."""
        self.rng.shuffle(pool)
        for m in pool[:5]:
            row = rows.get("acct:" + m.srv) if m.srv and m.mirror else None
            if row is None:
                continue
            found = self.catalogue(host, row).get(m.mid)
            if found:
                return m, row, found[0], found[1]
        return None, None, None, None

    def mark(self, host, rows, read):
        pool = [m for m in self.account_messages(rows) if m.mid not in self.ambiguous]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            return False
        self.note("%s %s in %s (%s)" % ("read" if read else "unread", m.mid, m.srv, os.path.basename(path)))
        before = {m.mid: m.state()}
        m.seen = read
        self.touched.add(m.mid)
        killed, _ = self.maybe_kill_after(host, self.mark_command(host, row, ident, read), before)
        return killed

    @staticmethod
    def mark_command(host, row, ident, read):
        """The host's command that marks message ident of a folder's row."""
        host.ask("mail_boxes.commit %d" % row)
        r = int(host.ask("mail_boxes.row_of %d %d" % (row, ident)).split()[0])
        return "mail_boxes.mark_read %d %d %d" % (row, r, int(read))

    def act_read(self, host, rows):
        return self.mark(host, rows, True)

    def act_unread(self, host, rows):
        return self.mark(host, rows, False)

    def move_to(self, host, m, st, origin, row, ident, path, target_row, where):
        """Moves m (whose model state before the move is st) from origin;
        answers (killed, moved)."""
        before = {m.mid: st}
        self.touched.add(m.mid)
        self.note("move %s from %s to %s (%s)" % (m.mid, origin, where, os.path.basename(path)))
        killed, answer = self.maybe_kill_after(host, "mail_boxes.move %d %d %d" % (row, ident, target_row), before)
        if not killed and answer.split()[0] != "1":
            m.restore(st)
            self.trace.append("  (the move answered %s)" % answer)
            return False, False
        return killed, True

    def act_move(self, host, rows):
        pool = [m for m in self.account_messages(rows) if m.mid not in self.ambiguous]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            return False
        return self.move_picked(host, rows, m, row, ident, path)

    def move_picked(self, host, rows, m, row, ident, path, targets=None):
        """Moves m to another folder of the account (one of targets)."""
        if targets is None:
            targets = sorted(b for b in self.folders if b != m.srv and ("acct:" + b) in rows)
        if not targets:
            return False
        target = self.rng.choice(targets)
        st = m.state()
        m.srv = target
        killed, moved = self.move_to(host, m, st, st[0], row, ident, path, rows["acct:" + target], target)
        if moved:
            self.last_move = (m, st[0], target)
        return killed

    def act_undo(self, host, rows):
        # The last move inside the account taken back, now and then after the
        # message was read or unread where it went.
        if not self.last_move:
            return False
        m, origin, target = self.last_move
        self.last_move = None
        if m.srv != target or not m.mirror or m.mid in self.ambiguous or ("acct:" + origin) not in rows:
            return False
        found = self.catalogue(host, rows["acct:" + target]).get(m.mid)
        if not found:
            return False
        ident, path = found
        if self.rng.random() < 0.5:
            read = not flags_seen(os.path.basename(path))
            command = self.mark_command(host, rows["acct:" + target], ident, read)
            self.note("%s %s in %s (%s)" % ("read" if read else "unread", m.mid, target, os.path.basename(path)))
            host.ask(command)
            m.seen = read
            self.touched.add(m.mid)
            found = self.catalogue(host, rows["acct:" + target]).get(m.mid)
            if not found:
                return False
            ident, path = found
        st = m.state()
        m.srv = origin
        self.trace.append("undo:")
        killed, _ = self.move_to(host, m, st, target, rows["acct:" + target], ident, path, rows["acct:" + origin],
                                 origin)
        return killed

    def act_trash(self, host, rows):
        if "acct:Trash" not in rows:
            return False
        pool = [m for m in self.account_messages(rows) if m.srv != "Trash" and m.mid not in self.ambiguous]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            return False
        return self.trash_picked(host, rows, m, row, ident, path)

    def trash_picked(self, host, rows, m, row, ident, path):
        st = m.state()
        m.srv = "Trash"
        killed, _ = self.move_to(host, m, st, st[0], row, ident, path, rows["acct:Trash"], "Trash")
        return killed

    def act_local_trash(self, host, rows):
        # Into the Local Trash: the server moves its copy into its Trash,
        # which is mirrored again; the local copy stays in the Local Trash.
        pool = [m for m in self.account_messages(rows) if m.srv != "Trash" and m.mid not in self.ambiguous
                and "Trash" not in m.local]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            return False
        return self.local_trash_picked(host, rows, m, row, ident, path)

    def local_trash_picked(self, host, rows, m, row, ident, path):
        st = m.state()
        # A message whose upload is still journalled was never on the server:
        # it leaves the account with its upload.
        m.srv = None if m.mid in self.uploading else "Trash"
        m.local["Trash"] = flags_seen(os.path.basename(path))
        killed, _ = self.move_to(host, m, st, st[0], row, ident, path, rows["Local:Trash"], "Local/Trash")
        return killed

    def act_archive(self, host, rows):
        # Into a Local folder other than Trash: the server copy stays where it
        # is (its read state as the server had it) and is not mirrored again.
        pool = [m for m in self.account_messages(rows) if m.mid not in self.ambiguous and not m.local]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            return False
        return self.archive_picked(host, rows, m, row, ident, path)

    def archive_picked(self, host, rows, m, row, ident, path, seen=None):
        """Moves m into Local/Archive; seen: the server copy's read state
        when the model knows it (no mark of the user's pending)."""
        st = m.state()
        # A chain of moves ends where the server has it: a move still
        # journalled is undone there, and one whose upload is still journalled
        # never reaches the server.
        m.srv = None if m.mid in self.uploading else self.at_check.get(m.mid)
        m.mirror = False
        m.seen = seen
        m.local["Archive"] = flags_seen(os.path.basename(path))
        killed, _ = self.move_to(host, m, st, st[0], row, ident, path, rows["Local:Archive"], "Local/Archive")
        return killed

    def from_local(self, host, rows, folder, pool):
        targets = sorted(b for b in self.folders if ("acct:" + b) in rows and b not in ("Trash", "Sent"))
        self.rng.shuffle(pool)
        if not targets or not pool:
            return False
        found = self.catalogue(host, rows["Local:" + folder])
        for m in pool[:5]:
            if m.mid in found:
                break
        else:
            return False
        ident, path = found[m.mid]
        target = self.rng.choice(targets)
        st = m.state()
        del m.local[folder]
        if m.srv is None:
            m.seen = flags_seen(os.path.basename(path))  # an upload is stored as its file is
            self.uploading.add(m.mid)
        m.srv = target
        m.mirror = True
        killed, _ = self.move_to(host, m, st, "Local/" + folder, rows["Local:" + folder], ident, path,
                                 rows["acct:" + target], target)
        return killed

    def act_unarchive(self, host, rows):
        # Only a message kept locally alone: once a check mirrored its server
        # copy again, the archived one is a second copy of its own.
        pool = [m for m in self.msgs.values() if "Archive" in m.local and m.mid not in self.ambiguous
                and not (m.srv and m.mirror)]
        return self.from_local(host, rows, "Archive", pool)

    def act_new_local(self, host, rows):
        # Mail another program delivered into the Local INBOX, filed into the
        # account by the user: an upload.
        mid, data = self.new_message("local")
        name = "1765000000.day%d.local:2," % self.serial
        with open(os.path.join(self.mail, "Local", "INBOX", "cur", name), "wb") as f:
            f.write(data)
        m = Msg(mid, None, None)
        m.local["INBOX"] = False
        m.mirror = False
        self.msgs[mid] = m
        self.trace.append("new local message %s in Local/INBOX" % mid)
        return self.from_local(host, rows, "INBOX", [m])

    def act_empty_trash(self, host, rows):
        if "acct:Trash" not in rows:
            return False
        return self.empty_trash(host, rows)

    def empty_trash(self, host, rows, kill_within_us=None):
        row = rows["acct:Trash"]
        present = self.catalogue(host, row)
        self.note("empty the account's Trash (%d messages)%s" % (
            len(present), ", killed within %d us" % kill_within_us if kill_within_us else ""))
        before = {}
        for mid in present:
            m = self.msgs.get(mid)
            if m:
                before[mid] = m.state()
                m.srv = None
                m.mirror = True
        killed, _ = self.maybe_kill_after(host, "mail_boxes.empty %d" % row, before, kill_within_us)
        return killed

    def act_reply(self, host, rows):
        # A reply sent and its copy filed for the account's Sent mailbox: the
        # copy waits in the Out folder as sent, and the check uploads it.
        if "Sent" not in self.folders:
            return False
        mid, data = self.new_message("reply")
        name = "1765000000.day%d.quillheron:2,Ss" % self.serial
        out = rows["Local:Sent"]
        with open(os.path.join(self.mail, "Local", "Sent", "cur", name), "wb") as f:
            f.write(data)
        found = self.catalogue(host, out)
        if mid not in found:
            return False
        m = Msg(mid, "Sent", True)
        m.local["Sent"] = None
        self.msgs[mid] = m
        self.note("reply %s sent, its copy queued for Sent" % mid)
        answer = host.ask('mail_boxes.queue_sent %d %d "acct"' % (out, found[mid][0]))
        if answer.split()[0] != "0":
            m.srv = None
            self.trace.append("  (queue_sent answered %s)" % answer)
        return False

    def new_folder_name(self):
        self.serial += 1
        return "F%d" % self.serial

    def act_mkdir(self, host, rows):
        # A new server folder journalled for the next check.
        if len(self.folders) >= MAX_FOLDERS:
            return False
        parents = sorted(b for b in self.folders if b not in PROTECTED and ("acct:" + b) in rows)
        parent = self.rng.choice(parents + ["INBOX"])
        name = self.new_folder_name() if parent == "INBOX" else parent + "/" + self.new_folder_name()
        self.note("new folder %s (journalled)" % name)
        answer = host.ask('qh_make_remote %d "%s"' % (rows["acct:" + parent], name))
        if answer.split()[0] == "1":
            self.folders.add(name)
        else:
            self.trace.append("  (qh_make_remote answered %s)" % answer)
        return False

    def place_of(self, box):
        parts = box.split("/")
        return ".sbd/".join(parts)

    def act_folder_op(self, host, rows):
        # A folder operation made on the server at once: a new folder with a
        # subfolder, a rename of a folder (with what is below it), or a delete
        # of a leaf folder (its mail goes with it).
        host.end()
        own = sorted(b for b in self.folders if b.split("/")[0] not in PROTECTED and b not in ("Lists", "Lists/Dev"))
        choice = self.rng.choice(["create", "create", "rename", "rename", "delete"])
        if choice == "create" or not own:
            if len(self.folders) >= MAX_FOLDERS:
                return False
            name = self.new_folder_name()
            parent = self.rng.choice([""] + [b for b in own if b.count("/") < 2])
            self.note("@CREATE %s below %s, and a subfolder Sub" % (name, parent or "the top"))
            for place, leaf in ((self.place_of(parent), name), (self.place_of(parent + "/" + name if parent else name), "Sub")):
                lines = self.folder_op("CREATE", place, leaf)
                made = [l.split("\t", 1)[1] for l in lines if l.startswith("*\t")]
                if not made:
                    return False
                self.folders.add(made[0])
            return False
        if choice == "rename":
            box = self.rng.choice(own)
            leaf = self.new_folder_name()
            new = box.rsplit("/", 1)[0] + "/" + leaf if "/" in box else leaf
            self.note("@RENAME %s to %s" % (box, new))
            lines = self.folder_op("RENAME", self.place_of(box), leaf)
            if any(l.startswith("*\t") for l in lines):
                self.rename_in_model(box, new)
            return False
        leaves = [b for b in own if not any(o.startswith(b + "/") for o in self.folders)]
        if not leaves:
            return False
        box = self.rng.choice(leaves)
        self.note("@DELETE %s" % box)
        lines = self.folder_op("DELETE", self.place_of(box), "")
        if not any(l.startswith("!\t") for l in lines):
            self.folders.discard(box)
            for m in self.msgs.values():
                if m.srv == box:
                    m.srv = None
                    m.mirror = True
        return False

    def folder_op(self, word, place, name):
        lines = self.run_engine("@%s\t%s\t%s\n%s" % (word, place, name, self.account))[1]
        for l in lines:
            self.trace.append("  " + l.replace("\t", " "))
        self.op_lines.extend(lines)
        return lines

    def rename_in_model(self, old, new):
        def renamed(b):
            if b == old:
                return new
            if b.startswith(old + "/"):
                return new + b[len(old):]
            return b
        for b in self.folders:
            if renamed(b) != b:
                self.aliases[renamed(b)] = self.aliases.get(b, set()) | {b}
        self.folders = {renamed(b) for b in self.folders}
        for m in self.msgs.values():
            if m.srv:
                m.srv = renamed(m.srv)
        self.at_check = {mid: renamed(b) if b else b for mid, b in self.at_check.items()}

    # ---- the kinds beyond the classic day ----

    def quiet_messages(self, rows):
        """Mirrored messages the user has not touched since the last check."""
        return [m for m in self.account_messages(rows) if m.mid not in self.touched and m.mid not in self.ambiguous]

    def server_seen(self, m):
        if m.seen is not None:
            return m.seen
        _, out = self.dv_cmd("fetch", "flags", "mailbox", m.srv, "header", "Message-ID", m.mid)
        return "\\Seen" in out

    def imap_store(self, m, seen):
        """Another client's read mark: a plain IMAP STORE on a connection of
        its own. Answers whether the server had the message."""
        context = ssl.create_default_context(cafile=self.peer["PEER_CA"])
        with imaplib.IMAP4_SSL("127.0.0.1", int(self.peer["PEER_IMAPS_PORT"]), ssl_context=context,
                               timeout=HOST_ANSWER_LIMIT) as imap:
            imap.login(self.user, self.peer["PEER_IMAP_PASS"])
            imap.select('"%s"' % m.srv)
            typ, data = imap.uid("SEARCH", "HEADER", "Message-ID", '"<%s>"' % m.mid)
            uids = data[0].split() if typ == "OK" and data and data[0] else []
            for uid in uids:
                imap.uid("STORE", uid, "+FLAGS" if seen else "-FLAGS", "(\\Seen)")
        return bool(uids)

    def second_check(self, may_kill=False):
        """A check of the user's second mail program; now and then killed,
        and then checked again to the end."""
        if may_kill and self.rng.random() < KILL_CHECK_SHARE:
            at = self.kill_moment()
            killed, out = self.run_engine(self.account, kill_at_us=at, engine=self.engine2)
            self.op_lines.extend(out)
            if killed:
                self.kills += 1
                self.trace.append("  kill -9 of the second mail program's check at %d ms" % (at // 1000))
        self.op_lines.extend(self.run_engine(self.account, engine=self.engine2)[1])

    def second_mark(self, m, seen):
        """The user's second mail program marks m and checks. Answers False
        when its mirror did not hold m where the model has it."""
        self.second_check()
        host = Host(self, self.engine2)
        try:
            row = self.discover(host).get("acct:" + m.srv)
            found = self.catalogue(host, row).get(m.mid) if row is not None else None
            if found:
                host.ask(self.mark_command(host, row, found[0], seen))
        finally:
            host.end()
        if found:
            self.second_check()
        return bool(found)

    def second_round(self):
        """The user's second mail program on the same account: a check, a few
        marks and moves inside the account, and a check that sends them."""
        self.second_check()
        host = Host(self, self.engine2)
        try:
            rows = self.discover(host)
            for _ in range(self.rng.randint(*SECOND_ACTIONS)):
                m, row, ident, path = self.pick(host, rows, self.quiet_messages(rows))
                if not m:
                    break
                what = self.rng.choice(["read", "move", "trash"])
                if what == "read":
                    seen = not flags_seen(os.path.basename(path))
                    host.ask(self.mark_command(host, row, ident, seen))
                    m.seen = seen
                    self.note("second mail program: %s %s in %s" % (("unread", "read")[seen], m.mid, m.srv))
                else:
                    targets = ["Trash"] if what == "trash" else sorted(
                        b for b in self.folders & self.folders_before if ("acct:" + b) in rows)
                    targets = [b for b in targets if b != m.srv and ("acct:" + b) in rows]
                    if not targets:
                        continue
                    target = self.rng.choice(targets)
                    answer = host.ask("mail_boxes.move %d %d %d" % (row, ident, rows["acct:" + target]))
                    self.note("second mail program: move %s from %s to %s" % (m.mid, m.srv, target))
                    if answer.split()[0] != "1":
                        self.trace.append("  (the move answered %s)" % answer)
                        continue
                    m.srv = target
                self.touched.add(m.mid)
        finally:
            host.end()
        self.second_check(may_kill=True)

    def renumber(self):
        """Another client gives a folder a new UIDVALIDITY and new UIDs, as a
        server does that recreates it (Courier on a rename): its messages
        held elsewhere and brought back, a leaf folder deleted and made anew
        between (its UIDs start at 1 again)."""
        _, out = self.dv_cmd("mailbox", "list")
        listed = set(out.split())
        boxes = sorted(self.folders & self.folders_before & listed)
        if not boxes:
            return
        # Half the time a folder where the engine holds a record of its own
        # under the old numbers: a move out of it still pending, or a message
        # archived out of it.
        held = {self.at_check.get(m.mid) for m in self.msgs.values()
                if m.mid in self.touched and m.srv != self.at_check.get(m.mid)}
        held = sorted((held | {m.srv for m in self.msgs.values() if m.mirror is False}) & set(boxes))
        box = self.rng.choice(held if held and self.rng.random() < 0.5 else boxes)
        _, out = self.dv_cmd("mailbox", "status", "uidvalidity", box)
        old = int(re.search(r"uidvalidity=(\d+)", out).group(1))
        self.serial += 1
        new = (old + 1000 + self.serial) % (1 << 32) or 1
        leaf = box not in PROTECTED and not any(b.startswith(box + "/") for b in listed)
        steps = [("mailbox", "create", RENUMBER_HOLD), ("move", RENUMBER_HOLD, "mailbox", box, "all")]
        if leaf:
            steps += [("mailbox", "delete", box), ("mailbox", "create", "-s", box)]
        steps += [("move", box, "mailbox", RENUMBER_HOLD, "all"), ("mailbox", "delete", RENUMBER_HOLD),
                  ("mailbox", "update", "--uid-validity", str(new), box)]
        for step in steps:
            rc, _ = self.dv_cmd(step[0], step[1], *step[2:])
            if rc != 0:
                fail("renumbering %s: doveadm %s failed" % (box, " ".join(step)))
        self.note("other client: renumber %s (UIDVALIDITY %d to %d%s)" % (
            box, old, new, ", made anew" if leaf else ""))
        # The engine may or may not know an archived message again under the
        # new UIDVALIDITY: mirrored again or not, once.
        for m in self.msgs.values():
            if m.srv == box and not m.mirror:
                m.mirror = None

    def act_other_mark(self, host, rows):
        # Another client (a connection of its own, or the user's second mail
        # program) marks a message just before the user moves it: the mark is
        # the last change of its read state. A message kept in Local/Archive
        # gets the mark, or is expunged, on the server before it is brought
        # back.
        archived = [m for m in self.msgs.values() if "Archive" in m.local and m.srv and m.mirror is False
                    and m.mid not in self.ambiguous and m.mid not in self.touched]
        if archived and self.rng.random() < 0.4:
            m = self.rng.choice(archived)
            if self.rng.random() < 0.4:
                self.dv_cmd("expunge", "mailbox", m.srv, "header", "Message-ID", m.mid)
                self.note("other client: expunge %s from %s, kept in Local/Archive" % (m.mid, m.srv))
                m.srv, m.seen = None, None
            else:
                seen = not self.server_seen(m)
                if self.imap_store(m, seen):
                    self.note("other client: %s %s in %s, kept in Local/Archive" % (
                        ("unread", "read")[seen], m.mid, m.srv))
                    m.seen = seen
            return self.from_local(host, rows, "Archive", [m])
        m, row, ident, path = self.pick(host, rows, self.quiet_messages(rows))
        if not m:
            return False
        seen = not self.server_seen(m)
        if "second" in self.kinds and self.rng.random() < 0.5 and self.second_mark(m, seen):
            who = "second mail program"
        elif self.imap_store(m, seen):
            who = "other client"
        else:
            return False
        self.note("%s: %s %s in %s" % (who, ("unread", "read")[seen], m.mid, m.srv))
        m.seen = seen
        self.touched.add(m.mid)
        where = self.rng.choice(["move", "move", "trash", "local-trash", "archive"])
        if where == "move":
            return self.move_picked(host, rows, m, row, ident, path)
        if where == "trash" and m.srv != "Trash" and "acct:Trash" in rows:
            return self.trash_picked(host, rows, m, row, ident, path)
        if where == "local-trash" and m.srv != "Trash" and "Trash" not in m.local:
            return self.local_trash_picked(host, rows, m, row, ident, path)
        if where == "archive" and not m.local:
            return self.archive_picked(host, rows, m, row, ident, path, seen)
        return False

    def act_rename_pending(self, host, rows):
        # A folder renamed while a move out of it, or into it, is pending: by
        # another client, or by the user (@RENAME), which sends the folder's
        # pending changes first.
        own = [b for b in self.renamable(self.folders & self.folders_before) if ("acct:" + b) in rows]
        if not own:
            return False
        pool = [m for m in self.account_messages(rows) if m.mid not in self.ambiguous]
        if self.rng.random() < 0.5:
            m, row, ident, path = self.pick(host, rows, [m for m in pool if m.srv in own])
            box, targets = (m.srv, None) if m else (None, None)
        else:
            m, row, ident, path = self.pick(host, rows, pool)
            box = self.rng.choice([b for b in own if m and b != m.srv] or [None])
            targets = [box]
        if not m or not box:
            return False
        st = m.state()
        killed = self.move_picked(host, rows, m, row, ident, path, targets)
        if killed or m.state() == st:
            return killed
        host.end()
        if self.rng.random() < 0.5:
            self.other_rename(box)
            return False
        leaf = self.new_folder_name()
        new = box.rsplit("/", 1)[0] + "/" + leaf if "/" in box else leaf
        self.note("@RENAME %s to %s, holding a pending move" % (box, new))
        if any(l.startswith("*\t") for l in self.folder_op("RENAME", self.place_of(box), leaf)):
            self.rename_in_model(box, new)
        return False

    def act_empty_kill(self, host, rows):
        # A few messages moved into the account's Trash, and the Trash emptied
        # with a kill of the host within a moment of the ask: each message is
        # either still in the Trash or gone, here and on the server.
        if "acct:Trash" not in rows:
            return False
        for _ in range(self.rng.randint(1, 3)):
            if self.act_trash(host, rows):
                return True
        return self.empty_trash(host, rows, EMPTY_KILL_US)

    # ---- another client ----

    def other_round(self):
        kinds = ["flag", "flag", "expunge", "new", "new", "rename"]
        kinds += [k for k in ("renumber", "second") if k in self.kinds]
        for _ in range(self.rng.randint(*OTHER_PER_ROUND)):
            kind = self.rng.choice(kinds)
            quiet = [m for m in self.msgs.values() if m.srv and m.mid not in self.touched and
                     m.mid not in self.ambiguous]
            if kind == "flag" and quiet:
                m = self.rng.choice(quiet)
                seen = not bool(m.seen) if m.seen is not None else True
                self.dv_cmd("flags", "add" if seen else "remove", "\\Seen", "mailbox", m.srv,
                            "header", "Message-ID", m.mid)
                m.seen = seen
                self.note("other client: %s %s in %s" % ("read" if seen else "unread", m.mid, m.srv))
            elif kind == "expunge" and quiet:
                m = self.rng.choice(quiet)
                self.dv_cmd("expunge", "mailbox", m.srv, "header", "Message-ID", m.mid)
                self.note("other client: expunge %s from %s" % (m.mid, m.srv))
                m.srv = None
                m.mirror = True
            elif kind == "new":
                # Not into a folder whose making is still journalled.
                boxes = sorted(b for b in self.folders & self.folders_before if b not in ("Trash", "Drafts"))
                if not boxes:
                    continue
                box = self.rng.choice(boxes)
                mid = self.server_save(box, False, "other")
                if mid:
                    self.note("other client: new message %s in %s" % (mid, box))
            elif kind == "rename":
                own = self.renamable(self.folders)
                if not own:
                    continue
                self.other_rename(self.rng.choice(own))
            elif kind == "renumber":
                self.renumber()
            elif kind == "second":
                self.second_round()

    @staticmethod
    def renamable(folders):
        return sorted(b for b in folders if b.split("/")[0] not in PROTECTED and b not in ("Lists", "Lists/Dev"))

    def other_rename(self, box):
        new = box + "x" if "/" not in box else box.rsplit("/", 1)[0] + "/" + box.rsplit("/", 1)[1] + "x"
        below = sorted(b for b in self.folders if b.startswith(box + "/"))
        rc, _ = self.dv_cmd("mailbox", "rename", "-s", box, new)
        if rc != 0:
            return
        # Dovecot carries only the folder's own subscription; the other client
        # carries those of its subfolders too.
        for b in below:
            self.dv_cmd("mailbox", "unsubscribe", b)
            self.dv_cmd("mailbox", "subscribe", new + b[len(box):])
        self.note("other client: rename %s to %s" % (box, new))
        self.rename_in_model(box, new)
        # To this mirror the renamed mailbox is a new one: what the user
        # archived out of the old one is fetched again.
        for m in self.msgs.values():
            if m.srv and (m.srv == new or m.srv.startswith(new + "/")) and not m.mirror:
                m.mirror = True

    def late_mark_begin(self):
        """The user's list of a folder stays open through the check while
        another client flags one of its messages answered."""
        host = Host(self)
        rows = self.discover(host)
        pool = [m for m in self.account_messages(rows) if m.mid not in self.touched and m.mid not in self.ambiguous]
        m, row, ident, path = self.pick(host, rows, pool)
        if not m:
            host.end()
            return None
        host.ask("mail_boxes.commit %d" % row)
        self.dv_cmd("flags", "add", "\\Answered", "mailbox", m.srv, "header", "Message-ID", m.mid)
        self.trace.append("other client: answered %s in %s, while the user's list of %s stays open" % (
            m.mid, m.srv, m.srv))
        return host, m, row, ident, path

    def late_mark_end(self, host, m, row, ident, path):
        read = not flags_seen(os.path.basename(path))
        r = int(host.ask("mail_boxes.row_of %d %d" % (row, ident)).split()[0])
        host.ask("mail_boxes.mark_read %d %d %d" % (row, r, int(read)))
        host.end()
        self.carried_since = len(self.trace)
        self.note("%s %s in %s, in the list open since before the check (%s)" % (
            "read" if read else "unread", m.mid, m.srv, os.path.basename(path)))
        m.seen = read
        self.carried.add(m.mid)

    # ---- comparison ----

    def observe(self):
        server = {}   # mid -> [(box, seen)]
        _, out = self.dv_fetch()
        for line in out.splitlines()[1:]:
            parts = line.split("\t")
            if len(parts) < 4:
                continue
            box, uid, flags, mid = parts[0], parts[1], parts[2], parts[3].strip().strip("<>")
            server.setdefault(mid, []).append((box, "\\Seen" in flags, uid))
        _, boxes = self.dv_cmd("mailbox", "list")
        boxes = set(boxes.split())
        mirror = {}   # mid -> [(folder, seen, name)]
        extra = []    # leftovers in the account tree
        folders = set()
        for dirpath, dirnames, filenames in os.walk(self.acct):
            rel = os.path.relpath(dirpath, self.acct)
            leaf = os.path.basename(dirpath)
            if ".quillheron-pending" in rel.split(os.sep) or ".quillheron-uploading" in rel.split(os.sep):
                extra.extend("marker or record left: " + os.path.join(rel, f) for f in filenames)
                continue
            if leaf == "tmp":
                # A journal temporary that a killed host left stays until no
                # writer can be at it (36 hours): not a leftover of a check.
                extra.extend("file left in tmp: " + os.path.join(rel, f) for f in filenames
                             if not JOURNAL_TEMPORARY.match(f))
                continue
            if leaf not in ("cur", "new"):
                if os.path.isdir(os.path.join(dirpath, "cur")) and rel != ".":
                    folders.add(rel.replace(".sbd/", "/"))
                continue
            folder = os.path.dirname(rel).replace(".sbd/", "/")
            for f in filenames:
                mid = message_id_of(os.path.join(dirpath, f)) or "(no Message-ID) " + f
                mirror.setdefault(mid, []).append((folder, flags_seen(f), f))
        local = {}    # mid -> [(folder, seen)]
        for folder in os.listdir(os.path.join(self.mail, "Local")):
            for sub in ("cur", "new"):
                d = os.path.join(self.mail, "Local", folder, sub)
                if not os.path.isdir(d):
                    continue
                for f in os.listdir(d):
                    mid = message_id_of(os.path.join(d, f)) or "(no Message-ID) " + f
                    local.setdefault(mid, []).append((folder, flags_seen(f)))
        return server, boxes, mirror, folders, local, extra

    def dv_fetch(self):
        r = subprocess.run(["doveadm", "-c", self.dv_conf, "-f", "tab", "fetch", "-u", self.user,
                            "mailbox uid flags hdr.message-id", "all"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def differences_of(self, m, obs):
        server, boxes, mirror, folders, local, extra = obs
        d = []
        on = server.get(m.mid, [])
        if m.srv is None:
            if on:
                d.append("on the server in %s, wanted gone" % ", ".join(b for b, _, _ in on))
        elif len(on) != 1 or on[0][0] != m.srv:
            d.append("on the server in [%s], wanted once in %s" % (", ".join(b for b, _, _ in on), m.srv))
        elif m.seen is not None and on[0][1] != m.seen:
            d.append("%s on the server in %s, wanted %s" % (("read", "unread")[not on[0][1]], m.srv,
                                                            ("read", "unread")[not m.seen]))
        held = mirror.get(m.mid, [])
        if m.srv and (m.mirror or (m.mirror is None and held)):
            if len(held) != 1 or held[0][0] != m.srv:
                d.append("in the mirror in [%s], wanted once in %s" % (", ".join(f for f, _, _ in held), m.srv))
            elif len(on) == 1 and held[0][1] != on[0][1]:
                d.append("read state in the mirror (%s) differs from the server's" % held[0][2])
        elif held:
            d.append("in the mirror in [%s], wanted in none (%s)" % (
                ", ".join(f for f, _, _ in held), "kept only locally" if m.srv else "gone"))
        here = sorted(f for f, _ in local.get(m.mid, []))
        want = sorted(m.local)
        if here != want:
            d.append("in the Local folders [%s], wanted in [%s]" % (", ".join(here), ", ".join(want)))
        return d

    def compare(self, lines):
        obs = self.observe()
        server, boxes, mirror, folders, local, extra = obs
        found = []   # (names, text, mid)
        for m in self.msgs.values():
            d = self.differences_of(m, obs)
            if d and m.mid in self.ambiguous:
                now = m.state()
                m.restore(self.ambiguous[m.mid])
                if not self.differences_of(m, obs):
                    d = []
                else:
                    m.restore(now)
                    d = [x + " (nor as before the killed action)" for x in d]
            if d:
                names = {m.srv} | {b for b, _, _ in server.get(m.mid, [])} | {f for f, _, _ in mirror.get(m.mid, [])}
                names |= {n for _, _, n in mirror.get(m.mid, [])} | set(m.local) | self.prev_box.get(m.mid, set())
                found.append((names, "%s: %s" % (m.mid, "; ".join(d)), m.mid))
        for mid in set(server) | set(mirror):
            if mid not in self.msgs:
                found.append(({b for b, _, _ in server.get(mid, [])} | {f for f, _, _ in mirror.get(mid, [])},
                              "%s: unknown message, on the server in [%s], in the mirror in [%s]" % (
                                  mid, ", ".join(b for b, _, _ in server.get(mid, [])),
                                  ", ".join(f for f, _, _ in mirror.get(mid, []))), None))
        for b in sorted(self.folders - boxes):
            found.append((self.folder_names(b), "folder %s missing on the server" % b, None))
        for b in sorted(boxes - self.folders - {"Archive"}):
            found.append(({b}, "folder %s on the server unknown to the model" % b, None))
        subscribed = {b for b in folders}
        # A folder the check itself made on the server may be mirrored only
        # at the next check.
        for b in sorted((self.folders & self.folders_before) - subscribed):
            found.append((self.folder_names(b), "folder %s missing in the mirror" % b, None))
        for b in sorted(subscribed - self.folders):
            found.append(({b}, "local folder %s has no mailbox in the model" % b, None))
        for e in extra:
            found.append(({e.split(": ", 1)[1].split("/")[0]}, e, None))
        warn = [l for l in lines if l.startswith("!\t")]
        faults, named = [], []
        for names, text, mid in found:
            if any(self.names_in(n, w) for n in names if n for w in warn):
                named.append(text)
            else:
                faults.append(text)
        return faults, named, obs

    def folder_names(self, box):
        """The names a "!" line may give a folder by: its own, those it had
        before a rename of this round, and a journalled making of it."""
        names = {box} | self.aliases.get(box, set())
        return names | {n.replace("/", "%2F") + ".mkdir" for n in names}

    @staticmethod
    def names_in(name, line):
        words = {name, name.replace("/", ".sbd/")}
        if name.startswith("imap."):
            words.add(name.split(":2,")[0])
        return any(re.search(r"(^|[\s/:'\"(])" + re.escape(w) + r"($|[\s/:;'\",)])", line) for w in words)

    def adopt(self, obs):
        """The server becomes the model: doubles expunged, the mirror made
        afresh, the Local folders as they are."""
        server, boxes, mirror, folders, local, extra = obs
        for mid, places in server.items():
            for box, _, uid in places[1:]:
                self.dv_cmd("expunge", "mailbox", box, "uid", uid)
        fresh = {}
        for mid, places in server.items():
            m = self.msgs.get(mid) or Msg(mid, None, None)
            m.srv, m.seen, m.mirror = places[0][0], places[0][1], True
            fresh[mid] = m
        for mid, m in self.msgs.items():
            if mid not in fresh:
                m.srv, m.seen, m.mirror = None, None, True
                fresh[mid] = m
        for m in fresh.values():
            m.local = {f: None for f, _ in local.get(m.mid, [])}
        self.msgs = fresh
        _, out = self.dv_cmd("mailbox", "list")
        self.folders = set(out.split()) - {"Archive"}
        # Every mailbox subscribed again, as the user would, so that one lost
        # subscription does not count again at every check.
        for b in sorted(self.folders):
            self.dv_cmd("mailbox", "subscribe", b)
        shutil.rmtree(self.acct, ignore_errors=True)
        self.check()
        faults, named, _ = self.compare([])
        if faults:
            print("  the fresh mirror differs too; the model takes it as it is:")
            for f in faults[:5]:
                print("    " + f)

    # ---- the day ----

    def kill_moment(self):
        # One draw whatever the check's length, so that the seed alone fixes
        # every later choice of the day; only the moment follows the timing.
        return int(self.rng.random() * max(self.check_us, 1000))

    def round(self):
        self.since = len(self.trace) if self.carried_since is None else self.carried_since
        self.carried_since = None
        self.touched = set(self.carried)
        self.carried = set()
        self.uploading = set()    # uploads journalled in this round
        self.at_check = {mid: m.srv for mid, m in self.msgs.items()}
        self.op_lines = []
        self.folders_before = set(self.folders)
        self.aliases = {}         # folder -> its names before this round's renames
        before = {mid: m.srv for mid, m in self.msgs.items()}
        snapshot = {mid: m.state() for mid, m in self.msgs.items()}
        self.user_round()
        for mid, m in self.msgs.items():
            if snapshot.get(mid) != m.state():
                self.touched.add(mid)
        self.prev_box = {mid: {b} for mid, b in before.items() if b}
        self.other_round()
        late = self.late_mark_begin() if self.rng.random() < LATE_MARK_SHARE else None
        lines = list(self.op_lines)
        if self.rng.random() < KILL_CHECK_SHARE:
            at = self.kill_moment()
            killed, out = self.run_engine(self.account, kill_at_us=at)
            lines += out
            if killed:
                self.kills += 1
                self.trace.append("kill -9 of a check at %d ms" % (at // 1000))
                if self.rng.random() < KILL_RECOVERY_SHARE:
                    at = self.kill_moment()
                    killed, out = self.run_engine(self.account, kill_at_us=at)
                    lines += out
                    if killed:
                        self.kills += 1
                        self.trace.append("kill -9 of its recovery at %d ms" % (at // 1000))
        self.trace.append("check")
        lines += self.check()
        self.checks += 1
        for l in lines:
            if l.startswith("!\t"):
                self.trace.append("  " + l.replace("\t", " "))
        faults, named, obs = self.compare(lines)
        if not faults:
            # Whether the engine knew a renumbered folder's archived message
            # again is settled by what this check did.
            for m in self.msgs.values():
                if m.mirror is None:
                    m.mirror = bool(obs[2].get(m.mid))
        if late and (faults or named):
            late[0].end()    # the mirror is made afresh: no mark to carry
        elif late:
            self.late_mark_end(*late)
        self.ambiguous = {}
        self.named += len(named)
        for n in named:
            self.trace.append("  named by a ! line: " + n)
        if faults:
            self.faults += len(faults)
            print("difference after check %d (seed %d):" % (self.checks, self.args.seed))
            print("  actions of this round:")
            for t in self.trace[self.since:]:
                print("    " + t)
            print("  differences:")
            for f in faults:
                print("    " + f)
            self.fault_lines.extend(faults)
            if not self.args.go_on:
                return False
            self.adopt(obs)
        elif named:
            self.adopt(obs)
        return True

    def run(self):
        self.start_server()
        self.fill()
        self.dv_cmd("force-resync", "*")
        self.check_us = 1000000
        self.op_lines = []
        self.prev_box = {}
        self.carried = set()
        self.carried_since = None
        self.at_check = {}
        self.folders_before = set(self.folders)
        self.aliases = {}
        self.check()
        faults, named, _ = self.compare(self.check())
        if faults or named:
            print("the first mirror already differs:")
            for f in faults + named:
                print("  " + f)
            return 1
        self.limit_actions = self.args.actions if self.args.actions else MAX_ACTIONS
        deadline = time.monotonic() + 60 * self.args.minutes if self.args.minutes else None
        print("sync day: seed %d, %d messages, work directory %s" % (self.args.seed, len(self.msgs), self.work))
        ok = True
        while self.actions < self.limit_actions and (deadline is None or time.monotonic() < deadline):
            if not self.round():
                ok = False
                break
        with open(os.path.join(self.work, "trace"), "w") as f:
            f.write("\n".join(self.trace) + "\n")
        if not ok or self.args.trace:
            print("the day's actions (seed %d):" % self.args.seed)
            for t in self.trace:
                print("  " + t)
        print("seed %d: %d actions, %d checks, %d kills, %d differences (%d more named by a \"!\" line)" % (
            self.args.seed, self.actions, self.checks, self.kills, self.faults, self.named))
        return 0 if self.faults == 0 else 1


def main():
    p = argparse.ArgumentParser(description="A model-checked day of a user of an IMAP account.")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--actions", type=int, default=None, help="stop after this many actions (default 200)")
    p.add_argument("--minutes", type=float, default=None, help="stop after this long instead")
    p.add_argument("--host", default=os.environ.get("QH_HOST", os.path.join(REPO, "build", "host", "qh-host")))
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--go-on", action="store_true", help="after a difference, take the server as the model and go on")
    p.add_argument("--trace", action="store_true", help="print the whole trace at the end")
    p.add_argument("--kinds", default="all", help="what the day adds to the classic one, comma-separated among %s; "
                   "'all' (the default) or 'none'" % ", ".join(NEW_KINDS))
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 30)
    if args.actions is None and args.minutes is None:
        args.actions = 200
    kinds = {"all": list(NEW_KINDS), "none": []}.get(args.kinds)
    if kinds is None:
        kinds = [k for k in args.kinds.split(",") if k]
        if any(k not in NEW_KINDS for k in kinds):
            fail("--kinds takes 'all', 'none' or some of " + ", ".join(NEW_KINDS))
    args.kinds = kinds
    if not os.access(args.host, os.X_OK):
        fail("no qh-host at %s (build it, or give --host)" % args.host)
    day = Day(args)
    status = 2
    try:
        status = day.run()
    except KeyboardInterrupt:
        status = 130
    finally:
        day.stop_server()
        if args.keep or status == 2:
            print("work directory kept: " + day.work)
        else:
            shutil.rmtree(day.work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
