#!/bin/bash
# The crash attack on sending. In each round a batch of queued messages lies
# in the Out folder (a few large ones, so that a transfer takes time; some
# replies that ask for a filed copy); qh-host claims them, hands them to the
# sending worker and reports every answer line as a host does (send_done,
# then queue_sent for the account's Sent mailbox), and is killed with SIGKILL
# at a random moment of the batch. A fresh engine then claims, sends and
# reports until nothing is left, and ends normally. The round verifies that:
#   - every message of the batch reached the SMTP server, and at most one of
#     them twice (the one on the wire at the kill);
#   - every Out file is marked sent;
#   - each filed copy exists once, and each message is queued once for the
#     Sent mailbox;
#   - no sending record is left once the engine has ended normally.
#
#   bash bench/send_crash_attack.sh [--host PATH] [--kills N] [--batch N] [--seed N] [--minutes N] [--keep]
#
# --host     qh-host to drive (default build/host/qh-host, or $QH_HOST)
# --kills    rounds with a kill (default 30)
# --batch    messages per batch (default 50)
# --seed     seed of the random choices (the moments still vary with timing)
# --minutes  the whole attack stops after this long (default 10)
# --keep     keep the work directory (server, mail root, logs) for a look
#
# The SMTP server is the project's sink on 127.0.0.1, without TLS (so that
# no CA has to be trusted) but with a login. Prints one line per round, then
# kills, messages, lost and sent twice; exits 1 when any invariant failed, 2
# when it could not run.

# The whole script is one block, read before it runs: an edit of this file
# during a run does not change the run.
{
set -uo pipefail
export LC_ALL=C
# A write to a host that was just killed must fail, not end the attack.
trap '' PIPE

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
PEERS=$repo/tests/peers

HOST=${QH_HOST:-$repo/build/host/qh-host}
KILLS=30
BATCH=50
SEED=$$
MINUTES=10
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --host) HOST=$2; shift 2 ;;
    --kills) KILLS=$2; shift 2 ;;
    --batch) BATCH=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: bash bench/send_crash_attack.sh [--host PATH] [--kills N] [--batch N] [--seed N] [--minutes N] [--keep]" >&2
       exit 2 ;;
  esac
done

die() { echo "send_crash_attack: $*" >&2; exit 2; }
[ -x "$HOST" ] || die "no qh-host at $HOST (build with cmake, or give --host)"
[[ $KILLS =~ ^[0-9]+$ && $BATCH =~ ^[0-9]+$ && $MINUTES =~ ^[0-9]+$ && $SEED =~ ^[0-9]+$ ]] || die "numbers expected"
((BATCH > 0)) || die "a batch needs a message"
RANDOM=$SEED

# Every this many messages of a batch is large, and every this many a reply
# that asks for a filed copy.
readonly BIG_EVERY=10
readonly BIG_BYTES=300000
readonly FCC_EVERY=7
# A round gets at most this many tries at a kill: a batch that ends before
# its moment comes is no kill.
readonly ATTEMPTS_PER_KILL=3
# One host command answers at once; this long means the host is stuck.
readonly HOST_ANSWER_LIMIT=60
# A completing engine that still finds work after this many claims is stuck.
readonly COMPLETING_CLAIMS=5
# The polls of one batch: a batch that is still busy after this many (10 ms
# apart when idle) hangs.
readonly POLLS_PER_BATCH=30000
# A job text of a whole batch, and every answer line of it.
readonly CAPACITY=1048576

