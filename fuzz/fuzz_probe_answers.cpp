// The engine on a probe that answers with whatever the input says: DAP_Info, DAP_Transfer,
// DAP_JTAG_Sequence, DAP_JTAG_IDCODE and every other command the operations send. Each
// operation either ends the run with its error or comes back having accepted only answers
// that are valid for their requests.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "dap/dap.h"
#include "dbg/dbg.h"
#include "fuzz_harness.h"
#include "fuzz_platform.h"

namespace {

// CMSIS-DAP command IDs and the answers the engine must insist on.
constexpr uint8_t ID_INFO = 0x00, ID_CONNECT = 0x02, ID_TRANSFER = 0x05, ID_JTAG_SEQUENCE = 0x14,
                  ID_JTAG_IDCODE = 0x16;
constexpr uint8_t TRANSFER_OK = 1;
constexpr int MAX_OPERATIONS = 24;
constexpr int MAX_BLOCK = 3000;

// The answer bytes after the echo that a valid answer to the request has at least, and the
// checks of its status bytes; false when the answer is not valid.
// A value-match read carries its value and answers no data; an answer that stopped at one with
// the mismatch bit is valid when everything before it ran.
bool valid_transfer(const std::vector<uint8_t> &req, const std::vector<uint8_t> &ans) {
  if (req.size() < 3) return false;
  size_t count = req[2], reads = 0, pos = 3;
  for (size_t i = 0; i < count; i++) {
    if (pos >= req.size()) return false;
    uint8_t r = req[pos++];
    bool match = (r & 0x12) == 0x12;
    if (match && ans.size() >= 3 && ans[1] == i && ans[2] == (TRANSFER_OK | 0x10)) return ans.size() >= 3 + 4 * reads;
    if ((r & 0x02) && !match)
      reads++;
    else
      pos += 4;
  }
  return ans.size() >= 3 + 4 * reads && ans[1] == count && ans[2] == TRANSFER_OK;
}

bool valid_jtag_sequence(const std::vector<uint8_t> &req, const std::vector<uint8_t> &ans) {
  if (req.size() < 2) return false;
  size_t tdo_bytes = 0, pos = 2;
  for (size_t i = 0; i < req[1]; i++) {
    if (pos >= req.size()) return false;
    uint8_t info = req[pos++];
    size_t cycles = (info & 0x3F) ? (info & 0x3F) : 64;
    pos += (cycles + 7) / 8;
    if (info & 0x80) tdo_bytes += (cycles + 7) / 8;
  }
  return ans.size() >= 2 + tdo_bytes && ans[1] == 0;
}

bool valid_answer(const fuzz_exchange_t &e) {
  const std::vector<uint8_t> &req = e.request;
  const std::vector<uint8_t> &ans = e.answer;
  if (ans.empty() || ans[0] != req[0]) return false;
  switch (req[0]) {
    case ID_INFO: return true;  // taken as far as it goes, never a failure
    case ID_TRANSFER: return valid_transfer(req, ans);
    case ID_JTAG_SEQUENCE: return valid_jtag_sequence(req, ans);
    case ID_JTAG_IDCODE: return ans.size() >= 6 && ans[1] == 0;
    case ID_CONNECT: return ans.size() >= 2 && req.size() >= 2 && ans[1] == req[1];
    case 0x03:  // DAP_Disconnect and DAP_SWJ_Pins: the engine takes any answer
    case 0x10: return true;
    default: return ans.size() >= 2 && ans[1] == 0;
  }
}

// The next answer from the input: a mode, then the bytes. Modes 0 to 5 put the echo of the
// command in front the way a probe does, mode 6 sends the bytes as they are, mode 7 (or the end
// of the input) makes the read fail.
std::optional<std::vector<uint8_t>> next_answer(FuzzedDataProvider &in, const std::vector<uint8_t> &request,
                                                int packet_size) {
  if (in.remaining_bytes() == 0) return std::nullopt;
  int mode = in.ConsumeIntegralInRange(0, 7);
  if (mode == 7) return std::nullopt;
  std::vector<uint8_t> answer;
  if (mode != 6) answer.push_back(request[0]);
  std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(packet_size)));
  answer.insert(answer.end(), body.begin(), body.end());
  return answer;
}

