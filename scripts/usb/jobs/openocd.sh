# OpenOCD as a second client of the bench: it programs, verifies and reads back the bench's
# chips over CMSIS-DAP v2 (usb_bulk) and v1 (hid), running no code on the target
# (WORKAREASIZE 0). Its exchanges are counted from the probe's transcript.
. /src/scripts/usb/lib.sh

size=${OPENOCD_IMAGE_SIZE:-65536}
image=$WORK/ocd-image.bin
head -c "$size" /dev/urandom >"$image"
bench=$WORK/openocd.bench

# name, backend, chip line, target config, flash base
check_openocd() {
  local name=$1 backend=$2 chip=$3 config=$4 base=$5
  rm -f "$WORK/chip.state" "$WORK/ocd-readback.bin" "$WORK/ocd.transcript"
  printf 'probe packet=512 serial=OCD01\n%s state=chip.state\ntranscript ocd.transcript\n' "$chip" >"$bench"
  start_gadget "$bench" || return
  local t0=$(date +%s.%N)
  openocd -d${OPENOCD_DEBUG:-1} -f interface/cmsis-dap.cfg -c "cmsis_dap_backend $backend" -c "transport select swd" \
    -c "set WORKAREASIZE 0" -f "target/$config" \
    -c "init" -c "reset halt" -c "program $image $base verify" \
    -c "dump_image $WORK/ocd-readback.bin $base $size" -c "shutdown" >"$WORK/openocd.log" 2>&1
  rc=$?
  local t1=$(date +%s.%N)
  stop_gadget
  if [ "$rc" -eq 0 ]; then ok "$name: OpenOCD programs and verifies"
  else not_ok "$name: OpenOCD (status $rc)"; tail -${OPENOCD_LOG_LINES:-25} "$WORK/openocd.log" | sed 's/^/  /'; fi
  if cmp -s "$image" "$WORK/ocd-readback.bin"; then ok "$name: OpenOCD's read-back equals the image"
  else not_ok "$name: OpenOCD's read-back differs from the image"; fi
  local exchanges=$(($(wc -l <"$WORK/ocd.transcript" 2>/dev/null || echo 0) / 2))
  echo "  OpenOCD: $exchanges exchanges, $(awk "BEGIN { print $t1 - $t0 }") s"
}

check_openocd "samd21 usb_bulk" usb_bulk 'chip samd id=0x10010300 flash_kb=256' at91samdXX.cfg 0
finish
