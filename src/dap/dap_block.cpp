// Block memory transfers: a range of any address and length as byte accesses up to the first
// word boundary, word accesses for the aligned middle and byte accesses for the rest.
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

}  // namespace

void dap_read_block(uint32_t addr, uint8_t *data, int size) {
  if (size <= 0) return;
  block_runs_t runs = split_block(addr, size);

  uint32_t a = addr;
  for (int i = 0; i < runs.head; i++) dap_read_byte_req(a++);
  for (int i = 0; i < runs.words; i++, a += 4) dap_read_word_req(a);
  for (int i = 0; i < runs.tail; i++) dap_read_byte_req(a++);

  dap_transfer();

  int k = 0;
  uint8_t *out = data;
  for (int i = 0; i < runs.head; i++) *out++ = static_cast<uint8_t>(dap_get_response(k++));
  for (int i = 0; i < runs.words; i++, out += 4) put_le32(out, dap_get_response(k++));
  for (int i = 0; i < runs.tail; i++) *out++ = static_cast<uint8_t>(dap_get_response(k++));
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
