// Packets in flight: the engine's packets and results whatever the probe's packet count, an
// answer that fails while later packets are out, answers a dead run left in the probe, and how
// the probe's packet count is read.
#include <cstdlib>

#include "bench_fixture.h"
#include "bench_stats.h"
#include "sim_time.h"

namespace {

struct transport_t {
  const char *name;
  int packet_size;
  bool bulk;
};

constexpr transport_t HID_64 = {"hid 64", 64, false};
constexpr transport_t BULK_64 = {"bulk 64", 64, true};
constexpr transport_t BULK_1024 = {"bulk 1024", 1024, true};

class DapInFlight : public bench_test {
 protected:
  // A fresh probe that buffers count packets, opened, with the engine told its count.
  sim::probe &open_counted(const transport_t &t, int count) {
    sim::probe_config c = config(t.packet_size, t.bulk);
    c.packet_count = count;
    sim::probe &p = open_probe(c, t.bulk);
    dap_read_packet_count();
    EXPECT_EQ(dap_packet_count, count);
    return p;
  }

  // The same with the plain chip's RAM (byte i holding i & 0xFF) on an SWD link, TAR expected
  // at a known address and the transcript cleared.
  sim::probe &open_swd(const transport_t &t, int count) {
    sim::probe &p = open_counted(t, count);
    attach_ram_chip(p);
    fill_ram_pattern();
    dap_connect(DAP_INTERFACE_SWD);
    dap_reset_link();
    dap_read_word(RAM_BASE + 0xF00);
    p.transcript.clear();
    p.most_outstanding = 0;
    return p;
  }

  sim::probe &open_jtag(const transport_t &t, int count) {
    sim::probe &p = open_counted(t, count);
    p.chain().add(std::make_unique<sim::jtag_device>(8, 0x012BA043));
    dap_connect(DAP_INTERFACE_JTAG);
    p.transcript.clear();
    p.most_outstanding = 0;
    return p;
  }

  bytes_t ram_bytes(uint32_t addr, size_t size) const {
    bytes_t out;
    for (size_t i = 0; i < size; i++) out.push_back(ram_byte(addr + static_cast<uint32_t>(i)));
    return out;
  }

