// Console reporting, ending the run on errors, heap buffers and whole-file input and output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
// mingw-w64 takes "printf" for the Microsoft runtime's formats; its own printf, which the C++
// library selects, has the standard ones (%zu, %lld).
#define VORN_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#else
#define VORN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif

// Set by -b; read by verbose().
extern bool g_verbose;

void message(const char *fmt, ...) VORN_PRINTF(1, 2);
void verbose(const char *fmt, ...) VORN_PRINTF(1, 2);
void warning(const char *fmt, ...) VORN_PRINTF(1, 2);
void check(bool cond, const char *fmt, ...) VORN_PRINTF(2, 3);
[[noreturn]] void error_exit(const char *fmt, ...) VORN_PRINTF(1, 2);
[[noreturn]] void perror_exit(const char *text);

// Text as an error or warning line shows it, so that text from the user or from a probe can
// neither break the line in two, forge a line of its own nor reorder what a terminal shows:
// an ASCII control character written as \n, \t, \r or \xNN, a backslash as \\, the C1 controls
// (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029) and the bidirectional
// controls (U+202A-U+202E, U+2066-U+2069) as \u{NNNN} (four lower-case hex digits), and every
// byte that is not part of valid UTF-8 as \xNN. Other valid UTF-8 is kept as it is.
std::string escape_control(std::string_view text);

#ifdef VORN_FUZZ
// The fuzz build ends a run by throwing instead of leaving the process: the fuzz harness
// defines these, throwing an exception of its own that it catches around each input.
[[noreturn]] void fuzz_end_run(int status);
// Opens a file for load_file() and save_file() inside the harness's own directory.
int fuzz_open_file(const char *name, int flags, int mode);
#endif

int32_t round_up(int32_t value, int32_t multiple);

// Provided by the platform (the system clock on Linux, virtual time on the bench).
void sleep_ms(int32_t ms);

void *buf_alloc(int32_t size);
void buf_free(void *buf);

int32_t load_file(const char *name, uint8_t *buf, int32_t size);
void save_file(const char *name, const uint8_t *data, int32_t size);
// Ends the run as save_file() would when the file cannot be opened for writing (its folder
// cannot be written, it is read-only, a directory ...), before any work whose result goes there.
// Leaves an existing file as it is and no new file behind; a null name is left to save_file().
void check_output_file(const char *name);

const uint8_t *mem_find(const uint8_t *data, int32_t data_len, const uint8_t *pattern, int32_t pattern_len);

// A check of a caller obligation that holds in every build, NDEBUG or not: on failure it prints
// the C library's assertion report naming the expression and aborts the process.
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned line, const char *function);
#define ALWAYS_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
