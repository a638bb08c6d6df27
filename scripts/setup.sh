#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine.
# Idempotent, and silent when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libbrotli-dev brotli libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev zlib1g-dev
  libboost-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  chromium minisign
  nodejs
)
# Extra packages a component needs are listed one per line in scripts/packages.d/*.txt.
if compgen -G "scripts/packages.d/*.txt" >/dev/null; then
  while read -r p; do [[ -n "$p" && "$p" != \#* ]] && packages+=("$p"); done < <(cat scripts/packages.d/*.txt)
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