  void TearDown() override {
    dap_packet_count = 1;
    bench_test::TearDown();
  }
};

// What one piece of queued work sends and what it leaves: the data read, or the memory written.
struct workload_t {
  const char *name;
  bool jtag;
  std::function<bytes_t()> run;
};

TEST_F(DapInFlight, PacketsAndResultsAreTheSameWhateverTheCount) {
  const workload_t workloads[] = {
      {"block read across 1 KB boundaries", false,
       [] {
         bytes_t buf(2100);
         dap_read_block(RAM_BASE + 0x3F3, buf.data(), static_cast<int>(buf.size()));
         return buf;
       }},
      {"block write across 1 KB boundaries", false,
       [this] {
         bytes_t data(2600);
         for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
         dap_write_block(RAM_BASE + 0x7FE, data.data(), static_cast<int>(data.size()));
         return ram_bytes(RAM_BASE + 0x7F0, data.size() + 32);
       }},
      {"a long write queue ending in reads", false,
       [this] {
         for (uint32_t i = 0; i < 300; i++) dap_write_word_req(RAM_BASE + 0x2000 + 4 * i, i * 0x01010101u);
         dap_read_word_req(RAM_BASE + 0x2000 + 4 * 150);
         dap_read_half_req(RAM_BASE + 0x2002);
         dap_transfer();
         bytes_t out = ram_bytes(RAM_BASE + 0x2000, 1200);
         for (int i = 0; i < 302; i++) {
           uint32_t v = dap_get_response(i);
           out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
         }
         return out;
       }},
      {"JTAG rows", true,
       [] {
         dap_jtag_reset();
         for (int row = 0; row < 6; row++) {
           uint8_t bits[16];
           for (int i = 0; i < 16; i++) bits[i] = static_cast<uint8_t>(row * 37 + i * 11);
           dap_jtag_write_ir(0x67, 8);
           dap_jtag_write_dr(bits, 128);
           dap_jtag_idle(200);
         }
         // A long capture: the data register's bits, then the TDI pattern shifted through it.
         dap_jtag_clk(0, 1);
         dap_jtag_clk(0, 0);
         dap_jtag_clk(0, 0);
         for (int i = 0; i < 300; i++) dap_jtag_clk_read(i % 3 == 0, i == 299);
         dap_jtag_clk(0, 1);
         dap_jtag_clk(0, 0);
         bytes_t captured(300 / 8 + 1);
         dap_jtag_read(0, captured.data(), 300);
         return captured;
       }},
  };
  for (const transport_t &t : {HID_64, BULK_64, BULK_1024}) {
    for (const workload_t &w : workloads) {
      SCOPED_TRACE(std::string(t.name) + ": " + w.name);
      std::vector<bytes_t> packets_of_one;
      bytes_t result_of_one;
      uint64_t time_of_one = 0;
      for (int count : {1, 2, 4}) {
        SCOPED_TRACE(count);
        sim::probe &p = w.jtag ? open_jtag(t, count) : open_swd(t, count);
        uint64_t start = sim::now_us();
        bytes_t result = w.run();
        uint64_t time = sim::now_us() - start;
        std::vector<bytes_t> packets = requests_of(p);
        EXPECT_EQ(p.most_outstanding, std::min(static_cast<size_t>(count), packets.size()));
        if (count == 1) {
          packets_of_one = packets;
          result_of_one = result;
          time_of_one = time;
          continue;
        }
        EXPECT_EQ(packets, packets_of_one);
        EXPECT_EQ(result, result_of_one);
        if (packets.size() > 1) {
          EXPECT_LT(time, time_of_one);  // the round trips overlapped
        }
      }
    }
  }
}

// The run that failed, as the atexit handler below looks at it.
sim::probe *g_failed_probe = nullptr;
uint8_t g_failed_command = 0x05;

// After the run has ended on its error: what the probe still holds, then the start of the next
// run on the same probe, whose commands must get their own answers. (The engine's queue still
// holds the failed run's requests, which a new process would not, so the next run stays with
// the probe commands.)
void after_failed_run() {
  sim::probe &p = *g_failed_probe;
  printf("answers left %zu, most outstanding %zu, packets %zu\n", p.answers.size(), p.most_outstanding,
         requests_of(p, g_failed_command).size());
  dbg_close();
  debugger_t rows[4] = {};
  dbg_enumerate(rows, 4);
  dbg_open(&rows[0], DBG_CMSIS_DAP_V2);
  dap_read_packet_count();
  uint8_t firmware[32];
  dap_info(DAP_INFO_FW_VER, firmware, sizeof(firmware));
  dap_connect(DAP_INTERFACE_SWD);
  dap_swj_clock(16000000);
  printf("next run: firmware %s, %d packets\n", reinterpret_cast<const char *>(firmware), dap_packet_count);
  fflush(stdout);
}

// A 1 KB block write over 64-byte bulk packets (ten words in the first packet, twelve in each
// after it), struck by a fault in its fourth packet while later packets are already out.
TEST_F(DapInFlight, AFailedAnswerEndsTheRunOnceTheLaterAnswersAreDrained) {
  struct fault_case {
    const char *name;
    sim::probe_faults faults;
    const char *error;
  };
  auto faults = [](auto set) {
    sim::probe_faults f;
    set(f);
    return f;
  };
  const fault_case cases[] = {
      {"WAIT beyond the retries", faults([](sim::probe_faults &f) { f.stall = 1; }),
       "Error: invalid response during transfer (count = 7/12, status = 2)\n"},
      {"FAULT", faults([](sim::probe_faults &f) { f.fault = 1; }),
       "Error: invalid response during transfer (count = 7/12, status = 4)\n"},
      {"no acknowledge", faults([](sim::probe_faults &f) { f.no_ack = 1; }),
       "Error: invalid response during transfer (count = 7/12, status = 7)\n"},
      {"wrong echo", faults([](sim::probe_faults &f) { f.wrong_echo = 1; }),
       "Error: invalid response received: request = 0x05, response = 0x45\n"},
  };
  for (const fault_case &c : cases) {
    for (int count : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", count " + std::to_string(count));
      sim::probe &p = open_swd(BULK_64, count);
      // Word 40 lies in the fourth packet; the fault strikes the transfer after it.
      sim::fault_trigger trigger;
      trigger.kind = sim::fault_trigger::at_address;
      trigger.addr = RAM_BASE + 0x1000 + 4 * 40;
      trigger.faults = c.faults;
      p.triggers.push_back(trigger);
      std::string out = child_transcript(
          [&] {
            g_failed_probe = &p;
            g_failed_command = 0x05;
            atexit(after_failed_run);
            bytes_t data(1024, 0x5A);
            dap_write_block(RAM_BASE + 0x1000, data.data(), static_cast<int>(data.size()));
            printf("no error\n");
          },
          1);
      // Four packets before the fault; with four in flight, three more went out after it.
      std::string sent = count == 1 ? "answers left 0, most outstanding 1, packets 4\n"
                                    : "answers left 0, most outstanding 4, packets 7\n";
      EXPECT_EQ(out, c.error + sent + "next run: firmware 2.1.0, " + std::to_string(count) + " packets\n");
    }
  }
}

