// Every row of every family's device table, selected once on the bench: a chip model made from
// the row's identification values and its facts as the parts' documents give them
// (sim/chips/datasheet_rows_*.h), the driver's selection, and then what the row decides: the
// name printed, the family name enumerated in the row's place, the flash size (the last unit
// programmed and verified, the offset just past it refused) and the family's own fields (flash
// banks and their addresses, the SAM L11's secure NVMCTRL, the User Row CRC's place). A typo in
// any row of a driver's table fails here.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/datasheet_rows_sam3.h"
#include "chips/datasheet_rows_sam4.h"
#include "chips/datasheet_rows_samd.h"
#include "chips/datasheet_rows_samd5x.h"
#include "chips/datasheet_rows_same70.h"
#include "chips/datasheet_rows_saml1x.h"
#include "chips/datasheet_rows_small.h"
#include "chips/saml1x.h"
#include "chips/st_flash.h"
#include "targets/le_bytes.h"
#include "temp_file.h"
#include "utils.h"

namespace {

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

// One row as the test selects it.
struct row_case {
  std::string model;          // the bench's chip model
  sim::chip_params params;    // its identification values and facts
  const char *family;         // the name enumerated in the row's place
  const char *name;           // printed at selection
  uint32_t flash_size;        // bytes; 0 where the chip reports its own size (not in the table)
  int32_t unit;               // the program unit: the last one is programmed and verified
  const char *fuses = nullptr;  // a fuse command run after the verify, or null
  // Run in the child after the run, given the chip: prints what the row's fields left there.
  std::function<void(sim::chip &)> after = nullptr;
  // Run in the child before the run, given the chip: sets the chip up.
  std::function<void(sim::chip &)> before = nullptr;
};

class DeviceTables : public bench_test {
 protected:
  void TearDown() override {
    dap_packet_count = 1;
    bench_test::TearDown();
  }

  // Each row on a fresh chip of its own, driven by the driver found by the first row's family.
  void expect_rows(const std::vector<row_case> &rows, const char *after_output = "") {
    ASSERT_FALSE(rows.empty());
    const target_ops_t *ops = target_get_ops(rows[0].family);
    for (size_t i = 0; i < rows.size(); i++) {
      const row_case &row = rows[i];
      SCOPED_TRACE(std::string(row.name) + " (row " + std::to_string(i) + ")");
      // The table's rows in their order, each under its family name, and nothing after them.
      const char *enumerated = ops->enumerate(static_cast<int>(i));
      ASSERT_NE(enumerated, nullptr);
      EXPECT_STREQ(enumerated, row.family);
      EXPECT_EQ(target_get_ops(row.family), ops);

      std::string out = run_row(ops, row, false);
      std::string target_line = "Target: " + std::string(row.name);
      size_t at = out.find(target_line);
      ASSERT_NE(at, std::string::npos) << out;
      char after_name = out[at + target_line.size()];
      EXPECT_TRUE(after_name == '\n' || after_name == ' ') << out;
      std::string ending = std::string("the run went through\n") + (row.after ? after_output : "");
      EXPECT_EQ(out.substr(out.size() - std::min(out.size(), ending.size())), ending) << out;

      if (row.flash_size) {
        std::string past = run_row(ops, row, true);
        EXPECT_NE(past.find("Error: offset is too big for the selected target\n"), std::string::npos) << past;
      }
    }
    EXPECT_EQ(ops->enumerate(static_cast<int>(rows.size())), nullptr);
  }

 private:
  // A child run of the row: select, then the last unit of the flash programmed and verified
  // (the first where the table holds no size), and the fuse command; or, with past_the_end, a
  // read at the offset just past the flash.
  std::string run_row(const target_ops_t *ops, const row_case &row, bool past_the_end) {
    sim::chip &chip = open_probe_with_chip(row.model, row.params).chip;
    std::string image = write_temp_file("device-row.bin", std::string(static_cast<size_t>(row.unit), '\x5a'));
    return child_transcript(
        [&] {
          if (row.before) row.before(chip);
          g_verbose = true;
          target_options_t o = no_actions();
          if (past_the_end) {
            o.read = true;
            o.offset = static_cast<int32_t>(row.flash_size);
            o.file_name = "/dev/null";
          } else if (row.unit) {
            o.program = o.verify = true;
            o.offset = row.flash_size ? static_cast<int32_t>(row.flash_size) - row.unit : 0;
            o.size = row.unit;
            o.file_name = image.c_str();
            o.fuse_cmd = row.fuses;
          }
          run_driver_actions(ops, o);
          ops->deselect();
          dap_reset_target_hw(1);
          if (!past_the_end) printf("the run went through\n");
          if (row.after) row.after(chip);
        },
        past_the_end ? 1 : 0);
  }
};

TEST_F(DeviceTables, SamCDLR) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAMD_ROWS)
    rows.push_back({"samd", {{"id", hex(r.did)}, {"flash_kb", std::to_string(r.flash_kb)}}, r.family, r.name,
                    r.flash_kb * 1024, 256});
  expect_rows(rows);
}

TEST_F(DeviceTables, Sam3) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAM3_ROWS) {
    // The SAM3U's second bank lies at 0x00100000; the SAM3X/A's follows its first.
    bool sam3u = std::string(r.family) == "sam3u";
    EXPECT_EQ(r.bank1_address, r.banks == 1 ? 0 : sam3u ? 0x00100000u : 0x00080000u + r.bank0_kb * 1024) << r.name;
    rows.push_back({sam3u ? "sam3u" : "sam3x",
                    {{"id", hex(r.cidr)}, {"banks", std::to_string(r.banks)}, {"bank_kb", std::to_string(r.bank0_kb)}},
                    r.family, r.name, (r.bank0_kb + r.bank1_kb) * 1024, 256});
  }
  expect_rows(rows);
}

