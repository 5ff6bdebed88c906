// vorn-sim with an RP2040 and its external flash, command line to exit status: the flash parts
// and their sizes, programming at several offsets with each sector erased before its first page,
// read-back through the XIP window, and the chip's refusals.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

// Every bench in this file has a bulk probe, which is why the lines name CMSIS-DAP v2 and end the
// serial number in 2.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 2)\n"
    "Using CMSIS-DAP v2\n"
    "Clock frequency: 16.0 MHz\n";

// This goes to standard error and does not end the run by itself. Where an error follows, it is
// printed after this line.
constexpr const char *NO_SFDP =
    "Warning: no SFDP information found, using JEDEC ID as a fallback to detect the flash size\n";

const std::string BENCH = "probe bulk\nchip rp2040 state=chip.state\n";

// Works for a bench whose chip line names chip.state, once a run has written that file. The result
// is the whole flash, so its length is the size of the part.
std::string flash_of(const e2e_bench &bench) { return bench.state_blob("chip.state", "flash"); }

// 70000 bytes are 17 full sectors and 368 bytes more, so the last sector and the last page are
// partly filled. Four full 16 KB steps give four programming dots. 18 blocks in groups of four
// give five verification dots, the last for an incomplete group.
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
  // The size is settled first, because the two comparisons below cut the string at the end of the
  // image.
  ASSERT_EQ(flash.size(), 2u << 20);
  EXPECT_EQ(flash.substr(0, 70000), img);
  EXPECT_EQ(flash.substr(70000), std::string((2u << 20) - 70000, '\xFF'));

  // The range runs from 65536 to 73728 and so crosses the end of the image: 4464 image bytes, then
  // 3728 erased ones.
  r = bench.run({"-b", "-t", "rp2040", "-r", "-o", "0x10000", "-z", "0x2000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: RP2040 (Rev B2)\nFlash size: 2 MB\nReading.... done.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"), img.substr(0x10000) + std::string(0x12000 - 70000, '\xFF'));
}

