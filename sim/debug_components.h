// The CoreSight debug components of a Cortex-M core beside its System Control Space: the DWT
// (0xE0001000), the FPB (0xE0002000) and the core's ROM table (0xE00FF000), each with its
// peripheral and component identification registers, as debuggers that walk the ROM table and
// set breakpoints and watchpoints read them. Their shape follows the core (CPUID part number).
#pragma once

#include <array>
#include <cstdint>

#include "bus.h"

namespace sim {

// Identification registers at 0xFD0-0xFFC of a 4 KB component.
struct component_id {
  uint16_t part;        // PIDR0 and PIDR1[3:0]
  uint8_t cidr_class;   // CIDR1[7:4]: 0x1 ROM table, 0xE generic IP (the core's components)
};

// What differs from core to core (ARMv6-M or ARMv7-M components).
struct core_components {
  uint16_t cpuid_part;     // CPUID[15:4]
  uint8_t dwt_comparators;
  uint8_t fpb_code_comparators;
  uint8_t fpb_literal_comparators;
  uint8_t fpb_revision;    // FP_CTRL.REV: 0 for FPB version 1, 1 for version 2 (Cortex-M7)
  component_id scs, dwt, fpb, rom;
  // The core's MEM-AP: the block inside which TAR auto-increments (TAR[31:n] stays), and
  // whether it packs 8- and 16-bit transfers into one DRW access (CSW.AddrInc = 0b10).
  uint32_t tar_wrap_mask;
  bool packed_transfers;
};

// The row for a CPUID (a Cortex-M0+ for unknown parts).
const core_components &core_components_of(uint32_t cpuid);

// The identification register at offset (0xFD0-0xFFC) of a component; 0 elsewhere.
uint32_t component_id_register(const component_id &id, uint32_t offset);

class debug_components {
 public:
  // Maps the DWT, the FPB and the ROM table on the bus. cpuid is read at each access, so a
  // chip model may set it after construction.
  debug_components(memory_bus &bus, const uint32_t &cpuid);

 private:
  bus_status dwt_read(uint32_t offset, uint32_t &value) const;
  bus_status dwt_write(uint32_t offset, uint32_t value);
  bus_status fpb_read(uint32_t offset, uint32_t &value) const;
  bus_status fpb_write(uint32_t offset, uint32_t value);
  bus_status rom_read(uint32_t offset, uint32_t &value) const;
  const core_components &row() const { return core_components_of(cpuid_); }

  const uint32_t &cpuid_;
  std::array<uint32_t, 16> dwt_comp_{}, dwt_mask_{}, dwt_function_{};
  uint32_t fp_ctrl_enable_ = 0;
  std::array<uint32_t, 16> fp_comp_{};
};

}  // namespace sim
