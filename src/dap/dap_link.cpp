// Link reset and debug-port bring-up: the line sequences that select SWD or JTAG on the SWJ
// port (with the dormant wake-up and TARGETSEL of a version-2 debug port), then the debug-port
// set-up writes.
#include <bit>
#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"

namespace {

// Line sequences are built in a buffer of this size, which is also the capacity for the answer.
constexpr int SEQUENCE_BUF_SIZE = 32;

// Line reset, the JTAG-to-SWD select sequence 0xE79E, line reset, 8 idle cycles.
constexpr uint8_t SWJ_SEQUENCE_SWD_V1[] = {
    ID_DAP_SWJ_SEQUENCE, 136,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x9E, 0xE7,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00,
};

// 8 cycles high, the 128-bit Selection Alert, 4 cycles low, the SWD activation code 0x1A,
// then a line reset of 50 cycles high and 2 cycles low.
constexpr uint8_t SWJ_SEQUENCE_SWD_V2[] = {
    ID_DAP_SWJ_SEQUENCE, 200,
    0xFF,
    0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3, 0xA2, 0x0E, 0xBC, 0x19,
    0xA0, 0xF1,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x3F,
};

// 56 cycles with TMS high, the SWD-to-JTAG select sequence 0xE73C, Test-Logic-Reset, then
// Run-Test/Idle.
constexpr uint8_t SWJ_SEQUENCE_JTAG[] = {
    ID_DAP_SWJ_SEQUENCE, 88,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x3C, 0xE7,
    0xFF,
    0x00,
};

// The TARGETSEL write of a multi-drop bus: line reset, the packet request of a DP write to
// address 0xC, turnaround and acknowledge (not driven by any target, so not examined), the
// target id with its parity bit, 2 idle cycles.
constexpr int TARGETSEL_ID_OFFSET = 14;
constexpr int TARGETSEL_PARITY_OFFSET = TARGETSEL_ID_OFFSET + 4;
constexpr uint8_t SWD_SEQUENCE_TARGETSEL[] = {
    ID_DAP_SWD_SEQUENCE, 5,
    0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F,
    0x08, 0x99,
    0x85,
    0x21, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00,
};

// DP registers as DAP_Transfer request bytes, and the set-up values.
constexpr uint8_t DP_ABORT = 0x00;
constexpr uint8_t DP_CTRL_STAT = 0x04;
constexpr uint8_t DP_SELECT = 0x08;
constexpr uint32_t ABORT_CLEAR_STICKY = 0x1E;  // STKCMPCLR | STKERRCLR | WDERRCLR | ORUNERRCLR
constexpr uint32_t SELECT_AP0_BANK0 = 0x00000000;
constexpr uint32_t CTRL_STAT_POWER_UP = 0x50000F00;  // CSYSPWRUPREQ | CDBGPWRUPREQ | MASKLANE 0xF

template <size_t N>
void send_sequence(const uint8_t (&sequence)[N], const char *failure_message) {
  static_assert(N <= SEQUENCE_BUF_SIZE);
  uint8_t buf[SEQUENCE_BUF_SIZE];
  memcpy(buf, sequence, N);
  dap_cmd_expect(buf, SEQUENCE_BUF_SIZE, static_cast<int>(N), DAP_OK, failure_message);
}

void send_targetsel(uint32_t target_id) {
  uint8_t buf[SEQUENCE_BUF_SIZE];
  memcpy(buf, SWD_SEQUENCE_TARGETSEL, sizeof(SWD_SEQUENCE_TARGETSEL));
  put_le32(buf + TARGETSEL_ID_OFFSET, target_id);
  buf[TARGETSEL_PARITY_OFFSET] = static_cast<uint8_t>(std::popcount(target_id) & 1);
  dap_cmd_expect(buf, SEQUENCE_BUF_SIZE, sizeof(SWD_SEQUENCE_TARGETSEL), DAP_OK, "SWD_SEQUENCE failed");
}

}  // namespace

void dap_reset_link() {
  if (dap_interface == DAP_INTERFACE_SWD) {
    if (dap_dp_version == 1) {
      send_sequence(SWJ_SEQUENCE_SWD_V1, "SWJ_SEQUENCE failed");
    } else if (dap_dp_version == 2) {
      send_sequence(SWJ_SEQUENCE_SWD_V2, "SWJ_SEQUENCE failed");
      send_targetsel(dap_target_id);
    } else {
      error_exit("internal: unknown dap_dp_version value (%d)", dap_dp_version);
    }
    dap_read_idcode();
  } else if (dap_interface == DAP_INTERFACE_JTAG) {
    send_sequence(SWJ_SEQUENCE_JTAG, "SWJ_SEQUENCE failed");
  } else {
    error_exit("no interface selected in dap_reset_link()");
  }

  dap_reg_write_req(DP_ABORT, ABORT_CLEAR_STICKY);
  dap_reg_write_req(DP_SELECT, SELECT_AP0_BANK0);
  dap_reg_write_req(DP_CTRL_STAT, CTRL_STAT_POWER_UP);
  dap_transfer();
}

uint32_t dap_read_idcode() {
  if (dap_interface == DAP_INTERFACE_SWD) {
    dap_read_idcode_req();
    dap_transfer();
    return dap_get_response(0);
  }
  if (dap_interface == DAP_INTERFACE_JTAG) {
    uint8_t buf[16] = {ID_DAP_JTAG_IDCODE, static_cast<uint8_t>(dap_jtag_index)};
    int n = dbg_dap_cmd(buf, sizeof(buf), 2);
    check(n >= 5 && buf[0] == DAP_OK, "JTAG_IDCODE failed");
    return get_le32(buf + 1);
  }
  return 0;
}
