#!/bin/sh
# What `zurno help` costs: the whole embedded manual is compiled on every run. `zurno help ls`
# piped to /dev/null (compile, look up, render markdown) beside `zurno --version` (start and
# exit only) in one hyperfine run, then the index and the whole manual as JSON.
# Usage: bench/help_latency.sh [path/to/zurno]   (default: build/zurno)
set -eu
ZURNO=$(realpath "${1:-build/zurno}")
[ -x "$ZURNO" ] || { echo "no executable at $ZURNO (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hyperfine -N --warmup 50 --runs 500 \
  -n "zurno --version" "$ZURNO --version" \
  -n "zurno help ls > /dev/null" "$ZURNO help ls" \
  -n "zurno help > /dev/null (index)" "$ZURNO help" \
  -n "zurno help --json > /dev/null (whole manual)" "$ZURNO help --json" \
  --output=null --export-markdown "$tmp/help.md" --export-json "$tmp/help.json"
cat "$tmp/help.md"
echo
echo "medians:"
jq -r '.results[] | "  \(.command): \(.median * 1000 * 100 | round / 100) ms"' "$tmp/help.json"
echo "manual size: $(cat "$(dirname "$0")"/../docs/index.yaml "$(dirname "$0")"/../docs/*.md "$(dirname "$0")"/../docs/*/*.md "$(dirname "$0")"/../docs/*/*/*.md | wc -c) bytes"
