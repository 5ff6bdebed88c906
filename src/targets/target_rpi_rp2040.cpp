// RP2040 external QSPI flash: reached over SWD multi-drop after a rescue reset, with core 0
// halted at its reset vector. The SSI (the QSPI master) runs in 8-bit standard SPI mode; short
// commands go through its data register directly, longer ones are staged in SRAM and shifted by
// two DMA channels, and the flash is read back through the uncached XIP window. Geometry and read
// command come from SFDP, or the size alone from the JEDEC ID.
//
// After reset the chip runs from its ring oscillator, which may be as slow as 1.8 MHz: one byte
// through the SSI then takes about 9 us, longer than an SWD transfer. So chip select is raised
// and DR0 read only once the SSI says it is done (transmit FIFO empty, not busy, and as many
// bytes received as sent), with waits the probe repeats inside the packet that holds them.
//
// Before the first quad read the flash's Quad Enable bit is read and set as the SFDP table's
// Quad Enable Requirements name the method; before a job writes, the block protection of the
// parts whose scheme is known is worked out and, where it covers the job, lifted in the volatile
// status register (the non-volatile protection the user chose comes back at the next power-up).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console.h"
#include "progress.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "flash_blocks.h"
#include "target.h"
#include "target_wait.h"

namespace {

// Debug ports on the multi-drop bus (TARGETSEL values).
constexpr uint32_t TARGETSEL_RESCUE = 0xF1002927;
constexpr uint32_t TARGETSEL_CORE0 = 0x01002927;

constexpr uint32_t RESETS_RESET_CLR = 0x4000F000;
constexpr uint32_t RESETS_DMA_IO_QSPI_PADS_QSPI = 0x244;

constexpr uint32_t GPIO_QSPI_SCLK_CTRL = 0x40018004;
constexpr uint32_t GPIO_QSPI_SS_CTRL = 0x4001800C;
constexpr uint32_t GPIO_QSPI_SD_CTRL[] = {0x40018014, 0x4001801C, 0x40018024, 0x4001802C};
constexpr uint32_t SS_CTRL_SSI = 0x000;       // the SSI drives chip select
constexpr uint32_t SS_CTRL_SELECT = 0x200;    // forced low
constexpr uint32_t SS_CTRL_DESELECT = 0x300;  // forced high

constexpr uint32_t PADS_QSPI_SD[] = {0x40020008, 0x4002000C, 0x40020010, 0x40020014};
constexpr uint32_t PAD_INPUT_PULL_DOWN = 0xD6;
constexpr uint32_t PAD_INPUT_PULL_UP = 0xDA;
constexpr uint32_t PAD_OUTPUT_PULL_DOWN = 0x56;
constexpr uint32_t PAD_OUTPUT_PULL_UP = 0x5A;

constexpr uint32_t SSI_CTRLR0 = 0x18000000;
constexpr uint32_t SSI_SSIENR = 0x18000008;
constexpr uint32_t SSI_SER = 0x18000010;
constexpr uint32_t SSI_BAUDR = 0x18000014;
constexpr uint32_t SSI_DMACR = 0x1800004C;
constexpr uint32_t SSI_RXFLR = 0x18000024;
constexpr uint32_t SSI_SR = 0x18000028;
constexpr uint32_t SSI_IDR = 0x18000058;
constexpr uint32_t SSI_DR0 = 0x18000060;
constexpr uint32_t SSI_SPI_CTRLR0 = 0x180000F4;
constexpr uint32_t SSI_IDR_VALUE = 0x51535049;
constexpr uint32_t SSI_CTRLR0_SPI_8BIT = 0x00070000;   // 8-bit frames, standard SPI, transmit and receive
constexpr uint32_t SSI_CTRLR0_XIP_STD = 0x001F0300;    // 32-bit frames, EEPROM read, standard SPI
constexpr uint32_t SSI_CTRLR0_XIP_QUAD = 0x005F0300;   // the same in quad frame format
constexpr uint32_t SSI_SPI_CTRLR0_XIP = 0x218;         // 8-bit command, 24-bit address, both on one line
constexpr int SSI_SPI_CTRLR0_WAIT_SHIFT = 11;
constexpr int SSI_SPI_CTRLR0_CMD_SHIFT = 24;
constexpr uint32_t SSI_BAUDR_DIV = 2;
constexpr uint32_t SSI_DMACR_TX_RX = 3;
constexpr uint32_t SSI_SR_BUSY = 1u << 0;
constexpr uint32_t SSI_SR_TFE = 1u << 2;
constexpr uint32_t SSI_RXFLR_MASK = 0xFF;
constexpr int SSI_FIFO_DEPTH = 16;

constexpr uint32_t DMA_CH0_AL1_CTRL = 0x50000010;
constexpr uint32_t DMA_CH0_AL1_READ_ADDR = 0x50000014;
constexpr uint32_t DMA_CH0_AL1_WRITE_ADDR = 0x50000018;
constexpr uint32_t DMA_CH0_AL1_TRANS_COUNT_TRIG = 0x5000001C;
constexpr uint32_t DMA_CH1_AL1_CTRL = 0x50000050;
constexpr uint32_t DMA_CH1_AL1_READ_ADDR = 0x50000054;
constexpr uint32_t DMA_CH1_AL1_WRITE_ADDR = 0x50000058;
constexpr uint32_t DMA_CH1_AL1_TRANS_COUNT_TRIG = 0x5000005C;
// Channel 0: SSI receive data to SRAM, paced by DREQ 39; channel 1: SRAM to the SSI, DREQ 38.
constexpr uint32_t DMA_CH0_CTRL = 0x00138023;
constexpr uint32_t DMA_CH1_CTRL = 0x00130811;
constexpr uint32_t DMA_CTRL_BUSY = 1u << 24;

constexpr uint32_t BOOTROM_VERSION = 0x00000013;

// Scratch areas in SRAM: bytes to send, bytes received.
constexpr uint32_t TX_BUF = 0x20000000;
constexpr uint32_t RX_BUF = 0x20020000;

constexpr uint32_t XIP_NOCACHE_NOALLOC_BASE = 0x13000000;
// The flash as firmware sees it (the cached XIP window): where ELF and HEX images place it.
constexpr uint32_t XIP_BASE = 0x10000000;

constexpr uint8_t CMD_WRITE_ENABLE = 0x06;
constexpr uint8_t CMD_READ_STATUS = 0x05;
constexpr uint8_t CMD_PAGE_PROGRAM = 0x02;
constexpr uint8_t CMD_CHIP_ERASE = 0xC7;
constexpr uint8_t CMD_READ_SFDP = 0x5A;
constexpr uint8_t CMD_READ_JEDEC_ID = 0x9F;
constexpr uint8_t CMD_WRITE_STATUS = 0x01;
constexpr uint8_t CMD_READ_STATUS2 = 0x35;
constexpr uint8_t CMD_READ_STATUS3 = 0x15;
constexpr uint8_t CMD_VOLATILE_WRITE_ENABLE = 0x50;
// The standard fast read: 8 dummy cycles, data on one line.
constexpr uint32_t CMD_FAST_READ = 0x0B;
constexpr uint32_t FAST_READ_WAIT_CYCLES = 8;
constexpr uint32_t STATUS_WIP = 1u << 0;
constexpr uint32_t STATUS_WEL = 1u << 1;

constexpr int32_t PAGE_SIZE = 256;
constexpr int32_t SECTOR_SIZE = 4096;
constexpr int32_t BLOCK_SIZE = 4096;      // one XIP block read
constexpr int32_t BLOCKS_PER_DOT = 4;     // one progress dot of verify and read per 16 KB
constexpr int32_t SFDP_BUF_SIZE = 128;
constexpr int32_t TRANSFER_MAX = 4 + PAGE_SIZE;

constexpr uint32_t FLASH_SIZE_MIN = 256;
constexpr uint32_t FLASH_SIZE_MAX = 0x40000000;
constexpr uint32_t FLASH_SIZE_SUPPORTED = 0x1000000;  // 24-bit addresses

// Flash datasheets give a chip erase of tens of seconds for the large parts (a 16 MB part is
// specified at up to 200 s); 400 s is twice that. A page program takes at most a few ms and a
// 4 KB sector erase at most 400 ms, so 10 s is far past either.
constexpr int32_t CHIP_ERASE_TIMEOUT_MS = 400000;
constexpr int32_t FLASH_OP_TIMEOUT_MS = 10000;
// A DMA transfer moves at most 260 bytes through the SSI, 2.3 ms at the ring oscillator's
// slowest 1.8 MHz; 1 s means the channels are stuck. A short command of at most 16 bytes takes
// 0.15 ms there; 100 ms means the SSI is stuck.
constexpr int32_t DMA_TIMEOUT_MS = 1000;
constexpr int32_t SSI_TIMEOUT_MS = 100;
// The probe repeats an SSI or DMA wait this often before the engine sends it again: one repeat
// is one SWD read of about 50 clocks, 1 us on a 50 MHz wire, so 4096 cover the 2.3 ms of the
// longest transfer there; on a 1 MHz wire they last 0.2 s, well inside the waits' limits.
constexpr int SSI_MATCH_RETRY = 4096;
// A non-volatile status register write takes at most 15 ms on such parts.
constexpr int32_t STATUS_WRITE_TIMEOUT_MS = 1000;
// The chip erase polls the status every 100 ms.
constexpr int32_t CHIP_ERASE_POLL_MS = 100;

target_options_t target_options;
bool flash_quad_mode = false;
uint32_t flash_cmd_read_data = 0x03;
uint32_t flash_wait_cycles = 0;
uint32_t flash_cmd_sector_erase = 0x20;

const char target_help[] = "Fuses:\n  This target has no fuses.\n";

// What SFDP and the JEDEC ID told about the flash beyond its geometry.
struct flash_info_t {
  uint32_t size;
  uint8_t jedec[3];
  int bfpt_words;        // words of the basic flash parameter table read (0: no SFDP)
  uint32_t bfpt[16];
};
flash_info_t flash_info;
bool flash_qe_checked = false;

// Requests queued since the last run, so that the answer of a read can be found by its place.
int queued = 0;

void queue_write(uint32_t addr, uint32_t value) {
  dap_write_word_req(addr, value);
  queued++;
}

int queue_read(uint32_t addr) {
  dap_read_word_req(addr);
  return queued++;
}

void queue_match(uint32_t addr, uint32_t mask, uint32_t expected, int32_t timeout_ms, const char *what) {
  dap_read_word_match_req(addr, mask, expected, timeout_ms, what);
  queued++;
}

void run() {
  dap_transfer();
  queued = 0;
}

uint32_t le32_at(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Holds the rest of the packet until the SSI has shifted out everything written to it.
void queue_ssi_idle() { queue_match(SSI_SR, SSI_SR_BUSY | SSI_SR_TFE, SSI_SR_TFE, SSI_TIMEOUT_MS, "SSI transfer"); }

// Queues one command of n bytes through DR0 with chip select low around it: chip select rises
// and the received bytes are read only once all n have shifted and been received. Returns the
// place of the first received byte's read in the batch.
int queue_command(const uint8_t *tx, int n) {
  ALWAYS_ASSERT(n > 0 && n <= SSI_FIFO_DEPTH);
  queue_write(GPIO_QSPI_SS_CTRL, SS_CTRL_SELECT);
  for (int i = 0; i < n; i++) queue_write(SSI_DR0, tx[i]);
  queue_ssi_idle();
  queue_match(SSI_RXFLR, SSI_RXFLR_MASK, static_cast<uint32_t>(n), SSI_TIMEOUT_MS, "SSI receive");
  const int first = queue_read(SSI_DR0);
  for (int i = 1; i < n; i++) queue_read(SSI_DR0);
  queue_write(GPIO_QSPI_SS_CTRL, SS_CTRL_DESELECT);
  return first;
}

// A command that reads one register: its value.
uint8_t flash_read_register(uint8_t cmd) {
  const uint8_t tx[2] = {cmd, 0};
  const int at = queue_command(tx, 2);
  run();
  return static_cast<uint8_t>(dap_get_response(at + 1));
}

// Queues a status register read; returns the place of the status byte's read.
int queue_read_status() {
  const uint8_t tx[2] = {CMD_READ_STATUS, 0};
  return queue_command(tx, 2) + 1;
}

// Queues the transfer of the n bytes staged at TX_BUF through the SSI by DMA with chip select as
// given: selecting the flash, starting both channels and waiting for them and the SSI to finish
// share one batch; with deselect set, chip select rises in it too.
void queue_dma_transfer(uint32_t chip_select, int n, bool deselect) {
  ALWAYS_ASSERT(n > 0 && n <= TRANSFER_MAX);
  queue_write(GPIO_QSPI_SS_CTRL, chip_select);
  queue_write(DMA_CH0_AL1_WRITE_ADDR, RX_BUF);
  queue_write(DMA_CH0_AL1_TRANS_COUNT_TRIG, static_cast<uint32_t>(n));
  queue_write(DMA_CH1_AL1_READ_ADDR, TX_BUF);
  queue_write(DMA_CH1_AL1_TRANS_COUNT_TRIG, static_cast<uint32_t>(n));
  // Channel 0 ends with the last byte received, which the SSI takes at the end of its frame.
  queue_match(DMA_CH0_AL1_CTRL, DMA_CTRL_BUSY, 0, DMA_TIMEOUT_MS, "DMA transfer");
  queue_ssi_idle();
  if (deselect) queue_write(GPIO_QSPI_SS_CTRL, SS_CTRL_DESELECT);
}

// Sends n bytes through the SSI with chip select as given and copies m of the bytes received,
// from received offset k, into rx. Chip select stays as set unless deselect is given.
void flash_transfer(uint32_t chip_select, const uint8_t *tx, int n, int k, uint8_t *rx, int m,
                    bool deselect = false) {
  ALWAYS_ASSERT(k >= 0 && m >= 0 && k + m <= n && n <= TRANSFER_MAX);
  dap_write_block(TX_BUF, tx, n);
  queue_dma_transfer(chip_select, n, deselect);
  run();
  dap_read_block(RX_BUF + static_cast<uint32_t>(k), rx, m);
}

void check_write_enabled(uint32_t status) {
  if ((status & STATUS_WEL) == 0)
    error_exit("flash write enable did not take (status register 1 0x%02x, WEL clear)", status & 0xFF);
}

// Polls the status register until the write in progress ends; for the chip erase, with a pause
// and a progress dot now and then. The first poll may have been answered already, in the batch
// of the command (answered_at its place there).
void flash_wait_ready(int32_t timeout_ms, const char *what, bool chip_erase, int answered_at = -1) {
  target_deadline_t deadline = target_deadline_start(timeout_ms, what);
  for (int busy_polls = 0;; busy_polls++) {
    bool late = target_deadline_passed(deadline);
    int at = answered_at;
    answered_at = -1;
    if (at < 0) {
      at = queue_read_status();
      run();
    }
    uint32_t status = dap_get_response(at);
    if ((status & STATUS_WIP) == 0) break;
    if (late) target_deadline_fail(deadline, status);
    if (chip_erase) {
      sleep_ms(CHIP_ERASE_POLL_MS);
      if (busy_polls % 10 == 0) verbose(".");
    }
  }
}

// Sends a command that starts a write (program, erase, status write) after a write enable, and
// waits for it to end. One batch holds the write enable, the status read that checks its WEL,
// the command and the first status poll: a write enable that did not take leaves the command
// ignored, and the run ends on its WEL.
void flash_write_command(const uint8_t *tx, int n, int32_t timeout_ms, const char *what, bool chip_erase = false) {
  if (n > SSI_FIFO_DEPTH) dap_write_block(TX_BUF, tx, n);
  const uint8_t write_enable = CMD_WRITE_ENABLE;
  queue_command(&write_enable, 1);
  const int wel_at = queue_read_status();
  if (n <= SSI_FIFO_DEPTH)
    queue_command(tx, n);
  else
    queue_dma_transfer(SS_CTRL_SELECT, n, true);
  const int poll_at = queue_read_status();
  run();
  check_write_enabled(dap_get_response(wel_at));
  flash_wait_ready(timeout_ms, what, chip_erase, poll_at);
}

void set_pads(uint32_t sd0, uint32_t sd1, uint32_t sd2, uint32_t sd3) {
  const uint32_t values[] = {sd0, sd1, sd2, sd3};
  for (int i = 0; i < 4; i++) dap_write_word_req(PADS_QSPI_SD[i], values[i]);
  dap_transfer();
}

// A flash left in continuous read mode by a boot stage takes the first bits of every
// transaction as address and mode bits; clocking it with all lines pulled high gives it a mode
// that ends that, and 0xFF 0xFF ends the same mode of dual-I/O reads.
void flash_exit_xip() {
  const uint8_t zeros[4] = {0, 0, 0, 0};
  const uint8_t ones[2] = {0xFF, 0xFF};

  set_pads(PAD_INPUT_PULL_DOWN, PAD_INPUT_PULL_DOWN, PAD_INPUT_PULL_DOWN, PAD_INPUT_PULL_DOWN);
  flash_transfer(SS_CTRL_DESELECT, zeros, 4, 0, nullptr, 0);

  set_pads(PAD_INPUT_PULL_UP, PAD_INPUT_PULL_UP, PAD_INPUT_PULL_UP, PAD_INPUT_PULL_UP);
  flash_transfer(SS_CTRL_SELECT, zeros, 4, 0, nullptr, 0, true);

  set_pads(PAD_OUTPUT_PULL_DOWN, PAD_OUTPUT_PULL_DOWN, PAD_OUTPUT_PULL_UP, PAD_OUTPUT_PULL_UP);
  flash_transfer(SS_CTRL_SELECT, ones, 2, 0, nullptr, 0, true);
}

void flash_read_jedec_id(uint8_t id[3]) {
  const uint8_t cmd[4] = {CMD_READ_JEDEC_ID, 0, 0, 0};
  const int at = queue_command(cmd, 4);
  run();
  for (int i = 0; i < 3; i++) id[i] = static_cast<uint8_t>(dap_get_response(at + 1 + i));
}

// Basic flash parameter table, word 1 bits 18-17: the address bytes the part takes.
enum { ADDRESS_3_BYTE = 0, ADDRESS_3_OR_4_BYTE = 1 };

// The flash size in bytes from the SFDP tables or the JEDEC ID; commands and read mode as found,
// the JEDEC ID and the basic table kept in flash_info.
uint32_t flash_detect() {
  uint8_t buf[SFDP_BUF_SIZE] = {CMD_READ_SFDP};
  uint8_t header[16];
  flash_transfer(SS_CTRL_SELECT, buf, 21, 5, header, 16, true);

  if (memcmp(header, "SFDP", 4) == 0 && header[8] == 0x00) {
    buf[0] = CMD_READ_SFDP;
    buf[1] = header[14];
    buf[2] = header[13];
    buf[3] = header[12];
    buf[4] = 0x00;
    uint8_t table[64];
    flash_transfer(SS_CTRL_SELECT, buf, 69, 5, table, 64, true);
    flash_read_jedec_id(flash_info.jedec);

    // The parameter header gives the table's length in words; only those are the table's.
    flash_info.bfpt_words = header[11] < 16 ? header[11] : 16;
    for (int i = 0; i < 16; i++) flash_info.bfpt[i] = i < flash_info.bfpt_words ? le32_at(table + 4 * i) : 0;
    uint32_t word1 = le32_at(table);
    uint32_t word2 = le32_at(table + 4);
    uint32_t word3 = le32_at(table + 8);

    if ((word1 & 3) != 1) error_exit("4 KB erase is not supported");
    flash_cmd_sector_erase = (word1 >> 8) & 0xFF;
    // A part that takes 3- or 4-byte addresses starts in 3-byte mode: fine up to 16 MB, which
    // the size check below ensures.
    const uint32_t addressing = (word1 >> 17) & 3;
    if (addressing != ADDRESS_3_BYTE && addressing != ADDRESS_3_OR_4_BYTE)
      error_exit("flash must support only 3-byte addressing");
    if (word1 & (1u << 22)) flash_quad_mode = true;

    if (flash_quad_mode) {
      flash_cmd_read_data = (word3 >> 24) & 0xFF;
      flash_wait_cycles = (word3 >> 16) & 0x1F;
    } else {
      // Without a 1-1-4 read the table's fields for it mean nothing: use the standard fast read.
      flash_cmd_read_data = CMD_FAST_READ;
      flash_wait_cycles = FAST_READ_WAIT_CYCLES;
    }

    // Density: bit 31 clear, the highest bit address; set, the bit count as a power of two.
    if (word2 & 0x80000000u)
      return static_cast<uint32_t>((uint64_t{1} << (word2 & 63)) / 8);
    return static_cast<uint32_t>((static_cast<uint64_t>(word2) + 1) / 8);
  }

  warning("no SFDP information found, using JEDEC ID as a fallback to detect the flash size");
  flash_read_jedec_id(flash_info.jedec);
  return uint32_t{1} << (flash_info.jedec[2] % 32);
}

// The Quad Enable Requirements of the basic table (word 15, bits 22-20) the driver knows: where QE
// lives, how its register is read, and how it is written. 001b and 100b name no read of status
// register 2, so its other bits could not be kept: those parts, the ones with no QE bit (000b)
// and the reserved codes are read with the 1-1-1 fast read.
struct qe_method_t {
  uint32_t qer;
  uint8_t read_cmd;    // reads the register that holds QE
  uint8_t qe_bit;
  uint8_t write_cmd;
  bool with_status1;   // the write carries status register 1 first, then the QE register
};
constexpr qe_method_t QE_METHODS[] = {
    {2, CMD_READ_STATUS, 0x40, CMD_WRITE_STATUS, false},   // bit 6 of status register 1
    {3, 0x3F, 0x80, 0x3E, false},                          // bit 7 of status register 2, 3Fh/3Eh
    {5, CMD_READ_STATUS2, 0x02, CMD_WRITE_STATUS, true},   // bit 1 of status register 2, 01h with two bytes
    {6, CMD_READ_STATUS2, 0x02, 0x31, false},              // bit 1 of status register 2, 31h
};
constexpr int BFPT_WORD_QER = 15;
constexpr int QER_SHIFT = 20;

const qe_method_t *flash_qe_method() {
  if (flash_info.bfpt_words < BFPT_WORD_QER) return nullptr;
  const uint32_t qer = (flash_info.bfpt[BFPT_WORD_QER - 1] >> QER_SHIFT) & 7;
  for (const qe_method_t &m : QE_METHODS)
    if (m.qer == qer) return &m;
  return nullptr;
}

// Sets QE by the method given, unless it is set; the status write keeps every other bit as read,
// so none of the one-way bits (status register lock, security register locks) changes. Returns
// whether QE is set afterwards.
bool flash_quad_enable(const qe_method_t &m) {
  uint8_t reg = flash_read_register(m.read_cmd);
  if (reg & m.qe_bit) return true;
  uint8_t cmd[3] = {m.write_cmd, static_cast<uint8_t>(reg | m.qe_bit), 0};
  int n = 2;
  if (m.with_status1) {
    cmd[1] = static_cast<uint8_t>(flash_read_register(CMD_READ_STATUS) & ~(STATUS_WIP | STATUS_WEL));
    cmd[2] = static_cast<uint8_t>(reg | m.qe_bit);
    n = 3;
  }
  flash_write_command(cmd, n, STATUS_WRITE_TIMEOUT_MS, "status register write");
  reg = flash_read_register(m.read_cmd);
  if (reg & m.qe_bit) return true;
  warning("the flash's quad enable bit did not take (register 0x%02x), reading with the 1-1-1 fast read", reg);
  return false;
}

// A quad read needs the flash's QE bit: set it where the table says how, else read on one line.
void flash_prepare_quad_read() {
  if (!flash_quad_mode || flash_qe_checked) return;
  flash_qe_checked = true;
  const qe_method_t *m = flash_qe_method();
  if (m && flash_quad_enable(*m)) return;
  flash_quad_mode = false;
  flash_cmd_read_data = CMD_FAST_READ;
  flash_wait_cycles = FAST_READ_WAIT_CYCLES;
}

// ---- Block protection ----------------------------------------------------------------------

// Parts whose block protection the driver knows, by JEDEC manufacturer and memory type: the
// W25Q..JV (-IQ and -IM) with BP2-BP0, TB, SEC and CMP, the individual block locks (WPS) and the
// volatile status registers that 50h opens for writing.
struct bp_part_t {
  uint8_t manufacturer, memory_type;
};
constexpr bp_part_t BP_CMP_PARTS[] = {{0xEF, 0x40}, {0xEF, 0x70}};

constexpr uint8_t SR1_BP_MASK = 0x1C;
constexpr int SR1_BP_SHIFT = 2;
constexpr uint8_t SR1_TB = 0x20;
constexpr uint8_t SR1_SEC = 0x40;
constexpr uint8_t SR1_SRP = 0x80;
constexpr uint8_t SR2_SRL = 0x01;
constexpr uint8_t SR2_QE = 0x02;
constexpr uint8_t SR2_CMP = 0x40;
constexpr uint8_t SR3_WPS = 0x04;
constexpr uint32_t BP_MIN_BLOCK = 64 * 1024;
constexpr uint32_t BP_SEC_UNIT = 4096;
constexpr uint32_t BP_SEC_MAX = 32 * 1024;

// Basic table word 16, bits 6-0: how status register 1 is written. Bit 3: non-volatile with a
// volatile copy that 50h opens; bits 1 and 2: volatile only (06h, 50h).
constexpr int BFPT_WORD_SR1 = 16;
constexpr uint32_t SR1_VOLATILE_06H = 1u << 1;
constexpr uint32_t SR1_VOLATILE_50H = 1u << 2;
constexpr uint32_t SR1_NV_WITH_VOLATILE_50H = 1u << 3;

bool flash_has_bp_cmp() {
  for (const bp_part_t &p : BP_CMP_PARTS)
    if (flash_info.jedec[0] == p.manufacturer && flash_info.jedec[1] == p.memory_type) return true;
  return false;
}

// The command that makes the next status write volatile, or 0 when the part has none. The table's
// word says so where the part has it; the parts known by their JEDEC ID all take 50h.
uint8_t flash_volatile_write_enable() {
  if (flash_info.bfpt_words < BFPT_WORD_SR1) return CMD_VOLATILE_WRITE_ENABLE;
  const uint32_t word = flash_info.bfpt[BFPT_WORD_SR1 - 1];
  if (word & (SR1_VOLATILE_50H | SR1_NV_WITH_VOLATILE_50H)) return CMD_VOLATILE_WRITE_ENABLE;
  if (word & SR1_VOLATILE_06H) return CMD_WRITE_ENABLE;
  return 0;
}

// The cells the status registers protect: [first, end), or with CMP set everything outside it.
// With SEC clear BP2-BP0 take the upper (TB clear) or lower 1/64 of the array, at least one
// 64 KB block, doubling with each step; with SEC set 4 KB doubling up to 32 KB; 111b all.
struct bp_range_t {
  uint32_t first, end;
  bool outside;
};

bp_range_t bp_protected(uint8_t sr1, uint8_t sr2, uint32_t size) {
  const uint32_t bp = (sr1 & SR1_BP_MASK) >> SR1_BP_SHIFT;
  uint32_t len = 0;
  if (bp == 7)
    len = size;
  else if (bp != 0 && (sr1 & SR1_SEC))
    len = std::min(BP_SEC_UNIT << (bp - 1), BP_SEC_MAX);
  else if (bp != 0)
    len = std::min(size, std::max(BP_MIN_BLOCK, size / 64) << (bp - 1));
  const bool bottom = (sr1 & SR1_TB) != 0;
  return {bottom ? 0 : size - len, bottom ? len : size, (sr2 & SR2_CMP) != 0};
}

// Whether the job's range [first, end) meets the protected cells.
bool bp_meets(const bp_range_t &p, uint32_t first, uint32_t end) {
  if (first >= end) return false;
  if (!p.outside) return first < p.end && p.first < end;
  return first < p.first || end > p.end;
}

void flash_read_status_registers(uint8_t *sr1, uint8_t *sr2, uint8_t *sr3) {
  const uint8_t r1[2] = {CMD_READ_STATUS, 0}, r2[2] = {CMD_READ_STATUS2, 0}, r3[2] = {CMD_READ_STATUS3, 0};
  const int at1 = queue_command(r1, 2) + 1;
  const int at2 = queue_command(r2, 2) + 1;
  const int at3 = queue_command(r3, 2) + 1;
  run();
  *sr1 = static_cast<uint8_t>(dap_get_response(at1));
  *sr2 = static_cast<uint8_t>(dap_get_response(at2));
  *sr3 = static_cast<uint8_t>(dap_get_response(at3));
}

[[noreturn]] void bp_fail(uint32_t first, uint32_t end, uint8_t sr1, uint8_t sr2, const bp_range_t &p,
                          const char *why) {
  char range[64];
  if (p.outside)
    snprintf(range, sizeof range, "all but 0x%06x-0x%06x", p.first, p.end - 1);
  else
    snprintf(range, sizeof range, "0x%06x-0x%06x", p.first, p.end - 1);
  const uint32_t bp = (sr1 & SR1_BP_MASK) >> SR1_BP_SHIFT;
  error_exit("flash range 0x%06x-0x%06x is write-protected: the block protection covers %s (status registers "
             "0x%02x 0x%02x: BP2-BP0 %u%u%u, TB %d, SEC %d, CMP %d); %s",
             first, end - 1, range, sr1, sr2, (bp >> 2) & 1, (bp >> 1) & 1, bp & 1, (sr1 & SR1_TB) != 0,
             (sr1 & SR1_SEC) != 0, (sr2 & SR2_CMP) != 0, why);
}

// With WPS set each unit has a lock of its own (set at power-up): 4 KB sectors in the lowest and
// highest 64 KB block, 64 KB blocks in between. 3Dh reads a unit's lock, 39h opens it (after a
// write enable; volatile, like the lock).
constexpr uint8_t CMD_READ_BLOCK_LOCK = 0x3D;
constexpr uint8_t CMD_BLOCK_UNLOCK = 0x39;
constexpr uint32_t LOCK_BLOCK = 64 * 1024;
constexpr uint32_t LOCK_SECTOR = 4096;
constexpr int32_t BLOCK_UNLOCK_TIMEOUT_MS = 1000;  // volatile: no busy time on such parts

uint32_t lock_unit_size(uint32_t addr) {
  return addr < LOCK_BLOCK || addr >= flash_info.size - LOCK_BLOCK ? LOCK_SECTOR : LOCK_BLOCK;
}
uint32_t lock_unit_start(uint32_t addr) { return addr & ~(lock_unit_size(addr) - 1); }
uint32_t lock_unit_end(uint32_t addr) { return lock_unit_start(addr) + lock_unit_size(addr); }

// The locked units that meet [first, end), by their first address; the reads share one batch.
std::vector<uint32_t> flash_locked_units(uint32_t first, uint32_t end) {
  std::vector<uint32_t> units, locked;
  std::vector<int> at;
  for (uint32_t a = first; a < end; a = lock_unit_end(a)) {
    const uint8_t cmd[5] = {CMD_READ_BLOCK_LOCK, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                            static_cast<uint8_t>(a), 0};
    units.push_back(lock_unit_start(a));
    at.push_back(queue_command(cmd, 5) + 4);
  }
  run();
  for (size_t i = 0; i < units.size(); i++)
    if (dap_get_response(at[i]) & 1) locked.push_back(units[i]);
  return locked;
}

// Opens the individual locks of the units the job writes, and checks that they opened.
void flash_lift_block_locks(uint32_t first, uint32_t end) {
  std::vector<uint32_t> locked = flash_locked_units(first, end);
  if (locked.empty()) return;
  for (uint32_t a : locked) {
    const uint8_t cmd[4] = {CMD_BLOCK_UNLOCK, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                            static_cast<uint8_t>(a)};
    flash_write_command(cmd, 4, BLOCK_UNLOCK_TIMEOUT_MS, "block unlock");
  }
  const std::vector<uint32_t> still = flash_locked_units(first, end);
  if (!still.empty())
    error_exit("flash range 0x%06x-0x%06x is write-protected: the individual block lock of 0x%06x-0x%06x "
               "(WPS set) did not open",
               first, end - 1, still[0], lock_unit_end(still[0]) - 1);
  verbose("Flash block locks lifted until the next power-up: %d\n", static_cast<int>(locked.size()));
}

// Before a job writes [first, end): where the part's protection covers any of it, clear BP2-BP0,
// TB, SEC and CMP in the volatile status registers (the non-volatile ones, and so the protection
// the user chose, come back at the next power-up) and check that it took. The write keeps every
// other bit as read, so neither SRP nor the one-time lock bits change.
void flash_lift_protection(uint32_t first, uint32_t end) {
  if (!flash_has_bp_cmp() || first >= end) return;
  uint8_t sr1, sr2, sr3;
  flash_read_status_registers(&sr1, &sr2, &sr3);
  if (sr3 & SR3_WPS) {
    flash_lift_block_locks(first, end);
    return;
  }
  bp_range_t p = bp_protected(sr1, sr2, flash_info.size);
  if (!bp_meets(p, first, end)) return;

  const uint8_t enable = flash_volatile_write_enable();
  if (enable == 0) bp_fail(first, end, sr1, sr2, p, "the part has no volatile status register to lift it in");
  const uint8_t write[3] = {CMD_WRITE_STATUS,
                            static_cast<uint8_t>(sr1 & ~(SR1_BP_MASK | SR1_TB | SR1_SEC | STATUS_WIP | STATUS_WEL)),
                            static_cast<uint8_t>(sr2 & ~SR2_CMP)};
  queue_command(&enable, 1);
  queue_command(write, 3);
  run();

  const uint8_t was1 = sr1, was2 = sr2;
  flash_read_status_registers(&sr1, &sr2, &sr3);
  if (!bp_meets(bp_protected(sr1, sr2, flash_info.size), first, end)) {
    verbose("Flash protection lifted until the next power-up (status registers 0x%02x 0x%02x)\n", was1, was2);
    return;
  }
  if (sr2 & SR2_SRL) bp_fail(first, end, sr1, sr2, p, "SRL locks the status registers");
  if ((sr1 & SR1_SRP) && (sr2 & SR2_QE) == 0)
    bp_fail(first, end, sr1, sr2, p, "SRP is set and WP# is low, so the status registers cannot be written");
  bp_fail(first, end, sr1, sr2, p, "the volatile status write did not take");
}

void target_select(target_options_t *options) {
  // The rescue debug port: raising and dropping its power-up request resets the chip.
  dap_set_dp_version(2);
  dap_set_target_id(TARGETSEL_RESCUE);
  dap_reset_link();
  dap_clear_pwrup_req();

  dap_set_target_id(TARGETSEL_CORE0);
  dap_reset_link();
  dap_set_match_retry(SSI_MATCH_RETRY);
  cortex_m_halt_at_reset();

  check(dap_read_word(SSI_IDR) == SSI_IDR_VALUE, "QSPI controller not found");

  uint32_t version = dap_read_byte(BOOTROM_VERSION);
  if (version - 1 > 2) error_exit("unknown target device (ROM revision = %d)", static_cast<int>(version));
  verbose("Target: RP2040 (Rev B%d)\n", static_cast<int>(version - 1));

  dap_write_word_req(RESETS_RESET_CLR, RESETS_DMA_IO_QSPI_PADS_QSPI);
  for (uint32_t ctrl : GPIO_QSPI_SD_CTRL) dap_write_word_req(ctrl, 0);
  dap_write_word_req(GPIO_QSPI_SCLK_CTRL, 0);
  dap_write_word_req(GPIO_QSPI_SS_CTRL, 0);
  dap_transfer();

  dap_write_word_req(SSI_SSIENR, 0);
  dap_write_word_req(SSI_BAUDR, SSI_BAUDR_DIV);
  dap_write_word_req(SSI_CTRLR0, SSI_CTRLR0_SPI_8BIT);
  dap_write_word_req(SSI_SER, 1);
  dap_write_word_req(SSI_SSIENR, 1);
  dap_write_word_req(SSI_DMACR, SSI_DMACR_TX_RX);
  dap_write_word_req(DMA_CH0_AL1_READ_ADDR, SSI_DR0);
  dap_write_word_req(DMA_CH0_AL1_CTRL, DMA_CH0_CTRL);
  dap_write_word_req(DMA_CH1_AL1_WRITE_ADDR, SSI_DR0);
  dap_write_word_req(DMA_CH1_AL1_CTRL, DMA_CH1_CTRL);
  dap_transfer();

  flash_exit_xip();

  uint32_t size = flash_detect();
  if (size < FLASH_SIZE_MIN || size > FLASH_SIZE_MAX) error_exit("unknown flash device");
  if (size <= 0x100000)
    verbose("Flash size: %d KB\n", static_cast<int>(size / 1024));
  else
    verbose("Flash size: %d MB\n", static_cast<int>(size / 1048576));
  check(size <= FLASH_SIZE_SUPPORTED, "flash size larger than 16 MB is not supported");

  flash_info.size = size;
  target_options = *options;
  target_check_flash(&target_options, XIP_BASE, static_cast<int32_t>(size), SECTOR_SIZE);

  // QE first: its status write is non-volatile and carries status register 1 as the part
  // powered up, before any volatile change of the protection.
  if (target_options.verify || target_options.read) flash_prepare_quad_read();
  uint32_t first = size, end = 0;
  if (target_options.program && target_options.file_size > 0) {
    first = static_cast<uint32_t>(target_options.offset);
    end = first + static_cast<uint32_t>(round_up(target_options.file_size, SECTOR_SIZE));
  }
  if (target_options.erase) first = 0, end = size;
  flash_lift_protection(first, end);
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

void xip_setup() {
  flash_prepare_quad_read();
  dap_write_word_req(GPIO_QSPI_SS_CTRL, SS_CTRL_SSI);
  dap_write_word_req(SSI_SSIENR, 0);
  dap_write_word_req(SSI_CTRLR0, flash_quad_mode ? SSI_CTRLR0_XIP_QUAD : SSI_CTRLR0_XIP_STD);
  dap_write_word_req(SSI_SPI_CTRLR0, (flash_cmd_read_data << SSI_SPI_CTRLR0_CMD_SHIFT) |
                                         (flash_wait_cycles << SSI_SPI_CTRLR0_WAIT_SHIFT) | SSI_SPI_CTRLR0_XIP);
  dap_write_word_req(SSI_SSIENR, 1);
  dap_write_word_req(SSI_DMACR, 0);
  dap_transfer();
}

void target_erase() {
  const uint8_t cmd = CMD_CHIP_ERASE;
  flash_write_command(&cmd, 1, CHIP_ERASE_TIMEOUT_MS, "chip erase", true);
}

void flash_program_page(uint32_t addr, const uint8_t *data) {
  uint8_t buf[TRANSFER_MAX];
  buf[0] = CMD_PAGE_PROGRAM;
  buf[1] = static_cast<uint8_t>(addr >> 16);
  buf[2] = static_cast<uint8_t>(addr >> 8);
  buf[3] = static_cast<uint8_t>(addr);
  memcpy(buf + 4, data, PAGE_SIZE);
  flash_write_command(buf, TRANSFER_MAX, FLASH_OP_TIMEOUT_MS, "page program");
}

void target_program() {
  if (target_options.file_size == 0) return;
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  uint32_t end = offset + static_cast<uint32_t>(round_up(target_options.file_size, PAGE_SIZE));

  for (uint32_t addr = offset; addr < end; addr += PAGE_SIZE) {
    if (addr % SECTOR_SIZE == 0) {
      const uint8_t cmd[4] = {static_cast<uint8_t>(flash_cmd_sector_erase), static_cast<uint8_t>(addr >> 16),
                              static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
      flash_write_command(cmd, 4, FLASH_OP_TIMEOUT_MS, "sector erase");
    }

    flash_program_page(addr, target_options.file_data + (addr - offset));

    progress_bytes(PAGE_SIZE);
    if ((addr + PAGE_SIZE) % 16384 == 0) verbose(".");
  }
}

// The flash is read through the uncached XIP window; addresses in the detail line are flash
// offsets.
void target_verify() {
  xip_setup();
  flash_verify_blocks(target_options, XIP_NOCACHE_NOALLOC_BASE, 0, BLOCK_SIZE, BLOCKS_PER_DOT * BLOCK_SIZE,
                      flash_dots::after_block_at_multiple);
}

void target_read() {
  xip_setup();
  flash_read_blocks(target_options, XIP_NOCACHE_NOALLOC_BASE, BLOCK_SIZE, BLOCKS_PER_DOT * BLOCK_SIZE,
                    flash_dots::after_block_at_multiple);
}

void target_lock() { error_exit("locking is not supported for this target"); }

void target_unlock() { error_exit("unlocking is not supported for this target"); }

int target_fuse_read(int section, uint8_t *data) {
  (void)section;
  (void)data;
  error_exit("no fuses supported for this target");
}

void target_fuse_write(int section, uint8_t *data) {
  (void)section;
  (void)data;
  error_exit("no fuses supported for this target");
}

const char *target_enumerate(int i) { return i == 0 ? "rp2040" : nullptr; }

}  // namespace

const target_ops_t target_rpi_rp2040_ops = {
    .select = target_select,
    .deselect = target_deselect,
    .erase = target_erase,
    .lock = target_lock,
    .unlock = target_unlock,
    .program = target_program,
    .verify = target_verify,
    .read = target_read,
    .fuse_read = target_fuse_read,
    .fuse_write = target_fuse_write,
    .enumerate = target_enumerate,
    .help = target_help,
};
