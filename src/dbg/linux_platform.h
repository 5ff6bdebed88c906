// The Linux transports behind the platform's exchange calls: the open hidraw node or the open,
// claimed libusb interface. linux_exchange.cpp hands each call to the one that is open.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

bool linux_hid_is_open();
int linux_hid_write(const uint8_t *data, int length);
int linux_hid_read(uint8_t *data, int length, int timeout_ms);
void linux_hid_close();

bool linux_usb_is_open();
int linux_usb_write(const uint8_t *data, int length);
int linux_usb_read(uint8_t *data, int length, int timeout_ms);
void linux_usb_close();

// The system's reason for a failed call, and whether it was a refused permission.
platform_error_t linux_errno_error(int error);
