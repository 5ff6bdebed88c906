// vorn-sim with MachXO2 FPGAs on the bench's JTAG chain, command line to exit status: JED files
// programmed and verified with their user flash pages, usercode and security, files refused
// before anything changed, the device left out of configuration mode after a failure, the
// chain's shapes, the reader's messages, and the operations the family does not have.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "jed_fixture.h"
#include "run_program.h"

namespace {

// What a run with -b prints before it reaches the target. It is a plain char pointer, so an
// expected text that goes on with a string literal has to wrap it in std::string first, while
// adding a std::string to it works directly.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

// The state file carries the chip from one run to the next on the same bench, so a second run
// finds the flash that the first one left. Tests that program first and then verify, erase or
// refuse a file depend on this.
const std::string BENCH = "probe hid\nchip machxo2 state=chip.state\n";

// Follows PREAMBLE in the -b runs that recognise the chip. The chain lists the raw IDCODE, and the
// Target line shows which part it was taken for.
std::string chain_of_1200() { return "Detected JTAG chain:\n  0: 0x012ba043\nTarget: LCMXO2-1200HC\n"; }

// The range constructor keeps zero bytes, so the result compares byte for byte with the strings
// that state_blob returns.
std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Lowest byte first, as the state file holds its numbers: le_bytes(0x12345678, 4) gives 78 56 34
// 12. n may be 8 at most, because a ninth byte would shift a 64-bit value by 64.
std::string le_bytes(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The configuration flash of the 1200HC after programming c: its rows, the rest erased.
std::string flash_after(const jed_content &c) {
  // Erased bytes are zero here, and the whole flash is 2175 rows of 16 bytes, 34800 in all. c must
  // not hold more rows than that, or the unsigned subtraction wraps round to a huge length.
  return bytes_of(c.rows) + std::string(2175 * 16 - c.rows.size(), '\0');
}

// The user flash of the 1200HC after programming c's pages on an erased one.
std::string ufm_after(const jed_content &c) {
  // Each block replaces as many bytes as it brings, so the string stays at 8176 bytes while the
  // blocks lie inside the 511 pages. A block of 3 pages at page 480 covers bytes 7680 to 7727.
  std::string ufm(511 * 16, '\0');
  for (const jed_ufm_block &b : c.ufm) ufm.replace(static_cast<size_t>(b.first_page) * 16, b.pages.size(), bytes_of(b.pages));
  return ufm;
}

// Byte i is seed + 13 * i modulo 256, so pages(2, 0x40) starts 40 4d 5a. From one page to the next
// the values move by 208, which makes neighbouring pages differ; the pattern repeats after 16
// pages.
std::vector<uint8_t> pages(int count, uint8_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(count) * 16);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// A design with initialised block RAM, user flash data and a usercode.
jed_content design_with_ufm() {
  jed_content c = jed_design("LCMXO2-1200HC");
  // The blocks cover pages 480 to 482 and pages 0 to 1, far apart and not in page order. Tests
  // reach them by index, ufm[0] for the block RAM and ufm[1] for the tag, so their order here
  // matters.
  c.ufm = {{"EBR_INIT DATA", 480, pages(3, 0x21)}, {"TAG DATA", 0, pages(2, 0x40)}};
  c.usercode = 0x12345678;
  return c;
}

// The count form is needed: a std::string made from the literal "\0" alone would be empty, while
// the flags in the state file are one byte long.
const std::string OFF(1, '\0');
const std::string ON(1, '\1');

TEST(E2eLcmxo2, ProgramsAndVerifiesAWholeDeviceAndLoadsItsConfiguration) {
  e2e_bench bench(BENCH);
  // A pattern for all 2175 rows, so the comparison of the flash below covers the device from its
  // first row to its last.
  jed_content c = jed_pattern(2175);
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-e", "-p", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + chain_of_1200() +
                       "Erasing... done.\n"
                       "Programming............,, done.\n"  // a dot at rows 0, 256, ..., 2048
                       "Verification... done.\n");
  // Nothing on the error stream is checked apart from the status, so a message printed by a run
  // that still exits with 0 is caught too.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(c));
  EXPECT_EQ(bench.state_blob("chip.state", "feature_row"), le_bytes(c.feature_row, 8));
  EXPECT_EQ(bench.state_blob("chip.state", "feabits"), le_bytes(c.feabits, 2));
  // Deselect set DONE and refreshed: the device runs the design.
  EXPECT_EQ(bench.state_blob("chip.state", "done"), std::string(1, '\1'));
  EXPECT_EQ(bench.state_blob("chip.state", "running"), std::string(1, '\1'));
}

// The second run has -p but no -e and goes over a chip that already holds a design. Its output
// shows no "Erasing..." line, yet the flash must end up holding the second design alone.
TEST(E2eLcmxo2, ProgramWithoutEraseStillStartsFromAnErasedFlash) {
  e2e_bench bench(BENCH);
  jed_content first = jed_design("LCMXO2-1200HC");
  bench.write("first.jed", jed_file("LCMXO2-1200HC", first));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-e", "-p", "-f", bench.path("first.jed")}).status, 0);

  // A second design whose bits are not a superset of the first: only an erase makes it fit.
  jed_content second = jed_design("LCMXO2-1200HC", 0x1111, 0x0003);
  // Inverting the rows gives bits that must go from 1 back to 0, which tells a real erase from
  // writing over the old contents.
  for (uint8_t &b : second.rows) b = static_cast<uint8_t>(~b);
  bench.write("second.jed", jed_file("LCMXO2-1200HC", second));
  program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-p", "-v", "-f", bench.path("second.jed")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + chain_of_1200() + "Programming............,, done.\nVerification... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(second));
  // The feature row must be replaced as well; 0x1111 is the value given to jed_design for the
  // second file.
  EXPECT_EQ(bench.state_blob("chip.state", "feature_row"), le_bytes(0x1111, 8));