// A probe pulled out while a block write goes on. When it goes while a packet runs, that
// packet's answer is lost, and the run ends on the read that waited for it, whatever the count.
// When it goes just before the seventh packet is written, that write fails: with nothing in
// flight that is the first failure; with four in flight the answers of the three packets before
// it come first, and the first of them that cannot be read ends the run.
TEST_F(DapInFlight, AProbeGoneMidBlockEndsOnTheFirstFailureInOrder) {
  struct gone_case {
    const char *name;
    bool at_write;
    const char *error_of_one, *error_of_four;
  };
  const gone_case cases[] = {
      {"while the fourth packet runs", false, "Error: WinUsb_ReadPipe() failed\n",
       "Error: WinUsb_ReadPipe() failed\n"},
      {"before the seventh packet", true, "Error: WinUsb_WritePipe() failed\n", "Error: WinUsb_ReadPipe() failed\n"},
  };
  for (const gone_case &c : cases) {
    for (int count : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", count " + std::to_string(count));
      sim::probe &p = open_swd(BULK_64, count);
      sim::fault_trigger trigger;
      if (c.at_write) {
        trigger.kind = sim::fault_trigger::after_exchanges;
        trigger.count = sim::stats().usb_exchanges + 6;
      } else {
        trigger.kind = sim::fault_trigger::at_address;
        trigger.addr = RAM_BASE + 0x1000 + 4 * 40;
      }
      trigger.faults.unplugged = true;
      p.triggers.push_back(trigger);
      std::string out = child_transcript(
          [&] {
            bytes_t data(1024, 0x5A);
            dap_write_block(RAM_BASE + 0x1000, data.data(), static_cast<int>(data.size()));
          },
          1);
      EXPECT_EQ(out, count == 1 ? c.error_of_one : c.error_of_four);
    }
  }
}

