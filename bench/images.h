// Image files for the families whose driver takes something other than the raw bytes.
#pragma once

#include <string>

namespace bench {

// A JED file for an LCMXO2-1200HC whose configuration rows are the bytes (16 to a row), with
// the Feature Row and the FEABITS left as erased.
std::string lcmxo2_1200_jed(const std::string &bytes);

}  // namespace bench
