// Link bring-up: the exact line sequences, the debug-port set-up, a version-1 debug port, and
// a version-2 debug port selected among two on a multi-drop bus.
#include <optional>
#include <string>

#include "bench_fixture.h"

namespace {

class LinkBringUp : public bench_test {};

// Two debug ports of one design on a multi-drop bus, told apart by their instance numbers.
constexpr uint32_t TARGET_A = 0x00012345;
constexpr uint32_t TARGET_B = 0x10012345;

// The byte after the command counts bits, not bytes: 0x88 is 136, which is the 17 bytes that
// follow. A change to the sequence has to keep the two in step.
const bytes_t SWJ_SWD_V1 = {0x12, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9E, 0xE7,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
const bytes_t SWJ_SWD_V2 = {0x12, 0xC8, 0xFF, 0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD,
                            0xE3, 0xA2, 0x0E, 0xBC, 0x19, 0xA0, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F};
const bytes_t SWJ_JTAG = {0x12, 0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3C, 0xE7, 0xFF, 0x00};
// Three transfers after a three-byte header, each a request byte and a word sent low byte first: 3
// + 3 * 5 = 18 bytes. The last word is therefore 0x50000F00.
const bytes_t DP_SETUP = {0x05, 0x00, 0x03, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                          0x00, 0x00, 0x04, 0x00, 0x0F, 0x00, 0x50};
// A single transfer. A read has no data bytes in the request, so the request byte ends it.
const bytes_t READ_DPIDR = {0x05, 0x00, 0x01, 0x02};

// The id goes out low byte first with its parity bit behind it: 0x21 counts 33 bits, the 32 of the
// id and one more, which is why the parity takes a byte of its own.
bytes_t targetsel(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t parity) {
  return {0x1D, 0x05, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x08, 0x99, 0x85,
          0x21, t0, t1, t2, t3, parity, 0x02, 0x00};
}

TEST_F(LinkBringUp, VersionOneBringUp) {
  sim::probe &p = open_probe(config());
  attach_ram_chip(p);
  dap_connect(1);
  // Connecting sends requests too; dropping them leaves the link reset alone in the transcript.
  p.transcript.clear();
  dap_reset_link();
  EXPECT_EQ(requests_of(p), (std::vector<bytes_t>{SWJ_SWD_V1, READ_DPIDR, DP_SETUP}));
  EXPECT_EQ(dap_read_idcode(), RAM_DPIDR);
  // Matching requests do not prove a working link, so a word is written through it and then looked
  // up in the chip's own memory.
  dap_write_word(RAM_BASE + 8, 0x600DF00D);
  EXPECT_EQ(ram_word(RAM_BASE + 8), 0x600DF00Du);
}

// Two version-2 debug ports on one bus: TARGETSEL picks the one that answers.
TEST_F(LinkBringUp, VersionTwoSelectsOneOfTwoTargets) {
  sim::probe &p = open_probe(config());
  sim::generic_chip &a = attach_dpv2_chip(p, TARGET_A);
  sim::generic_chip &b = attach_dpv2_chip(p, TARGET_B);
  dap_connect(1);
  dap_set_dp_version(2);

  // The id is set before the link reset, because the reset is what sends it.
  dap_set_target_id(TARGET_B);
  p.transcript.clear();
  dap_reset_link();
  // 0x10012345 goes out as 45 23 01 10. It has eight bits set, an even number, so its parity is 0.
  EXPECT_EQ(requests_of(p), (std::vector<bytes_t>{SWJ_SWD_V2, targetsel(0x45, 0x23, 0x01, 0x10, 0), READ_DPIDR, DP_SETUP}));
  dap_write_word(RAM_BASE, 0xBBBBBBBB);

  // Moving to the other target takes a new id and another link reset; the write after it then
  // reaches A.
  dap_set_target_id(TARGET_A);
  dap_reset_link();
  dap_write_word(RAM_BASE, 0xAAAAAAAA);

  // Both writes used the same address, so each chip holding its own value shows that neither write
  // reached the other. The last read returns A's word because A was selected last.
  EXPECT_EQ(chip_ram_word(a, RAM_BASE), 0xAAAAAAAAu);
  EXPECT_EQ(chip_ram_word(b, RAM_BASE), 0xBBBBBBBBu);
  EXPECT_EQ(dap_read_word(RAM_BASE), 0xAAAAAAAAu);
}

TEST_F(LinkBringUp, TargetselCarriesTheIdAndItsParity) {
  struct parity_case {
    uint32_t id;
    bytes_t sequence;
  };
  // The parity bit makes the number of ones even: 32 ones give 0, a single one gives 1. The first
  // and last bits are tried separately so that neither end of the word can drop out of the count.
  const parity_case cases[] = {
      {0xFFFFFFFF, targetsel(0xFF, 0xFF, 0xFF, 0xFF, 0)},
      {0x00000001, targetsel(0x01, 0x00, 0x00, 0x00, 1)},
      {0x01002927, targetsel(0x27, 0x29, 0x00, 0x01, 0)},  // 8 bits set
      {0x80000000, targetsel(0x00, 0x00, 0x00, 0x80, 1)},
  };
  for (const parity_case &c : cases) {
    // Each case opens a probe of its own and sets the version and the id again, with no chip
    // attached.
    sim::probe &p = open_probe(config());
    dap_connect(1);
    dap_set_dp_version(2);
    dap_set_target_id(c.id);
    // No target on the bus: answer the DAP_Transfer commands as if one did.
    p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
      // Returning nullopt leaves the request to the simulated probe, so only transfers are
      // scripted.
      if (r[0] != 0x05) return std::nullopt;
      // One transfer is the id read and needs four data bytes after count and status. The set-up
      // consists of writes, so echoing the count with status 1 is enough.
      return r[2] == 1 ? bytes_t{0x05, 1, 1, 0x77, 0x24, 0xC1, 0x0B} : bytes_t{0x05, r[2], 1};
    };
    p.transcript.clear();
    dap_reset_link();
    std::vector<bytes_t> sent = requests_of(p, 0x1D);
    // Stops here if the count is wrong, since the next line indexes the first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.sequence) << std::hex << c.id;
  }
}

TEST_F(LinkBringUp, JtagSendsItsSequenceAndTheSetUpWithoutIdcode) {
  sim::probe &p = open_probe(config());
  dap_connect(2);
  p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
    if (r[0] != 0x05) return std::nullopt;
    // No data bytes are needed, because the only transfers expected here are the writes of the
    // set-up.
    return bytes_t{0x05, r[2], 1};
  };
  p.transcript.clear();
  dap_reset_link();
  // The whole transcript is compared, so a read of the id between the two requests would fail the
  // test.
  EXPECT_EQ(requests_of(p), (std::vector<bytes_t>{SWJ_JTAG, DP_SETUP}));
}

