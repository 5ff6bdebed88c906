// The run sequence comes later; until then a validated command line ends the run successfully.
#include "vorn.h"

int run_sequence(bool) { return 0; }
