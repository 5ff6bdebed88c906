// Placeholder until the command line lands.
#include "vorn.h"

int vorn_main(int, char **) { return 0; }
