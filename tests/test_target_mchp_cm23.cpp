// The SAM L10/L11 and PIC32CM LE/LS driver on the bench: a virtual probe with a virtual SAM
// L1x, driven through the engine in the order of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "atmel_driver_fixture.h"
#include "chips/saml1x.h"
#include "chips/saml1x_digest.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"
#include "target.h"
#include "temp_file.h"
#include "utils.h"

namespace {

constexpr const char *L10 = "0x20840000";  // SAM L10E16A rev A
constexpr const char *KEY = "0x11111111,0x22222222,0x33333333,0x44444444";
constexpr const char *KEY_REFUSED =
    "Error: invalid BootROM response 0x41, expected 0x21 (the chip refused the chip-erase key; see "
    "VORN_CHIP_ERASE_KEY)\n";
constexpr const char *KEY_ERROR =
    "Error: VORN_CHIP_ERASE_KEY is malformed: it must be four 32-bit numbers separated by commas\n";

class MchpCm23 : public atmel_driver_test<sim::saml1x_chip> {
 protected:
  MchpCm23() : atmel_driver_test("saml1x", "saml11") {}

  // The driver's part of a run in a child; key, when given, is the chip-erase key setting of
  // the child.
  std::string run_child(const target_options_t &o, bool verbose, int exit_code, const char *key = nullptr) {
    return child_transcript(
        [&] {
          g_verbose = verbose;
          if (key) setenv("VORN_CHIP_ERASE_KEY", key, 1);
          else unsetenv("VORN_CHIP_ERASE_KEY");
          run(o);
        },
        exit_code);
  }
};

TEST_F(MchpCm23, NamesHelpAndEnumeration) {
  for (const char *name : {"saml10", "saml11", "pic32cm_le", "pic32cm_ls", "mchp_cm23"}) {
    const target_ops_t *found = nullptr;
    child_transcript([&] { found = target_get_ops(name); if (found != ops) abort(); }, 0);
  }
  EXPECT_EQ(ops->unlock, ops->erase);
  EXPECT_STREQ(ops->enumerate(0), "saml10");
  EXPECT_STREQ(ops->enumerate(18), "pic32cm_ls");
  EXPECT_EQ(ops->enumerate(19), nullptr);
  EXPECT_STREQ(ops->help,
               "Fuses:\n  This device has two fuse sections (256 bytes each) represented by the following indexes:\n"
               "    0 - User Row, update CRC\n    1 - Boot Configuration Row, update CRC and hash\n"
               "    2 - User Row, update only specified data\n    3 - Boot Configuration, update only specified data\n");
}

TEST_F(MchpCm23, SelectNamesTheDeviceWithoutParking) {
  expect_selections(
      {
          {"0x20830300", "64", "Target: SAM L11E16A (Rev D)\n", 0},
          {"0x20840003", "64", "Target: SAM L10D16A (Rev A)\n", 0},
          {"0x20870102", "512", "Target: PIC32CM5164LS60048 (Rev B)\n", 0},
          {"0x20830F05", "64", "Error: unknown target device (DSU_DID = 0x20830f05)\n", 1},
      },
      [](sim::saml1x_chip &c) {
        return c.park_count() == 0 && c.bootrom() == sim::saml1x_chip::bootrom_state::interactive;
      });
}

// The first flash or fuse operation of a run parks the chip; the others find it parked. The
// erase resets the chip without parking it, so the operation after it parks it again.
TEST_F(MchpCm23, ParksOncePerRun) {
  std::string image = pattern(700, 1);
  target_options_t o = program_options(write_temp_file("park.bin", image));
  o.erase = true;
  o.lock = true;
  o.fuse_cmd = "r0,7:0,";
  EXPECT_EQ(run_child(o, true, 0), "Target: SAM L11E16A (Rev D)\n......  reading bits 7:0 from section 0: 0x7f (127)\n");

  o.lock = false;
  o.fuse_cmd = nullptr;
  run(o);
  EXPECT_EQ(chip->park_count(), 1);
  EXPECT_EQ(cells(chip->flash.cells, 0, 700), image);
  EXPECT_TRUE(chip->flash.is_erased(768, chip->flash.size() - 768));  // three whole rows
}

TEST_F(MchpCm23, ProgramVerifyAndReadAnyRange) {
  attach({{"id", L10}});
  std::fill(chip->flash.cells.begin(), chip->flash.cells.end(), 0x00);
  std::string image = pattern(300, 2);
  target_options_t o = program_options(write_temp_file("l10.bin", image));
  o.offset = 0x1000;
  run(o);
  EXPECT_EQ(cells(chip->flash.cells, 0x1000, 300), image);
  EXPECT_EQ(cells(chip->flash.cells, 0x1000 + 300, 212), std::string(212, '\xFF'));
  EXPECT_EQ(cells(chip->flash.cells, 0x1200, 256), std::string(256, '\0'));

  chip->flash.program_le(0x1123, 1, 0);
  o.program = false;
  char detail[96];
  std::snprintf(detail, sizeof(detail), "\nat address 0x1123 expected 0x%02x, read 0x00\n",
                static_cast<uint8_t>(image[0x123]));
  EXPECT_EQ(run_child(o, true, 1), std::string("Target: SAM L10E16A (Rev A)\n.") + detail + "Error: verification failed\n");

  std::string file = write_temp_file("l10_back.bin", "");
  target_options_t r = no_actions();
  r.read = true;
  r.file_name = keep(file);
  r.offset = 0x1000;
  r.size = 0x200;
  EXPECT_EQ(run_child(r, true, 0), "Target: SAM L10E16A (Rev A)\n..");
  EXPECT_EQ(read_file(file), cells(chip->flash.cells, 0x1000, 0x200));
}

// The plain chip erase on the parts without TrustZone; on the others the keyed one, with the
// key of the setting (four numbers, each read whole in any base) or the default.
TEST_F(MchpCm23, EraseWithThePlainOrTheKeyedCommand) {
  struct {
    const char *id;
    const char *ce_key;  // the key the chip was given; null: never given one
    const char *setting;  // VORN_CHIP_ERASE_KEY; null: unset
    std::string err;
  } cases[] = {
      {L10, nullptr, nullptr, ""},
      {L10, nullptr, "not read for this part", ""},
      {"0x20830300", nullptr, nullptr, ""},
      {"0x20830300", nullptr, "", ""},
      {"0x20830300", nullptr, "0xFFFFFFFF,4294967295,037777777777,0xffffffff", ""},
      {"0x20830300", KEY, KEY, ""},
      {"0x20830300", KEY, "286331153,0x22222222,06314631463,0x44444444", ""},
      {"0x20830300", KEY, nullptr, KEY_REFUSED},
      {"0x20830300", KEY, "0x11111111,0x22222222,0x33333333,0x44444445",
       KEY_REFUSED},
  };
  for (const auto &c : cases) {
    sim::chip_params params = {{"id", c.id}};
    if (c.ce_key) params["ce_key"] = c.ce_key;
    attach(params);
    chip->flash.program_le(0x40, 4, 0);
    target_options_t o = no_actions();
    o.erase = true;
    program_result_t r = run_in_child([&] {
      if (c.setting) setenv("VORN_CHIP_ERASE_KEY", c.setting, 1);
      else unsetenv("VORN_CHIP_ERASE_KEY");
      g_verbose = true;
      run(o);
    });
    EXPECT_EQ(r.err, c.err) << c.id << " " << (c.setting ? c.setting : "unset");
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out.find("0x1111"), std::string::npos);  // the key is never printed
    if (c.err.empty()) {
      if (c.setting) setenv("VORN_CHIP_ERASE_KEY", c.setting, 1);
      run(o);
      unsetenv("VORN_CHIP_ERASE_KEY");
      EXPECT_TRUE(chip->flash.is_erased(0, chip->flash.size()));
    }
  }
}

