// The number of DAP_Transfer packets a block read or write takes, worked out from the transfer
// queue's packing rules alone (not by running the engine), so that the benchmark can hold the
// engine to them: a change that wastes an exchange shows up as a mismatch, not only as a slower
// figure.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct packing_t {
  // The transfers (CSW and TAR writes and DRW accesses) of each DAP_Transfer command, in order.
  std::vector<uint32_t> packets;
  uint32_t next_tar = 0;  // the address the engine expects TAR to hold afterwards
};

// A block of size bytes at addr, read or written in one call, with packets of packet_size
// bytes; expected_tar is where TAR points before the call.
packing_t pack_block(uint32_t addr, uint32_t size, bool write, int packet_size, uint32_t expected_tar);

}  // namespace bench
