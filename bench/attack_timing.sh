# Timing helpers of the crash attacks, sourced by bench/*_crash_attack.sh.

# A sleep without a process: read with a timeout from a pipe nobody writes.
exec {SLEEP_FD}<> <(:)
pause_us() {
  local us=$1 fraction
  ((us > 0)) || return 0
  printf -v fraction '%06d' $((us % 1000000))
  read -r -t "$((us / 1000000)).$fraction" -u "$SLEEP_FD" _
}
now_us() { NOW=${EPOCHREALTIME/./}; }
random_below() { R=$(((RANDOM * 32768 + RANDOM) % $1)); }