// A malformed setting ends the run before the chip is touched, without repeating the value.
TEST_F(MchpCm23, MalformedEraseKeySettingIsRefused) {
  const char *settings[] = {
      "1,2,3",         "1,2,3,4,5",  "1,2,3,",    ",1,2,3",    "0x1,0x2,0x3,0x100000000", "1,2,3,-4",
      " 1,2,3,4",      "1,2,3,4 ",   "1,2,3,0x",  "1,2,3,08",  "1;2;3;4",                 "secret,2,3,4",
  };
  for (const char *setting : settings) {
    chip->flash.program_le(0x40, 4, 0);
    target_options_t o = no_actions();
    o.erase = true;
    std::string out = run_child(o, true, 1, setting);
    EXPECT_EQ(out, std::string("Target: SAM L11E16A (Rev D)\n") + KEY_ERROR) << setting;
  }
}

// A BootROM that has posted a status of its own (its check of the User Row failed) cannot park;
// the erase warns with that status and erases.
TEST_F(MchpCm23, ABootRomErrorPostedBeforeTheErase) {
  attach({{"id", L10}});
  chip->user_row.program_le(0x0C, 1, 0);
  target_options_t o = program_options(write_temp_file("posted.bin", pattern(256, 5)));
  EXPECT_EQ(run_child(o, false, 1),
            "Error: invalid BootROM response 0x42, expected 0x39. Check that device is not locked.\n");
  o.erase = true;
  EXPECT_EQ(run_child(o, false, 0),
            "Warning: BootROM indicated an error (STATUS = 0xec000042), still trying to erase\n");
}

