#!/usr/bin/env bash
# Runs the quick start programs from a build directory.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
"$build/examples/graph_quickstart" "hello, graph"

# The A2A quick start against the bundled 0.3 echo agent (the official SDK's server).
peers="$(cd "$(dirname "$0")/../tests/peers" && pwd)"
out=$(mktemp)
node "$peers/a2a/echo_agent_v03.mjs" >"$out" &
peer=$!
trap 'kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$peer" 2>/dev/null || { echo "the A2A echo peer did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the A2A echo peer did not report its port" >&2; exit 1; }
"$build/examples/a2a_quickstart" "http://127.0.0.1:$port" "hello, agent"
