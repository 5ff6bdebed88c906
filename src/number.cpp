#include "number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "console.h"

uint32_t parse_number(const char *text, const char **end) {
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  const char *start = p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;

  // No digit right after the optional sign: like strtoul, the number is 0 and nothing is consumed.
  if (!isdigit(static_cast<unsigned char>(*p))) {
    if (end) *end = text;
    return 0;
  }

  // "0x" without a hex digit after it is the number 0 followed by an "x", as the C standard
  // reads it; the Windows C runtime consumes nothing there.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && !isxdigit(static_cast<unsigned char>(p[2]))) {
    if (end) *end = p + 1;
    return 0;
  }

  // The magnitude is read without the sign, so that a value beyond 32 bits is seen whatever
  // the sign (strtoul would quietly negate an out-of-range magnitude).
  char *stop = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(p, &stop, 0);
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
    error_exit("number '%.*s' does not fit in 32 bits", static_cast<int>(stop - start), start);
  }
  if (end) *end = stop;
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}
