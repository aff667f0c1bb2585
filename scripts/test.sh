#!/usr/bin/env bash
# Sets up, builds everything (benchmarks included) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
