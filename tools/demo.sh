#!/bin/sh
# Runs the device program's start-up inside a device sandbox and shows its log.
set -eu
build_dir=${1:-build/default}
bin="$build_dir/bin"
echo "== upgrader start-up in a simulated device root =="
"$bin/sandbox-run" --install "$bin/upgrader:/app/bin/upgrader" -- /app/bin/upgrader
