# Sourced by the benchmark scripts: a private environment in a new temporary directory $tmp (home,
# runtime and XDG directories), so nothing of the user's runners is touched; `runner_pid` lists the
# runners started in it, and `leave_private_env [TMUX_SOCKET...]` (for an EXIT trap) ends them, the
# named private tmux servers, and removes the directory.
tmp=$(mktemp -d)
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

runner_pid() { sed -n 's/^  "pid": \([0-9]*\),$/\1/p' "$XDG_RUNTIME_DIR"/zurno/*.json 2>/dev/null | sort -u; }

leave_private_env() {
  for pid in $(runner_pid); do kill "$pid" 2>/dev/null || true; done
  for sock in "$@"; do tmux -L "$sock" kill-server 2>/dev/null || true; done
  rm -rf "$tmp"
}
