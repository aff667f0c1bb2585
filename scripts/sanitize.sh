#!/usr/bin/env bash
# Memory and thread safety: builds the ASan + UBSan tree (./build-asan) and the TSan tree
# (./build-tsan), runs the whole suite in each (the black-box tests run that tree's sanitized
# `zurno`, runners included), and runs clang-tidy's coroutine-reference check over src/.
# Every sanitizer report goes to a file under <tree>/sanitizer-reports/ (a detached runner has
# /dev/null for its streams, so only a file keeps what it reports). Exits non-zero on any report,
# failed test or unreviewed reference parameter of a coroutine.
#
#   bash scripts/sanitize.sh [address] [thread] [tidy]    (default: all three)
#
# SANITIZE_BUILD_JOBS (default 3) and SANITIZE_TEST_JOBS (default 4) bound the parallelism; the
# trees are built once and then rebuilt incrementally. Too slow for a 2-core CI: run by hand.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_jobs="${SANITIZE_BUILD_JOBS:-3}"
test_jobs="${SANITIZE_TEST_JOBS:-4}"
steps=("$@")
((${#steps[@]})) || steps=(address thread tidy)

bash "$root/scripts/setup.sh"
if ! command -v run-clang-tidy-19 >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-tidy-19
fi

summary=()
failed=0

# A report's first line, whichever sanitizer wrote it.
report_pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'

configure() {  # <dir> <sanitizer>
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZURNO_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$build_jobs"
}

run_suite() {  # <sanitizer> <dir>
  local kind="$1" dir="$2"
  configure "$dir" "$kind"
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  (
    # Each process writes <prefix>.<pid>; the runners and the tests' helper children inherit these.
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=0"
    export UBSAN_OPTIONS="log_path=$reports/asan:print_stacktrace=1"
    export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
    cd "$dir"
    ctest -j "$test_jobs" --output-on-failure --no-tests=error >"$dir/ctest.log" 2>&1
  ) || status=$?
  local count files
  count="$(cat "$reports"/* 2>/dev/null | grep -cE "$report_pattern" || true)"
  # grep finds nothing in a clean run: its status must not end the script (pipefail).
  files="$({ grep -lE "$report_pattern" "$reports"/* 2>/dev/null || true; } | wc -l)"
  local result
  result="$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" || echo 'no ctest summary')"
  summary+=("$kind: $result; $count report(s) in $files process(es) (see $reports)")
  grep -hE "$report_pattern" "$reports"/* 2>/dev/null | sed -E 's/^==[0-9]+==//' | sort | uniq -c | sort -rn | head -20 || true
  if ((status != 0 || count != 0)); then
    failed=1
    grep -A200 'The following tests FAILED' "$dir/ctest.log" || true
  fi
}

# Coroutines taking references are safe only while every caller keeps the referent alive across
# every suspension: each one is reviewed and listed in scripts/coroutine-references.txt (file and
# parameter); a new one fails until it takes its argument by value or is reviewed.
run_tidy() {
  local dir="$root/build-asan"
  [ -f "$dir/compile_commands.json" ] || cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZURNO_SANITIZE=address >/dev/null
  local log="$dir/clang-tidy.log"
  # Only a file with a coroutine keyword (or CO_TRY, which hides one) can define a coroutine.
  local files
  mapfile -t files < <(grep -lE 'co_await|co_return|co_yield|CO_TRY' -r "$root/src" --include='*.cpp' | sort)
  run-clang-tidy-19 -p "$dir" -j "$build_jobs" -quiet -header-filter="$root/src/.*" \
    -checks='-*,cppcoreguidelines-avoid-reference-coroutine-parameters' "${files[@]}" >"$log" 2>&1 || true
  if grep -q 'Error while processing' "$log"; then
    grep -B5 'Error while processing' "$log" | head -40
    summary+=("tidy: clang-tidy could not read every file (see $log)")
    failed=1
    return
  fi
  # file<TAB>parameter, as the source spells it
  local found="$dir/coroutine-references.found"
  grep -oE "^$root/[^:]+:[0-9]+:[0-9]+: warning: coroutine parameters should not be references" "$log" |
    sort -u | while IFS=: read -r file line col _; do
      printf '%s\t%s\n' "${file#"$root"/}" "$(sed -n "${line}p" "$file" | cut -c"$col"- | sed -E 's/[,)].*//')"
    done | sort -u >"$found"
  local unreviewed
  unreviewed="$(comm -23 "$found" <(grep -v '^#' "$root/scripts/coroutine-references.txt" | sort -u))"
  local total
  total="$(wc -l <"$found")"
  if [ -n "$unreviewed" ]; then
    echo "== coroutine reference parameters not reviewed:"
    echo "$unreviewed"
    summary+=("tidy: $(echo "$unreviewed" | wc -l) of $total coroutine reference parameter(s) not reviewed")
    failed=1
  else
    summary+=("tidy: $total coroutine reference parameter(s), each reviewed")
  fi
}

for step in "${steps[@]}"; do
  echo "== $step"
  case "$step" in
    address) run_suite address "$root/build-asan" ;;
    thread) run_suite thread "$root/build-tsan" ;;
    tidy) run_tidy ;;
    *)
      echo "unknown step: $step (address, thread or tidy)" >&2
      exit 2
      ;;
  esac
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
