#!/usr/bin/env bash
# The main job: builds the development launcher and game server, starts the server
# and opens the launcher on a play link, as the website's "Play" button would.
# Windowed under a display; without one (CI, a server) headless, and then it prints
# the game page's state and writes a screenshot of the window.
#   bash scripts/run.sh [game] [token]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
# Only what this job runs: the launcher, the game server and what they are made of.
cmake --build --preset dev --target studora-launcher studora-server

build=$PWD/build/dev
run_dir=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

ready=$run_dir/ready.json
"$build/server/studora-server" --port 0 --https-port 0 --ready-file "$ready" >/dev/null &
server_pid=$!
for _ in $(seq 1 300); do
  [[ -s $ready ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "run: the game server did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $ready ]] || { echo "run: the game server did not report ready" >&2; exit 1; }
read -r https spki ca < <(node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(r.https ?? "", r.spkiList ?? r.spki ?? "", r.ca ?? "")' "$ready")
if [[ -n $https ]]; then
  # The website and the CDN are answered by the development server; only name
  # resolution and trust differ from what users run.
  export STUDORA_DEV_HOST_RULES="MAP studora.example:443 127.0.0.1:$https, MAP cdn.jsdelivr.net:443 127.0.0.1:$https"
  export STUDORA_DEV_SPKI=$spki
  export STUDORA_DEV_CA=$ca
  export STUDORA_DEV_CONNECT_TO="studora.example:443:127.0.0.1:$https"
fi
echo "run: game server ready ($(cat "$ready"))"

game=${1:-brick-park}
token=${2:-$(printf '%032x' 0)}
link="plinthwave://play/${game}?token=${token}"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  "$build/host/studora-launcher" "$link"
else
  shot=$build/run-screenshot.png
  STUDORA_BUILD=$build node scripts/run-headless.mjs "$link" "$shot"
fi
