#!/bin/sh
# The cost of the wrapped array built-ins inside a script: 1,000,000 pushes onto one array, and
# 100,000 `with` and `toReversed` calls on a five-element array, each timed by the script itself.
# Two builds run in alternation, round after round, so that both see the same machine load; each
# prints min/median/max in ms and the new build's median over the old's.
# Usage: bench/script_guards.sh OLD_ZURNO NEW_ZURNO [rounds]   (default 15 rounds)
set -eu
[ $# -ge 2 ] || { echo "usage: $0 OLD_ZURNO NEW_ZURNO [rounds]" >&2; exit 1; }
abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
OLD=$(abs "$1")
NEW=$(abs "$2")
ROUNDS=${3:-15}
for z in "$OLD" "$NEW"; do [ -x "$z" ] || { echo "no executable at $z" >&2; exit 1; }; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A private environment outside every project: no runner is looked at or touched.
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
cd "$tmp"

# Each workload prints its time in ms, after a warm-up pass of a tenth of it.
workload() {
  cat > "$1.mjs" <<JS
const log = typeof std === 'object' ? std.log : console.log;
const now = typeof performance === 'object' ? () => performance.now() : () => Date.now();
const s = [1, 2, 3, 4, 5];
let keep = 0;
function run(n) { $2 }
run(${3}/10);
const t = now();
run(${3});
const ms = now() - t;
if (keep < 0) log('unreachable');
log(ms.toFixed(2));
JS
}
workload push 'const a = []; for (let i = 0; i < n; i++) a.push(i); keep += a.length;' 1000000
workload with 'for (let i = 0; i < n; i++) keep += s.with(i % 5, i).length;' 100000
workload toReversed 'for (let i = 0; i < n; i++) keep += s.toReversed().length;' 100000

for w in push with toReversed; do
  for z in "$OLD" "$NEW"; do
    out=$("$z" "$w.mjs" 2>&1)
    case "$out" in *[!0-9.]* | '') echo "$z $w.mjs printed: $out" >&2; exit 1 ;; esac
  done
done

i=0
while [ "$i" -lt "$ROUNDS" ]; do
  for w in push with toReversed; do
    # Alternate which build goes first.
    if [ $((i % 2)) -eq 0 ]; then order="old new"; else order="new old"; fi
    for b in $order; do
      if [ "$b" = old ]; then z=$OLD; else z=$NEW; fi
      "$z" "$w.mjs" >> "$w.$b" 2>&1
    done
  done
  i=$((i + 1))
done

stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f %.2f", v[1], m, v[NR] }'; }
printf '%-11s %-26s %-26s %s\n' workload 'old min/median/max ms' 'new min/median/max ms' 'new/old median'
for w in push with toReversed; do
  set -- $(stats "$w.old") $(stats "$w.new")
  ratio=$(awk -v a="$2" -v b="$5" 'BEGIN { printf "%.3f", b / a }')
  printf '%-11s %-26s %-26s %s\n' "$w" "$1/$2/$3" "$4/$5/$6" "$ratio"
done
