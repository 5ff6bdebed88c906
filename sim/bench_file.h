// The description of the bench that vorn-sim runs on, read from the file named by the
// environment variable VORN_SIM_BENCH (only the bench reads it; vorn knows nothing of it).
//
//   # comment
//   probe [hid] [bulk] [packet=64] [vid=0x03eb] [pid=0x2140] [manufacturer="..."] [product="..."]
//         [serial="..."] [interface="..."] [info_vendor="..."] [info_product="..."]
//         [info_serial="..."] [firmware="..."] [caps=3] [caps_length=1] [latency_us=N]
//         [unopenable] [held]
//   chip <model> [state=<file>] [power_on] [<param>=<value> ...]   attached to the last probe
//   fault [wait=N] [fault=N] [no_ack=N] [wrong_echo=N] [short_answer=N] [stall=N] [silent]
//         [unplug] [after=N | at=<addr> | operation[=K]]                 for the last probe
//   transcript <file>                    the last probe's exchanges are written there at exit
//   time <file>                                           virtual time of the run is written there
//   stats <file>             the bench's counters (sim/bench_stats.h), "name value" lines, at exit
//
// A probe line with neither hid nor bulk offers both. A string value "-" means the device has no
// such string. manufacturer, product and serial set both the USB string and the DAP_Info answer;
// info_vendor, info_product and info_serial then set the DAP_Info answer alone ("" answers
// none). caps_length is the length the capabilities answer claims (1 or 2, or anything else to
// see the host refuse it). A transcript file holds one exchange per pair of lines, the request
// as the probe received it and the answer as it sent it, bytes in lower-case hex:
//   > 00 f0
//   < 00 01 03
// A fault line's faults are in force from the start, or, with a trigger, from the moment it
// fires: after=N when N exchanges have been answered, at=<addr> at the first debugger access of
// any chip's bus that covers the address (the access itself goes through; the fault strikes the
// transfers after it, in the same packet or later), operation=K at the start of the Kth flash
// operation of any chip model (operation alone: the first). wait, fault and no_ack answer that
// many SWD transfer attempts WAIT, FAULT or nothing (wait=N is absorbed by the probe's WAIT
// retries while N does not exceed them); stall=N answers N transfers WAIT on every retry;
// wrong_echo and short_answer spoil that many answers; silent: the probe answers no command
// from then on, so each read waits its limit and fails; unplug: the probe leaves the USB, and
// every later call on it (write, read, open, listing) fails as it does on Linux when the
// device is gone. A fault striking inside a command loses that command's answer (silent,
// unplug) or spoils it. Several fault lines add up.
//
// Virtual time: every exchange costs the USB's share (probe.h: two 1 ms frames for full-speed
// HID, two 125 us microframes for high-speed bulk, or latency_us) and the wire time of its SWD
// transfers, sequences and JTAG scans at the clock DAP_SWJ_Clock set; a read whose answer takes
// longer than its limit fails as it would time out.
//
// A chip's state file holds its state: read before the run when it exists, written back when
// the process exits, however the run ended, so that a sequence of runs behaves like one chip
// left powered; a run is not a power-on. The run holds a lock on the file (flock on <file>.lock)
// from loading it to writing it back, so that concurrent runs on one chip take turns, each
// seeing the last one's work; the state is written to <file>.new and renamed into place, and a
// failed write is the bench file's error (status 1). With power_on the chip is power-cycled
// after its state is loaded, before the run (sim/chip.h says what takes effect when). Relative
// paths are relative to the bench file.
//
// Without VORN_SIM_BENCH the bench is one probe (HID and bulk) with a SAM D21J18A on it.
#pragma once

#include <string>

namespace sim {

class bench;

// Fills the bench from the description (or the default); ends the run on a malformed file.
void load_bench_description(bench &b);

// Parses description text into the bench; dir resolves relative paths. Returns an error text,
// empty on success.
std::string parse_bench_description(bench &b, const std::string &text, const std::string &dir);

// Writes every chip's state back to its file and releases the files' locks (also run at exit,
// where a failure ends the run with status 1). Returns the first failure, empty on success.
std::string save_bench_state();
// Drops what the description asked to be written at exit, writing nothing (a test's bench is
// cleared); the state files' locks are released.
void forget_bench_state();

}  // namespace sim