  // Verifying the first design now fails on its rows; the offset and size options change nothing.
  r = bench.run({"-t", "lcmxo2", "-v", "-o", "0x100", "-z", "16", "-f", bench.path("first.jed")});
  EXPECT_EQ(r.err, "Error: configuration verification failed\n");
  EXPECT_EQ(r.status, 1);
}

// One design is programmed, then verified against copies that each differ from it in a single bit
// of a single part. Since the other parts match, the message can only come from the check of the
// changed part.
TEST(E2eLcmxo2, VerificationNamesThePartThatDiffers) {
  e2e_bench bench(BENCH);
  jed_content c = design_with_ufm();
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("design.jed")}).status, 0);

  struct case_t {
    const char *name;
    jed_content file;
    const char *error;
  };
  jed_content row = c, ebr = c, tag = c, usercode = c, feature = c, feabits = c;
  // Byte 2174 * 16 + 15 = 34799 is the end of the configuration data, so a comparison that stops a
  // row or a byte early would miss the change.
  row.rows[2174 * 16 + 15] ^= 0x80;  // the last bit of the last row
  // Byte 32 of the block is the start of its third page. The block begins at page 480, so the
  // message must name page 482, the page's place in the user flash and not in the block.
  ebr.ufm[0].pages[2 * 16] ^= 0x01;  // the first bit of the block RAM's third page
  tag.ufm[1].pages[0] ^= 0x04;
  usercode.usercode = 0x12345679;
  // The top bit of the 64-bit feature row; the constant is widened first because shifting an int
  // by 63 is undefined.
  feature.feature_row ^= uint64_t{1} << 63;
  feabits.feabits ^= 1;
  for (const case_t &k : {case_t{"row", row, "configuration verification failed"},
                          case_t{"EBR_INIT page", ebr, "user flash verification failed (page 482)"},
                          case_t{"TAG page", tag, "user flash verification failed (page 0)"},
                          case_t{"usercode", usercode, "usercode verification failed (U field 0x12345679, device 0x12345678)"},
                          case_t{"feature row", feature, "Feature Row verification failed"},
                          case_t{"feabits", feabits, "FEABITS verification failed"}}) {
    bench.write("other.jed", jed_file("LCMXO2-1200HC", k.file));
    program_result_t r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("other.jed")});
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.name;
    EXPECT_EQ(r.status, 1) << k.name;
  }
  // The file that was programmed still verifies, so the failed runs before it left the device as
  // it was.
  EXPECT_EQ(bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("design.jed")}).status, 0);
}

