#!/bin/sh
# Memory per task of a runner, and `zurno ls` over it, for two builds side by side in the same
# run (before and after a change): runners with 1,000 and 10,000 configured tasks that never ran,
# and with the same tasks once each printed 24 lines; the resident memory per task is the runner's
# RSS less that of a runner with no tasks. Then `zurno ls` (and `ls --json`) of the 10,000 idle
# tasks, both builds in one hyperfine run.
# Usage: bench/task_memory.sh OLD_ZURNO NEW_ZURNO
set -eu
OLD=$(realpath "$1")
NEW=$(realpath "$2")
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

. "$(dirname "$0")/private_env.sh"
trap leave_private_env EXIT

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
pid_of() { sed -n 's/^  "pid": \([0-9]*\),$/\1/p' "$(grep -l "\"$1\"" "$XDG_RUNTIME_DIR"/zurno/*.json | head -1)"; }

# project NAME N: a project of N tasks that each print 24 lines when started; prints its root.
project() {
  dir="$tmp/$1"
  mkdir -p "$dir"
  {
    if [ "$2" -eq 0 ]; then echo "tasks: {}"; else echo "tasks:"; fi
    i=0
    while [ "$i" -lt "$2" ]; do
      printf '  g%d/t%d:\n    cmd: [sh, -c, "i=0; while [ $i -lt 24 ]; do echo line $i of a short task; i=$((i+1)); done"]\n' $((i / 100)) "$i"
      i=$((i + 1))
    done
  } >"$dir/zurno.yaml"
  echo "$dir"
}

# measure BIN LABEL N: prints the runner's RSS per task, idle and after every task printed.
measure() {
  bin=$1 label=$2 n=$3
  empty=$(project "$label-empty" 0)
  "$bin" -C "$empty" up >/dev/null
  base=$(rss_kb "$(pid_of "$empty")")
  dir=$(project "$label-$n" "$n")
  "$bin" -C "$dir" up >/dev/null
  pid=$(pid_of "$dir")
  sleep 1
  idle=$(rss_kb "$pid")
  # A hundred at a time, so that the machine's process limit is not the subject.
  g=0
  while [ $((g * 100)) -lt "$n" ]; do
    "$bin" -C "$dir" start "g$g/**" >/dev/null
    while "$bin" -C "$dir" ls "g$g/**" | grep -qE 'running|starting|idle'; do sleep 0.2; done
    g=$((g + 1))
  done
  ran=$(rss_kb "$pid")
  echo "$label $n tasks: never ran $(( (idle - base) * 1024 / n )) B/task; after 24 lines $(( (ran - base) * 1024 / n )) B/task"
  "$bin" -C "$empty" runner stop >/dev/null 2>&1 || true
  "$bin" -C "$dir" runner stop >/dev/null 2>&1 || true
}

for n in 1000 10000; do
  measure "$OLD" old "$n"
  measure "$NEW" new "$n"
done

# `zurno ls` of 10,000 idle tasks, each build against its own runner.
old_ls=$(project old-ls 10000); "$OLD" -C "$old_ls" up >/dev/null
new_ls=$(project new-ls 10000); "$NEW" -C "$new_ls" up >/dev/null
hyperfine -N --warmup 5 --runs 50 --export-json "$tmp/ls.json" \
  -n "old zurno ls (10,000 tasks)" "$OLD -C $old_ls ls" \
  -n "new zurno ls (10,000 tasks)" "$NEW -C $new_ls ls" \
  -n "old zurno ls --json (10,000 tasks)" "$OLD -C $old_ls ls --json" \
  -n "new zurno ls --json (10,000 tasks)" "$NEW -C $new_ls ls --json"
echo "medians:"
jq -r '.results[] | "  \(.command): \(.median * 1000 * 10 | round / 10) ms"' "$tmp/ls.json"
