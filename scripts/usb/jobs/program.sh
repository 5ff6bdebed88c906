# Program, verify and read back through the kernel, over v1 (HID reports of 64, 512 and 1024
# bytes) and v2 (bulk), for each bench chip, and with four packets in flight for the SAM D21
# (v1, v2 at high and at full speed); the read-back equals the image, and the bench
# chip's state file afterwards holds it too (read by vorn-sim on the same bench). Then an
# unplug in mid-run.
. /src/scripts/usb/lib.sh

size=16384
image=$WORK/image.bin
head -c "$size" /dev/urandom >"$image"
bench=$WORK/program.bench

# name, probe line, chip line, -t name, -d version[, the probe's packet count, the fewest
# packets the host must have had in flight at once]
check_job() {
  local name=$1 probe=$2 chip=$3 target=$4 version=$5 packets=${6:-1} fewest=${7:-1}
  rm -f "$WORK/chip.state" "$WORK/readback.bin" "$WORK/state.bin" "$WORK/in-flight"
  printf '%s\n%s state=chip.state\n' "$probe" "$chip" >"$bench"
  start_gadget "$bench" --in-flight "$WORK/in-flight" || return
  local t0=$(date +%s.%N)
  run "$VORN" -b -d "$version" -t "$target" -e -p -v -f "$image"
  expect_run_ok "$name: erase, program, verify"
  run "$VORN" -d "$version" -t "$target" -r -z "$size" -f "$WORK/readback.bin"
  expect_run_ok "$name: read"
  local t1=$(date +%s.%N)
  stop_gadget
  # The gadget held no more packets than the probe buffers, and where the work spans several
  # packets the host kept several in flight.
  local most=$(awk -v d="$([ "$version" = 1 ] && echo hid || echo bulk)" '$2 == d { print $3 }' "$WORK/in-flight" 2>/dev/null)
  if [ -n "$most" ] && [ "$most" -le "$packets" ] && [ "$most" -ge "$fewest" ]; then
    ok "$name: at most $most of $packets packets in flight"
  else not_ok "$name: ${most:-no count of} packets in flight with a buffer of $packets (expected $fewest or more)"; fi
  if cmp -s "$image" "$WORK/readback.bin"; then ok "$name: read-back equals the image"
  else not_ok "$name: read-back differs from the image"; fi
  # The chip's state file, as the gadget left it, holds the image.
  VORN_SIM_BENCH=$bench "$VORN_SIM" -t "$target" -r -z "$size" -f "$WORK/state.bin" >/dev/null 2>&1
  if cmp -s "$image" "$WORK/state.bin"; then ok "$name: the chip's state holds the image"
  else not_ok "$name: the chip's state does not hold the image"; fi
  echo "  time: $(echo "$t1 - $t0" | bc 2>/dev/null || awk "BEGIN { print $t1 - $t0 }") s"
}

samd='chip samd id=0x10010300 flash_kb=256'
g0='chip stm32g0 flash_kb=128'
for chip in samd g0; do
  case $chip in samd) line=$samd target=samd21 ;; g0) line=$g0 target=stm32g0 ;; esac
  check_job "$target v1 64" "probe hid packet=64 serial=P64" "$line" "$target" 1
  check_job "$target v1 1024" "probe hid packet=1024 serial=P1024" "$line" "$target" 1
  check_job "$target v2 512" "probe bulk packet=512 serial=B512" "$line" "$target" 2
done
check_job "samd21 v1 512 of both" "probe packet=512 serial=BOTH" "$samd" samd21 1
# The families OpenOCD cannot program without a flash loader (the openocd job runs vorn on the
# others): one job each, over v1 or v2. The SAM L11 goes through its BootROM, the RP2040
# through its multi-drop debug port and its external flash.
while IFS='|' read -r name probe line target version; do
  check_job "$name" "$probe" "$line" "$target" "$version" </dev/null
done <<'EOF_FAMILIES'
saml11 v1 64|probe hid packet=64 serial=L64|chip saml1x id=0x20830300|saml11|1
m480 v2 512|probe bulk packet=512 serial=M512|chip m480|m480|2
py32f0 v1 64|probe hid packet=64 serial=Y64|chip py32f0|py32f0|1
rp2040 v2 512|probe bulk packet=512 serial=R512|chip rp2040|rp2040|2
EOF_FAMILIES

