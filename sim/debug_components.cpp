#include "debug_components.h"

namespace sim {

namespace {

constexpr uint32_t DWT_BASE = 0xE0001000;
constexpr uint32_t FPB_BASE = 0xE0002000;
constexpr uint32_t ROM_BASE = 0xE00FF000;
constexpr uint32_t COMPONENT_SIZE = 0x1000;
constexpr uint32_t ID_FIRST = 0xFD0;

// DWT registers.
constexpr uint32_t DWT_CTRL = 0x000;
constexpr uint32_t DWT_PCSR = 0x01C;
constexpr uint32_t DWT_COMP0 = 0x020;  // COMPn, MASKn, FUNCTIONn every 16 bytes
constexpr uint32_t DWT_FUNCTION_WRITABLE = 0x0000000F;  // FUNCTION; MATCHED (bit 24) reads 0 here
constexpr uint32_t DWT_MASK_WRITABLE = 0x1F;

// FPB registers.
constexpr uint32_t FP_CTRL = 0x000;
constexpr uint32_t FP_REMAP = 0x004;
constexpr uint32_t FP_COMP0 = 0x008;
constexpr uint32_t FP_CTRL_ENABLE = 1u << 0;
constexpr uint32_t FP_CTRL_KEY = 1u << 1;

// Arm's JEP106 identity in PIDR1/PIDR2/PIDR4: continuation 4, code 0x3B, JEDEC bit.
constexpr uint32_t PIDR1_DES0 = 0xB0;
constexpr uint32_t PIDR2_DES1_JEDEC = 0x0B;
constexpr uint32_t PIDR4_DES2 = 0x04;

// Component part numbers: ARMv6-M SCS 0x008, DWT 0x00A, BPU 0x00B, ROM table 0x4C0 (Cortex-M0+);
// ARMv7-M SCS 0x000, DWT 0x002, FPB 0x003, ROM tables 0x4C3 (M3), 0x4C4 (M4), 0x4C7 (M7).
constexpr uint8_t CLASS_ROM = 0x1;
constexpr uint8_t CLASS_GENERIC = 0xE;
// The MEM-AP of the Cortex-M0+ wraps TAR at the architecture's minimum of 1 KB and packs no
// transfers (AddrInc 0b10 reads back as 0b00); the AHB-APs of Cortex-M3, M4 and M7 wrap at
// 4 KB and pack.
constexpr uint32_t WRAP_1K = 0x3FF;
constexpr uint32_t WRAP_4K = 0xFFF;
constexpr core_components CORES[] = {
    {0xC60, 2, 4, 0, 0, {0x008, CLASS_GENERIC}, {0x00A, CLASS_GENERIC}, {0x00B, CLASS_GENERIC}, {0x4C0, CLASS_ROM},
     WRAP_1K, false},
    {0xC23, 4, 6, 2, 0, {0x000, CLASS_GENERIC}, {0x002, CLASS_GENERIC}, {0x003, CLASS_GENERIC}, {0x4C3, CLASS_ROM},
     WRAP_4K, true},
    {0xC24, 4, 6, 2, 0, {0x000, CLASS_GENERIC}, {0x002, CLASS_GENERIC}, {0x003, CLASS_GENERIC}, {0x4C4, CLASS_ROM},
     WRAP_4K, true},
    {0xC27, 4, 8, 0, 1, {0x000, CLASS_GENERIC}, {0x002, CLASS_GENERIC}, {0x003, CLASS_GENERIC}, {0x4C7, CLASS_ROM},
     WRAP_4K, true},
};

// ROM table entries: the offset of each component from the table, bit 0 (present) and bit 1
// (32-bit format) set; a zero entry ends the table.
constexpr uint32_t rom_entry(uint32_t component) { return ((component - ROM_BASE) & 0xFFFFF000u) | 3u; }
constexpr uint32_t SCS_BASE = 0xE000E000;
constexpr uint32_t ROM_ENTRIES[] = {rom_entry(SCS_BASE), rom_entry(DWT_BASE), rom_entry(FPB_BASE), 0};
// MEMTYPE: SYSMEM, a system memory is on the bus too.
constexpr uint32_t ROM_MEMTYPE = 0xFCC;

}  // namespace

const core_components &core_components_of(uint32_t cpuid) {
  uint16_t part = static_cast<uint16_t>((cpuid >> 4) & 0xFFF);
  for (const core_components &c : CORES) {
    if (c.cpuid_part == part) return c;
  }
  return CORES[0];
}

uint32_t component_id_register(const component_id &id, uint32_t offset) {
  switch (offset) {
    case 0xFD0: return PIDR4_DES2;                                      // PIDR4
    case 0xFE0: return id.part & 0xFFu;                                 // PIDR0
    case 0xFE4: return PIDR1_DES0 | ((id.part >> 8) & 0xFu);            // PIDR1
    case 0xFE8: return PIDR2_DES1_JEDEC;                                // PIDR2: revision 0
    case 0xFEC: return 0;                                               // PIDR3
    case 0xFF0: return 0x0D;                                            // CIDR0..3: preamble
    case 0xFF4: return static_cast<uint32_t>(id.cidr_class) << 4;
    case 0xFF8: return 0x05;
    case 0xFFC: return 0xB1;
    default: return 0;
  }
}

debug_components::debug_components(memory_bus &bus, const uint32_t &cpuid) : cpuid_(cpuid) {
  // Word registers: narrower accesses fault, as on the core's private peripheral bus.
  auto reader = [this](bus_status (debug_components::*fn)(uint32_t, uint32_t &) const, uint32_t base) {
    return [this, fn, base](uint32_t addr, int size, uint32_t &value) {
      value = 0;
      if (size != 4) return bus_status::fault;
      return (this->*fn)(addr - base, value);
    };
  };
  auto writer = [this](bus_status (debug_components::*fn)(uint32_t, uint32_t), uint32_t base) {
    return [this, fn, base](uint32_t addr, int size, uint32_t value) {
      if (size != 4) return bus_status::fault;
      return (this->*fn)(addr - base, value);
    };
  };
  bus.map(DWT_BASE, COMPONENT_SIZE, reader(&debug_components::dwt_read, DWT_BASE),
          writer(&debug_components::dwt_write, DWT_BASE), "dwt");
  bus.map(FPB_BASE, COMPONENT_SIZE, reader(&debug_components::fpb_read, FPB_BASE),
          writer(&debug_components::fpb_write, FPB_BASE), "fpb");
  bus.map(ROM_BASE, COMPONENT_SIZE, reader(&debug_components::rom_read, ROM_BASE),
          [](uint32_t, int, uint32_t) { return bus_status::ok; }, "rom table");
}

bus_status debug_components::dwt_read(uint32_t offset, uint32_t &value) const {
  const unsigned n = row().dwt_comparators;
  if (offset >= ID_FIRST) {
    value = component_id_register(row().dwt, offset);
  } else if (offset == DWT_CTRL) {
    value = static_cast<uint32_t>(n) << 28;  // NUMCOMP
  } else if (offset == DWT_PCSR) {
    value = 0;
  } else if (offset >= DWT_COMP0 && offset < DWT_COMP0 + 16 * n) {
    unsigned i = (offset - DWT_COMP0) / 16;
    switch ((offset - DWT_COMP0) % 16) {
      case 0: value = dwt_comp_[i]; break;
      case 4: value = dwt_mask_[i]; break;
      case 8: value = dwt_function_[i]; break;
      default: break;
    }
  }
  return bus_status::ok;
}

bus_status debug_components::dwt_write(uint32_t offset, uint32_t value) {
  const unsigned n = row().dwt_comparators;
  if (offset >= DWT_COMP0 && offset < DWT_COMP0 + 16 * n) {
    unsigned i = (offset - DWT_COMP0) / 16;
    switch ((offset - DWT_COMP0) % 16) {
      case 0: dwt_comp_[i] = value; break;
      case 4: dwt_mask_[i] = value & DWT_MASK_WRITABLE; break;
      case 8: dwt_function_[i] = value & DWT_FUNCTION_WRITABLE; break;
      default: break;
    }
  }
  return bus_status::ok;
}

bus_status debug_components::fpb_read(uint32_t offset, uint32_t &value) const {
  const core_components &c = row();
  const unsigned n = c.fpb_code_comparators + c.fpb_literal_comparators;
  if (offset >= ID_FIRST) {
    value = component_id_register(c.fpb, offset);
  } else if (offset == FP_CTRL) {
    // REV, NUM_CODE[6:4] (NUM_CODE[14:12] stays 0 below 8), NUM_LIT, ENABLE.
    value = static_cast<uint32_t>(c.fpb_revision) << 28 | static_cast<uint32_t>(c.fpb_literal_comparators) << 8 |
            static_cast<uint32_t>(c.fpb_code_comparators & 0xF) << 4 | fp_ctrl_enable_;
  } else if (offset == FP_REMAP) {
    value = 0;  // no remapping of literals into SRAM
  } else if (offset >= FP_COMP0 && offset < FP_COMP0 + 4 * n) {
    value = fp_comp_[(offset - FP_COMP0) / 4];
  }
  return bus_status::ok;
}

bus_status debug_components::fpb_write(uint32_t offset, uint32_t value) {
  const core_components &c = row();
  const unsigned n = c.fpb_code_comparators + c.fpb_literal_comparators;
  if (offset == FP_CTRL) {
    if (value & FP_CTRL_KEY) fp_ctrl_enable_ = value & FP_CTRL_ENABLE;  // ignored without KEY
  } else if (offset >= FP_COMP0 && offset < FP_COMP0 + 4 * n) {
    fp_comp_[(offset - FP_COMP0) / 4] = value;
  }
  return bus_status::ok;
}

bus_status debug_components::rom_read(uint32_t offset, uint32_t &value) const {
  if (offset >= ID_FIRST) value = component_id_register(row().rom, offset);
  else if (offset == ROM_MEMTYPE) value = 1;
  else if (offset / 4 < std::size(ROM_ENTRIES)) value = ROM_ENTRIES[offset / 4];
  else value = 0;
  return bus_status::ok;
}

}  // namespace sim
