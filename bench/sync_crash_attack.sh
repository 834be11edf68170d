#!/bin/bash
# The crash attack on synchronisation. A Dovecot account of a few hundred
# messages (some with attachments of about 300 KB) is mirrored by qh-host; in
# each round the host makes local changes the way a user does (read, unread,
# moves inside the account and to Local/Trash, emptying the account's Trash,
# messages saved into account folders, new server folders, the Sent queue),
# then a check starts in a fresh engine process and is killed with SIGKILL at
# a random moment. A full check follows, and the round verifies that:
#   - every message the attack expects is on the server once, in its mailbox,
#     with its read state (nothing lost, no upload doubled, no change dropped);
#   - every server message is in its local folder exactly once, with the
#     server's read state, and no other copy lies beside it;
#   - the new server folders exist and are subscribed;
#   - no marker is left in any .quillheron-pending, no upload record in any
#     .quillheron-uploading, and no file in any tmp/.
# First mirrors are attacked the same way (the account's folder removed
# before the killed check). Two kinds go further: "twice" runs two engine
# processes checking the account at once (one of them killed, the other left
# to end), and "mark" has the host mark moved messages read in their new
# folder while the check replays the moves. In the second of every three
# rounds of a kind, the check that recovers from the kill is killed as well
# (a kill during the recovery itself) before the full check.
#
#   bash bench/sync_crash_attack.sh [--host PATH] [--kills N] [--seed N] [--minutes N] [--kinds K,...] [--keep]
#
# --host     qh-host to drive (default build/host/qh-host, or $QH_HOST)
# --kills    kills per kind of round (default 6; eleven kinds)
# --seed     seed of the random choices (the moments still vary with timing)
# --minutes  the whole attack stops after this long (default 45)
# --kinds    only these kinds of round: first seen unseen move trash delete
#            append mkdir sent twice mark (all by default)
# --keep     keep the work directory (server, mail root, logs) for a look
#
# Traffic goes only to 127.0.0.1. Prints one line per round, then the figures
# per kind; exits 1 when any invariant failed, 2 when it could not run.

# The whole script is one block, read before it runs: an edit of this file
# during a run does not change the run.
{
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
PEERS=$repo/tests/peers

HOST=${QH_HOST:-$repo/build/host/qh-host}
KILLS_PER_KIND=6
SEED=$$
MINUTES=45
KEEP=0
ONLY=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host) HOST=$2; shift 2 ;;
    --kills) KILLS_PER_KIND=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --kinds) IFS=, read -r -a ONLY <<< "$2"; shift 2 ;;
    *) echo "usage: bash bench/sync_crash_attack.sh [--host PATH] [--kills N] [--seed N] [--minutes N] [--kinds K,...] [--keep]" >&2
       exit 2 ;;
  esac
done