# The MachXO2 over JTAG, from a JED file of a whole design (every configuration row, a user
# flash page and a usercode, with its fuse count and checksum; the family has no read-back: a
# second run verifies what the first programmed).
check_fpga() {
  local name=$1 probe=$2 version=$3 jed=/src/scripts/usb/lcmxo2-1200hc.jed
  rm -f "$WORK/chip.state"
  printf '%s\nchip machxo2 state=chip.state\n' "$probe" >"$bench"
  start_gadget "$bench" || return
  run "$VORN" -d "$version" -t lcmxo2 -e -p -v -f "$jed"
  expect_run_ok "$name: erase, program, verify"
  run "$VORN" -d "$version" -t lcmxo2 -v -f "$jed"
  expect_run_ok "$name: a second run verifies it"
  stop_gadget
}
check_fpga "lcmxo2 v1 64" "probe hid packet=64 serial=X64" 1
check_fpga "lcmxo2 v2 512" "probe bulk packet=512 serial=X512" 2
# Probes that buffer four packets: vorn keeps them in flight where a block spans several
# packets, the gadget reads the next OUT packets while earlier answers wait to go out. The
# times compare with the jobs above. The SAM D21's 256-byte row reads and 64-byte page
# writes each fit one 512-byte packet, so high-speed bulk has little to overlap (a few longer
# queues span two) and its job asks for no more than one in flight; full-speed bulk (below)
# overlaps as HID does.
check_job "samd21 v1 64 packets=4" "probe hid packet=64 packets=4 serial=Q64" "$samd" samd21 1 4 2
check_job "samd21 v2 512 packets=4" "probe bulk packet=512 packets=4 serial=Q512" "$samd" samd21 2 4

# Two probes: the one named by -s gets the job, the other chip stays erased.
rm -f "$WORK/one.state" "$WORK/two.state"
printf 'probe hid packet=64 serial=ONE\n%s state=one.state\nprobe packet=512 serial=TWO\n%s state=two.state\n' \
  "$samd" "$g0" >"$bench"
if start_gadget "$bench"; then
  run "$VORN" -s TWO -t stm32g0 -e -p -v -f "$image"
  stop_gadget
  expect_run_ok "two probes: -s TWO programs its STM32G0"
  printf 'probe\n%s state=two.state\n' "$g0" >"$WORK/two.bench"
  printf 'probe\n%s state=one.state\n' "$samd" >"$WORK/one.bench"
  VORN_SIM_BENCH=$WORK/two.bench "$VORN_SIM" -t stm32g0 -r -z "$size" -f "$WORK/state.bin" >/dev/null 2>&1
  if cmp -s "$image" "$WORK/state.bin"; then ok "two probes: TWO's chip holds the image"
  else not_ok "two probes: TWO's chip does not hold the image"; fi
  VORN_SIM_BENCH=$WORK/one.bench "$VORN_SIM" -t samd21 -r -z "$size" -f "$WORK/state.bin" >/dev/null 2>&1
  head -c "$size" /dev/zero | tr '\0' '\377' >"$WORK/erased.bin"
  if cmp -s "$WORK/erased.bin" "$WORK/state.bin"; then ok "two probes: ONE's chip is untouched"
  else not_ok "two probes: ONE's chip changed"; fi
fi

# Unplugged in mid-run: the gadget goes after 300 answers, in the middle of programming. No
# chip erase comes first (its DONE polls are as many as the time it takes on the machine's
# clock), and the image is 64 KB, so that programming spans far more answers than selection
# takes before it, over either version (the SAM D21 programs a KB in 12 exchanges of 512 bytes).
unplug_image=$WORK/unplug-image.bin
head -c 65536 /dev/urandom >"$unplug_image"
for version in 1 2; do
  printf 'probe packet=512 serial=UNPLUG\n%s state=chip.state\n' "$samd" >"$bench"
  rm -f "$WORK/chip.state"
  start_gadget "$bench" --unplug-after 300 || continue
  run "$VORN" -b -d "$version" -t samd21 -p -v -f "$unplug_image"
  stop_gadget
  expect_eq "unplug over v$version: exit status 1" 1 "$rc"
  # Whether the write or the read meets the unplug depends on timing; either is the transport's.
  case "$version:$err" in
    "1:Error: WriteFile() failed"|"1:Error: ReadFile() failed"|\
    "2:Error: WinUsb_WritePipe() failed"|"2:Error: WinUsb_ReadPipe() failed")
      ok "unplug over v$version: ends with the transport's error ($err)" ;;
    *) not_ok "unplug over v$version: stderr is not one transport error: $err" ;;
  esac
  # The run stopped inside programming: no step after erasing says done.
  case "$out" in
    *"Programming"*"done."*|*"Verification"*) not_ok "unplug over v$version: reported done after the unplug" ;;
    *"Programming"*) ok "unplug over v$version: nothing after the unplug reported done" ;;
    *) not_ok "unplug over v$version: the run did not reach programming" ;;
  esac
  printf '%s\n' "$out" | tail -2 | sed 's/^/  /'
done
# A full-speed controller: bulk endpoints of 64 bytes.
if rmmod dummy_hcd && modprobe dummy_hcd is_high_speed=0 num=2; then
  check_job "stm32g0 v2 64 at full speed" "probe bulk packet=64 serial=B64" "$g0" stm32g0 2
  check_job "samd21 v2 64 at full speed" "probe bulk packet=64 serial=B64" "$samd" samd21 2
  check_job "samd21 v2 64 at full speed packets=4" "probe bulk packet=64 packets=4 serial=Q64" "$samd" samd21 2 4 2
else
  not_ok "dummy_hcd does not load at full speed"
fi
finish
