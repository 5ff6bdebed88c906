# Shows what the guest offers: kernel, modules, UDCs, USB devices.
uname -r
lsmod | head -30
ls /sys/class/udc
ls /sys/bus/usb/devices
