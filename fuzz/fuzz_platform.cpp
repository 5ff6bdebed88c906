/*
 * Stands in for the real platform layer with devices, a probe and a clock that exist only in
 * g_fuzz. Listing and opening report what the fuzz target put there. An exchange takes two steps:
 * platform_write stores the request, and platform_read passes it to the answer callback, hands
 * back the bytes and logs the pair. Nothing waits in real time, so timeouts cost no running time.
 */
#include "fuzz_platform.h"

#include <algorithm>
#include <cstring>

#include "console.h"

fuzz_platform_t g_fuzz;

namespace {

// Virtual time: every read and every sleep moves it on, so that every bounded wait ends.
constexpr uint64_t EXCHANGE_US = 1000;

// Fills err only for a failure and returns the result unchanged, so that callers can return it
// directly.
platform_open_result_t fail(platform_open_result_t result, platform_error_t &err) {
  if (result != PLATFORM_OPEN_OK) {
    err.permission = result == PLATFORM_OPEN_FAILED;
    err.reason = result == PLATFORM_OPEN_BUSY ? "Resource busy" : "Permission denied";
  }
  return result;
}

}  // namespace

// Also drops the answer callback, which may refer to local variables of the fuzz target that set
// it.
void fuzz_platform_reset() { g_fuzz = fuzz_platform_t{}; }

uint64_t platform_time_us() { return g_fuzz.time_us; }

void sleep_ms(int32_t ms) {
  if (ms > 0) g_fuzz.time_us += static_cast<uint64_t>(ms) * 1000u;
}

// The devices are copied to out even when the listing is reported as failed.
bool platform_hid_list(std::vector<platform_hid_t> &out) {
  out.clear();
  for (const fuzz_hid_device_t &d : g_fuzz.hids) out.push_back(d.hid);
  return g_fuzz.hid_listable;
}

bool platform_usb_list(std::vector<platform_usb_t> &out) {
  out.clear();
  for (const fuzz_usb_device_t &d : g_fuzz.usbs) out.push_back(d.device);
  return g_fuzz.usb_listable;
}

// On success out has one entry per requested index, in the same order; on failure it stays empty.
// A path that matches no device fails like one that cannot be opened.
bool platform_usb_read_strings(const std::string &path, const std::vector<uint8_t> &indices,
                               std::vector<std::optional<std::vector<uint8_t>>> &out, platform_error_t &err) {
  out.clear();
  for (const fuzz_usb_device_t &d : g_fuzz.usbs) {
    if (d.device.path != path) continue;
    if (d.open_result != PLATFORM_OPEN_OK) {
      fail(d.open_result, err);
      return false;
    }
    for (uint8_t index : indices) {
      // With three strings, index 4 gets the string at 4 % 3 = 1.
      if (d.strings.empty()) out.emplace_back(std::nullopt);
      else out.push_back(d.strings[index % d.strings.size()]);
    }
    return true;
  }
  fail(PLATFORM_OPEN_FAILED, err);
  return false;
}

// Any probe already open is closed first, even if this open then fails. A busy device still opens
// when hold is false.
platform_open_result_t platform_hid_open(const std::string &path, platform_error_t &err, bool hold) {
  platform_close();
  for (const fuzz_hid_device_t &d : g_fuzz.hids) {
    if (d.hid.path != path) continue;
    platform_open_result_t result = !hold && d.open_result == PLATFORM_OPEN_BUSY ? PLATFORM_OPEN_OK : d.open_result;
    if (result == PLATFORM_OPEN_OK) {
      g_fuzz.open = true;
      g_fuzz.bulk = false;
    }
    return fail(result, err);
  }
  // The engine target opens a probe that discovery never listed.
  g_fuzz.open = true;
  g_fuzz.bulk = false;
  return PLATFORM_OPEN_OK;
}

platform_open_result_t platform_bulk_open(const std::string &, int, int, int, platform_error_t &) {
  platform_close();
  g_fuzz.open = true;
  g_fuzz.bulk = true;
  return PLATFORM_OPEN_OK;
}

int platform_write(const uint8_t *data, int length) {
  if (!g_fuzz.open || length <= 0) return -1;
  if (g_fuzz.bulk) {
    g_fuzz.pending_request.assign(data, data + length);
  } else {
    // An HID write must be a whole report behind a zero report ID: with a report_size of 64, 65
    // bytes come in and the last 64 are stored.
    if (length != g_fuzz.report_size + 1 || data[0] != 0) return -1;
    g_fuzz.pending_request.assign(data + 1, data + length);
  }
  g_fuzz.request_pending = true;
  return length;
}

// A read with nothing to answer it uses up its full timeout in virtual time: 100 ms moves the
// clock by 101000 us.
int platform_read(uint8_t *data, int length, int timeout_ms) {
  g_fuzz.time_us += EXCHANGE_US;
  if (!g_fuzz.open || !g_fuzz.request_pending || !g_fuzz.answer) {
    g_fuzz.time_us += static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000u;
    return -1;
  }
  // Cleared before the callback runs, so each request gets at most one answer, and a failed read
  // uses it up too.
  g_fuzz.request_pending = false;
  std::optional<std::vector<uint8_t>> answer = g_fuzz.answer(g_fuzz.pending_request);
  if (!answer) return -1;
  if (!g_fuzz.bulk) answer->resize(static_cast<size_t>(g_fuzz.report_size), 0);  // whole reports
  if (answer->size() > static_cast<size_t>(length)) return -1;  // a bulk transfer that overflows
  std::copy(answer->begin(), answer->end(), data);
  // Only answers that reached the host are logged; the failing returns above leave no entry.
  g_fuzz.log.push_back(fuzz_exchange_t{g_fuzz.pending_request, *answer});
  return static_cast<int>(answer->size());
}

// The log, the clock, the callback and the device lists outlive a close; only fuzz_platform_reset
// clears them all.
void platform_close() {
  g_fuzz.open = false;
  g_fuzz.request_pending = false;
}
