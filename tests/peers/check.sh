#!/bin/bash
# check.sh: starts every peer on 127.0.0.1 with one CA, makes one real request
# of each with curl and stops them again; proves that the scripts and the
# packages scripts/install-deps installs still fit together.
set -euo pipefail
P=$(cd "$(dirname "$0")" && pwd)
D=$(mktemp -d)
peers=(https-files dovecot-imap smtp-sink cyrus-jmap radicale-carddav)
cleanup() {
  for p in "${peers[@]}"; do bash "$P/stop.sh" "$D/$p" >/dev/null 2>&1 || true; done
  rm -rf "$D"
}
trap cleanup EXIT
export PEER_TLS_DIR=$D/tls
fail() { echo "FAIL: $*" >&2; exit 1; }
start() {  # start NAME: the script's values into this shell
  local out
  out=$(bash "$P/$1.sh" "$D/$1") || fail "$1.sh did not start"
  eval "$out"
}
c() { curl -sS --max-time 120 --cacert "$PEER_CA" "$@"; }

start https-files
printf 'hello' > "$PEER_HTTPS_ROOT/a.txt"
[ "$(c "${PEER_HTTPS_URL}a.txt")" = hello ] || fail "https file"

start dovecot-imap
c -u "$PEER_IMAP_USER:$PEER_IMAP_PASS" "imaps://127.0.0.1:$PEER_IMAPS_PORT/" | grep -q INBOX || fail "imap list"

start smtp-sink
printf 'From: a@example.org\r\nSubject: t\r\n\r\nbody\r\n' > "$D/m.eml"
c --ssl-reqd --url "smtp://127.0.0.1:$PEER_SMTP_PORT" --mail-from a@example.org --mail-rcpt b@example.org \
  --upload-file "$D/m.eml" --user "$PEER_SMTP_USER:$PEER_SMTP_PASS" || fail "smtp submission"
for _ in $(seq 50); do compgen -G "$PEER_SMTP_RECEIVED/*.json" >/dev/null && break; sleep 0.1; done
compgen -G "$PEER_SMTP_RECEIVED/*.json" >/dev/null || fail "smtp message not stored"

export PEER_JMAP_USER=test@example.org
start cyrus-jmap
c -u "$PEER_JMAP_USER:$PEER_JMAP_PASS" "$PEER_JMAP_SESSION_URL" | grep -q 'urn:ietf:params:jmap:mail' || fail "jmap session"
c -u "$PEER_JMAP_USER:$PEER_JMAP_PASS" -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
  --data '<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>' "$PEER_CARDDAV_HOME_URL" \
  | grep -q addressbook || fail "cyrus carddav propfind"

start radicale-carddav
c -u "$PEER_DAV_USER:$PEER_DAV_PASS" -X PROPFIND -H 'Depth: 1' "$PEER_DAV_URL$PEER_DAV_USER/" \
  | grep -q addressbook || fail "carddav propfind"

echo "peers: all answered"
