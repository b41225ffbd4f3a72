#!/usr/bin/busybox sh
# The lab VM's first process: mounts the kernel's file systems, brings up the
# loopback interface, loads the scenarios' modules, starts Debian's udevd, runs
# the scenarios (their results go to the host over the second serial port) and
# powers off.
/usr/bin/busybox --install -s /usr/bin
export PATH=/usr/bin:/usr/sbin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
while read -r module parameters; do
  # shellcheck disable=SC2086 # the parameters are words
  insmod "$module" $parameters || echo "lab: insmod $module failed"
done </lab/modules.txt
echo "lab: modules loaded at $(cut -d' ' -f1 /proc/uptime) s"
/usr/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices
udevadm settle --timeout=60
echo "lab: udev settled at $(cut -d' ' -f1 /proc/uptime) s"
python3 /lab/tests/lab/guest/runner.py /dev/ttyS1
echo "lab: runner ended with status $?"
sync
poweroff -f
