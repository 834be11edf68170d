#!/bin/bash
# cyrus-jmap.sh DIR [USER:PASS ...]: Cyrus IMAP 3.6 (Debian) serving JMAP and
# CardDAV over HTTPS on 127.0.0.1, everything under DIR/cyrus, run by its own
# master process. Each user has the address book /dav/addressbooks/user/USER/Default/.
# Main user $PEER_JMAP_USER/$PEER_JMAP_PASS (default test/test-pass); each extra
# USER:PASS adds a user. A user id "name@domain" switches on "virtdomains: userid",
# and that user's JMAP identity then has email "name@domain". Each user's INBOX
# (+ Drafts Sent Trash Junk Archive) is created at start through LMTP. JMAP
# EmailSubmission is relayed over SMTP to $PEER_JMAP_SMTP (host:port, with
# PEER_JMAP_SMTP_USER/_PASS); if unset, an smtp-sink.sh is started in DIR/smtp
# and used (its variables are printed too).
# Unless PEER_JMAP_EXTRAS=0, the programs of Debian's cyrus-imapd package
# (which cannot be installed next to dovecot-imapd) are unpacked once into
# /var/cache/peers and give: full-text search (Xapian + rolling squatter, so
# Email/query "text" filters work) and Cyrus IMAP (PEER_JMAP_IMAP(S)_PORT).
# Ports may be fixed with PEER_JMAP_PORT. Stop with stop.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
DIR=$(peer_dir "${1:-}"); shift || true
trap peer_cleanup EXIT
peer_short "$DIR"
# not cyrus-imapd: it conflicts with dovecot-imapd (both provide imap-server)
peer_install cyrus-common cyrus-caldav sasl2-bin curl
export PEER_TLS_DIR=${PEER_TLS_DIR:-$DIR/tls}   # one CA for Cyrus and its relay
peer_tls "$DIR"
PORT=$(peer_port PEER_JMAP_PORT)
USER_=${PEER_JMAP_USER:-test} PASS_=${PEER_JMAP_PASS:-test-pass}
BIN=/usr/lib/cyrus/bin C=$DIR/cyrus

# imapd, idled, squatter: from the installed package, else unpacked from its .deb
XBIN=""
if [ "${PEER_JMAP_EXTRAS:-1}" != 0 ]; then
  if [ -x $BIN/squatter ]; then XBIN=$BIN
  else
    V=$(dpkg-query -W -f='${Version}' cyrus-common) X=/var/cache/peers/cyrus-imapd_$V
    mkdir -p /var/cache/peers
    exec 8>/var/cache/peers/.lock; flock 8
    if [ ! -x "$X/usr/lib/cyrus/bin/squatter" ]; then
      T=$(mktemp -d); chown _apt "$T" 2>/dev/null || true   # else apt warns
      (cd "$T" && { apt-get download "cyrus-imapd=$V" || { apt-get update && apt-get download "cyrus-imapd=$V"; }; } \
        && dpkg-deb -x cyrus-imapd_*.deb "$T/x" && rm -rf "$X" && mv "$T/x" "$X") >&2 ||
        peer_log "WARNING: could not unpack cyrus-imapd $V; no search and no Cyrus IMAP"
      rm -rf "$T"
    fi
    exec 8>&-
    [ -x "$X/usr/lib/cyrus/bin/squatter" ] && XBIN=$X/usr/lib/cyrus/bin
  fi
fi

if [ -z "${PEER_JMAP_SMTP:-}" ]; then      # relay for EmailSubmission
  PEER_SUBDIRS+=("$DIR/smtp")
  out=$(bash "$PEERS_HOME/smtp-sink.sh" "$DIR/smtp") || peer_die "smtp-sink.sh for the relay failed"
  eval "$out"
  # Not "/tls" (= implicit TLS: Cyrus 3.6 then loses the greeting): Cyrus does
  # STARTTLS by itself because the sink offers AUTH only after STARTTLS.
  PEER_JMAP_SMTP=127.0.0.1:$PEER_SMTP_PORT PEER_JMAP_SMTP_USER=$PEER_SMTP_USER PEER_JMAP_SMTP_PASS=$PEER_SMTP_PASS
fi

peer_traversable "$DIR"                    # Cyrus processes run as user cyrus
mkdir -p "$C"/{conf/db,conf/socket,spool,sieve,search,socket,tls}
cp "$CERT" "$KEY" "$C/tls/"
cat > "$C/imapd.conf" <<EOF
configdirectory: $C/conf
defaultpartition: default
partition-default: $C/spool
sievedir: $C/sieve
lmtpsocket: $C/socket/lmtp
idlesocket: $C/socket/idle
notifysocket: $C/socket/notify
servername: localhost
admins: admin
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $C/sasldb2
sasl_mech_list: PLAIN LOGIN
allowplaintext: yes
tls_server_cert: $C/tls/server.pem
tls_server_key: $C/tls/server.key
tls_client_ca_file: $CA
httpmodules: jmap caldav carddav
conversations: yes
conversations_db: twoskip
autocreate_quota: 0
autocreate_post: yes
autocreate_inbox_folders: Drafts | Sent | Trash | Junk | Archive
autocreate_subscribe_folders: Drafts | Sent | Trash | Junk | Archive
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-junk: Junk
xlist-archive: Archive
smtp_backend: host
smtp_host: $PEER_JMAP_SMTP
syslog_prefix: peer-cyrus
EOF
[ -z "${PEER_JMAP_SMTP_USER:-}" ] || printf 'smtp_auth_authname: %s\nsmtp_auth_password: %s\n' \
  "$PEER_JMAP_SMTP_USER" "$PEER_JMAP_SMTP_PASS" >> "$C/imapd.conf"