// Old data fills sectors 0 to 4, so an erase that reached too far would show as 0xFF where old
// bytes are expected.
TEST(E2eRp2040, ProgrammingErasesEachSectorBeforeItsFirstPageAndNoOther) {
  e2e_bench bench(BENCH);
  std::string old_image = e2e_image(5 * 4096);
  bench.write("old.bin", old_image);
  ASSERT_EQ(bench.run({"-t", "rp2040", "-p", "-f", bench.path("old.bin")}).status, 0);

  struct case_t {
    int offset;
    size_t size;
  };
  // A model of the whole flash that is carried through the loop. Each case changes it in the same
  // way as its run should change the chip, so the cases build on each other and their order
  // matters.
  std::string expected = old_image + std::string((2u << 20) - old_image.size(), '\xFF');
  // The first case covers part of sector 0. The second is 17 bytes longer than a sector, so it
  // takes sectors 3 and 4 and leaves most of 4 erased. The third is one page far from the old
  // data.
  for (case_t k : {case_t{0, 300}, case_t{0x3000, 4096 + 17}, case_t{0x1F0000, 256}}) {
    std::string img(k.size, '\0');
    // The offset enters the pattern so that the images differ: their first bytes are 0x01, 0x04
    // and 0xF1.
    for (size_t i = 0; i < k.size; i++) img[i] = static_cast<char>(i * 7 + k.offset / 4096 + 1);
    bench.write("image.bin", img);
    program_result_t r = bench.run({"-t", "rp2040", "-p", "-v", "-o", std::to_string(k.offset), "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, "") << k.offset;
    EXPECT_EQ(r.status, 0);
    // The sectors written are erased first: what follows the image in them reads 0xFF.
    size_t end = (k.offset + k.size + 4095) / 4096 * 4096;
    expected.replace(static_cast<size_t>(k.offset), k.size, img);
    // From the end of the image to the end of its last sector. For offset 0x3000 and 4113 bytes,
    // end is 0x5000, and bytes 16401 to 20479 become 0xFF.
    expected.replace(k.offset + k.size, end - k.offset - k.size, std::string(end - k.offset - k.size, '\xFF'));
    EXPECT_EQ(flash_of(bench), expected) << k.offset;
  }
}

// 0xFFF000 plus 4096 is exactly 16 MB, the end of what three address bytes can reach. The check
// that everything below is still 0xFF would catch an address that lost its upper bits.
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
  // Without -z, the read goes on to the end of the flash, which here is the one sector just
  // written.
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
      // A part that takes 3- or 4-byte addresses starts with 3: fine up to 16 MB.
      {"flash=sfdp_16m addressing=1", "", "Flash size: 16 MB\n"},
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
      // 3- or 4-byte addresses are fine up to 16 MB; 4-byte addresses alone, or the reserved code, never.
      {"flash=sfdp_32m_4byte", rp + "Flash size: 32 MB\n", "Error: flash size larger than 16 MB is not supported\n"},
      {"addressing=2", rp, "Error: flash must support only 3-byte addressing\n"},
      {"addressing=3", rp, "Error: flash must support only 3-byte addressing\n"},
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

std::string status_of(const e2e_bench &bench, const char *reg) { return bench.state_blob("chip.state", reg); }

// A part that ships with QE clear answers quad reads with 0xFF: the driver sets QE by the method
// SFDP names, in the non-volatile status register and with every other bit as it was, or reads
// on one line where the table names no method it knows.
TEST(E2eRp2040, QuadReadsFollowTheQuadEnableRequirementsOfTheTable) {
  struct case_t {
    const char *chip;
    uint8_t sr1, sr2;  // the non-volatile status registers afterwards
    std::string err;
  };
  const std::vector<case_t> cases = {
      {"", 0x00, 0x02, ""},
      // A security register lock bit and SRP (WP# high) stay as they were.
      {"sr2=0x08", 0x00, 0x0A, ""},
      {"sr1=0x80", 0x80, 0x02, ""},
      // SRP with WP# low keeps the status register as it is: read on one line instead.
      {"sr1=0x80 wp_low=1", 0x80, 0x00,
       "Warning: the flash's quad enable bit did not take (register 0x00), reading with the 1-1-1 fast read\n"},
      // No QE bit, a method that names no read of status register 2, a reserved code, and a
      // table of 14 words, which has no such field: one line, QE untouched.
      {"qer=0", 0x00, 0x00, ""},
      {"qer=1", 0x00, 0x00, ""},
      {"qer=4", 0x00, 0x00, ""},
      {"qer=7", 0x00, 0x00, ""},
      {"bfpt_words=14", 0x00, 0x00, ""},
  };
  std::string img = e2e_image(5000);
  for (const case_t &k : cases) {
    e2e_bench bench(std::string("probe bulk\nchip rp2040 flash=sfdp_2m_qe_clear state=chip.state ") + k.chip + "\n");
    bench.write("image.bin", img);
    program_result_t r = bench.run({"-b", "-t", "rp2040", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: RP2040 (Rev B2)\nFlash size: 2 MB\n"
                         "Programming... done.\nVerification.... done.\n") << k.chip;
    EXPECT_EQ(r.err, k.err) << k.chip;
    EXPECT_EQ(r.status, 0) << k.chip;
    EXPECT_EQ(status_of(bench, "flash_sr1"), std::string(1, static_cast<char>(k.sr1))) << k.chip;
    EXPECT_EQ(status_of(bench, "flash_sr2"), std::string(1, static_cast<char>(k.sr2))) << k.chip;
    r = bench.run({"-t", "rp2040", "-r", "-z", "0x2000", "-f", bench.path("back.bin")});
    EXPECT_EQ(r.status, 0) << k.chip;
    EXPECT_EQ(bench.read("back.bin"), img + std::string(0x2000 - img.size(), '\xFF')) << k.chip;
  }
}

// A flash whose block protection covers the job: lifted in the volatile status registers (the
// state file keeps the non-volatile protection), or the run ends at selection, before anything
// changed, naming the range and the bits.
TEST(E2eRp2040, BlockProtectionIsLiftedForTheJobOrTheRunEndsNamingIt) {
  auto lifted = [](const char *registers) {
    return std::string("Flash protection lifted until the next power-up (status registers ") + registers + ")\n";
  };
  struct case_t {
    const char *chip;
    uint8_t sr1;      // status register 1 at power-up, and in the state file afterwards
    const char *job;  // -e, or -p at this offset
    std::string lift;  // the line between the size and the action
    std::string err;
  };
  const std::vector<case_t> cases = {
      {"flash=sfdp_2m_protected", 0x1C, "0", lifted("0x1c 0x02"), ""},
      {"flash=sfdp_2m_protected", 0x1C, "-e", lifted("0x1c 0x02"), ""},
      // The lower 64 KB (BP 001, TB): a job above it leaves it; one in it lifts it.
      {"sr1=0x24", 0x24, "0x10000", "", ""},
      {"sr1=0x24", 0x24, "0xF000", lifted("0x24 0x02"), ""},
      // SEC: the upper 8 KB (BP 010).
      {"sr1=0x48", 0x48, "0x1FC000", "", ""},
      {"sr1=0x48", 0x48, "0x1FE000", lifted("0x48 0x02"), ""},
      // CMP: all but the upper 64 KB.
      {"sr1=0x04 sr2=0x42", 0x04, "0x1F0000", "", ""},
      {"sr1=0x04 sr2=0x42", 0x04, "-e", lifted("0x04 0x42"), ""},
      // SRP with WP# low: the status registers cannot be written while QE leaves IO2 to WP#.
      {"flash=sfdp_2m_protected sr1=0x9C sr2=0x00 wp_low=1", 0x9C, "0", "",
       "Error: flash range 0x000000-0x001fff is write-protected: the block protection covers 0x000000-0x1fffff "
       "(status registers 0x9c 0x00: BP2-BP0 111, TB 0, SEC 0, CMP 0); SRP is set and WP# is low, so the status "
       "registers cannot be written\n"},
      {"sr1=0x9C sr2=0x01", 0x9C, "-e", "",
       "Error: flash range 0x000000-0x1fffff is write-protected: the block protection covers 0x000000-0x1fffff "
       "(status registers 0x9c 0x01: BP2-BP0 111, TB 0, SEC 0, CMP 0); SRL locks the status registers\n"},
      {"sr1=0x90 sr2=0x40 wp_low=1", 0x90, "0x1E0000", "", ""},
      // CMP with BP 100: all but the upper quarter.
      {"sr1=0x90 sr2=0x40 wp_low=1", 0x90, "0x17F000", "",
       "Error: flash range 0x17f000-0x180fff is write-protected: the block protection covers all but "
       "0x180000-0x1fffff (status registers 0x90 0x40: BP2-BP0 100, TB 0, SEC 0, CMP 1); SRP is set and WP# is "
       "low, so the status registers cannot be written\n"},
      // WPS: the individual block locks, all set at power-up, instead of BP2-BP0: the two 4 KB
      // sectors of the job, or every unit for the chip erase (16 + 30 + 16).
      {"sr3=0x04 sr1=0x1C", 0x1C, "0", "Flash block locks lifted until the next power-up: 2\n", ""},
      {"sr3=0x04", 0x00, "0x20000", "Flash block locks lifted until the next power-up: 1\n", ""},
      {"sr3=0x04", 0x00, "-e", "Flash block locks lifted until the next power-up: 62\n", ""},
  };
  std::string img = e2e_image(5000);
  for (const case_t &k : cases) {
    e2e_bench bench(std::string("probe bulk\nchip rp2040 state=chip.state ") + k.chip + "\n");
    bench.write("image.bin", img);
    const bool erase = std::string(k.job) == "-e";
    std::vector<std::string> args = {"-b", "-t", "rp2040"};
    if (erase)
      args.push_back("-e");
    else
      args.insert(args.end(), {"-p", "-o", k.job, "-f", bench.path("image.bin")});
    program_result_t r = bench.run(args);
    const std::string label = std::string(k.chip) + " " + k.job;
    const std::string selected = std::string(PREAMBLE) + "Target: RP2040 (Rev B2)\nFlash size: 2 MB\n" + k.lift;
    EXPECT_EQ(k.err.empty() ? r.out.substr(0, selected.size()) : r.out, selected) << label;
    EXPECT_EQ(r.err, k.err) << label;
    EXPECT_EQ(r.status, k.err.empty() ? 0 : 1) << label;

    EXPECT_EQ(status_of(bench, "flash_sr1"), std::string(1, static_cast<char>(k.sr1))) << label;
    EXPECT_EQ(status_of(bench, "flash_sr3")[0] & 0x04, std::string(k.chip).find("sr3") != std::string::npos ? 4 : 0)
        << label;
    const std::string flash = flash_of(bench);
    if (!k.err.empty()) {
      EXPECT_TRUE(flash == std::string(2u << 20, '\xFF')) << label;
    } else if (!erase) {
      EXPECT_TRUE(flash.substr(std::stoul(k.job, nullptr, 0), img.size()) == img) << label;
    }
  }
}

// At the ring oscillator's slowest a byte through the SSI takes 8.9 us: on a fast wire chip
// select would rise before a write enable's eighth clock (the flash drops the command) and a
// status read would find an empty receive FIFO. Every command waits for the SSI, whatever the
// two clocks.
TEST(E2eRp2040, CommandsEndAfterTheirLastByteWhateverTheClocks) {
  struct case_t {
    const char *chip;
    const char *clock;  // kHz
  };
  std::string img = e2e_image(9000);
  for (const case_t &k : {case_t{"", "50000"}, case_t{"", "1000"}, case_t{"rosc_khz=12000", "50000"}}) {
    e2e_bench bench(std::string("probe bulk\nchip rp2040 state=chip.state ") + k.chip + "\n");
    bench.write("image.bin", img);
    const std::string label = std::string(k.chip) + " -c " + k.clock;
    program_result_t r = bench.run({"-c", k.clock, "-t", "rp2040", "-e", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.status, 0) << label;
    std::string flash = flash_of(bench);
    EXPECT_TRUE(flash.substr(0, img.size()) == img) << label;
    EXPECT_TRUE(flash.substr(img.size()) == std::string((2u << 20) - img.size(), '\xFF')) << label;
  }
}

// The waits for the SSI run in the probe, inside the packets that hold them: a ring oscillator
// at its slowest costs no exchange more than one at its fastest.
TEST(E2eRp2040, ASlowSsiCostsNoExchangeMore) {
  std::string img = e2e_image(9000);
  for (const char *clock : {"50000", "1000"}) {
    uint64_t exchanges[2] = {};
    for (int fast = 0; fast < 2; fast++) {
      e2e_bench bench(std::string("probe bulk\nchip rp2040 rosc_khz=") + (fast ? "12000" : "1800") + "\nstats stats\n");
      bench.write("image.bin", img);
      ASSERT_EQ(bench.run({"-c", clock, "-t", "rp2040", "-p", "-v", "-f", bench.path("image.bin")}).status, 0);
      std::istringstream stats(bench.read("stats"));
      std::string key;
      uint64_t value = 0;
      while (stats >> key >> value)
        if (key == "usb_exchanges") exchanges[fast] = value;
    }
    EXPECT_GT(exchanges[0], 0u) << clock;
    EXPECT_LE(exchanges[0], exchanges[1]) << clock;
  }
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

// The same stuck flash is met through two commands, and each must end at its own limit and name
// its own operation: 400 s for the whole chip, 10 s for one sector.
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
    // At 20 ms for an exchange, even the 400000 ms limit takes no more than about 20000 of them.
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
