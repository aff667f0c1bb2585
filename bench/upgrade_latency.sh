#!/bin/sh
# Live restarts: the time from a `runner restart` request to the first answered `zurno ls` after it,
# with 10 and with 100 running tasks, beside a plain `zurno ls` against the same runners in the
# same hyperfine run. Then the longest gap in a task's output stream, as an attached client sees
# it, across live restarts.
# Usage: bench/upgrade_latency.sh [path/to/zurno]   (default: build/zurno)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed (the attached client)" >&2; exit 1; }

. "$(dirname "$0")/private_env.sh"
cleanup() {
  for dir in "$tmp"/p*; do [ -d "$dir" ] && "$ZURNO" -C "$dir" runner stop >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A project with $1 running tasks (each a shell that prints a line, then sleeps); prints its root.
project() {
  dir="$tmp/p$1"
  mkdir -p "$dir"
  {
    echo "tasks:"
    i=0
    while [ "$i" -lt "$1" ]; do
      printf "  t%d:\n    cmd: [sh, -c, 'echo task %d; exec sleep 600']\n" "$i" "$i"
      i=$((i + 1))
    done
    echo '  ticker:'
    echo "    cmd: [sh, -c, 'i=0; while :; do i=\$((i+1)); echo tick \$i; sleep 0.002; done']"
  } >"$dir/zurno.yaml"
  "$ZURNO" -C "$dir" start '**' >/dev/null
  tries=0
  until [ "$("$ZURNO" -C "$dir" ls | grep -c ready)" -eq $(($1 + 1)) ]; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "the runner of $dir does not run its $1 tasks" >&2; exit 1; }
    sleep 0.1
  done
  echo "$dir"
}

p10=$(project 10)
p100=$(project 100)

# hyperfine -N runs no shell, so each measured pair is a small script; a script that only lists
# is measured too, so that the shell's own start is seen apart.
for n in 10 100; do
  printf '#!/bin/sh\nexec "%s" -C "%s" ls >/dev/null\n' "$ZURNO" "$tmp/p$n" >"$tmp/ls$n.sh"
  printf '#!/bin/sh\n"%s" -C "%s" runner restart >/dev/null 2>&1 && exec "%s" -C "%s" ls >/dev/null\n' \
    "$ZURNO" "$tmp/p$n" "$ZURNO" "$tmp/p$n" >"$tmp/restart$n.sh"
  chmod +x "$tmp/ls$n.sh" "$tmp/restart$n.sh"
done
hyperfine -N --warmup 3 --runs 30 \
  -n "zurno ls (10 tasks)" "$ZURNO -C $p10 ls" \
  -n "sh: zurno ls (10 tasks)" "$tmp/ls10.sh" \
  -n "sh: restart, then ls (10 tasks)" "$tmp/restart10.sh" \
  -n "zurno ls (100 tasks)" "$ZURNO -C $p100 ls" \
  -n "sh: zurno ls (100 tasks)" "$tmp/ls100.sh" \
  -n "sh: restart, then ls (100 tasks)" "$tmp/restart100.sh" \
  --export-markdown "$tmp/upgrade_latency.md" --export-json "$tmp/upgrade_latency.json"
cat "$tmp/upgrade_latency.md"
echo
echo "medians:"
jq -r '.results[] | "  \(.command): \(.median * 1000 * 100 | round / 100) ms"' "$tmp/upgrade_latency.json"

# The output stream across restarts: a raw client attaches to the ticker (a line every 2 ms) and
# notes when each output frame arrives; five restarts happen while it watches.
sock=$(jq -r .socket "$XDG_RUNTIME_DIR"/zurno/*.json | while read -r s; do
  [ "$(jq -r .root "${s%.sock}.json")" = "$p100" ] && echo "$s"; done)
python3 - "$sock" "$tmp/gaps.txt" 4 <<'PY' &
import json, socket, struct, sys, time
path, out, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
def send(obj):
    body = json.dumps(obj).encode()
    s.sendall(struct.pack(">I", len(body) + 1) + b"\0" + body)
send({"type": "hello", "protocol": 1, "version": "0", "app": "bench"})
send({"type": "request", "id": 1, "method": "attach", "params": {"target": "ticker", "width": 80, "height": 24}})
buf, stamps, end = b"", [], time.monotonic() + seconds
s.settimeout(0.5)
while time.monotonic() < end:
    try:
        data = s.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    buf += data
    while len(buf) >= 5:
        (n,) = struct.unpack(">I", buf[:4])
        if len(buf) < 4 + n:
            break
        if buf[4] == 1:
            stamps.append(time.monotonic())
        buf = buf[4 + n:]
gaps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
with open(out, "w") as f:
    f.write("%d %.2f %.2f\n" % (len(stamps), gaps[len(gaps) // 2] * 1000 if gaps else 0, gaps[-1] * 1000 if gaps else 0))
PY
watcher=$!
sleep 1
i=0
while [ $i -lt 5 ]; do
  "$ZURNO" -C "$p100" runner restart >/dev/null 2>&1
  sleep 0.4
  i=$((i + 1))
done
wait "$watcher"
read -r frames median longest <"$tmp/gaps.txt"
echo
echo "ticker output seen by an attached client over 4 s with 5 restarts (100 tasks): $frames frames,"
echo "  median gap $median ms, longest gap $longest ms"
