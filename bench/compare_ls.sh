#!/bin/sh
# `zurno ls` against runners of idle tasks, builds compared in interleaved rounds: each build has a
# runner (in environment directories of its own) per size, and in each round every build's `ls`
# is run RUNS times by hyperfine (its median is the round's latency), while the runner's CPU ticks
# before and after, over the warmup and the runs, give the runner's CPU per `ls`.
# Usage: bench/compare_ls.sh [-r ROUNDS (default 5)] [-n "SIZES" (default "10 1000")] [-k RUNS (default 200)] ZURNO...
set -eu
ROUNDS=5
SIZES="10 1000"
RUNS=200
WARMUP=20
while getopts r:n:k: opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    n) SIZES=$OPTARG ;;
    k) RUNS=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r ROUNDS] [-n \"SIZES\"] [-k RUNS] ZURNO..." >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

. "$(dirname "$0")/interleave.sh"
for b in "$@"; do add_build "$b"; done

load() { cut -d' ' -f1-3 /proc/loadavg; }

# A runner of build I with N idle tasks, in environment bI-nN; its project is $tmp/env/bI-nN/project.
for n in $SIZES; do
  b=1
  while [ $b -le "$nbuilds" ]; do
    use_env "b$b-n$n"
    dir="$tmp/env/b$b-n$n/project"
    mkdir -p "$dir"
    awk -v n="$n" 'BEGIN { print "tasks:"; for (i = 0; i < n; i++) printf "  t%d: {cmd: [sleep, \"600\"]}\n", i }' >"$dir/zurno.yaml"
    "$(bin $b)" -C "$dir" up >/dev/null
    [ "$("$(bin $b)" -C "$dir" ls | wc -l)" -eq "$n" ] || { echo "$(name $b): the runner does not list $n tasks" >&2; exit 1; }
    b=$((b + 1))
  done
done

echo "load before: $(load)"
r=0
while [ $r -lt "$ROUNDS" ]; do
  for n in $SIZES; do
    for b in $(builds_in_round $r); do
      use_env "b$b-n$n"
      pid=$(runner_pid)
      before=$(cpu_ticks "$pid")
      hyperfine -N --style none --warmup $WARMUP --runs "$RUNS" --export-json "$tmp/ls.json" \
        "$(bin $b) -C $tmp/env/b$b-n$n/project ls" >/dev/null 2>&1
      after=$(cpu_ticks "$pid")
      record "ls_ms_$n" "$b" $r "$(jq '.results[0].median * 1000' "$tmp/ls.json")"
      record "ls_cpu_ms_$n" "$b" $r "$(echo "$before $after" | awk -v t="$tick" -v k=$((WARMUP + RUNS)) \
        '{ print ($3 + $4 - $1 - $2) * 1000 / t / k }')"
    done
  done
  r=$((r + 1))
done
echo "load after: $(load)"

for n in $SIZES; do
  echo
  echo "$n idle tasks, $ROUNDS rounds of $RUNS runs:"
  summary "ls_ms_$n" "zurno ls, median of a round's runs, ms"
  summary "ls_cpu_ms_$n" "runner CPU per ls, ms"
done
