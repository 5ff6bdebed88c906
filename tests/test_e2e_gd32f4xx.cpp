// vorn-sim with a GD32F4xx on the bench, command line to exit status, the chip carried from one
// run to the next in its state file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

// Standard output of a run given -b starts with these four lines, and the tests that compare it
// whole put them in front of the lines of the actions. They fit a bench with an HID probe and the
// default chip. The tests with a bulk probe only search for a part of the output or look at the
// errors, so this text does not have to match them.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n"
    "Target: GD32F407VET6\n";

// Expected on standard error, once per run, when a run ends with option bytes written but not yet
// in force. An unlock followed by other actions in the same run must not give it.
constexpr const char *PENDING = "Warning: the new option bytes take effect at the next power-on or option reload\n";

// The state file is what lets a second run see the flash and option bytes the first one left. A
// test whose runs must not affect each other leaves it out or makes a new bench.
const std::string GD32_BENCH = "probe hid\nchip gd32f4 state=chip.state\n";

// Formats offsets and sizes for -o and -z. The longest result is "0x", eight digits and the
// terminator, 11 bytes, so the buffer cannot truncate it.
std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", v);
  return text;
}

TEST(E2eGd32f4xx, EraseProgramVerifyAndReadBack) {
  e2e_bench bench(GD32_BENCH);
  std::string img = e2e_image(40000);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "gd32f4xx", "-e", "-p", "-v", "-o", "0x8000", "-f", bench.path("image.bin")});
  // After the fixed "Programming..." comes one dot per sector erased, a comma, then the dots of
  // the write. The image covers 0x8000 to 0x11C40, hence three erase dots. Its 40000 bytes hold
  // two full 16 KB pieces, hence two more dots, and the same two follow "Verification...".
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Erasing... done.\n"
                       "Programming......,.. done.\n"  // sectors 2, 3 and 4, then 40 KB written
                       "Verification..... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "gd32f4xx", "-r", "-z", "0x20000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The erased flash must still surround the image: 0x8000 bytes before it and 131072 - 32768 -
  // 40000 = 58304 bytes after it.
  EXPECT_EQ(bench.read("back.bin"), std::string(0x8000, '\xFF') + img + std::string(0x20000 - 0x8000 - 40000, '\xFF'));
}