// Verification reads pages in batches: a page that differs at either side of a batch's end, or
// far into a later batch, is still the one named.
TEST(E2eLcmxo2, VerificationNamesAPageOfALaterBatch) {
  e2e_bench bench(BENCH);
  jed_content c = jed_design("LCMXO2-1200HC");
  // 500 pages from page 10 fill pages 10 to 509, inside the 511 of the device. The start away from
  // 0 keeps a page's number in the block apart from its number in the flash.
  c.ufm = {{"EBR_INIT DATA", 10, pages(500, 0x31)}};
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-v", "-f", bench.path("design.jed")}).status, 0);

  // In the block these are pages 447 and 448, on the two sides of a batch's end, then 470 and
  // finally 499, the last one.
  for (int page : {10 + 447, 10 + 448, 10 + 470, 509}) {
    jed_content other = c;
    // The block's index is the page less 10: for page 458 the changed byte is 448 * 16 + 5 = 7173.
    other.ufm[0].pages[static_cast<size_t>(page - 10) * 16 + 5] ^= 0x10;
    bench.write("other.jed", jed_file("LCMXO2-1200HC", other));
    program_result_t r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("other.jed")});
    EXPECT_EQ(r.err, "Error: user flash verification failed (page " + std::to_string(page) + ")\n") << page;
    EXPECT_EQ(r.status, 1) << page;
  }
}

// The bench's counter of the given name after a run of args.
uint64_t counter_after(e2e_bench &bench, const std::vector<std::string> &args, const std::string &counter) {
  // The bench needs a stats line naming the file "stats", which is read as pairs of a name and a
  // number. The status is checked with EXPECT, because the ASSERT macros cannot be used in a
  // function that returns a value.
  program_result_t r = bench.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(bench.read("stats"));
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value)
    if (name == counter) return value;
  // The failure is recorded here because the 0 returned next would pass the upper limits that the
  // caller checks.
  ADD_FAILURE() << "no " << counter << " in the stats";
  return 0;
}

// Over bulk packets with four in flight, the USB time that programming waits for is about one
// round trip (250 us) a row: a row the device has finished by the looks of its exchange needs
// no other. Verification reads hundreds of rows per flush. The erase's polls are left out by
// counting the erase alone.
TEST(E2eLcmxo2, ARowCostsOneRoundTripAndVerificationReadsRowsInBatches) {
  e2e_bench bench("probe bulk packet=512 packets=4\nchip machxo2 state=chip.state\nstats stats\n");
  bench.write("design.jed", jed_file("LCMXO2-1200HC", jed_pattern(2175)));
  const std::string file = bench.path("design.jed");
  uint64_t erase = counter_after(bench, {"-t", "lcmxo2", "-e"}, "usb_round_trip_us");
  // This run also leaves the design in chip.state for the verify below, so the order of the runs
  // matters.
  uint64_t program = counter_after(bench, {"-t", "lcmxo2", "-e", "-p", "-f", file}, "usb_round_trip_us");
  // The limit is 2175 rows at 250 us plus a tenth, 598125 us, so a second round trip for each row
  // would go far over it. The difference is unsigned: if programming took less than the erase
  // alone, it would wrap to a huge number and fail the check.
  EXPECT_LT(program - erase, 2175u * 250 * 11 / 10);
  uint64_t verify = counter_after(bench, {"-t", "lcmxo2", "-v", "-f", file}, "usb_exchanges");
  // 2175 / 8 gives 271 exchanges for the whole verify, which reading row by row could not meet.
  EXPECT_LT(verify, 2175u / 8);  // the SRAM erase's polls, the batches' packets and the steps around them
}

