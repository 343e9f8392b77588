#!/bin/sh
# Builds the kernel image and the initramfs of a test VM from installed Debian
# packages:
#   mkimage.sh x86_64 OUTDIR                        the host's linux-image-amd64
#   mkimage.sh armhf OUTDIR DEBDIR                  Debian's armmp kernel and
#                                                   busybox-static packages for
#                                                   armhf, downloaded into DEBDIR
# OUTDIR gets "kernel" (what qemu's -kernel boots) and "initramfs.cpio.gz":
# busybox and its applet links, the kernel modules that the tests need with
# their dependencies (resolved here on the host, modules.dep made by depmod so
# that busybox modprobe loads them), and init.sh as /init.
set -eu

arch=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vm-image-XXXXXX")
trap 'rm -rf "$work"' EXIT

case $arch in
x86_64)
    tree=/
    busybox=/bin/busybox
    kver=$(cd /lib/modules && for v in *; do
        [ -f "/boot/vmlinuz-$v" ] && [ -f "$v/modules.dep" ] && echo "$v"; done | sort -V | tail -n 1)
    transport=virtio_pci
    ;;
armhf)
    tree=$work/tree
    mkdir -p "$tree" "$work/busybox"
    for deb in "$3"/linux-image-*-armmp_*_armhf.deb; do
        dpkg-deb -x "$deb" "$tree"
    done
    dpkg-deb -x "$(ls "$3"/busybox-static_*_armhf.deb | head -n 1)" "$work/busybox"
    busybox=$work/busybox/bin/busybox
    kver=$(cd "$tree/lib/modules" && ls | sort -V | tail -n 1)
    transport=virtio_mmio
    ;;
*)
    echo "mkimage.sh: unknown architecture $arch" >&2
    exit 2
    ;;
esac
if [ -z "$kver" ] || [ ! -f "$tree/boot/vmlinuz-$kver" ]; then
    echo "mkimage.sh: no kernel with modules found under $tree (install linux-image-amd64)" >&2
    exit 1
fi

root=$work/root
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/usr" "$root/etc" \
    "$root/lib/modules/$kver" "$root/share"

cp "$busybox" "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
ln -s bin "$root/sbin"

# The modules and everything they need, at their paths in the tree.
[ "$tree" = / ] || depmod -b "$tree" "$kver"
modules="$transport 9pnet_virtio 9p nandsim mtdblock veth bridge"
for m in $modules; do
    # A module built into the kernel has no line of its own.
    modprobe -d "$tree" -S "$kver" --show-depends "$m"
done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r ko; do
    rel=${ko#"${tree%/}"/lib/modules/$kver/}
    mkdir -p "$root/lib/modules/$kver/$(dirname "$rel")"
    cp "$ko" "$root/lib/modules/$kver/$rel"
done
for f in modules.order modules.builtin modules.builtin.modinfo; do
    [ -f "$tree/lib/modules/$kver/$f" ] && cp "$tree/lib/modules/$kver/$f" "$root/lib/modules/$kver/"
done
depmod -b "$root" "$kver"
echo "$transport 9pnet_virtio 9p" > "$root/etc/vm-modules"

case $arch in
x86_64)
    # The host's /usr arrives through a read-only share; the loader's and the
    # libraries' paths lead into it as on the host.
    ln -s usr/lib64 "$root/lib64"
    ln -s /usr/lib/x86_64-linux-gnu "$root/lib/x86_64-linux-gnu"
    ;;
armhf)
    # The test builds' programs use the cross C library at its build-machine
    # path; device programs find it at the usual one.
    lib=/usr/arm-linux-gnueabihf/lib
    mkdir -p "$root$lib"
    for so in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libatomic.so.1 \
        libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2; do
        cp -L "$lib/$so" "$root$lib/$so"
    done
    ln -s /usr/arm-linux-gnueabihf/lib "$root/lib/arm-linux-gnueabihf"
    ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"
    ;;
esac

echo "root:x:0:0:root:/:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"

mkdir -p "$out"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$work/initramfs.cpio.gz"

# x86_64: the plain kernel unpacked from the xz-compressed bzImage boots in
# half the time (qemu starts it as a PVH ELF image). armhf: the zImage as is.
kernel=$tree/boot/vmlinuz-$kver
if [ "$arch" = x86_64 ]; then
    offset=$(LC_ALL=C grep -abo "$(printf '\3757zXZ')" "$kernel" | head -n 1 | cut -d: -f1)
    # xz stops with an error at the bzImage's trailer behind the stream.
    tail -c +"$((offset + 1))" "$kernel" | xz -dc > "$work/kernel" 2>/dev/null || true
    if ! head -c 4 "$work/kernel" | grep -q ELF; then
        echo "mkimage.sh: cannot unpack $kernel" >&2
        exit 1
    fi
else
    cp "$kernel" "$work/kernel"
fi
mv "$work/kernel" "$out/kernel"
mv "$work/initramfs.cpio.gz" "$out/initramfs.cpio.gz"
echo "$kver" > "$out/kernel-version"
