# Several probes at once, as a production line programs many boards from one host: four bench
# probes (two over v1, two over v2), each with its own chip, programmed, verified and read back
# by four vorn processes side by side, each choosing its probe with -s; every run ends with
# status 0 and every chip holds its own image. Then the same with one probe unplugged in
# mid-run: that run fails alone, the other three finish.
. /src/scripts/usb/lib.sh

size=16384
bench=$WORK/several.bench
serials="HIDA HIDB BULKA BULKB"
# Four device controllers: four gadgets at once.
if ! { rmmod dummy_hcd && modprobe dummy_hcd num=4; }; then
  not_ok "dummy_hcd does not load with four controllers"
  finish
  exit
fi

write_bench() {
  : >"$bench"
  local s
  for s in $serials; do
    case $s in HID*) kind=hid ;; *) kind=bulk ;; esac
    rm -f "$WORK/$s.state"
    printf 'probe %s packet=512 serial=%s\nchip samd id=0x10010300 flash_kb=256 state=%s.state\n' \
      "$kind" "$s" "$s" >>"$bench"
    head -c "$size" /dev/urandom >"$WORK/$s.bin"
  done
}

# One vorn per probe, side by side; each run's status in <serial>.rc.
program_all() {
  local s pids=
  for s in $serials; do
    (
      "$VORN" -s "$s" -t samd21 -e -p -v -f "$WORK/$s.bin" >"$WORK/$s.out" 2>"$WORK/$s.err" &&
        "$VORN" -s "$s" -t samd21 -r -z "$size" -f "$WORK/$s.back" >>"$WORK/$s.out" 2>>"$WORK/$s.err"
      echo $? >"$WORK/$s.rc"
    ) &
    pids="$pids $!"
  done
  # shellcheck disable=SC2086
  wait $pids
}

# What the chip of probe s holds, read from its state file by vorn-sim.
chip_holds_image() {
  local s=$1
  printf 'probe\nchip samd id=0x10010300 flash_kb=256 state=%s.state\n' "$s" >"$WORK/$s.one"
  VORN_SIM_BENCH=$WORK/$s.one "$VORN_SIM" -t samd21 -r -z "$size" -f "$WORK/$s.state.bin" >/dev/null 2>&1 &&
    cmp -s "$WORK/$s.bin" "$WORK/$s.state.bin"
}

write_bench
if start_gadget "$bench"; then
  program_all
  stop_gadget
  for s in $serials; do
    rc=$(cat "$WORK/$s.rc" 2>/dev/null || echo none)
    if [ "$rc" = 0 ]; then ok "four at once: $s ends with status 0"
    else not_ok "four at once: $s ends with status $rc"; sed 's/^/  /' "$WORK/$s.err"; fi
    if cmp -s "$WORK/$s.bin" "$WORK/$s.back"; then ok "four at once: $s reads back its own image"
    else not_ok "four at once: $s does not read back its image"; fi
    if chip_holds_image "$s"; then ok "four at once: $s's chip holds its image"
    else not_ok "four at once: $s's chip does not hold its image"; fi
  done
fi

# One probe unplugged in the middle of its programming: only its run fails.
write_bench
if start_gadget "$bench" --unplug-serial BULKA --unplug-after 300; then
  program_all
  stop_gadget
  for s in $serials; do
    rc=$(cat "$WORK/$s.rc" 2>/dev/null || echo none)
    if [ "$s" = BULKA ]; then
      expect_eq "one unplugged: BULKA's run fails" 1 "$rc"
      case "$(cat "$WORK/$s.err")" in
        "Error: WinUsb_WritePipe() failed"|"Error: WinUsb_ReadPipe() failed")
          ok "one unplugged: BULKA ends with the transport's error" ;;
        *) not_ok "one unplugged: BULKA's error is not one transport error: $(cat "$WORK/$s.err")" ;;
      esac
    else
      if [ "$rc" = 0 ] && chip_holds_image "$s"; then ok "one unplugged: $s finishes and its chip holds its image"
      else not_ok "one unplugged: $s ends with status $rc"; sed 's/^/  /' "$WORK/$s.err"; fi
    fi
  done
fi
finish
