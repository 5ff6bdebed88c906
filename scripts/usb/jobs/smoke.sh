# The guest is usable: it has a USB device controller and the gadget functions' file systems.
[ -d /sys/class/udc/dummy_udc.0 ] || { echo "no dummy_udc.0"; exit 1; }
[ -d /sys/kernel/config/usb_gadget ] || { echo "no configfs gadgets"; exit 1; }
exit 0
