# OpenOCD as a second client of the bench: it programs, verifies and reads back the bench's
# chips over CMSIS-DAP v2 (usb_bulk) and v1 (hid), running no code on the target
# (WORKAREASIZE 0), with the Debian package's target configurations. Its exchanges are counted
# from the probe's transcript, vorn's for the same job beside them, and the bench's virtual time
# of each by cause. USB_JOB_ONLY, an extended regular expression, picks cases by name.
. /src/scripts/usb/lib.sh

# The bench's virtual time of a job by cause, from its stats file: usb (the modelled USB round
# trips), wire (SWD clocking), chip (busy time no exchange covered), host (the client's own time
# between packets, real time in this emulated machine), and the modelled time without the host's;
# then the chip's busy time, which the causes cover. Each packet takes the round trip of the
# transport it came by (2 ms over HID, 0.25 ms over bulk: sim/probe.h), with one in flight.
time_by_cause() {  # who, stats file, transport (hid or bulk)
  awk -v who="$1" -v trip="$([ "$3" = hid ] && echo 2000 || echo 250)" '{ v[$1] = $2 }
    END { printf "  %s time: usb %.1f ms, wire %.1f ms, chip %.1f ms, host %.1f ms; modelled %.1f ms, total %.1f ms; busy %.1f ms\n",
          who, v["usb_round_trip_us"] / 1000, v["wire_us"] / 1000, v["chip_stall_us"] / 1000, v["host_us"] / 1000,
          (v["total_us"] - v["host_us"]) / 1000, v["total_us"] / 1000, v["chip_busy_union_us"] / 1000
          exit !(v["usb_exchanges"] > 0 && v["usb_round_trip_us"] == v["usb_exchanges"] * trip) }' "$2" ||
    not_ok "$1: the bench's USB time is not one $3 round trip per exchange"
}

bench=$WORK/openocd.bench
image=$WORK/ocd-image.bin
new_image() {
  size=$1
  head -c "$size" /dev/urandom >"$image"
}

# name, backend, chip line, target config, flash base, -t name for vorn-sim, probe line
check_openocd() {
  local name=$1 backend=$2 chip=$3 config=$4 base=$5 target=$6 probe=${7:-probe packet=512 serial=OCD01}
  local tag=$(echo "$name" | tr -cs 'a-zA-Z0-9\n' -)
  local log="$WORK/openocd-$tag.log" readback="$WORK/ocd-readback-$tag.bin"
  rm -f "$WORK/chip.state" "$readback" "$WORK/ocd.transcript" "$WORK/state.bin" "$WORK/ocd.stats"
  printf '%s\n%s state=chip.state\ntranscript ocd.transcript\nstats ocd.stats\n' "$probe" "$chip" >"$bench"
  start_gadget "$bench" || return
  local t0=$(date +%s.%N)
  openocd -d${OPENOCD_DEBUG:-1} -f interface/cmsis-dap.cfg -c "cmsis_dap_backend $backend" -c "transport select swd" \
    -c "set WORKAREASIZE 0" -f "target/$config" \
    -c "init" -c "reset halt" -c "program $image $base verify" \
    -c "dump_image $readback $base $size" -c "shutdown" >"$log" 2>&1
  rc=$?
  local t1=$(date +%s.%N)
  stop_gadget
  cp "$WORK/ocd.transcript" "$WORK/ocd-$tag.transcript" 2>/dev/null
  local exchanges=$(($(wc -l <"$WORK/ocd.transcript" 2>/dev/null || echo 0) / 2))
  echo "  OpenOCD: $exchanges exchanges, $(awk "BEGIN { print $t1 - $t0 }") s"
  time_by_cause OpenOCD "$WORK/ocd.stats" "$([ "$backend" = hid ] && echo hid || echo bulk)"
  # Every command it sent, by ID and count; none may be one the bench does not know.
  echo "  commands: $(awk 'NR % 2 == 1 { n[$2]++ } END { for (c in n) printf "%s:%d ", c, n[c] }' "$WORK/ocd.transcript")"
  if awk 'NR % 2 == 0 && $2 == "ff" { bad = 1 } END { exit !bad }' "$WORK/ocd.transcript"; then
    not_ok "$name: the bench did not know a command OpenOCD sent"
  fi
  if [ "$rc" -eq 0 ]; then ok "$name: OpenOCD programs and verifies"
  else not_ok "$name: OpenOCD (status $rc)"; tail -${OPENOCD_LOG_LINES:-25} "$log" | sed 's/^/  /'; fi
  if cmp -s "$image" "$readback"; then ok "$name: OpenOCD's read-back equals the image"
  else not_ok "$name: OpenOCD's read-back differs from the image"; fi
  # The bench chip's flash, as its state file keeps it, holds the image at its start.
  printf 'probe\n%s state=chip.state\n' "$chip" >"$bench"
  VORN_SIM_BENCH=$bench "$VORN_SIM" -t "$target" -r -z "$size" -f "$WORK/state.bin" >/dev/null 2>&1
  if cmp -s "$image" "$WORK/state.bin"; then ok "$name: the chip's state holds the image"
  else not_ok "$name: the chip's state does not hold the image"; fi
}