// The flash starts with old contents (0x00), so the bytes a sector erase set back to 0xFF show
// which sectors the image touched.
TEST(E2eGd32f4xx, ErasesEverySectorTheImageTouchesAndNoOther) {
  struct Case {
    const char *what;
    uint32_t offset;
    size_t image_size;
    // Half-open range, like the image's own. Equal bounds mean that no sector may be erased.
    uint32_t erased_from, erased_to;  // the sectors that must have been erased
    std::string dots;
  };
  // The ends are where a sector too many or too few would show. 0x3F00 + 20480 is 0x8F00, so
  // sectors 0, 1 and 2 go; 0x4000 + 0x4000 is exactly 0x8000, so the sector starting there must
  // stay; 0x1FF00 + 0x200 reaches 0x20100 and takes both a 64 KB and a 128 KB sector.
  const Case cases[] = {
      {"inside one sector", 0x0, 300, 0x0, 0x4000, ".,"},
      {"across three 16 KB sectors", 0x3F00, 20480, 0x0, 0xC000, "...,."},
      {"ending on a sector boundary", 0x4000, 0x4000, 0x4000, 0x8000, ".,."},
      {"across the 64 KB / 128 KB boundary", 0x1FF00, 0x200, 0x10000, 0x40000, "..,"},
      {"past 1 MB, numbered from 16", 0x100000, 0x5000, 0x100000, 0x108000, "..,."},
      {"in a 256 KB sector, numbered 12", 0x200000, 0x100, 0x200000, 0x240000, ".,"},
      {"empty, at an offset: nothing", 0x4000, 0, 0x4000, 0x4000, ","},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e_bench bench("probe hid bulk packet=1024\nchip gd32f4 flash_kb=3072 fill=0 state=chip.state\n");
    std::string img = e2e_image(c.image_size);
    bench.write("image.bin", img);
    program_result_t r =
        bench.run({"-b", "-d", "1", "-t", "gd32f4xx", "-p", "-o", hex(c.offset), "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, c.image_size ? "" : "Warning: the image is empty; nothing to program\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Programming..." + c.dots + " done.\n"), std::string::npos) << r.out;

    // A window from 16 KB below the erased sectors to 16 KB above them.
    uint32_t lo = c.erased_from >= 0x4000 ? c.erased_from - 0x4000 : 0;
    // The upper end needs no clamp as the lower one does: the highest case gives 0x244000, well
    // inside the 3072 KB (0x300000) of this chip.
    uint32_t hi = c.erased_to + 0x4000;
    r = bench.run({"-d", "1", "-t", "gd32f4xx", "-r", "-o", hex(lo), "-z", hex(hi - lo), "-f", bench.path("back.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string back = bench.read("back.bin");
    ASSERT_EQ(back.size(), hi - lo);
    for (uint32_t a = lo; a < hi; a++) {
      uint8_t expected = 0x00;
      // The image is tested first because it lies inside the erased range. In the first case 0x0
      // to 0x12B must hold the image, 0x12C to 0x3FFF must be 0xFF, and 0x4000 to 0x7FFF must keep
      // the old 0x00.
      if (a >= c.offset && a < c.offset + c.image_size) expected = static_cast<uint8_t>(img[a - c.offset]);
      else if (a >= c.erased_from && a < c.erased_to) expected = 0xFF;
      ASSERT_EQ(static_cast<uint8_t>(back[a - lo]), expected) << "at 0x" << std::hex << a;
    }
  }
}

TEST(E2eGd32f4xx, ARangeBeyondTheSectorLayoutEndsTheRunBeforeAnyErase) {
  // A density word claiming 4 MB lets the option checks pass offsets the sector layout lacks.
  e2e_bench bench("probe hid bulk packet=1024\nchip gd32f4 flash_kb=3072 density=0x100000C0 fill=0 state=chip.state\n");
  bench.write("image.bin", e2e_image(0x200));
  struct Case {
    const char *offset;
    std::string error;
  };
  // The layout ends at 0x300000. The first range starts 0x100 bytes below that and ends 0x100
  // above it, the second lies wholly beyond. The first is the telling one, since its start falls
  // in a real sector that could be erased before the end is noticed.
  const Case cases[] = {
      {"0x2FFF00", "Error: the range 0x082fff00 to 0x08300100 lies beyond the 3072 KB of the flash sector layout\n"},
      {"0x300000", "Error: the range 0x08300000 to 0x08300200 lies beyond the 3072 KB of the flash sector layout\n"},
  };
  for (const Case &c : cases) {
    program_result_t r = bench.run({"-d", "1", "-t", "gd32f4xx", "-p", "-o", c.offset, "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.status, 1);
  }
  // Reads the last 256 KB, up to the end of the layout. Both refused runs shared this chip, so the
  // old 0x00 still in place shows that neither erased the sector the first range begins in.
  program_result_t r =
      bench.run({"-d", "1", "-t", "gd32f4xx", "-r", "-o", "0x2C0000", "-z", "0x40000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("back.bin"), std::string(0x40000, '\0'));
}

TEST(E2eGd32f4xx, LockAndUnlockAcrossRuns) {
  e2e_bench bench(GD32_BENCH);
  std::string img = e2e_image(1000);
  bench.write("image.bin", img);

  // Verification has to come before the lock in the output. The lock itself only takes hold for
  // the next run, which is why this one ends with the warning.
  program_result_t r = bench.run({"-b", "-t", "gd32f4xx", "-p", "-v", "-k", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Programming...., done.\nVerification... done.\nLocking... done.\n");
  EXPECT_EQ(r.err, PENDING);
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "gd32f4xx", "-r", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  // Unlocking with nothing after it: the mass erase runs, the protection stays until the reset.
  r = bench.run({"-b", "-t", "gd32f4xx", "-u"});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Unlocking... done.\n");
  EXPECT_EQ(r.err, PENDING);
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "gd32f4xx", "-r", "-z", "0x20000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The image programmed before the lock must be gone: removing the protection costs the contents
  // of the flash.
  EXPECT_EQ(bench.read("back.bin"), std::string(0x20000, '\xFF'));
}

TEST(E2eGd32f4xx, UnlockEraseProgramVerifyInOneRun) {
  // The chip starts out with low protection already in force, and with 0x00 in its flash so that
  // erased bytes can be told from old ones.
  e2e_bench bench("probe hid\nchip gd32f4 spc=0xBB fill=0 state=chip.state\n");
  std::string img = e2e_image(5000);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "gd32f4xx", "-u", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Unlocking... done.\nErasing... done.\nProgramming...., done.\nVerification... done.\n");
  // No pending warning here, unlike an unlock alone: the erase, programming and verification that
  // follow need the protection lifted within the same run.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "gd32f4xx", "-r", "-z", "0x2000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("back.bin"), img + std::string(0x2000 - 5000, '\xFF'));
}

TEST(E2eGd32f4xx, FusesAreTheTwoOptionControlRegisters) {
  e2e_bench bench(GD32_BENCH);
  program_result_t r = bench.run({"-t", "gd32f4xx", "-F", "r0,:,;r1,:,;r2,:,"});
  // Bytes are printed lowest first, so the first line is the register value 0x0FFFAAEC, with the
  // protection byte 0xAA in bits 15:8. There is no section 2, and the two valid reads before it
  // are still printed before the run fails.
  EXPECT_EQ(r.out,
            "0xec 0xaa 0xff 0x0f \n"
            "0x00 0x00 0xff 0x0f \n");
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_EQ(r.status, 1);

  // Both sections written in one run, the warning given once.
  r = bench.run({"-t", "gd32f4xx", "-F", "w0,3:2,0;w1,16,0"});
  EXPECT_EQ(r.err, PENDING);
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "gd32f4xx", "-F", "r0,:,;r1,:,"});
  // Clearing bits 3:2 turns 0xEC into 0xE0, and clearing bit 16 turns the third byte of section 1
  // from 0xFF into 0xFE. All other bits must come through the write unchanged.
  EXPECT_EQ(r.out,
            "0xe0 0xaa 0xff 0x0f \n"
            "0x00 0x00 0xfe 0x0f \n");
  EXPECT_EQ(r.status, 0);
}

TEST(E2eGd32f4xx, HighProtectionIsWrittenOnlyWhenPermanentSettingsAreAllowed) {
  e2e_bench bench(GD32_BENCH);
  const std::string refused =
      "Error: this write makes the protection permanent (FMC_OBCTL0: SPC 0xCC, high protection); set "
      "VORN_ALLOW_PERMANENT=1 to write it\n";
  struct Case {
    const char *fuses;
    std::vector<std::string> env;
    std::string err;
  };
  // The guard has to judge the resulting protection byte, not the form of the request: the second
  // case reaches 0xCC through a write of the whole register. It also shows that "true" does not
  // count as permission, only "1" is given in the message.
  const Case cases[] = {
      {"w0,15:8,0xCC", {}, refused},
      {"w0,31:0,0x0FFFCCEC", {"VORN_ALLOW_PERMANENT=true"}, refused},
      {"w1,16,0;w0,15:8,0xCC", {}, refused},  // nothing written before the refusal
  };
  for (const Case &c : cases) {
    program_result_t r = bench.run({"-t", "gd32f4xx", "-F", c.fuses}, c.env);
    EXPECT_EQ(r.err, c.err) << c.fuses;
    EXPECT_EQ(r.status, 1) << c.fuses;
  }
  program_result_t r = bench.run({"-t", "gd32f4xx", "-F", "r0,:,;r1,:,"});
  // The third byte of section 1 is still 0xFF, so the harmless w1 that stood ahead of the refused
  // w0 was not written either.
  EXPECT_EQ(r.out, "0xec 0xaa 0xff 0x0f \n0x00 0x00 0xff 0x0f \n");

  // Low protection (any other value) is undone by an unlock: not guarded.
  r = bench.run({"-t", "gd32f4xx", "-F", "w0,15:8,0xBB"});
  EXPECT_EQ(r.err, PENDING);
  EXPECT_EQ(r.status, 0);

  // The previous run left the chip at 0xBB, so the unlock has to succeed before the fuse is
  // written.
  r = bench.run({"-t", "gd32f4xx", "-u", "-F", "w0,15:8,0xCC"}, {"VORN_ALLOW_PERMANENT=1"});
  EXPECT_EQ(r.err,
            "Warning: this write makes the protection permanent (FMC_OBCTL0: SPC 0xCC, high protection) (allowed by "
            "VORN_ALLOW_PERMANENT=1)\n" +
                std::string(PENDING));
  EXPECT_EQ(r.status, 0);
  // From the next reset on the chip is closed, and an unlock is refused.
  r = bench.run({"-t", "gd32f4xx", "-u"});
  EXPECT_EQ(r.err, "Error: flash operation failed. FMC_STAT = 0x00000010\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eGd32f4xx, AnErrorBitEndsTheRun) {
  // High protection is for ever: the option programming of an unlock is refused with WPERR.
  e2e_bench bench("probe hid\nchip gd32f4 spc=0xCC\n");
  program_result_t r = bench.run({"-b", "-t", "gd32f4xx", "-u", "-e"});
  // The output stops without "done", and the erase asked for after the unlock never starts.
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Unlocking...");
  EXPECT_EQ(r.err, "Error: flash operation failed. FMC_STAT = 0x00000010\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eGd32f4xx, AControllerThatStaysBusyEndsTheRunAtItsLimit) {
  // The bench is made first, with no content, because the table below needs its paths. Each case
  // then writes its own bench text.
  e2e_bench bench("");
  bench.write("image.bin", e2e_image(100));
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const char *stuck = " stuck_busy=1";  // every operation, or only the word programs
  };
  // The limit depends on the operation. A sector at offset 0 (16 KB) gets 5000 ms but the one at
  // 0x20000 (128 KB) gets 120000 ms; option bytes get 5000 ms for a lock but 120000 ms for an
  // unlock, which also runs a mass erase. In the last case the sector erase completes and only the
  // programming after it hangs.
  const Case cases[] = {
      {{"-e"}, "Error: mass erase did not complete in 120000 ms (last status 0x00010000)\n"},
      {{"-p", "-f", bench.path("image.bin")}, "Error: sector erase did not complete in 5000 ms (last status 0x00010000)\n"},
      {{"-p", "-o", "0x20000", "-f", bench.path("image.bin")},
       "Error: sector erase did not complete in 120000 ms (last status 0x00010000)\n"},
      {{"-k"}, "Error: option byte programming did not complete in 5000 ms (last status 0x00010000)\n"},
      {{"-u"}, "Error: option byte programming did not complete in 120000 ms (last status 0x00010000)\n"},
      {{"-p", "-f", bench.path("image.bin")}, "Error: programming did not complete in 5000 ms (last status 0x00010001)\n",
       " stuck_program=1"},
  };
  for (const Case &c : cases) {
    bench.write("bench", std::string("probe hid\nchip gd32f4") + c.stuck + "\n");
    std::vector<std::string> args = {"-t", "gd32f4xx"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(E2eGd32f4xx, HelpText) {
  e2e_bench bench(GD32_BENCH);
  program_result_t r = bench.run({"-h", "-t", "gd32f4xx"});
  EXPECT_EQ(r.status, 0);
  // Only the text after the first blank line is compared, so what the help prints before it may
  // change without breaking this test.
  size_t body = r.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2),
            "Notes:\n  This device has variable erase sector size. The size and offset granularity\n  is set to 256 "
            "bytes for user input verification purposes. But keep in mind\n  that write operation will erase the full "
            "sector affected by the operation.\n\nFuses:\n  The option bytes are represented by the following "
            "sections (32-bits each):\n    0 - FMC_OBCTL0\n    1 - FMC_OBCTL1\n");
}

}  // namespace
