#!/usr/bin/env bash
# Runs the quick start programs from a build directory.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
peers="$(cd "$(dirname "$0")/../tests/peers" && pwd)"
pids=()
logs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -f "${logs[@]}"
}
trap cleanup EXIT

# start_logged VAR PATTERN COMMAND...: runs COMMAND in the background, waits until its output has
# a line matching PATTERN and sets VAR to that line's first group.
start_logged() {
  local var=$1 pattern=$2; shift 2
  local log; log=$(mktemp)
  logs+=("$log")
  "$@" >"$log" &
  pids+=($!)
  local pid=$! found=""
  for _ in $(seq 1 300); do
    found=$(sed -n "s/$pattern/\\1/p" "$log")
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "$* did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$found" ] || { echo "$* did not report where it listens" >&2; exit 1; }
  printf -v "$var" %s "$found"
}

echo "== a graph run"
"$build/examples/graph_quickstart" "hello, graph"

echo "== our A2A client against the official SDK's echo agent"
start_logged echo_port '^LISTENING \([0-9]*\)$' node "$peers/a2a/echo_agent_v03.mjs"
"$build/examples/a2a_quickstart" "http://127.0.0.1:$echo_port" "hello, agent"

# The card a server hands out names its own URL, so the port is chosen before it starts.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_logged url '^serving \(.*\)$' "$build/examples/a2a_server_quickstart" "$port"
server=${pids[-1]}
echo "== our A2A server at $url, asked by our client"
"$build/examples/a2a_quickstart" "$url" "how many words is this"
echo "== the same server, asked by the official A2A JavaScript SDK client"
node "$peers/a2a/quickstart_client.mjs" "$url" "hello from the JavaScript SDK"

kill -TERM "$server"
status=0
wait "$server" || status=$?
unset 'pids[-1]'
cat "${logs[-1]}"
[ "$status" -eq 0 ] || { echo "the A2A server exited with status $status" >&2; exit 1; }