TEST_F(MchpCm23, BelowFullDebugAccessTheFlashIsRefused) {
  struct {
    const char *dal;
    const char *id;
  } chips[] = {{"0", L10}, {"1", L10}, {"1", "0x20830300"}};
  for (const auto &c : chips) {
    attach({{"id", c.id}, {"dal", c.dal}});
    std::string file = write_temp_file("dal.bin", pattern(256, 6));
    target_options_t o = program_options(file);
    EXPECT_EQ(run_child(o, false, 1), "Error: device is locked (DAL is not 2), perform a chip erase before programming\n");
    o.program = false;
    EXPECT_EQ(run_child(o, false, 1), "Error: device is locked (DAL is not 2), unable to verify\n");
    target_options_t r = no_actions();
    r.read = true;
    r.file_name = keep(file);
    EXPECT_EQ(run_child(r, false, 1), "Error: device is locked (DAL is not 2), unable to read\n");
    EXPECT_TRUE(chip->flash.is_erased(0, chip->flash.size()));

    o.program = true;
    o.unlock = true;
    EXPECT_EQ(run_child(o, false, 0), "");
  }

  // Lock: DAL 0 from the next reset, which the run's end makes.
  attach({});
  target_options_t lock = no_actions();
  lock.lock = true;
  run(lock);
  EXPECT_EQ(chip->dal.in_force, 0);
  target_options_t o = program_options(write_temp_file("dal2.bin", pattern(256, 7)), false);
  EXPECT_EQ(run_child(o, false, 1), "Error: device is locked (DAL is not 2), perform a chip erase before programming\n");
  o.unlock = true;
  run(o);
  EXPECT_EQ(chip->dal.in_force, 2);
  EXPECT_EQ(cells(chip->flash.cells, 0, 256), pattern(256, 7));
}

