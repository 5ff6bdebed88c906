// Numbers on the command line and in fuse commands.
#pragma once

#include <cstdint>

// Reads a number as the C strtoul() with base 0 does: leading white space, an optional sign
// (a minus negates modulo 2^32), "0x" hexadecimal, leading-0 octal, otherwise decimal. Text that
// is no number reads as 0 with *end == text. When end is not null it receives the position after
// the number. A number that does not fit in 32 bits ends the run with an error.
uint32_t parse_number(const char *text, const char **end);
