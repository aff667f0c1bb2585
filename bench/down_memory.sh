#!/bin/sh
# `zurno down` of a runner whose configured tasks never ran, two builds side by side in the same
# run (before and after a change), runs interleaved: for each size, the time of the first `up` (from
# the project file alone), the runner's RSS once up, the
# peak RSS of the `down` alone (the high-water mark is reset to the current RSS just before it, and
# read until the runner is gone; a zombie has none), the time `down` takes and the runner's CPU
# time meanwhile (steadier than the time at load), and the saved file's size; then the `up` that
# reads that saved file back: its time and the new runner's peak RSS once it is up (that runner is
# then killed: it has no child, and its stale record is cleaned).
# Usage: bench/down_memory.sh OLD_ZURNO NEW_ZURNO [sizes (default "20000 100000")] [runs (default 1)]
set -eu
OLD=$(realpath "$1")
NEW=$(realpath "$2")
SIZES=${3:-20000 100000}
RUNS=${4:-1}

. "$(dirname "$0")/private_env.sh"
trap leave_private_env EXIT

tick=$(getconf CLK_TCK)
# The CPU time (user and system, in ticks) of a process; a zombie still has it.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || true; }
status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null || true; }
now() { date +%s.%N; }

# project N: a project of N tasks; prints its root.
project() {
  dir="$tmp/p$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    awk -v n="$1" 'BEGIN { print "tasks:"; for (i = 0; i < n; i++) printf "  g%d/t%d: {cmd: [sh, -c, \"echo ran\"]}\n", int(i / 100), i }' \
      >"$dir/zurno.yaml"
  fi
  echo "$dir"
}

# measure BIN LABEL N
measure() {
  bin=$1 label=$2 n=$3
  dir=$(project "$n")
  rm -rf "$XDG_DATA_HOME/zurno/saved"
  start=$(now)
  if ! "$bin" -C "$dir" up >/dev/null; then
    echo "$label $n tasks: up failed (above); skipped"
    "$bin" -C "$dir" runner stop >/dev/null 2>&1 || true
    return 0
  fi
  end=$(now)
  awk -v l="$label" -v n="$n" -v s="$start" -v e="$end" \
    'BEGIN { printf "%s %d tasks: up from the project file %.1f s\n", l, n, e - s }'
  # The runner's record may trail `up` by a moment.
  pid=
  for _ in $(seq 300); do
    pid=$(runner_pid)
    [ -n "$pid" ] && [ "$(echo "$pid" | wc -l)" -eq 1 ] && [ -e "/proc/$pid/clear_refs" ] && break
    sleep 0.1
  done
  up_kb=$(status_kb "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"  # the high-water mark from here on is the down's
  start=$(now)
  "$bin" -C "$dir" down >/dev/null &
  down=$!
  hwm=0
  cpu0=$(cpu_ticks "$pid")
  cpu=$cpu0
  while kill -0 "$pid" 2>/dev/null; do
    v=$(status_kb "$pid" VmHWM)
    [ -n "$v" ] && hwm=$v
    v=$(cpu_ticks "$pid")
    [ -n "$v" ] && cpu=$v
    sleep 0.02
  done
  wait "$down"
  end=$(now)
  saved=$(cat "$XDG_DATA_HOME"/zurno/saved/*.json | wc -c)
  awk -v l="$label" -v n="$n" -v u="$up_kb" -v h="$hwm" -v s="$start" -v e="$end" -v f="$saved" -v c=$((cpu - cpu0)) -v t="$tick" \
    'BEGIN { printf "%s %d tasks: up RSS %.0f MB, down peak %.0f MB (%.2fx), down %.1f s (runner CPU %.1f s), saved %.0f MB\n", l, n, u / 1024, h / 1024, h / u, e - s, c / t, f / 1e6 }'

  start=$(now)
  if ! "$bin" -C "$dir" up >/dev/null; then
    echo "$label $n tasks: up from the saved file failed (above)"
    # Its runner may still be reading the file: end it, so that the next build starts clean.
    # (It has no record yet: its pid is the one its lock file names.)
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$XDG_RUNTIME_DIR"/zurno/*.lock 2>/dev/null | head -n 1)
    if [ -n "$pid" ]; then
      kill -9 "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fi
  else
    end=$(now)
    pid=
    for _ in $(seq 300); do
      pid=$(runner_pid)
      [ -n "$pid" ] && [ "$(echo "$pid" | wc -l)" -eq 1 ] && break
      sleep 0.1
    done
    awk -v l="$label" -v n="$n" -v h="$(status_kb "$pid" VmHWM)" -v r="$(status_kb "$pid" VmRSS)" -v s="$start" -v e="$end" \
      'BEGIN { printf "%s %d tasks: up from the saved file %.1f s, peak %.0f MB, then %.0f MB\n", l, n, e - s, h / 1024, r / 1024 }'
    kill -9 "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  fi
  "$bin" runner clean >/dev/null
  rm -rf "$XDG_DATA_HOME/zurno/saved"
}

for n in $SIZES; do
  r=0
  while [ "$r" -lt "$RUNS" ]; do
    measure "$OLD" old "$n"
    measure "$NEW" new "$n"
    r=$((r + 1))
  done
done
