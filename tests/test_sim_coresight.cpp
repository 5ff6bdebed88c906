// The core's debug components and MEM-AP as a debugger that walks the ROM table finds them,
// for a Cortex-M0+ and a Cortex-M4 core: identification, comparator counts, the TAR wrap and
// packed transfers.
#include <gtest/gtest.h>

#include <vector>

#include "chips/generic.h"
#include "sim_link.h"
#include "swd_wire.h"

using namespace sim_link;
using sim::swd_ack;

namespace {

constexpr uint32_t RAM = sim::generic_chip::RAM_BASE;
constexpr uint32_t CSW_8 = 0xA3000010, CSW_32 = 0xA3000012, CSW_16_PACKED = 0xA3000021, CSW_32_PACKED = 0xA3000022;
constexpr uint8_t AP_READ_BASE = 0x0B;  // with APBANKSEL 0xF
constexpr uint32_t CORTEX_M0P = 0x410CC601, CORTEX_M4 = 0x410FC241;

class SimCoresight : public ::testing::Test {
 protected:
  SimCoresight() : chip(sim::chip_params{{"ram_kb", "8"}}) {
    wire.add(&chip);
    dpv1_sequence(wire);
    EXPECT_TRUE(power_up(wire));
  }

  uint32_t ap_read(uint8_t request) {
    uint32_t posted = 0, value = 0;
    EXPECT_EQ(read(wire, request, posted), swd_ack::ok);
    EXPECT_EQ(read(wire, DP_READ_RDBUFF, value), swd_ack::ok);
    return value;
  }
  uint32_t word(uint32_t addr) {
    EXPECT_EQ(write(wire, AP_WRITE_CSW, CSW_32), swd_ack::ok);
    EXPECT_EQ(write(wire, AP_WRITE_TAR, addr), swd_ack::ok);
    return ap_read(AP_READ_DRW);
  }
  void write_word(uint32_t addr, uint32_t value) {
    ASSERT_EQ(write(wire, AP_WRITE_CSW, CSW_32), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_TAR, addr), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_DRW, value), swd_ack::ok);
  }
  // The part number (PIDR0, PIDR1[3:0]) and class (CIDR1[7:4]) of the component at base,
  // after checking the CIDR preamble.
  std::pair<uint32_t, uint32_t> identify(uint32_t base) {
    EXPECT_EQ(word(base + 0xFF0), 0x0Du);
    EXPECT_EQ(word(base + 0xFF8), 0x05u);
    EXPECT_EQ(word(base + 0xFFC), 0xB1u);
    EXPECT_EQ(word(base + 0xFE8) & 0x0F, 0x0Bu) << "JEP106 Arm";
    return {word(base + 0xFE0) | (word(base + 0xFE4) & 0xF) << 8, word(base + 0xFF4) >> 4};
  }

  sim::generic_chip chip;
  sim::swd_wire wire;
};

TEST_F(SimCoresight, RomTableLeadsToTheComponentsOfTheCore) {
  struct row {
    uint32_t cpuid;
    uint32_t rom_part;
    std::vector<uint32_t> parts;  // SCS, DWT, FPB
    uint32_t dwt_comparators;
    uint32_t fpb_code_comparators;
  };
  for (const row &r : {row{CORTEX_M0P, 0x4C0, {0x008, 0x00A, 0x00B}, 2, 4},
                       row{CORTEX_M4, 0x4C4, {0x000, 0x002, 0x003}, 4, 6}}) {
    SCOPED_TRACE(testing::Message() << std::hex << r.cpuid);
    chip.core.cpuid = r.cpuid;
    ASSERT_EQ(write(wire, DP_WRITE_SELECT, 0xF0), swd_ack::ok);
    uint32_t rom = ap_read(AP_READ_BASE) & 0xFFFFF000u;
    ASSERT_EQ(write(wire, DP_WRITE_SELECT, 0), swd_ack::ok);
    EXPECT_EQ(identify(rom), std::make_pair(r.rom_part, 1u));
    std::vector<uint32_t> parts, bases;
    for (uint32_t entry, i = 0; (entry = word(rom + 4 * i)) != 0; i++) {
      ASSERT_LT(i, 8u) << "the table ends";
      ASSERT_EQ(entry & 3, 3u) << "present, 32-bit format";
      bases.push_back(rom + (entry & 0xFFFFF000u));
      auto [part, cls] = identify(bases.back());
      EXPECT_EQ(cls, 0xEu);
      parts.push_back(part);
    }
    EXPECT_EQ(parts, r.parts);
    ASSERT_EQ(bases, (std::vector<uint32_t>{0xE000E000, 0xE0001000, 0xE0002000}));
    EXPECT_EQ(word(0xE0001000) >> 28, r.dwt_comparators);
    EXPECT_EQ(word(0xE0002000) >> 4 & 0xF, r.fpb_code_comparators);
  }
}

