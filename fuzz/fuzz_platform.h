// A platform for the fuzz targets: the devices that discovery lists and the answers of the
// opened probe are whatever the input says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct fuzz_usb_device_t {
  platform_usb_t device;
  platform_open_result_t open_result = PLATFORM_OPEN_OK;  // of platform_usb_read_strings
  // The raw string descriptors the device answers with, by index modulo their count;
  // nothing for an index that fails to read.
  std::vector<std::optional<std::vector<uint8_t>>> strings;
};

struct fuzz_hid_device_t {
  platform_hid_t hid;
  platform_open_result_t open_result = PLATFORM_OPEN_OK;
};

// One exchange with the opened probe, as the probe saw it.
struct fuzz_exchange_t {
  std::vector<uint8_t> request;  // the command, without report ID or padding
  std::vector<uint8_t> answer;   // what the host received (HID: the whole report)
};

struct fuzz_platform_t {
  bool hid_listable = true;
  bool usb_listable = true;
  std::vector<fuzz_hid_device_t> hids;
  std::vector<fuzz_usb_device_t> usbs;

  // The opened probe: HID reports of report_size bytes, or bulk packets.
  bool open = false;
  bool bulk = false;
  int report_size = 64;
  // Gives the answer to a request; nothing makes the read fail.
  std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &request)> answer;
  std::vector<fuzz_exchange_t> log;
  std::vector<uint8_t> pending_request;
  bool request_pending = false;

  uint64_t time_us = 0;
};

extern fuzz_platform_t g_fuzz;

void fuzz_platform_reset();