// The chip starts out secured, so the verify alone fails on the configuration rows. The second run
// passes although it has no -e, since programming erases first, and its verify follows in the same
// run.
TEST(E2eLcmxo2, ASecuredDeviceVerifiesOnlyAfterItsFlashIsErasedAndProgrammed) {
  e2e_bench bench("probe hid\nchip machxo2 secured=1\n");
  jed_content c = jed_design("LCMXO2-1200HC");
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  program_result_t r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.err, "Error: configuration verification failed\n");
  r = bench.run({"-t", "lcmxo2", "-p", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(E2eLcmxo2, EachPartTakesOnlyAFileOfItsOwnSignatureAndRowsAndChangesNothingForAnother) {
  // Both arrays are indexed by the same part number, so a device added to JED_DEVICES needs its
  // IDCODE at the same position here.
  const char *const idcodes[] = {"0x012B9043", "0x012BA043", "0x012BB043"};  // in the order of JED_DEVICES
  for (size_t part = 0; part < std::size(JED_DEVICES); part++) {
    const jed_device_layout &d = JED_DEVICES[part];
    e2e_bench bench(std::string("probe hid\nchip machxo2 state=chip.state idcode=") + idcodes[part] + "\n");
    jed_content fits = jed_design(d.name);
    bench.write("fits.jed", jed_file(d.name, fits));
    program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-p", "-v", "-f", bench.path("fits.jed")});
    EXPECT_NE(r.out.find(std::string("Target: ") + d.name + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << d.name;
    // The whole state file serves as the reference: the refused runs below must leave it identical
    // byte for byte, which covers the flash, the feature row and the flags together.
    const std::string programmed = bench.read("chip.state");

    // One row short of the device (with the device's fuse count, or none), or one past its
    // configuration rows and user flash pages: refused before anything was erased.
    const std::string rows = std::to_string(d.cfg_rows);
    struct case_t {
      const char *name;
      std::string file;
      std::string error;
    };
    // For the 1200HC the short files hold 2174 of 2175 rows, and the long one 2175 + 511 + 1 =
    // 2687. The long file carries no QF field, so it is the length of the fuse list itself that
    // gets it refused.
    const case_t cases[] = {
        {"a row short", jed_file(d.name, jed_pattern(d.cfg_rows - 1)),
         "the fuse list holds " + std::to_string(d.cfg_rows - 1) + " of the " + rows + " configuration rows of " + d.name},
        {"a row short, no QF", jed_file(d.name, jed_pattern(d.cfg_rows - 1), jed_without_qf()),
         "the fuse list holds " + std::to_string(d.cfg_rows - 1) + " of the " + rows + " configuration rows of " + d.name},
        {"a row past the device", jed_file(d.name, jed_pattern(d.cfg_rows + d.ufm_pages + 1), jed_without_qf()),
         std::string("field L000000 runs past the end of ") + d.name + " (" + rows + " configuration rows and " +
             std::to_string(d.ufm_pages) + " UFM pages)"},
    };
    for (const case_t &k : cases) {
      bench.write("other.jed", k.file);
      // The run asks for an erase as well, so an unchanged state shows that the file is checked
      // before the erase starts.
      r = bench.run({"-t", "lcmxo2", "-e", "-p", "-f", bench.path("other.jed")});
      EXPECT_EQ(r.err, "Error: malformed JED file: " + k.error + "\n") << d.name << " " << k.name;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(bench.read("chip.state"), programmed) << d.name << " " << k.name;
    }
  }

  // A file made for the 640HC names another device than the 1200HC.
  e2e_bench bench(BENCH);
  // The file is well formed and fits its own part. It is refused because the signature looked for
  // is that of the device found in the chain.
  bench.write("640.jed", jed_file("LCMXO2-640HC", jed_design("LCMXO2-640HC")));
  program_result_t r = bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("640.jed")});
  EXPECT_EQ(r.err, "Error: malformed JED file: device signature not found\n");
  EXPECT_EQ(r.status, 1);
}

// Each file breaks one rule of the format, and the message must name that rule. The files are put
// together from the pieces below, so that what comes before the broken spot is valid and the
// reader gets that far.
TEST(E2eLcmxo2, EveryMalformedFileEndsTheRunWithItsMessageBeforeAnythingIsErased) {
  const jed_content c = jed_design("LCMXO2-1200HC");
  const std::string header = jed_header("LCMXO2-1200HC");
  const std::string rows = "L000000\n" + jed_rows_text(c.rows) + "*\n";
  // The note ends with the E that opens the field, so the bits have to follow it directly. A valid
  // field has 64 feature row bits and 16 FEABITS, 80 in all; the cases with 79 and 81 append 15
  // and 17 bits to the first 64.
  const std::string feature_note = "NOTE FEATURE_ROW*\nE";
  const std::string bits64 = jed_bits(c.feature_row, 64) + "\n";
  const std::string feature = feature_note + bits64 + jed_bits(c.feabits, 16) + "*\n";
  std::string short_rows = jed_rows_text(c.rows);
  // The 9 characters are the final line break and 8 bits. The count stays a multiple of 8 but not
  // of 128, so a check for whole bytes alone would let the file through.
  short_rows.resize(short_rows.size() - 9);  // 8 bits short of the last row, whole bytes
  struct case_t {
    const char *name;
    std::string file;
    std::string error;
  };
  std::string signed_1023 = header.substr(0, 1023);
  // The first two cases fix where the signature counts: within the first 1024 bytes, in a file
  // that has at least that many. In the checksum case the sum covers 2175 + 511 = 2686 rows of 128
  // fuses, and the cast to 16 bits lets 0xffff + 1 wrap to 0. The last file claims 3837 * 128 =
  // 491136 fuses, where the device has 343808.
  const std::vector<case_t> cases = {
      {"1023 bytes with the signature", signed_1023, "device signature not found"},
      {"signature after the first 1024 bytes",
       std::string(1024, ' ') + jed_file("LCMXO2-1200HC", c), "device signature not found"},
      {"no fuse list", header + "NOTE FEATURE_ROW*\n*", "no 'L000000' found"},
      {"only a note naming the fuse list", header + "NOTE L000000 1111*\n" + feature, "no 'L000000' found"},
      {"fuse list without terminator", header + "L000000\n0101", "no field terminator found"},
      {"four configuration bits", header + "L000000 0101*" + feature_note + bits64 + "0000000000000000*",
       "size of the configuration data must be a multiple of 128"},
      {"whole bytes, 8 bits short of a row", header + "L000000\n" + short_rows + "\n*\n" + feature,
       "size of the configuration data must be a multiple of 128"},
      {"no feature row", header + rows, "no feature row found"},
      {"79 feature row bits", header + rows + feature_note + bits64 + std::string(15, '1') + "*",
       "invalid feature row size"},
      {"81 feature row bits", header + rows + feature_note + bits64 + std::string(17, '1') + "*",
       "feature row data is too big"},
      {"feature row without terminator", header + rows + feature_note + bits64 + std::string(16, '1'),
       "no field terminator found"},
      {"fuse checksum off by one", jed_file("LCMXO2-1200HC", c, jed_checksum_off(1)),
       "C field 0x" + jed_hex(static_cast<uint16_t>(jed_checksum(c, 2686 * 128, 2175) + 1), 4) +
           " does not match the fuse checksum 0x" + jed_hex(jed_checksum(c, 2686 * 128, 2175), 4)},
      {"QF of another device", jed_file("LCMXO2-1200HC", c, jed_with_qf(3837 * 128)),
       "QF491136 holds more fuses than LCMXO2-1200HC has (2175 configuration rows and 511 UFM pages)"},
  };
  e2e_bench bench("probe hid\nchip machxo2 state=chip.state\n");
  // The chip first gets a design with user flash data and a usercode, so that an erase of one of
  // these parts by a refused file would show in the state.
  bench.write("good.jed", jed_file("LCMXO2-1200HC", design_with_ufm()));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("good.jed")}).status, 0);
  const std::string programmed = bench.read("chip.state");
  for (const case_t &k : cases) {
    bench.write("bad.jed", k.file);
    // Verifying alone is tried too, because the file must be refused there with the same message
    // and without touching the chip.
    for (std::vector<std::string> actions : {std::vector<std::string>{"-e", "-p", "-v"}, std::vector<std::string>{"-v"}}) {
      std::vector<std::string> args = {"-t", "lcmxo2"};
      args.insert(args.end(), actions.begin(), actions.end());
      args.insert(args.end(), {"-f", bench.path("bad.jed")});
      program_result_t r = bench.run(args);
      EXPECT_EQ(r.err, "Error: malformed JED file: " + k.error + "\n") << k.name << " " << actions[0];
      EXPECT_EQ(r.status, 1) << k.name;
      EXPECT_EQ(bench.read("chip.state"), programmed) << k.name << " " << actions[0];
    }
  }
  program_result_t r = bench.run({"-t", "lcmxo2", "-e", "-p", "-f", bench.path("absent.jed")});
  // A file that cannot be opened is reported with the system's own text and without the "Error: "
  // prefix of the other messages.
  EXPECT_EQ(r.err, "open(): No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bench.read("chip.state"), programmed);
}

