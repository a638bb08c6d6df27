#!/usr/bin/env bash
# The main job, a local play session: builds the development launcher and game server,
# starts the server on port 3000 and opens the launcher on a play link, as the website's
# "Play" button would; then says how a second player on this machine joins.
# Windowed under a display, and the server keeps running for the other players after the
# game window closes, until Ctrl+C. Without a display (CI, a server) headless: it prints
# the game page's state, writes a screenshot of the window, and ends.
# A second run while the first one's server runs joins that server.
#   bash scripts/run.sh [game] [token]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ ${1:-} == -h || ${1:-} == --help ]] && { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
bash scripts/setup.sh run
# Only what this job runs: the launcher, the game server and what they are made of.
cmake --preset dev -DSTUDORA_TESTS=OFF >/dev/null
cmake --build --preset dev --target studora-launcher studora-server

build=$PWD/build/dev
port=3000
# The server a run started, for a second run to join: its ready line and process id.
state=$build/run-server.json
run_dir=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$state"
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A field of a JSON file.
field() { node -e 'const v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]];
  console.log(v ?? "")' "$1" "$2"; }

# Starts the server on `$1` (0: a free port); true once it is ready.
start_server() {
  local ready=$run_dir/ready.json
  rm -f "$ready"
  "$build/server/studora-server" --port "$1" --https-port 0 --ready-file "$ready" >/dev/null 2>"$run_dir/server.log" &
  server_pid=$!
  for _ in $(seq 1 300); do
    [[ -s $ready ]] && { cp "$ready" "$run_dir/server.json"; return 0; }
    kill -0 "$server_pid" 2>/dev/null || { wait "$server_pid" 2>/dev/null || true; server_pid=""; return 1; }
    sleep 0.1
  done
  echo "run: the game server did not report ready" >&2
  exit 1
}

joined=""
# Whether a game server answers on `$1`.
answers() { node -e 'fetch(`http://127.0.0.1:${process.argv[1]}/server.json`).then((r) => process.exit(r.ok ? 0 : 1),
  () => process.exit(1))' "$1"; }

if [[ -s $state ]] && kill -0 "$(field "$state" pid)" 2>/dev/null && answers "$(field "$state" http)"; then
  # Another run's server: this run is a second player on it.
  cp "$state" "$run_dir/server.json"
  joined=1
  echo "run: joining the game server of another run (port $(field "$state" http), process $(field "$state" pid))"
elif start_server "$port"; then
  :
else
  echo "run: port $port is not free ($(tail -n1 "$run_dir/server.log"));"
  echo "run: the game server takes a free port instead. A second launcher can join it, a browser cannot:"
  echo "run: the game page served from this machine looks for its game server on port $port."
  start_server 0 || { cat "$run_dir/server.log" >&2; echo "run: the game server did not start" >&2; exit 1; }
fi
server=$run_dir/server.json
if [[ -z $joined ]]; then
  node -e 'const fs = require("fs"); const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    fs.writeFileSync(process.argv[2], JSON.stringify({ ...r, pid: Number(process.argv[3]) }) + "\n")' \
    "$server" "$state" "$server_pid"
fi
http=$(field "$server" http)
https=$(field "$server" https)
if [[ -n $https ]]; then
  # The website and the CDN are answered by the development server; only name
  # resolution and trust differ from what users run.
  export STUDORA_DEV_HOST_RULES="MAP studora.example:443 127.0.0.1:$https, MAP cdn.jsdelivr.net:443 127.0.0.1:$https"
  export STUDORA_DEV_SPKI=$(field "$server" spkiList)
  export STUDORA_DEV_CA=$(field "$server" ca)
  export STUDORA_DEV_CONNECT_TO="studora.example:443:127.0.0.1:$https"
fi
[[ -n $joined ]] || echo "run: game server ready on http://localhost:$http/ ($(cat "$server"))"

game=${1:-brick-park}
token=${2:-$(printf '%032x' 0)}
# Who this run plays as, and the login a second player takes: the first one that is not
# this run's, from the development logins.
read -r name other other_name < <(node -e '
  const logins = Object.entries(JSON.parse(require("fs").readFileSync("server/dev-logins.json", "utf8")));
  const mine = process.argv[1].toLowerCase();
  const own = logins.find(([t]) => t.toLowerCase() === mine);
  const [t, n] = logins.find(([t]) => t.toLowerCase() !== mine);
  console.log(own ? own[1].replace(/\s+/g, "_") : "(no development login)", t, n.replace(/\s+/g, "_"))' "$token")
echo "run: you play $game as $name; the development logins are in server/dev-logins.json"
echo "run: a second player on this machine, as $other_name:"
[[ $http == "$port" ]] && echo "run:   in a browser: http://localhost:$port/join/$game?login=$other"
echo "run:   in a second launcher: bash scripts/run.sh $game $other"
[[ $http == "$port" ]] && echo "run:   (or pick a login and a game on the home page: http://localhost:$port/)"

link="plinthwave://play/${game}?token=${token}"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  status=0
  "$build/host/studora-launcher" "$link" || status=$?
  if [[ -z $joined ]]; then
    echo "run: the game window has closed; the game server runs on for the other players. Ctrl+C stops it."
    wait "$server_pid" || true
  fi
  exit "$status"
else
  STUDORA_BUILD=$build node scripts/run-headless.mjs "$link" "$build/run-screenshot.png"
fi
