#include "swd_wire.h"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

using bits = std::vector<bool>;

bits lsb_first(std::initializer_list<uint8_t> bytes, size_t count) {
  bits out;
  for (uint8_t b : bytes)
    for (int i = 0; i < 8 && out.size() < count; i++) out.push_back(((b >> i) & 1) != 0);
  return out;
}

// Line reset: 50 or more cycles with SWDIO high.
constexpr int LINE_RESET_CYCLES = 50;
// Idle cycles (SWDIO low) a DP needs after a line reset before its first packet.
constexpr int IDLE_BEFORE_FIRST_PACKET = 2;
// The selection alert must follow at least 8 cycles high.
constexpr int HIGH_BEFORE_ALERT = 8;

// Switch sequences, 16 bits each, recognised after a line reset.
const bits JTAG_TO_SWD = lsb_first({0x9E, 0xE7}, 16);
const bits SWD_TO_JTAG = lsb_first({0x3C, 0xE7}, 16);
const bits SWD_TO_DORMANT = lsb_first({0xBC, 0xE3}, 16);

// Leaving the dormant state: the 128-bit selection alert, 4 cycles low, the SWD activation code.
const bits DORMANT_TO_SWD = [] {
  bits b = lsb_first({0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3, 0xA2, 0x0E, 0xBC, 0x19},
                     128);
  b.insert(b.end(), 4, false);
  bits code = lsb_first({0x1A}, 8);
  b.insert(b.end(), code.begin(), code.end());
  return b;
}();

// The longest window any sequence check looks at.
const size_t HISTORY_BITS = std::max(DORMANT_TO_SWD.size() + HIGH_BEFORE_ALERT, JTAG_TO_SWD.size() + LINE_RESET_CYCLES);

// The TARGETSEL packet request as it appears on the wire: start, DP, write, A=0xC, parity, stop, park.
constexpr uint8_t TARGETSEL_REQUEST = 0x99;
// Turnaround, acknowledge and turnaround of a TARGETSEL write: nobody drives the line.
constexpr int TARGETSEL_UNDRIVEN_CYCLES = 5;
// Write data and its parity bit.
constexpr int DATA_CYCLES = 33;

enum class swj_mode { jtag, swd, dormant };
enum class phase { idle, request, targetsel_undriven, targetsel_data };

bool even_parity_bit(uint32_t v) { return (std::popcount(v) & 1) != 0; }

// What one chip's SWJ-DP has decoded from the line so far.
struct link_state {
  swj_mode mode = swj_mode::jtag;
  bits history;            // the last levels seen, oldest first
  int high_run = 0;        // consecutive cycles high
  bool reset_seen = false; // a line reset since entering SWD
  int idle = 0;            // cycles low since the line reset
  bool ready = false;      // enough idle cycles after the line reset for a packet
  bool lockout = false;    // an unanswered packet: deaf until the next line reset
  bool selected = false;   // multi-drop: named by TARGETSEL since the last line reset
  bool packet_seen = false;
  phase ph = phase::idle;
  int count = 0;
  uint64_t shift = 0;
};

bool dp_v2(const chip &c) { return ((c.dpidr >> 12) & 0xF) >= 2; }

}  // namespace

class swd_wire_impl {
 public:
  std::vector<chip *> chips;
  std::vector<link_state> links;

  void add(chip *c) {
    chips.push_back(c);
    link_state l;
    l.mode = c->multidrop ? swj_mode::dormant : swj_mode::jtag;
    links.push_back(l);
  }

  bool answers(size_t i) const {
    const link_state &l = links[i];
    return l.mode == swj_mode::swd && l.reset_seen && l.ready && !l.lockout && (!chips[i]->multidrop || l.selected);
  }

  void level(size_t i, bool high) {
    link_state &l = links[i];
    chip &c = *chips[i];
    l.history.push_back(high);
    if (l.history.size() > HISTORY_BITS) l.history.erase(l.history.begin());
    l.high_run = high ? l.high_run + 1 : 0;

    switch (l.mode) {
      case swj_mode::jtag:
        if (tail_is(l, JTAG_TO_SWD, LINE_RESET_CYCLES)) enter_swd(l);
        return;
      case swj_mode::dormant:
        if (tail_is(l, DORMANT_TO_SWD, HIGH_BEFORE_ALERT)) enter_swd(l);
        return;
      case swj_mode::swd:
        break;
    }

    if (l.high_run == LINE_RESET_CYCLES) {
      l.reset_seen = true;
      l.idle = 0;
      l.ready = false;
      l.lockout = false;
      l.selected = false;
      l.packet_seen = false;
      l.ph = phase::idle;
      c.dp.line_reset();
      return;
    }
    if (l.high_run > LINE_RESET_CYCLES) return;
    if (tail_is(l, SWD_TO_JTAG, LINE_RESET_CYCLES)) {
      leave_swd(l, swj_mode::jtag);
      return;
    }
    if (dp_v2(c) && tail_is(l, SWD_TO_DORMANT, LINE_RESET_CYCLES)) {
      leave_swd(l, swj_mode::dormant);
      return;
    }
    if (!l.reset_seen || l.lockout) return;
    decode_packet(l, c, high);
  }

