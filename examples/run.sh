#!/usr/bin/env bash
# Runs the quick start programs from a build directory.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
"$build/examples/graph_quickstart" "hello, graph"