TEST(E2eLcmxo2, ProgramsAndVerifiesEveryUserFlashPageTheFileHoldsAndKeepsTheUserFlashOfAFileWithout) {
  e2e_bench bench(BENCH);
  jed_content c = design_with_ufm();
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-e", "-p", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(PREAMBLE) + chain_of_1200() + "Erasing... done.\nProgramming............,, done.\nVerification... done.\n");
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(c));
  EXPECT_EQ(bench.state_blob("chip.state", "ufm"), ufm_after(c));
  EXPECT_EQ(bench.state_blob("chip.state", "usercode"), le_bytes(0x12345678, 4));

  // A design without user flash data leaves the user flash as it was, with or without -e.
  jed_content plain = jed_design("LCMXO2-1200HC", 0x55, 0x3);
  bench.write("plain.jed", jed_file("LCMXO2-1200HC", plain));
  // The second round passes -p twice, which stands for a run without -e. In both rounds the file's
  // lack of user flash data decides that the user flash stays, even though -e without a file
  // erases it.
  for (const char *erase : {"-e", "-p"}) {
    r = bench.run({"-t", "lcmxo2", erase, "-p", "-v", "-f", bench.path("plain.jed")});
    EXPECT_EQ(r.err, "") << erase;
    EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(plain));
    EXPECT_EQ(bench.state_blob("chip.state", "ufm"), ufm_after(c)) << erase;
    EXPECT_EQ(bench.state_blob("chip.state", "usercode"), le_bytes(0, 4));  // erased with the configuration
  }
  // A file with other user flash data erases the user flash first.
  jed_content other = plain;
  // The file holds page 1 alone. The expected user flash is zero everywhere else, so page 0 and
  // pages 480 to 482 of the first design must be gone.
  other.ufm = {{"TAG DATA", 1, pages(1, 0x77)}};
  bench.write("other.jed", jed_file("LCMXO2-1200HC", other));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-v", "-f", bench.path("other.jed")}).err, "");
  EXPECT_EQ(bench.state_blob("chip.state", "ufm"), ufm_after(other));

  // An erase alone erases the user flash too, and leaves DONE clear: the device runs nothing.
  r = bench.run({"-t", "lcmxo2", "-e"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(bench.state_blob("chip.state", "ufm"), std::string(511 * 16, '\0'));
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), std::string(2175 * 16, '\0'));
  EXPECT_EQ(bench.state_blob("chip.state", "done"), OFF);
  EXPECT_EQ(bench.state_blob("chip.state", "running"), OFF);
  EXPECT_EQ(bench.state_blob("chip.state", "mode"), OFF);
}

