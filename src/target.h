// The target framework: the request record, the driver contract, the registry, option checks
// and the fuse command language.
#pragma once

#include <cstdint>

struct target_options_t {
  int32_t reset_duration;
  bool erase;
  bool program;
  bool verify;
  bool lock;
  bool unlock;
  bool read;
  const char *file_name;
  int32_t offset;
  int32_t size;
  const char *fuse_cmd;
  int32_t file_size;
  uint8_t *file_data;
};

struct target_ops_t {
  void (*select)(target_options_t *options);
  void (*deselect)();
  void (*erase)();
  void (*lock)();
  void (*unlock)();
  void (*program)();
  void (*verify)();
  void (*read)();
  int (*fuse_read)(int section, uint8_t *data);
  void (*fuse_write)(int section, uint8_t *data);
  const char *(*enumerate)(int i);
  const char *help;
};

struct target_entry_t {
  const char *legacy_name;
  const char *description;
  const target_ops_t *ops;
};

enum { TARGET_FUSE_SECTION_SIZE = 2048 };

// The registry, in the order of the family list and of name lookup. targets_count rows; a row
// of nulls follows the last one, so that the table is well formed with no rows at all.
extern const target_entry_t targets[];
extern const int targets_count;

// The operations record of every family's driver (src/targets/), one per driver file.
extern const target_ops_t target_atmel_cm0p_ops;
extern const target_ops_t target_atmel_cm3_ops;
extern const target_ops_t target_atmel_cm4_ops;
extern const target_ops_t target_atmel_cm7_ops;
extern const target_ops_t target_atmel_cm4v2_ops;
extern const target_ops_t target_mchp_cm23_ops;
extern const target_ops_t target_st_stm32g0_ops;
extern const target_ops_t target_st_stm32g4_ops;
extern const target_ops_t target_st_stm32wb55_ops;
extern const target_ops_t target_gd_gd32f4xx_ops;
extern const target_ops_t target_nu_m480_ops;
extern const target_ops_t target_lattice_lcmxo2_ops;
extern const target_ops_t target_rpi_rp2040_ops;
extern const target_ops_t target_puya_py32f0_ops;

void target_list();
const target_ops_t *target_get_ops(const char *name);
// Settles offset and size for a flash of flash_size bytes, erased and written in units of
// granularity, and loads the image of a program or verify (raw, ELF or Intel HEX) into a buffer
// padded with 0xFF, or makes room for a read-back. flash_base is the flash's address, which ELF
// and HEX images are placed by: their lowest address, rounded down to the granularity, is the
// offset. The flash at 0 is target_check_options.
void target_check_flash(target_options_t *options, uint32_t flash_base, int32_t flash_size, int32_t granularity);
void target_check_options(target_options_t *options, int32_t flash_size, int32_t granularity);
// For a flash whose erase units differ in size (sectors): unit_end(offset) is the end of the
// unit that holds offset. Set before target_check_flash; a sparse image is split only where a
// whole unit lies between its pieces.
void target_set_erase_units(int32_t (*unit_end)(int32_t offset));

// A sparse image (ELF or HEX with whole erase units between its pieces) is programmed and
// verified one run of units at a time: the number of runs (1 for every other image), and the
// narrowing of the selected options to run k; k == -1 restores the whole image.
int target_image_runs();
void target_image_select_run(int k);
void target_free_options(target_options_t *options);
// Reads the whole fuse command list and ends the run at its first fault of text; the run does
// this before it touches the chip.
void target_fuse_parse(const char *cmd);
void target_fuse_commands(const target_ops_t *ops, const char *cmd);

// ---- Permanent settings ----
//
// A write that would make a chip's protection permanent, or its chip erase impossible for ever,
// is refused unless the environment variable VORN_ALLOW_PERMANENT is exactly "1". A driver with
// such settings describes them in a table and has them judged at selection, before the run
// changes anything.
struct target_permanent_t {
  int32_t section;  // the fuse section judged
  int32_t high;     // the bit field judged, when judge is null
  int32_t low;
  uint32_t value;   // the field's value that is permanent
  bool (*judge)(const uint8_t *data, int32_t size);  // when set: judges the whole section
  const char *what;  // what the setting does, after "this write ", for example "makes the chip
                     // erase impossible for ever (BOCOR: CEKEY2 zero with BCWEN clear)"
  // Sections that are one storage seen two ways (a row written with and without its checksum)
  // give it the same number here; -1: the section is a storage of its own.
  int32_t storage = -1;
};

// Whether VORN_ALLOW_PERMANENT is exactly "1".
bool target_permanent_allowed();
// Ends the run with "<subject> <what>; set VORN_ALLOW_PERMANENT=1 to write it", unless allowed:
// then it warns and returns.
void target_permanent_refuse(const char *subject, const char *what);
// Judges the writes of the fuse command list: each section a row names and a write touches is
// read through fuse_read, the writes are applied to that copy in order (bit fields and files
// alike), and a row that holds for the result but did not hold for the chip's content refuses
// the run. Nothing is written.
void target_check_permanent_fuses(const char *fuse_cmd, int (*fuse_read)(int, uint8_t *),
                                  const target_permanent_t *table, int count);
