// The registry of families, name lookup, and the offset/size checks every driver runs at select.
#include "target.h"

#include <cstring>
#include <iterator>

#include <sys/stat.h>

#include <vector>

#include "console.h"
#include "image.h"
#include "progress.h"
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

namespace {

// The image's runs of erase units that hold data, and the options they narrow (the driver's own
// copy, as target_check_flash settled it).
struct image_run_t {
  int32_t offset;     // from the start of the flash
  int32_t size;       // whole units
  int32_t file_size;  // up to the run's last byte of data
};
std::vector<image_run_t> image_runs;
// Larger image files are refused before they are read (a 16 MB flash image as Intel HEX is
// about 46 MB; an ELF file carries its debug information besides).
constexpr int64_t MAX_IMAGE_FILE = int64_t{1} << 30;
target_options_t *selected_options = nullptr;
target_options_t whole_image{};
uint8_t *image_buffer = nullptr;
// Named by a driver before its target_check_flash, for that call alone.
using unit_end_t = int32_t (*)(int32_t offset);
unit_end_t erase_unit_end = nullptr;

// The file's bytes, whole: a regular file by its length, anything else (a pipe, a device) up to
// limit bytes.
std::vector<uint8_t> load_image_file(const char *name, int64_t limit) {
  check(name != nullptr, "input file name is not specified");
  struct stat st {};
  int64_t length = limit;
  if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) length = st.st_size;
  check(length <= MAX_IMAGE_FILE, "image file is too big (%lld bytes)", static_cast<long long>(length));
  std::vector<uint8_t> data(static_cast<size_t>(length));
  int32_t n = load_file(name, data.data(), static_cast<int32_t>(length));
  data.resize(static_cast<size_t>(n));
  return data;
}

int32_t unit_end_at(int32_t offset, int32_t granularity, unit_end_t unit_end) {
  if (unit_end) return unit_end(offset);
  return (offset / granularity + 1) * granularity;
}

// Places an ELF or HEX image: every piece inside the flash, the offset from its lowest address,
// the buffer of the span filled, and the runs of units that hold data.
void place_image(target_options_t *options, const image_t &image, uint32_t flash_base, int32_t flash_size,
                 int32_t granularity, bool offset_given, bool size_given, unit_end_t unit_end) {
  uint64_t flash_end = static_cast<uint64_t>(flash_base) + static_cast<uint64_t>(flash_size);
  for (const image_segment_t &s : image.segments) {
    uint64_t end = static_cast<uint64_t>(s.address) + s.data.size();
    if (s.address < flash_base || end > flash_end)
      error_exit("%s at 0x%08x (%zu bytes) lies outside the flash (0x%08x to 0x%08x)",
                 image.format == IMAGE_ELF ? "ELF segment" : "Intel HEX data", s.address, s.data.size(), flash_base,
                 static_cast<uint32_t>(flash_end - 1));
  }
  int32_t lowest = static_cast<int32_t>(image.segments.front().address - flash_base);
  int32_t offset = lowest / granularity * granularity;
  if (offset_given && options->offset != offset)
    error_exit("offset 0x%x differs from the image's, which starts at offset 0x%x (address 0x%08x)",
               static_cast<uint32_t>(options->offset), static_cast<uint32_t>(offset), flash_base + static_cast<uint32_t>(lowest));
  const image_segment_t &last = image.segments.back();
  int32_t span = static_cast<int32_t>(last.address - flash_base + last.data.size()) - offset;

  int64_t size = size_given ? options->size : flash_size - offset;
  if (size % granularity != 0) error_exit("size must be a multiple of %d for the selected target", granularity);
  check(size >= 0 && offset + size <= flash_size, "size is too big for the selected target");
  options->offset = offset;
  options->size = static_cast<int32_t>(size);
  options->file_size = span < options->size ? span : options->size;

  options->file_data = static_cast<uint8_t *>(buf_alloc(options->size));
  memset(options->file_data, 0xFF, static_cast<size_t>(options->size));
  std::vector<bool> holds;  // per unit of granularity from the offset: does it hold data
  holds.assign(static_cast<size_t>(options->size / granularity + 1), false);
  for (const image_segment_t &s : image.segments) {
    int32_t at = static_cast<int32_t>(s.address - flash_base) - offset;
    int32_t n = static_cast<int32_t>(s.data.size());
    if (at >= options->size) continue;
    if (at + n > options->size) n = options->size - at;
    memcpy(options->file_data + at, s.data.data(), static_cast<size_t>(n));
    for (int32_t u = at / granularity; u <= (at + n - 1) / granularity; u++) holds[static_cast<size_t>(u)] = true;
  }

  // Runs: from a unit that holds data to the end of the last erase unit that does, joined while
  // no whole erase unit without data lies between.
  image_runs.clear();
  int32_t pos = 0;
  while (pos < options->file_size) {
    if (!holds[static_cast<size_t>(pos / granularity)]) {
      pos += granularity;
      continue;
    }
    int32_t run_start = pos;
    int32_t data_end = pos;
    while (pos < options->file_size) {
      int32_t end_of_unit = unit_end_at(offset + pos, granularity, unit_end) - offset;
      bool any = false;
      for (int32_t u = pos / granularity; u * granularity < end_of_unit && u * granularity < options->file_size; u++)
        any = any || holds[static_cast<size_t>(u)];
      if (!any) break;
      data_end = end_of_unit < options->file_size ? end_of_unit : options->file_size;
      pos = end_of_unit;
    }
    // The run starts at its erase unit's start where that lies before it: the unit is
    // written whole anyway.
    image_runs.push_back({offset + run_start, 0, 0});
    image_run_t &run = image_runs.back();
    int32_t end = round_up(data_end, granularity);
    if (end > options->size) end = options->size;
    run.size = end - run_start;
    run.file_size = data_end - run_start;
  }

  int32_t bytes = 0;
  for (const image_segment_t &s : image.segments) bytes += static_cast<int32_t>(s.data.size());
  verbose("Image: %s, %d segment%s, 0x%08x to 0x%08x (%d bytes)\n", image_format_name(image.format),
          image.file_segments, image.file_segments == 1 ? "" : "s", image.segments.front().address,
          static_cast<uint32_t>(static_cast<uint64_t>(last.address) + last.data.size() - 1), bytes);
}

}  // namespace

