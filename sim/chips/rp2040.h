// A virtual RP2040 with its external QSPI flash: three DPv2 debug ports on one multi-drop bus
// (core 0, core 1, the rescue port), dormant at power-on; the rescue port's power-up request
// holding the chip in reset; the boot ROM with its version byte; SRAM; RESETS, IO_QSPI and
// PADS_QSPI; the SSI in standard SPI mode and as the XIP read master; DMA channels paced by the
// SSI's requests; the XIP window; and the flash itself (sim/chips/spi_nor.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "chip.h"
#include "spi_nor.h"

namespace sim {

class rp2040;

// Core 1's debug port, or the rescue port.
class rp2040_port : public chip {
 public:
  rp2040_port(rp2040 &owner, uint32_t id, uint32_t instance_number, bool rescue);
  void dp_accessed() override;

 private:
  rp2040 &owner_;
  bool rescue_;
  bool power_requested_ = false;
};

class rp2040 : public chip {
 public:
  // Parameters: rom_version (the boot ROM's version byte, default 3: B2), targetid (TARGETID of
  // all three debug ports, default 0x01002927), dma_stuck (1: a DMA channel once started stays
  // busy), rosc_khz (the ring oscillator's frequency, default its slow end), and the flash's
  // (sim/chips/spi_nor.h, stuck_busy among them).
  explicit rp2040(const chip_params &params);

  static constexpr uint32_t TARGETID = 0x01002927;
  static constexpr uint32_t RESCUE_INSTANCE = 0xF;

  static constexpr uint32_t ROM_SIZE = 16 * 1024;
  static constexpr uint32_t SRAM_BASE = 0x20000000;
  static constexpr uint32_t SRAM_SIZE = 264 * 1024;
  static constexpr uint32_t XIP_BASE = 0x10000000;
  static constexpr uint32_t XIP_SSI_BASE = 0x18000000;
  static constexpr uint32_t RESETS_BASE = 0x4000C000;
  static constexpr uint32_t IO_QSPI_BASE = 0x40018000;
  static constexpr uint32_t PADS_QSPI_BASE = 0x40020000;
  static constexpr uint32_t DMA_BASE = 0x50000000;

  // RESETS bits of the blocks the flash path needs.
  static constexpr uint32_t RESET_DMA = 1u << 2;
  static constexpr uint32_t RESET_IO_QSPI = 1u << 6;
  static constexpr uint32_t RESET_PADS_QSPI = 1u << 9;
  static constexpr uint32_t RESET_ALL = 0x01FFFFFF;

  // The chip runs from its ring oscillator after a reset: nominally 6.5 MHz, but the datasheet
  // gives it from 1.8 MHz to 12 MHz with process, voltage and temperature. The model takes the
  // slow end (the parameter rosc_khz another); the SSI clock is that divided by BAUDR.
  static constexpr uint32_t ROSC_SLOW_KHZ = 1800;

  std::vector<chip *> more_debug_ports() override { return {core1_.get(), rescue_.get()}; }
  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;

  // The rescue port's power-up request: held, the chip stays in reset; dropped, it restarts
  // with the boot ROM stopped before it boots from flash.
  void hold_in_rescue(bool hold);
  bool held_in_rescue() const { return rescue_hold_; }

  spi_nor flash;
  std::vector<uint8_t> rom;
  std::vector<uint8_t> sram;
  uint32_t resets = RESET_ALL;

  // IO_QSPI CTRL registers (SCLK, SS, SD0-SD3) and PADS_QSPI pads (SCLK, SD0-SD3, SS).
  enum { PIN_SCLK, PIN_SS, PIN_SD0, PIN_SD1, PIN_SD2, PIN_SD3, PIN_COUNT };
  uint32_t io_ctrl[PIN_COUNT] = {};
  uint32_t pads[PIN_COUNT] = {};

  struct ssi_t {
    uint32_t ctrlr0 = 0, ctrlr1 = 0, ssienr = 0, ser = 0, baudr = 0, dmacr = 0, spi_ctrlr0 = 0x03000000;
    std::deque<uint8_t> tx, rx;
    bool rx_overflow = false;
    // The frame in the shift register: its byte, when its eighth clock ends, and whether the
    // flash was selected (and by which selection) when its first clock came.
    bool shifting = false;
    uint8_t shift_out = 0;
    uint64_t shift_end_ns = 0;
    bool shift_cs_low = false;
    uint64_t shift_selection = 0;
  } ssi;

  struct dma_channel_t {
    uint32_t read_addr = 0, write_addr = 0, trans_count = 0, ctrl = 0;
    bool active = false;
    bool stuck = false;  // dma_stuck: BUSY for ever once triggered
  };
  static constexpr int DMA_CHANNELS = 12;
  dma_channel_t dma[DMA_CHANNELS];

 private:
  void reset_peripherals(uint32_t mask);
  void system_reset();
  void boot_if_running();
  bool in_reset(uint32_t block) const { return (resets & block) != 0; }

  // Pins: the levels the flash sees, and chip select.
  bool pad_pull_level(int pin) const;
  bool cs_low(bool ssi_frame) const;
  void update_cs();
  uint8_t io_levels() const;
  uint8_t finish_frame();

  // SSI.
  bus_status ssi_read(uint32_t off, uint32_t &value);
  bus_status ssi_write(uint32_t off, uint32_t value);
  void ssi_push(uint8_t byte);
  void ssi_drain();
  bool ssi_shifts() const;
  void ssi_start_frame(uint64_t at_ns);
  void ssi_catch_up();
  uint64_t byte_ns() const;
  uint64_t ssi_now_ns() const;
  bus_status xip_read(uint32_t addr, int size, uint32_t &value);

  // DMA.
  bus_status dma_read(uint32_t off, uint32_t &value);
  bus_status dma_write(uint32_t off, uint32_t value);
  void dma_trigger(int ch);
  bool dreq(uint32_t treq) const;
  void dma_pump();
  bool dma_busy(int ch) const;

  std::unique_ptr<rp2040_port> core1_;
  std::unique_ptr<rp2040_port> rescue_;
  bool rescue_hold_ = false;
  bool boot_pending_ = false;
  bool cs_was_low_ = false;
  uint64_t selections_ = 0;  // chip-select falls so far
  bool stuck_;
  uint32_t rosc_khz_;
  // While frames shift in virtual time that has already passed, the time of the frame in hand.
  bool catching_up_ = false;
  bool pumping_ = false;
  uint64_t catch_up_ns_ = 0;
  uint64_t xip_ns_ = 0;  // XIP read time not yet counted in whole microseconds
};

}  // namespace sim
