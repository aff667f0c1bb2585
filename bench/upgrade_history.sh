#!/bin/sh
# Live restarts of a runner whose tasks hold history, two builds side by side in the same run
# (before and after a change): for each build and each history length, a runner of TASKS tasks
# that each printed that many lines (kept whole: `scrollback_len` is the same length), then ROUNDS
# restarts, each timed from the `runner restart` request to the first answered `zurno ls` after
# it (min/median/max), and the runner's RSS before the first restart and after restarts 1, 5
# and ROUNDS. The machine's load is printed before and after.
# Usage: bench/upgrade_history.sh OLD_ZURNO NEW_ZURNO [lines (default "0 1000 10000")] [rounds (default 20)] [tasks (default 100)]
set -eu
OLD=$(realpath "$1")
NEW=$(realpath "$2")
LINES=${3:-0 1000 10000}
ROUNDS=${4:-20}
TASKS=${5:-100}

. "$(dirname "$0")/private_env.sh"
trap leave_private_env EXIT

status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# project LINES: a project of $TASKS tasks that print LINES lines of about 75 bytes each and then
# sleep; prints its root.
project() {
  dir="$tmp/p$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    printf '%s\n' '#!/bin/sh' \
      'seq -f "%g of $1: the quick brown fox jumps over the lazy dog, again and again" 1 "$1"' \
      'exec sleep 3600' >"$dir/history.sh"
    {
      echo "tasks:"
      i=0
      while [ $i -lt "$TASKS" ]; do
        if [ "$1" -gt 0 ]; then
          printf '  t%d:\n    scrollback_len: %d\n    cmd: [sh, history.sh, "%d"]\n' $i "$1" "$1"
        else
          printf '  t%d:\n    cmd: [sleep, "3600"]\n' $i
        fi
        i=$((i + 1))
      done
    } >"$dir/zurno.yaml"
  fi
  echo "$dir"
}

# measure BIN LABEL LINES
measure() {
  bin=$1 label=$2 lines=$3
  dir=$(project "$lines")
  "$bin" -C "$dir" start '**' >/dev/null
  # Every task has printed its last line.
  i=0
  while [ $i -lt "$TASKS" ]; do
    tries=0
    until [ "$lines" -eq 0 ] || "$bin" -C "$dir" screen "t$i" | grep -q "^$lines of $lines:"; do
      tries=$((tries + 1))
      [ $tries -lt 600 ] || { echo "t$i of $label did not print its lines" >&2; exit 1; }
      sleep 0.1
    done
    i=$((i + 1))
  done
  pid=$(runner_pid)
  before=$(status_kb "$pid" VmRSS)
  times=""
  after1=0 after5=0 afterN=0
  r=1
  while [ $r -le "$ROUNDS" ]; do
    start=$(now_ms)
    "$bin" -C "$dir" runner restart >/dev/null 2>&1
    "$bin" -C "$dir" ls >/dev/null
    times="$times $(($(now_ms) - start))"
    [ $r -eq 1 ] && after1=$(status_kb "$pid" VmRSS)
    [ $r -eq 5 ] && after5=$(status_kb "$pid" VmRSS)
    [ $r -eq "$ROUNDS" ] && afterN=$(status_kb "$pid" VmRSS)
    r=$((r + 1))
  done
  [ "$(runner_pid)" = "$pid" ] || { echo "$label: the runner changed its pid" >&2; exit 1; }
  "$bin" -C "$dir" runner stop >/dev/null 2>&1 || true
  stats=$(echo "$times" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END {
    med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%6d %7d %6d", v[1], med, v[NR] }')
  printf "%-4s %6s lines  %s   %7d %7d %7d %7d\n" "$label" "$lines" "$stats" \
    $((before / 1024)) $((after1 / 1024)) $((after5 / 1024)) $((afterN / 1024))
}

echo "load before: $(load)"
echo "$TASKS tasks, $ROUNDS restarts each; restart -> first answered ls in ms; runner RSS in MiB"
printf "%-4s %12s  %6s %7s %6s   %7s %7s %7s %7s\n" "" "history" "min" "median" "max" "before" "after1" "after5" "after$ROUNDS"
for lines in $LINES; do
  measure "$OLD" old "$lines"
  measure "$NEW" new "$lines"
done
echo "load after: $(load)"