TEST_F(LinkBringUp, ReadIdcodeWithoutInterfaceSendsNothing) {
  sim::probe &p = open_probe(config());
  dap_disconnect();
  p.transcript.clear();
  // Without an interface the result is 0 and not an error, unlike dap_reset_link, which ends the
  // run in that state.
  EXPECT_EQ(dap_read_idcode(), 0u);
  EXPECT_TRUE(p.transcript.empty());
}

// The set-up runs in the parent process and only the link reset in the child. The message is a
// regular expression, hence the escaped brackets.
struct link_failure_case {
  const char *name;
  std::function<void(sim::probe &)> set_up;
  const char *message;
};

TEST_F(LinkBringUp, FailuresEndTheRunWithTheirMessage) {
  const link_failure_case cases[] = {
      {"no interface", [](sim::probe &) { dap_disconnect(); }, "no interface selected in dap_reset_link\\(\\)"},
      {"interface 0 connected", [](sim::probe &) { dap_connect(0); }, "no interface selected in dap_reset_link\\(\\)"},
      {"unknown version", [](sim::probe &) { dap_connect(1); dap_set_dp_version(3); },
       "internal: unknown dap_dp_version value \\(3\\)"},
      {"no target on the wire", [](sim::probe &) { dap_connect(1); },
       "invalid response during transfer \\(count = 0/1, status = 7\\)"},
      {"swj sequence refused",
       [](sim::probe &p) {
         dap_connect(1);
         p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
           return r[0] == 0x12 ? std::optional<bytes_t>(bytes_t{0x12, 0xFF}) : std::nullopt;
         };
       },
       "SWJ_SEQUENCE failed"},
      {"swj sequence without status",
       [](sim::probe &p) {
         // An answer of the echo alone counts as a refusal; the absent status must not be taken
         // for success.
         dap_connect(2);
         p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
           return r[0] == 0x12 ? std::optional<bytes_t>(bytes_t{0x12}) : std::nullopt;
         };
       },
       "SWJ_SEQUENCE failed"},
      {"swd sequence refused",
       [](sim::probe &p) {
         dap_connect(1);
         dap_set_dp_version(2);
         p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
           return r[0] == 0x1D ? std::optional<bytes_t>(bytes_t{0x1D, 0xFF}) : std::nullopt;
         };
       },
       "SWD_SEQUENCE failed"},
      {"swd sequence without status",
       [](sim::probe &p) {
         dap_connect(1);
         dap_set_dp_version(2);
         p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
           return r[0] == 0x1D ? std::optional<bytes_t>(bytes_t{0x1D}) : std::nullopt;
         };
       },
       "SWD_SEQUENCE failed"},
  };
  for (const link_failure_case &c : cases) {
    // Bulk is used because it delivers an answer at its real length. HID would pad the one-byte
    // answers to a full report and hide the missing status.
    sim::probe &p = open_probe(config(64, true), true);
    c.set_up(p);
    // The anchors at both ends require the error to be the entire output on stderr.
    EXPECT_EXIT(dap_reset_link(), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message + "\n$")
        << c.name;
    // The version set by a case stays in this process. Without this, the 3 of the unknown version
    // would still apply to the next case, which expects to get as far as the wire.
    dap_set_dp_version(1);
  }
}

}  // namespace
