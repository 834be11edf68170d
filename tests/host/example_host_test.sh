#!/usr/bin/env bash
# Runs the example host against a real Dovecot: a mail root with one local
# message, an account whose INBOX holds another, and the example's answers
# checked line by line.
#
#   example_host_test.sh EXAMPLE_HOST
set -uo pipefail
host=${1:?usage: example_host_test.sh EXAMPLE_HOST}
peers=$(cd "$(dirname "$0")/../peers" && pwd)
# The example's own bound on a check is 120 s; this one ends a host that hangs.
readonly kHostSeconds=180

# Short: Dovecot makes unix sockets under it (at most 75 characters).
dir=$(mktemp -d "${TMPDIR:-/tmp}/qh-ex-XXXXXX")
status=1
finish() {
  bash "$peers/stop.sh" "$dir/imap" >/dev/null 2>&1
  if [ "$status" = 0 ]; then rm -rf "$dir"; else echo "(files kept in $dir)"; fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

out=$(bash "$peers/dovecot-imap.sh" "$dir/imap" 2>"$dir/imap.start") || {
  cat "$dir/imap.start"
  echo "FAIL: Dovecot did not start"
  exit 1
}
eval "$out"

# The server's INBOX: one unread message.
cat >"$PEER_IMAP_MAILDIR/cur/1700000001.example1:2," <<'EOF'
From: Ada Lovelace <ada@example.org>
To: test@example.org
Subject: Engine notes from the server
Date: Tue, 15 Dec 2026 10:00:00 +0000
Message-ID: <server-1@example.org>

The analytical engine weaves algebraic patterns.
EOF
chown -R "$PEER_MAIL_UID:$PEER_MAIL_GID" "$PEER_IMAP_MAILDIR"

# The mail root: one read message in Local's INBOX.
export HOME=$dir/home QUILLHERON_MAIL=$dir/Mail QUILLHERON_LOG=$dir/log QUILLHERON_FILING=$dir/filing \
  QUILLHERON_BOOKS=$dir/books QUILLHERON_CA_FILE=$PEER_CA
mkdir -p "$HOME" "$QUILLHERON_LOG" "$QUILLHERON_MAIL/Local/INBOX/"{cur,new,tmp}
cat >"$QUILLHERON_MAIL/Local/INBOX/cur/1700000002.local1:2,S" <<'EOF'
From: Grace Hopper <grace@example.org>
To: test@example.org
Subject: Lighthouse keeping
Date: Mon, 14 Dec 2026 09:00:00 +0000
Message-ID: <local-1@example.org>

The lighthouse lamp needs a new wick.
EOF

timeout "$kHostSeconds" "$host" lighthouse 127.0.0.1 "$PEER_IMAP_PORT" "$PEER_IMAP_USER" "$PEER_IMAP_PASS" \
  >"$dir/out" 2>"$dir/err"
host_status=$?

failures=0
expect() {  # expect PATTERN WHAT: a line of the output matches PATTERN (grep -E)
  if ! grep -Eq -- "$1" "$dir/out"; then
    echo "FAIL: $2"
    failures=$((failures + 1))
  fi
}
expect '^folder 0 depth 0 Local$' 'row 0 is not Local'
expect '^folder [0-9]+ depth 1 In$' "Local's INBOX is not listed as In"
expect '^open [0-9]+: 1 rows, [0-9]+ KiB$' 'the local INBOX did not open with one row'
expect '^row 0 id 1 \|  \| 3 \|  \|  \| Grace Hopper \| .+ \| 1 \| Lighthouse keeping \| $' \
  'the local message has the wrong cells'
expect $'^find: \\+\t[0-9]+\t1700000002\\.local1\tGrace Hopper\t.*\tLighthouse keeping$' 'the search found nothing'
expect '^found id 1 row 0$' 'the search result does not lead to its message'
expect $'^imap: \\*\tINBOX$' 'the check made no INBOX folder'
expect $'^imap: \\+\tExample\tINBOX\t1$' 'the check did not bring one unread message'
expect $'^imap: ~\tExample\timap\\.[0-9]+\\.1\t0$' 'no "~" line for the new message'
expect '^account row [0-9]+$' 'the account has no row after the rescan'
expect $'^row 0 id 1 \\| \xE2\x80\xA2 \\| 3 \\| .* \\| Ada Lovelace \\| .* \\| Engine notes from the server \\| $' \
  "the account's INBOX does not list the server's message"
if grep -Eq '^(imap|find): !' "$dir/out"; then
  echo "FAIL: a worker reported a failure"
  failures=$((failures + 1))
fi
if [ "$host_status" != 0 ]; then
  echo "FAIL: the example host exited with $host_status"
  failures=$((failures + 1))
fi

if [ "$failures" = 0 ]; then
  status=0
else
  echo "--- output"; cat "$dir/out"
  echo "--- standard error"; cat "$dir/err"
  echo "--- log"; cat "$QUILLHERON_LOG/quillheron.log" 2>/dev/null
fi