void run_operation(FuzzedDataProvider &in) {
  static uint8_t buf[MAX_BLOCK + 4];
  uint32_t addr = in.ConsumeIntegral<uint32_t>();
  switch (in.ConsumeIntegralInRange(0, 14)) {
    case 0: {
      constexpr int ids[] = {DAP_INFO_VENDOR, DAP_INFO_PRODUCT, DAP_INFO_SER_NUM, DAP_INFO_FW_VER,
                             DAP_INFO_CAPABILITIES};
      int size = in.ConsumeIntegralInRange(1, 256);
      int n = dap_info(in.PickValueInArray(ids), buf, size);
      // The length byte's count of bytes, as far as the answer holds them and the buffer takes them.
      FUZZ_EXPECT(g_fuzz.log.size() == 1);
      const std::vector<uint8_t> &ans = g_fuzz.log[0].answer;
      int delivered = ans.size() >= 2 ? static_cast<int>(ans.size()) - 2 : 0;
      int length = ans.size() >= 2 ? ans[1] : 0;
      FUZZ_EXPECT(n == std::min({length, delivered, size}));
      FUZZ_EXPECT(n == 0 || memcmp(buf, ans.data() + 2, static_cast<size_t>(n)) == 0);
      break;
    }
    case 1: dap_connect(in.ConsumeBool() ? DAP_INTERFACE_SWD : DAP_INTERFACE_JTAG); break;
    case 2:
      dap_set_dp_version(in.ConsumeBool() ? 1 : 2);
      if (dap_interface != DAP_INTERFACE_NONE) dap_reset_link();
      break;
    case 3: {
      uint32_t value = dap_read_word(addr);
      // One packet of CSW, TAR and the read: the word is the answer's first.
      FUZZ_EXPECT(g_fuzz.log.size() == 1 && g_fuzz.log[0].answer.size() >= 7);
      const uint8_t *w = g_fuzz.log[0].answer.data() + 3;
      FUZZ_EXPECT(value == (w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24));
      break;
    }
    case 4: dap_write_half(addr, in.ConsumeIntegral<uint32_t>()); break;
    case 5: dap_read_block(addr, buf, in.ConsumeIntegralInRange(0, MAX_BLOCK)); break;
    case 6: dap_write_block(addr, buf, in.ConsumeIntegralInRange(0, MAX_BLOCK)); break;
    case 7:
      dap_write_word_req(addr, 0x12345678);
      dap_readback_req();
      dap_read_byte_req(addr + 1);
      dap_transfer();
      break;
    case 8: {
      uint32_t ids[8];
      int max = in.ConsumeIntegralInRange(0, 8);
      int n = dap_jtag_scan_chain(ids, max);
      FUZZ_EXPECT(n >= 0 && n <= max);
      break;
    }
    case 9: dap_jtag_read_dr(buf, in.ConsumeIntegralInRange(1, 600)); break;
    case 10:
      dap_jtag_write_ir(addr, in.ConsumeIntegralInRange(1, 32));
      dap_jtag_idle(in.ConsumeIntegralInRange(0, 2000));
      dap_jtag_flush();
      break;
    case 11:
      if (dap_interface != DAP_INTERFACE_NONE) dap_read_idcode();
      break;
    case 12:
      dap_transfer_configure(0, 0x8000, 128);
      dap_swj_clock(addr);
      dap_led(0, 1);
      break;
    case 14: {
      // A value-match wait between queued work: what comes back is the matched bits.
      uint32_t mask = in.ConsumeIntegral<uint32_t>();
      dap_write_word_req(addr, 1);
      dap_read_word_match_req(addr + 4, mask, mask & 0x5A5A5A5A, in.ConsumeIntegralInRange(0, 50), "fuzz wait");
      dap_read_word_req(addr + 8);
      dap_transfer();
      FUZZ_EXPECT(dap_get_response(1) == (mask & 0x5A5A5A5A));
      break;
    }
    case 13: {
      const int ir_lengths[] = {8, 4, 5};
      dap_jtag_configure(in.ConsumeIntegralInRange(0, 3), ir_lengths);
      dap_reset_target_hw(1);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr int sizes[] = {64, 512, 1024};
  int packet_size = in.PickValueInArray(sizes);
  bool bulk = in.ConsumeBool();
  // Packets in flight: the answers of a block come back after several of its packets went out.
  constexpr int counts[] = {1, 2, 4};
  dap_packet_count = in.PickValueInArray(counts);

  debugger_t row{};
  row.product = const_cast<char *>("Fuzz CMSIS-DAP");
  row.versions = DBG_CMSIS_DAP_V1 | DBG_CMSIS_DAP_V2;
  row.hid_path = const_cast<char *>("fuzz:hid");
  row.hid_report_size = packet_size;
  row.bulk_path = const_cast<char *>("fuzz:usb");
  row.bulk_packet_size = packet_size;
  row.bulk_ep_out = 0x01;
  row.bulk_ep_in = 0x81;

  g_fuzz.report_size = packet_size;
  g_fuzz.answer = [&](const std::vector<uint8_t> &request) { return next_answer(in, request, packet_size); };

  fuzz_run([&] {
    dbg_open(&row, bulk ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1);
    for (int i = 0; i < MAX_OPERATIONS && in.remaining_bytes() > 0; i++) {
      g_fuzz.log.clear();
      run_operation(in);
      // The operation came back: every answer it took must have been a valid one.
      for (const fuzz_exchange_t &e : g_fuzz.log) FUZZ_EXPECT(valid_answer(e));
    }
  });
  fuzz_reset_state();
  return 0;
}
