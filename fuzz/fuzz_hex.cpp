// The Intel HEX reader on any bytes (fuzz_image.h says what it must do).
#include "fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_image_reader(image_read_hex, IMAGE_HEX, data, size);
  return 0;
}
