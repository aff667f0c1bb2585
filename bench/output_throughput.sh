#!/bin/sh
# A task's output through a background runner beside a raw pseudo-terminal read of the same
# producer, in the same run: the producer writes MIB MiB of 100-column lines and a last line that
# names the round. With a log: from `zurno start` until the log holds every byte (its size reaches
# the raw read's count; then its sha256 is checked against the raw read's bytes). Without a log: until
# the task's screen shows the last line. A raw read comes before each build's two tasks and after
# each of them, and each task's ratio is its MB/s over the mean of the raw reads just before and just
# after it, so that a machine whose speed drifts within a round weighs alike on both sides. The
# ratios are reported per round and as medians, with the runner's CPU time per MiB (user + system,
# from /proc), which swings far less than elapsed time on a loaded machine.
# Usage: bench/output_throughput.sh ZURNO [ZURNO...] [-- MIB ROUNDS]   (default 64 MiB, 5 rounds)
set -eu
bins=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -x "$1" ] || { echo "no executable at $1" >&2; exit 1; }
  bins="$bins $(realpath "$1")"
  shift
done
[ -n "$bins" ] || { echo "usage: $0 ZURNO [ZURNO...] [-- MIB ROUNDS]" >&2; exit 1; }
[ $# -gt 0 ] && shift
mib=${1:-64}
rounds=${2:-5}
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

. "$(dirname "$0")/private_env.sh"
cleanup() {
  for pid in $(runner_pid); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

bytes=$((mib << 20))
line='INFO 2026-12-12T21:00:00Z request served in 12ms path=/api/v1/items?page=3 status=200 bytes=5123'
round_file="$tmp/round"
producer="yes '$line' | head -c $bytes; echo; echo zurno-output-end-\$(cat $round_file)"

# raw [FILE]: reads the producer through a new pty in 64 KiB reads until its end; prints the byte
# count and the seconds from the fork to the end (and keeps the bytes in FILE when given).
raw() {
  python3 - "$producer" "${1:-}" <<'EOF'
import os, pty, signal, sys, time
t0 = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as a runner's child has it: `head` ends `yes` quietly
    os.execv("/bin/sh", ["sh", "-c", sys.argv[1]])
keep = open(sys.argv[2], "wb") if sys.argv[2] else None
n = 0
while True:
    try:
        b = os.read(fd, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
    if keep:
        keep.write(b)
t1 = time.monotonic()
os.waitpid(pid, 0)
print(n, t1 - t0)
EOF
}

# timed ZURNO DIR TASK size PATH N | timed ZURNO DIR TASK screen TEXT: starts the task and polls every
# 5 ms (at most 5 minutes) until the file holds N bytes, or until the task's screen shows TEXT;
# prints the seconds from the start command to then.
timed() {
  python3 - "$@" <<'EOF'
import os, subprocess, sys, time
zurno, root, task, kind = sys.argv[1:5]
def done():
    if kind == "size":
        try:
            return os.stat(sys.argv[5]).st_size >= int(sys.argv[6])
        except FileNotFoundError:
            return False
    out = subprocess.run([zurno, "-C", root, "screen", task], capture_output=True, text=True).stdout
    return sys.argv[5] in out
t0 = time.monotonic()
subprocess.run([zurno, "-C", root, "start", task], check=True, stdout=subprocess.DEVNULL)
while not done():
    if time.monotonic() > t0 + 300:
        sys.exit("timed out waiting for " + " ".join(sys.argv[1:]))
    time.sleep(0.005)
print(time.monotonic() - t0)
EOF
}

# The CPU ticks (user + system) a process has used so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Milliseconds of CPU per MiB of output for TICKS.
cpu_per_mib() { python3 -c "import os, sys; print(f'{int(sys.argv[1]) * 1000 / os.sysconf(\"SC_CLK_TCK\") / (int(sys.argv[2]) / 1048576):.1f}')" "$@"; }

# MB/s of BYTES in SECONDS.
rate() { python3 -c "import sys; print(f'{int(sys.argv[1]) / float(sys.argv[2]) / 1e6:.1f}')" "$@"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$@"; }
mean() { python3 -c "import sys; print(f'{(float(sys.argv[1]) + float(sys.argv[2])) / 2:.1f}')" "$@"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# The output of round R, kept from round 0: the same but for the round's number in the last line.
echo 000 >"$round_file"
total=$(raw "$tmp/expected" | cut -d' ' -f1)
last_line=$(printf 'zurno-output-end-000\r\n' | wc -c)
expected_sha() { { head -c $((total - last_line)) "$tmp/expected"; printf 'zurno-output-end-%s\r\n' "$1"; } | sha256sum | cut -d' ' -f1; }
echo "producer: $mib MiB of lines, $total bytes through a pty"
# The MB/s of one raw read of this round's output.
raw_rate() {
  set -- $(raw)
  [ "$1" -eq "$total" ] || { echo "raw read: $1 bytes, not $total" >&2; exit 1; }
  rate "$total" "$2"
}

i=0
for bin in $bins; do
  i=$((i + 1))
  dir="$tmp/p$i"
  mkdir -p "$dir"
  cat >"$dir/zurno.yaml" <<EOF
tasks:
  logged:
    cmd: [sh, -c, "$producer"]
    log: {file: $dir/logged.log}
  plain:
    cmd: [sh, -c, "$producer"]
EOF
  "$bin" -C "$dir" up >/dev/null
  # The runner of this project: the record that names its root.
  eval "runner_$i=$(sed -n 's/^  "pid": \([0-9]*\),$/\1/p' "$(grep -l "\"$dir\"" "$XDG_RUNTIME_DIR"/zurno/*.json | head -1)")"
done

results="$tmp/results"
: >"$results"
r=1
while [ "$r" -le "$rounds" ]; do
  rr=$(printf %03d "$r")
  echo "$rr" >"$round_file"
  want_sha=$(expected_sha "$rr")
  before=$(raw_rate)
  line_out="round $r: raw $before MB/s"
  i=0
  for bin in $bins; do
    i=$((i + 1))
    dir="$tmp/p$i"
    eval "runner=\$runner_$i"
    t0=$(ticks "$runner")
    log_rate=$(rate "$total" "$(timed "$bin" "$dir" logged size "$dir/logged.log" $((total * r)))")
    log_cpu=$(cpu_per_mib $(($(ticks "$runner") - t0)) "$total")
    got_sha=$(tail -c "$total" "$dir/logged.log" | sha256sum | cut -d' ' -f1)
    [ "$got_sha" = "$want_sha" ] || { echo "build $i: the log of round $r is not the output (sha256 $got_sha)" >&2; exit 1; }
    after=$(raw_rate)
    log_ratio=$(ratio "$log_rate" "$(mean "$before" "$after")")
    before=$after
    t0=$(ticks "$runner")
    plain_rate=$(rate "$total" "$(timed "$bin" "$dir" plain screen "zurno-output-end-$rr")")
    plain_cpu=$(cpu_per_mib $(($(ticks "$runner") - t0)) "$total")
    after=$(raw_rate)
    plain_ratio=$(ratio "$plain_rate" "$(mean "$before" "$after")")
    before=$after
    echo "$i $log_ratio $plain_ratio $log_cpu $plain_cpu" >>"$results"
    line_out="$line_out; build $i: with log $log_rate MB/s (${log_ratio}x, runner CPU $log_cpu ms/MiB), without $plain_rate MB/s (${plain_ratio}x, $plain_cpu ms/MiB), raw $after MB/s"
  done
  echo "$line_out"
  r=$((r + 1))
done

i=0
for bin in $bins; do
  i=$((i + 1))
  with=$(awk -v i="$i" '$1 == i {printf "%s ", $2}' "$results" | median)
  without=$(awk -v i="$i" '$1 == i {printf "%s ", $3}' "$results" | median)
  with_cpu=$(awk -v i="$i" '$1 == i {printf "%s ", $4}' "$results" | median)
  without_cpu=$(awk -v i="$i" '$1 == i {printf "%s ", $5}' "$results" | median)
  echo "build $i ($bin): median ratio to raw: with log ${with}x, without ${without}x; median runner CPU: with log $with_cpu ms/MiB, without $without_cpu ms/MiB"
done
