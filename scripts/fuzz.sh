#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into ./build-fuzz and runs each for the given number
# of seconds (default 60), starting from its seeds: the streams of the terminal tests for
# fuzz_term (the tests write them when ZURNO_TERM_SEEDS is set), fuzz/seeds/<name> for the
# others. Corpora grow in build-fuzz/corpus/<name>, crashes land in build-fuzz/artifacts/, and
# the executions per second, runs and coverage of each target are printed at the end.
#   scripts/fuzz.sh [seconds] [fuzz_<name>...] [-libFuzzer_option=value...]
# Names choose the targets to build and run (all when none is named); options go to libFuzzer
# after the script's own (-max_len, -max_total_time), so that they override them
# (e.g. -max_len=65536 -len_control=0).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
chosen=()
options=()
for arg in "$@"; do
  case "$arg" in
    -*) options+=("$arg") ;;
    *) chosen+=("$arg") ;;
  esac
done
jobs="${FUZZ_BUILD_JOBS:-2}"
bash "$root/scripts/setup.sh"
if ! command -v clang++-19 >/dev/null || ! dpkg-query -W libclang-rt-19-dev >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-19 libclang-rt-19-dev
fi
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DZURNO_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Named targets build alone (an instrumented build of everything takes long).
cmake --build "$root/build-fuzz" -j "$jobs" ${chosen[@]+--target "${chosen[@]}"}

out="$root/build-fuzz"
mkdir -p "$out/artifacts" "$out/corpus"

targets=()
if [ ${#chosen[@]} -eq 0 ]; then
  for target in "$out"/fuzz_*; do
    [ -x "$target" ] && targets+=("$(basename "$target")")
  done
else
  for name in "${chosen[@]}"; do
    [ -x "$out/$name" ] || { echo "no fuzz target $name in $out" >&2; exit 2; }
    targets+=("$name")
  done
fi

# Terminal seeds: the byte streams the terminal tests feed, in fuzz_term's input form.
if [[ " ${targets[*]} " == *" fuzz_term "* ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j "$jobs" --target test_term
  rm -rf "$out/seeds-term" && mkdir -p "$out/seeds-term"
  ZURNO_TERM_SEEDS="$out/seeds-term" "$root/build/test_term" >/dev/null
fi

# Inputs longer than the seeds reach deep states; a few KiB keep each run fast.
max_len() {
  case "$1" in
    fuzz_term | fuzz_term_input) echo 8192 ;;
    fuzz_snapshot) echo 16384 ;;  # a document with one task's screen is some 10 KiB
    *) echo 4096 ;;
  esac
}
seeds() {
  case "$1" in
    fuzz_term) echo "$out/seeds-term" ;;
    *) [ -d "$root/fuzz/seeds/${1#fuzz_}" ] && echo "$root/fuzz/seeds/${1#fuzz_}" ;;
  esac
  return 0
}

summary=()
for name in "${targets[@]}"; do
  target="$out/$name"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name"
  log="$out/$name.log"
  status=0
  # shellcheck disable=SC2046
  "$target" "$corpus" $(seeds "$name") -max_len="$(max_len "$name")" -max_total_time="$seconds" \
    -artifact_prefix="$out/artifacts/$name-" -print_final_stats=1 ${options[@]+"${options[@]}"} >"$log" 2>&1 || status=$?
  tail -n 4 "$log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  time="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)"
  summary+=("$name: ${time:-?} execs/s, ${execs:-?} runs, ${coverage:-cov: ?}, $(ls "$corpus" | wc -l) corpus entries, exit $status")
  [ "$status" -eq 0 ] || failed=1
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "${failed:-0}"
