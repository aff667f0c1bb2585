#!/bin/sh
# One request end to end: `zurno ls` against a runner with 10 and with 1,000 tasks, beside
# `tmux list-windows` on a tmux server with 10 windows, in the same hyperfine run. Then a runner
# with 100 idle tasks is left alone for 10 s: its CPU ticks over that time (nothing should poll)
# and its resident memory.
# Usage: bench/cli_latency.sh [path/to/zurno]   (default: build/zurno)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

# A private environment: nothing of the user's runners or tmux servers is touched.
. "$(dirname "$0")/private_env.sh"
tmux_sock="zurno-bench-$$"
cleanup() {
  for pid in $(runner_pid); do kill "$pid" 2>/dev/null || true; done
  tmux -L "$tmux_sock" kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A project with $1 idle tasks; prints its root.
project() {
  dir="$tmp/p$1"
  mkdir -p "$dir"
  {
    echo "tasks:"
    i=0
    while [ "$i" -lt "$1" ]; do
      printf '  t%d:\n    cmd: [sleep, "600"]\n' "$i"
      i=$((i + 1))
    done
  } >"$dir/zurno.yaml"
  "$ZURNO" -C "$dir" up >/dev/null
  echo "$dir"
}

p10=$(project 10)
p1000=$(project 1000)
[ "$("$ZURNO" -C "$p1000" ls | wc -l)" -eq 1000 ] || { echo "the big runner does not list 1000 tasks" >&2; exit 1; }

tmux -L "$tmux_sock" -f /dev/null new-session -d -s bench
i=1
while [ $i -lt 10 ]; do
  tmux -L "$tmux_sock" new-window -d -t bench
  i=$((i + 1))
done

hyperfine -N --warmup 50 --runs 500 \
  -n "tmux list-windows (10 windows)" "tmux -L $tmux_sock list-windows" \
  -n "zurno ls (10 tasks)" "$ZURNO -C $p10 ls" \
  -n "zurno ls (1,000 tasks)" "$ZURNO -C $p1000 ls" \
  --export-markdown "$tmp/cli_latency.md" --export-json "$tmp/cli_latency.json"
cat "$tmp/cli_latency.md"
echo
echo "medians:"
jq -r '.results[] | "  \(.command): \(.median * 1000 * 100 | round / 100) ms"' "$tmp/cli_latency.json"

# Idle: a fresh runner with 100 tasks, nothing started, nobody connected.
for pid in $(runner_pid); do kill "$pid"; done
rm -f "$XDG_RUNTIME_DIR"/zurno/*
p100=$(project 100)
pid=$(runner_pid)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
before=$(ticks "$pid")
sleep 10
after=$(ticks "$pid")
echo
echo "runner with 100 idle tasks: $((after - before)) CPU ticks in 10 s idle (clock ticks of $(getconf CLK_TCK) Hz)"
grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status"
