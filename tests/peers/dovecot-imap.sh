#!/bin/bash
# dovecot-imap.sh DIR [USER:PASS ...]: Dovecot IMAP on 127.0.0.1 with config,
# users and Maildirs under DIR. Plain IMAP (+STARTTLS) on PEER_IMAP_PORT,
# implicit TLS on PEER_IMAPS_PORT. The main user is $PEER_IMAP_USER/$PEER_IMAP_PASS
# (default test/test-pass); each extra argument USER:PASS adds a user.
# Ports may be fixed with PEER_IMAP_PORT / PEER_IMAPS_PORT. PEER_IMAP_SEPARATOR
# sets the hierarchy separator (default /); PEER_IMAP_CAPABILITY replaces the
# capability list announced after login. Stop with stop.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
DIR=$(peer_dir "${1:-}"); shift || true
trap peer_cleanup EXIT
peer_short "$DIR"
peer_install dovecot-imapd
peer_tls "$DIR"
PORT=$(peer_port PEER_IMAP_PORT); SPORT=$(peer_port PEER_IMAPS_PORT)
USER_=${PEER_IMAP_USER:-test} PASS_=${PEER_IMAP_PASS:-test-pass}
SEP=${PEER_IMAP_SEPARATOR:-/}
case "$SEP" in /|.) ;; *) peer_die "PEER_IMAP_SEPARATOR must be / or ." ;; esac
CAPA=${PEER_IMAP_CAPABILITY:+imap_capability = $PEER_IMAP_CAPABILITY}
MUID=${PEER_MAIL_UID:-$(id -u nobody)} MGID=${PEER_MAIL_GID:-$(getent group nogroup | cut -d: -f3)}

# Mail processes never run as root: they use MUID:MGID (nobody:nogroup), so
# DIR must be searchable and the Maildirs owned by that uid.
peer_traversable "$DIR"
mkdir -p "$DIR/mail" "$DIR/run" "$DIR/state"
: > "$DIR/users"
for up in "$USER_:$PASS_" "$@"; do
  u=${up%%:*} p=${up#*:}
  [ -n "$u" ] && [ "$u" != "$up" ] || peer_die "bad user argument '$up' (want USER:PASS)"
  echo "$u:{PLAIN}$p:$MUID:$MGID::$DIR/mail/$u" >> "$DIR/users"
  mkdir -p "$DIR/mail/$u/Maildir/"{cur,new,tmp}
done
chown -R "$MUID:$MGID" "$DIR/mail"; chmod 644 "$DIR/users"

cat > "$DIR/dovecot.conf" <<EOF
base_dir = $DIR/run
state_dir = $DIR/state
instance_name = peer-$(basename "$DIR")
protocols = imap
listen = 127.0.0.1
log_path = $DIR/dovecot.log
ssl = yes
ssl_cert = <$CERT
ssl_key = <$KEY
ssl_dh = </usr/share/dovecot/dh.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1
mail_location = maildir:~/Maildir
mail_fsync = never
mail_max_userip_connections = 1000
default_process_limit = 1000
default_client_limit = 3000
$CAPA
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DIR/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $DIR/users
}
namespace inbox {
  inbox = yes
  separator = $SEP
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
  }
}
# no auth penalty (else each failed login delays the next logins from 127.0.0.1 by 2-15 s)
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $SPORT
    ssl = yes
  }
}
EOF

peer_start "$DIR" dovecot /usr/sbin/dovecot -F -c "$DIR/dovecot.conf"
banner() ( exec 3<>"/dev/tcp/127.0.0.1/$PORT" && timeout 10 head -c 4 <&3 | grep -qF "* OK" )
peer_wait "$PID" dovecot banner
peer_out PEER_IMAP_PORT "$PORT" PEER_IMAPS_PORT "$SPORT" PEER_IMAP_HOST 127.0.0.1 \
  PEER_IMAP_USER "$USER_" PEER_IMAP_PASS "$PASS_" PEER_IMAP_USERS "$(cut -d: -f1 "$DIR/users" | paste -sd,)" \
  PEER_IMAP_MAILDIR "$DIR/mail/$USER_/Maildir" PEER_MAIL_UID "$MUID" PEER_MAIL_GID "$MGID" \
  PEER_IMAP_CONF "$DIR/dovecot.conf" PEER_CA "$CA" PEER_IMAP_PID "$PID" PEER_PID "$PID"
