// The registry functions over a table of families given by the caller. target_list() and
// target_get_ops() call them with the registry `targets`; tests call them with tables of their
// own drivers.
#pragma once

#include <span>

#include "target.h"

void target_list_table(std::span<const target_entry_t> table);
const target_ops_t *target_get_ops_table(std::span<const target_entry_t> table, const char *name);
