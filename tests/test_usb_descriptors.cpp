// The USB descriptor walk on configurations shaped like those of common probes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbg/usb_descriptors.h"

namespace {

// A v2 probe with a virtual COM port: IAD, CDC ACM control and data interfaces, then the
// CMSIS-DAP v2 interface 2 (string 4) with bulk OUT 0x04, bulk IN 0x85 and the SWO bulk IN 0x86.
const std::vector<uint8_t> cdc_then_cmsis_dap = {
    0x09, 0x02, 0x69, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32,  // configuration, 105 bytes
    0x08, 0x0B, 0x00, 0x02, 0x02, 0x02, 0x01, 0x00,        // interface association 0-1
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,  // interface 0: CDC control
    0x05, 0x24, 0x00, 0x10, 0x01,                          //   header
    0x05, 0x24, 0x01, 0x00, 0x01,                          //   call management
    0x04, 0x24, 0x02, 0x02,                                //   ACM
    0x05, 0x24, 0x06, 0x00, 0x01,                          //   union
    0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x08,              //   interrupt IN 0x83
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,  // interface 1: CDC data
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              //   bulk OUT 0x02
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              //   bulk IN 0x81
    0x09, 0x04, 0x02, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x04,  // interface 2: vendor, string 4
    0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00,              //   bulk OUT 0x04, 512
    0x07, 0x05, 0x85, 0x02, 0x00, 0x02, 0x00,              //   bulk IN 0x85, 512
    0x07, 0x05, 0x86, 0x02, 0x00, 0x02, 0x00,              //   bulk IN 0x86 (SWO), 512
};

// A v1 probe with a virtual COM port: HID interface 0 with interrupt endpoints, then CDC ACM.
const std::vector<uint8_t> hid_and_cdc = {
    0x09, 0x02, 0x6B, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32,  // configuration, 107 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,  // interface 0: HID
    0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x21, 0x00,  //   HID descriptor
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,              //   interrupt IN 0x81
    0x07, 0x05, 0x01, 0x03, 0x40, 0x00, 0x01,              //   interrupt OUT 0x01
    0x08, 0x0B, 0x01, 0x02, 0x02, 0x02, 0x01, 0x00,        // interface association 1-2
    0x09, 0x04, 0x01, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,  // interface 1: CDC control
    0x05, 0x24, 0x00, 0x10, 0x01,
    0x05, 0x24, 0x01, 0x00, 0x02,
    0x04, 0x24, 0x02, 0x02,
    0x05, 0x24, 0x06, 0x01, 0x02,
    0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x08,
    0x09, 0x04, 0x02, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,  // interface 2: CDC data
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x84, 0x02, 0x40, 0x00, 0x00,
};

// A lone vendor interface whose bulk IN endpoint is listed before its bulk OUT.
const std::vector<uint8_t> in_before_out = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x02,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,
};

std::vector<usb_interface_t> parse_ok(const std::vector<uint8_t> &bytes) {
  std::vector<usb_interface_t> interfaces;
  EXPECT_EQ(usb_parse_config_descriptor(bytes, interfaces), USB_CONFIG_OK);
  return interfaces;
}

TEST(UsbConfigDescriptor, FindsTheCmsisDapInterfaceBehindACdcPair) {
  std::vector<usb_interface_t> interfaces = parse_ok(cdc_then_cmsis_dap);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_FALSE(usb_is_vendor_bulk_interface(interfaces[0]));
  EXPECT_FALSE(usb_is_vendor_bulk_interface(interfaces[1]));  // CDC data has bulk endpoints too
  ASSERT_TRUE(usb_is_vendor_bulk_interface(interfaces[2]));

  const usb_interface_t &dap = interfaces[2];
  EXPECT_EQ(dap.number, 2);
  EXPECT_EQ(dap.i_interface, 4);
  ASSERT_EQ(dap.endpoints.size(), 3u);
  usb_endpoint_t out{};
  usb_endpoint_t in{};
  ASSERT_TRUE(usb_cmsis_dap_endpoints(dap, out, in));
  EXPECT_EQ(out.address, 0x04);
  EXPECT_EQ(in.address, 0x85);
  EXPECT_EQ(out.max_packet_size, 512);
  EXPECT_EQ(in.max_packet_size, 512);
}

