// The whole run on vorn-sim, command line to exit status: the listings, the choice of probe and
// transport, the probe's identification and set-up as the probe sees them, and the driver's
// operations in their fixed order on a virtual SAM D21.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "run_program.h"
#include "target.h"

namespace {

// A SAM D21J18A whose flash and fuses outlive each run.
const std::string SAMD21 = "chip samd id=0x10010300 flash_kb=256 state=samd21.state\n";

// What -b prints up to the driver for a default probe, dual-transport, of that serial number.
std::string setup_text(const std::string &serial) {
  // The parentheses hold capability letters, then the transport versions the probe offers: the
  // cases below get S from caps=1, J from caps=2 and a lone 1 from an HID-only probe. Any bench
  // that overrides vendor, product, firmware or capabilities has to spell its expected text out
  // instead of calling this.
  return "Debugger: Virtual Devices Virtual CMSIS-DAP " + serial +
         " 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v2\nClock frequency: 16.0 MHz\n";
}

// One complete run and everything it must leave behind. Both output texts are compared whole, so
// an empty string demands silence on that stream.
struct run_case {
  const char *name;
  // Bench description, one item per line; a line such as transcript follows the probe it belongs
  // to.
  std::string bench;
  // Options only, without the program's name, so {} is a run with no options at all.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Builds a separate bench for each case from its own description and runs the program once on it.
// The checks are EXPECT, so a wrong output still lets the error text and status be reported.
void expect_run(const run_case &c) {
  // Every case of a table fails on the same three lines below; the trace is what tells which case
  // it was.
  SCOPED_TRACE(c.name);
  e2e_bench bench(c.bench);
  program_result_t r = bench.run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// Each probe on these benches records its requests, and the transcripts must stay empty: listing
// probes and refusing a target both have to finish without a single request to a probe.
TEST(E2eRun, ListingsAndMissingTargetOpenNoProbe) {
  // One probe of each kind: HID only, bulk only with its own strings, and dual. B2 stands second
  // on the bench but must be listed last, as index 2, because the dual C3 has an HID row and B2
  // has none.
  const std::string three =
      "probe hid serial=A1\ntranscript t0\n"
      "probe bulk serial=B2 manufacturer=\"Other Maker\" product=\"Link\"\ntranscript t1\n"
      "probe serial=C3\ntranscript t2\n";
  const run_case cases[] = {
      {"no options", "probe\ntranscript t0\n", {}, "", "Error: no target type specified (use '-t' option)\n", 1},
      {"no target, only -b", "probe\ntranscript t0\n", {"-b"}, "",
       "Error: no target type specified (use '-t' option)\n", 1},
      // A name that tries to forge a second error line stays on the line that refuses it.
      {"-t with a newline", "probe\ntranscript t0\n", {"-b", "-t", "samd21\nError: fake"}, "",
       "Error: unknown target type 'samd21\\nError: fake'; see '-t list' for a list of supported targets\n", 1},
      {"-l without probes", "", {"-l"}, "Attached debuggers:\n", "", 0},
      // HID rows first, in the order found; a bulk-only probe after them.
      {"-l with v1, v2 and dual probes, -t ignored", three, {"-l", "-t", "nosuch"},
       "Attached debuggers:\n"
       "  0: A1 - Virtual Devices Virtual CMSIS-DAP (1)\n"
       "  1: C3 - Virtual Devices Virtual CMSIS-DAP (12)\n"
       "  2: B2 - Other Maker Link (2)\n",
       "", 0},
      {"-l before -t list", three, {"-t", "list", "-l"},
       "Attached debuggers:\n"
       "  0: A1 - Virtual Devices Virtual CMSIS-DAP (1)\n"
       "  1: C3 - Virtual Devices Virtual CMSIS-DAP (12)\n"
       "  2: B2 - Other Maker Link (2)\n",
       "", 0},
  };
  // The body of expect_run is repeated here because the bench must still exist after the run for
  // its transcripts to be read.
  for (const run_case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e_bench bench(c.bench);
    program_result_t r = bench.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // All three names are asked for in every case, so a transcript that the bench never declared
    // has to read as an empty list too.
    for (const char *t : {"t0", "t1", "t2"}) EXPECT_EQ(bench.requests(t), std::vector<std::string>{}) << t;
  }
}

// The expected text comes from target_list() itself, run in a child process that captures its
// output, so adding a family does not require a change here.
TEST(E2eRun, FamilyListNeedsNoProbe) {
  std::string families = run_in_child([] { target_list(); }).out;
  // Without this check an empty list on both sides would compare equal and the test would prove
  // nothing.
  ASSERT_NE(families.find("samd21"), std::string::npos);
  // No probe, one that cannot be opened, and two with no -s to choose between them: a run that
  // went on to choose a probe would fail on each of these.
  for (const char *description : {"", "probe unopenable\n", "probe\nprobe\n"}) {
    SCOPED_TRACE(description);
    e2e_bench bench(description);
    program_result_t r = bench.run({"-t", "list"});
    EXPECT_EQ(r.out, families);
    EXPECT_EQ(r.status, 0);
  }
}

// The chosen probe is recognised by the serial number in the Debugger line, so the probes on one
// bench need different serials.
TEST(E2eRun, ProbeChoice) {
  const std::string none = "";
  const std::string one = "probe\n";
  const std::string two = "probe serial=A1\nprobe serial=B2\n";
  const std::string three = "probe serial=A1\nprobe serial=B2\nprobe serial=7\n";
  // The same count as the bench above but no serial 7, so only the serial lookup can make the
  // outcome differ.
  const std::string three_no7 = "probe serial=A1\nprobe serial=B2\nprobe serial=C3\n";
  // Serial numbers that look like indices: an index below the count wins over them.
  const std::string numeric = "probe serial=2\nprobe serial=X\nprobe serial=Y\n";
  // An index past the end, an unknown serial and an empty -s all end in this one message.
  const std::string unable = "Error: unable to find a debugger with a specified serial number\n";

  struct choice_case {
    const char *name;
    // Refers to one of the named strings above, which must outlive the table.
    const std::string &bench;
    // Option and value are two separate arguments; an empty vector leaves -s out altogether.
    std::vector<std::string> serial;  // the -s option, if any
    // Null means that the run must fail, with nothing on standard output and status 1. VB0001 is
    // the serial of a probe line that gives none.
    const char *chosen;               // serial number of the chosen probe, or null
    std::string err;
  };
  // A number below the probe count is an index, anything else a serial. With three probes, 2 picks
  // the third, Y, although the first has serial 2; 7 is not below 3, so it is looked up as a
  // serial; 1x is not taken as index 1.
  const choice_case cases[] = {
      {"one probe, no -s", one, {}, "VB0001", ""},
      {"one probe, its index", one, {"-s", "0"}, "VB0001", ""},
      {"one probe, its serial", one, {"-s", "VB0001"}, "VB0001", ""},
      {"one probe, index beyond", one, {"-s", "1"}, nullptr, unable},
      {"one probe, no such serial", one, {"-s", "VB0002"}, nullptr, unable},
      {"one probe, empty -s", one, {"-s", ""}, nullptr, unable},
      {"three, index 1 is the second", three, {"-s", "1"}, "B2", ""},
      {"three, by serial", three, {"-s", "B2"}, "B2", ""},
      {"three, 7 is a serial", three, {"-s", "7"}, "7", ""},
      {"three, 7 matches nothing", three_no7, {"-s", "7"}, nullptr, unable},
      {"three, index wins over a serial", numeric, {"-s", "2"}, "Y", ""},
      {"three, text after the digits", three, {"-s", "1x"}, nullptr, unable},
      {"three, empty -s", three, {"-s", ""}, nullptr, unable},
      {"serial case matters", three, {"-s", "b2"}, nullptr, unable},
      {"none, no -s", none, {}, nullptr, "Error: no debuggers found\n"},
      {"none, index 0", none, {"-s", "0"}, nullptr, unable},
      {"two, no -s", two, {}, nullptr, "Error: more than one debugger found, please specify a serial number\n"},
  };
  for (const choice_case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e_bench bench(c.bench);
    // -b makes the run print which probe it opened, and with no action requested the run can
    // succeed on a bench without a chip.
    std::vector<std::string> args = {"-b", "-t", "samd21"};
    args.insert(args.end(), c.serial.begin(), c.serial.end());
    program_result_t r = bench.run(args);
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(r.out, c.chosen ? setup_text(c.chosen) : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.chosen ? 0 : 1);
  }
}

TEST(E2eRun, TransportChoice) {
  // The first argument is what the probe offers, the second what the run opened: "12" and 1
  // describe a dual probe used over HID.
  auto text = [](const char *versions, int used) {
    return "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, " + std::string(versions) +
           ")\nUsing CMSIS-DAP v" + std::to_string(used) + "\nClock frequency: 16.0 MHz\n";
  };
  // For a known version that this probe lacks. Versions 0 and 3 are refused with another message
  // that repeats the number, even though the probe there is dual.
  const std::string unsupported = "Error: selected debugger does not support this CMSIS-DAP version\n";
  const run_case cases[] = {
      {"dual, default is v2", "probe\n", {"-b", "-t", "samd21"}, text("12", 2), "", 0},
      {"dual, -d 1", "probe\n", {"-b", "-t", "samd21", "-d", "1"}, text("12", 1), "", 0},
      {"dual, -d 2", "probe\n", {"-b", "-t", "samd21", "-d", "2"}, text("12", 2), "", 0},
      {"HID only, default is v1", "probe hid\n", {"-b", "-t", "samd21"}, text("1", 1), "", 0},
      {"bulk only, default is v2", "probe bulk\n", {"-b", "-t", "samd21"}, text("2", 2), "", 0},
      {"HID only, -d 2", "probe hid\n", {"-b", "-t", "samd21", "-d", "2"}, "", unsupported, 1},
      {"bulk only, -d 1", "probe bulk\n", {"-b", "-t", "samd21", "-d", "1"}, "", unsupported, 1},
      {"-d 0", "probe\n", {"-b", "-t", "samd21", "-d", "0"}, "", "Error: unsupported CMSIS-DAP version: 0\n", 1},
      {"-d 3", "probe\n", {"-b", "-t", "samd21", "-d", "3"}, "", "Error: unsupported CMSIS-DAP version: 3\n", 1},
  };
  for (const run_case &c : cases) expect_run(c);
}

TEST(E2eRun, ProbeIdentificationAndClock) {
  // Raised after the Debugger line is printed: with -b the JTAG-only case expects that line and
  // then this error, but no transport or clock line.
  const std::string swd_required = "Error: SWD support required\n";
  // Raised before the Debugger line, so standard output stays empty even with -b. One and two
  // bytes of capabilities are accepted; none and three are not.
  const std::string bad_caps = "Error: incorrect DAP_INFO_CAPABILITIES size\n";
  // The case that uses this also sets packet=512, leaving room for 200 characters in one reply.
  const std::string long_vendor(200, 'V');
  // -c counts in kHz, and the printed unit changes at 1000: 999 gives 999.0 kHz and 1000 gives 1.0
  // MHz.
  const run_case cases[] = {
      {"DAP_Info strings come first", "probe info_vendor=\"Dap Vendor\" info_product=Dap info_serial=D9 firmware=0254\n",
       {"-b", "-t", "samd21"},
       "Debugger: Dap Vendor Dap D9 0254 (SJ, 12)\nUsing CMSIS-DAP v2\nClock frequency: 16.0 MHz\n", "", 0},
      {"the row's strings stand in for empty ones, firmware has none",
       "probe manufacturer=\"Row Maker\" product=\"Row CMSIS-DAP\" serial=R1 info_vendor=\"\" info_product=\"\" "
       "info_serial=\"\" firmware=\"\"\n",
       {"-b", "-t", "samd21"},
       "Debugger: Row Maker Row CMSIS-DAP R1  (SJ, 12)\nUsing CMSIS-DAP v2\nClock frequency: 16.0 MHz\n", "", 0},
      {"a long vendor string whole", "probe packet=512 info_vendor=" + long_vendor + "\n", {"-b", "-t", "samd21"},
       "Debugger: " + long_vendor + " Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v2\n"
       "Clock frequency: 16.0 MHz\n", "", 0},
      {"SWD only, HID only", "probe hid caps=1\n", {"-b", "-t", "samd21"},
       "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (S, 1)\nUsing CMSIS-DAP v1\n"
       "Clock frequency: 16.0 MHz\n", "", 0},
      {"capabilities in two bytes", "probe caps_length=2\n", {"-b", "-t", "samd21"}, setup_text("VB0001"), "", 0},
      {"JTAG only", "probe caps=2\n", {"-b", "-t", "samd21"},
       "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (J, 12)\n", swd_required, 1},
      {"JTAG only, quiet", "probe caps=2\n", {"-t", "samd21"}, "", swd_required, 1},
      {"no capabilities", "probe caps=0\n", {"-t", "samd21"}, "", swd_required, 1},
      {"capabilities in three bytes", "probe caps_length=3\n", {"-b", "-t", "samd21"}, "", bad_caps, 1},
      {"capabilities in no bytes", "probe caps_length=0\n", {"-b", "-t", "samd21"}, "", bad_caps, 1},
      {"-c 500", "probe\n", {"-b", "-t", "samd21", "-c", "500"},
       "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v2\n"
       "Clock frequency: 500.0 kHz\n", "", 0},
      {"-c 999", "probe\n", {"-b", "-t", "samd21", "-c", "999"},
       "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v2\n"
       "Clock frequency: 999.0 kHz\n", "", 0},
      {"-c 1000", "probe\n", {"-b", "-t", "samd21", "-c", "1000"},
       "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v2\n"
       "Clock frequency: 1.0 MHz\n", "", 0},
  };
  for (const run_case &c : cases) expect_run(c);
}

// The probe's identification and set-up, as the probe received them.
const std::vector<std::string> IDENTIFY = {"00 01", "00 02", "00 03", "00 04", "00 f0", "00 fe"};
// A disconnect comes first, then a connect in SWD mode, the transfer settings and the SWD
// settings. In the third request the two retry counts are little-endian: 00 80 is 32768 and 80 00
// is 128.
const std::vector<std::string> SET_UP = {"03", "02 01", "04 00 00 80 80 00", "13 00"};
// The frequency in Hz follows the command byte, lowest byte first: 00 24 f4 00 is 0x00F42400, or
// 16000000.
const std::string CLOCK_16MHZ = "11 00 24 f4 00";
// 20 a1 07 00 is 0x0007A120, or 500000 Hz, which is what -c 500 must send.
const std::string CLOCK_500KHZ = "11 20 a1 07 00";
const std::string LED_ON = "01 00 01", LED_OFF = "01 00 00", DISCONNECT = "03";
// nRESET low, then high: the -x pulse.
const std::vector<std::string> RESET_PULSE = {"10 00 80 00 00 00 00", "10 80 80 00 00 00 00"};
// nRESET pulsed with SWCLK and SWDIO held high, after the driver is done.
const std::vector<std::string> RESET_TARGET_HW = {"10 03 83 00 00 00 00", "10 83 83 00 00 00 00"};

// Joins the parts in the order given, duplicates included. Single requests have to be wrapped in
// braces to form a part, as in {LED_OFF, DISCONNECT}.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The transcript is compared whole, so one transfer to the chip would fail the case even though a
// usable chip is on the bench.
TEST(E2eRun, WithoutActionsTheDriverIsNeverSelected) {
  struct case_t {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> requests;
    // In microseconds. For -x 100 it is 110000: the 100 ms pulse and 10 ms more. It is only a
    // lower bound, and 0 asks nothing of the time.
    uint64_t min_time_us;  // the run's virtual time at least
  };
  const case_t cases[] = {
      {"-t alone", {"-t", "samd21"},
       concat({IDENTIFY, SET_UP, {CLOCK_16MHZ, LED_ON}, {LED_OFF, DISCONNECT}}), 0},
      {"-x 100", {"-t", "samd21", "-x", "100"},
       concat({IDENTIFY, SET_UP, {CLOCK_16MHZ, LED_ON}, RESET_PULSE, {LED_OFF, DISCONNECT}}), 110000},
      {"-x 100 -c 500", {"-c", "500", "-x", "100", "-t", "samd21"},
       concat({IDENTIFY, SET_UP, {CLOCK_500KHZ, LED_ON}, RESET_PULSE, {LED_OFF, DISCONNECT}}), 110000},
      // A duration that reads as negative is no pulse.
      {"-x 0xFFFFFFFF", {"-t", "samd21", "-x", "0xFFFFFFFF"},
       concat({IDENTIFY, SET_UP, {CLOCK_16MHZ, LED_ON}, {LED_OFF, DISCONNECT}}), 0},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    e2e_bench bench("probe\ntranscript t\ntime time\n" + SAMD21);
    program_result_t r = bench.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(bench.requests("t"), c.requests);
    // The virtual time is read back from a file as text; stoull throws if that text does not start
    // with a number.
    EXPECT_GE(std::stoull(bench.read("time")), c.min_time_us);
  }
}

// Only the two ends of the transcript are fixed here; what the driver sends between them is left
// open, apart from its last request.
TEST(E2eRun, ActionsRunBetweenSetUpAndClose) {
  e2e_bench bench("probe\ntranscript t\n" + SAMD21);
  bench.write("image.bin", std::string(3000, 'A'));
  program_result_t r = bench.run({"-x", "100", "-c", "500", "-t", "samd21", "-e", "-f", "image.bin", "-p"});
  // Fatal, because the slices below make sense only for a run that reached its end.
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> requests = bench.requests("t");
  std::vector<std::string> head = concat({IDENTIFY, SET_UP, {CLOCK_500KHZ, LED_ON}, RESET_PULSE});
  std::vector<std::string> tail = concat({RESET_TARGET_HW, {LED_OFF, DISCONNECT}});
  // Strictly greater, so that the driver sent at least one request. It also keeps both slices from
  // overlapping and the index just before the tail in range, which is why it has to be an ASSERT.
  ASSERT_GT(requests.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(std::vector<std::string>(requests.end() - static_cast<long>(tail.size()), requests.end()), tail);
  // The driver's deselect (a DAP_Transfer) comes just before the reset with the pins high.
  EXPECT_EQ(requests[requests.size() - tail.size() - 1].substr(0, 2), "05");
}

// Three runs share one bench, and the chip's state file carries the lock from the first to the
// second and into the third, so their order matters.
TEST(E2eRun, DriverOperationsInTheirFixedOrder) {
  e2e_bench bench("probe\n" + SAMD21);
  std::string image(3000, 0);
  // Only the low eight bits are kept: byte 36 is 253 and byte 37 is 260, stored as 4. As 7 is odd,
  // 256 bytes pass before the pattern repeats, so misplaced data is likely to show in the
  // verification.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + 1);
  bench.write("image.bin", image);
  // The Target line follows the set-up text in runs with -b that select the driver.
  const std::string head = setup_text("VB0001") + "Target: SAM D21J18A (Rev D)\n";

  // Given in reverse: run as unlock, erase, program, verify, lock. Verification passes, so it
  // ran before the lock.
  program_result_t r = bench.run({"-b", "-k", "-v", "-p", "-e", "-u", "-f", "image.bin", "-t", "samd21"});
  // Three dots belong to each heading and the fourth is progress. The full read below prints 32
  // for 256 KB, one for each 8 KB, and the 3000-byte image fits in the first of those.
  EXPECT_EQ(r.out, head +
                       "Unlocking... done.\n"
                       "Erasing... done.\n"
                       "Programming.... done.\n"
                       "Verification.... done.\n"
                       "Locking... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // A new process meets the locked chip here, so the lock must have been kept in the state file.
  // Without -u the read has to be refused.
  r = bench.run({"-t", "samd21", "-r", "-f", "locked.bin"});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  // Unlock (a chip erase) runs before the read, the fuses last.
  r = bench.run({"-b", "-F", "r,7:0,", "-r", "-f", "erased.bin", "-u", "-t", "samd21"});
  EXPECT_EQ(r.out, head + "Unlocking... done.\nReading..." + std::string(32, '.') +
                       " done.\n"
                       "Fuses:\n"
                       "  reading bits 7:0 from section 0: 0xff (255)\n"
                       "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // All 262144 bytes read as 0xff, the programmed image included, which shows that the chip erase
  // came before the read.
  EXPECT_EQ(bench.read("erased.bin"), std::string(256 * 1024, '\xff'));
}

// A probe that cannot be opened is left out of the list and the choice with a warning, whereas a
// held one is still listed and chosen, and fails only when it is opened.
TEST(E2eRun, ProbesThatCannotBeUsed) {
  // The warning alone does not fail a run: the listing and the run that finds another probe still
  // end with status 0.
  const std::string denied =
      "Warning: cannot open CMSIS-DAP debugger 'Virtual CMSIS-DAP' (03eb:2140): Permission denied; install the "
      "udev rules (60-vorn-cmsis-dap.rules; see 'man vorn')\n";
  // Precedes the transport's own error, which names bulk or HID according to the version in use.
  const std::string held = "Warning: the debugger 'Virtual CMSIS-DAP' is in use by another program\n";
  // The last case asks for the held probe by serial and must fail; the free probe beside it is not
  // used in its place.
  const run_case cases[] = {
      {"unopenable, listed", "probe unopenable\n", {"-l"}, "Attached debuggers:\n", denied, 0},
      {"unopenable, chosen", "probe unopenable\n", {"-t", "samd21"}, "", denied + "Error: no debuggers found\n", 1},
      {"unopenable beside a usable one", "probe unopenable serial=U\nprobe serial=G\n", {"-b", "-t", "samd21"},
       setup_text("G"), denied, 0},
      {"held, listed", "probe held\n", {"-l"}, "Attached debuggers:\n  0: VB0001 - Virtual Devices Virtual CMSIS-DAP (12)\n",
       "", 0},
      {"held, over bulk", "probe held\n", {"-t", "samd21"}, "", held + "Error: [bulk] WinUsb_Initialize() failed\n", 1},
      {"held, over HID", "probe held\n", {"-t", "samd21", "-d", "1"}, "", held + "Error: [hid] CreateFile() failed\n", 1},
      {"held beside a free one", "probe held serial=H\nprobe serial=F\n", {"-s", "H", "-t", "samd21", "-e"}, "",
       held + "Error: [bulk] WinUsb_Initialize() failed\n", 1},
  };
  for (const run_case &c : cases) expect_run(c);
}

}  // namespace
