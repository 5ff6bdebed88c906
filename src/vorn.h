// The program: command line and the run sequence.
#pragma once

#include <cstdint>

#include "target.h"

extern target_options_t g_target_options;
extern const char *g_target;
extern bool g_list;
extern const char *g_serial;
extern int32_t g_version;
extern int32_t g_clock;

// Parses the command line into the globals, answers the informational requests (usage, a
// family's help text, the fuse help) and exits, and validates the actions. Returns whether the
// target driver is to be driven; every failure exits the process with status 1.
bool parse_command_line(int argc, char **argv);

// Parses and validates the command line, then performs the run. Returns the exit status of a
// successful run; every failure exits the process with status 1.
int vorn_main(int argc, char **argv);

// The run after the command line: enumeration, probe choice, set-up, driver actions, close.
int run_sequence(bool perform_actions);
