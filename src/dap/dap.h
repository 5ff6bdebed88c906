// The CMSIS-DAP engine: probe commands, the transfer queue, block transfers, link bring-up and
// the JTAG engine. It reaches the probe only through dbg_get_packet_size() and dbg_dap_cmd().
#pragma once

#include <cstdint>

// ---- Probe commands ----------------------------------------------------------------------

enum {
  DAP_INFO_VENDOR = 0x01,
  DAP_INFO_PRODUCT = 0x02,
  DAP_INFO_SER_NUM = 0x03,
  DAP_INFO_FW_VER = 0x04,
  DAP_INFO_CAPABILITIES = 0xF0,
  DAP_INFO_PACKET_COUNT = 0xFE,
};

// The most packets the engine keeps outstanding, whatever the probe reports. A 64-byte packet
// of 15 reads keeps a 16 MHz wire busy for about 45 us, so four in flight cover a high-speed
// round trip of 125 us; eight leave room for a host that answers late.
enum { DAP_MAX_PACKETS_IN_FLIGHT = 8 };

enum {
  DAP_INTERFACE_NONE = 0,
  DAP_INTERFACE_SWD = 1,
  DAP_INTERFACE_JTAG = 2,
};

extern int dap_interface;
extern int dap_dp_version;
extern uint32_t dap_target_id;
extern int dap_jtag_index;
// Packets the engine keeps outstanding when queued work spans several: 1 until
// dap_read_packet_count() has asked the probe.
extern int dap_packet_count;

int dap_info(int info, uint8_t *data, int size);
void dap_led(int index, int state);
void dap_connect(int interface);
void dap_disconnect();
void dap_transfer_configure(int idle, int retry, int match_retry);
// Sets the match retries of value-match reads (DAP_TransferConfigure with the idle cycles and
// WAIT retries in force), sending the command only when the count differs from the one in
// force. Each retry is one read on the wire, so a driver sizes the count to its controller's
// busy time.
void dap_set_match_retry(int match_retry);
void dap_reset_target();
void dap_swj_clock(uint32_t clock);
void dap_swd_configure(int cfg);
void dap_reset_pin(int state);
void dap_reset_target_hw(int state);
void dap_set_dp_version(int version);
void dap_set_target_id(uint32_t target_id);
void dap_jtag_set_index(int index);
// Asks the probe how many packets it buffers (DAP_Info packet count) and keeps that many in
// flight, at most DAP_MAX_PACKETS_IN_FLIGHT; an answer that is not one byte from 1 up counts as 1.
void dap_read_packet_count();

// ---- Transfer queue and single accesses --------------------------------------------------

enum { TRANSFER_SIZE = 0x4000 };

void dap_read_byte_req(uint32_t addr);
void dap_read_half_req(uint32_t addr);
void dap_read_word_req(uint32_t addr);
// Queues a wait done by the probe: a read of the word at addr that the probe repeats (value
// match, up to its match retries) until (word & mask) == expected, holding the transfers queued
// after it in its packet until then, with no round trip of its own. Its result is the matched
// bits. A packet holding it is the last one in flight until its answer is read. When the probe
// runs out of match retries, the read and everything after it are sent again, until timeout_ms
// has passed; then one plain read decides, and a value that still does not match ends the run
// with "<what> did not complete in <timeout_ms> ms (last status 0x%08x)".
void dap_read_word_match_req(uint32_t addr, uint32_t mask, uint32_t expected, int32_t timeout_ms,
                             const char *what);
void dap_write_byte_req(uint32_t addr, uint32_t data);
void dap_write_half_req(uint32_t addr, uint32_t data);
void dap_write_word_req(uint32_t addr, uint32_t data);
void dap_read_idcode_req();
void dap_clear_pwrup_req();
void dap_readback_req();
void dap_transfer();
uint32_t dap_get_response(int index);
// A note the transfer error carries after its text, in parentheses, when the failed transfer
// was answered FAULT: what a fault means at that point of the run (a driver sets it around the
// first accesses of its selection, where a fault is what a secured chip answers). Null: none.
void dap_set_fault_note(const char *note);

uint32_t dap_read_byte(uint32_t addr);
uint32_t dap_read_half(uint32_t addr);
uint32_t dap_read_word(uint32_t addr);
void dap_write_byte(uint32_t addr, uint32_t data);
void dap_write_half(uint32_t addr, uint32_t data);
void dap_write_word(uint32_t addr, uint32_t data);
// A write that resets the chip once its data phase is over (an option reload): everything
// queued before it is performed and checked first, then the write goes in a packet of its own.
// The write must be acknowledged; what fails after it in that packet (the probe's check of the
// write, answered by a debug port already back in its reset state) is the reset it caused and
// no failure. The caller brings the link up again before its next access.
void dap_write_word_resetting(uint32_t addr, uint32_t data);

// ---- Block memory transfers --------------------------------------------------------------

void dap_read_block(uint32_t addr, uint8_t *data, int size);
// Reads size bytes from addr in blocks of block_size bytes (the last one shorter where size
// ends first), each block's packets exactly as dap_read_block sends them and in the same
// order, but kept in flight across blocks up to the probe's packet count. Each block is handed
// to deliver(context, offset from addr, bytes, length) in order, as soon as its answers are
// in. A failed answer ends the run as dap_read_block's would: no later block is delivered.
using dap_block_sink_t = void (*)(void *context, int offset, const uint8_t *data, int size);
void dap_read_blocks(uint32_t addr, int size, int block_size, dap_block_sink_t deliver, void *context);
void dap_write_block(uint32_t addr, const uint8_t *data, int size);

// ---- Link reset and debug-port bring-up --------------------------------------------------

void dap_reset_link();
uint32_t dap_read_idcode();

// ---- JTAG engine -------------------------------------------------------------------------

void dap_jtag_clk(int tdi, int tms);
void dap_jtag_clk_read(int tdi, int tms);
void dap_jtag_idle(int count);
void dap_jtag_reset();
void dap_jtag_write_ir(uint32_t ir, int bits);
void dap_jtag_write_dr(const uint8_t *data, int bits);
void dap_jtag_read_dr(uint8_t *data, int bits);
// Queues the scan of dap_jtag_read_dr without sending anything and returns the capture index of
// its first bit: after the next flush, dap_jtag_read(index, data, bits) copies what it read. A
// caller queues many such scans and sends them in one flush, whose packets each hold as many
// scans as fit.
int dap_jtag_read_dr_req(int bits);
// Cycles that can still be queued before the queue is full.
int dap_jtag_queue_room();
void dap_jtag_flush();
void dap_jtag_read(int index, uint8_t *data, int count);
int dap_jtag_scan_chain(uint32_t *idcodes, int max);
void dap_jtag_configure(int count, const int *ir_lengths);
