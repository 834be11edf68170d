#!/bin/bash
# The crash attack on sending. In each round a batch of queued messages lies
# in the Out folder (a few large ones, so that a transfer takes time; some
# replies that ask for a filed copy); qh-host claims them, hands them to the
# sending worker and reports every answer line as a host does (send_done,
# then queue_sent for the account's Sent mailbox), and is killed with SIGKILL
# at a random moment of the batch. Rounds take turns:
#   - plain: a fresh engine then claims, sends and reports until nothing is
#     left, and ends normally;
#   - recovery killed: the engine that takes up what the first one left is
#     killed too, at a random moment of its work, before a third completes;
#   - two engines: a second engine opens the Out folder while all is queued,
#     before the first claims, and keeps that view: it claims over and over
#     while the first works and is killed, then takes up what it left;
#   - reports killed: the engine that takes up what the first one left is
#     killed after a random number of its reports (send_done, queue_sent),
#     before a third completes.
# Outside the rounds with two engines, the records the kill left are then
# made to look as a power loss leaves them: one record whose last line is
# the worker's ("about", "sent") cut at a random byte of that line, and NUL
# bytes after the last whole line of a random record.
# After every engine's life the Sent-queue files are moved away (as the
# account's check does once it uploaded them), so that a copy queued again
# shows. The round verifies that:
#   - every message of the batch reached the SMTP server, and at most one of
#     them twice per kill (the one on the wire at the kill) and per cut
#     "about" or "sent" line (the message it was written for);
#   - every Out file is marked sent;
#   - each filed copy exists once, and each message is queued once for the
#     Sent mailbox (twice only with the upload record that makes the
#     account's check look on the server first: a kill between the copy
#     queued and its step recorded);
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
# A second engine waits for the first to end, claiming this often (in ms),
# at most this many times.
readonly WAIT_CLAIM_MS=20
readonly WAIT_CLAIMS=3000
# The first claim of the first of two engines must come within this (s).
readonly FIRST_CLAIM_LIMIT=60
# The polls of one batch: a batch that is still busy after this many (10 ms
# apart when idle) hangs.
readonly POLLS_PER_BATCH=30000
# A job text of a whole batch, and every answer line of it.
readonly CAPACITY=1048576
# Most NUL bytes put after a record's last whole line (a power loss leaves
# a block's worth at most).
readonly MOST_NULS=64

W=$(mktemp -d /tmp/qh-send-crash-XXXXXX) || die "no work directory"
OUT_DIR=$W/mail/Local/Sent
FCC_DIR=$W/mail/Acct/INBOX
QUEUE_DIR=$W/mail/Acct/.quillheron-pending
UPLOAD_RECORDS=$W/mail/Acct/.quillheron-uploading
# Where the Sent-queue files go after each engine's life, one name a life.
QUEUED=$W/queued
RUN=$W/run
mkdir -p "$OUT_DIR"/{cur,new,tmp} "$FCC_DIR"/{cur,new,tmp} "$W/log" "$W/home" "$RUN" "$QUEUED"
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

