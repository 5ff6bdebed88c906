// The transfer queue against the bench: the exact transfers it packs, the CSW and TAR caches,
// byte lanes, the packing limits at every packet size, and each way a DAP_Transfer can fail.
#include <optional>
#include <string>

#include "bench_fixture.h"

namespace {

// The tests start from open_chip, so the first access of each meets a known TAR and an empty
// transcript.
class DapTransfer : public bench_test {
 protected:
  // A probe with the plain chip, connected, its link up, and TAR known to hold prime + 4.
  sim::probe &open_chip(int packet_size = 64, bool bulk = false, uint32_t prime = RAM_BASE + 0xF00) {
    // The flag is given twice: once to equip the probe with a bulk interface, once to open it over
    // that interface.
    sim::probe &p = open_probe(config(packet_size, bulk), bulk);
    attach_ram_chip(p);
    dap_connect(1);
    dap_reset_link();
    // The value read is of no interest; the access moves TAR on by one word. With the default the
    // next expected address is RAM_BASE + 0xF04, away from the addresses the tests use, so their
    // first access has to write TAR.
    dap_read_word(prime);
    p.transcript.clear();
    return p;
  }
};

TEST_F(DapTransfer, EmptyQueueSendsNothing) {
  sim::probe &p = open_chip();
  // An empty queue is accepted and leaves no results, so even index 0 is out of range afterwards.
  dap_transfer();
  EXPECT_TRUE(p.transcript.empty());
  EXPECT_DEATH(dap_get_response(0), "index < dap_response_count");
}

TEST_F(DapTransfer, ResultsFollowQueueOrder) {
  sim::probe &p = open_chip();
  dap_write_word_req(RAM_BASE + 0x10, 0x11111111);
  dap_write_word_req(RAM_BASE + 0x14, 0x22222222);
  dap_write_word_req(RAM_BASE + 0x18, 0x33333333);
  dap_read_word_req(RAM_BASE + 0x14);
  dap_read_word_req(RAM_BASE + 0x10);
  dap_write_word_req(RAM_BASE + 0x1C, 0x44444444);
  dap_transfer();
  // Writes take a result slot too and give back their data, so indexes match the order of
  // queueing. The reads in slots 3 and 4 already see the writes queued before them: 0x14 gives
  // 0x22222222 and 0x10 gives 0x11111111.
  const uint32_t expected[] = {0x11111111, 0x22222222, 0x33333333, 0x22222222, 0x11111111, 0x44444444};
  for (int i = 0; i < 6; i++) EXPECT_EQ(dap_get_response(i), expected[i]) << i;
  EXPECT_DEATH(dap_get_response(6), "index < dap_response_count");
  // All six requests and their CSW and TAR writes travel in one packet.
  EXPECT_EQ(requests_of(p, 0x05).size(), 1u);
  EXPECT_EQ(dap_read_word(RAM_BASE + 0x1C), 0x44444444u);
}

// The transfers are pairs of request byte and data word in wire order, with 0 as the data of a
// read.
struct exact_case {
  const char *name;
  std::function<uint32_t()> call;  // returns the result of interest
  std::vector<transfer_t> transfers;
  uint32_t result;
};

// Each case starts with TAR expected at RAM_BASE + 0xF04 and RAM holding a known pattern.
TEST_F(DapTransfer, TransfersAreExactAndCachesApply) {
    // In the pattern each byte holds the low byte of its offset, so the word at 0x208 is
    // 0x0B0A0908 and the one at 0x400 starts over at 0x03020100. The last digit of CSW follows the
    // access size, 0 for a byte, 1 for a half-word and 2 for a word; the digit before it is 1 with
    // address increment and 0 without.
    const exact_case cases[] = {
      {"byte read at 0x103 takes lane 3", [] { return dap_read_byte(RAM_BASE + 0x103); },
       {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x103}, {AP_R_DRW, 0}}, 0x03},
      {"half read at 0x102 takes lanes 2-3", [] { return dap_read_half(RAM_BASE + 0x102); },
       {{AP_W_CSW, 0xA3000011}, {AP_W_TAR, RAM_BASE + 0x102}, {AP_R_DRW, 0}}, 0x0302},
      {"half write at 0x102 goes on lanes 2-3",
       [] { dap_write_half_req(RAM_BASE + 0x102, 0x1234); dap_transfer(); return dap_get_response(0); },
       {{AP_W_CSW, 0xA3000011}, {AP_W_TAR, RAM_BASE + 0x102}, {AP_W_DRW, 0x12340000}}, 0x1234},
      {"byte write keeps the low byte", [] { dap_write_byte(RAM_BASE + 0x101, 0x1FF); return dap_read_word(RAM_BASE + 0x100); },
       {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x101}, {AP_W_DRW, 0x0000FF00},
        {AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x100}, {AP_R_DRW, 0}}, 0x0302FF00},
      {"queued byte write carries all of its data, the access only its lane",
       [] { dap_write_byte_req(RAM_BASE + 0x101, 0x1FF); dap_transfer(); uint32_t r = dap_get_response(0);
            // The word is read back only if the queued result kept all of 0x1FF; otherwise the
            // wrong result itself is returned and fails the comparison. Shifted to lane 1 the data
            // is 0x0001FF00, yet only the byte 0xFF lands in RAM, giving 0x0302FF00.
            return r == 0x1FF ? dap_read_word(RAM_BASE + 0x100) : r; },
       {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x101}, {AP_W_DRW, 0x0001FF00},
        {AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x100}, {AP_R_DRW, 0}}, 0x0302FF00},
      {"TAR again at the 1 KB boundary only",
       [] { dap_read_word_req(RAM_BASE + 0x3F8); dap_read_word_req(RAM_BASE + 0x3FC); dap_read_word_req(RAM_BASE + 0x400);
            // The increment of TAR is only guaranteed within a 1 KB block. 0x3F8 and 0x3FC share
            // one, so the second read follows without a TAR write, while 0x400 begins the next
            // block and needs its own.
            dap_transfer(); return dap_get_response(2); },
       {{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x3F8}, {AP_R_DRW, 0}, {AP_R_DRW, 0},
        {AP_W_TAR, RAM_BASE + 0x400}, {AP_R_DRW, 0}}, 0x03020100},
      {"a new call writes CSW again, TAR where the address moved",
       [] { dap_read_word(RAM_BASE + 0x200); return dap_read_word(RAM_BASE + 0x200); },
       {{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x200}, {AP_R_DRW, 0},
        {AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x200}, {AP_R_DRW, 0}}, 0x03020100},
      {"continuing at the expected address needs no TAR",
       [] { dap_read_word(RAM_BASE + 0x204); return dap_read_word(RAM_BASE + 0x208); },
       {{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x204}, {AP_R_DRW, 0},
        {AP_W_CSW, 0xA3000012}, {AP_R_DRW, 0}}, 0x0B0A0908},
      {"readback: no increment, and TAR stays at its address",
       [] { dap_write_word_req(RAM_BASE + 0x300, 0xCAFEF00D); dap_readback_req(); dap_transfer();
            // The result is saved before the second read, whose own transfer starts again at slot
            // 0. That read needs CSW, to turn the increment back on, but no TAR, since the
            // readback left it at 0x300.
            uint32_t r = dap_get_response(0); dap_read_word(RAM_BASE + 0x300); return r; },
       {{AP_W_CSW, 0xA3000002}, {AP_W_TAR, RAM_BASE + 0x300}, {AP_W_DRW, 0xCAFEF00D}, {AP_R_DRW, 0},
        {AP_W_CSW, 0xA3000012}, {AP_R_DRW, 0}}, 0xCAFEF00D},
      {"register requests leave the caches alone",
       [] { dap_read_word_req(RAM_BASE + 0x10); dap_read_idcode_req(); dap_read_word_req(RAM_BASE + 0x14); dap_transfer();
            // Slot 1 is the register read queued between the two memory reads. The second memory
            // read still follows without a CSW or TAR write.
            return dap_get_response(1); },
       {{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x10}, {AP_R_DRW, 0}, {0x02, 0}, {AP_R_DRW, 0}}, RAM_DPIDR},
  };
  for (const exact_case &c : cases) {
    // A new chip for every case puts TAR back at its expected start, whatever the case before did.
    sim::probe &p = open_chip();
    fill_ram_pattern();
    // Cleared once more so that nothing done while filling the RAM can enter the comparison.
    p.transcript.clear();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(transfers_of(p), c.transfers) << c.name;
  }
}

