#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and non-interactive.
set -euo pipefail
packages=(
  g++ cmake ninja-build ccache pkg-config git
  libasio-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libutf8proc-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  hyperfine tmux procps
  # The JavaScript engine: npm fetches its WebAssembly build, wasm2c turns it into C.
  wabt
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm (whose nodejs package conflicts with Debian's
# npm): Debian's packages only when the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# `just` (legacy mode's justfile source) is not packaged for Debian 12: take it from the npm
# package rust-just when npm is there; without it the justfile test skips and says why.
if ! command -v just >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo npm install -g --no-fund --no-audit rust-just || echo "rust-just could not be installed: the justfile test will skip" >&2
fi
