// The USB 2.0 link a bench probe sits on: its (micro)frame times and the most data each kind
// of endpoint can carry per (micro)frame. The bench's probe model (sim/probe.cpp) spaces its
// packets by these rates, and the benchmark's floor (bench/floor.cpp) bounds a job by them, so
// that the two cannot disagree.
//
// Where the figures come from (USB 2.0 specification, chapter 5):
// - a full-speed frame is 1 ms, a high-speed microframe 125 us (5.3.3);
// - a full-speed interrupt endpoint moves at most one packet of at most 64 bytes per frame
//   (5.7.3, its bInterval at least one frame);
// - a high-speed interrupt endpoint moves up to three transactions of up to 1024 bytes per
//   microframe (5.7.3, high-bandwidth endpoints; 9.6.6 wMaxPacketSize bits 12..11);
// - full-speed bulk: at most 19 packets of 64 bytes per frame (table 5-10, the largest
//   full-speed bulk packet);
// - high-speed bulk: at most 13 packets of 512 bytes per microframe (table 5-11; 512 bytes is
//   the only high-speed bulk packet size, 5.8.3).
// A CMSIS-DAP packet larger than the endpoint's packet travels as several USB packets.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t USB_FS_FRAME_US = 1000;
constexpr uint64_t USB_HS_MICROFRAME_US = 125;

// One kind of USB 2.0 data link at its best.
struct usb_link_rate {
  const char *name;               // as the benchmark shows it
  uint32_t max_packet;            // the largest packet of the endpoint kind, in bytes
  uint32_t packets_per_interval;  // the most such packets in one (micro)frame
  uint64_t interval_us;           // the frame or microframe
};

constexpr usb_link_rate USB_FS_INTERRUPT{"full-speed interrupt", 64, 1, USB_FS_FRAME_US};
constexpr usb_link_rate USB_HS_INTERRUPT{"high-speed interrupt", 1024, 3, USB_HS_MICROFRAME_US};
constexpr usb_link_rate USB_FS_BULK{"full-speed bulk", 64, 19, USB_FS_FRAME_US};
constexpr usb_link_rate USB_HS_BULK{"high-speed bulk", 512, 13, USB_HS_MICROFRAME_US};

// The link of a CMSIS-DAP probe: v1 reports go over interrupt endpoints, v2 packets over bulk
// ones. A 64-byte endpoint is a full-speed device's (a high-speed bulk endpoint is 512 bytes,
// and a larger interrupt packet needs high speed); larger packets mean high speed.
constexpr const usb_link_rate &usb_link_of(bool bulk, int packet_size) {
  if (bulk) return packet_size <= 64 ? USB_FS_BULK : USB_HS_BULK;
  return packet_size <= 64 ? USB_FS_INTERRUPT : USB_HS_INTERRUPT;
}

// The least time a packet of the given bytes holds the link: its USB packets (a packet of no
// bytes still takes one) at the link's best rate, rounded up to whole microseconds.
constexpr uint64_t usb_packet_spacing_us(const usb_link_rate &link, uint64_t bytes) {
  uint64_t packets = bytes == 0 ? 1 : (bytes + link.max_packet - 1) / link.max_packet;
  return (packets * link.interval_us + link.packets_per_interval - 1) / link.packets_per_interval;
}

// The least time bytes of payload take in one direction at the link's best rate, in full
// packets: more packets than needed never make it longer.
constexpr double usb_payload_us(const usb_link_rate &link, uint64_t bytes) {
  return static_cast<double>(bytes) * static_cast<double>(link.interval_us) /
         (static_cast<double>(link.max_packet) * static_cast<double>(link.packets_per_interval));
}

}  // namespace sim