// Sections 0 and 1 are written with the CRC (and hash) the BootROM checks at the next reset;
// sections 2 and 3 are written as given, so a change the CRC covers makes the BootROM refuse.
TEST_F(MchpCm23, ConfigurationRowsWithTheirCrcAndHash) {
  for (const char *id : {L10, "0x20830300", "0x20850000"}) {
    attach({{"id", id}, {"flash_kb", std::string(id) == "0x20850000" ? "512" : "64"}});
    uint32_t crc_offset = std::string(id) == "0x20850000" ? 0x20 : 0x1C;
    std::vector<uint8_t> user_row = chip->user_row.cells;
    run(fuse_options("w0,87:80,0x5A;w1,39:32,0xC3;w1,2047:2040,0x99"));
    user_row[10] = 0x5A;
    uint32_t crc = sim::bootrom_crc32(std::span(user_row).subspan(8, crc_offset - 8));
    for (uint32_t i = 0; i < 4; i++) user_row[crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
    EXPECT_EQ(chip->user_row.cells, user_row) << id;
    EXPECT_EQ(chip->bocor.cells[4], 0xC3);
    std::vector<uint8_t> bocor = chip->bocor.cells;
    EXPECT_EQ(sim::bootrom_crc32(std::span(bocor).first(8)), sim::load_le(bocor, 8, 4));
    std::array<uint8_t, 32> hash = sim::bootrom_sha256(std::span(bocor).first(224));
    EXPECT_EQ(std::vector<uint8_t>(hash.begin(), hash.end()), std::vector<uint8_t>(bocor.begin() + 224, bocor.end()));

    // The BootROM takes both rows: the chip parks; a read shows the recomputed words.
    std::string saved = write_temp_file("bocor.bin", "");
    EXPECT_EQ(run_child(fuse_options("r1,95:64,;r1,*," + saved), false, 0),
              "0x" + [&] {
                char b[16];
                std::snprintf(b, sizeof(b), "%x", sim::load_le(bocor, 8, 4));
                return std::string(b);
              }() + " (" + std::to_string(sim::load_le(bocor, 8, 4)) + ")\n");
    EXPECT_EQ(read_file(saved), cells(bocor, 0, 256));

    // Sections 2 and 3 change nothing but what they are told: outside what the User Row's CRC
    // covers that is harmless, inside it (and anywhere in the BOCOR) the BootROM refuses.
    run(fuse_options("w2,2047:2040,0x12"));
    EXPECT_EQ(chip->user_row.cells[255], 0x12);
    EXPECT_EQ(run_child(fuse_options("r0,7:0,"), false, 0), "0x7f (127)\n");
    run(fuse_options("w2,87:80,0xA5"));
    EXPECT_EQ(chip->user_row.cells[10], 0xA5);
    EXPECT_EQ(run_child(fuse_options("r0,7:0,"), false, 1),
              "Error: invalid BootROM response 0x42, expected 0x39. Check that device is not locked.\n");
    attach({{"id", id}, {"flash_kb", std::string(id) == "0x20850000" ? "512" : "64"}});
    run(fuse_options("w3,39:32,0x77"));
    EXPECT_EQ(chip->bocor.cells[4], 0x77);
    EXPECT_EQ(run_child(fuse_options("r0,7:0,"), false, 1),
              "Error: invalid BootROM response 0x43, expected 0x39. Check that device is not locked.\n");
  }
  EXPECT_EQ(run_child(fuse_options("r4,:"), false, 1), "Error: requested section (4) does not exist on the target\n");
}

uint64_t g_wait_start_us;

// A controller that never becomes ready ends the run at its limit; a BootROM that never answers
// after 30 s and at least 10000 reads (here the time decides: 10000 reads over HID take 20 s).
TEST_F(MchpCm23, StuckControllerAndSilentBootRom) {
  static_assert(10000 * sim::USB_HID_ROUND_TRIP_US < 30000000);
  const std::string bootrom_wait = "30";
  struct {
    bool erase;
    bool fuse;
    std::string transcript;
  } cases[] = {
      {false, false, "Error: NVMCTRL row erase did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
      {false, true,
       "Error: NVMCTRL configuration row erase did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
      {true, false, "Error: no BootROM response\nwaited " + bootrom_wait + " s\n"},
  };
  for (const auto &c : cases) {
    attach({{"id", L10}, {"stuck_busy", "1"}});
    target_options_t o = program_options(write_temp_file("stuck_l1x.bin", pattern(256, 6)), false);
    EXPECT_EQ(child_transcript(
                  [&] {
                    ops->select(&o);
                    g_wait_start_us = sim::now_us();
                    std::atexit([] {
                      std::fprintf(stderr, "waited %llu s\n",
                                   static_cast<unsigned long long>((sim::now_us() - g_wait_start_us) / 1000000));
                    });
                    if (c.erase) ops->erase();
                    if (c.fuse) target_fuse_commands(ops, "w2,0,0");
                    ops->program();
                  },
                  1),
              c.transcript);
  }
}

}  // namespace
