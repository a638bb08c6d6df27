#!/usr/bin/env bash
# Installs what this machine needs, on Debian 12. Idempotent, and silent when everything
# is already present.
#   bash scripts/setup.sh        everything: building, running and testing (the test command)
#   bash scripts/setup.sh run    only what building and running the launcher and the game
#                                server need (the run command)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
[[ $mode == all || $mode == run ]] || { echo "usage: bash scripts/setup.sh [run]" >&2; exit 2; }

# The launcher and the game server: compiler, build tools, the libraries they link, the
# browser the launcher drives, and Node.js for the packer's content and three.js.
packages=(
  cmake ninja-build g++ pkg-config
  libbrotli-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev zlib1g-dev
  libboost-dev libssl-dev openssl libx11-dev
  chromium
  nodejs
)
if [[ $mode == all ]]; then
  # The tests, benchmarks and fuzzers, and what a component's tests need besides, listed one
  # per line in scripts/packages.d/*.txt (the Windows cross build, the windowed desktop, ...).
  packages+=(brotli libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev minisign)
  if compgen -G "scripts/packages.d/*.txt" >/dev/null; then
    while read -r p; do [[ -n "$p" && "$p" != \#* ]] && packages+=("$p"); done < <(cat scripts/packages.d/*.txt)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
# nodesource's nodejs bundles npm; Debian's does not.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages, pinned by the lock file; reinstalled only when the lock file changed.
stamp=node_modules/.studora-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi
