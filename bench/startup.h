// Times the real program's start-up: `vorn -l`, run a few times on the host.
#pragma once

#include <string>

#include "report.h"

namespace bench {

startup_t time_startup(const std::string &vorn_path, int runs);

}  // namespace bench
