// vorn-sim with MachXO2 FPGAs on the bench's JTAG chain, command line to exit status: JED files
// programmed and verified, the chain's shapes, the reader's messages, and the operations the
// family does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "jed_fixture.h"
#include "run_program.h"

namespace {

constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

const std::string BENCH = "probe hid\nchip machxo2 state=chip.state\n";

std::string chain_of_1200() { return "Detected JTAG chain:\n  0: 0x012ba043\nTarget: LCMXO2-1200HC\n"; }

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

std::string le_bytes(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The configuration flash of the 1200HC after programming c: its rows, the rest erased.
std::string flash_after(const jed_content &c) {
  return bytes_of(c.rows) + std::string(2175 * 16 - c.rows.size(), '\0');
}

TEST(E2eLcmxo2, ProgramsAndVerifiesAWholeDeviceAndLoadsItsConfiguration) {
  e2e_bench bench(BENCH);
  jed_content c = jed_pattern(2175);
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-e", "-p", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + chain_of_1200() +
                       "Erasing... done.\n"
                       "Programming............,, done.\n"  // a dot at rows 0, 256, ..., 2048
                       "Verification... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(c));
  EXPECT_EQ(bench.state_blob("chip.state", "feature_row"), le_bytes(c.feature_row, 8));
  EXPECT_EQ(bench.state_blob("chip.state", "feabits"), le_bytes(c.feabits, 2));
  // Deselect set DONE and refreshed: the device runs the design.
  EXPECT_EQ(bench.state_blob("chip.state", "done"), std::string(1, '\1'));
  EXPECT_EQ(bench.state_blob("chip.state", "running"), std::string(1, '\1'));
}

TEST(E2eLcmxo2, ProgramWithoutEraseStillStartsFromAnErasedFlash) {
  e2e_bench bench(BENCH);
  jed_content first = jed_pattern(300);
  bench.write("first.jed", jed_file("LCMXO2-1200HC", first));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-e", "-p", "-f", bench.path("first.jed")}).status, 0);

  // A second design whose bits are not a superset of the first: only an erase makes it fit.
  jed_content second = jed_pattern(200, 0x1111, 0x0003);
  for (uint8_t &b : second.rows) b = static_cast<uint8_t>(~b);
  bench.write("second.jed", jed_file("LCMXO2-1200HC", second));
  program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-p", "-v", "-f", bench.path("second.jed")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + chain_of_1200() + "Programming....,, done.\nVerification... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.state_blob("chip.state", "cfg"), flash_after(second));
  EXPECT_EQ(bench.state_blob("chip.state", "feature_row"), le_bytes(0x1111, 8));

  // Verifying the first design now fails on its rows; the offset and size options change nothing.
  r = bench.run({"-t", "lcmxo2", "-v", "-o", "0x100", "-z", "16", "-f", bench.path("first.jed")});
  EXPECT_EQ(r.err, "Error: configuration verification failed\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eLcmxo2, VerificationNamesThePartThatDiffers) {
  e2e_bench bench(BENCH);
  jed_content c = jed_pattern(20);
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  ASSERT_EQ(bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("design.jed")}).status, 0);

  struct case_t {
    const char *name;
    jed_content file;
    const char *error;
  };
  jed_content row = c, feature = c, feabits = c;
  row.rows[19 * 16 + 15] ^= 0x80;  // the last bit of the last row
  feature.feature_row ^= uint64_t{1} << 63;
  feabits.feabits ^= 1;
  for (const case_t &k : {case_t{"row", row, "configuration verification failed"},
                          case_t{"feature row", feature, "Feature Row verification failed"},
                          case_t{"feabits", feabits, "FEABITS verification failed"}}) {
    bench.write("other.jed", jed_file("LCMXO2-1200HC", k.file));
    program_result_t r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("other.jed")});
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.name;
    EXPECT_EQ(r.status, 1) << k.name;
  }
  EXPECT_EQ(bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("design.jed")}).status, 0);
}

