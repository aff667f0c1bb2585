#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into ./build-fuzz and runs each for the given number
# of seconds (default 60). Crashes land in build-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
bash "$root/scripts/setup.sh"
if ! command -v clang++-19 >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-19 libclang-rt-19-dev
fi
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DZURNO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-fuzz"
mkdir -p "$root/build-fuzz/artifacts"
for target in "$root"/build-fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  echo "== $(basename "$target")"
  "$target" -max_total_time="$seconds" -artifact_prefix="$root/build-fuzz/artifacts/" -print_final_stats=1 2>&1 | tail -n 3
done
