#!/busybox/sh
# /init of the USB stage's guest: mounts the host's /usr (read-only), the source tree
# (read-only) and the build folder (read-write) over virtio-9p, loads the USB modules, runs the
# job named on the kernel command line (vorn.job=) and powers off. The job's exit status goes
# to <build>/<vorn.status>.
export PATH=/usr/sbin:/usr/bin:/busybox
/busybox/mount -t proc proc /proc
/busybox/mount -t sysfs sys /sys
/busybox/mount -t devtmpfs dev /dev
/busybox/mount -t tmpfs tmp /tmp
/busybox/mount -t tmpfs run /run
for m in $(/busybox/cat /modules/order); do
  [ -f "/modules/$m.ko" ] && /busybox/insmod "/modules/$m.ko"
done
opts=trans=virtio,version=9p2000.L,msize=262144
/busybox/mount -t 9p -o "$opts,ro" usr /usr
/busybox/mount -t 9p -o "$opts,ro" src /src
/busybox/mount -t 9p -o "$opts,cache=none" build /build

job= status=
for arg in $(/busybox/cat /proc/cmdline); do
  case "$arg" in
    vorn.job=*) job=${arg#vorn.job=} ;;
    vorn.status=*) status=${arg#vorn.status=} ;;
    vorn.env=*) [ -f "/build/${arg#vorn.env=}" ] && . "/build/${arg#vorn.env=}" ;;
  esac
done
modprobe -a configfs libcomposite usb_f_hid usb_f_fs usb_f_acm usbhid hid_generic 2>&1
# Two device controllers: two probes at once.
modprobe dummy_hcd num=2 2>&1
mount -t configfs none /sys/kernel/config
rc=1
echo  # ends the firmware's last line on the console
if [ -n "$job" ]; then
  cd /build && /bin/sh "/src/$job"
  rc=$?
fi
[ -n "$status" ] && echo "$rc" >"/build/$status"
sync
poweroff -f
