// vorn-sim with an RP2040 and its external flash, command line to exit status: the flash parts
// and their sizes, programming at several offsets with each sector erased before its first page,
// read-back through the XIP window, and the chip's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 2)\n"
    "Using CMSIS-DAP v2\n"
    "Clock frequency: 16.0 MHz\n";

constexpr const char *NO_SFDP =
    "Warning: no SFDP information found, using JEDEC ID as a fallback to detect the flash size\n";

const std::string BENCH = "probe bulk\nchip rp2040 state=chip.state\n";

std::string flash_of(const e2e_bench &bench) { return bench.state_blob("chip.state", "flash"); }

TEST(E2eRp2040, ErasesProgramsVerifiesAndReadsBack) {
  e2e_bench bench(BENCH);
  std::string img = e2e_image(70000);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "rp2040", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: RP2040 (Rev B2)\n"
                       "Flash size: 2 MB\n"
                       "Erasing........ done.\n"        // a dot after 100 ms, then one a second
                       "Programming....... done.\n"     // one per 16 KB
                       "Verification........ done.\n");  // one per four 4 KB blocks
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string flash = flash_of(bench);
  ASSERT_EQ(flash.size(), 2u << 20);
  EXPECT_EQ(flash.substr(0, 70000), img);
  EXPECT_EQ(flash.substr(70000), std::string((2u << 20) - 70000, '\xFF'));

  r = bench.run({"-b", "-t", "rp2040", "-r", "-o", "0x10000", "-z", "0x2000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: RP2040 (Rev B2)\nFlash size: 2 MB\nReading.... done.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"), img.substr(0x10000) + std::string(0x12000 - 70000, '\xFF'));
}

