#include "images.h"

#include "../tests/jed_fixture.h"

namespace bench {

std::string lcmxo2_1200_jed(const std::string &bytes) {
  // A JED file holds every configuration row: a job of fewer bytes leaves the rest erased.
  jed_content c;
  c.rows.assign(bytes.begin(), bytes.end());
  c.rows.resize(static_cast<size_t>(jed_layout_of("LCMXO2-1200HC").cfg_rows) * 16, 0);
  c.feature_row = 0;
  c.feabits = 0;
  return jed_file("LCMXO2-1200HC", c);
}

}  // namespace bench
