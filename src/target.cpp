// The registry of families, name lookup, and the offset/size checks every driver runs at select.
#include "target.h"

#include <cstring>
#include <iterator>

#include "console.h"
#include "target_registry.h"

// One row per family: the legacy name accepted by -t (or null), the description printed by the
// family list, and the driver's operations record. A family's row is enabled when its driver
// exists.
const target_entry_t targets[] = {
    {"atmel_cm0p", "Atmel SAM C/D/L/R, PIC32CM MC", &target_atmel_cm0p_ops},
    {"atmel_cm3", "Atmel SAM3X/A/U", &target_atmel_cm3_ops},
    {"atmel_cm4", "Atmel SAM G and SAM4", &target_atmel_cm4_ops},
    {"atmel_cm7", "Atmel SAM E7x/S7x/V7x", &target_atmel_cm7_ops},
    {"atmel_cm4v2", "Atmel SAM D5x/E5x", &target_atmel_cm4v2_ops},
    {"mchp_cm23", "Microchip SAM L10/L11, PIC32CM LE00/LS00/LS60", &target_mchp_cm23_ops},
    {nullptr, "STMicroelectronics STM32G0", &target_st_stm32g0_ops},
    {nullptr, "STMicroelectronics STM32G4", &target_st_stm32g4_ops},
    {nullptr, "STMicroelectronics STM32WB55", &target_st_stm32wb55_ops},
    {nullptr, "GigaDevice GD32F4xx", &target_gd_gd32f4xx_ops},
    {nullptr, "Nuvoton M480", &target_nu_m480_ops},
    {nullptr, "Lattice LCMXO2", &target_lattice_lcmxo2_ops},
    {nullptr, "Raspberry Pi RP2040 (external flash)", &target_rpi_rp2040_ops},
    {nullptr, "Puya PY32F0xx", &target_puya_py32f0_ops},
    {nullptr, nullptr, nullptr},  // end of the table, not a family
};

const int targets_count = static_cast<int>(std::size(targets)) - 1;

namespace {

// The family list shows at most this many distinct names per family.
constexpr int MAX_FAMILY_NAMES = 99;

std::span<const target_entry_t> registry() {
  return {targets, static_cast<size_t>(targets_count)};
}

}  // namespace

void target_list_table(std::span<const target_entry_t> table) {
  message("Supported device families:\n");

  for (const target_entry_t &entry : table) {
    // One more slot than the limit, so that the name past it is held when the check fails.
    const char *names[MAX_FAMILY_NAMES + 1];
    int count = 0;

    message("  %s:\n", entry.description);

    for (int i = 0;; i++) {
      const char *name = entry.ops->enumerate(i);
      if (!name) break;

      bool seen = false;
      for (int j = 0; j < count && !seen; j++) seen = strcmp(names[j], name) == 0;
      if (!seen) names[count++] = name;

      check(count <= MAX_FAMILY_NAMES, "internal: too many families in enumeration");
    }

    message("    ");
    for (int j = 0; j < count; j++) message("%s ", names[j]);
    message("\n\n");
  }
}

const target_ops_t *target_get_ops_table(std::span<const target_entry_t> table, const char *name) {
  for (const target_entry_t &entry : table) {
    for (int i = 0;; i++) {
      const char *family = entry.ops->enumerate(i);
      if (!family) break;
      if (strcmp(family, name) == 0) return entry.ops;
    }
  }

  for (const target_entry_t &entry : table) {
    if (entry.legacy_name && strcmp(entry.legacy_name, name) == 0) {
      warning("specifying '%s' as a target name is deprecated; see '-t list' for a list of supported targets",
              name);
      return entry.ops;
    }
  }

  error_exit("unknown target type '%s'; see '-t list' for a list of supported targets", name);
}

void target_list() { target_list_table(registry()); }

const target_ops_t *target_get_ops(const char *name) { return target_get_ops_table(registry(), name); }

void target_check_options(target_options_t *options, int32_t flash_size, int32_t granularity) {
  // Offset and size are settled in 64 bits: an offset from the command line may be any 32-bit
  // pattern, and flash_size - offset must not overflow.
  int64_t offset = options->offset;
  int64_t size = options->size;

  options->file_size = 0;
  options->file_data = nullptr;

  if (offset == -1) {
    offset = 0;
    if (size == -1) size = flash_size;
  } else {
    if (size == -1) size = flash_size - offset;
    if (offset % granularity != 0)
      error_exit("offset must be a multiple of %d for the selected target", granularity);
  }

  if (size % granularity != 0) error_exit("size must be a multiple of %d for the selected target", granularity);

  check(size <= flash_size, "size is too big for the selected target");
  check(offset < flash_size, "offset is too big for the selected target");

  // Numbers from 0x80000000 up read as negative: an offset or size there is past any flash.
  check(offset >= 0, "offset is too big for the selected target");
  check(size >= 0, "size is too big for the selected target");

  // Both now lie in 0 ... flash_size.
  options->offset = static_cast<int32_t>(offset);
  options->size = static_cast<int32_t>(size);

  if (options->program || options->verify) {
    options->file_data = static_cast<uint8_t *>(buf_alloc(options->size));
    options->file_size = load_file(options->file_name, options->file_data, options->size);
    memset(options->file_data + options->file_size, 0xFF,
           static_cast<size_t>(options->size - options->file_size));
    check(offset + options->file_size <= flash_size, "file is too big for the selected target");
    // An empty file, /dev/null or -z 0: the run goes on, but says that it writes or compares nothing.
    if (options->file_size == 0)
      warning("the image is empty; nothing to %s", options->program ? "program" : "verify");
  } else if (options->read) {
    // The read-back covers offset ... offset + size - 1, which must all be flash.
    check(offset + size <= flash_size, "size is too big for the selected target");
    options->file_data = static_cast<uint8_t *>(buf_alloc(options->size));
    options->file_size = options->size;
  }
}

void target_free_options(target_options_t *options) {
  buf_free(options->file_data);
  options->file_data = nullptr;
}