# The same job done by vorn, for its count of exchanges and its time: name, chip line, -t name,
# -d version, probe line
count_vorn() {
  local name=$1 chip=$2 target=$3 version=$4 probe=${5:-probe packet=512 serial=OCD01}
  rm -f "$WORK/chip.state" "$WORK/ocd-readback.bin" "$WORK/ocd.transcript" "$WORK/ocd.stats"
  printf '%s\n%s state=chip.state\ntranscript ocd.transcript\nstats ocd.stats\n' "$probe" "$chip" >"$bench"
  start_gadget "$bench" || return
  local t0=$(date +%s.%N)
  run "$VORN" -d "$version" -t "$target" -p -v -f "$image"
  [ "$rc" -eq 0 ] && run "$VORN" -d "$version" -t "$target" -r -z "$size" -f "$WORK/ocd-readback.bin"
  local t1=$(date +%s.%N)
  stop_gadget
  expect_run_ok "$name: vorn programs, verifies and reads back"
  local exchanges=$(($(wc -l <"$WORK/ocd.transcript" 2>/dev/null || echo 0) / 2))
  echo "  vorn: $exchanges exchanges, $(awk "BEGIN { print $t1 - $t0 }") s"
  time_by_cause vorn "$WORK/ocd.stats" "$([ "$version" = 1 ] && echo hid || echo bulk)"
}

# A case runs unless USB_JOB_ONLY leaves its name out.
wanted() { [ -z "${USB_JOB_ONLY:-}" ] || echo "$1" | grep -Eq "$USB_JOB_ONLY"; }

samd='chip samd id=0x10010300 flash_kb=256'
g0='chip stm32g0 flash_kb=128'
# OpenOCD walks the MEM-AP's ROM table: every component the core has, identified. Per core
# (Cortex-M0+, M4, M7): name, chip line, target configuration, the parts and classes it finds.
# (The classes: 0x1 a ROM table, 0xe the core's components.)
dap_info() {
  local name=$1 chip=$2 config=$3 expected=$4
  wanted "$name" || return 0
  printf 'probe packet=512 serial=OCD01\n%s\n' "$chip" >"$bench"
  start_gadget "$bench" || return
  openocd -f interface/cmsis-dap.cfg -c "cmsis_dap_backend usb_bulk" -c "transport select swd" \
    -c "set WORKAREASIZE 0" -f "target/$config" -c "init" -c "dap info 0" -c "shutdown" >"$WORK/openocd.log" 2>&1
  stop_gadget
  local found=$(grep -oE 'Part is 0x[0-9a-f]+|Component class is 0x[0-9a-f]+|End of ROM table|Type is MEM-AP [A-Z0-9]+' \
    "$WORK/openocd.log" | sed 's/Component class is //; s/Part is //; s/Type is MEM-AP //' | tr '\n' ' ')
  expect_eq "$name: OpenOCD's dap info finds the AP, the ROM table, the SCS, DWT and FPB/BPU" "$expected" "$found"
}
dap_info "samd21 dap info" "$samd" at91samdXX.cfg \
  "AHB3 0x4c0 0x1 0x008 0xe 0x00a 0xe 0x00b 0xe End of ROM table "
dap_info "sam4 dap info" "chip sam4" at91sam4sXX.cfg \
  "AHB3 0x4c4 0x1 0x000 0xe 0x002 0xe 0x003 0xe End of ROM table "
dap_info "same70 dap info" "chip same70" atsamv.cfg \
  "AHB3 0x4c7 0x1 0x000 0xe 0x002 0xe 0x003 0xe End of ROM table "

# 64 KB over bulk, with vorn's count for the same job beside OpenOCD's; 16 KB over HID.
new_image 65536
if wanted samd21; then
  check_openocd "samd21 usb_bulk 64 KB" usb_bulk "$samd" at91samdXX.cfg 0 samd21
  count_vorn "samd21 v2 64 KB" "$samd" samd21 2
fi
if wanted stm32g0; then
  check_openocd "stm32g0 usb_bulk 64 KB" usb_bulk "$g0" stm32g0x.cfg 0x08000000 stm32g0
  count_vorn "stm32g0 v2 64 KB" "$g0" stm32g0 2
fi
new_image 16384
# OpenOCD takes a HID probe with Atmel's vendor ID (the bench's default) for one with 512-byte
# reports; the 64-byte probe has another vendor ID.
if wanted samd21; then
  check_openocd "samd21 hid (64-byte reports) 16 KB" hid "$samd" at91samdXX.cfg 0 samd21 \
    "probe hid packet=64 vid=0x1209 pid=0x0001 serial=OCD64"
  count_vorn "samd21 v1/64 16 KB" "$samd" samd21 1 "probe hid packet=64 vid=0x1209 pid=0x0001 serial=OCD64"