TEST_F(DapTransfer, ClearPowerUpSendsTheQueueWithIt) {
  sim::probe &p = open_chip();
  dap_write_word_req(RAM_BASE, 0x5555AAAA);
  // There is no dap_transfer call here: this request sends the queue itself, and its register
  // write goes last, in the same packet as the memory write before it.
  dap_clear_pwrup_req();
  EXPECT_EQ(transfers_of(p), (std::vector<transfer_t>{
                                 {AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE}, {AP_W_DRW, 0x5555AAAA}, {0x04, 0}}));
  EXPECT_EQ(requests_of(p, 0x05).size(), 1u);
}

// The counts include the CSW and TAR writes. The first packet therefore starts with 2, and the sum
// over the packets exceeds the number of words.
struct packing_case {
  int packet_size;
  bool write;
  uint32_t offset;
  int words;
  std::vector<int> transfers;  // per packet
};

// Each packet carries as many whole requests as fit in the packet, 255 transfers and the answer.
TEST_F(DapTransfer, PacketsAreFilledToTheirLimits) {
  // A read costs one byte of request and four of answer, so the answer limits it; a write costs
  // five bytes of request. Offset 0x410 keeps the 512-byte cases inside one 1 KB block: 200 words
  // end at 0x730 and 250 at 0x7F8. In the 508-word case the first packet takes 253 words and the
  // next three reach 256 words, which is 0x400; after the TAR write 251 more fill that packet,
  // leaving one.
  const packing_case cases[] = {
      {64, false, 0x100, 40, {2 + 15, 15, 10}},           // answer: 2 + 4 * 15 = 62
      {64, true, 0x100, 30, {2 + 10, 12, 8}},             // 3 + CSW + TAR + 10 * 5 = 63; 3 + 12 * 5 = 63
      {512, false, 0x410, 200, {2 + 127, 73}},            // answer: 2 + 4 * 127 = 510
      {512, true, 0x410, 250, {2 + 99, 101, 50}},         // 3 + 10 + 99 * 5 = 508; 3 + 101 * 5 = 508
      {1024, false, 0x000, 508, {2 + 253, 3 + 1 + 251, 1}},  // 255 transfers, a TAR at 0x400 in the second
      {1024, true, 0x000, 210, {2 + 202, 8}},             // 3 + 10 + 202 * 5 = 1023
  };
  for (const packing_case &c : cases) {
    sim::probe &p = open_chip(c.packet_size);
    for (int i = 0; i < c.words; i++) {
      uint32_t a = RAM_BASE + c.offset + 4 * static_cast<uint32_t>(i);
      // Each word is written with its own address as data, so a word that is lost, repeated or
      // misplaced shows up in the check below.
      if (c.write) dap_write_word_req(a, a); else dap_read_word_req(a);
    }
    dap_transfer();
    std::vector<bytes_t> packets = requests_of(p, 0x05);
    ASSERT_EQ(packets.size(), c.transfers.size()) << c.packet_size << (c.write ? " write" : " read");
    for (size_t i = 0; i < packets.size(); i++) {
      // The third byte of a request is its number of transfers.
      EXPECT_EQ(packets[i][2], c.transfers[i]) << c.packet_size << " packet " << i;
      EXPECT_LE(packets[i].size(), static_cast<size_t>(c.packet_size));
    }
    for (int i = 0; i < c.words; i++) {
      uint32_t a = RAM_BASE + c.offset + 4 * static_cast<uint32_t>(i);
      // Result indexes run on across packets, so a read is found by its place in the queue,
      // whichever packet carried it.
      if (c.write) ASSERT_EQ(ram_word(a), a) << i; else ASSERT_EQ(dap_get_response(i), ram_word(a)) << i;
    }
  }
}

