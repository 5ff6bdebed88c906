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

extern const target_entry_t targets[];
extern const int targets_count;

void target_list();
const target_ops_t *target_get_ops(const char *name);
void target_check_options(target_options_t *options, int32_t flash_size, int32_t granularity);
void target_free_options(target_options_t *options);
void target_fuse_commands(const target_ops_t *ops, const char *cmd);