TEST(UsbConfigDescriptor, HidAndCdcOfferNoVendorInterface) {
  std::vector<usb_interface_t> interfaces = parse_ok(hid_and_cdc);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0].interface_class, 0x03);
  EXPECT_EQ(interfaces[0].endpoints.size(), 2u);  // the HID class descriptor is no endpoint
  for (const usb_interface_t &interface : interfaces) EXPECT_FALSE(usb_is_vendor_bulk_interface(interface));
}

TEST(UsbConfigDescriptor, RefusesInBeforeOut) {
  std::vector<usb_interface_t> interfaces = parse_ok(in_before_out);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_TRUE(usb_is_vendor_bulk_interface(interfaces[0]));
  usb_endpoint_t out{};
  usb_endpoint_t in{};
  EXPECT_FALSE(usb_cmsis_dap_endpoints(interfaces[0], out, in));
}

// Each of the two directions is checked on its own endpoint: two IN or two OUT endpoints are no
// CMSIS-DAP pair either.
TEST(UsbConfigDescriptor, RefusesTwoEndpointsOfOneDirection) {
  const usb_interface_t pairs[] = {
      {0, 0, 0xFF, 0, 0, 1, {{0x81, 0x02, 64}, {0x82, 0x02, 64}}},
      {0, 0, 0xFF, 0, 0, 1, {{0x01, 0x02, 64}, {0x02, 0x02, 64}}},
      {0, 0, 0xFF, 0, 0, 1, {{0x01, 0x03, 64}, {0x81, 0x02, 64}}},  // an interrupt OUT first
      {0, 0, 0xFF, 0, 0, 1, {{0x01, 0x02, 64}, {0x81, 0x03, 64}}},  // an interrupt IN second
  };
  for (const usb_interface_t &interface : pairs) {
    usb_endpoint_t out{};
    usb_endpoint_t in{};
    EXPECT_FALSE(usb_cmsis_dap_endpoints(interface, out, in))
        << std::hex << int(interface.endpoints[0].address) << " " << int(interface.endpoints[1].address);
  }
}

TEST(UsbConfigDescriptor, VendorInterfaceNeedsBulkEndpointsAndTheDefaultSetting) {
  usb_interface_t interrupt_only{0, 0, 0xFF, 0, 0, 1, {{0x81, 0x03, 64}, {0x01, 0x03, 64}}};
  usb_interface_t alternate{0, 1, 0xFF, 0, 0, 1, {{0x01, 0x02, 64}, {0x81, 0x02, 64}}};
  EXPECT_FALSE(usb_is_vendor_bulk_interface(interrupt_only));
  EXPECT_FALSE(usb_is_vendor_bulk_interface(alternate));
  usb_interface_t one_endpoint{0, 0, 0xFF, 0, 0, 1, {{0x01, 0x02, 64}}};
  usb_endpoint_t out{};
  usb_endpoint_t in{};
  EXPECT_FALSE(usb_cmsis_dap_endpoints(one_endpoint, out, in));
}

struct broken_case {
  const char *name;
  std::vector<uint8_t> bytes;
  usb_config_status_t expected;
};

