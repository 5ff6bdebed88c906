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
void target_check_options(target_options_t *options, int32_t flash_size, int32_t granularity);
void target_free_options(target_options_t *options);
void target_fuse_commands(const target_ops_t *ops, const char *cmd);
