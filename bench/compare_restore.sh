#!/bin/sh
# The `up` that restores the tasks a `zurno down` saved, builds compared in interleaved rounds. Each
# build has environment directories of its own and a project of N tasks, a hundred to a group; once
# per build the tasks print LINES lines each and end (LINES 0: they never run), are stopped so
# that they hold no start for `up` to use, `down` saves them and the saved files are kept aside. Then in each round, per build: the first `up` (no saved
# tasks, from the project file alone) and the `up` that restores the kept saved tasks (idle: none
# was running, so none starts and no child process is the subject) are timed, with the runner's
# CPU (user, system) once each `up` has answered, read from /proc; the restore is also given as a
# multiple of the same round's first `up`. Each runner is then killed (it has no child): a down
# would write the saved tasks again.
# Usage: bench/compare_restore.sh [-r ROUNDS (default 5)] [-n "SIZES" (default 10000)] [-l LINES (default 0)] ZURNO...
#   e.g. bench/compare_restore.sh -r 3 -n 100000 old/build/zurno build/zurno
set -eu
ROUNDS=5
SIZES=10000
LINES=0
while getopts r:n:l: opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    n) SIZES=$OPTARG ;;
    l) LINES=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r ROUNDS] [-n \"SIZES\"] [-l LINES] ZURNO..." >&2; exit 2; }

. "$(dirname "$0")/interleave.sh"
for b in "$@"; do add_build "$b"; done

now_ns() { date +%s%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The runner's record may trail `up` by a moment.
wait_runner() {
  for _ in $(seq 300); do
    pid=$(runner_pid)
    [ -n "$pid" ] && [ "$(echo "$pid" | wc -l)" -eq 1 ] && { echo "$pid"; return; }
    sleep 0.05
  done
  echo "no runner record after up" >&2
  exit 1
}

# Kills the runner (and a child, should one have started) and cleans its stale record.
kill_runner() {
  pid=$(runner_pid)
  kill -9 $pid $(descendants "$pid") 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  "$1" runner clean >/dev/null
}

# prepare I N: build I's project of N tasks, and its saved tasks kept aside.
prepare() {
  bin=$(bin "$1") key="b$1-n$2"
  use_env "$key"
  dir="$tmp/env/$key/project"
  mkdir -p "$dir"
  awk -v n="$2" -v l="$LINES" 'BEGIN {
    print "tasks:"
    for (i = 0; i < n; i++)
      printf "  g%d/t%d: {cmd: [seq, -f, \"%%g of %d: the quick brown fox jumps over the lazy dog, again and again\", \"%d\"]}\n", int(i / 100), i, l, l
  }' >"$dir/zurno.yaml"
  "$bin" -C "$dir" up >/dev/null
  # A hundred at a time, so that the machine's process limit is not the subject.
  g=0
  while [ "$LINES" -gt 0 ] && [ $((g * 100)) -lt "$2" ]; do
    "$bin" -C "$dir" start "g$g/**" >/dev/null
    while "$bin" -C "$dir" ls "g$g/**" | grep -qE 'running|starting|idle'; do sleep 0.1; done
    g=$((g + 1))
  done
  # A task that ended still holds its start, which `up` would use to start it again.
  [ "$LINES" -eq 0 ] || "$bin" -C "$dir" stop '**' >/dev/null
  pid=$(runner_pid)
  "$bin" -C "$dir" down >/dev/null
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  [ -n "$(ls "$XDG_DATA_HOME/zurno/saved")" ] || { echo "$(name "$1"): down saved nothing" >&2; exit 1; }
  mv "$XDG_DATA_HOME/zurno/saved" "$tmp/env/$key/saved"
}

# timed_up I N R FIGURE: build I's `up` of N tasks in round R; records FIGURE and the runner's CPU.
timed_up() {
  bin=$(bin "$1")
  dir="$tmp/env/b$1-n$2/project"
  start=$(now_ns)
  "$bin" -C "$dir" up >/dev/null
  end=$(now_ns)
  pid=$(wait_runner)
  cpu=$(cpu_ticks "$pid")
  record "$4_s_$2" "$1" "$3" "$(echo $((end - start)) | awk '{ print $1 / 1e9 }')"
  record "$4_user_s_$2" "$1" "$3" "$(echo "$cpu" | awk -v t="$tick" '{ print $1 / t }')"
  record "$4_sys_s_$2" "$1" "$3" "$(echo "$cpu" | awk -v t="$tick" '{ print $2 / t }')"
  record "$4_cpu_s_$2" "$1" "$3" "$(echo "$cpu" | awk -v t="$tick" '{ print ($1 + $2) / t }')"
  if [ "$4" = restore ]; then
    [ "$("$bin" -C "$dir" ls | wc -l)" -eq "$2" ] || { echo "$(name "$1"): the restore did not bring back $2 tasks" >&2; exit 1; }
    ! "$bin" -C "$dir" ls | grep -qE 'running|starting' || { echo "$(name "$1"): the restore started tasks" >&2; exit 1; }
  fi
  kill_runner "$bin"
  echo "$end $start"
}

# run I N R: build I's first up and restore of N tasks in round R.
run() {
  use_env "b$1-n$2"
  saved="$XDG_DATA_HOME/zurno/saved"
  rm -rf "$saved"
  first=$(timed_up "$1" "$2" "$3" first)
  cp -r "$tmp/env/b$1-n$2/saved" "$saved"
  restore=$(timed_up "$1" "$2" "$3" restore)
  record "restore_over_first_$2" "$1" "$3" "$(echo "$restore $first" | awk '{ print ($1 - $2) / ($3 - $4) }')"
}

echo "load before: $(load)"
for n in $SIZES; do
  b=1
  while [ $b -le "$nbuilds" ]; do prepare $b "$n"; b=$((b + 1)); done
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    for b in $(builds_in_round $r); do run "$b" "$n" $r; done
    r=$((r + 1))
  done
  b=1
  while [ $b -le "$nbuilds" ]; do drop_env "b$b-n$n"; b=$((b + 1)); done
  echo
  echo "$n tasks (that printed $LINES lines each), $ROUNDS rounds:"
  summary "first_s_$n" "first up (from the project file), s"
  summary "first_cpu_s_$n" "  runner CPU once it answered, s"
  summary "restore_s_$n" "up that restores the saved tasks, s"
  summary "restore_cpu_s_$n" "  runner CPU once it answered, s"
  summary "restore_user_s_$n" "    of it user, s"
  summary "restore_sys_s_$n" "    of it system, s"
  summary "restore_over_first_$n" "restore / first up (within a round)"
done
echo "load after: $(load)"
