// What the fuzz targets share: the end of a run as an exception of the harness's own, the
// reset of the module state between inputs, and a check that stops the fuzzer on a fault.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

// Thrown where the normal build ends the process (error_exit, check, perror_exit).
struct fuzz_run_ended {
  int status;
};

// Runs body as one run of the program; true when it came to its end, false when a failure
// ended it the way the program ends a run.
template <class F>
bool fuzz_run(F &&body) {
  try {
    body();
    return true;
  } catch (const fuzz_run_ended &) {
    return false;
  }
}

// Puts the engine, the transport and the fuzz platform back into the state of a fresh process.
void fuzz_reset_state();

// A fault the sanitizers cannot see (a wrong result, a failure taken for success): the fuzzer
// stops and keeps the input. The line goes where the sanitizers report, which stays open when
// libFuzzer closes the program's own output.
#define FUZZ_EXPECT(cond)                                                                           \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      __sanitizer_report_error_summary(__FILE__ ":" FUZZ_LINE_TEXT(__LINE__) ": fuzz expectation failed: " #cond); \
      __sanitizer_print_stack_trace();                                                              \
      abort();                                                                                      \
    }                                                                                               \
  } while (0)
#define FUZZ_LINE_TEXT(line) FUZZ_LINE_TEXT_(line)
#define FUZZ_LINE_TEXT_(line) #line