W=$(mktemp -d /tmp/qh-send-crash-XXXXXX) || die "no work directory"
OUT_DIR=$W/mail/Local/Sent
FCC_DIR=$W/mail/Acct/INBOX
QUEUE_DIR=$W/mail/Acct/.quillheron-pending
RUN=$W/run
mkdir -p "$OUT_DIR"/{cur,new,tmp} "$FCC_DIR"/{cur,new,tmp} "$W/log" "$W/home" "$RUN"
# The engine processes started and not yet waited for: only those are ours
# to kill when the attack is interrupted.
declare -A ENGINE_PIDS=()
finish() {
  local p
  for p in "${!ENGINE_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  bash "$PEERS/stop.sh" "$W/sink" >/dev/null 2>&1
  if [ "$KEEP" = 1 ]; then echo "work directory kept: $W"; else rm -rf "$W"; fi
}
trap finish EXIT

. "$here/attack_timing.sh"

# ---- the server ----

out=$(PEER_SMTP_REQUIRE_TLS=0 PEER_SMTP_USER=sender PEER_SMTP_PASS=secret bash "$PEERS/smtp-sink.sh" "$W/sink") ||
  die "the SMTP sink did not start"
eval "$out"
RECEIVED=$PEER_SMTP_RECEIVED
ACCOUNT="127.0.0.1\\t$PEER_SMTP_PORT\\t0\\tsender\\tsecret"

# ---- the engine ----

ENGINE=(env "QUILLHERON_MAIL=$W/mail" "QUILLHERON_LOG=$W/log" "HOME=$W/home")

