#include "rp2040.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "bench_stats.h"
#include "sim_time.h"

namespace sim {

namespace {

constexpr uint32_t DPV2_DPIDR = 0x0BC12477;
constexpr uint32_t ROM_VERSION_OFFSET = 0x13;
constexpr uint32_t XIP_WINDOW_SIZE = 0x04000000;  // four aliases of 16 MB
constexpr uint32_t XIP_ALIAS_MASK = 0x00FFFFFF;

// Atomic register aliases of the APB blocks: +0x1000 XOR, +0x2000 set, +0x3000 clear.
constexpr uint32_t ATOMIC_BLOCK_SIZE = 0x4000;
// The alias is address bits 12 and 13, so 0 is a plain write. With old 0b1100 and value 0b0110,
// alias 1 gives 0b1010, alias 2 gives 0b1110 and alias 3 gives 0b1000. Callers mask the result to
// the bits their register keeps.
uint32_t atomic_write(uint32_t old, uint32_t value, uint32_t alias) {
  switch (alias) {
    case 1: return old ^ value;
    case 2: return old | value;
    case 3: return old & ~value;
    default: return value;
  }
}

// RESETS registers.
constexpr uint32_t RESETS_RESET = 0x0;
constexpr uint32_t RESETS_RESET_DONE = 0x8;

// IO_QSPI CTRL fields: FUNCSEL (0 = the XIP SSI, 0x1F = none), OUTOVER.
constexpr uint32_t IO_CTRL_WRITABLE = 0x3033331F;
constexpr uint32_t IO_CTRL_RESET = 0x1F;
constexpr uint32_t FUNCSEL_MASK = 0x1F;
constexpr int OUTOVER_SHIFT = 8;
constexpr uint32_t OUTOVER_NORMAL = 0, OUTOVER_INVERT = 1, OUTOVER_LOW = 2;

// PADS_QSPI pad bits, and the pads' reset values (the clock pulled down, the chip select up).
constexpr uint32_t PAD_OD = 1u << 7;
constexpr uint32_t PAD_IE = 1u << 6;
constexpr uint32_t PAD_PUE = 1u << 3;
constexpr uint32_t PAD_RESET_SCLK = 0x56, PAD_RESET_SD = 0x52, PAD_RESET_SS = 0x5A;

// SSI registers and fields.
constexpr uint32_t SSI_CTRLR0 = 0x00, SSI_CTRLR1 = 0x04, SSI_SSIENR = 0x08, SSI_SER = 0x10, SSI_BAUDR = 0x14,
                   SSI_TXFLR = 0x20, SSI_RXFLR = 0x24, SSI_SR = 0x28, SSI_RISR = 0x34, SSI_ICR = 0x48,
                   SSI_DMACR = 0x4C, SSI_IDR = 0x58, SSI_VERSION_ID = 0x5C, SSI_DR0 = 0x60, SSI_DR_END = 0xF0,
                   SSI_SPI_CTRLR0 = 0xF4;
constexpr uint32_t SSI_IDR_VALUE = 0x51535049;
constexpr uint32_t SSI_VERSION_VALUE = 0x3430312A;
constexpr size_t SSI_FIFO_DEPTH = 16;
constexpr uint32_t DMACR_RDMAE = 1u << 0, DMACR_TDMAE = 1u << 1;
constexpr uint32_t RISR_RXOIR = 1u << 3;
// The field holds the frame length minus one: 7 means 8-bit frames, which ssi_drain needs, and 31
// means 32-bit frames, which xip_read needs.
uint32_t dfs_32(uint32_t ctrlr0) { return (ctrlr0 >> 16) & 0x1F; }
uint32_t spi_frf(uint32_t ctrlr0) { return (ctrlr0 >> 21) & 3; }
uint32_t tmod(uint32_t ctrlr0) { return (ctrlr0 >> 8) & 3; }
constexpr uint32_t TMOD_TX_RX = 0, TMOD_EEPROM_READ = 3;
constexpr uint32_t FRF_STD = 0, FRF_QUAD = 2;

// DMA channel registers (offset within the channel, each alias's trigger at +0xC) and CTRL.
constexpr uint32_t DMA_CHANNEL_SIZE = 0x40;
constexpr uint32_t CTRL_EN = 1u << 0;
constexpr uint32_t CTRL_INCR_READ = 1u << 4;
constexpr uint32_t CTRL_INCR_WRITE = 1u << 5;
constexpr uint32_t CTRL_BUSY = 1u << 24;
constexpr uint32_t CTRL_READ_ERROR = 1u << 30, CTRL_WRITE_ERROR = 1u << 29, CTRL_AHB_ERROR = 1u << 31;
// BUSY is not kept in the stored CTRL word; dma_read adds it from dma_busy. The error bits lie
// outside this mask, so a CTRL write leaves them standing until the DMA block is reset.
constexpr uint32_t CTRL_WRITABLE = 0x00FFFFFF & ~CTRL_BUSY;
uint32_t treq_sel(uint32_t ctrl) { return (ctrl >> 15) & 0x3F; }
uint32_t chain_to(uint32_t ctrl) { return (ctrl >> 11) & 0xF; }
constexpr uint32_t TREQ_SSI_TX = 38, TREQ_SSI_RX = 39, TREQ_PERMANENT = 0x3F;

}  // namespace

// ---- The other debug ports -------------------------------------------------------------------

rp2040_port::rp2040_port(rp2040 &owner, uint32_t id, uint32_t instance_number, bool rescue)
    : owner_(owner), rescue_(rescue) {
  // The ports of the chip answer with the same DPIDR and are given the same target ID, so on a
  // multidrop line the instance number is what tells them apart.
  dpidr = DPV2_DPIDR;
  targetid = id;
  instance = instance_number;
  multidrop = true;
  if (rescue) {
    // The rescue port has no access port at all.
    dp.ap_idr = 0;
    // With the gate faulting, nothing can be reached through this port's bus; the port acts
    // through dp_accessed alone.
    bus.gate = [](uint32_t, bool) { return bus_status::fault; };
  } else {
    // Core 1 sees the same system bus; only its own core registers differ.
    bus.map(
        0, 0xE0000000u, [this](uint32_t addr, int size, uint32_t &value) { return owner_.bus.read(addr, size, value); },
        [this](uint32_t addr, int size, uint32_t value) { return owner_.bus.write(addr, size, value); }, "system bus");
  }
}

// Turns the debug power-up request of the rescue port into a reset line. Only a change of the bit
// is passed on, so repeated accesses with the bit unchanged do not restart the chip: setting it
// holds the chip in reset, clearing it releases it.
void rp2040_port::dp_accessed() {
  if (!rescue_) return;
  const bool requested = (dp.ctrl_stat() & CTRL_CDBGPWRUPREQ) != 0;
  if (requested == power_requested_) return;
  power_requested_ = requested;
  owner_.hold_in_rescue(requested);
}

// ---- The chip ---------------------------------------------------------------------------------

rp2040::rp2040(const chip_params &params)
    : flash(params),
      rom(ROM_SIZE, 0),
      sram(SRAM_SIZE, 0),
      stuck_(param_u32(params, "dma_stuck", 0) != 0),
      rosc_khz_(std::max<uint32_t>(param_u32(params, "rosc_khz", ROSC_SLOW_KHZ), 1)) {
  const uint32_t id = param_u32(params, "targetid", TARGETID);
  dpidr = DPV2_DPIDR;
  targetid = id;
  instance = 0;
  multidrop = true;
  core1_ = std::make_unique<rp2040_port>(*this, id, 1, false);
  rescue_ = std::make_unique<rp2040_port>(*this, id, RESCUE_INSTANCE, true);

  rom[ROM_VERSION_OFFSET] = static_cast<uint8_t>(param_u32(params, "rom_version", 3));
  bus.map_bytes(0, rom, false, "boot rom");
  bus.map_bytes(SRAM_BASE, sram, true, "sram");

  bus.map(
      XIP_BASE, XIP_WINDOW_SIZE, [this](uint32_t addr, int size, uint32_t &value) { return xip_read(addr, size, value); },
      [](uint32_t, int, uint32_t) { return bus_status::fault; }, "xip");

  bus.map(
      XIP_SSI_BASE, 0x100, [this](uint32_t addr, int, uint32_t &value) { return ssi_read(addr - XIP_SSI_BASE, value); },
      [this](uint32_t addr, int, uint32_t value) { return ssi_write(addr - XIP_SSI_BASE, value); }, "ssi");

  bus.map(
      RESETS_BASE, ATOMIC_BLOCK_SIZE,
      [this](uint32_t addr, int size, uint32_t &value) {
        if (size != 4) return bus_status::fault;
        uint32_t off = (addr - RESETS_BASE) & 0xFFF;
        value = off == RESETS_RESET ? resets : off == RESETS_RESET_DONE ? (~resets & RESET_ALL) : 0;
        return bus_status::ok;
      },
      [this](uint32_t addr, int size, uint32_t value) {
        if (size != 4) return bus_status::fault;
        uint32_t off = (addr - RESETS_BASE) & 0xFFF;
        if (off != RESETS_RESET) return bus_status::ok;
        uint32_t next = atomic_write(resets, value, (addr - RESETS_BASE) >> 12) & RESET_ALL;
        uint32_t entering = next & ~resets;
        resets = next;
        reset_peripherals(entering);
        update_cs();
        return bus_status::ok;
      },
      "resets");

  bus.map(
      IO_QSPI_BASE, ATOMIC_BLOCK_SIZE,
      [this](uint32_t addr, int size, uint32_t &value) {
        if (size != 4) return bus_status::fault;
        uint32_t off = (addr - IO_QSPI_BASE) & 0xFFF;
        value = 0;
        if (!in_reset(RESET_IO_QSPI) && off < 0x30 && off % 8 == 4) value = io_ctrl[off / 8];
        return bus_status::ok;
      },
      [this](uint32_t addr, int size, uint32_t value) {
        if (size != 4) return bus_status::fault;
        uint32_t off = (addr - IO_QSPI_BASE) & 0xFFF;
        if (in_reset(RESET_IO_QSPI) || off >= 0x30 || off % 8 != 4) return bus_status::ok;
        uint32_t &reg = io_ctrl[off / 8];
        reg = atomic_write(reg, value, (addr - IO_QSPI_BASE) >> 12) & IO_CTRL_WRITABLE;
        update_cs();
        return bus_status::ok;
      },
      "io_qspi");

  // PADS_QSPI: SCLK at 0x04, SD0-SD3 at 0x08-0x14, SS at 0x18.
  auto pad_index = [](uint32_t off) -> int {
    if (off == 0x04) return PIN_SCLK;
    if (off >= 0x08 && off <= 0x14) return PIN_SD0 + static_cast<int>((off - 0x08) / 4);
    if (off == 0x18) return PIN_SS;
    return -1;
  };
  bus.map(
      PADS_QSPI_BASE, ATOMIC_BLOCK_SIZE,
      [this, pad_index](uint32_t addr, int size, uint32_t &value) {
        if (size != 4) return bus_status::fault;
        int pin = pad_index((addr - PADS_QSPI_BASE) & 0xFFF);
        value = pin < 0 || in_reset(RESET_PADS_QSPI) ? 0 : pads[pin];
        return bus_status::ok;
      },
      [this, pad_index](uint32_t addr, int size, uint32_t value) {
        if (size != 4) return bus_status::fault;
        int pin = pad_index((addr - PADS_QSPI_BASE) & 0xFFF);
        if (pin < 0 || in_reset(RESET_PADS_QSPI)) return bus_status::ok;
        pads[pin] = atomic_write(pads[pin], value, (addr - PADS_QSPI_BASE) >> 12) & 0xFF;
        update_cs();
        return bus_status::ok;
      },
      "pads_qspi");

  bus.map(
      DMA_BASE, 0x1000,
      [this](uint32_t addr, int size, uint32_t &value) {
        if (size != 4) return bus_status::fault;
        return dma_read(addr - DMA_BASE, value);
      },
      [this](uint32_t addr, int size, uint32_t value) {
        if (size != 4) return bus_status::fault;
        return dma_write(addr - DMA_BASE, value);
      },
      "dma");

  // While the rescue port holds the chip in reset nothing on the bus answers.
  // Every access first lets the SSI shift what virtual time has allowed since the last one.
  bus.gate = [this](uint32_t, bool) {
    if (rescue_hold_) return bus_status::fault;
    boot_if_running();
    ssi_catch_up();
    return bus_status::ok;
  };

  core.on_system_reset = [this] { system_reset(); };
  reset_peripherals(RESET_ALL);
  system_reset();
  boot_pending_ = false;  // as it stands the flash is as the boot left it
}

void rp2040::reset_peripherals(uint32_t mask) {
  if (mask & RESET_IO_QSPI) std::fill(std::begin(io_ctrl), std::end(io_ctrl), IO_CTRL_RESET);
  if (mask & RESET_PADS_QSPI) {
    pads[PIN_SCLK] = PAD_RESET_SCLK;
    pads[PIN_SS] = PAD_RESET_SS;
    for (int p = PIN_SD0; p <= PIN_SD3; p++) pads[p] = PAD_RESET_SD;
  }
  if (mask & RESET_DMA)
    for (dma_channel_t &ch : dma) ch = dma_channel_t{};
}

// A system reset: every block in RESETS back in reset, the SSI at its reset values. The flash
// is outside the chip and keeps its mode; a boot from it follows when the core runs.
void rp2040::system_reset() {
  // The reset mask and the pin registers must be in place before update_cs. If software was
  // holding the chip select low, the pin is now undriven and the flash sees a deselect, which ends
  // its open command.
  resets = RESET_ALL;
  reset_peripherals(RESET_ALL);
  ssi = ssi_t{};
  update_cs();
  boot_pending_ = true;
}

void rp2040::boot_if_running() {
  // A pending boot waits while the core is held in reset. Once the core is out, the flag is used
  // up whether it runs or not: a core halted straight out of reset never executes the boot, so the
  // flash keeps its previous mode even if the core is resumed later.
  if (!boot_pending_ || core.in_reset()) return;
  boot_pending_ = false;
  if (!core.halted()) flash.boot();
}

void rp2040::hold_in_rescue(bool hold) {
  if (hold == rescue_hold_) return;
  rescue_hold_ = hold;
  core.hold_in_reset(hold);
  if (hold) return;
  // Released: the chip restarts from scratch; the boot ROM finds the rescue flag and stops
  // before it boots from flash.
  core.power_on_reset();
  // Cleared last, so that a boot armed by a reset up to this point is dropped too.
  boot_pending_ = false;
}

void rp2040::power_on() {
  chip::power_on();
  dp.power_on_reset();
  core1_->dp.power_on_reset();
  rescue_->dp.power_on_reset();
  flash.boot();
  // The boot was just made directly; a flag left set would boot the flash a second time on the
  // next access.
  boot_pending_ = false;
}

// ---- Pins ----------------------------------------------------------------------------------------

bool rp2040::pad_pull_level(int pin) const { return (pads[pin] & PAD_PUE) != 0; }

// Gives the chip select level for a moment inside an SSI frame (true) or between frames (false).
// Normal output follows the frame, the forced low ignores it, and inversion makes the pin low
// while idle.
bool rp2040::cs_low(bool ssi_frame) const {
  if (in_reset(RESET_IO_QSPI) || (io_ctrl[PIN_SS] & FUNCSEL_MASK) != 0) return false;  // undriven: pulled up
  uint32_t outover = (io_ctrl[PIN_SS] >> OUTOVER_SHIFT) & 3;
  if (outover == OUTOVER_LOW) return true;
  if (outover == OUTOVER_NORMAL) return ssi_frame;
  if (outover == OUTOVER_INVERT) return !ssi_frame;
  return false;
}

// Chip select as the pins drive it. Moving it while a frame shifts cuts that frame short for the
// transaction it ends (and the one it starts sees a partial byte: finish_frame()).
void rp2040::update_cs() {
  bool low = cs_low(false);
  if (!low && cs_was_low_ && ssi.shifting) flash.cut_byte();
  if (low && !cs_was_low_) {
    selections_++;
    flash.select();
  }
  if (!low && cs_was_low_) flash.deselect();
  cs_was_low_ = low;
}

uint8_t rp2040::io_levels() const {
  // Bit 0 stays clear because SD0 carries the data byte, which is passed separately. With pull-ups
  // on SD2 and SD3 only, the result is 0x0C.
  uint8_t levels = 0;
  for (int i = 1; i <= 3; i++)
    if (pad_pull_level(PIN_SD0 + i)) levels = static_cast<uint8_t>(levels | (1u << i));
  return levels;
}

// The end of an 8-bit frame of the SSI in standard SPI mode: what the flash saw on its pins and
// what came back on SD1. A flash selected for only part of the frame got fewer than eight clocks.
uint8_t rp2040::finish_frame() {
  const uint8_t out = ssi.shift_out;
  ssi.shifting = false;
  const bool frame_low = cs_low(true);
  const bool toggles = frame_low != cs_was_low_;
  const bool clock = !in_reset(RESET_IO_QSPI) && (io_ctrl[PIN_SCLK] & FUNCSEL_MASK) == 0 &&
                     ((io_ctrl[PIN_SCLK] >> OUTOVER_SHIFT) & 3) == OUTOVER_NORMAL && !in_reset(RESET_PADS_QSPI);
  const bool sd0_driven = (io_ctrl[PIN_SD0] & FUNCSEL_MASK) == 0 && (pads[PIN_SD0] & PAD_OD) == 0;
  const uint8_t mosi = sd0_driven ? out : pad_pull_level(PIN_SD0) ? 0xFF : 0x00;

  uint8_t miso = pad_pull_level(PIN_SD1) ? 0xFF : 0x00;
  if (toggles) {
    // Chip select follows the SSI's own select line: the frame is a transaction of its own.
    frame_low ? flash.select() : flash.deselect();
    if (frame_low && clock) miso = flash.exchange(mosi, io_levels());
    cs_was_low_ ? flash.select() : flash.deselect();
  } else if (frame_low && clock) {
    if (ssi.shift_cs_low && ssi.shift_selection == selections_)
      miso = flash.exchange(mosi, io_levels());
    else
      flash.cut_byte();
  }

  const bool sd1_input = (io_ctrl[PIN_SD1] & FUNCSEL_MASK) == 0 && (pads[PIN_SD1] & PAD_IE) != 0;
  return sd1_input ? miso : 0x00;
}

// ---- SSI ---------------------------------------------------------------------------------------

bus_status rp2040::ssi_read(uint32_t off, uint32_t &value) {
  value = 0;
  if (off >= SSI_DR0 && off < SSI_DR_END) {
    if (!ssi.rx.empty()) {
      value = ssi.rx.front();
      ssi.rx.pop_front();
    }
    return bus_status::ok;
  }
  switch (off) {
    case SSI_CTRLR0: value = ssi.ctrlr0; break;
    case SSI_CTRLR1: value = ssi.ctrlr1; break;
    case SSI_SSIENR: value = ssi.ssienr; break;
    case SSI_SER: value = ssi.ser; break;
    case SSI_BAUDR: value = ssi.baudr; break;
    case SSI_TXFLR: value = static_cast<uint32_t>(ssi.tx.size()); break;
    case SSI_RXFLR: value = static_cast<uint32_t>(ssi.rx.size()); break;
    case SSI_SR:
      // BUSY (a frame shifting or waiting to), TFNF, TFE, RFNE, RFF
      value = (ssi.shifting || !ssi.tx.empty() ? 1u : 0u) | (ssi.tx.size() < SSI_FIFO_DEPTH ? 2u : 0u) |
              (ssi.tx.empty() ? 4u : 0u) | (ssi.rx.empty() ? 0u : 8u) | (ssi.rx.size() >= SSI_FIFO_DEPTH ? 16u : 0u);
      break;
    case SSI_RISR: value = ssi.rx_overflow ? RISR_RXOIR : 0; break;
    case SSI_ICR: ssi.rx_overflow = false; break;
    case SSI_DMACR: value = ssi.dmacr; break;
    case SSI_IDR: value = SSI_IDR_VALUE; break;
    case SSI_VERSION_ID: value = SSI_VERSION_VALUE; break;
    case SSI_SPI_CTRLR0: value = ssi.spi_ctrlr0; break;
    default: break;
  }
  return bus_status::ok;
}

bus_status rp2040::ssi_write(uint32_t off, uint32_t value) {
  if (off >= SSI_DR0 && off < SSI_DR_END) {
    ssi_push(static_cast<uint8_t>(value));
    return bus_status::ok;
  }
  // The frame format, clock divider and XIP settings can only be changed while disabled.
  const bool enabled = ssi.ssienr != 0;
  switch (off) {
    case SSI_CTRLR0: if (!enabled) ssi.ctrlr0 = value; break;
    case SSI_CTRLR1: if (!enabled) ssi.ctrlr1 = value & 0xFFFF; break;
    case SSI_BAUDR: if (!enabled) ssi.baudr = value & 0xFFFE; break;
    case SSI_SPI_CTRLR0: if (!enabled) ssi.spi_ctrlr0 = value; break;
    case SSI_SSIENR:
      ssi.ssienr = value & 1;
      if (!ssi.ssienr) {
        // Disabling stops the frame in hand and empties both FIFOs.
        if (ssi.shifting && cs_was_low_) flash.cut_byte();
        ssi.shifting = false;
        ssi.tx.clear();
        ssi.rx.clear();
      }
      break;
    case SSI_SER:
      ssi.ser = value & 1;
      ssi_drain();
      break;
    case SSI_DMACR:
      ssi.dmacr = value & 3;
      dma_pump();
      break;
    default: break;
  }
  return bus_status::ok;
}

void rp2040::ssi_push(uint8_t byte) {
  if (!ssi.ssienr) return;  // the FIFOs are held empty while disabled
  if (ssi.tx.size() >= SSI_FIFO_DEPTH) return;
  ssi.tx.push_back(byte);
  ssi_drain();
}

// One byte takes eight clocks of the SSI clock, clk_sys divided by BAUDR.
uint64_t rp2040::byte_ns() const { return 8ull * ssi.baudr * 1000000ull / rosc_khz_; }

uint64_t rp2040::ssi_now_ns() const { return catching_up_ ? catch_up_ns_ : now_us() * 1000; }

bool rp2040::ssi_shifts() const { return ssi.ssienr && ssi.ser && ssi.baudr != 0; }

// Starts shifting what waits in the transmit FIFO, when a slave is selected and the clock runs.
void rp2040::ssi_drain() {
  if (!ssi.shifting) ssi_start_frame(ssi_now_ns());
}

// Takes the next byte from the transmit FIFO into the shift register at at_ns. Frames other than
// 8-bit standard SPI in transmit-and-receive mode are not modelled: their bytes go nowhere.
void rp2040::ssi_start_frame(uint64_t at_ns) {
  while (!ssi.shifting && ssi_shifts() && !ssi.tx.empty()) {
    const uint8_t out = ssi.tx.front();
    ssi.tx.pop_front();
    if (tmod(ssi.ctrlr0) != TMOD_TX_RX || spi_frf(ssi.ctrlr0) != FRF_STD || dfs_32(ssi.ctrlr0) != 7) continue;
    ssi.shifting = true;
    ssi.shift_out = out;
    ssi.shift_end_ns = at_ns + byte_ns();
    ssi.shift_cs_low = cs_was_low_;
    ssi.shift_selection = selections_;
  }
}

// Ends every frame whose last clock virtual time has passed, in order: the byte received goes
// into the receive FIFO (lost when it is full), the next one starts, and the DMA channels answer
// the FIFOs' requests as of that moment.
void rp2040::ssi_catch_up() {
  if (catching_up_ || pumping_) return;
  catching_up_ = true;
  const uint64_t now = now_us() * 1000;
  while (ssi.shifting && ssi.shift_end_ns <= now) {
    catch_up_ns_ = ssi.shift_end_ns;
    const uint8_t in = finish_frame();
    if (ssi.rx.size() >= SSI_FIFO_DEPTH)
      ssi.rx_overflow = true;
    else
      ssi.rx.push_back(in);
    ssi_start_frame(catch_up_ns_);
    dma_pump();
  }
  catching_up_ = false;
}

// One read through the XIP window: the SSI, set up as XIP master, makes a read transaction.
bus_status rp2040::xip_read(uint32_t addr, int size, uint32_t &value) {
  if (!ssi.ssienr) return bus_status::wait;  // the XIP master waits for an SSI that never answers
  const uint32_t flash_addr = (addr - XIP_BASE) & XIP_ALIAS_MASK;
  const uint32_t spi = ssi.spi_ctrlr0;
  const bool format_ok = tmod(ssi.ctrlr0) == TMOD_EEPROM_READ && dfs_32(ssi.ctrlr0) == 31 &&
                         ((spi >> 8) & 3) == 2 && ((spi >> 2) & 0xF) == 6 && (spi & 3) == 0 &&
                         (spi_frf(ssi.ctrlr0) == FRF_STD || spi_frf(ssi.ctrlr0) == FRF_QUAD);
  bool pins_ok = !in_reset(RESET_IO_QSPI) && !in_reset(RESET_PADS_QSPI) && (pads[PIN_SD0] & PAD_OD) == 0 &&
                 ((io_ctrl[PIN_SS] >> OUTOVER_SHIFT) & 3) == OUTOVER_NORMAL;
  for (int p : {PIN_SCLK, PIN_SS, PIN_SD0, PIN_SD1, PIN_SD2, PIN_SD3})
    pins_ok = pins_ok && (io_ctrl[p] & FUNCSEL_MASK) == 0;

  uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const int lines = spi_frf(ssi.ctrlr0) == FRF_QUAD ? 4 : 1;
  const uint32_t dummy = (spi >> 11) & 0x1F;
  if (format_ok && pins_ok && !cs_was_low_) {
    flash.xip_read(static_cast<uint8_t>(spi >> 24), flash_addr & ~3u, dummy, lines, word, 4);
    // Command and address take 32 clocks on one line, then the dummy cycles and the data.
    const uint64_t clocks = 32 + dummy + 32 / static_cast<uint64_t>(lines);
    xip_ns_ += clocks * std::max<uint32_t>(ssi.baudr, 2) * 1000000ull / rosc_khz_;
    spend_chip_us(xip_ns_ / 1000);
    xip_ns_ %= 1000;
  }
  uint32_t w = word[0] | static_cast<uint32_t>(word[1]) << 8 | static_cast<uint32_t>(word[2]) << 16 |
               static_cast<uint32_t>(word[3]) << 24;
  const uint32_t shift = 8 * (flash_addr & 3);
  value = size == 4 ? w : (w >> shift) & (size == 2 ? 0xFFFFu : 0xFFu);
  return bus_status::ok;
}

// ---- DMA ---------------------------------------------------------------------------------------

bool rp2040::dma_busy(int ch) const {
  const dma_channel_t &c = dma[ch];
  return c.active || c.stuck;
}

bus_status rp2040::dma_read(uint32_t off, uint32_t &value) {
  value = 0;
  if (in_reset(RESET_DMA) || off >= DMA_CHANNELS * DMA_CHANNEL_SIZE) return bus_status::ok;
  const int ch = static_cast<int>(off / DMA_CHANNEL_SIZE);
  const dma_channel_t &c = dma[ch];
  // Four alias groups show the same four registers in different orders, so that a different one
  // lands on the last, triggering word of each group. The default takes 0x0C, 0x10, 0x20 and 0x30.
  switch (off % DMA_CHANNEL_SIZE) {
    case 0x00: case 0x14: case 0x28: case 0x3C: value = c.read_addr; break;
    case 0x04: case 0x18: case 0x2C: case 0x34: value = c.write_addr; break;
    case 0x08: case 0x1C: case 0x24: case 0x38: value = c.trans_count; break;
    default: value = c.ctrl | (dma_busy(ch) ? CTRL_BUSY : 0); break;  // the four CTRL aliases
  }
  return bus_status::ok;
}

bus_status rp2040::dma_write(uint32_t off, uint32_t value) {
  if (in_reset(RESET_DMA) || off >= DMA_CHANNELS * DMA_CHANNEL_SIZE) return bus_status::ok;
  const int ch = static_cast<int>(off / DMA_CHANNEL_SIZE);
  dma_channel_t &c = dma[ch];
  const uint32_t reg = off % DMA_CHANNEL_SIZE;
  switch (reg) {
    case 0x00: case 0x14: case 0x28: case 0x3C: c.read_addr = value; break;
    case 0x04: case 0x18: case 0x2C: case 0x34: c.write_addr = value; break;
    case 0x08: case 0x1C: case 0x24: case 0x38: c.trans_count = value; break;
    default: c.ctrl = (c.ctrl & ~CTRL_WRITABLE) | (value & CTRL_WRITABLE); break;
  }
  // The register is stored first, as the trigger uses the new value. Offset 0x1C, for example,
  // sets the count and starts the channel, while 0x08 only sets the count.
  if (reg % 0x10 == 0xC) dma_trigger(ch);
  return bus_status::ok;
}

void rp2040::dma_trigger(int ch) {
  dma_channel_t &c = dma[ch];
  if ((c.ctrl & CTRL_EN) == 0 || c.trans_count == 0) return;
  c.active = true;
  c.stuck = stuck_;
  dma_pump();
}

bool rp2040::dreq(uint32_t treq) const {
  switch (treq) {
    case TREQ_SSI_TX: return (ssi.dmacr & DMACR_TDMAE) != 0 && ssi.tx.size() < SSI_FIFO_DEPTH;
    case TREQ_SSI_RX: return (ssi.dmacr & DMACR_RDMAE) != 0 && !ssi.rx.empty();
    case TREQ_PERMANENT: return true;
    default: return false;  // no other peripheral is modelled: its request never comes
  }
}

// Runs the active channels, one transfer per channel in turn while its request is there.
void rp2040::dma_pump() {
  if (pumping_) return;
  pumping_ = true;
  bool progress = true;
  while (progress) {
    progress = false;
    for (int ch = 0; ch < DMA_CHANNELS; ch++) {
      dma_channel_t &c = dma[ch];
      if (!c.active || !dreq(treq_sel(c.ctrl))) continue;
      const int size = 1 << ((c.ctrl >> 2) & 3);
      uint32_t v = 0;
      if (bus.read(c.read_addr, size, v) != bus_status::ok) {
        c.ctrl |= CTRL_READ_ERROR | CTRL_AHB_ERROR;
        c.active = false;
        continue;
      }
      if (bus.write(c.write_addr, size, v) != bus_status::ok) {
        c.ctrl |= CTRL_WRITE_ERROR | CTRL_AHB_ERROR;
        c.active = false;
        continue;
      }
      if (c.ctrl & CTRL_INCR_READ) c.read_addr += static_cast<uint32_t>(size);
      if (c.ctrl & CTRL_INCR_WRITE) c.write_addr += static_cast<uint32_t>(size);
      progress = true;
      if (--c.trans_count == 0) {
        c.active = false;
        if (chain_to(c.ctrl) != static_cast<uint32_t>(ch)) dma_trigger(static_cast<int>(chain_to(c.ctrl)));
      }
    }
  }
  pumping_ = false;
}

// ---- State -------------------------------------------------------------------------------------

void rp2040::save(chip_state &state) const {
  // Comes first, so that the mode set below has the last word. Saving may not change the model, so
  // the pending boot is predicted here instead of carried out.
  flash.save(state);
  // A core left running at the end of the run boots from flash, which puts the flash in the
  // mode the boot stage leaves it in.
  if (boot_pending_ && !core.in_reset() && !core.halted())
    state["flash_continuous"] = {static_cast<uint8_t>(flash.boots_continuous())};
}

// Only the flash is restored; SRAM, registers and debug ports start each run fresh.
void rp2040::load(const chip_state &state) { flash.load(state); }

namespace {

std::unique_ptr<chip> make_rp2040(const chip_params &params) { return std::make_unique<rp2040>(params); }

}  // namespace

}  // namespace sim

SIM_REGISTER_CHIP(rp2040, sim::make_rp2040);
