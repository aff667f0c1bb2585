#!/bin/sh
# Live restarts of a runner whose tasks hold history, builds compared in interleaved rounds: for
# each history length, each build has a runner (in environment directories of its own) of TASKS
# tasks that each printed that many lines (kept whole: `scrollback_len` is the same length); in
# each of ROUNDS rounds every build restarts once, timed from the `runner restart` request to the
# first answered `zurno ls` after it, with the runner's CPU (user and system) over that time. The
# runner's RSS before the first restart and after restarts 1, 5 and ROUNDS. The machine's load is
# printed before and after.
# Usage: bench/upgrade_history.sh [-l "LINES" (default "0 1000")] [-r ROUNDS (default 20)] [-t TASKS (default 100)] ZURNO...
#   e.g. bench/upgrade_history.sh -l "0 1000 10000" old/build/zurno build/zurno
set -eu
LINES="0 1000"
ROUNDS=20
TASKS=100
while getopts l:r:t: opt; do
  case $opt in
    l) LINES=$OPTARG ;;
    r) ROUNDS=$OPTARG ;;
    t) TASKS=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-l \"LINES\"] [-r ROUNDS] [-t TASKS] ZURNO..." >&2; exit 2; }

. "$(dirname "$0")/interleave.sh"
for b in "$@"; do add_build "$b"; done

status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null || true; }
now_ns() { date +%s%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# project DIR LINES: a project of $TASKS tasks that print LINES lines of about 75 bytes each and
# then sleep.
project() {
  mkdir -p "$1"
  printf '%s\n' '#!/bin/sh' \
    'seq -f "%g of $1: the quick brown fox jumps over the lazy dog, again and again" 1 "$1"' \
    'exec sleep 3600' >"$1/history.sh"
  {
    echo "tasks:"
    i=0
    while [ $i -lt "$TASKS" ]; do
      if [ "$2" -gt 0 ]; then
        printf '  t%d:\n    scrollback_len: %d\n    cmd: [sh, history.sh, "%d"]\n' $i "$2" "$2"
      else
        printf '  t%d:\n    cmd: [sleep, "3600"]\n' $i
      fi
      i=$((i + 1))
    done
  } >"$1/zurno.yaml"
}

# start I LINES: build I's runner with its tasks started and every task's last line printed.
start() {
  bin=$(bin "$1") lines=$2
  use_env "b$1-l$lines"
  dir="$tmp/env/b$1-l$lines/project"
  project "$dir" "$lines"
  "$bin" -C "$dir" start '**' >/dev/null
  i=0
  while [ $i -lt "$TASKS" ]; do
    tries=0
    until [ "$lines" -eq 0 ] || "$bin" -C "$dir" screen "t$i" | grep -q "^$lines of $lines:"; do
      tries=$((tries + 1))
      [ $tries -lt 600 ] || { echo "t$i of $(name "$1") did not print its lines" >&2; exit 1; }
      sleep 0.1
    done
    i=$((i + 1))
  done
  pid=$(runner_pid)
  echo "$pid" >"$tmp/env/b$1-l$lines/pid"
  record "rss_before_$lines" "$1" 0 "$(status_kb "$pid" VmRSS)"
}

# restart I LINES R: build I's restart in round R.
restart() {
  bin=$(bin "$1") lines=$2 r=$3
  use_env "b$1-l$lines"
  dir="$tmp/env/b$1-l$lines/project"
  pid=$(cat "$tmp/env/b$1-l$lines/pid")
  cpu0=$(cpu_ticks "$pid")
  start=$(now_ns)
  "$bin" -C "$dir" runner restart >/dev/null 2>&1
  "$bin" -C "$dir" ls >/dev/null
  end=$(now_ns)
  cpu1=$(cpu_ticks "$pid")
  [ "$(runner_pid)" = "$pid" ] || { echo "$(name "$1"): the runner changed its pid" >&2; exit 1; }
  record "pause_ms_$lines" "$1" "$r" $(((end - start) / 1000000))
  echo "$cpu0 $cpu1" | awk -v t="$tick" '{ printf "%s %s\n", ($3 - $1) * 1000 / t, ($4 - $2) * 1000 / t }' >"$tmp/cpu"
  read -r user sys <"$tmp/cpu"
  record "cpu_ms_$lines" "$1" "$r" "$(echo "$user $sys" | awk '{ print $1 + $2 }')"
  record "user_ms_$lines" "$1" "$r" "$user"
  record "sys_ms_$lines" "$1" "$r" "$sys"
  n=$((r + 1))
  { [ $n -eq 1 ] || [ $n -eq 5 ] || [ $n -eq "$ROUNDS" ]; } && record "rss_after${n}_$lines" "$1" 0 "$(status_kb "$pid" VmRSS)"
  return 0
}

echo "load before: $(load)"
echo "$TASKS tasks, $ROUNDS restarts each"
for lines in $LINES; do
  b=1
  while [ $b -le "$nbuilds" ]; do start $b "$lines"; b=$((b + 1)); done
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    for b in $(builds_in_round $r); do restart "$b" "$lines" $r; done
    r=$((r + 1))
  done
  b=1
  while [ $b -le "$nbuilds" ]; do drop_env "b$b-l$lines"; b=$((b + 1)); done
  echo
  echo "history of $lines lines per task:"
  summary "pause_ms_$lines" "restart -> first answered ls, ms"
  summary "cpu_ms_$lines" "runner CPU over it, ms (clock ticks of $((1000 / tick)) ms)"
  summary "user_ms_$lines" "  of it user, ms"
  summary "sys_ms_$lines" "  of it system, ms"
  echo "runner RSS, MiB: before the first restart, after restarts 1, 5 and $ROUNDS"
  b=1
  while [ $b -le "$nbuilds" ]; do
    rss=$(for when in before after1 after5 "after$ROUNDS"; do
      awk -v fig="rss_${when}_$lines" -v b=$b '$1 == fig && $2 == b { v = $4 } END { if (v == "") printf "%8s", "-"; else printf "%8.1f", v / 1024 }' "$tmp/figures"
    done)
    printf '  %-16s %s\n' "$(name $b)" "$rss"
    b=$((b + 1))
  done
done
echo "load after: $(load)"