TEST_F(SimCoresight, FpbAndDwtTakeWordWritesAndTheKey) {
  write_word(0xE0002000, 1);  // ENABLE without KEY: ignored
  EXPECT_EQ(word(0xE0002000) & 1, 0u);
  write_word(0xE0002000, 3);
  EXPECT_EQ(word(0xE0002000) & 1, 1u);
  write_word(0xE0002008, 0x00000125);  // FP_COMP0
  EXPECT_EQ(word(0xE0002008), 0x00000125u);
  write_word(0xE0001028, 0xFFFFFFFF);  // DWT_FUNCTION0: only FUNCTION is writable
  EXPECT_EQ(word(0xE0001028), 0x0000000Fu);
  // A byte access to a component register faults, as on the private peripheral bus.
  ASSERT_EQ(write(wire, AP_WRITE_CSW, CSW_8), swd_ack::ok);
  ASSERT_EQ(write(wire, AP_WRITE_TAR, 0xE0001000), swd_ack::ok);
  uint32_t posted = 0;
  EXPECT_EQ(read(wire, AP_READ_DRW, posted), swd_ack::fault);
}

TEST_F(SimCoresight, TarWrapAndPackedTransfersFollowTheCore) {
  struct row {
    uint32_t cpuid;
    uint32_t after_wrap;    // TAR after a word write at RAM + 0x3FC
    bool packed;
  };
  for (const row &r : {row{CORTEX_M0P, RAM + 0x000, false}, row{CORTEX_M4, RAM + 0x400, true}}) {
    SCOPED_TRACE(testing::Message() << std::hex << r.cpuid);
    chip.core.cpuid = r.cpuid;
    write_word(RAM + 0x3FC, 0);
    EXPECT_EQ(ap_read(AP_READ_TAR), r.after_wrap);

    // AddrInc "packed" reads back as written only where the AP packs.
    ASSERT_EQ(write(wire, AP_WRITE_CSW, CSW_16_PACKED), swd_ack::ok);
    EXPECT_EQ(ap_read(AP_READ_CSW) & 0x30, r.packed ? 0x20u : 0x00u);
    if (!r.packed) continue;
    // Two halfwords in one DRW write, and in one DRW read; TAR moves by the whole word.
    ASSERT_EQ(write(wire, AP_WRITE_TAR, RAM + 0x100), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_DRW, 0x22221111), swd_ack::ok);
    EXPECT_EQ(sim::load_le(chip.ram, 0x100, 4), 0x22221111u);
    EXPECT_EQ(ap_read(AP_READ_TAR), RAM + 0x104);
    ASSERT_EQ(write(wire, AP_WRITE_TAR, RAM + 0x100), swd_ack::ok);
    EXPECT_EQ(ap_read(AP_READ_DRW), 0x22221111u);
    // A word size with AddrInc "packed" is a single transfer that increments TAR.
    ASSERT_EQ(write(wire, AP_WRITE_CSW, CSW_32_PACKED), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_TAR, RAM + 0x200), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_DRW, 0x33333333), swd_ack::ok);
    ASSERT_EQ(write(wire, AP_WRITE_DRW, 0x44444444), swd_ack::ok);
    EXPECT_EQ(sim::load_le(chip.ram, 0x204, 4), 0x44444444u);
    EXPECT_EQ(ap_read(AP_READ_TAR), RAM + 0x208);
    // The 4 KB block: a word write at its last word wraps to its start.
    write_word(RAM + 0xFFC, 0);
    EXPECT_EQ(ap_read(AP_READ_TAR), RAM + 0x000);
  }
}

}  // namespace