TEST_F(DapTransfer, ReadbackNeedsAQueuedWrite) {
  open_chip();
  EXPECT_DEATH(dap_readback_req(), "dap_request_count > 0");
  // A read at the end of the queue does not qualify either; the assertion looks at the last
  // request alone.
  dap_read_word_req(RAM_BASE);
  EXPECT_DEATH(dap_readback_req(), "dap_request\\[dap_request_count-1\\].type == TRANSFER_TYPE_WRITE");
  // The failed readbacks ran in child processes, so the read is still queued here. Sending it
  // leaves the queue empty for the next test.
  dap_transfer();
}

TEST_F(DapTransfer, QueueLimitIsAnAssertion) {
  open_chip();
  EXPECT_DEATH(
      {
        for (int i = 0; i <= TRANSFER_SIZE; i++) dap_read_word_req(RAM_BASE);
      },
      "dap_request_count < TRANSFER_SIZE");
}

// The answer starts with the command echo, followed by the count, the status and the data of the
// reads.
struct answer_case {
  const char *name;
  bytes_t answer;
  const char *message;
};

// Scripted answers to a packet of CSW, TAR, two DRW reads and a DRW write (5 transfers).
TEST_F(DapTransfer, EveryAnswerByteIsChecked) {
  // A complete answer is 3 + 2 * 4 = 11 bytes, as only the two reads return data. Nine bytes are
  // an error even with a good count and status. A count or status that is absent is reported as 0.
  const answer_case cases[] = {
      {"stopped at a WAIT", {0x05, 3, 2}, "count = 3/5, status = 2"},
      {"all done but FAULT", {0x05, 5, 4, 1, 2, 3, 4, 5, 6, 7, 8}, "count = 5/5, status = 4"},
      {"more than sent", {0x05, 6, 1, 1, 2, 3, 4, 5, 6, 7, 8}, "count = 6/5, status = 1"},
      {"second read word missing", {0x05, 5, 1, 1, 2, 3, 4, 5, 6}, "count = 5/5, status = 1"},
      {"no acknowledge byte", {0x05, 5}, "count = 5/5, status = 0"},
      {"nothing after the echo", {0x05}, "count = 0/5, status = 0"},
  };
  for (const answer_case &c : cases) {
    // The short answers need bulk, which does not pad them to a full report.
    sim::probe &p = open_chip(64, true);
    bytes_t answer = c.answer;
    p.intercept = [answer](const bytes_t &) -> std::optional<bytes_t> { return answer; };
    dap_read_word_req(RAM_BASE + 0x40);
    dap_read_word_req(RAM_BASE + 0x44);
    dap_write_word_req(RAM_BASE + 0x48, 0);
    EXPECT_EXIT(dap_transfer(), ::testing::ExitedWithCode(1),
                std::string("^Error: invalid response during transfer \\(") + c.message + "\\)\n$")
        << c.name;
    p.intercept = nullptr;
    dap_transfer();  // the parent's queue still holds the requests: let the chip answer them
  }
}

