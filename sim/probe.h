// A virtual CMSIS-DAP probe: its USB identity (descriptors, report lengths, strings), its
// command processor, the wire and JTAG chain it drives, a transcript of every exchange, and
// faults to inject.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "jtag_chain.h"
#include "swd_wire.h"
#include "usb_link.h"

namespace sim {

struct probe_config {
  // Transports offered: CMSIS-DAP v1 (HID) and/or v2 (vendor bulk interface).
  bool hid = true;
  bool bulk = false;
  int packet_size = 64;  // HID report size and bulk endpoint size: 64, 512 or 1024

  // USB identity. Strings are the descriptors' (nullopt: the device has no such string).
  uint16_t vid = 0x03EB;
  uint16_t pid = 0x2140;
  std::optional<std::u16string> manufacturer = u"Virtual Devices";
  std::optional<std::u16string> product = u"Virtual CMSIS-DAP";
  std::optional<std::u16string> serial = u"VB0001";
  std::optional<std::u16string> interface_string = u"Virtual CMSIS-DAP v2";  // the bulk interface

  // Descriptor overrides for discovery tests (empty: built from the fields above).
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> config_descriptor;
  int hid_input_report_length = 0;   // 0: packet_size + 1
  int hid_output_report_length = 0;  // 0: packet_size + 1
  bool unopenable = false;           // opening fails with a permission error
  bool held = false;                 // another program holds it: HID node locked, interface claimed

  // DAP_Info answers.
  std::string info_vendor = "Virtual Devices";
  std::string info_product = "Virtual CMSIS-DAP";
  std::string info_serial = "VB0001";
  std::string info_firmware = "2.1.0";
  uint8_t capabilities = 0x03;  // bit 0 SWD, bit 1 JTAG
  int capabilities_length = 1;  // 1 or 2 bytes in the DAP_Info answer

  // The USB's share of one exchange, from the OUT packet to the IN packet (the wire time comes
  // on top); 0: by transport (USB_HID_ROUND_TRIP_US or USB_BULK_ROUND_TRIP_US).
  uint64_t latency_us = 0;

  // DAP_Info packet count: the command packets the probe's buffer holds (1 to 255).
  int packet_count = 1;
};

// The USB's share of an exchange: the command's OUT transfer waits for a (micro)frame and the
// answer's IN transfer for a later one. A full-speed HID probe's interrupt endpoints are served
// once per 1 ms frame, so a round trip takes 1 to 2 ms; a host that writes each command once the
// last answer has come finds that frame's OUT slot gone and waits for the next, so the bench
// takes the two frames. A high-speed bulk probe's packets go in 125 us microframes, the same two
// of them: about 0.25 ms a round trip. (The frame times: sim/usb_link.h.)
constexpr uint64_t USB_HID_ROUND_TRIP_US = 2 * USB_FS_FRAME_US;
constexpr uint64_t USB_BULK_ROUND_TRIP_US = 2 * USB_HS_MICROFRAME_US;

// Faults injected into the probe's answers. The SWD counters count down per transfer attempt
// (wait, fault, no_ack) or per transfer (stall), the answer counters per answer.
struct probe_faults {
  int wait = 0;           // transfer attempts answered WAIT (absorbed by the probe's WAIT retries or not)
  int fault = 0;          // transfers answered FAULT
  int no_ack = 0;         // transfers answered with no acknowledge
  int wrong_echo = 0;     // answers whose echoed command byte is wrong
  int short_answer = 0;   // answers cut to their first byte(s)
  int stall = 0;          // transfers answered WAIT on every attempt: WAIT beyond the retries
  bool silent = false;    // the probe answers nothing more: every read waits its limit and fails
  bool unplugged = false; // the probe is gone from the USB: every platform call on it fails

