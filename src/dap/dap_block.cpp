// Block memory transfers: a range of any address and length as byte accesses up to the first
// word boundary, word accesses for the aligned middle and byte accesses for the rest.
#include <cstddef>
#include <vector>

#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"

namespace {

// The three runs of accesses that make up a range: head bytes, body words, tail bytes.
struct block_runs_t {
  int head;
  int words;
  int tail;
};

block_runs_t split_block(uint32_t addr, int size) {
  int head = static_cast<int>((4 - (addr & 3)) & 3);
  if (head > size) head = size;
  int rest = size - head;
  return block_runs_t{head, rest / 4, rest % 4};
}

// Queues the reads of a range: head bytes, body words, tail bytes.
void queue_reads(uint32_t addr, const block_runs_t &runs) {
  uint32_t a = addr;
  for (int i = 0; i < runs.head; i++) dap_read_byte_req(a++);
  for (int i = 0; i < runs.words; i++, a += 4) dap_read_word_req(a);
  for (int i = 0; i < runs.tail; i++) dap_read_byte_req(a++);
}

// Takes a range's bytes out of the results from index k on.
void collect_reads(const block_runs_t &runs, int k, uint8_t *out) {
  for (int i = 0; i < runs.head; i++) *out++ = static_cast<uint8_t>(dap_get_response(k++));
  for (int i = 0; i < runs.words; i++, out += 4) put_le32(out, dap_get_response(k++));
  for (int i = 0; i < runs.tail; i++) *out++ = static_cast<uint8_t>(dap_get_response(k++));
}

int request_count(const block_runs_t &runs) { return runs.head + runs.words + runs.tail; }

}  // namespace

void dap_read_block(uint32_t addr, uint8_t *data, int size) {
  if (size <= 0) return;
  block_runs_t runs = split_block(addr, size);
  queue_reads(addr, runs);
  dap_transfer();
  collect_reads(runs, 0, data);
}

namespace {

// A block whose packets are out: where its bytes go and which results are its.
struct pending_block_t {
  int offset;
  int size;
  int first;  // its first request in the queue
  block_runs_t runs;
};

}  // namespace

void dap_read_blocks(uint32_t addr, int size, int block_size, dap_block_sink_t deliver, void *context) {
  ALWAYS_ASSERT(block_size > 0);
  ALWAYS_ASSERT(dap_queued_requests() == 0);
  if (size <= 0) return;
  dap_reset_queue();
  int limit = dap_in_flight_limit();
  // Every block has a packet of its own, so no more blocks than packets are ever out.
  pending_block_t pending[DAP_MAX_PACKETS_IN_FLIGHT + 1];
  int pending_first = 0, pending_count = 0;
  std::vector<uint8_t> buf(static_cast<size_t>(block_size));

  // Hands over, in order, every block whose results are all in.
  auto deliver_ready = [&] {
    while (pending_count > 0) {
      const pending_block_t &b = pending[pending_first];
      if (dap_responses_ready() < b.first + request_count(b.runs)) return;
      collect_reads(b.runs, b.first, buf.data());
      pending_first = (pending_first + 1) % (DAP_MAX_PACKETS_IN_FLIGHT + 1);
      pending_count--;
      deliver(context, b.offset, buf.data(), b.size);
    }
  };

  for (int offset = 0; offset < size; offset += block_size) {
    int n = size - offset < block_size ? size - offset : block_size;
    uint32_t a = addr + static_cast<uint32_t>(offset);
    block_runs_t runs = split_block(a, n);
    // A queue that cannot take the block starts afresh once everything out has come back.
    if (dap_queued_requests() + request_count(runs) > TRANSFER_SIZE) {
      while (dap_packets_in_flight() > 0) {
        dap_receive_oldest();
        deliver_ready();
      }
      dap_reset_queue();
    }
    int first = dap_queued_requests();
    queue_reads(a, runs);
    int end = dap_queued_requests();
    pending[(pending_first + pending_count) % (DAP_MAX_PACKETS_IN_FLIGHT + 1)] = {offset, n, first, runs};
    pending_count++;
    // Packed as a call of its own would pack it; sent without waiting for the blocks before it.
    dap_begin_call();
    for (int next = first; next < end;) {
      next = dap_pack_and_send(next, end);
      if (dap_packets_in_flight() == limit) {
        dap_receive_oldest();
        deliver_ready();
      }
    }
  }
  while (dap_packets_in_flight() > 0) {
    dap_receive_oldest();
    deliver_ready();
  }
  deliver_ready();
  dap_reset_queue();
}

void dap_write_block(uint32_t addr, const uint8_t *data, int size) {
  if (size <= 0) return;
  block_runs_t runs = split_block(addr, size);

  uint32_t a = addr;
  const uint8_t *in = data;
  for (int i = 0; i < runs.head; i++) dap_write_byte_req(a++, *in++);
  for (int i = 0; i < runs.words; i++, a += 4, in += 4) dap_write_word_req(a, get_le32(in));
  for (int i = 0; i < runs.tail; i++) dap_write_byte_req(a++, *in++);

  dap_transfer();
}