# Engines by slot (0, and 1 for a second one beside it), each driven over
# two FIFOs: its input and its answers.
declare -a HS_IN=() HS_OUT=() HOST_PIDS=()
host_begin() {
  local slot=${1:-0} fd_in fd_out
  rm -f "$RUN/in.$slot" "$RUN/out.$slot"
  mkfifo "$RUN/in.$slot" "$RUN/out.$slot" || die "no FIFO in $RUN"
  "${ENGINE[@]}" "$HOST" < "$RUN/in.$slot" > "$RUN/out.$slot" 2>> "$RUN/host.err" &
  HOST_PIDS[$slot]=$!
  ENGINE_PIDS[$!]=1
  exec {fd_in}> "$RUN/in.$slot" {fd_out}< "$RUN/out.$slot"
  HS_IN[$slot]=$fd_in HS_OUT[$slot]=$fd_out
  HOST_PID=${HOST_PIDS[0]}
}
# One command to engine SLOT; its answer line in HR. Fails once the host is gone.
hs_to() {
  HR=""
  printf '%s\n' "$2" 2>/dev/null >&"${HS_IN[$1]}" && IFS= read -r -t "$HOST_ANSWER_LIMIT" HR <&"${HS_OUT[$1]}"
}
hs() { hs_to "$SLOT" "$1"; }
SLOT=0
# Closes this shell's ends of engine SLOT's FIFOs (a host whose input ends
# ends too).
host_close() {
  local slot=${1:-0}
  [ -n "${HS_IN[$slot]:-}" ] || return 0
  eval "exec ${HS_IN[$slot]}>&- ${HS_OUT[$slot]}<&-" 2>/dev/null
  HS_IN[$slot]=""
}
host_end() {
  local slot=${1:-0} pid=${HOST_PIDS[${1:-0}]}
  host_close "$slot"
  wait "$pid" 2>/dev/null
  HOST_STATUS=$?
  unset "ENGINE_PIDS[$pid]"
  move_queued
}
# Whether process PID still runs (a killed child not yet waited for is a
# zombie and counts as gone).
alive() {
  local state
  read -r _ _ state _ 2>/dev/null < "/proc/$1/stat" || return 1
  [ "$state" != Z ]
}
# The Sent-queue files go away after an engine's life, as an upload takes
# them; a name queued in two lives shows as a second copy.
move_queued() {
  local f name k
  for f in "$QUEUE_DIR"/*.append; do
    [ -e "$f" ] || continue
    name=${f##*/}
    for ((k = 1; k < 100; k++)); do [ -e "$QUEUED/$name.$k" ] || break; done
    mv "$f" "$QUEUED/$name.$k"
  done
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
# With REOPEN 0 the engine keeps the view of the Out folder it opened first;
# with PARTNER, the pid of another engine on the same mail root, a claim that
# finds nothing is tried again while that one lives. FIRST, when given, is a
# file made once the first claim answered.
serve_out() {
  local reopen=${1:-1} partner=${2:-} first=${3:-} jobs line id polls more waits=0
  WORKED=0
  for ((claims = 0; claims < COMPLETING_CLAIMS; claims++)); do
    if ((reopen)); then hs "mail_boxes.open $OUT_ROW" || return 1; fi
    hs "mail_boxes.claim_queued $OUT_ROW $CAPACITY" || return 1
    answer_text "$HR"
    [ -z "$first" ] || : > "$first"
    if [ -z "$UQ" ] && [ -n "$partner" ] && alive "$partner" && ((waits++ < WAIT_CLAIMS)); then
      claims=$((claims - 1))
      pause_us $((WAIT_CLAIM_MS * 1000))
      continue
    fi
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
            hs "mail_boxes.send_done $OUT_ROW $id 1" && reported || return 1
            hs "mail_boxes.queue_sent $OUT_ROW $id \"Acct\"" && reported || return 1
          elif [ "$tag" = - ]; then
            hs "mail_boxes.send_done $OUT_ROW $id 0" && reported || return 1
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

# Counts a report of serve_out; once REPORT_KILL of them are made, kills the
# engine of SLOT and fails.
REPORT_KILL=0 REPORTS=0
reported() {
  REPORTS=$((REPORTS + 1))
  ((REPORT_KILL == 0 || REPORTS < REPORT_KILL)) && return 0
  kill -9 "${HOST_PIDS[$SLOT]}" 2>/dev/null
  return 1
}

# What a power loss leaves in the records after a kill: a record whose last
# line is the worker's ("about" or "sent", the steps around a transfer) cut
# at a random byte of that line, and NUL bytes after the last whole line of
# a random record. CUT_SENT 1 when a cut line may make its message go again.
cut_records() {
  local f cuts=() all=() last
  CUT_SENT=0
  for f in "$OUT_DIR/.quillheron-sending"/*; do
    [ -f "$f" ] || continue
    all+=("$f")
    last=$(tail -n 1 "$f")
    [ "$last" = about ] || [ "$last" = sent ] && cuts+=("$f")
  done
  if ((${#cuts[@]} > 0)); then
    random_below "${#cuts[@]}"
    f=${cuts[$R]}
    random_below "$(tail -n 1 "$f" | wc -c)"
    truncate -s "$(($(stat -c %s "$f") - R - 1))" "$f"
    CUT_SENT=1 CUT_LINES=$((CUT_LINES + 1))
  fi
  if ((${#all[@]} > 0)); then
    random_below "${#all[@]}"
    f=${all[$R]}
    random_below "$MOST_NULS"
    head -c "$((R + 1))" /dev/zero >> "$f"
    NUL_TAILS=$((NUL_TAILS + 1))
  fi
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
RECOVERY_KILLS=0 PAIR_ROUNDS=0 PAIR_KILLS=0 TOTAL_REQUEUED=0 REPORT_KILLS=0 CUT_LINES=0 NUL_TAILS=0
WINDOW_US=0 RECOVERY_WINDOW_US=0

# The batch of a round in a host that is killed at a random moment of it;
# KILLED 1 or 0.
# WINDOW names the variable that holds the window the kill falls in; it
# follows the batches that ended first.
killed_batch() {
  local window=${1:-WINDOW_US} start killer status
  host_begin
  find_out || { host_end; return 1; }
  now_us; start=$NOW
  random_below "$((${!window} > 0 ? ${!window} : 1))"
  KILL_AT=$R
  ( pause_us "$KILL_AT"; kill -9 "$HOST_PID" 2>/dev/null ) &
  killer=$!
  serve_out
  # The window is the batch's work, without the engine's end.
  now_us
  # A batch that ended first is not killed on its way out.
  kill "$killer" 2>/dev/null
  wait "$killer" 2>/dev/null
  host_end
  if ((HOST_STATUS == 137)); then
    KILLED=1
  else
    KILLED=0
    printf -v "$window" '%d' $(((${!window} + NOW - start) / 2))
  fi
}

# Two engines on one mail root: the second opens the Out folder while all is
# queued and keeps that view; the first claims and is killed at a random
# moment; the second claims all along and takes up what the first left once
# it is gone. KILLED 1 or 0.
paired_batch() {
  local start killer first=$RUN/first-claimed worker
  rm -f "$first"
  host_begin 1
  SLOT=1
  find_out && hs "mail_boxes.open $OUT_ROW" || { SLOT=0; return 1; }
  host_begin 0
  SLOT=0
  find_out || return 1
  now_us; start=$NOW
  random_below "$WINDOW_US"
  KILL_AT=$R
  # Without the engine's FIFOs, so that an engine done before its moment
  # ends by itself.
  ( host_close 0; host_close 1; pause_us "$KILL_AT"; kill -9 "${HOST_PIDS[0]}" 2>/dev/null ) &
  killer=$!
  ( host_close 1; SLOT=0; serve_out 1 "" "$first" ) &
  worker=$!
  # The worker holds the first engine's FIFOs now: once it is done, the
  # engine's input ends and it ends too.
  host_close 0
  local waited=0
  while [ ! -e "$first" ] && ((waited++ < FIRST_CLAIM_LIMIT * 100)); do pause_us 10000; done
  SLOT=1
  serve_out 0 "${HOST_PIDS[0]}"
  SLOT=0
  wait "$worker" 2>/dev/null
  kill "$killer" 2>/dev/null
  wait "$killer" 2>/dev/null
  host_end 0
  KILLED=$((HOST_STATUS == 137))
  host_end 1
  SECOND_STATUS=$HOST_STATUS
}

# The round kinds, in turn.
readonly KIND_PLAIN=0 KIND_RECOVERY_KILLED=1 KIND_TWO_ENGINES=2 KIND_REPORTS_KILLED=3 KINDS=4

run_round() {
  local round=$1 first_file k subject count lost=0 twice=0 faults=0 began=$SECONDS kind=$(($1 % KINDS)) kills
  local requeued=0 extra="" allowed
  first_file=$(find "$RECEIVED" -name '*.json' | wc -l)
  queue "$round"
  : > "$RUN/faults"
  if ((kind == KIND_TWO_ENGINES)); then
    paired_batch || die "the Out folder was not found (last answer \"$HR\"; $(tail -2 "$RUN/host.err" | paste -sd' ' -))"
    PAIR_ROUNDS=$((PAIR_ROUNDS + 1)) PAIR_KILLS=$((PAIR_KILLS + KILLED))
    ((SECOND_STATUS == 0)) || echo "the second engine ended with status $SECOND_STATUS" >> "$RUN/faults"
    extra=", two engines"
  else
    killed_batch || die "the Out folder was not found (last answer \"$HR\"; $(tail -2 "$RUN/host.err" | paste -sd' ' -))"
  fi
  kills=$KILLED
  # The moment of the kill, by what the Out folder shows.
  local sz sq ss
  sz=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Sz" | wc -l)
  sq=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Sq" | wc -l)
  ss=$(find "$OUT_DIR/cur" -name "*.r$round-*:2,Ss" | wc -l)
  CUT_SENT=0
  if ((kind != KIND_TWO_ENGINES && KILLED)); then
    cut_records
    ((CUT_SENT)) && extra+=", a record cut"
  fi
  allowed=$((kills + CUT_SENT))
  if ((kind == KIND_REPORTS_KILLED)); then
    local first_killed=$KILLED
    host_begin
    if find_out; then
      # Each message claimed or queued at the kill takes two reports once
      # sent (those marked sent already take fewer, or none).
      random_below "$((2 * (sz + sq) + 1))"
      REPORT_KILL=$((R + 1)) REPORTS=0
      serve_out
      REPORT_KILL=0
    fi
    host_end
    if ((HOST_STATUS == 137)); then
      kills=$((kills + 1)) allowed=$((allowed + 1)) REPORT_KILLS=$((REPORT_KILLS + 1))
      extra+=", recovery killed after $REPORTS reports"
    else
      extra+=", recovery ended first"
    fi
    KILLED=$first_killed
  fi
  if ((kind == KIND_RECOVERY_KILLED)); then
    local first_kill=$KILL_AT first_killed=$KILLED
    killed_batch RECOVERY_WINDOW_US || die "the Out folder was not found"
    if ((KILLED)); then
      kills=$((kills + 1)) allowed=$((allowed + 1)) RECOVERY_KILLS=$((RECOVERY_KILLS + 1))
      extra+=", recovery killed at $((KILL_AT / 1000)) ms"
    else
      extra+=", recovery ended first"
    fi
    KILLED=$first_killed KILL_AT=$first_kill
  fi
  host_begin
  find_out && serve_out
  host_end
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
    count=$(find "$QUEUED" -name "800000000.1.$subject.quillheron.append.*" | wc -l)
    if ((count == 0)); then
      echo "not queued for Sent: $subject" >> "$RUN/faults"
    elif ((count > 1)) && [ -e "$UPLOAD_RECORDS/800000000.1.$subject.quillheron.append" ]; then
      requeued=$((requeued + count - 1))
    elif ((count > 1)); then
      echo "queued for Sent $count times: $subject" >> "$RUN/faults"
    fi
    if ((k % FCC_EVERY == 0)); then
      count=$(grep -l -x "Subject: $subject" "$FCC_DIR"/cur/* 2>/dev/null | wc -l)
      ((count == 1)) || echo "filed copies of $subject: $count" >> "$RUN/faults"
    fi
  done
  ((twice <= allowed)) || echo "sent twice: $twice messages after $kills kills and $CUT_SENT cut lines" >> "$RUN/faults"
  # Without -A: the directory's lock file is no record.
  [ -z "$(ls "$OUT_DIR/.quillheron-sending" 2>/dev/null)" ] || echo "sending records left" >> "$RUN/faults"
  faults=$(wc -l < "$RUN/faults")
  TOTAL_MESSAGES=$((TOTAL_MESSAGES + BATCH)) TOTAL_LOST=$((TOTAL_LOST + lost)) TOTAL_TWICE=$((TOTAL_TWICE + twice))
  TOTAL_FAULTS=$((TOTAL_FAULTS + faults)) TOTAL_REQUEUED=$((TOTAL_REQUEUED + requeued))
  ((twice > MOST_TWICE)) && MOST_TWICE=$twice
  local where="killed at $((KILL_AT / 1000)) ms: $ss sent, $sz claimed, $sq queued"
  ((KILLED)) || where="no kill: the batch ended first"
  where+=$extra
  printf 'round %3d %3ds %-80s lost %d, twice %d%s\n' "$round" "$((SECONDS - began))" "$where" "$lost" "$twice" \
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
now_us
host_end
WINDOW_US=$((NOW - start))
RECOVERY_WINDOW_US=$((WINDOW_US / 4))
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
echo "recovering engines killed: $RECOVERY_KILLS at a random moment, $REPORT_KILLS in their reports; rounds with two engines: $PAIR_ROUNDS ($PAIR_KILLS with a kill)"
echo "records cut in their last line: $CUT_LINES; records given a NUL tail: $NUL_TAILS"
echo "messages: $TOTAL_MESSAGES, lost: $TOTAL_LOST, sent twice: $TOTAL_TWICE (at most $MOST_TWICE in one round)"
echo "Sent copies queued again with the upload record (looked up on the server first): $TOTAL_REQUEUED"
echo "faults: $TOTAL_FAULTS"
((TOTAL_FAULTS == 0)) || exit 1
exit 0
}
