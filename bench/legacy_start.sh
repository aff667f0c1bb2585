#!/bin/sh
# Start-up to the first frame: `wimsel` with 50 processes (one process, no runner) beside bare
# `zurno` with the same 50 tasks (a runner started detached, then the console attached), in one
# run. Each sample starts the program on a fresh pseudo-terminal of 160 x 40 and stops the clock
# when the console's list title arrives; then the console is quit ("q", "x") and, for zurno, the
# runner is waited for, so every sample starts cold.
# Usage: bench/legacy_start.sh [path/to/zurno] [samples]   (default: build/zurno, 20)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
SAMPLES=${2:-20}
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
# A private environment: nothing of the user's runners is touched.
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$tmp/legacy" "$tmp/project"
mkdir -m 700 "$XDG_RUNTIME_DIR"
ln -s "$ZURNO" "$tmp/wimsel"

i=0
echo "procs:" >"$tmp/legacy/wimsel.yaml"
echo "tasks:" >"$tmp/project/zurno.yaml"
while [ "$i" -lt 50 ]; do
  printf '  p%d: {cmd: [sleep, "600"]}\n' "$i" >>"$tmp/legacy/wimsel.yaml"
  printf '  p%d:\n    cmd: [sleep, "600"]\n    autostart: true\n' "$i" >>"$tmp/project/zurno.yaml"
  i=$((i + 1))
done

python3 - "$tmp/wimsel" "$ZURNO" "$tmp" "$SAMPLES" <<'PY'
import os, pty, select, statistics, struct, sys, time, fcntl, termios, glob

wimsel, zurno, tmp, samples = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def sample(argv, cwd, title):
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.environ["TERM"] = "xterm-256color"
        os.execv(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
    seen, first = b"", None
    deadline = start + 30
    while first is None and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if not r:
            continue
        try:
            seen += os.read(fd, 65536)
        except OSError:
            break
        if title in seen:
            first = time.monotonic() - start
    # The quit dialog, then "x": stop everything without saving.
    os.write(fd, b"q")
    seen = b""
    end = time.monotonic() + 30
    while b"cancel" not in seen and time.monotonic() < end:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                break
    os.write(fd, b"x")
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if not select.select([fd], [], [], 0.5)[0]:
            continue
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > end:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit(f"{argv[0]} did not end after quit")
        time.sleep(0.01)
    os.close(fd)
    if first is None:
        sys.exit(f"{argv[0]} never showed its console")
    return first

def runner_gone():
    end = time.monotonic() + 30
    while glob.glob(os.path.join(tmp, "run", "zurno", "*.sock")) and time.monotonic() < end:
        time.sleep(0.02)

legacy, bare = [], []
for _ in range(samples):
    legacy.append(sample([wimsel], os.path.join(tmp, "legacy"), b"Processes"))
    bare.append(sample([zurno], os.path.join(tmp, "project"), b"Tasks"))
    runner_gone()

def show(name, xs):
    xs = [x * 1000 for x in xs]
    print(f"{name:<44} median {statistics.median(xs):7.1f} ms   min {min(xs):7.1f} ms   max {max(xs):7.1f} ms")

print(f"start to first frame, 50 processes, {samples} samples each")
show("wimsel (one process)", legacy)
show("zurno (runner started, console attached)", bare)
PY
