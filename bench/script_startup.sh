#!/bin/sh
# The script engine's cost: `zurno s.mjs` with an empty `main` beside `zurno --version` and
# `node -e 0` (start-up to `main`), then a CPU-bound script (fib(27)) on zurno beside the same
# code on node, each pair in one hyperfine run.
# Usage: bench/script_startup.sh [path/to/zurno]   (default: build/zurno)
set -eu
ZURNO=${1:-build/zurno}
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
ZURNO=$(cd "$(dirname "$ZURNO")" && pwd)/$(basename "$ZURNO")
command -v node >/dev/null || { echo "node is needed for the comparison" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A private environment outside every project: no runner is looked at or touched.
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
cd "$tmp"

echo 'export async function main() {}' > empty.mjs
cat > fib.mjs <<'JS'
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }
const log = typeof std === 'object' ? std.log : console.error;
log(fib(27));
JS
[ "$("$ZURNO" fib.mjs 2>&1)" = 196418 ] || { echo "fib.mjs did not print 196418 on zurno" >&2; exit 1; }

hyperfine -N --warmup 20 --runs 300 \
  -n "zurno --version" "$ZURNO --version" \
  -n "zurno empty.mjs" "$ZURNO empty.mjs" \
  -n "node -e 0" "node -e 0" \
  --export-markdown "$tmp/startup.md" -i
cat "$tmp/startup.md"

hyperfine -N --warmup 2 --runs 10 \
  -n "zurno fib.mjs (fib 27)" "$ZURNO fib.mjs" \
  -n "node fib.mjs (fib 27)" "node fib.mjs" \
  --export-markdown "$tmp/fib.md" -i
cat "$tmp/fib.md"
