#!/bin/sh
# qemu-run.sh QEMU PROGRAM [ARGUMENT...]
# Runs a target program under qemu-user (the emulator of the cross builds).
qemu=$1
shift
# LeakSanitizer needs ptrace, which qemu-user does not provide. It is switched
# off last, so that it wins over the caller's ASAN_OPTIONS, and through the
# environment, so that the target programs that this one starts inherit it.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
exec "$qemu" "$@"