TEST_F(DeviceTables, SamGAndSam4) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAM4_ROWS)
    rows.push_back({"sam4",
                    {{"id", hex(r.cidr)}, {"exid", hex(r.exid)}, {"banks", std::to_string(r.banks)},
                     {"bank_kb", std::to_string(r.bank_kb)}},
                    r.family, r.name, r.banks * r.bank_kb * 1024, 8192});
  expect_rows(rows);
}

TEST_F(DeviceTables, SamE70S70V70V71) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAME70_ROWS)
    rows.push_back({"same70", {{"id", hex(r.cidr)}, {"exid", hex(r.exid)}, {"bank_kb", std::to_string(r.flash_kb)}},
                    r.family, r.name, r.flash_kb * 1024, 8192});
  expect_rows(rows);
}

TEST_F(DeviceTables, SamD5xE5x) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAMD5X_ROWS)
    rows.push_back({"samd5x", {{"id", hex(r.did)}, {"flash_kb", std::to_string(r.flash_kb)}}, r.family, r.name,
                    r.flash_kb * 1024, 8192});
  expect_rows(rows);
}

// Programming reaches the NVMCTRL at the secure base only on the TrustZone parts, and a User Row
// write leaves its CRC where the part's BootROM checks it (it covers bytes 8 up to the CRC).
TEST_F(DeviceTables, SamL10L11AndPic32cmLeLs) {
  std::vector<row_case> rows;
  for (const auto &r : sim::datasheet::SAML1X_ROWS) {
    uint32_t crc_offset = r.user_row_crc_offset;
    rows.push_back({"saml1x",
                    {{"id", hex(r.did)},
                     {"flash_kb", std::to_string(r.flash_kb)},
                     {"secure", r.secure ? "1" : "0"},
                     {"user_row_crc_offset", std::to_string(r.user_row_crc_offset)}},
                    r.family, r.name, r.flash_kb * 1024, 256, "w0,87:80,0x5A",
                    [crc_offset](sim::chip &c) {
                      const std::vector<uint8_t> &row = dynamic_cast<sim::saml1x_chip &>(c).user_row.cells;
                      bool sealed = crc32(&row[8], static_cast<int32_t>(crc_offset - 8)) == le32_get(&row[crc_offset]);
                      printf("User Row %s\n", sealed ? "sealed" : "not sealed");
                    }});
  }
  expect_rows(rows, "User Row sealed\n");
}

std::vector<row_case> part_rows(const char *model, const char *id_param, const sim::datasheet::part_row *begin,
                                const sim::datasheet::part_row *end, int32_t unit, uint32_t id_high = 0) {
  std::vector<row_case> rows;
  for (const sim::datasheet::part_row *r = begin; r != end; r++) {
    sim::chip_params params = {{id_param, hex(id_high | r->id)}};
    if (r->flash_kb) params["flash_kb"] = std::to_string(r->flash_kb);
    rows.push_back({model, params, r->family, r->name, r->flash_kb * 1024, unit});
  }
  return rows;
}

template <size_t N>
std::vector<row_case> part_rows(const char *model, const char *id_param, const sim::datasheet::part_row (&table)[N],
                                int32_t unit, uint32_t id_high = 0) {
  return part_rows(model, id_param, table, table + N, unit, id_high);
}

TEST_F(DeviceTables, Stm32g0) {
  // DBG_IDCODE carries the revision above the matched bits.
  expect_rows(part_rows("stm32g0", "idcode", sim::datasheet::STM32G0_ROWS, 2048, 0x20000000));
}

// The chip reports its flash size; the last page of it lies in bank 2 on the dual-bank
// category with DBANK set (its factory setting), and in the one bank with DBANK clear. The flash
// starts programmed to 0x00, so that an erase of another page than the last leaves the last one
// unwritable.
TEST_F(DeviceTables, Stm32g4) {
  for (const char *dbank : {"1", "0"}) {
    SCOPED_TRACE(std::string("DBANK ") + dbank);
    std::vector<row_case> rows;
    for (const auto &r : sim::datasheet::STM32G4_ROWS) {
      sim::chip_params params = {{"idcode", hex(0x10000000 | r.id)}, {"flash_kb", std::to_string(r.flash_kb)}};
      if (r.dual_bank) params["dbank"] = dbank;
      rows.push_back({"stm32g4", params, r.family, r.name, r.flash_kb * 1024, 4096, nullptr, nullptr, [](sim::chip &c) {
                        std::vector<uint8_t> &cells = dynamic_cast<sim::st_flash_chip &>(c).flash.cells;
                        std::fill(cells.begin(), cells.end(), 0x00);
                      }});
    }
    expect_rows(rows);
  }
}

TEST_F(DeviceTables, Stm32wb55) {
  expect_rows(part_rows("stm32wb55", "idcode", sim::datasheet::STM32WB55_ROWS, 4096, 0x20010000));
}

TEST_F(DeviceTables, Gd32f4xx) { expect_rows(part_rows("gd32f4", "id", sim::datasheet::GD32F4_ROWS, 16 * 1024)); }

TEST_F(DeviceTables, M480) { expect_rows(part_rows("m480", "pdid", sim::datasheet::M480_ROWS, 4096)); }

TEST_F(DeviceTables, Py32f0) { expect_rows(part_rows("py32f0", "idcode", sim::datasheet::PY32F0_ROWS, 128)); }

// The MachXO2 is programmed from a JED file, which carries the part's name; selection alone
// shows the row.
TEST_F(DeviceTables, MachXO2) { expect_rows(part_rows("machxo2", "idcode", sim::datasheet::MACHXO2_ROWS, 0)); }

}  // namespace