void target_set_erase_units(int32_t (*unit_end)(int32_t offset)) { erase_unit_end = unit_end; }

void target_check_options(target_options_t *options, int32_t flash_size, int32_t granularity) {
  target_check_flash(options, 0, flash_size, granularity);
}

void target_check_flash(target_options_t *options, uint32_t flash_base, int32_t flash_size, int32_t granularity) {
  // Offset and size are settled in 64 bits: an offset from the command line may be any 32-bit
  // pattern, and flash_size - offset must not overflow.
  int64_t offset = options->offset;
  int64_t size = options->size;
  bool offset_given = offset != -1;
  bool size_given = size != -1;
  selected_options = options;
  unit_end_t unit_end = erase_unit_end;
  erase_unit_end = nullptr;
  image_runs.clear();
  image_buffer = nullptr;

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
    std::vector<uint8_t> file = load_image_file(options->file_name, static_cast<int64_t>(options->size) + 1);
    image_t image;
    image.format = image_detect(file.data(), file.size());
    if (image.format != IMAGE_RAW) {
      // An ELF or HEX image says where it goes.
      if (image.format == IMAGE_ELF) image_read_elf(file.data(), file.size(), image);
      if (image.format == IMAGE_HEX) image_read_hex(file.data(), file.size(), image);
      options->offset = offset_given ? options->offset : 0;
      options->size = size_given ? options->size : -1;
      place_image(options, image, flash_base, flash_size, granularity, offset_given, size_given, unit_end);
      image_buffer = options->file_data;
      whole_image = *options;
    } else {
      // A raw image longer than the operation is cut to the size the user gave with -z, and
      // refused without one: it does not fit.
      check(size_given || static_cast<int64_t>(file.size()) <= options->size, "file is too big for the selected target");
      options->file_data = static_cast<uint8_t *>(buf_alloc(options->size));
      options->file_size = file.size() < static_cast<size_t>(options->size) ? static_cast<int32_t>(file.size()) : options->size;
      // An empty file has no data pointer to copy from.
      if (options->file_size > 0) memcpy(options->file_data, file.data(), static_cast<size_t>(options->file_size));
      memset(options->file_data + options->file_size, 0xFF, static_cast<size_t>(options->size - options->file_size));
      check(offset + options->file_size <= flash_size, "file is too big for the selected target");
    }
    // An empty file, /dev/null or -z 0: the run goes on, but says that it writes or compares nothing.
    if (options->file_size == 0)
      warning("the image is empty; nothing to %s", options->program ? "program" : "verify");
    progress_set_job(round_up(options->file_size, granularity), 0);
  } else if (options->read) {
    // The read-back covers offset ... offset + size - 1, which must all be flash.
    check(offset + size <= flash_size, "size is too big for the selected target");
    options->file_data = static_cast<uint8_t *>(buf_alloc(options->size));
    options->file_size = options->size;
    progress_set_job(0, options->size);
  }
}

void target_free_options(target_options_t *options) {
  // A sparse image's runs point into its one buffer.
  buf_free(image_buffer && options == selected_options ? image_buffer : options->file_data);
  options->file_data = nullptr;
  image_buffer = nullptr;
  image_runs.clear();
  selected_options = nullptr;
}

int target_image_runs() { return image_runs.size() > 1 ? static_cast<int>(image_runs.size()) : 1; }

void target_image_select_run(int k) {
  if (image_runs.size() <= 1 || !selected_options) return;
  if (k < 0) {
    *selected_options = whole_image;
    return;
  }
  const image_run_t &run = image_runs[static_cast<size_t>(k)];
  selected_options->offset = run.offset;
  selected_options->size = run.size;
  selected_options->file_size = run.file_size;
  selected_options->file_data = image_buffer + (run.offset - whole_image.offset);
  progress_set_job(run.size, 0);
}