// The JTAG engine drains the same way: a cut answer to the third packet of a flush of eight
// ends the run with its message once the answers of the packets sent after it are read.
TEST_F(DapInFlight, AFailedJtagAnswerEndsTheFlushOnceTheLaterAnswersAreDrained) {
  for (int count : {1, 4}) {
    SCOPED_TRACE(count);
    sim::probe &p = open_jtag(BULK_64, count);
    int sequences = 0;
    p.intercept = [&sequences](const bytes_t &request) -> std::optional<bytes_t> {
      if (request[0] == 0x14 && ++sequences == 3) return bytes_t{0x14};
      return std::nullopt;
    };
    std::string out = child_transcript(
        [&] {
          g_failed_probe = &p;
          g_failed_command = 0x14;
          atexit(after_failed_run);
          dap_jtag_idle(4000);  // eight packets of 64 bytes
          dap_jtag_flush();
        },
        1);
    std::string sent = count == 1 ? "answers left 0, most outstanding 1, packets 3\n"
                                  : "answers left 0, most outstanding 4, packets 6\n";
    EXPECT_EQ(out, "Error: JTAG_SEQUENCE failed\n" + sent + "next run: firmware 2.1.0, " + std::to_string(count) +
                       " packets\n");
  }
}

TEST_F(DapInFlight, AnswersADeadRunLeftAreDroppedAtOpen) {
  for (const transport_t &t : {HID_64, BULK_64}) {
    SCOPED_TRACE(t.name);
    sim::probe &p = open_swd(t, 4);
    // A run that died with three commands out and their answers unread.
    uint8_t info[2] = {0x00, DAP_INFO_FW_VER};
    for (int i = 0; i < 3; i++) dbg_dap_send(info, sizeof(info));
    dbg_close();
    sleep_ms(5);  // the next run starts a little later: the answers have all come back

    debugger_t rows[4] = {};
    ASSERT_EQ(dbg_enumerate(rows, 4), 1);
    dbg_open(&rows[0], t.bulk ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1);
    EXPECT_TRUE(p.answers.empty());
    EXPECT_EQ(dap_read_word(RAM_BASE + 0x10), ram_word(RAM_BASE + 0x10));
  }
}

// The probe could go on answering for ever; the open stops after as many answers as the
// largest packet count a probe can report.
TEST_F(DapInFlight, DroppingStaleAnswersIsBounded) {
  sim::probe &p = open_swd(BULK_64, 4);
  dbg_close();
  for (int i = 0; i < 300; i++) p.answers.push_back({{0x00, 0x00}, 0});
  debugger_t rows[4] = {};
  ASSERT_EQ(dbg_enumerate(rows, 4), 1);
  dbg_open(&rows[0], DBG_CMSIS_DAP_V2);
  EXPECT_EQ(p.answers.size(), 300u - 256u);
  p.answers.clear();
}

// The DAP_Info packet count is one byte from 1 up; anything else is taken as 1, and a count
// beyond what the engine keeps in flight is cut to that.
TEST_F(DapInFlight, PacketCountIsReadAsTheProbeAnswersIt) {
  struct count_case {
    bytes_t answer;
    int count;
  };
  const count_case cases[] = {
      {{0x00, 0x01, 0x04}, 4},
      {{0x00, 0x01, 0x01}, 1},
      {{0x00, 0x01, 0xFF}, DAP_MAX_PACKETS_IN_FLIGHT},
      {{0x00, 0x01, 0x00}, 1},        // no buffer at all
      {{0x00, 0x00}, 1},              // not reported
      {{0x00, 0x02, 0x04, 0x00}, 1},  // not one byte
      {{0x00, 0x05, 0x04}, 1},        // a length beyond the answer
      {{0x00}, 1},                    // no length byte
  };
  for (const count_case &c : cases) {
    sim::probe &p = open_probe(config());
    p.intercept = [&c](const bytes_t &request) -> std::optional<bytes_t> {
      if (request == bytes_t{0x00, 0xFE}) return c.answer;
      return std::nullopt;
    };
    dap_packet_count = 3;
    dap_read_packet_count();
    EXPECT_EQ(dap_packet_count, c.count) << testing::PrintToString(c.answer);
  }
}

}  // namespace

// ---- Block reads in flight across blocks ----