fi
if wanted stm32g0; then
  check_openocd "stm32g0 hid (1024-byte reports) 16 KB" hid "$g0" stm32g0x.cfg 0x08000000 stm32g0 \
    "probe hid packet=1024 serial=OCD1K"
  count_vorn "stm32g0 v1/1024 16 KB" "$g0" stm32g0 1 "probe hid packet=1024 serial=OCD1K"
fi

# The other families, 16 KB each over one transport, with vorn's count beside OpenOCD's (over
# the same CMSIS-DAP version): bench model (its default chip), backend, target configuration,
# flash base, -t name for vorn. OpenOCD's stm32l4x driver serves the STM32G4 and STM32WB55, its
# stm32f2x driver the GD32F4.
while read -r model backend config base target; do
  [ -n "$model" ] && wanted "$model" || continue
  check_openocd "$model $backend 16 KB" "$backend" "chip $model" "$config" "$base" "$target"
  version=2
  [ "$backend" = hid ] && version=1
  count_vorn "$model v$version 16 KB" "chip $model" "$target" "$version"
done <<'TABLE'
samd5x    usb_bulk atsame5x.cfg        0          samd51
sam3x     usb_bulk at91sam3ax_8x.cfg   0x00080000 sam3x
sam3u     hid      at91sam3u4e.cfg     0x00080000 sam3u
sam4      usb_bulk at91sam4sXX.cfg     0x00400000 sam4s
same70    usb_bulk atsamv.cfg          0x00400000 same70
stm32g4   usb_bulk stm32g4x.cfg        0x08000000 stm32g4
stm32wb55 usb_bulk stm32wbx.cfg        0x08000000 stm32wb55
gd32f4    usb_bulk stm32f4x.cfg        0x08000000 gd32f4xx
TABLE
# A 256 KB STM32G4 in its shipped dual-bank mode: bank 2 at 0x08040000, after a gap of 128 KB.
# OpenOCD's stm32l4x driver knows the gap and programs both banks; vorn reads them back as
# addresses (the gap as 0xFF), and OpenOCD's read-back of each bank equals what it wrote.
if wanted stm32g4-dual; then
  name="stm32g4-dual 256 KB usb_bulk both banks"
  g4dual='chip stm32g4 flash_kb=256'
  head -c 131072 /dev/urandom >"$WORK/ocd-bank1.bin"
  head -c 131072 /dev/urandom >"$WORK/ocd-bank2.bin"
  rm -f "$WORK/chip.state" "$WORK/ocd-rb1.bin" "$WORK/ocd-rb2.bin" "$WORK/state.bin"
  printf 'probe packet=512 serial=OCD01\n%s state=chip.state\n' "$g4dual" >"$bench"
  start_gadget "$bench"
  openocd -d${OPENOCD_DEBUG:-1} -f interface/cmsis-dap.cfg -c "cmsis_dap_backend usb_bulk" -c "transport select swd" \
    -c "set WORKAREASIZE 0" -f target/stm32g4x.cfg -c "init" -c "reset halt" \
    -c "program $WORK/ocd-bank1.bin 0x08000000 verify" -c "program $WORK/ocd-bank2.bin 0x08040000 verify" \
    -c "dump_image $WORK/ocd-rb1.bin 0x08000000 131072" -c "dump_image $WORK/ocd-rb2.bin 0x08040000 131072" \
    -c "shutdown" >"$WORK/openocd-g4-dual.log" 2>&1
  rc=$?
  stop_gadget
  if [ "$rc" -eq 0 ]; then ok "$name: OpenOCD programs and verifies"
  else not_ok "$name: OpenOCD (status $rc)"; tail -${OPENOCD_LOG_LINES:-25} "$WORK/openocd-g4-dual.log" | sed 's/^/  /'; fi
  if cmp -s "$WORK/ocd-bank1.bin" "$WORK/ocd-rb1.bin" && cmp -s "$WORK/ocd-bank2.bin" "$WORK/ocd-rb2.bin"; then
    ok "$name: OpenOCD's read-back of both banks equals the images"
  else not_ok "$name: OpenOCD's read-back differs from the images"; fi
  printf 'probe\n%s state=chip.state\n' "$g4dual" >"$bench"
  VORN_SIM_BENCH=$bench "$VORN_SIM" -t stm32g4 -r -f "$WORK/state.bin" >/dev/null 2>&1
  head -c 131072 /dev/zero | tr '\0' '\377' >"$WORK/ocd-gap.bin"
  cat "$WORK/ocd-bank1.bin" "$WORK/ocd-gap.bin" "$WORK/ocd-bank2.bin" >"$WORK/ocd-dual.bin"
  if cmp -s "$WORK/ocd-dual.bin" "$WORK/state.bin"; then ok "$name: vorn reads both banks and the gap back"
  else not_ok "$name: vorn's read of the chip differs from bank 1, gap and bank 2"; fi
fi
finish
