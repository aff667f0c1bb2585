#!/usr/bin/env bash
# Sets up, builds and runs zurno with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" --target zurno >&2
exec "$root/build/zurno" "$@"
