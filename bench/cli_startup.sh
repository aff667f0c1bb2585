#!/bin/sh
# Time from exec to exit of the command line: `zurno --version`, and a long `spawn` line that is
# parsed and refused before any runner is contacted (a malformed `--env` at the end), each beside
# `true` in the same hyperfine run.
# Usage: bench/cli_startup.sh [path/to/zurno]   (default: build/zurno)
set -eu
ZURNO=${1:-build/zurno}
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A private environment: nothing of the user's runners is touched.
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"

long="spawn services/web/frontend --cwd /srv/app"
i=0
while [ $i -lt 20 ]; do
  long="$long --env VAR_$i=value_$i --tag tag$i --dep db$i"
  i=$((i + 1))
done
long="$long --env BROKEN -- node server.js --port 8080 --host 0.0.0.0"
# The parse must succeed and the command must fail on the malformed --env, not on a usage error.
out=$("$ZURNO" $long 2>&1 || true)
[ "$out" = "Error: --env expects KEY=VALUE, got \`BROKEN\`" ] || { echo "unexpected: $out" >&2; exit 1; }

hyperfine -N --warmup 50 --runs 1000 \
  -n true "true" \
  -n "zurno --version" "$ZURNO --version" \
  -n "zurno spawn (long line)" "$ZURNO $long" \
  --export-markdown "$tmp/cli_startup.md" -i
cat "$tmp/cli_startup.md"
