#!/bin/sh
# firmware-root-check.sh BUILD_DIR QEMU [QEMU_ARGUMENT...]
# What a firmware build (Yocto's cmake class, Buildroot's cmake-package) does
# with a cross build of the device program: cmake --install --strip with
# DESTDIR into an empty root. The root must hold the device program at its
# place and nothing else, stripped, and the program must run (--version)
# under qemu-user.
set -eu
build=$1
shift
root=$(mktemp -d "${TMPDIR:-/tmp}/firmware-root-XXXXXX")
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --strip >/dev/null
tree=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
echo "firmware root of $build: $tree"
if [ "$tree" != "./app ./app/bin ./app/bin/upgrader " ]; then
    echo "firmware-root-check: expected only ./app/bin/upgrader" >&2
    exit 1
fi
if LC_ALL=C readelf -S "$root/app/bin/upgrader" | grep -q '\.symtab'; then
    echo "firmware-root-check: /app/bin/upgrader is not stripped" >&2
    exit 1
fi
"$@" "$root/app/bin/upgrader" --version
