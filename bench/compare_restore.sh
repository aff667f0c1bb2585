#!/bin/sh
# The `up` that restores the tasks a `zurno down` saved, builds compared in interleaved rounds. Each
# run has environment directories of its own and a project of N tasks that never ran (so the
# restore brings them back idle and starts nothing, and no child process is the subject): the first
# `up` (from the project file alone) is timed, then `down` saves the tasks, then the `up` that
# restores them is timed. The runner's CPU (user, system) once each `up` has answered is read from
# /proc, and the restore is also given as a multiple of the first `up` of the same run.
# Usage: bench/compare_restore.sh [-r ROUNDS (default 5)] [-n "SIZES" (default 10000)] ZURNO...
#   e.g. bench/compare_restore.sh -r 3 -n 100000 old/build/zurno build/zurno
set -eu
ROUNDS=5
SIZES=10000
while getopts r:n: opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    n) SIZES=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r ROUNDS] [-n \"SIZES\"] ZURNO..." >&2; exit 2; }

. "$(dirname "$0")/interleave.sh"
for b in "$@"; do add_build "$b"; done

now_ns() { date +%s%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# project N: the file of a project of N tasks, a hundred to a group; prints its path.
project() {
  file="$tmp/zurno-$1.yaml"
  [ -f "$file" ] || awk -v n="$1" 'BEGIN { print "tasks:"; for (i = 0; i < n; i++) printf "  g%d/t%d: {cmd: [sh, -c, \"echo ran\"]}\n", int(i / 100), i }' >"$file"
  echo "$file"
}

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

# timed_up BIN DIR: runs `up`, prints "seconds pid user_ticks system_ticks".
timed_up() {
  start=$(now_ns)
  "$1" -C "$2" up >/dev/null
  end=$(now_ns)
  pid=$(wait_runner)
  echo "$(((end - start) / 1000)) $pid $(cpu_ticks "$pid")" | awk '{ printf "%.6f %d %d %d\n", $1 / 1e6, $2, $3, $4 }'
}

# run I N R: build I's first up, down and restore of N tasks in round R.
run() {
  bin=$(bin "$1") key="r$3-b$1-n$2"
  use_env "$key"
  dir="$tmp/env/$key/project"
  mkdir -p "$dir"
  cp "$(project "$2")" "$dir/zurno.yaml"
  set -- "$1" "$2" "$3" $(timed_up "$bin" "$dir")
  [ $# -eq 7 ] || exit 1
  first=$4
  record "first_up_s_$2" "$1" "$3" "$4"
  record "first_cpu_s_$2" "$1" "$3" "$(echo "$6 $7" | awk -v t="$tick" '{ print ($1 + $2) / t }')"
  "$bin" -C "$dir" down >/dev/null
  ls "$XDG_DATA_HOME"/zurno/saved/*.json >/dev/null 2>&1 || { echo "$(name "$1"): down saved nothing" >&2; exit 1; }
  while kill -0 "$5" 2>/dev/null; do sleep 0.05; done
  set -- "$1" "$2" "$3" $(timed_up "$bin" "$dir")
  [ $# -eq 7 ] || exit 1
  [ "$("$bin" -C "$dir" ls | wc -l)" -eq "$2" ] || { echo "$(name "$1"): the restore did not bring back $2 tasks" >&2; exit 1; }
  record "restore_up_s_$2" "$1" "$3" "$4"
  record "restore_over_first_$2" "$1" "$3" "$(echo "$4 $first" | awk '{ print $1 / $2 }')"
  record "restore_user_s_$2" "$1" "$3" "$(echo "$6" | awk -v t="$tick" '{ print $1 / t }')"
  record "restore_sys_s_$2" "$1" "$3" "$(echo "$7" | awk -v t="$tick" '{ print $1 / t }')"
  record "restore_cpu_s_$2" "$1" "$3" "$(echo "$6 $7" | awk -v t="$tick" '{ print ($1 + $2) / t }')"
  # The restored runner has no child: it is killed rather than saving its tasks again.
  kill -9 "$5"
  while kill -0 "$5" 2>/dev/null; do sleep 0.05; done
  drop_env "$key"
}

echo "load before: $(load)"
for n in $SIZES; do
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    for b in $(builds_in_round $r); do run "$b" "$n" $r; done
    r=$((r + 1))
  done
  echo
  echo "$n tasks that never ran, $ROUNDS rounds:"
  summary "first_up_s_$n" "first up (from the project file), s"
  summary "first_cpu_s_$n" "  runner CPU once the first up answered, s"
  summary "restore_up_s_$n" "up that restores the saved tasks, s"
  summary "restore_cpu_s_$n" "  runner CPU once it answered, s"
  summary "restore_user_s_$n" "    of it user, s"
  summary "restore_sys_s_$n" "    of it system, s"
  summary "restore_over_first_$n" "restore / first up (within a run)"
done
echo "load after: $(load)"