std::vector<broken_case> broken_cases() {
  auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  std::vector<uint8_t> cut = cdc_then_cmsis_dap;
  cut.resize(60);  // wTotalLength still says 105
  return {
      {"shorter_than_header", {0x09, 0x02, 0x09, 0x00}, USB_CONFIG_INCOMPLETE},
      {"shorter_than_total_length", cut, USB_CONFIG_INCOMPLETE},
      {"not_a_configuration", with(in_before_out, 1, 0x04), USB_CONFIG_INVALID},
      {"total_length_below_header", with(in_before_out, 2, 0x05), USB_CONFIG_INVALID},
      // The last endpoint claims 9 bytes where 7 remain inside wTotalLength.
      {"descriptor_past_total_length", with(in_before_out, 25, 0x09), USB_CONFIG_INVALID},
      {"zero_length_descriptor", with(in_before_out, 18, 0x00), USB_CONFIG_INVALID},
      {"short_interface", with(with(in_before_out, 9, 0x02), 11, 0x04), USB_CONFIG_INVALID},
      {"endpoint_before_interface", with(in_before_out, 10, 0x05), USB_CONFIG_INVALID},
  };
}

class UsbConfigBroken : public testing::TestWithParam<broken_case> {};

TEST_P(UsbConfigBroken, IsRefusedWithoutReadingPastTheEnd) {
  // An exactly sized copy: a read past the end is caught by the address sanitizer.
  std::vector<uint8_t> bytes(GetParam().bytes.begin(), GetParam().bytes.end());
  std::vector<usb_interface_t> interfaces;
  EXPECT_EQ(usb_parse_config_descriptor(bytes, interfaces), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, UsbConfigBroken, testing::ValuesIn(broken_cases()),
                         [](const testing::TestParamInfo<broken_case> &p) { return std::string(p.param.name); });

TEST(UsbDeviceDescriptor, TakesIdsAndStringIndices) {
  const std::vector<uint8_t> device = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x28, 0x0D,
                                       0x04, 0x02, 0x00, 0x10, 0x01, 0x02, 0x03, 0x01};
  std::optional<usb_device_info_t> info = usb_parse_device_descriptor(device);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->vid, 0x0D28);
  EXPECT_EQ(info->pid, 0x0204);
  EXPECT_EQ(info->i_manufacturer, 1);
  EXPECT_EQ(info->i_product, 2);
  EXPECT_EQ(info->i_serial, 3);

  std::vector<uint8_t> short_device(device.begin(), device.end() - 1);
  EXPECT_FALSE(usb_parse_device_descriptor(short_device).has_value());
}

TEST(UsbStringDescriptor, UnitsFollowTheTwoByteHeader) {
  std::u16string units;
  EXPECT_TRUE(usb_string_descriptor_units(std::vector<uint8_t>{0x06, 0x03, 'A', 0x00, 0xE9, 0x00}, units));
  EXPECT_EQ(units, u"A\u00E9");
  EXPECT_TRUE(usb_string_descriptor_units(std::vector<uint8_t>{0x02, 0x03}, units));
  EXPECT_TRUE(units.empty());
  EXPECT_FALSE(usb_string_descriptor_units(std::vector<uint8_t>{0x02}, units));
  EXPECT_FALSE(usb_string_descriptor_units(std::vector<uint8_t>{0x03, 0x03, 'A'}, units));
}

TEST(UsbUtf8ToUtf16, GivesTheUnitsTheDeviceSent) {
  EXPECT_EQ(usb_utf8_to_utf16("CMSIS-DAP"), u"CMSIS-DAP");
  EXPECT_EQ(usb_utf8_to_utf16("\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC");
  EXPECT_EQ(usb_utf8_to_utf16("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");  // two units, as on the wire
  // Malformed bytes: one unit each, so the text keeps a mark where they were.
  EXPECT_EQ(usb_utf8_to_utf16("a\xFF" "b"), u"a\xFFFD" u"b");
  EXPECT_EQ(usb_utf8_to_utf16("\xC0\x80"), u"\xFFFD\xFFFD");  // overlong
  EXPECT_EQ(usb_utf8_to_utf16("x\xE2\x82"), u"x\xFFFD\xFFFD");  // cut short
}

}  // namespace
