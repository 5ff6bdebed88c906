// RP2040 external QSPI flash: reached over SWD multi-drop after a rescue reset, with core 0
// halted at its reset vector. The SSI (the QSPI master) runs in 8-bit standard SPI mode; two DMA
// channels shift the command bytes staged in SRAM through its data register, and the flash is
// read back through the uncached XIP window. Geometry and read command come from SFDP, or the
// size alone from the JEDEC ID.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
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

constexpr uint8_t CMD_WRITE_ENABLE = 0x06;
constexpr uint8_t CMD_READ_STATUS = 0x05;
constexpr uint8_t CMD_PAGE_PROGRAM = 0x02;
constexpr uint8_t CMD_CHIP_ERASE = 0xC7;
constexpr uint8_t CMD_READ_SFDP = 0x5A;
constexpr uint8_t CMD_READ_JEDEC_ID = 0x9F;
// The standard fast read: 8 dummy cycles, data on one line.
constexpr uint32_t CMD_FAST_READ = 0x0B;
constexpr uint32_t FAST_READ_WAIT_CYCLES = 8;
constexpr uint32_t STATUS_WIP = 1u << 0;

constexpr int32_t PAGE_SIZE = 256;
constexpr int32_t SECTOR_SIZE = 4096;
constexpr int32_t BLOCK_SIZE = 4096;      // one XIP block read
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
// A DMA transfer moves at most 260 bytes through the SSI, well under a millisecond even on the
// ring oscillator the chip runs on after reset; 1 s means the channels are stuck.
constexpr int32_t DMA_TIMEOUT_MS = 1000;
// The chip erase polls the status every 100 ms.
constexpr int32_t CHIP_ERASE_POLL_MS = 100;

target_options_t target_options;
bool flash_quad_mode = false;
uint32_t flash_cmd_read_data = 0x03;
uint32_t flash_wait_cycles = 0;
uint32_t flash_cmd_sector_erase = 0x20;

const char target_help[] = "Fuses:\n  This target has no fuses.\n";

