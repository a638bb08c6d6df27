#!/usr/bin/env bash
# The main job: builds the development launcher and game server, starts the server
# and opens the launcher on a play link, as the website's "Play" button would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

build=build/dev
server_pid=""
cleanup() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [[ -x $build/server/studora-server ]]; then
  "$build/server/studora-server" &
  server_pid=$!
fi

game=${1:-brick-park}
token=${2:-$(printf '%032x' 0)}
"$build/host/studora-launcher" "plinthwave://play/${game}?token=${token}"