host_begin() {
  coproc HS { exec "${ENGINE[@]}" "$HOST" 2>> "$RUN/host.err"; }
  # Kept: bash forgets the coproc's variables once it has ended.
  HS_IN=${HS[1]} HS_OUT=${HS[0]} HOST_PID=$HS_PID
  ENGINE_PIDS[$HOST_PID]=1
}
# One command; its answer line in HR. Fails once the host is gone.
hs() {
  HR=""
  printf '%s\n' "$1" 2>/dev/null >&"$HS_IN" && IFS= read -r -t "$HOST_ANSWER_LIMIT" HR <&"$HS_OUT"
}
host_end() {
  local pid=$HOST_PID
  # bash may have closed them already, with the coproc that ended.
  eval "exec $HS_IN>&- $HS_OUT<&-" 2>/dev/null
  wait "$pid" 2>/dev/null
  HOST_STATUS=$?
  unset "ENGINE_PIDS[$pid]"
}
# The quoted text of an answer line, kept quoted (qh-host takes it back as
# it gives it), and unescaped into UQ.
answer_text() {
  QT=${1#* }
  QT=${QT%\"*}\"
  local q=${QT#\"}
  q=${q%\"}
  UQ=${q//\\t/$'\t'}
  UQ=${UQ//\\n/$'\n'}
}

OUT_ROW=""
find_out() {
  local pos row
  for ((pos = 0; pos < 100; pos++)); do
    hs "mail_folders.shown_at $pos" || return 1
    row=$HR
    ((row >= 0)) || break
    hs "mail_folders.place $row 4096" || return 1
    if [ "$HR" = "10 \"Local\\tSent\"" ]; then OUT_ROW=$row; return 0; fi
  done
  return 1
}

# One host session's work on the Out folder: claim, send, report each line
# as it comes (send_done, then queue_sent for a message sent). Counts the
# claims that found work in WORKED. Ends early when the host is gone.
serve_out() {
  local jobs line id polls more
  WORKED=0
  for ((claims = 0; claims < COMPLETING_CLAIMS; claims++)); do
    hs "mail_boxes.open $OUT_ROW" || return 1
    hs "mail_boxes.claim_queued $OUT_ROW $CAPACITY" || return 1
    answer_text "$HR"
    [ -n "$UQ" ] || return 0
    WORKED=$((WORKED + 1))
    jobs=$QT
    hs "mail_send.start \"$ACCOUNT\" $jobs" || return 1
    for ((polls = 0; polls < POLLS_PER_BATCH; polls++)); do
      hs "mail_send.poll $CAPACITY" || return 1
      more=${HR##* }
      answer_text "$HR"
      if [ -n "$UQ" ]; then
        while IFS=$'\t' read -r tag id _; do
          [ -n "$tag" ] || continue
          if [ "$tag" = + ]; then
            hs "mail_boxes.send_done $OUT_ROW $id 1" || return 1
            hs "mail_boxes.queue_sent $OUT_ROW $id \"Acct\"" || return 1
          elif [ "$tag" = - ]; then
            hs "mail_boxes.send_done $OUT_ROW $id 0" || return 1
          fi
        done <<< "$UQ"
      elif [ "$more" = 1 ]; then
        pause_us 10000
      fi
      [ "$more" = 1 ] || break
    done
  done
  return 0
}

# ---- the messages ----

BLOB=$(head -c "$BIG_BYTES" /dev/urandom | base64 -w 76)
# queue ROUND: writes the batch into the Out folder as queued messages.
queue() {
  local round=$1 k name
  for ((k = 1; k <= BATCH; k++)); do
    name="800000000.1.r$round-m$k.quillheron:2,Sq"
    {
      ((k % FCC_EVERY == 0)) && printf 'X-QuillHeron-Fcc: %s\n' "$FCC_DIR"
      printf 'From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: r%s-m%s\n' "$round" "$k"
      printf 'Message-ID: <r%s-m%s@attack>\nDate: Mon, 14 Dec 2026 10:00:00 +0000\n\n' "$round" "$k"
      if ((k % BIG_EVERY == 0)); then printf '%s\n' "$BLOB"; else printf 'Message %s of round %s.\n' "$k" "$round"; fi
    } > "$OUT_DIR/tmp/$name"
    mv "$OUT_DIR/tmp/$name" "$OUT_DIR/cur/$name"
  done
}

# ---- one round ----

TOTAL_KILLS=0 TOTAL_MESSAGES=0 TOTAL_LOST=0 TOTAL_TWICE=0 MOST_TWICE=0 TOTAL_FAULTS=0 ROUND=0 MISSED=0
WINDOW_US=0

# The batch of a round in a host that is killed at a random moment of it;
# KILLED 1 or 0.
killed_batch() {
  local start killer status
  host_begin
  find_out || { host_end; return 1; }
  now_us; start=$NOW
  random_below "$WINDOW_US"
  KILL_AT=$R
  ( pause_us "$KILL_AT"; kill -9 "$HOST_PID" 2>/dev/null ) &
  killer=$!
  serve_out
  # A batch that ended first is not killed on its way out.
  kill "$killer" 2>/dev/null
  wait "$killer" 2>/dev/null
  host_end
  now_us
  if ((HOST_STATUS == 137)); then
    KILLED=1
  else
    KILLED=0
    WINDOW_US=$(((WINDOW_US + NOW - start) / 2))
  fi
}

run_round() {
  local round=$1 first_file k subject count lost=0 twice=0 faults=0 began=$SECONDS
  first_file=$(find "$RECEIVED" -name '*.json' | wc -l)
  queue "$round"
  killed_batch || die "the Out folder was not found (last answer \"$HR\"; $(tail -2 "$RUN/host.err" | paste -sd' ' -))"
  # The moment of the kill, by what the Out folder shows.
  local sz sq ss
  sz=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Sz" | wc -l)
  sq=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Sq" | wc -l)
  ss=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Ss" | wc -l)
  host_begin
  find_out && serve_out
  host_end
  : > "$RUN/faults"
  ((HOST_STATUS == 0)) || echo "completing engine ended with status $HOST_STATUS" >> "$RUN/faults"
  ((WORKED < COMPLETING_CLAIMS)) || echo "work still found after $COMPLETING_CLAIMS claims" >> "$RUN/faults"
  # Subjects of what the server took in this round.
  find "$RECEIVED" -name '*.eml' | sort | tail -n +"$((first_file + 1))" | tr '\n' '\0' |
    xargs -0 -r awk 'FNR == 1 { done = 0 } done { nextfile } { sub(/\r$/, "") } $0 == "" { done = 1; nextfile }
                     /^Subject: / { print substr($0, 10); done = 1; nextfile }' | sort | uniq -c > "$RUN/arrived"
  declare -A got=()
  while read -r count subject; do got[$subject]=$count; done < "$RUN/arrived"
  for ((k = 1; k <= BATCH; k++)); do
    subject="r$round-m$k"
    count=${got[$subject]:-0}
    ((count == 0)) && lost=$((lost + 1)) && echo "lost: $subject" >> "$RUN/faults"
    ((count > 1)) && twice=$((twice + count - 1))
    [ -e "$OUT_DIR/cur/800000000.1.$subject.quillheron:2,Ss" ] || echo "not marked sent: $subject" >> "$RUN/faults"
    [ -e "$QUEUE_DIR/800000000.1.$subject.quillheron.append" ] || echo "not queued for Sent: $subject" >> "$RUN/faults"
    if ((k % FCC_EVERY == 0)); then
      count=$(grep -l -x "Subject: $subject" "$FCC_DIR"/cur/* 2>/dev/null | wc -l)
      ((count == 1)) || echo "filed copies of $subject: $count" >> "$RUN/faults"
    fi
  done
  ((twice <= 1)) || echo "sent twice: $twice messages" >> "$RUN/faults"
  # Without -A: the directory's lock file is no record.
  [ -z "$(ls "$OUT_DIR/.quillheron-sending" 2>/dev/null)" ] || echo "sending records left" >> "$RUN/faults"
  faults=$(wc -l < "$RUN/faults")
  TOTAL_MESSAGES=$((TOTAL_MESSAGES + BATCH)) TOTAL_LOST=$((TOTAL_LOST + lost)) TOTAL_TWICE=$((TOTAL_TWICE + twice))
  TOTAL_FAULTS=$((TOTAL_FAULTS + faults))
  ((twice > MOST_TWICE)) && MOST_TWICE=$twice
  local where="killed at $((KILL_AT / 1000)) ms: $ss sent, $sz claimed, $sq queued"
  ((KILLED)) || where="no kill: the batch ended first"
  printf 'round %3d %3ds %-52s lost %d, twice %d%s\n' "$round" "$((SECONDS - began))" "$where" "$lost" "$twice" \
    "$( ((faults == 0)) || printf ', %d faults: %s' "$faults" "$(head -3 "$RUN/faults" | paste -sd';' -)")"
  if ((faults > 0)); then mkdir -p "$W/faults"; cp "$RUN/faults" "$W/faults/round-$round"; fi
}

# ---- the attack ----

echo "send crash attack: batches of $BATCH, seed $SEED, work directory $W"
# An unattacked batch gives the window in which kills fall.
queue 0
host_begin
find_out || die "the Out folder was not found"
now_us; start=$NOW
serve_out
host_end
now_us
WINDOW_US=$((NOW - start))
((HOST_STATUS == 0)) || die "the unattacked batch failed (status $HOST_STATUS): $(tail -3 "$RUN/host.err")"
echo "unattacked batch: $((WINDOW_US / 1000)) ms"

deadline=$((SECONDS + MINUTES * 60))
while ((TOTAL_KILLS < KILLS && ROUND < KILLS * ATTEMPTS_PER_KILL && SECONDS < deadline)); do
  ROUND=$((ROUND + 1))
  run_round "$ROUND"
  if ((KILLED)); then TOTAL_KILLS=$((TOTAL_KILLS + 1)); else MISSED=$((MISSED + 1)); fi
done

echo
echo "kills: $TOTAL_KILLS in $ROUND rounds ($MISSED ended before their kill, $((SECONDS / 60)) min)"
echo "messages: $TOTAL_MESSAGES, lost: $TOTAL_LOST, sent twice: $TOTAL_TWICE (at most $MOST_TWICE in one round)"
echo "faults: $TOTAL_FAULTS"
((TOTAL_FAULTS == 0)) || exit 1
exit 0
}