users=("$USER_:$PASS_" "$@")
# A user id "name@domain" needs virtual domains; only then does Identity/get
# give an email (Cyrus copies the user id there only if it holds "@").
for up in "${users[@]}"; do
  case ${up%%:*} in *@*) echo "virtdomains: userid" >> "$C/imapd.conf"; break ;; esac
done
[ -z "$XBIN" ] || printf '%s\n' "search_engine: xapian" "search_index_headers: yes" "defaultsearchtier: t1" \
  "t1searchpartition-default: $C/search" "sync_log: yes" "sync_log_channels: squatter" >> "$C/imapd.conf"

CF="-C $C/imapd.conf"
IPORT="" ISPORT=""
{
  echo "START {"
  echo "  recover cmd=\"$BIN/ctl_cyrusdb $CF -r\""
  echo "}"
  echo "SERVICES {"
  echo "  https cmd=\"$BIN/httpd $CF -s\" listen=\"127.0.0.1:$PORT\" prefork=1"
  echo "  lmtpunix cmd=\"$BIN/lmtpd $CF\" listen=\"$C/socket/lmtp\" prefork=0"
  if [ -n "$XBIN" ]; then
    IPORT=$(peer_port PEER_JMAP_IMAP_PORT) ISPORT=$(peer_port PEER_JMAP_IMAPS_PORT)
    echo "  imap cmd=\"$XBIN/imapd $CF\" listen=\"127.0.0.1:$IPORT\" prefork=0"
    echo "  imaps cmd=\"$XBIN/imapd $CF -s\" listen=\"127.0.0.1:$ISPORT\" prefork=0"
  fi
  echo "}"
  echo "EVENTS {"
  echo "  checkpoint cmd=\"$BIN/ctl_cyrusdb $CF -c\" period=30"
  echo "}"
  if [ -n "$XBIN" ]; then
    echo "DAEMON {"
    echo "  idled cmd=\"$XBIN/idled $CF\""
    echo "  squatter cmd=\"$XBIN/squatter $CF -R -d\""
    echo "}"
  fi
} > "$C/cyrus.conf"

for up in "${users[@]}"; do
  u=${up%%:*} p=${up#*:}
  [ -n "$u" ] && [ "$u" != "$up" ] || peer_die "bad user argument '$up' (want USER:PASS)"
  printf '%s' "$p" | saslpasswd2 -p -c -f "$C/sasldb2" -u localhost "$u" 2>/dev/null
done
chown -R cyrus:mail "$C"; chmod 600 "$C/tls/server.key"

peer_start "$DIR" cyrus $BIN/master $CF -M "$C/cyrus.conf" -p "$C/master.pid"
peer_wait "$PID" cyrus peer_https "$PORT"
# Create the users' mailboxes: lmtpd autocreates an INBOX at RCPT time.
$PY - "$C/socket/lmtp" "${users[@]%%:*}" <<'EOF' || peer_die "creating mailboxes over LMTP failed"
import smtplib, sys
l = smtplib.LMTP(sys.argv[1])
for u in sys.argv[2:]:
    l.ehlo_or_helo_if_needed(); l.mail('<>')
    code, msg = l.rcpt(u)
    if code != 250: sys.exit('RCPT %s: %d %s' % (u, code, msg))
    l.rset()
l.quit()
EOF
URL=https://127.0.0.1:$PORT
peer_out PEER_JMAP_PORT "$PORT" PEER_JMAP_URL "$URL/.well-known/jmap" PEER_JMAP_SESSION_URL "$URL/jmap/" \
  PEER_JMAP_API_URL "$URL/jmap/" PEER_JMAP_USER "$USER_" PEER_JMAP_PASS "$PASS_" \
  PEER_JMAP_SEARCH "$([ -n "$XBIN" ] && echo 1 || echo 0)" PEER_JMAP_IMAP_PORT "$IPORT" PEER_JMAP_IMAPS_PORT "$ISPORT" \
  PEER_JMAP_CONF "$C/imapd.conf" PEER_JMAP_SMTP "$PEER_JMAP_SMTP" PEER_CA "$CA" PEER_JMAP_PID "$PID" PEER_PID "$PID" \
  PEER_CARDDAV_URL "$URL/" PEER_CARDDAV_WELL_KNOWN_URL "$URL/.well-known/carddav" \
  PEER_CARDDAV_HOME_URL "$URL/dav/addressbooks/user/$USER_/" PEER_CARDDAV_BOOK_URL "$URL/dav/addressbooks/user/$USER_/Default/"
[ -z "${PEER_SMTP_PORT:-}" ] || peer_out PEER_SMTP_PORT "$PEER_SMTP_PORT" PEER_SMTPS_PORT "$PEER_SMTPS_PORT" \
  PEER_SMTP_USER "$PEER_SMTP_USER" PEER_SMTP_PASS "$PEER_SMTP_PASS" PEER_SMTP_RECEIVED "$PEER_SMTP_RECEIVED" \
  PEER_SMTP_PID "$PEER_SMTP_PID"
