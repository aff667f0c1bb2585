#!/bin/sh
# zurno beside its peers, each figure with its peer's from the same run (medians, ratio zurno/peer):
#   1. one listing: `zurno ls` of 10 running tasks, `tmux list-windows` of 10 windows,
#      `supervisorctl status` and `pm2 jlist` of 10 programs, in three interleaved hyperfine rounds;
#   2. idle: CPU ticks of each of those four servers over the same 10 s, nothing asked of them;
#   3. cold start of 50 services and 10 dependents (one per service; supervisord and pm2 have no
#      dependencies, so theirs are 60 plain programs), from the command until the tool itself
#      reports all 60 up (zurno `ls` ready or running, supervisord RUNNING after its default
#      `startsecs` of 1 s, pm2 online), runs interleaved; the daemon is stopped after each run;
#   4. the attach stream: bench_attach (beside the zurno binary), the time a task's output takes to
#      pass `zurno run` on a terminal and the same output through an attached tmux client;
#   5. memory: 100 tasks each printing 10,000 lines, kept as history (scrollback_len and tmux's
#      history-limit of 10,000), RSS of the runner and of the tmux server.
# A peer that is not installed is skipped with a line saying so. Everything runs in a private
# temporary environment (home, runtime, XDG, PM2_HOME, tmux socket, supervisord files); every
# daemon started here is stopped at the end.
# Usage: bench/peers.sh [path/to/zurno] [cold start runs] [listing runs per round]
#        (default: build/zurno, 3, 15; about 6 minutes at load 20 on 8 cores)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
COLD_RUNS=${2:-3}
LS_RUNS=${3:-15}
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
for tool in hyperfine tmux jq; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
have_sv=; have_pm2=
if command -v supervisord >/dev/null && command -v supervisorctl >/dev/null; then have_sv=1; else
  echo "supervisord: not installed (Debian package supervisor), skipped"; fi
if command -v pm2 >/dev/null; then have_pm2=1; else echo "pm2: not installed (npm package pm2), skipped"; fi

. "$(dirname "$0")/private_env.sh"
export PM2_HOME="$tmp/pm2"
tmux_sock="zurno-peers-$$"
SLEEP=$(command -v sleep)

