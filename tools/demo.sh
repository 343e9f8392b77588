#!/bin/sh
# The demo on the simulated device: builds a small ROM package with rompack,
# shows it, then starts the device program with it inside a device sandbox
# and shows the program's log.
set -eu
build_dir=${1:-build/default}
bin="$build_dir/bin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 300000 /dev/urandom > "$work/kernel.img"
head -c 70000 /dev/urandom > "$work/rootfs.img"
cat > "$work/demo.toml" <<'TOML'
[rom]
rom_version = "1.10.0.22"
encrypt_type = 1

[[partition]]
id = 3
version = "2.0.0.1"
file = "kernel.img"

[[partition]]
id = 5
version = "2.0.0.7"
file = "rootfs.img"
TOML

echo "== rompack build =="
"$bin/rompack" build -o "$work/demo.rom" "$work/demo.toml"
echo "== rompack info =="
"$bin/rompack" info "$work/demo.rom"
echo
echo "== upgrader in a simulated device root =="
"$bin/sandbox-run" --install "$bin/upgrader:/app/bin/upgrader" \
    --install "$work/demo.rom:/data/demo.rom" -- /app/bin/upgrader /data/demo.rom