# A kind gets at most this many killed checks per kill asked for: a check
# that ends before its moment comes is no kill, and the round is tried again.
readonly ATTEMPTS_PER_KILL=3
# A full check of a few hundred messages takes seconds; one that takes this
# long hangs (the drain of qh-host itself gives up after 600 s).
readonly CHECK_LIMIT=300
# One host command answers at once; this long means the host is stuck.
readonly HOST_ANSWER_LIMIT=60
# The buffer for a path or a place: qh-host's default of 16 MiB, cleared at
# every call, made a catalogue of a few hundred messages take half a minute.
readonly TEXT_CAPACITY=4096
# The busy wait for a replay moment gives up after this long (a check that
# replays nothing in it is killed there).
readonly TRIGGER_LIMIT_US=20000000
# The line of a check that finds another check of the account under way.
readonly BUSY_LINE=$'!\tacct: another check of this account is under way'
# Examples kept per invariant for the report.
readonly EXAMPLES=4
# The server's mailboxes and their sizes; every twelfth message carries an
# attachment of about 300 KB so that a fetch or an upload takes time.
readonly -a FILL=("INBOX 160" "Work 70" "Lists 50" "Lists/Dev 40" "Junk 10" "Sent 15")
readonly BIG_EVERY=12
readonly BIG_RAW_BYTES=230000
# Changes per round.
readonly FLAG_CHANGES=25
readonly MOVES=14
readonly MOVES_READ_THERE=5
readonly TRASH_MOVES=6
readonly DELETES=5
readonly APPENDS=5
readonly SENT_QUEUED=4
KINDS=(first seen unseen move trash delete append mkdir sent twice mark)
if ((${#ONLY[@]} > 0)); then
  for kind in "${ONLY[@]}"; do [[ " ${KINDS[*]} " == *" $kind "* ]] || die "no kind $kind (kinds: ${KINDS[*]})"; done
  KINDS=("${ONLY[@]}")
fi
readonly KINDS

die() { echo "sync_crash_attack: $*" >&2; exit 2; }
[ -x "$HOST" ] || die "no qh-host at $HOST (build with cmake, or give --host)"
[[ $KILLS_PER_KIND =~ ^[0-9]+$ && $MINUTES =~ ^[0-9]+$ && $SEED =~ ^[0-9]+$ ]] || die "numbers expected"
RANDOM=$SEED

W=$(mktemp -d /tmp/qh-crash-XXXXXX) || die "no work directory"
ACCT=$W/mail/acct
RUN=$W/run
mkdir -p "$W/mail" "$W/log" "$W/home" "$RUN"
# The engine processes started and not yet waited for: only those are ours
# to kill when the attack is interrupted (a reaped id may belong to another).
declare -A ENGINE_PIDS=()
finish() {
  local p
  for p in "${!ENGINE_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  bash "$PEERS/stop.sh" "$W/imap" >/dev/null 2>&1
  if [ "$KEEP" = 1 ]; then echo "work directory kept: $W"; else rm -rf "$W"; fi
}
trap finish EXIT

. "$here/attack_timing.sh"

# ---- the server ----

bash "$PEERS/tls-ca.sh" "$W/tls" >/dev/null || die "tls-ca.sh failed"
out=$(PEER_TLS_DIR=$W/tls bash "$PEERS/dovecot-imap.sh" "$W/imap") || die "Dovecot did not start"
eval "$out"
dv() { doveadm -c "$PEER_IMAP_CONF" "$@"; }

head -c "$BIG_RAW_BYTES" /dev/urandom | base64 -w 76 | sed 's/$/\r/' > "$W/blob"

# message ID SUBJECT BIG: a message with CR LF line ends on standard output.
message() {
  local i
  printf 'From: Sender <sender@example.org>\r\nTo: Me <me@example.org>\r\nSubject: %s\r\n' "$2"
  printf 'Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n' "$1"
  if [ "$3" = 1 ]; then
    printf 'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n--b0\r\nContent-Type: text/plain\r\n\r\n'
    printf 'The attachment of %s.\r\n--b0\r\nContent-Type: application/octet-stream\r\n' "$1"
    printf 'Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename="a.bin"\r\n\r\n'
    cat "$W/blob"
    printf -- '--b0--\r\n'
  else
    printf 'Content-Type: text/plain\r\n\r\n'
    for i in 1 2 3 4 5 6 7 8; do printf 'Line %d of the body of %s.\r\n' "$i" "$1"; done
  fi
}

# The model: where each message of the attack must be on the server
# (mailbox) and whether it is read there; and the folders made on the server.
declare -A M_BOX=() M_SEEN=() MADE=()
serial=0
for entry in "${FILL[@]}"; do
  box=${entry% *} count=${entry#* }
  if [ "$box" = INBOX ]; then dir=$PEER_IMAP_MAILDIR; else dir=$PEER_IMAP_MAILDIR/.${box//\//.}; fi
  mkdir -p "$dir/cur" "$dir/new" "$dir/tmp"
  for ((n = 1; n <= count; n++)); do
    serial=$((serial + 1))
    id="${box//\//-}.$n@attack"
    seen=$((n % 3 == 0 ? 1 : 0))
    big=$((serial % BIG_EVERY == 0 ? 1 : 0))
    flags=""; ((seen)) && flags=S
    message "$id" "$box message $n" "$big" > "$dir/cur/$((1700000000 + serial)).M${serial}P1.attack:2,$flags"
    M_BOX[$id]=$box M_SEEN[$id]=$seen
  done
done
chown -R "$PEER_MAIL_UID:$PEER_MAIL_GID" "$PEER_IMAP_MAILDIR"
for box in Work Lists Lists/Dev; do dv mailbox subscribe -u "$PEER_IMAP_USER" "$box" || die "cannot subscribe $box"; done
dv force-resync -u "$PEER_IMAP_USER" '*' || die "force-resync failed"

# ---- the engine ----

ENGINE=(env "QUILLHERON_MAIL=$W/mail" "QUILLHERON_LOG=$W/log" "HOME=$W/home" "QUILLHERON_CA_FILE=$PEER_CA"
        "QUILLHERON_FILING=$W/home/filing" "QUILLHERON_BOOKS=$W/home/books")
printf 'mail_imap.start "acct\\t127.0.0.1\\t%s\\t2\\t0\\t%s\\t%s"\ndrain mail_imap.poll\n' \
  "$PEER_IMAPS_PORT" "$PEER_IMAP_USER" "$PEER_IMAP_PASS" > "$W/check.qh"

# A full check; sets CHECK_US (its duration) and CHECK_STATUS, and keeps its
# "!" lines in $RUN/check.warn.
full_check() {
  local start
  now_us; start=$NOW
  timeout "$CHECK_LIMIT" "${ENGINE[@]}" "$HOST" "$W/check.qh" > "$RUN/check.out" 2> "$RUN/check.err"
  CHECK_STATUS=$?
  now_us; CHECK_US=$((NOW - start))
  grep -a $'^!\t' "$RUN/check.out" > "$RUN/check.warn"
}

# The host session of a round: qh-host reading commands from this script.
host_begin() {
  coproc HS { exec "${ENGINE[@]}" "$HOST" 2>> "$RUN/host.err"; }
  HS_IN=${HS[1]} HS_OUT=${HS[0]}
  ENGINE_PIDS[$HS_PID]=1
}
# One command; its answer line in HR.
hs() {
  HR=""
  printf '%s\n' "$1" >&"$HS_IN" && IFS= read -r -t "$HOST_ANSWER_LIMIT" HR <&"$HS_OUT"
  local status=$?
  printf '%s\n\t%s\n' "$1" "$HR" >> "$RUN/host.log"
  return $status
}
host_end() {
  local pid=$HS_PID
  eval "exec $HS_IN>&-"
  wait "$pid" 2>/dev/null
  unset "ENGINE_PIDS[$pid]"
}
# The quoted text of an answer line, unescaped (the names here hold no other
# escape than \t).
unquoted() { local q=${1#* }; q=${q#\"}; q=${q%\"}; UQ=${q//\\t/$'\t'}; }

# Rows of the folders: ROW["acct:Work"], ROW["Local:Trash"], ...
declare -A ROW=()
discover() {
  ROW=()
  local pos row account inner
  for ((pos = 0; pos < 10000; pos++)); do
    hs "mail_folders.shown_at $pos" || return 1
    [[ $HR =~ ^-?[0-9]+$ ]] || return 1
    row=$HR
    ((row >= 0)) || break
    hs "mail_folders.place $row $TEXT_CAPACITY" || return 1
    unquoted "$HR"
    account=${UQ%%$'\t'*} inner=${UQ#*$'\t'}
    [ "$inner" != "$UQ" ] || continue
    # An account's own row holds its INBOX; the Local row holds nothing.
    if [ -z "$inner" ]; then
      [ "$account" != Local ] || continue
      inner=INBOX
    fi
    ROW["$account:${inner//.sbd\//\/}"]=$row
  done
}

# The messages of a cached box: lines "id TAB path" in $RUN/box.
catalogue() {
  local row=$1 last id
  : > "$RUN/box"
  hs "mail_boxes.open $row" || return 1
  hs "mail_boxes.last_id $row" || return 1
  last=$HR
  for ((id = 1; id <= last; id++)); do
    hs "mail_boxes.path_of $row $id $TEXT_CAPACITY" || return 1
    unquoted "$HR"
    [ -n "$UQ" ] && printf '%s\t%s\n' "$id" "$UQ" >> "$RUN/box"
  done
}

# The Message-ID of a server message by mailbox and UID, from the last
# verification; the UIDVALIDITY of each mailbox.
declare -A SERVER_ID=() VALIDITY=()
# Candidates of the account's folders for a change: lines
# "box TAB row TAB id TAB message-id TAB seen" in $RUN/candidates.
candidates() {
  local box row id path name uid flags msg seen
  : > "$RUN/candidates"
  for box in "$@"; do
    row=${ROW["acct:$box"]:-}
    [ -n "$row" ] || continue
    catalogue "$row" || return 1
    while IFS=$'\t' read -r id path; do
      name=${path##*/}
      [[ $name =~ ^imap\.([0-9]+)\.([0-9]+):2,([A-Za-z]*)$ ]] || continue
      [ "${BASH_REMATCH[1]}" = "${VALIDITY[$box]:-}" ] || continue
      uid=${BASH_REMATCH[2]} flags=${BASH_REMATCH[3]}
      msg=${SERVER_ID["$box"$'\t'"$uid"]:-}
      [ -n "$msg" ] && [ -n "${M_BOX[$msg]:-}" ] || continue
      seen=0; [[ $flags == *S* ]] && seen=1
      printf '%s\t%s\t%s\t%s\t%s\n' "$box" "$row" "$id" "$msg" "$seen"
    done < "$RUN/box" >> "$RUN/candidates"
  done
}
# PICKED: up to N random candidate lines matching an awk condition.
pick() {
  local n=$1 cond=$2
  mapfile -t PICKED < <(awk -F'\t' "$cond" "$RUN/candidates" | awk -v seed="$RANDOM" \
    'BEGIN { srand(seed) } { print rand() "\t" $0 }' | sort -k1,1 | cut -f2- | head -n "$n")
}

# Local messages written into Local/INBOX as another program delivers them;
# their file names in NEW_FILES, their Message-IDs in NEW_IDS.
local_messages() {
  local count=$1 stem=$2 i id name
  NEW_FILES=() NEW_IDS=()
  for ((i = 1; i <= count; i++)); do
    id="$stem.$i@attack"
    name="1765000000.$stem-$i.attack:2,"
    message "$id" "$stem $i" "$((i % 3 == 1 ? 1 : 0))" > "$W/mail/Local/INBOX/cur/$name"
    NEW_FILES+=("$name") NEW_IDS+=("$id")
  done
}
# The id of the message of a file in the catalogued box; empty when absent.
id_of_file() { ID_FOUND=$(awk -F'\t' -v n="$1" '{ k = $2; sub(/.*\//, "", k) } k == n { print $1; exit }' "$RUN/box"); }

ACCOUNT_BOXES=(INBOX Work Lists Lists/Dev Junk Sent)
MOVE_TARGETS=(INBOX Work Lists Lists/Dev Junk)

# ---- the changes of each kind, made through the host; each fills MARKERS
# with the journal files it expects ----

change_flags() {  # seen or unseen
  local read=$1 box row id msg seen line r
  candidates "${ACCOUNT_BOXES[@]}" || return 1
  pick "$FLAG_CHANGES" "\$5 == $((1 - read))"
  for line in "${PICKED[@]}"; do
    IFS=$'\t' read -r box row id msg seen <<< "$line"
    hs "mail_boxes.row_of $row $id"; r=$HR
    ((r >= 0)) || continue
    hs "mail_boxes.mark_read $row $r $read"
    M_SEEN[$msg]=$read
  done
}

# With "later", no moved message is read at once: each one's folder row and
# id there go into MARK_LATER for the host to mark during the check.
change_moves() {
  local later=${1:-} box row id msg seen line target trow newid r i=0
  MARK_LATER=()
  candidates "${ACCOUNT_BOXES[@]}" || return 1
  pick "$MOVES" 1
  for target in "${MOVE_TARGETS[@]}"; do hs "mail_boxes.open ${ROW["acct:$target"]}"; done
  for line in "${PICKED[@]}"; do
    IFS=$'\t' read -r box row id msg seen <<< "$line"
    random_below ${#MOVE_TARGETS[@]}; target=${MOVE_TARGETS[$R]}
    [ "$target" = "$box" ] && continue
    trow=${ROW["acct:$target"]}
    hs "mail_boxes.move $row $id $trow"
    [ "$HR" = 1 ] || continue
    M_BOX[$msg]=$target
    if [ -n "$later" ]; then
      hs "mail_boxes.last_id $trow"
      MARK_LATER+=("$trow $HR $msg")
      continue
    fi
    i=$((i + 1))
    ((i <= MOVES_READ_THERE)) || continue
    # Read in its destination before the move reached the server: the read
    # state goes with the move.
    hs "mail_boxes.last_id $trow"; newid=$HR
    hs "mail_boxes.commit $trow"
    hs "mail_boxes.row_of $trow $newid"; r=$HR
    ((r >= 0)) || continue
    hs "mail_boxes.mark_read $trow $r 1"
    M_SEEN[$msg]=1
  done
}

# Moves up to N random messages of the account into the folder of a row;
# on the server they must end in the account's Trash.
change_to_trash() {
  local count=$1 target=$2 box row id msg seen line
  candidates "${ACCOUNT_BOXES[@]}" || return 1
  pick "$count" 1
  for line in "${PICKED[@]}"; do
    IFS=$'\t' read -r box row id msg seen <<< "$line"
    hs "mail_boxes.move $row $id $target"
    [ "$HR" = 1 ] && M_BOX[$msg]=Trash
  done
}

# Empties the account's Trash (its messages were moved there first).
change_delete() {
  local msg
  hs "mail_boxes.empty ${ROW["acct:Trash"]}"
  for msg in "${!M_BOX[@]}"; do [ "${M_BOX[$msg]}" = Trash ] && unset "M_BOX[$msg]" "M_SEEN[$msg]"; done
}

# New local messages moved from Local/INBOX into random folders of the
# account (each journals an upload there), or queued for the Sent mailbox.
change_uploads() {
  local how=$1 count=$2 i target in_row
  in_row=${ROW["Local:INBOX"]}
  local_messages "$count" "$how$ROUND"
  catalogue "$in_row" || return 1
  for i in "${!NEW_FILES[@]}"; do
    id_of_file "${NEW_FILES[$i]}"
    [ -n "$ID_FOUND" ] || continue
    if [ "$how" = sent ]; then
      hs "mail_boxes.queue_sent $in_row $ID_FOUND \"acct\""
      target=Sent
      [ "$HR" = 0 ] || continue
    else
      random_below ${#MOVE_TARGETS[@]}; target=${MOVE_TARGETS[$R]}
      hs "mail_boxes.move $in_row $ID_FOUND ${ROW["acct:$target"]}"
      [ "$HR" = 1 ] || continue
    fi
    # Uploaded with the read flag, whatever the local one.
    M_BOX[${NEW_IDS[$i]}]=$target M_SEEN[${NEW_IDS[$i]}]=1
  done
}

change_mkdir() {
  local parent name
  for parent in INBOX Work; do
    if [ "$parent" = INBOX ]; then name="Made$ROUND"; else name="Work/Made$ROUND"; fi
    hs "qh_make_remote ${ROW["acct:$parent"]} \"$name\""
    [ "$HR" = 1 ] && MADE[$name]=1
  done
}

pending_now() { mapfile -t MARKERS < <(find "$ACCT" -type f -path "$ACCT*/.quillheron-pending/*" 2>/dev/null); }

# ---- verification ----

# Writes the faults found into $RUN/faults ("invariant TAB detail" lines)
# and refreshes SERVER_ID and VALIDITY.
verify() {
  local msg
  : > "$RUN/model"
  for msg in "${!M_BOX[@]}"; do printf '%s\t%s\t%s\n' "$msg" "${M_BOX[$msg]}" "${M_SEEN[$msg]}" >> "$RUN/model"; done
  : > "$RUN/made"
  for msg in "${!MADE[@]}"; do printf '%s\n' "$msg" >> "$RUN/made"; done
  # Message-IDs without their angle brackets, as the model keeps them; "-"
  # for no flags, since read splits at runs of TABs.
  dv -f tab fetch -u "$PEER_IMAP_USER" 'mailbox uid flags hdr.message-id' all 2> "$RUN/doveadm.err" |
    tail -n +2 | awk -F'\t' -v OFS='\t' '{ gsub(/^[ <]+|[> ]+$/, "", $4); if ($3 == "") $3 = "-"; print }' \
    > "$RUN/server"
  dv -f tab mailbox status -u "$PEER_IMAP_USER" uidvalidity '*' 2>> "$RUN/doveadm.err" | tail -n +2 > "$RUN/validity"
  dv mailbox list -u "$PEER_IMAP_USER" 2>> "$RUN/doveadm.err" > "$RUN/boxes"
  dv mailbox list -s -u "$PEER_IMAP_USER" 2>> "$RUN/doveadm.err" > "$RUN/subscribed"
  find "$ACCT" -type f \( -path "$ACCT/*/cur/*" -o -path "$ACCT/*/new/*" \) > "$RUN/local" 2>/dev/null
  # The Message-ID of each local file, read from its header.
  tr '\n' '\0' < "$RUN/local" | xargs -0 -r awk '
    FNR == 1 { done = 0 }
    done { nextfile }
    { sub(/\r$/, "") }
    $0 == "" { done = 1; nextfile }
    tolower($0) ~ /^message-id:/ { v = substr($0, 12); gsub(/^[ \t<]+|[> \t]+$/, "", v); print FILENAME "\t" v; done = 1; nextfile }
  ' > "$RUN/local-ids"
  find "$ACCT" -type f -path "$ACCT*/.quillheron-pending/*" > "$RUN/markers" 2>/dev/null
  find "$ACCT" -type f -path "$ACCT*/.quillheron-uploading/*" > "$RUN/records" 2>/dev/null
  find "$ACCT" -type f -path "$ACCT/*/tmp/*" > "$RUN/tmp" 2>/dev/null
  awk -F'\t' -v acct="$ACCT" '
    function fault(what, detail) { if (!((what, detail) in seen_fault)) { seen_fault[what, detail] = 1; print what "\t" detail } }
    FILENAME ~ /\/model$/ { want_box[$1] = $2; want_seen[$1] = $3; next }
    FILENAME ~ /\/made$/ { made[$1] = 1; next }
    FILENAME ~ /\/server$/ {
      key = $1 SUBSEP $2; sid[key] = $4; sseen[key] = ($3 ~ /\\Seen/) ? 1 : 0
      on_server[$4]++; in_box[$4, $1]++; where[$4] = $1; next
    }
    FILENAME ~ /\/validity$/ { validity[$1] = $2; next }
    FILENAME ~ /\/boxes$/ { exists[$0] = 1; next }
    FILENAME ~ /\/subscribed$/ { subscribed[$0] = 1; next }
    FILENAME ~ /\/local-ids$/ { lid[$1] = $2; next }
    FILENAME ~ /\/local$/ {
      path = $0; name = path; sub(/.*\//, "", name)
      folder = path; sub(/\/(cur|new)\/[^\/]*$/, "", folder); box = substr(folder, length(acct) + 2)
      gsub(/\.sbd\//, "/", box)
      msg = (path in lid) ? lid[path] : "(no Message-ID)"
      copies[box, msg]++
      if (copies[box, msg] == 2) fault("local duplicate", box ": two files of " msg)
      if (match(name, /^imap\.[0-9]+\.[0-9]+(:2,|$)/)) {
        split(substr(name, 6), part, /[.:]/)
        key = box SUBSEP part[2]
        if (part[1] == validity[box] && (key in sid)) {
          held[key]++
          if (sid[key] != msg) fault("local file holds another message", box "/" name ": " msg " where the server has " sid[key])
          lseen = (name ~ /:2,[A-Za-z]*S/) ? 1 : 0
          if (lseen != sseen[key]) fault("local read state differs", box "/" name " (server: " (sseen[key] ? "read" : "unread") ")")
          next
        }
      }
      fault("stale local copy", box "/" name " (" msg ")")
      next
    }
    FILENAME ~ /\/markers$/ { fault("stale marker", substr($0, length(acct) + 2)); next }
    FILENAME ~ /\/records$/ { fault("upload record left", substr($0, length(acct) + 2)); next }
    FILENAME ~ /\/tmp$/ { fault("file left in tmp", substr($0, length(acct) + 2)); next }
    END {
      for (m in want_box) {
        if (!(m in on_server)) fault("lost", m " (wanted in " want_box[m] ")")
        else if (!((m, want_box[m]) in in_box)) fault("change not on server: move", m " is in " where[m] ", wanted in " want_box[m])
      }
      for (key in sid) {
        m = sid[key]; split(key, k, SUBSEP)
        if (on_server[m] > 1) fault("duplicate on the server", m " (" on_server[m] " copies)")
        if (!(m in want_box)) fault("unexpected server message", k[1] " UID " k[2] " " m)
        else if (k[1] == want_box[m] && sseen[key] != want_seen[m])
          fault("change not on server: read state", k[1] " UID " k[2] " " m " (wanted " (want_seen[m] ? "read" : "unread") ")")
        if (!(key in held)) fault("missing locally", k[1] " UID " k[2] " " m)
      }
      for (b in made) {
        if (!(b in exists)) fault("folder not made on the server", b)
        else if (!(b in subscribed)) fault("folder not subscribed", b)
      }
    }
  ' "$RUN/model" "$RUN/made" "$RUN/server" "$RUN/validity" "$RUN/boxes" "$RUN/subscribed" "$RUN/local-ids" \
    "$RUN/local" "$RUN/markers" "$RUN/records" "$RUN/tmp" > "$RUN/faults"
  SERVER_ID=() VALIDITY=()
  local box uid flags msg v
  while IFS=$'\t' read -r box uid flags msg; do SERVER_ID["$box"$'\t'"$uid"]=$msg; done < "$RUN/server"
  while IFS=$'\t' read -r box v; do VALIDITY[$box]=$v; done < "$RUN/validity"
}

# After a round with faults: the server's state becomes the model (its
# doubles expunged) and the account is mirrored afresh, so that one fault is
# not counted again in later rounds.
recover() {
  local box uid flags msg
  declare -A first=()
  M_BOX=() M_SEEN=()
  while IFS=$'\t' read -r box uid flags msg; do
    if [ -n "${first[$msg]:-}" ]; then
      dv expunge -u "$PEER_IMAP_USER" mailbox "$box" uid "$uid" 2>/dev/null
      continue
    fi
    first[$msg]=1
    M_BOX[$msg]=$box
    if [[ $flags == *'\Seen'* ]]; then M_SEEN[$msg]=1; else M_SEEN[$msg]=0; fi
  done < "$RUN/server"
  MADE=()
  rm -rf "$ACCT"
  full_check
  verify
  if [ -s "$RUN/faults" ]; then
    echo "  recovery left $(wc -l < "$RUN/faults") faults; the model follows the server"
    sed 's/^/    /' "$RUN/faults" | head -5
  fi
}

# ---- figures ----

declare -A ATTEMPTS=() KILLS=() MISSED=() RECOVERY_KILLS=() BUSY=() MOMENT=() FAULTS=() EXAMPLE_COUNT=() EXAMPLE_TEXT=() WARN=()
declare -A WINDOW_US=() GAP_US=()
TOTAL_KILLS=0 TOTAL_FAULTS=0 ROUND=0
record_faults() {
  local kind=$1 where=$2 what detail
  while IFS=$'\t' read -r what detail; do
    FAULTS["$kind"$'\t'"$what"]=$((${FAULTS["$kind"$'\t'"$what"]:-0} + 1))
    TOTAL_FAULTS=$((TOTAL_FAULTS + 1))
    if ((${EXAMPLE_COUNT[$what]:-0} < EXAMPLES)); then
      EXAMPLE_COUNT[$what]=$((${EXAMPLE_COUNT[$what]:-0} + 1))
      EXAMPLE_TEXT[$what]+="    round $ROUND ($kind, $where): $detail"$'\n'
    fi
  done < "$RUN/faults"
}

# ---- one round ----

# The host marks the messages of MARK_LATER read where they were moved, as
# soon as the check running as process $1 has replayed its first marker (or
# gave none within the trigger limit). Sets MARK_NOTE.
mark_during_replay() {
  local pid=$1 start=$2 m gone=0 entry trow id msg r marked=0
  while kill -0 "$pid" 2>/dev/null && ((gone == 0)); do
    for m in "${MARKERS[@]}"; do [[ -e $m ]] || { gone=1; break; }; done
    now_us
    ((NOW - start > TRIGGER_LIMIT_US)) && break
  done
  for entry in "${MARK_LATER[@]}"; do
    read -r trow id msg <<< "$entry"
    hs "mail_boxes.commit $trow"
    hs "mail_boxes.row_of $trow $id"; r=$HR
    [[ $r =~ ^[0-9]+$ ]] || continue
    hs "mail_boxes.mark_read $trow $r 1"
    M_SEEN[$msg]=1
    marked=$((marked + 1))
  done
  MARK_NOTE="$marked marks after the replay began"
  ((gone)) || MARK_NOTE="$marked marks, the replay not seen begun"
}

# The killed check. Mode "any": at a random moment within the check's usual
# duration; mode "replay": when a random number of this round's markers are
# gone, plus a random part of the time one marker takes. Sets KILLED (1 or 0)
# and KILL_NOTE.
killed_check() {
  local kind=$1 mode=$2 start pid twin=0 status k gone m first_gone=0 trigger=0 extra=0
  now_us; start=$NOW
  "${ENGINE[@]}" "$HOST" "$W/check.qh" > "$RUN/killed.out" 2> "$RUN/killed.err" &
  pid=$!
  ENGINE_PIDS[$pid]=1
  if [ "$kind" = twice ]; then
    # Started just after the one to be killed: it finds that one's check under
    # way, or takes up what the kill left.
    "${ENGINE[@]}" "$HOST" "$W/check.qh" > "$RUN/twin.out" 2> "$RUN/twin.err" &
    twin=$!
    ENGINE_PIDS[$twin]=1
  fi
  if [ "$kind" = mark ]; then
    mark_during_replay "$pid" "$start"
    random_below 200000; pause_us "$R"
    KILL_NOTE="$MARK_NOTE, +$((R / 1000)) ms"
  elif [ "$mode" = replay ] && ((${#MARKERS[@]} > 0)); then
    random_below ${#MARKERS[@]}; k=$((R + 1))
    while kill -0 "$pid" 2>/dev/null; do
      gone=0
      for m in "${MARKERS[@]}"; do [[ -e $m ]] || gone=$((gone + 1)); done
      now_us
      ((gone > 0 && first_gone == 0)) && first_gone=$NOW
      if ((gone >= k)); then trigger=$NOW; break; fi
      ((NOW - start > TRIGGER_LIMIT_US)) && break
    done
    if ((trigger > 0 && k > 1)); then
      GAP_US[$kind]=$(((${GAP_US[$kind]:-5000} + (trigger - first_gone) / (k - 1)) / 2))
    fi
    random_below $((2 * ${GAP_US[$kind]:-5000} + 1)); extra=$R
    pause_us "$extra"
    if ((trigger > 0)); then
      KILL_NOTE="after marker $k of ${#MARKERS[@]} went, +$((extra / 1000)) ms"
    else
      KILL_NOTE="before marker $k of ${#MARKERS[@]} went"
    fi
  else
    random_below "${WINDOW_US[$kind]}"
    pause_us "$R"
    KILL_NOTE="at $((R / 1000)) ms"
  fi
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  unset "ENGINE_PIDS[$pid]"
  if ((twin > 0)); then
    # Left to end, within the bound of a full check.
    for ((k = 0; k < CHECK_LIMIT * 10; k++)); do kill -0 "$twin" 2>/dev/null || break; pause_us 100000; done
    kill -9 "$twin" 2>/dev/null
    wait "$twin" 2>/dev/null
    unset "ENGINE_PIDS[$twin]"
    BUSY[$kind]=$((${BUSY[$kind]:-0} + $(cat "$RUN/twin.out" "$RUN/killed.out" | grep -c -x -F "$BUSY_LINE")))
  fi
  now_us
  if ((status == 137)); then
    KILLED=1
  else
    KILLED=0
    # It ended first: next time the window is the duration seen.
    WINDOW_US[$kind]=$(((WINDOW_US[$kind] + NOW - start) / 2))
  fi
}

# A kill during the recovery: the check that takes up what the killed one
# left is killed too, at a random moment within a check's usual duration.
# Sets RECOVERY_NOTE.
killed_recovery() {
  local kind=$1 pid status
  "${ENGINE[@]}" "$HOST" "$W/check.qh" > "$RUN/recovery.out" 2> "$RUN/recovery.err" &
  pid=$!
  ENGINE_PIDS[$pid]=1
  random_below "${WINDOW_US[$kind]}"
  pause_us "$R"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  unset "ENGINE_PIDS[$pid]"
  if ((status == 137)); then
    RECOVERY_KILLS[$kind]=$((${RECOVERY_KILLS[$kind]:-0} + 1)); TOTAL_KILLS=$((TOTAL_KILLS + 1))
    RECOVERY_NOTE="; its recovery killed at $((R / 1000)) ms"
  else
    RECOVERY_NOTE="; its recovery ended before its kill"
  fi
}

# Counts where a kill of this kind fell (nothing when the check ended first).
moment_of_kill() { MOMENT["$1"$'\t'"$2"]=$((${MOMENT["$1"$'\t'"$2"]:-0} + KILLED)); }

run_round() {
  local kind=$1 mode left total moment began=$SECONDS
  ROUND=$((ROUND + 1))
  ATTEMPTS[$kind]=$((${ATTEMPTS[$kind]:-0} + 1))
  mode=any
  if [ "$kind" != first ] && ((${ATTEMPTS[$kind]} % 2 == 0)); then mode=replay; fi
  local again=0
  ((${ATTEMPTS[$kind]} % 3 == 2)) && again=1
  : > "$RUN/host.err"; : > "$RUN/host.log"
  if [ "$kind" = first ]; then
    rm -rf "$ACCT"
    MARKERS=()
  else
    if [ "$kind" = delete ]; then
      host_begin; discover && change_to_trash "$DELETES" "${ROW["acct:Trash"]}"; host_end
      full_check
    fi
    host_begin
    if discover; then
      case "$kind" in
        seen) change_flags 1 ;;
        unseen) change_flags 0 ;;
        move) change_moves ;;
        trash) change_to_trash "$TRASH_MOVES" "${ROW["Local:Trash"]}" ;;
        delete) change_delete ;;
        append) change_uploads saved "$APPENDS" ;;
        mkdir) change_mkdir ;;
        sent) change_uploads sent "$SENT_QUEUED" ;;
        twice) change_uploads saved "$APPENDS" && change_uploads sent "$SENT_QUEUED" && change_flags 1 ;;
        mark) change_moves later ;;
      esac
    fi
    [ "$kind" = mark ] || host_end
    pending_now
  fi
  killed_check "$kind" "$mode"
  [ "$kind" != mark ] || host_end
  if [ "$kind" = first ]; then
    total=${#M_BOX[@]}
    left=$(find "$ACCT" -type f -path "$ACCT/*/cur/*" 2>/dev/null | wc -l)
    moment="$left of $total messages stored"
    if ((left == 0)); then moment_of_kill "$kind" "nothing stored yet"
    elif ((left < total)); then moment_of_kill "$kind" mid-mirror
    else moment_of_kill "$kind" "after the mirror"; fi
  else
    left=0
    for m in "${MARKERS[@]}"; do [[ -e $m ]] && left=$((left + 1)); done
    total=${#MARKERS[@]}
    moment="$left of $total markers left"
    if ((left == total)); then moment_of_kill "$kind" "before the replay"
    elif ((left > 0)); then moment_of_kill "$kind" mid-replay
    else moment_of_kill "$kind" "after the replay"; fi
  fi
  if ((KILLED)); then
    KILLS[$kind]=$((${KILLS[$kind]:-0} + 1)); TOTAL_KILLS=$((TOTAL_KILLS + 1))
  else
    MISSED[$kind]=$((${MISSED[$kind]:-0} + 1))
  fi
  RECOVERY_NOTE=""
  ((again && KILLED)) && killed_recovery "$kind"
  full_check
  if ((CHECK_STATUS != 0)); then
    printf 'completing check\tended with status %s\n' "$CHECK_STATUS" > "$RUN/check.fault"
  else
    : > "$RUN/check.fault"
  fi
  if [ -s "$RUN/check.warn" ]; then
    WARN[$kind]=$((${WARN[$kind]:-0} + $(wc -l < "$RUN/check.warn")))
    [ -n "${WARN_EXAMPLE:-}" ] || WARN_EXAMPLE="round $ROUND ($kind): $(head -1 "$RUN/check.warn")"
  fi
  verify
  cat "$RUN/check.fault" >> "$RUN/faults"
  local where="$mode kill $KILL_NOTE, $moment$RECOVERY_NOTE"
  ((KILLED)) || where="no kill: the check ended first ($KILL_NOTE)"
  printf 'round %3d %3ds %-6s %-58s %s\n' "$ROUND" "$((SECONDS - began))" "$kind" "$where" \
    "$( [ -s "$RUN/faults" ] && echo "$(wc -l < "$RUN/faults") faults: $(cut -f1 "$RUN/faults" | sort | uniq -c | awk '{ $1 = $1 "x"; print }' | paste -sd, -)" || echo ok)"
  if [ -s "$RUN/faults" ]; then
    record_faults "$kind" "$where"
    mkdir -p "$W/faults"; cp -r "$RUN" "$W/faults/round-$ROUND"
    recover
  fi
}

# ---- the attack ----

echo "sync crash attack: ${#M_BOX[@]} messages in ${#FILL[@]} mailboxes, seed $SEED, work directory $W"
full_check
((CHECK_STATUS == 0)) || die "the first mirror failed (status $CHECK_STATUS): $(tail -3 "$RUN/check.err")"
first_us=$CHECK_US
full_check
verify
if [ -s "$RUN/faults" ]; then
  echo "the unattacked mirror is already wrong:"; sed 's/^/  /' "$RUN/faults" | head -20
  exit 1
fi
echo "unattacked: first mirror $((first_us / 1000)) ms, no-change check $((CHECK_US / 1000)) ms"
for kind in "${KINDS[@]}"; do WINDOW_US[$kind]=$((CHECK_US + 300000)); done
WINDOW_US[first]=$first_us

deadline=$((SECONDS + MINUTES * 60))
while ((SECONDS < deadline)); do
  progressed=0
  for kind in "${KINDS[@]}"; do
    ((${KILLS[$kind]:-0} < KILLS_PER_KIND && ${ATTEMPTS[$kind]:-0} < KILLS_PER_KIND * ATTEMPTS_PER_KILL)) || continue
    ((SECONDS < deadline)) || break
    run_round "$kind"
    progressed=1
  done
  ((progressed)) || break
done

# ---- the report ----

echo
echo "kills: $TOTAL_KILLS in $ROUND rounds ($(((SECONDS) / 60)) min); faults: $TOTAL_FAULTS"
printf '%-7s %8s %6s %7s %8s %5s  %-62s %s\n' kind attempts kills missed recovery busy "moments of the kills" faults
for kind in "${KINDS[@]}"; do
  moments="" faults=""
  for moment in "nothing stored yet" mid-mirror "after the mirror" "before the replay" mid-replay "after the replay"; do
    ((${MOMENT["$kind"$'\t'"$moment"]:-0} > 0)) && moments+="${MOMENT["$kind"$'\t'"$moment"]} $moment, "
  done
  for key in "${!FAULTS[@]}"; do
    [ "${key%%$'\t'*}" = "$kind" ] && faults+="${FAULTS[$key]} ${key#*$'\t'}, "
  done
  faults=${faults%, }
  printf '%-7s %8s %6s %7s %8s %5s  %-62s %s\n' "$kind" "${ATTEMPTS[$kind]:-0}" "${KILLS[$kind]:-0}" \
    "${MISSED[$kind]:-0}" "${RECOVERY_KILLS[$kind]:-0}" "${BUSY[$kind]:--}" "${moments%, }" "${faults:-none}"
done
if ((${#EXAMPLE_TEXT[@]} > 0)); then
  echo "examples:"
  for what in "${!EXAMPLE_TEXT[@]}"; do printf '  %s\n%s' "$what" "${EXAMPLE_TEXT[$what]}"; done
fi
warned=0
for kind in "${!WARN[@]}"; do warned=$((warned + WARN[$kind])); done
((warned == 0)) || echo "\"!\" lines in completing checks: $warned (first: ${WARN_EXAMPLE:-})"
if ((TOTAL_KILLS < 50)); then echo "fewer than 50 kills: give more --minutes or --kills"; fi
((TOTAL_FAULTS == 0)) || exit 1
exit 0
}
