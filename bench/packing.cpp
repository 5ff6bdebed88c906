#include "packing.h"

#include <vector>

namespace bench {

namespace {

// Limits of one DAP_Transfer: its count byte, and the request and answer each within a packet.
constexpr uint32_t MAX_TRANSFERS = 255;
// Request header (command, DAP index, count); answer header (count, response).
constexpr uint32_t REQUEST_HEADER = 3;
constexpr uint32_t ANSWER_HEADER = 2;
// A transfer request byte, with four data bytes for a write.
constexpr uint32_t TRANSFER_BYTE = 1;
constexpr uint32_t DATA_BYTES = 4;
constexpr uint32_t TAR_BLOCK = 1024;  // TAR is written afresh at every 1 KB boundary

struct access_t {
  uint32_t width;  // bytes: 1 or 4
  uint32_t addr;
};

// A byte head up to the first word boundary, the whole words, a byte tail.
std::vector<access_t> block_accesses(uint32_t addr, uint32_t size) {
  std::vector<access_t> out;
  uint32_t end = addr + size;
  uint32_t a = addr;
  while (a < end && a % 4 != 0) out.push_back({1, a++});
  while (end - a >= 4) {
    out.push_back({4, a});
    a += 4;
  }
  while (a < end) out.push_back({1, a++});
  return out;
}

struct packet_t {
  uint32_t request = REQUEST_HEADER;
  uint32_t answer = ANSWER_HEADER;
  uint32_t transfers = 0;
};

}  // namespace

packing_t pack_block(uint32_t addr, uint32_t size, bool write, int packet_size, uint32_t expected_tar) {
  packing_t result;
  result.next_tar = expected_tar;
  std::vector<access_t> accesses = block_accesses(addr, size);
  if (accesses.empty()) return result;

  const uint32_t limit = static_cast<uint32_t>(packet_size);
  packet_t packet;
  uint32_t csw_width = 0;  // none yet: every call writes CSW before its first access
  uint32_t tar = expected_tar;

  for (const access_t &a : accesses) {
    // Adds the access with the CSW and TAR writes it needs; false when it does not fit.
    auto add = [&](packet_t &p, uint32_t &width, uint32_t &expected) {
      packet_t q = p;
      if (a.width != width) {
        q.request += TRANSFER_BYTE + DATA_BYTES;
        q.transfers++;
      }
      if (a.addr != expected || a.addr % TAR_BLOCK == 0) {
        q.request += TRANSFER_BYTE + DATA_BYTES;
        q.transfers++;
      }
      q.request += TRANSFER_BYTE + (write ? DATA_BYTES : 0);
      q.answer += write ? 0 : DATA_BYTES;
      q.transfers++;
      if (q.request > limit || q.answer > limit || q.transfers > MAX_TRANSFERS) return false;
      p = q;
      width = a.width;
      expected = a.addr + a.width;
      return true;
    };
    if (!add(packet, csw_width, tar)) {
      // The access goes whole into the next packet; CSW carries over within the call.
      result.packets.push_back(packet.transfers);
      packet = packet_t{};
      add(packet, csw_width, tar);
    }
  }
  result.packets.push_back(packet.transfers);
  result.next_tar = tar;
  return result;
}

}  // namespace bench