sv_conf() { echo "$tmp/sv-$1/supervisord.conf"; }
sv_pid() { cat "$tmp/sv-$1/supervisord.pid" 2>/dev/null || true; }
pm2_pid() { cat "$PM2_HOME/pm2.pid" 2>/dev/null || true; }
# Runners by their record, or by their lock while they start.
zurno_pids() {
  { runner_pid; sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$XDG_RUNTIME_DIR"/zurno/*.lock 2>/dev/null; } | sort -u
}
gone() { ! kill -0 "$1" 2>/dev/null; }
# A live process of this run: its command line or environment names the private directory, so a
# reused pid is never signalled.
ours() { ! gone "$1" && cat "/proc/$1/cmdline" "/proc/$1/environ" 2>/dev/null | tr '\0' '\n' | grep -qF "$tmp"; }
# wait_until CMD...: polls the command until it succeeds (bounded to 60 s).
wait_until() {
  i=0
  until "$@"; do
    i=$((i + 1)); [ $i -lt 3000 ] || { echo "gave up waiting for: $*" >&2; return 1; }
    sleep 0.02
  done
}
# stop_pid PID: waits for it to end (bounded), else kills it.
stop_pid() { wait_until gone "$1" || { ! ours "$1" || kill -9 "$1"; }; }
# stop_daemon PID: as stop_pid; a daemon that leads its own process group takes whatever is left
# of the group with it (its programs, when it had to be killed).
stop_daemon() {
  pg=$(ps -o pgid= -p "$1" | tr -d ' ')
  stop_pid "$1"
  [ "$pg" != "$1" ] || kill -9 -- "-$pg" 2>/dev/null || true
}
# The supervisord configurations started and not yet stopped; whether pm2's daemon is.
sv_live=; pm2_live=
sv_start() {
  sv_live="$sv_live $1"
  supervisord -c "$(sv_conf "$1")"
}
sv_stop() {
  pid=$(sv_pid "$1")
  if [ -n "$pid" ] && ours "$pid"; then
    supervisorctl -c "$(sv_conf "$1")" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    stop_daemon "$pid"
  fi
  sv_live=$(echo "$sv_live" | tr ' ' '\n' | grep -vx "$1" | tr '\n' ' ' || true)
}
pm2_start() {
  pm2_live=1
  pm2 start "$1" >/dev/null 2>&1
}
pm2_stop() {
  pid=$(pm2_pid)
  if [ -n "$pid" ] && ours "$pid"; then
    pm2 kill >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    stop_daemon "$pid"
  fi
  rm -f "$PM2_HOME/pm2.pid"
  pm2_live=
}
zurno_stop() {
  for pid in $(zurno_pids); do
    ours "$pid" || continue
    "$ZURNO" -C "$1" runner stop >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    stop_pid "$pid"
  done
}
cleanup() {
  trap '' INT TERM HUP PIPE
  for pid in $(zurno_pids); do ! ours "$pid" || kill "$pid"; done
  # A daemon launched just before an interruption has its pid file soon.
  for name in $sv_live; do
    wait_until test -s "$tmp/sv-$name/supervisord.pid" || true
    sv_stop "$name"
  done
  if [ -n "$pm2_live" ]; then
    wait_until test -s "$PM2_HOME/pm2.pid" || true
    pm2_stop
  fi
  for pid in $(zurno_pids); do stop_pid "$pid"; done
  leave_private_env "$tmux_sock" "$tmux_sock-mem"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

# zurno_project NAME SERVICES DEPENDENTS: services sleep; dependent i needs service i.
zurno_project() {
  dir="$tmp/z-$1"
  mkdir -p "$dir"
  {
    echo "defaults: {autostart: true}"
    echo "tasks:"
    i=1; while [ $i -le "$2" ]; do printf '  s%d:\n    cmd: [sleep, "600"]\n' $i; i=$((i + 1)); done
    i=1; while [ $i -le "$3" ]; do printf '  d%d:\n    cmd: [sleep, "600"]\n    deps: [s%d]\n' $i $i; i=$((i + 1)); done
  } >"$dir/zurno.yaml"
  echo "$dir"
}
# sv_setup NAME N: a supervisord configuration of N programs.
sv_setup() {
  d="$tmp/sv-$1"
  mkdir -p "$d/logs"
  {
    printf '[unix_http_server]\nfile=%s/sock\n\n' "$d"
    printf '[supervisord]\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\nchildlogdir=%s/logs\n\n' "$d" "$d" "$d"
    printf '[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n'
    printf '[supervisorctl]\nserverurl=unix://%s/sock\n\n' "$d"
    i=1; while [ $i -le "$2" ]; do printf '[program:p%d]\ncommand=%s 600\n\n' $i "$SLEEP"; i=$((i + 1)); done
  } >"$d/supervisord.conf"
}
sv_running() { [ "$(supervisorctl -c "$(sv_conf "$1")" status 2>/dev/null | grep -c ' RUNNING ')" -eq "$2" ]; }
# pm2_setup NAME N: an ecosystem file of N apps.
pm2_setup() {
  f="$tmp/pm2-$1.config.js"
  {
    echo "module.exports = { apps: ["
    i=1; while [ $i -le "$2" ]; do
      printf "  { name: 'p%d', script: '%s', args: '600', interpreter: 'none', autorestart: false },\n" $i "$SLEEP"
      i=$((i + 1))
    done
    echo "] };"
  } >"$f"
  echo "$f"
}
pm2_online() { [ "$(pm2 jlist 2>/dev/null | jq '[.[] | select(.pm2_env.status == "online")] | length' 2>/dev/null)" = "$1" ]; }
zurno_up() { [ "$("$ZURNO" -C "$1" ls 2>/dev/null | grep -cE '	(ready|running)$')" -eq "$2" ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

echo "zurno: $ZURNO ($("$ZURNO" --version 2>/dev/null | head -1))"
echo "tmux: $(tmux -V)"
[ -z "$have_sv" ] || echo "supervisord: $(supervisord --version)"
# `pm2 --version` would start a daemon: the version is read from the package.
[ -z "$have_pm2" ] || echo "pm2: $(jq -r .version "$(npm root -g)/pm2/package.json" 2>/dev/null || echo unknown)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
started_ms=$(now_ms)
# The time the script has taken so far, after each part.
took() { echo "  (part done at $(( ($(now_ms) - started_ms) / 1000 )) s)"; }

# --- 1. one listing of 10 ----------------------------------------------------------------------
z10=$(zurno_project 10 10 0)
"$ZURNO" -C "$z10" up >/dev/null
wait_until zurno_up "$z10" 10
zpid=$(runner_pid)
tmux -L "$tmux_sock" -f /dev/null new-session -d -s bench
i=1; while [ $i -lt 10 ]; do tmux -L "$tmux_sock" new-window -d -t bench; i=$((i + 1)); done
tpid=$(tmux -L "$tmux_sock" display-message -p '#{pid}')
set -- -n "zurno ls (10 tasks)" "$ZURNO -C $z10 ls" -n "tmux list-windows (10 windows)" "tmux -L $tmux_sock list-windows"
if [ -n "$have_sv" ]; then
  sv_setup 10 10
  sv_start 10
  wait_until sv_running 10 10
  set -- "$@" -n "supervisorctl status (10 programs)" "supervisorctl -c $(sv_conf 10) status"
fi
if [ -n "$have_pm2" ]; then
  pm2_start "$(pm2_setup 10 10)"
  wait_until pm2_online 10
  set -- "$@" -n "pm2 jlist (10 apps)" "pm2 jlist"
fi
echo
echo "1. one listing (3 hyperfine rounds of $LS_RUNS runs each, so that a change of load falls on every command)"
# supervisorctl status exits 3 when not every program runs; all do here, but its code is not the subject.
for round in 1 2 3; do
  hyperfine -N -i --warmup 2 --runs "$LS_RUNS" --style basic "$@" --export-json "$tmp/ls-$round.json" >/dev/null 2>&1
done
# Every run of every round, pooled per command: the median of each.
jq -rs '[.[].results[]] | group_by(.command) | map({c: .[0].command, t: (map(.times[]) | sort)})
  | .[] | "\(.c)\t\(.t[(.t | length) / 2 | floor] * 1000)"' "$tmp"/ls-*.json | sort -r >"$tmp/ls.tsv"
z_ls=$(grep '^zurno' "$tmp/ls.tsv" | cut -f2)
while IFS="$(printf '\t')" read -r name ms; do
  case "$name" in zurno*) printf '  %-36s %8.2f ms\n' "$name" "$ms" ;;
  *) printf '  %-36s %8.2f ms   zurno/peer %s\n' "$name" "$ms" "$(ratio "$z_ls" "$ms")" ;; esac
done <"$tmp/ls.tsv"

took

# --- 2. idle --------------------------------------------------------------------------------------
echo
echo "2. idle: CPU ticks over 10 s (1/$(getconf CLK_TCK) s), each server holding 10 idle programs"
set -- "zurno runner:$zpid" "tmux server:$tpid"
[ -z "$have_sv" ] || set -- "$@" "supervisord:$(sv_pid 10)"
[ -z "$have_pm2" ] || set -- "$@" "pm2 daemon:$(pm2_pid)"
before=
for s in "$@"; do before="$before $(ticks "${s##*:}")"; done
sleep 10
n=0
for s in "$@"; do
  n=$((n + 1))
  b=$(echo "$before" | awk -v n="$n" '{ print $n }')
  printf '  %-36s %5d ticks\n' "${s%%:*}" $(($(ticks "${s##*:}") - b))
done
zurno_stop "$z10"
[ -z "$have_sv" ] || sv_stop 10
[ -z "$have_pm2" ] || pm2_stop
tmux -L "$tmux_sock" kill-server

took

# --- 3. cold start ------------------------------------------------------------------------------
echo
echo "3. cold start of 50 services + 10 dependents, until all 60 are up ($COLD_RUNS runs each, interleaved)"
z60=$(zurno_project 60 50 10)
[ -z "$have_sv" ] || sv_setup 60 60
[ -z "$have_pm2" ] || eco60=$(pm2_setup 60 60)
: >"$tmp/cold-zurno"; : >"$tmp/cold-sv"; : >"$tmp/cold-pm2"
run=0
while [ $run -lt "$COLD_RUNS" ]; do
  run=$((run + 1))
  t0=$(now_ms); "$ZURNO" -C "$z60" up >/dev/null; wait_until zurno_up "$z60" 60; t1=$(now_ms)
  echo $((t1 - t0)) >>"$tmp/cold-zurno"
  zurno_stop "$z60"
  if [ -n "$have_sv" ]; then
    t0=$(now_ms); sv_start 60; wait_until sv_running 60 60; t1=$(now_ms)
    echo $((t1 - t0)) >>"$tmp/cold-sv"
    sv_stop 60
  fi
  if [ -n "$have_pm2" ]; then
    t0=$(now_ms); pm2_start "$eco60"; wait_until pm2_online 60; t1=$(now_ms)
    echo $((t1 - t0)) >>"$tmp/cold-pm2"
    pm2_stop
  fi
done
z_cold=$(median <"$tmp/cold-zurno")
printf '  %-36s %8s ms   (runs: %s)\n' "zurno up" "$z_cold" "$(tr '\n' ' ' <"$tmp/cold-zurno")"
if [ -n "$have_sv" ]; then
  m=$(median <"$tmp/cold-sv")
  printf '  %-36s %8s ms   zurno/peer %s   (runs: %s)\n' "supervisord" "$m" "$(ratio "$z_cold" "$m")" "$(tr '\n' ' ' <"$tmp/cold-sv")"
fi
if [ -n "$have_pm2" ]; then
  m=$(median <"$tmp/cold-pm2")
  printf '  %-36s %8s ms   zurno/peer %s   (runs: %s)\n' "pm2 start" "$m" "$(ratio "$z_cold" "$m")" "$(tr '\n' ' ' <"$tmp/cold-pm2")"
fi

took

# --- 4. attach stream ---------------------------------------------------------------------------
echo
bench_attach="$(dirname "$ZURNO")/bench_attach"
if [ -x "$bench_attach" ]; then
  echo "4. attach stream: 32 MiB of output to a 100x30 terminal (3 runs of bench_attach)"
  : >"$tmp/att-zurno"; : >"$tmp/att-tmux"
  for _ in 1 2 3; do
    "$bench_attach" 32 >"$tmp/att.out" 2>&1 || true
    sed -n 's/^zurno run: terminal .* \([0-9.]*\) s .*/\1/p' "$tmp/att.out" >>"$tmp/att-zurno"
    sed -n 's/^tmux attach: terminal .* \([0-9.]*\) s .*/\1/p' "$tmp/att.out" >>"$tmp/att-tmux"
  done
  za=$(median <"$tmp/att-zurno"); ta=$(median <"$tmp/att-tmux")
  printf '  %-36s %8s s   (runs: %s)\n' "zurno run, attached" "$za" "$(tr '\n' ' ' <"$tmp/att-zurno")"
  printf '  %-36s %8s s   zurno/peer %s   (runs: %s)\n' "tmux, attached" "$ta" "$(ratio "$za" "$ta")" "$(tr '\n' ' ' <"$tmp/att-tmux")"
else
  echo "4. attach stream: no bench_attach beside $ZURNO, skipped"
fi

took

# --- 5. memory of 100 tasks x 10,000 lines ------------------------------------------------------
echo
echo "5. memory: 100 tasks x 10,000 lines of history"
print_lines="seq -f 'line %g of the output of a task that keeps its history' 1 10000"
zm="$tmp/z-mem"
mkdir -p "$zm"
{
  echo "defaults: {autostart: true, scrollback_len: 10000}"
  echo "tasks:"
  i=1; while [ $i -le 100 ]; do printf '  t%d:\n    cmd: [sh, -c, "%s"]\n' $i "$print_lines"; i=$((i + 1)); done
} >"$zm/zurno.yaml"
"$ZURNO" -C "$zm" up >/dev/null
zpid=$(runner_pid)
zurno_done() { [ "$("$ZURNO" -C "$zm" ls 2>/dev/null | grep -cE '	(done|exited.*)$')" -eq 100 ]; }
wait_until zurno_done
tm="$tmux_sock-mem"
tmux -L "$tm" -f /dev/null new-session -d -s mem -x 80 -y 24 \; set -g history-limit 10000 \; set -g remain-on-exit on
i=1; while [ $i -le 100 ]; do tmux -L "$tm" new-window -d -t mem "$print_lines"; i=$((i + 1)); done
tpid=$(tmux -L "$tm" display-message -p '#{pid}')
tmux_done() { [ "$(tmux -L "$tm" list-panes -s -t mem -F '#{pane_dead}' | grep -c 1)" -eq 100 ]; }
wait_until tmux_done
zr=$(rss_kb "$zpid"); tr_=$(rss_kb "$tpid")
printf '  %-36s %8d kB\n' "zurno runner RSS" "$zr"
printf '  %-36s %8d kB   zurno/peer %s\n' "tmux server RSS" "$tr_" "$(ratio "$zr" "$tr_")"
zurno_stop "$zm"
tmux -L "$tm" kill-server
took
