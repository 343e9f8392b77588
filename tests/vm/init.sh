#!/bin/sh
# /init of the test VMs. Mounts the host's shares (9p over virtio): "share"
# at /share, read-write, where the host put run.sh and where the results go;
# and each "vm.ro=TAG:PATH" of the kernel command line read-only at PATH. Runs
# /share/run.sh, writes its exit status to /share/status and powers off. The
# console is the serial port, which the host records.
export PATH=/bin:/usr/sbin:/usr/bin
export HOME=/ TMPDIR=/tmp

# The initramfs itself cannot be the root that pivot_root leaves (the device
# sandbox does that): move everything onto a tmpfs first.
if [ "$1" != on-tmpfs ]; then
    mkdir -p /newroot
    mount -t tmpfs -o mode=0755 root /newroot
    for entry in /*; do
        [ "$entry" = /newroot ] || cp -a "$entry" /newroot/
    done
    exec switch_root /newroot /init on-tmpfs
fi

mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o mode=1777 tmp /tmp

for m in $(cat /etc/vm-modules); do
    modprobe "$m" || echo "vm: modprobe $m failed"
done
opts=trans=virtio,version=9p2000.L,msize=262144
if mount -t 9p -o "$opts" share /share; then
    for arg in $(cat /proc/cmdline); do
        case $arg in
        vm.ro=*)
            spec=${arg#vm.ro=}
            mkdir -p "${spec#*:}"
            mount -t 9p -o "$opts,ro,cache=loose" "${spec%%:*}" "${spec#*:}" ||
                echo "vm: cannot mount ${spec%%:*} at ${spec#*:}"
            ;;
        esac
    done
    echo "vm: running the script"
    cd /share && sh /share/run.sh
    echo $? > /share/status
    cd /
    sync
    umount /share
else
    echo "vm: cannot mount the share"
fi
poweroff -f