namespace {

struct delivered_t {
  bytes_t data;
  std::vector<int> offsets;
};

void collect_block(void *context, int offset, const uint8_t *data, int size) {
  auto *d = static_cast<delivered_t *>(context);
  d->offsets.push_back(offset);
  d->data.insert(d->data.end(), data, data + size);
}

void print_block(void *, int offset, const uint8_t *, int size) { printf("block at %d (%d bytes)\n", offset, size); }

}  // namespace

// A range read in blocks sends, byte for byte and in the same order, what a loop of one block
// read each sends; with packets in flight the blocks overlap their waits, and every block is
// handed over whole and in order.
TEST_F(DapInFlight, BlockReadsSendTheSamePacketsAndOverlapAcrossBlocks) {
  struct range_case {
    const char *name;
    uint32_t addr;
    int size;
    int block;
  };
  const range_case ranges[] = {
      {"256-byte blocks", RAM_BASE + 0x400, 9000, 256},
      {"1 KB blocks from an odd address", RAM_BASE + 0x3F3, 6001, 1024},
      {"4 KB blocks", RAM_BASE, 20480, 4096},
  };
  for (const transport_t &t : {HID_64, BULK_64, BULK_1024}) {
    for (const range_case &r : ranges) {
      SCOPED_TRACE(std::string(t.name) + ": " + r.name);
      sim::probe &one = open_swd(t, 1);
      bytes_t expected(static_cast<size_t>(r.size));
      uint64_t start = sim::now_us();
      for (int off = 0; off < r.size; off += r.block)
        dap_read_block(r.addr + static_cast<uint32_t>(off), expected.data() + off, std::min(r.block, r.size - off));
      uint64_t time_of_loop = sim::now_us() - start;
      std::vector<bytes_t> packets_of_loop = requests_of(one);
      EXPECT_EQ(expected, ram_bytes(r.addr, static_cast<size_t>(r.size)));

      for (int count : {1, 2, 4}) {
        SCOPED_TRACE(count);
        sim::probe &p = open_swd(t, count);
        delivered_t d;
        start = sim::now_us();
        dap_read_blocks(r.addr, r.size, r.block, collect_block, &d);
        uint64_t time = sim::now_us() - start;
        EXPECT_EQ(requests_of(p), packets_of_loop);
        EXPECT_EQ(d.data, expected);
        ASSERT_EQ(d.offsets.size(), static_cast<size_t>((r.size + r.block - 1) / r.block));
        for (size_t i = 0; i < d.offsets.size(); i++) EXPECT_EQ(d.offsets[i], static_cast<int>(i) * r.block);
        EXPECT_EQ(p.most_outstanding, std::min(static_cast<size_t>(count), packets_of_loop.size()));
        if (count == 1) {
          EXPECT_EQ(time, time_of_loop);
        } else {
          EXPECT_LT(time, time_of_loop);
        }
      }
    }
  }
}

// A failing answer in block k while block k + 1 is out: the run ends with the error of a single
// block read, once the later answers are drained, and nothing of block k + 1 is handed over.
TEST_F(DapInFlight, AFailureInABlockHandsOverNothingAfterIt) {
  for (int count : {1, 4}) {
    SCOPED_TRACE(count);
    sim::probe &p = open_swd(BULK_64, count);
    // The third 256-byte block meets a FAULT at its 20th word.
    sim::fault_trigger trigger;
    trigger.kind = sim::fault_trigger::at_address;
    trigger.addr = RAM_BASE + 2 * 256 + 4 * 20;
    trigger.faults.fault = 1;
    p.triggers.push_back(trigger);
    std::string out = child_transcript(
        [&] {
          dap_read_blocks(RAM_BASE, 8 * 256, 256, print_block, nullptr);
          printf("no error\n");
        },
        1);
    EXPECT_EQ(out,
              "block at 0 (256 bytes)\nblock at 256 (256 bytes)\n"
              "Error: invalid response during transfer (count = 6/15, status = 4)\n");
  }
}