TEST(E2eLcmxo2, SecurityFollowsASuccessfulVerifyOrTheProgramAndOneTimeProgrammingNeedsPermission) {
  jed_content c = jed_design("LCMXO2-1200HC");
  // G field 1 asks for security. The values 2 and 4 used further down ask for one-time programming
  // of the configuration flash and of the user flash.
  c.g = 1;
  struct case_t {
    std::vector<std::string> actions;
    bool secured;
  };
  for (const case_t &k : {case_t{{"-p", "-v"}, true}, case_t{{"-p"}, true}, case_t{{"-e", "-p", "-v"}, true}}) {
    e2e_bench bench(BENCH);
    bench.write("secure.jed", jed_file("LCMXO2-1200HC", c));
    std::vector<std::string> args = {"-t", "lcmxo2"};
    args.insert(args.end(), k.actions.begin(), k.actions.end());
    args.insert(args.end(), {"-f", bench.path("secure.jed")});
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, "") << k.actions.size();
    EXPECT_EQ(bench.state_blob("chip.state", "secured"), k.secured ? ON : OFF);
    // Securing must not keep the device from loading its configuration at the end of the run.
    EXPECT_EQ(bench.state_blob("chip.state", "running"), ON);
    // Secured, the configuration no longer reads back: a verify alone fails and changes nothing.
    r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("secure.jed")});
    EXPECT_EQ(r.err, "Error: configuration verification failed\n");
  }

  // A design whose program fails is not secured.
  e2e_bench bench("probe hid\nchip machxo2 state=chip.state fail_row=7\n");
  bench.write("secure.jed", jed_file("LCMXO2-1200HC", c));
  EXPECT_EQ(bench.run({"-t", "lcmxo2", "-p", "-v", "-f", bench.path("secure.jed")}).err, "Error: poll_busy_flag(): fail\n");
  EXPECT_EQ(bench.state_blob("chip.state", "secured"), OFF);

  // The one-time-programmable settings are for ever: refused unless allowed, before anything
  // changed.
  for (uint32_t g : {2u, 4u}) {
    e2e_bench otp_bench(BENCH);
    jed_content o = jed_design("LCMXO2-1200HC");
    o.g = g;
    otp_bench.write("otp.jed", jed_file("LCMXO2-1200HC", o));
    const std::string sector = g == 2 ? "configuration flash" : "user flash";
    program_result_t r = otp_bench.run({"-t", "lcmxo2", "-e", "-p", "-v", "-f", otp_bench.path("otp.jed")});
    EXPECT_EQ(r.err, "Error: this JED file makes the " + sector +
                         " one-time programmable for ever (G field); set VORN_ALLOW_PERMANENT=1 to write it\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(otp_bench.state_blob("chip.state", "otp"), OFF);
    // The same command with the variable set in the program's environment must go through, so the
    // refusal above hangs on the permission alone.
    r = otp_bench.run({"-t", "lcmxo2", "-e", "-p", "-v", "-f", otp_bench.path("otp.jed")}, {"VORN_ALLOW_PERMANENT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The state keeps one bit for each sector: G 2 gives 0x04 for the configuration flash, and G 4
    // gives 0x08 for the user flash.
    EXPECT_EQ(otp_bench.state_blob("chip.state", "otp"), std::string(1, g == 2 ? '\x04' : '\x08'));
    if (g == 2) {
      // The configuration flash erases no more.
      r = otp_bench.run({"-t", "lcmxo2", "-e"});
      EXPECT_EQ(r.err, "Error: poll_busy_flag(): fail\n");
      EXPECT_EQ(otp_bench.state_blob("chip.state", "cfg"), flash_after(o));
    }
  }
}

// Each case stops the run at a different step after configuration mode was entered. The mode must
// be off again in all of them, and whether the device runs then depends on what its flash still
// holds.
TEST(E2eLcmxo2, AFailureAfterEnablingLeavesConfigurationModeSoTheDeviceRunsWhatItsFlashHolds) {
  jed_content good = jed_design("LCMXO2-1200HC");
  jed_content other = good;
  other.rows[100] ^= 0x10;
  struct case_t {
    const char *name;
    const char *chip;
    std::vector<std::string> args;
    const char *error;
    // False for the failed row alone: programming erases first, even without -e, and the run stops
    // before DONE is set again. The other cases only verify, so the good design stays in place.
    bool runs;  // the flash still holds a design with DONE
  };
  const case_t cases[] = {
      {"verify differs", "", {"-v", "-f", "other.jed"}, "configuration verification failed", true},
      {"feature row differs", "", {"-v", "-f", "feature.jed"}, "Feature Row verification failed", true},
      {"a row fails to program", " fail_row=9", {"-p", "-f", "good.jed"}, "poll_busy_flag(): fail", false},
      {"status stays busy", " status_busy=1", {"-v", "-f", "good.jed"}, "poll_busy_flag(): busy", true},
  };
  for (const case_t &k : cases) {
    e2e_bench bench("probe hid\nchip machxo2 state=chip.state\n");
    bench.write("good.jed", jed_file("LCMXO2-1200HC", good));
    bench.write("other.jed", jed_file("LCMXO2-1200HC", other));
    bench.write("feature.jed", jed_file("LCMXO2-1200HC", jed_design("LCMXO2-1200HC", 0x1)));
    ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("good.jed")}).status, 0);
    // Rewriting the bench's description changes the chip's behaviour for the next run, while
    // chip.state keeps the design. The fault is added only now because it would otherwise spoil
    // the programming above.
    bench.write("bench", std::string("probe hid\nchip machxo2 state=chip.state") + k.chip + "\n");
    std::vector<std::string> args = {"-t", "lcmxo2"};
    // Only the arguments that name a JED file get the bench's directory; the options pass through
    // as they are.
    for (const std::string &a : k.args) args.push_back(a.find(".jed") != std::string::npos ? bench.path(a) : a);
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.name;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bench.state_blob("chip.state", "mode"), OFF) << k.name;
    EXPECT_EQ(bench.state_blob("chip.state", "running"), k.runs ? ON : OFF) << k.name;
  }
}