struct fault_case {
  const char *name;
  std::function<void(sim::probe &)> inject;
  const char *message;
};

// Faults of the wire and of the probe, on a single read: CSW, TAR and a DRW read.
TEST_F(DapTransfer, InjectedFaultsEndTheRun) {
  // A count of 0 means that already the CSW write failed. Three WAITs exceed two retries, because
  // the first attempt uses up one of them. A wrong echo is caught by the exchange below the
  // transfer code, so its message has another form.
  const fault_case cases[] = {
      {"WAIT beyond the retries", [](sim::probe &p) { p.faults.wait = 3; },
       "invalid response during transfer \\(count = 0/3, status = 2\\)"},
      {"FAULT", [](sim::probe &p) { p.faults.fault = 1; },
       "invalid response during transfer \\(count = 0/3, status = 4\\)"},
      {"no acknowledge", [](sim::probe &p) { p.faults.no_ack = 1; },
       "invalid response during transfer \\(count = 0/3, status = 7\\)"},
      {"answer cut after the echo", [](sim::probe &p) { p.faults.short_answer = 1; },
       "invalid response during transfer \\(count = 0/3, status = 0\\)"},
      {"wrong echo", [](sim::probe &p) { p.faults.wrong_echo = 1; },
       "invalid response received: request = 0x05, response = 0x45"},
  };
  for (const fault_case &c : cases) {
    sim::probe &p = open_chip(64, true);
    // Configured before the fault is injected: this is an exchange of its own and would otherwise
    // meet a fault meant for the read.
    dap_transfer_configure(0, 2, 0);
    c.inject(p);
    EXPECT_EXIT(dap_read_word(RAM_BASE + 0x20), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message + "\n$")
        << c.name;
  }
}

TEST_F(DapTransfer, WaitWithinTheRetriesIsAbsorbedByTheProbe) {
  sim::probe &p = open_chip();
  fill_ram_pattern();
  dap_transfer_configure(0, 2, 0);
  // The first attempt and the first retry meet a WAIT and the second retry gets through, so the
  // caller sees only the data.
  p.faults.wait = 2;
  EXPECT_EQ(dap_read_word(RAM_BASE + 0x20), 0x23222120u);
}

}  // namespace
