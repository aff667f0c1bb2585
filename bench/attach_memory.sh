#!/bin/sh
# The runner's resident memory across a console attach, for two builds side by side in the same run
# (before and after a change): a runner whose 100 tasks each printed 10,000 lines (kept in their
# history) is measured before the attach, at its peak while a console in a 100x30 terminal (tmux,
# private socket) attaches and reflows every task's history to its pane (68 columns: the lines of
# 70 characters wrap), once the attach has settled, and after the console detached. As a peer, a
# tmux server holding 100 windows of the same 10,000 lines each, before and after its windows are
# resized to the same 100x30.
# Usage: bench/attach_memory.sh OLD_ZURNO NEW_ZURNO
set -eu
OLD=$(realpath "$1")
NEW=$(realpath "$2")
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

. "$(dirname "$0")/private_env.sh"
tmux_sock="zurno-attach-mem-$$"
trap 'leave_private_env "$tmux_sock" "$tmux_sock-peer"' EXIT

TASKS=100
LINES_EACH=10000
COLS=100
ROWS=30
PRINT="seq -f 'line %05g of the history of a task that printed ten thousand of them' $LINES_EACH"

status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
pid_of() { sed -n 's/^  "pid": \([0-9]*\),$/\1/p' "$(grep -l "\"$1\"" "$XDG_RUNTIME_DIR"/zurno/*.json | head -1)"; }
mb() { echo "$1" | awk '{ printf "%.1f MB", $1 / 1024 }'; }
# Waits until the RSS of $1 is unchanged over 2 s (sampled every 0.25 s), at most 120 s.
settle() {
  last=0 same=0 n=0
  while [ $same -lt 8 ] && [ $n -lt 480 ]; do
    now=$(status_kb "$1" VmRSS)
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    last=$now n=$((n + 1))
    sleep 0.25
  done
}

# measure BIN LABEL
measure() {
  bin=$1 label=$2
  dir="$tmp/$label"
  mkdir -p "$dir"
  {
    echo "tasks:"
    i=0
    while [ "$i" -lt $TASKS ]; do
      printf '  t%d:\n    cmd: [sh, -c, "%s"]\n    scrollback_len: %d\n' "$i" "$PRINT" "$LINES_EACH"
      i=$((i + 1))
    done
  } >"$dir/zurno.yaml"
  "$bin" -C "$dir" up >/dev/null
  pid=$(pid_of "$dir")
  "$bin" -C "$dir" start '**' >/dev/null
  while "$bin" -C "$dir" ls | grep -qE 'running|starting|idle'; do sleep 0.2; done
  settle "$pid"
  before=$(status_kb "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"  # the peak from here on
  tmux -L "$tmux_sock" new-session -d -s "$label" -x $COLS -y $ROWS "$bin -C $dir attach"
  settle "$pid"
  # Every task took the pane's width, not only the one shown.
  width=$("$bin" -C "$dir" screen t42 | awk '{ if (length($0) > w) w = length($0) } END { print w }')
  peak=$(status_kb "$pid" VmHWM)
  during=$(status_kb "$pid" VmRSS)
  tmux -L "$tmux_sock" kill-session -t "$label"
  sleep 1
  settle "$pid"
  after=$(status_kb "$pid" VmRSS)
  echo "$label: before $(mb "$before"); attached: peak $(mb "$peak"), settled $(mb "$during") (t42's screen $width columns wide); after detach $(mb "$after")"
  "$bin" -C "$dir" runner stop >/dev/null 2>&1 || true
}

measure "$OLD" old
measure "$NEW" new

# The peer: a tmux server holding the same output in 100 windows of 80x24.
peer="$tmux_sock-peer"
tmux -L "$peer" -f /dev/null new-session -d -s peer -x 80 -y 24 "sleep 3600"
tmux -L "$peer" set -g history-limit $LINES_EACH
tmux -L "$peer" set -g remain-on-exit on
i=0
while [ "$i" -lt $TASKS ]; do
  tmux -L "$peer" new-window -d -t peer "$PRINT"
  i=$((i + 1))
done
tmux -L "$peer" kill-window -t peer:0
tpid=$(tmux -L "$peer" display-message -p '#{pid}')
settle "$tpid"
t_before=$(status_kb "$tpid" VmRSS)
for w in $(tmux -L "$peer" list-windows -t peer -F '#{window_index}'); do
  tmux -L "$peer" resize-window -t "peer:$w" -x $COLS -y $ROWS
done
settle "$tpid"
t_after=$(status_kb "$tpid" VmRSS)
echo "tmux peer: $(tmux -L "$peer" list-windows -t peer | wc -l) windows, holding $(mb "$t_before"); after resizing every window to ${COLS}x$ROWS $(mb "$t_after")"
tmux -L "$peer" kill-server
