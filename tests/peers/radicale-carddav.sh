#!/bin/bash
# radicale-carddav.sh DIR [USER:PASS ...]: Radicale 3 CardDAV over HTTPS on
# 127.0.0.1, htpasswd (plain) auth, storage in DIR/collections. Each user gets
# an empty address book named $PEER_DAV_BOOK (default "contacts"); the main user
# is $PEER_DAV_USER/$PEER_DAV_PASS (default test/test-pass).
# Port may be fixed with PEER_DAV_PORT. Stop with stop.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
DIR=$(peer_dir "${1:-}"); shift || true
trap peer_cleanup EXIT
peer_install radicale curl
peer_tls "$DIR"
PORT=$(peer_port PEER_DAV_PORT)
USER_=${PEER_DAV_USER:-test} PASS_=${PEER_DAV_PASS:-test-pass} BOOK=${PEER_DAV_BOOK:-contacts}

: > "$DIR/htpasswd"
for up in "$USER_:$PASS_" "$@"; do
  u=${up%%:*}
  [ -n "$u" ] && [ "$u" != "$up" ] || peer_die "bad user argument '$up' (want USER:PASS)"
  echo "$up" >> "$DIR/htpasswd"
  # an address book is a folder with .Radicale.props tagged VADDRESSBOOK
  mkdir -p "$DIR/collections/collection-root/$u/$BOOK"
  echo '{"tag": "VADDRESSBOOK", "D:displayname": "Contacts"}' > "$DIR/collections/collection-root/$u/$BOOK/.Radicale.props"
done

cat > "$DIR/radicale.conf" <<EOF
[server]
hosts = 127.0.0.1:$PORT
ssl = True
certificate = $CERT
key = $KEY
[auth]
type = htpasswd
htpasswd_filename = $DIR/htpasswd
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = $DIR/collections
[web]
type = none
[logging]
level = info
EOF

peer_start "$DIR" radicale $PY -m radicale --config "$DIR/radicale.conf"
peer_wait "$PID" radicale peer_https "$PORT"
peer_out PEER_DAV_PORT "$PORT" PEER_DAV_URL "https://127.0.0.1:$PORT/" \
  PEER_DAV_HOME_URL "https://127.0.0.1:$PORT/$USER_/" PEER_DAV_BOOK_URL "https://127.0.0.1:$PORT/$USER_/$BOOK/" \
  PEER_DAV_USER "$USER_" PEER_DAV_PASS "$PASS_" PEER_DAV_STORAGE "$DIR/collections" \
  PEER_CA "$CA" PEER_DAV_PID "$PID" PEER_PID "$PID"
