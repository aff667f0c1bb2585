# Sourced by the benchmarks that compare builds in interleaved rounds: in each round every build
# runs once, the one that goes first turning with the round, so that a machine whose load changes
# weighs on all builds alike. Each build (or each run) has environment directories of its own
# under the private $tmp. Figures are recorded per round and `summary` prints each build's
# min/median/max and its ratio to the first build's.
#
#   add_build PATH          the next build: $nbuilds counts them; `bin I` and `name I` give its
#                           executable and a label (the directory above its build/ directory)
#   builds_in_round R       the builds' indices in round R's order
#   use_env KEY             exports HOME and XDG_* of the environment KEY (made when new)
#   drop_env KEY            ends the runners of KEY and their children; removes its directories
#   cpu_ticks PID           "user system" CPU of a process in clock ticks (a zombie keeps them)
#   record FIGURE I R V     value V of FIGURE for build I in round R
#   summary FIGURE TITLE    the table of FIGURE
# The EXIT trap ends every environment's runners and children and removes $tmp.

. "$(dirname "$0")/private_env.sh"

tick=$(getconf CLK_TCK)
nbuilds=0
: >"$tmp/figures"

add_build() {
  [ -x "$1" ] || { echo "no executable at $1" >&2; exit 1; }
  nbuilds=$((nbuilds + 1))
  path=$(realpath "$1")
  dir=$(dirname "$path")
  [ "$(basename "$dir")" = build ] && dir=$(dirname "$dir")
  eval "bin_$nbuilds=\$path name_$nbuilds=\$(basename \"\$dir\")"
}
bin() { eval "echo \"\$bin_$1\""; }
name() { eval "echo \"\$name_$1\""; }

builds_in_round() {
  i=0
  while [ $i -lt "$nbuilds" ]; do
    echo $(((i + $1) % nbuilds + 1))
    i=$((i + 1))
  done
}

use_env() {
  e="$tmp/env/$1"
  export HOME="$e/home" XDG_RUNTIME_DIR="$e/run" XDG_CONFIG_HOME="$e/config" XDG_DATA_HOME="$e/data"
  if [ ! -d "$e" ]; then
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
  fi
}

# The runners' descendants are listed before the runners go: a killed runner's children would be
# reparented out of reach.
descendants() {
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# A runner that has not ended 10 s after SIGTERM is killed.
end_runners() {
  pids=$(runner_pid)
  [ -n "$pids" ] || return 0
  kids=$(for pid in $pids; do descendants "$pid"; done)
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in $pids $kids; do kill -9 "$pid" 2>/dev/null || true; done
}

drop_env() {
  use_env "$1"
  end_runners
  rm -rf "$tmp/env/$1"
}

leave_interleaved() {
  for e in "$tmp"/env/*; do
    [ -d "$e" ] && drop_env "$(basename "$e")"
  done
  leave_private_env
}
trap leave_interleaved EXIT
trap 'exit 130' INT TERM

cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat" 2>/dev/null || true; }

record() { echo "$1 $2 $3 $4" >>"$tmp/figures"; }

# Per build: min, median, max and mean over its rounds; then, beside the first build, the ratio of
# the medians, of the means (steadier for figures counted in whole clock ticks) and the
# min/median/max of the ratios within each round.
summary() {
  echo "$2"
  printf '  %-16s %10s %10s %10s %10s   %s\n' build min median max mean "to $(name 1): median mean (per round min/median/max)"
  i=1
  while [ $i -le "$nbuilds" ]; do
    awk -v fig="$1" -v b=$i -v label="$(name $i)" '
      function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
      function sort(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      }
      $1 == fig && $2 == 1 { base[$3] = $4 }
      $1 == fig && $2 == b { mine[$3] = $4 }
      END {
        n = 0; m = 0; sum = 0
        for (r in mine) { v[++n] = mine[r]; sum += mine[r]; if ((r in base) && base[r] > 0) q[++m] = mine[r] / base[r] }
        for (r in base) { w[++k] = base[r]; bsum += base[r] }
        if (n == 0) { printf "  %-16s (no figures)\n", label; exit }
        sort(v, n); sort(q, m); sort(w, k)
        line = sprintf("  %-16s %10.4g %10.4g %10.4g %10.4g", label, v[1], median(v, n), v[n], sum / n)
        if (b > 1 && k > 0 && median(w, k) > 0 && bsum > 0)
          line = line sprintf("   %.2f %.2f", median(v, n) / median(w, k), (sum / n) / (bsum / k))
        if (b > 1 && m > 0)
          line = line sprintf(" (%.2f/%.2f/%.2f)", q[1], median(q, m), q[m])
        print line
      }' "$tmp/figures"
    i=$((i + 1))
  done
}
