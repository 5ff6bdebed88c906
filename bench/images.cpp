/*
 * Copies the image bytes into the test fixture's JED content, which renders the file.
 */
#include "images.h"

#include "../tests/jed_fixture.h"

namespace bench {

std::string lcmxo2_1200_jed(const std::string &bytes) {
  jed_content c;
  c.rows.assign(bytes.begin(), bytes.end());
  c.feature_row = 0;
  c.feabits = 0;
  return jed_file("LCMXO2-1200HC", c);
}

}  // namespace bench