  // Packets clocked bit by bit. Only the TARGETSEL write is modelled at this level (it is the
  // one packet nobody acknowledges); any other packet leaves the DP deaf until a line reset.
  void decode_packet(link_state &l, chip &c, bool high) {
    switch (l.ph) {
      case phase::idle:
        if (!high) {
          if (++l.idle >= IDLE_BEFORE_FIRST_PACKET) l.ready = true;
          return;
        }
        if (!l.ready) {
          l.lockout = true;
          return;
        }
        l.ph = phase::request;
        l.count = 1;
        l.shift = 1;
        return;
      case phase::request:
        if (high) l.shift |= 1u << l.count;
        if (++l.count < 8) return;
        l.ph = phase::idle;
        // TARGETSEL is only valid as the first packet after a line reset, and only a DPv2 knows it.
        if (l.shift != TARGETSEL_REQUEST || l.packet_seen || !dp_v2(c)) {
          l.lockout = true;
          return;
        }
        l.ph = phase::targetsel_undriven;
        l.count = 0;
        return;
      case phase::targetsel_undriven:
        if (++l.count < TARGETSEL_UNDRIVEN_CYCLES) return;
        l.ph = phase::targetsel_data;
        l.count = 0;
        l.shift = 0;
        return;
      case phase::targetsel_data:
        if (high) l.shift |= uint64_t{1} << l.count;
        if (++l.count < DATA_CYCLES) return;
        l.ph = phase::idle;
        l.packet_seen = true;
        if (c.multidrop) {
          const uint32_t value = static_cast<uint32_t>(l.shift);
          const bool parity_ok = even_parity_bit(value) == ((l.shift >> 32) & 1);
          l.selected = parity_ok && (value & 0x0FFFFFFFu) == (c.targetid & 0x0FFFFFFFu) &&
                       (value >> 28) == (c.instance & 0xFu);
        }
        return;
    }
  }

  // A whole packet went over the wire: every DP saw its bits.
  void packet_seen_by_all() {
    for (link_state &l : links) {
      l.high_run = 0;
      l.history.clear();
      if (l.mode != swj_mode::swd || !l.reset_seen || l.lockout) continue;
      if (!l.ready) l.lockout = true;  // a packet before its idle cycles
      l.packet_seen = true;
      l.ph = phase::idle;
    }
  }

  static bool tail_is(const link_state &l, const bits &pattern, int highs_before) {
    const size_t n = pattern.size() + static_cast<size_t>(highs_before);
    if (l.history.size() < n) return false;
    auto start = l.history.end() - static_cast<std::ptrdiff_t>(n);
    if (!std::all_of(start, start + highs_before, [](bool b) { return b; })) return false;
    return std::equal(pattern.begin(), pattern.end(), start + highs_before);
  }

  static void enter_swd(link_state &l) {
    l = link_state{};
    l.mode = swj_mode::swd;
  }

  static void leave_swd(link_state &l, swj_mode mode) {
    l = link_state{};
    l.mode = mode;
  }
};

swd_wire::swd_wire() : impl_(new swd_wire_impl) {}
swd_wire::~swd_wire() { delete impl_; }

void swd_wire::add(chip *c) {
  if (!c->has_swd()) return;  // a JTAG-only chip
  impl_->add(c);
  for (chip *port : c->more_debug_ports()) impl_->add(port);
}
const std::vector<chip *> &swd_wire::chips() const { return impl_->chips; }

void swd_wire::clock_out(bool swdio) {
  for (size_t i = 0; i < impl_->chips.size(); i++) impl_->level(i, swdio);
}

bool swd_wire::clock_in() {
  // Nobody drives the line outside a packet's acknowledge and read data (which only transfer()
  // models); the pull-up holds it high, and every DP sees that level.
  for (size_t i = 0; i < impl_->chips.size(); i++) impl_->level(i, true);
  return true;
}

swd_ack swd_wire::transfer(uint8_t request, uint32_t &data) {
  chip *c = selected();
  size_t index = 0;
  if (c) index = static_cast<size_t>(std::find(impl_->chips.begin(), impl_->chips.end(), c) - impl_->chips.begin());
  impl_->packet_seen_by_all();
  if (!c) return swd_ack::none;
  link_state &l = impl_->links[index];
  swd_ack ack = c->dp.transfer(request, data);
  if (ack == swd_ack::none) l.lockout = true;  // an unanswered packet: deaf until a line reset
  c->dp_accessed();
  return ack;
}

chip *swd_wire::selected() const {
  for (size_t i = 0; i < impl_->chips.size(); i++)
    if (impl_->answers(i)) return impl_->chips[i];
  return nullptr;
}

}  // namespace sim