TEST(E2eLcmxo2, TheChainMustHoldExactlyOneKnownDevice) {
  struct case_t {
    const char *name;
    std::string bench;
    std::string chain;
    const char *error;
  };
  // The chain is listed before it is judged, so it is printed even when the run is refused, and no
  // Target line follows. With two chips the one described last in the bench is number 0.
  const std::vector<case_t> cases = {
      {"no device", "probe hid\n", "Detected JTAG chain:\n", "no devices detected in the JTAG chain"},
      {"two devices", "probe hid\nchip machxo2\nchip machxo2 idcode=0x012BB043\n",
       "Detected JTAG chain:\n  0: 0x012bb043\n  1: 0x012ba043\n", "more than one device detected in the JTAG chain"},
      {"unknown IDCODE", "probe hid\nchip machxo2 idcode=0x012BD043 rows=4\n", "Detected JTAG chain:\n  0: 0x012bd043\n",
       "unknown target device (IDCODE = 0x012bd043)"},
  };
  for (const case_t &k : cases) {
    e2e_bench bench(k.bench);
    // An erase is asked for, so a chain that was wrongly accepted would show further output here.
    program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-e"});
    EXPECT_EQ(r.out, PREAMBLE + k.chain) << k.name;
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.name;
    EXPECT_EQ(r.status, 1) << k.name;
  }
}