  // Adds another set of faults to these.
  void add(const probe_faults &more);
};

// Faults armed by an event of the run instead of at once: after a number of exchanges, at the
// first debugger access to an address of a chip's bus, or at the start of a chip's flash
// operation (the nth of the run).
struct fault_trigger {
  enum kind_t { after_exchanges, at_address, at_operation } kind = after_exchanges;
  uint64_t count = 0;  // after_exchanges: exchanges before the fault; at_operation: its number, from 1
  uint32_t addr = 0;
  probe_faults faults;
  bool fired = false;
};

struct exchange {
  std::vector<uint8_t> request;   // the command as the probe received it (no report ID, no padding)
  std::vector<uint8_t> response;  // the answer as the probe sent it (before any padding)
};

// An answer the probe has sent, or is sending, that the host has not read: with the virtual
// time it reaches the host.
struct packet_answer {
  std::vector<uint8_t> bytes;
  uint64_t ready_us;
};

class probe_impl;  // the command processor, wire and chain (sim/probe.cpp)

class probe {
 public:
  explicit probe(probe_config config);
  ~probe();
  probe(const probe &) = delete;
  probe &operator=(const probe &) = delete;

  probe_config config;
  // Faults in force now, and those waiting for their trigger.
  probe_faults faults;
  std::vector<fault_trigger> triggers;
  // When set, every command goes here first; an answer it returns is sent instead of the
  // command processor's (tests script exact answers with it).
  std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &request)> intercept;
  std::vector<exchange> transcript;

  // Attaches a chip to the SWD wire (several chips make a multi-drop bus: give each a DPv2
  // identity with distinct TARGETID/instance).
  chip &attach(std::unique_ptr<chip> c);
  std::vector<chip *> chips() const;
  swd_wire &wire();
  jtag_chain &chain();

  // Processes one command packet (request without report ID or padding) and returns the answer,
  // advancing virtual time by the wire time and the USB's share. A silent or unplugged probe
  // answers nothing (an empty answer). Used by the bench's platform.
  std::vector<uint8_t> process(const std::vector<uint8_t> &request);

  // The packet buffer, as the bench's platform uses it. The host writes a command packet at
  // host time host_us (never after now_us()): it waits for room in the buffer (host_us moves on
  // while the probe NAKs the OUT packet), reaches the probe, runs once the packets before it are
  // done, and its answer joins `answers` with the time it reaches the host, one USB round trip
  // after the command ends; the round trip of one packet thus overlaps the work of the packets
  // after it. Packets and answers go no closer than the link carries them (HID: a report per
  // frame each way; bulk: the USB 2.0 bulk rates, sim/usb_link.h). False when no room can free
  // while the host waits for the write (bulk: answers the host has not read fill the buffer),
  // so the OUT packet is never taken.
  bool write_packet(const std::vector<uint8_t> &request, uint64_t &host_us);
  // Answers not yet read by the host, oldest first. They stay when the host closes the probe.
  std::deque<packet_answer> answers;
  // The most packets that were written and not yet read at once.
  size_t most_outstanding = 0;
  // The USB's share of one exchange on the transport it is opened on.
  uint64_t usb_latency_us() const;

  // Puts in force the faults due after the exchanges answered so far (process() does it too;
  // the platform calls it before a write, so that an unplugged probe refuses the write).
  void arm_due_triggers();
  // Bench events (sim/bench_events.h) that may fire a trigger.
  void on_bus_access(uint32_t addr, int size);
  void on_operation_start();

  // Pin levels as the probe drives them.
  bool nreset_high() const;
  bool swclk_high() const;
  bool swdio_high() const;
  uint32_t clock_hz() const;
  bool connected_swd() const;
  bool connected_jtag() const;
  int led_connect() const;

  probe_impl &impl() { return *impl_; }

 private:
  std::unique_ptr<probe_impl> impl_;
  uint64_t exchanges_ = 0;
  uint64_t operations_ = 0;
  // HID: when the last OUT report reached the probe and the last IN report reached the host.
  uint64_t last_arrival_us_ = 0;
  uint64_t last_ready_us_ = 0;
  bool any_report_ = false;
  void fire(fault_trigger &t);
  bool opened_on_bulk() const;
  // Runs one command: triggers, faults, the command processor and the transcript; an empty
  // answer when the probe is silent or gone.
  std::vector<uint8_t> run(const std::vector<uint8_t> &request);
};

}  // namespace sim
