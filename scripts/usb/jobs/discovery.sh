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
# A probe in use by another vorn run: -l still lists it, a second run on it ends with its
# transport's open error after the warning that another program uses it, and the first run
# finishes its job undisturbed. The first run programs 128 KB of a SAM D21 (some seconds
# of page writes and USB), so the second starts while it holds the probe.
check_held() {
  local name=$1 probe=$2 version=$3 error=$4
  printf '%s serial=HELD %s\nchip samd id=0x10010300 flash_kb=256\n' "$probe" "$p" >"$bench"
  head -c 131072 /dev/urandom >"$WORK/held.bin"
  start_gadget "$bench" || return
  "$VORN" -d "$version" -t samd21 -p -f "$WORK/held.bin" >"$WORK/first.out" 2>"$WORK/first.err" &
  local first=$!
  sleep 1
  run "$VORN" -l
  expect_eq "$name: -l lists the probe in use" "Attached debuggers:
  0: HELD - Virtual Devices Bench CMSIS-DAP ($version)" "$out${err:+
$err}"
  run "$VORN" -d "$version" -t samd21 -e
  expect_eq "$name: a second run ends with the open error" "1
Warning: the debugger 'Bench CMSIS-DAP' is in use by another program
Error: $error" "$rc
$err"
  wait "$first"
  local first_rc=$?
  stop_gadget
  expect_eq "$name: the first run is not disturbed" "0:" "$first_rc:$(cat "$WORK/first.err")"
}
check_held "held over v1" "probe hid packet=64" 1 "[hid] CreateFile() failed"
check_held "held over v2" "probe bulk packet=512" 2 "[bulk] WinUsb_Initialize() failed"
finish