TEST(E2eLcmxo2, ASecuredDeviceVerifiesOnlyAfterItsFlashIsErasedAndProgrammed) {
  e2e_bench bench("probe hid\nchip machxo2 secured=1\n");
  jed_content c = jed_pattern(4);
  bench.write("design.jed", jed_file("LCMXO2-1200HC", c));
  program_result_t r = bench.run({"-t", "lcmxo2", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.err, "Error: configuration verification failed\n");
  r = bench.run({"-t", "lcmxo2", "-p", "-v", "-f", bench.path("design.jed")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(E2eLcmxo2, EachPartTakesOnlyAFileWithItsOwnSignatureAndRows) {
  struct case_t {
    const char *idcode;
    const char *name;
  };
  for (const case_t &k : {case_t{"0x012B9043", "LCMXO2-640HC"}, case_t{"0x012BA043", "LCMXO2-1200HC"},
                          case_t{"0x012BB043", "LCMXO2-2000HC"}}) {
    // A device of four rows: all of them program, a fifth row past the end fails.
    e2e_bench bench(std::string("probe hid\nchip machxo2 rows=4 idcode=") + k.idcode + "\n");
    bench.write("fits.jed", jed_file(k.name, jed_pattern(4)));
    program_result_t r = bench.run({"-b", "-t", "lcmxo2", "-p", "-v", "-f", bench.path("fits.jed")});
    EXPECT_NE(r.out.find(std::string("Target: ") + k.name + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << k.name;
    bench.write("too_long.jed", jed_file(k.name, jed_pattern(5)));
    r = bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("too_long.jed")});
    EXPECT_EQ(r.err, "Error: poll_busy_flag(): fail\n") << k.name;
    EXPECT_EQ(r.status, 1);
  }

  // A file made for the 640HC names another device than the 1200HC.
  e2e_bench bench(BENCH);
  bench.write("640.jed", jed_file("LCMXO2-640HC", jed_pattern(4)));
  program_result_t r = bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("640.jed")});
  EXPECT_EQ(r.err, "Error: malformed JED file: device signature not found\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eLcmxo2, EveryMalformedFileEndsTheRunWithItsMessage) {
  const jed_content c = jed_pattern(1);
  const std::string header = jed_header("LCMXO2-1200HC");
  const std::string rows = "L000000\n" + jed_rows_text(c.rows) + "*\n";
  const std::string feature_note = "NOTE FEATURE_ROW*\nE";
  const std::string bits64 = jed_bits(c.feature_row, 64) + "\n";
  struct case_t {
    const char *name;
    std::string file;
    const char *error;
  };
  std::string signed_1023 = header.substr(0, 1023);
  const std::vector<case_t> cases = {
      {"1023 bytes with the signature", signed_1023, "device signature not found"},
      {"signature after the first 1024 bytes",
       std::string(1024, ' ') + jed_file("LCMXO2-1200HC", c), "device signature not found"},
      {"no fuse list", header + "NOTE FEATURE_ROW*\n*", "no 'L000000' found"},
      {"fuse list without terminator", header + "L000000\n0101", "no field terminator found"},
      {"four configuration bits", header + "L000000 0101*" + feature_note + bits64 + "0000000000000000*",
       "size of the configuration data must be a multiple of 128"},
      {"no feature row", header + rows, "no feature row found"},
      {"79 feature row bits", header + rows + feature_note + bits64 + std::string(15, '1') + "*",
       "invalid feature row size"},
      {"81 feature row bits", header + rows + feature_note + bits64 + std::string(17, '1') + "*",
       "feature row data is too big"},
      {"feature row without terminator", header + rows + feature_note + bits64 + std::string(16, '1'),
       "no field terminator found"},
  };
  e2e_bench bench(BENCH);
  for (const case_t &k : cases) {
    bench.write("bad.jed", k.file);
    for (const char *action : {"-p", "-v"}) {
      program_result_t r = bench.run({"-t", "lcmxo2", action, "-f", bench.path("bad.jed")});
      EXPECT_EQ(r.err, std::string("Error: malformed JED file: ") + k.error + "\n") << k.name << " " << action;
      EXPECT_EQ(r.status, 1) << k.name;
    }
  }
  program_result_t r = bench.run({"-t", "lcmxo2", "-p", "-f", bench.path("absent.jed")});
  EXPECT_EQ(r.err, "open(): No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eLcmxo2, TheChainMustHoldExactlyOneKnownDevice) {
  struct case_t {
    const char *name;
    std::string bench;
    std::string chain;
    const char *error;
  };
  const std::vector<case_t> cases = {
      {"no device", "probe hid\n", "Detected JTAG chain:\n", "no devices detected in the JTAG chain"},
      {"two devices", "probe hid\nchip machxo2\nchip machxo2 idcode=0x012BB043\n",
       "Detected JTAG chain:\n  0: 0x012bb043\n  1: 0x012ba043\n", "more than one device detected in the JTAG chain"},
      {"unknown IDCODE", "probe hid\nchip machxo2 idcode=0x012BD043 rows=4\n", "Detected JTAG chain:\n  0: 0x012bd043\n",
       "unknown target device (IDCODE = 0x012bd043)"},
  };
  for (const case_t &k : cases) {
    e2e_bench bench(k.bench);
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

TEST(E2eLcmxo2, BusyAndFailStatusEndTheRun) {
  jed_content c = jed_pattern(8);
  struct case_t {
    const char *chip;
    const char *error;
  };
  // The never-ending erase is bounded in virtual time; a slow probe keeps its exchanges few.
  for (const case_t &k :
       {case_t{"stuck_busy=1", "poll_busy_flag() did not complete in 120000 ms (last status 0x00000001)"},
        case_t{"fail_row=5", "poll_busy_flag(): fail"}, case_t{"status_busy=1", "poll_busy_flag(): busy"}}) {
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
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2), "Fuses:\n  Feature Row and FEABITS are taken from the JED file\n");
}

}  // namespace