TEST(E2eRp2040, ProgrammingErasesEachSectorBeforeItsFirstPageAndNoOther) {
  e2e_bench bench(BENCH);
  std::string old_image = e2e_image(5 * 4096);
  bench.write("old.bin", old_image);
  ASSERT_EQ(bench.run({"-t", "rp2040", "-p", "-f", bench.path("old.bin")}).status, 0);

  struct case_t {
    int offset;
    size_t size;
  };
  std::string expected = old_image + std::string((2u << 20) - old_image.size(), '\xFF');
  for (case_t k : {case_t{0, 300}, case_t{0x3000, 4096 + 17}, case_t{0x1F0000, 256}}) {
    std::string img(k.size, '\0');
    for (size_t i = 0; i < k.size; i++) img[i] = static_cast<char>(i * 7 + k.offset / 4096 + 1);
    bench.write("image.bin", img);
    program_result_t r = bench.run({"-t", "rp2040", "-p", "-v", "-o", std::to_string(k.offset), "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, "") << k.offset;
    EXPECT_EQ(r.status, 0);
    // The sectors written are erased first: what follows the image in them reads 0xFF.
    size_t end = (k.offset + k.size + 4095) / 4096 * 4096;
    expected.replace(static_cast<size_t>(k.offset), k.size, img);
    expected.replace(k.offset + k.size, end - k.offset - k.size, std::string(end - k.offset - k.size, '\xFF'));
    EXPECT_EQ(flash_of(bench), expected) << k.offset;
  }
}

TEST(E2eRp2040, TheLastSectorOfA16MbFlashTakesAllThreeAddressBytes) {
  e2e_bench bench("probe bulk\nchip rp2040 flash=sfdp_16m state=chip.state\n");
  std::string img = e2e_image(4096);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-t", "rp2040", "-p", "-v", "-o", "0xFFF000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string flash = flash_of(bench);
  ASSERT_EQ(flash.size(), 16u << 20);
  EXPECT_EQ(flash.substr(0xFFF000), img);
  EXPECT_EQ(flash.substr(0, 0xFFF000), std::string(0xFFF000, '\xFF'));
  r = bench.run({"-t", "rp2040", "-r", "-o", "0xFFF000", "-f", bench.path("back.bin")});
  EXPECT_EQ(bench.read("back.bin"), img);
}

TEST(E2eRp2040, EachFlashPartIsSizedAndReadWithItsOwnCommand) {
  struct case_t {
    const char *chip;
    std::string warning;
    const char *size_line;
  };
  const std::vector<case_t> cases = {
      {"flash=sfdp_2m", "", "Flash size: 2 MB\n"},
      {"flash=sfdp_16m", "", "Flash size: 16 MB\n"},
      // No 1-1-4 read: the standard fast read instead of the table's empty fields.
      {"flash=sfdp9_1m", "", "Flash size: 1024 KB\n"},
      {"flash=jedec_2m", NO_SFDP, "Flash size: 2 MB\n"},
      {"flash=jedec_2m jedec_capacity=0x14", NO_SFDP, "Flash size: 1024 KB\n"},
      // A flash left out of continuous read mode by its boot stage, and one of the lowest ROM.
      {"continuous=0", "", "Flash size: 2 MB\n"},
      {"rom_version=1", "", "Flash size: 2 MB\n"},
  };
  std::string img = e2e_image(5000);
  for (const case_t &k : cases) {
    e2e_bench bench(std::string("probe bulk\nchip rp2040 state=chip.state ") + k.chip + "\n");
    bench.write("image.bin", img);
    program_result_t r = bench.run({"-b", "-t", "rp2040", "-p", "-v", "-f", bench.path("image.bin")});
    std::string rev = std::string(k.chip) == "rom_version=1" ? "B0" : "B2";
    EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: RP2040 (Rev " + rev + ")\n" + k.size_line +
                         "Programming... done.\nVerification.... done.\n")
        << k.chip;
    EXPECT_EQ(r.err, k.warning) << k.chip;
    EXPECT_EQ(r.status, 0) << k.chip;
    EXPECT_EQ(flash_of(bench).substr(0, 5000), img) << k.chip;
  }
}

TEST(E2eRp2040, FlashesAndChipsTheDriverCannotUseEndTheRunWithTheirMessage) {
  struct case_t {
    const char *chip;
    std::string out;  // after the preamble
    std::string err;
  };
  const std::string rp = "Target: RP2040 (Rev B2)\n";
  const std::vector<case_t> cases = {
      {"flash=sfdp_32m_4byte", rp, "Error: flash must support only 3-byte addressing\n"},
      {"flash=sfdp_32m_3byte", rp + "Flash size: 32 MB\n", "Error: flash size larger than 16 MB is not supported\n"},
      // Densities as a power of two: 2^33 bits is 1 GB, the largest size known; 2^34 and 2^63
      // bits are past it.
      {"density=0x80000021", rp + "Flash size: 1024 MB\n", "Error: flash size larger than 16 MB is not supported\n"},
      {"density=0x80000022", rp, "Error: unknown flash device\n"},
      {"density=0x8000003F", rp, "Error: unknown flash device\n"},
      {"density=0x7FFFFFFF", rp + "Flash size: 256 MB\n", "Error: flash size larger than 16 MB is not supported\n"},
      {"density=0x000007F7", rp, "Error: unknown flash device\n"},  // 255 bytes
      {"flash=jedec_2m jedec_capacity=0x00", rp, std::string(NO_SFDP) + "Error: unknown flash device\n"},
      {"flash=jedec_2m jedec_capacity=0x1F", rp, std::string(NO_SFDP) + "Error: unknown flash device\n"},
      {"flash=jedec_2m jedec_capacity=0xFF", rp, std::string(NO_SFDP) + "Error: unknown flash device\n"},
      {"rom_version=0", "", "Error: unknown target device (ROM revision = 0)\n"},
      {"rom_version=4", "", "Error: unknown target device (ROM revision = 4)\n"},
      // The debug ports answer to another TARGETSEL: nothing answers the rescue port's.
      {"targetid=0x01002929", "", "Error: invalid response during transfer (count = 0/1, status = 7)\n"},
  };
  for (const case_t &k : cases) {
    e2e_bench bench(std::string("probe bulk\nchip rp2040 ") + k.chip + "\n");
    program_result_t r = bench.run({"-b", "-t", "rp2040", "-e"});
    EXPECT_EQ(r.out, PREAMBLE + k.out) << k.chip;
    EXPECT_EQ(r.err, k.err) << k.chip;
    EXPECT_EQ(r.status, 1) << k.chip;
  }
}

TEST(E2eRp2040, AFlashWithoutItsQuadEnableBitFailsVerificationOfQuadReads) {
  e2e_bench bench("probe bulk\nchip rp2040 qe=0\n");
  bench.write("image.bin", e2e_image(300));
  program_result_t r = bench.run({"-b", "-t", "rp2040", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out.substr(r.out.find("Verification")),
            "Verification...\nat address 0x0 expected 0x05, read 0xff\n");
  EXPECT_EQ(r.err, "Error: verification failed\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eRp2040, OptionChecksAndUnsupportedOperations) {
  e2e_bench bench(BENCH);
  bench.write("image.bin", e2e_image(20 * 1024));
  program_result_t r = bench.run({"-b", "-t", "rp2040", "-p", "-f", bench.path("image.bin")});
  EXPECT_NE(r.out.find("Programming.... done.\n"), std::string::npos) << r.out;  // one dot, after 16 KB

  const std::string selected = std::string(PREAMBLE) + "Target: RP2040 (Rev B2)\nFlash size: 2 MB\n";
  struct case_t {
    std::vector<std::string> args;
    std::string progress;
    const char *error;
  };
  for (const case_t &k : {case_t{{"-e", "-o", "0x800"}, "", "offset must be a multiple of 4096 for the selected target"},
                          case_t{{"-k"}, "Locking...", "locking is not supported for this target"},
                          case_t{{"-u"}, "Unlocking...", "unlocking is not supported for this target"},
                          case_t{{"-F", "r0,:"}, "Fuses:\n", "no fuses supported for this target"},
                          case_t{{"-F", "w,0,1"}, "Fuses:\n", "no fuses supported for this target"}}) {
    std::vector<std::string> args = {"-b", "-t", "rp2040"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    r = bench.run(args);
    EXPECT_EQ(r.out, selected + k.progress) << k.args[0];
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n");
    EXPECT_EQ(r.status, 1);
  }

  r = bench.run({"-h", "-t", "rp2040"});
  EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2), "Fuses:\n  This target has no fuses.\n");
}

TEST(E2eRp2040, WaitsEndAtTheirLimits) {
  struct case_t {
    const char *chip;
    std::vector<std::string> args;
    const char *error;
  };
  // A slow probe keeps the polls of the limits few.
  for (const case_t &k :
       {case_t{"stuck_busy=1", {"-e"}, "chip erase did not complete in 400000 ms (last status 0x00000003)"},
        case_t{"stuck_busy=1", {"-p", "-f", "image.bin"}, "sector erase did not complete in 10000 ms (last status 0x00000003)"},
        case_t{"dma_stuck=1", {"-e"}, "DMA transfer did not complete in 1000 ms (last status 0x01138023)"}}) {
    e2e_bench bench(std::string("probe bulk latency_us=20000\nchip rp2040 ") + k.chip + "\n");
    bench.write("image.bin", e2e_image(100));
    std::vector<std::string> args = {"-t", "rp2040"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, std::string("Error: ") + k.error + "\n") << k.chip;
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
