# Discovery through the kernel: the probe list of vorn -l for probes with v1 only, v2 only,
# both, two probes, and probes with other USB functions beside the DAP interfaces.
. /src/scripts/usb/lib.sh

bench=$WORK/discovery.bench
# name, bench text, expected list (after the heading), gadget options...
check_list() {
  local name=$1 text=$2 expected=$3
  shift 3
  printf '%s\n' "$text" >"$bench"
  start_gadget "$bench" "$@" || return
  run "$VORN" -l
  stop_gadget
  expect_eq "$name" "Attached debuggers:
$expected" "$out${err:+
$err}"
}

p='product="Bench CMSIS-DAP"'
check_list "-l: v1 and v2 make one row" "probe packet=512 serial=BOTH01 $p" \
  "  0: BOTH01 - Virtual Devices Bench CMSIS-DAP (12)"
check_list "-l: v1 only, 64-byte reports" "probe hid packet=64 serial=HID01 $p" \
  "  0: HID01 - Virtual Devices Bench CMSIS-DAP (1)"
check_list "-l: v1 only, 1024-byte reports" "probe hid packet=1024 serial=HID02 $p" \
  "  0: HID02 - Virtual Devices Bench CMSIS-DAP (1)"
check_list "-l: v2 only" "probe bulk packet=512 serial=BULK01 $p" \
  "  0: BULK01 - Virtual Devices Bench CMSIS-DAP (2)"
check_list "-l: two probes" "probe hid packet=64 serial=ONE $p
probe packet=512 serial=TWO product=\"Other CMSIS-DAP\" manufacturer=\"Maker Two\"" \
  "  0: ONE - Virtual Devices Bench CMSIS-DAP (1)
  1: TWO - Maker Two Other CMSIS-DAP (12)"
check_list "-l: a CDC serial port beside the DAP interfaces" "probe packet=512 serial=ACM01 $p" \
  "  0: ACM01 - Virtual Devices Bench CMSIS-DAP (12)" --acm
check_list "-l: a HID keyboard beside the DAP interfaces" "probe packet=512 serial=KBD01 $p" \
  "  0: KBD01 - Virtual Devices Bench CMSIS-DAP (12)" --hid-other
check_list "-l: a HID keyboard beside a v1-only probe" "probe hid packet=64 serial=KBD02 $p" \
  "  0: KBD02 - Virtual Devices Bench CMSIS-DAP (1)" --hid-other --acm
# Not yet: a probe in use by another vorn run (listed by -l; a run on it ends with its
# transport's open error after the warning that it is in use) needs the probe lock.
echo "skip: a probe held by another vorn run (waits for the probe lock)"
finish
