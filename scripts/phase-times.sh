# Sourced by scripts/test.sh and scripts/test-inner.sh: times the phases of a test run.
#   phase NAME COMMAND...   runs COMMAND and appends NAME, start, end and exit status to
#                           $VORN_PHASE_TIMES (when set); returns COMMAND's status
#   phase_table             prints the phases, each with its start and end counted from the
#                           run's start ($VORN_RUN_START) and its duration; phases overlap
phase() {
  local name=$1; shift
  local start=$EPOCHREALTIME rc=0
  "$@" || rc=$?
  [ -n "${VORN_PHASE_TIMES:-}" ] &&
    printf '%s\t%s\t%s\t%s\n' "$name" "$start" "$EPOCHREALTIME" "$rc" >>"$VORN_PHASE_TIMES"
  return $rc
}

phase_table() {
  [ -s "${VORN_PHASE_TIMES:-}" ] || return 0
  echo "== phase times (seconds; phases run side by side where start and end overlap)"
  awk -F'\t' -v t0="${VORN_RUN_START:-0}" -v now="$EPOCHREALTIME" '
    BEGIN { printf "%-18s %8s %8s %9s  %s\n", "phase", "start", "end", "duration", "status" }
    { if (t0 == 0) t0 = $2
      printf "%-18s %8.0f %8.0f %9.0f  %s\n", $1, $2 - t0, $3 - t0, $3 - $2, ($4 == 0 ? "ok" : "failed") }
    END { printf "%-18s %8.0f %8.0f %9.0f\n", "total", 0, now - t0, now - t0 }' "$VORN_PHASE_TIMES"
}
