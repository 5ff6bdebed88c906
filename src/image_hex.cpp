// The Intel HEX reader. Every line is a record: ':', the byte count, the 16-bit address, the
// record type, the data and a checksum that makes the bytes of the record sum to 0 (mod 256).
// Once the file is taken for HEX every fault in it ends the run, naming its line.
#include "console.h"
#include "image.h"

namespace {

enum : uint8_t {
  RECORD_DATA = 0x00,
  RECORD_END_OF_FILE = 0x01,
  RECORD_EXTENDED_SEGMENT_ADDRESS = 0x02,
  RECORD_START_SEGMENT_ADDRESS = 0x03,
  RECORD_EXTENDED_LINEAR_ADDRESS = 0x04,
  RECORD_START_LINEAR_ADDRESS = 0x05,
};

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void image_read_hex(const uint8_t *data, size_t size, image_t &image) {
  image.format = IMAGE_HEX;
  image.segments.clear();
  image.file_segments = 0;

  uint32_t base = 0;  // from the extended address records
  bool end_seen = false;
  uint8_t record[255 + 5];
  int line = 0;
  size_t pos = 0;
  while (pos < size) {
    line++;
    size_t start = pos;
    while (pos < size && data[pos] != '\n') pos++;
    size_t end = pos;
    if (pos < size) pos++;  // the newline
    if (end > start && data[end - 1] == '\r') end--;
    if (end == start) continue;  // an empty line
    check(!end_seen, "Intel HEX line %d: data after the end-of-file record", line);
    check(data[start] == ':', "Intel HEX line %d: not a record (it does not start with ':')", line);

    // The record's bytes, two hexadecimal digits each.
    size_t digits = end - start - 1;
    check(digits % 2 == 0 && digits >= 10, "Intel HEX line %d: bad record length", line);
    size_t count = digits / 2;
    check(count <= sizeof(record), "Intel HEX line %d: bad record length", line);
    uint8_t sum = 0;
    for (size_t i = 0; i < count; i++) {
      int high = hex_value(data[start + 1 + 2 * i]);
      int low = hex_value(data[start + 2 + 2 * i]);
      check(high >= 0 && low >= 0, "Intel HEX line %d: not a hexadecimal digit", line);
      record[i] = static_cast<uint8_t>(high << 4 | low);
      sum = static_cast<uint8_t>(sum + record[i]);
    }
    uint32_t length = record[0];
    check(count == length + 5u, "Intel HEX line %d: bad record length (%u data bytes, %zu in the line)", line,
          length, count - 5);
    check(sum == 0, "Intel HEX line %d: bad checksum", line);

    uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
    uint8_t type = record[3];
    const uint8_t *payload = record + 4;
    switch (type) {
      case RECORD_DATA: {
        if (length == 0) break;
        check(offset + length <= 0x10000, "Intel HEX line %d: the record crosses the end of its 64 KB segment", line);
        uint64_t address = static_cast<uint64_t>(base) + offset;
        check(address + length <= 0x100000000ull, "Intel HEX line %d: the record lies past 4 GB", line);
        uint32_t at = static_cast<uint32_t>(address);
        std::vector<image_segment_t> &s = image.segments;
        if (!s.empty() && static_cast<uint64_t>(s.back().address) + s.back().data.size() == at) {
          s.back().data.insert(s.back().data.end(), payload, payload + length);
        } else {
          s.push_back({at, std::vector<uint8_t>(payload, payload + length)});
          image.file_segments++;
        }
        break;
      }
      case RECORD_END_OF_FILE:
        check(length == 0, "Intel HEX line %d: bad record length", line);
        end_seen = true;
        break;
      case RECORD_EXTENDED_SEGMENT_ADDRESS:
        check(length == 2, "Intel HEX line %d: bad record length", line);
        base = (static_cast<uint32_t>(payload[0]) << 8 | payload[1]) << 4;
        break;
      case RECORD_EXTENDED_LINEAR_ADDRESS:
        check(length == 2, "Intel HEX line %d: bad record length", line);
        base = (static_cast<uint32_t>(payload[0]) << 8 | payload[1]) << 16;
        break;
      case RECORD_START_SEGMENT_ADDRESS:
      case RECORD_START_LINEAR_ADDRESS:
        check(length == 4, "Intel HEX line %d: bad record length", line);
        break;
      default:
        error_exit("Intel HEX line %d: unknown record type 0x%02x", line, type);
    }
  }
  check(end_seen, "Intel HEX file ends without an end-of-file record (truncated after line %d)", line);
  check(!image.segments.empty(), "Intel HEX file holds no data");
  image_settle(image, "Intel HEX records");
}