uint32_t le32_at(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void set_chip_select(uint32_t value) {
  dap_write_word_req(GPIO_QSPI_SS_CTRL, value);
  dap_transfer();
}

void deselect_flash() { set_chip_select(SS_CTRL_DESELECT); }

// Sends n bytes through the SSI with chip select as given and copies m of the bytes received,
// from received offset k, into rx.
void flash_transfer(uint32_t chip_select, const uint8_t *tx, int n, int k, uint8_t *rx, int m) {
  ALWAYS_ASSERT(n > 0 && n <= TRANSFER_MAX && k >= 0 && m >= 0 && k + m <= n);
  set_chip_select(chip_select);
  dap_write_block(TX_BUF, tx, n);

  dap_write_word_req(DMA_CH0_AL1_WRITE_ADDR, RX_BUF);
  dap_write_word_req(DMA_CH0_AL1_TRANS_COUNT_TRIG, static_cast<uint32_t>(n));
  dap_write_word_req(DMA_CH1_AL1_READ_ADDR, TX_BUF);
  dap_write_word_req(DMA_CH1_AL1_TRANS_COUNT_TRIG, static_cast<uint32_t>(n));
  dap_transfer();

  target_deadline_t deadline = target_deadline_start(DMA_TIMEOUT_MS, "DMA transfer");
  for (;;) {
    bool late = target_deadline_passed(deadline);
    uint32_t ctrl = dap_read_word(DMA_CH0_AL1_CTRL);
    if ((ctrl & DMA_CTRL_BUSY) == 0) break;
    if (late) target_deadline_fail(deadline, ctrl);
  }

  dap_read_block(RX_BUF + static_cast<uint32_t>(k), rx, m);
}

void flash_write_enable() {
  dap_write_word_req(GPIO_QSPI_SS_CTRL, SS_CTRL_SELECT);
  dap_write_word_req(SSI_DR0, CMD_WRITE_ENABLE);
  dap_read_word_req(SSI_DR0);
  dap_write_word_req(GPIO_QSPI_SS_CTRL, SS_CTRL_DESELECT);
  dap_transfer();
}

// Polls the status register until the write in progress ends; for the chip erase, with a pause
// and a progress dot now and then.
void flash_wait_ready(int32_t timeout_ms, const char *what, bool chip_erase) {
  target_deadline_t deadline = target_deadline_start(timeout_ms, what);
  for (int busy_polls = 0;; busy_polls++) {
    bool late = target_deadline_passed(deadline);
    dap_write_word_req(GPIO_QSPI_SS_CTRL, SS_CTRL_SELECT);
    dap_write_word_req(SSI_DR0, CMD_READ_STATUS);
    dap_write_word_req(SSI_DR0, 0x00);
    dap_read_word_req(SSI_DR0);
    dap_read_word_req(SSI_DR0);
    dap_write_word_req(GPIO_QSPI_SS_CTRL, SS_CTRL_DESELECT);
    dap_transfer();
    uint32_t status = dap_get_response(4);
    if ((status & STATUS_WIP) == 0) break;
    if (late) target_deadline_fail(deadline, status);
    if (chip_erase) {
      sleep_ms(CHIP_ERASE_POLL_MS);
      if (busy_polls % 10 == 0) verbose(".");
    }
  }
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
  flash_transfer(SS_CTRL_SELECT, zeros, 4, 0, nullptr, 0);
  deselect_flash();

  set_pads(PAD_OUTPUT_PULL_DOWN, PAD_OUTPUT_PULL_DOWN, PAD_OUTPUT_PULL_UP, PAD_OUTPUT_PULL_UP);
  flash_transfer(SS_CTRL_SELECT, ones, 2, 0, nullptr, 0);
  deselect_flash();
}

// The flash size in bytes from the SFDP tables or the JEDEC ID; commands and read mode as found.
uint32_t flash_detect() {
  uint8_t buf[SFDP_BUF_SIZE] = {CMD_READ_SFDP};
  uint8_t header[16];
  flash_transfer(SS_CTRL_SELECT, buf, 21, 5, header, 16);
  deselect_flash();

  if (memcmp(header, "SFDP", 4) == 0 && header[8] == 0x00) {
    buf[0] = CMD_READ_SFDP;
    buf[1] = header[14];
    buf[2] = header[13];
    buf[3] = header[12];
    buf[4] = 0x00;
    uint8_t table[64];
    flash_transfer(SS_CTRL_SELECT, buf, 69, 5, table, 64);
    deselect_flash();

    uint32_t word1 = le32_at(table);
    uint32_t word2 = le32_at(table + 4);
    uint32_t word3 = le32_at(table + 8);

    if ((word1 & 3) != 1) error_exit("4 KB erase is not supported");
    flash_cmd_sector_erase = (word1 >> 8) & 0xFF;
    if (((word1 >> 17) & 3) != 0) error_exit("flash must support only 3-byte addressing");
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
  uint8_t id_cmd[4] = {CMD_READ_JEDEC_ID, 0, 0, 0};
  uint8_t id[3];
  flash_transfer(SS_CTRL_SELECT, id_cmd, 4, 1, id, 3);
  deselect_flash();
  return uint32_t{1} << (id[2] % 32);
}

void target_select(target_options_t *options) {
  // The rescue debug port: raising and dropping its power-up request resets the chip.
  dap_set_dp_version(2);
  dap_set_target_id(TARGETSEL_RESCUE);
  dap_reset_link();
  dap_clear_pwrup_req();

  dap_set_target_id(TARGETSEL_CORE0);
  dap_reset_link();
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

  target_options = *options;
  target_check_options(&target_options, static_cast<int32_t>(size), SECTOR_SIZE);
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

void xip_setup() {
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
  flash_write_enable();
  const uint8_t cmd = CMD_CHIP_ERASE;
  flash_transfer(SS_CTRL_SELECT, &cmd, 1, 0, nullptr, 0);
  deselect_flash();
  flash_wait_ready(CHIP_ERASE_TIMEOUT_MS, "chip erase", true);
}

void flash_program_page(uint32_t addr, const uint8_t *data) {
  uint8_t buf[TRANSFER_MAX];
  buf[0] = CMD_PAGE_PROGRAM;
  buf[1] = static_cast<uint8_t>(addr >> 16);
  buf[2] = static_cast<uint8_t>(addr >> 8);
  buf[3] = static_cast<uint8_t>(addr);
  memcpy(buf + 4, data, PAGE_SIZE);
  flash_write_enable();
  flash_transfer(SS_CTRL_SELECT, buf, TRANSFER_MAX, 0, nullptr, 0);
  deselect_flash();
  flash_wait_ready(FLASH_OP_TIMEOUT_MS, "page program", false);
}

void target_program() {
  if (target_options.file_size == 0) return;
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  uint32_t end = offset + static_cast<uint32_t>(round_up(target_options.file_size, PAGE_SIZE));

  for (uint32_t addr = offset; addr < end; addr += PAGE_SIZE) {
    if (addr % SECTOR_SIZE == 0) {
      const uint8_t cmd[4] = {static_cast<uint8_t>(flash_cmd_sector_erase), static_cast<uint8_t>(addr >> 16),
                              static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
      flash_write_enable();
      flash_transfer(SS_CTRL_SELECT, cmd, 4, 0, nullptr, 0);
      deselect_flash();
      flash_wait_ready(FLASH_OP_TIMEOUT_MS, "sector erase", false);
    }

    flash_program_page(addr, target_options.file_data + (addr - offset));

    if ((addr + PAGE_SIZE) % 16384 == 0) verbose(".");
  }
}

void target_verify() {
  uint8_t *buf = static_cast<uint8_t *>(buf_alloc(BLOCK_SIZE));
  xip_setup();

  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  int32_t remaining = target_options.file_size;
  for (int32_t i = 0; remaining != 0; i++) {
    uint32_t block = static_cast<uint32_t>(i) * BLOCK_SIZE;
    dap_read_block(XIP_NOCACHE_NOALLOC_BASE + offset + block, buf, BLOCK_SIZE);
    int32_t count = std::min(remaining, BLOCK_SIZE);
    const uint8_t *expected = target_options.file_data + block;
    for (int32_t j = 0; j < count; j++) {
      if (buf[j] != expected[j]) {
        verbose("\nat address 0x%x expected 0x%02x, read 0x%02x\n", offset + block + static_cast<uint32_t>(j),
                expected[j], buf[j]);
        buf_free(buf);
        error_exit("verification failed");
      }
    }
    if (i % 4 == 0) verbose(".");
    remaining -= count;
  }

  buf_free(buf);
}

void target_read() {
  xip_setup();
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  int32_t size = target_options.size;
  for (int32_t i = 0; i * BLOCK_SIZE < size; i++) {
    uint32_t block = static_cast<uint32_t>(i) * BLOCK_SIZE;
    dap_read_block(XIP_NOCACHE_NOALLOC_BASE + offset + block, target_options.file_data + block, BLOCK_SIZE);
    if (i % 4 == 0) verbose(".");
  }
  save_file(target_options.file_name, target_options.file_data, size);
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
