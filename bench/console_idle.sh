#!/bin/sh
# The runner's cost while a console is attached and nothing changes: a console attached in a
# tmux pane of 160 x 40, one task running quietly; then the runner's CPU ticks and context
# switches over an idle stretch, and, for contrast, over 50 selection moves. Ends with `quit`.
# Usage: bench/console_idle.sh [path/to/zurno] [idle seconds]   (default: build/zurno, 10)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
IDLE=${2:-10}
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

tmp=$(mktemp -d)
sock="$tmp/tmux.sock"
pid=
# On an early exit the runner is ended too, so that none is left behind.
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/project" "$tmp/run" && chmod 700 "$tmp/run"
# A private environment: nothing of the user's runners is touched.
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
cat > "$tmp/project/zurno.yaml" <<'YAML'
tasks:
  web:
    cmd: sh -c "echo ready; exec sleep 100000"
  db:
    cmd: sleep 100000
YAML

tmux -S "$sock" new-session -d -x 160 -y 40 -c "$tmp/project" \
  -e HOME="$HOME" -e XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" -e XDG_CONFIG_HOME="$XDG_CONFIG_HOME" \
  -e XDG_DATA_HOME="$XDG_DATA_HOME" -e TERM=xterm-256color "$ZURNO"
wait_for() {
  i=0
  until tmux -S "$sock" capture-pane -p | grep -q "$1"; do
    i=$((i + 1)); [ $i -lt 500 ] || { echo "the console never showed '$1'" >&2; exit 1; }
    sleep 0.02
  done
}
wait_for "Tasks"
tmux -S "$sock" send-keys s
wait_for " UP "
sleep 1
pid=$(cat "$XDG_RUNTIME_DIR"/zurno/*.json | grep -o '"pid": *[0-9]*' | grep -o '[0-9]*$' | head -n 1)
[ -n "$pid" ] || { echo "no runner record" >&2; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }

t0=$(ticks); c0=$(switches)
sleep "$IDLE"
t1=$(ticks); c1=$(switches)
for _ in $(seq 1 50); do tmux -S "$sock" send-keys j; done
sleep 1
t2=$(ticks); c2=$(switches)
hz=$(getconf CLK_TCK)
echo "idle ${IDLE}s with a console attached: $((t1 - t0)) ticks (1/$hz s), $((c1 - c0)) context switches"
echo "50 selection moves:                     $((t2 - t1)) ticks, $((c2 - c1)) context switches"

tmux -S "$sock" send-keys q
wait_for "Quit"
tmux -S "$sock" send-keys x
i=0
while kill -0 "$pid" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 1000 ] || { echo "the runner did not quit" >&2; exit 1; }
  sleep 0.02
done
