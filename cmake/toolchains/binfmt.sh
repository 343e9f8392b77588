#!/bin/sh
# binfmt.sh: lets the kernel start armhf and aarch64 programs through
# qemu-user (binfmt_misc), so that target programs that other programs start
# (a shell, posix_spawn, fexecve) run under emulation too. Needs root and
# Debian's qemu-user. The entries last until the machine restarts.
#
# Flags: P keeps argv[0] as the caller gave it; O makes the kernel open the
# program and hand the descriptor to qemu, so that a program executed from a
# close-on-exec descriptor (fexecve) starts too. The entries are registered
# again on every run, which puts them before any older entry for the same
# programs (the kernel takes the newest match), such as qemu-user-binfmt's.
set -e
dir=/proc/sys/fs/binfmt_misc
if [ ! -e "$dir/register" ]; then
  mount -t binfmt_misc binfmt_misc "$dir"
fi

register() {  # name qemu magic mask
  [ -x "$2" ] || { echo "binfmt.sh: $2 not found (install Debian's qemu-user)" >&2; exit 1; }
  if [ -e "$dir/$1" ]; then
    echo -1 > "$dir/$1"
  fi
  printf '%s' ":$1:M::$3:$4:$2:PO" > "$dir/register"
}

# ELF header up to e_machine: 32-bit little-endian EM_ARM (40), 64-bit
# little-endian EM_AARCH64 (183); executables and shared objects (e_type 2, 3).
register upgrader-qemu-arm /usr/bin/qemu-arm \
  '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' \
  '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
register upgrader-qemu-aarch64 /usr/bin/qemu-aarch64 \
  '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
  '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