TEST(E2eLcmxo2, UnsupportedOperationsStopAfterSelection) {
  e2e_bench bench(BENCH);
  struct case_t {
    std::vector<std::string> args;
    std::string progress;
    const char *error;
  };
  // The progress text is printed before the operation is refused, so the output ends in the
  // middle, without "done.". Fuses are tried with a read and with a write, as both must be
  // refused.
  for (const case_t &k : {case_t{{"-r", "-f", "back.bin"}, "Reading...", "reading is not supported for this target"},
                          case_t{{"-k"}, "Locking...", "locking is not supported for this target"},
                          case_t{{"-u"}, "Unlocking...", "unlocking is not supported for this target"},
                          case_t{{"-F", "r0,:"}, "Fuses:\n", "direct access to fuses is not supported for this target"},
                          case_t{{"-F", "w,0,1"}, "Fuses:\n", "direct access to fuses is not supported for this target"}}) {
    std::vector<std::string> args = {"-b", "-t", "lcmxo2"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.out, PREAMBLE + chain_of_1200() + k.progress) << k.args[0];
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

// These faults are there from the start, on the first programming run. A busy flag that never
// clears ends in the time limit, while a busy state in the status register and a failed row each
// end with a message of their own.
TEST(E2eLcmxo2, BusyAndFailStatusEndTheRun) {
  jed_content c = jed_design("LCMXO2-1200HC");
  struct case_t {
    const char *chip;
    const char *error;
  };
  // The never-ending erase is bounded in virtual time; a slow probe keeps its exchanges few.
  for (const case_t &k :
       {case_t{"stuck_busy=1", "poll_busy_flag() did not complete in 120000 ms (last status 0x00000001)"},
        case_t{"fail_row=5", "poll_busy_flag(): fail"}, case_t{"status_busy=1", "poll_busy_flag(): busy"}}) {
    // At 20 ms a round trip, the limit of 120000 ms is used up after at most 6000 of them.
    e2e_bench bench(std::string("probe hid latency_us=20000\nchip machxo2 ") + k.chip + "\n");
    bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
    program_result_t r = bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("design.jed")});
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.chip;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(E2eLcmxo2, HelpTextNamesTheFusesOfTheJedFile) {
  e2e_bench bench(BENCH);
  program_result_t r = bench.run({"-h", "-t", "lcmxo2"});
  EXPECT_EQ(r.status, 0);
  size_t body = r.out.find("\n\n");
  // The position must be checked before it is used: npos + 2 wraps round to 1, and the comparison
  // would then run on nearly the whole help text.
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2), "Fuses:\n  Feature Row and FEABITS are taken from the JED file\n");
}

}  // namespace
