#include "console.h"

#include "progress.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool g_verbose = false;

namespace {

// Ends the run with the status. The fuzz build hands the end to the harness.
[[noreturn]] void end_run(int status) {
#ifdef VORN_FUZZ
  fuzz_end_run(status);
#else
  exit(status);
#endif
}

#ifdef _WIN32
#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT  // the same: no child process inherits the descriptor
#endif
// Files are read and written byte for byte: no CR LF translation, no end at a Ctrl-Z. Standard
// output and error keep LF line ends, as on every other system.
constexpr int BINARY_MODE = O_BINARY;
[[maybe_unused]] const bool streams_binary = _setmode(_fileno(stdout), O_BINARY) >= 0 && _setmode(_fileno(stderr), O_BINARY) >= 0;
// The C runtime has no short program name; the program's file name without its folder stands in.
const char *const program_invocation_short_name = [] {
  const char *name = __argv && __argv[0] ? __argv[0] : "vorn";
  for (const char *c = name; *c; c++) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  return name;
}();
#else
constexpr int BINARY_MODE = 0;
#endif

int open_file(const char *name, int flags, int mode) {
  flags |= BINARY_MODE;
#ifdef VORN_FUZZ
  return fuzz_open_file(name, flags, mode);
#else
  return open(name, flags, mode);
#endif
}

// One line on the error stream: the prefix, the formatted message with its control characters
// escaped, and a newline.
VORN_PRINTF(2, 0) void report_line(const char *prefix, const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, fmt, args);
  progress_clear();  // a progress line on the terminal gives way: this line stands alone
  fprintf(stderr, "%s%s\n", prefix, escape_control(text).c_str());
}

}  // namespace

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_byte_escape(std::string &out, unsigned char u) {
  out += "\\x";
  out += HEX_DIGITS[u >> 4];
  out += HEX_DIGITS[u & 0xF];
}

// The length of the valid UTF-8 sequence at the start of text, 0 when it starts with a byte that
// begins none (a continuation byte, an overlong form, a surrogate, a code point beyond U+10FFFF
// or a sequence cut short); *code_point receives the code point.
size_t utf8_sequence(std::string_view text, uint32_t *code_point) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t cp, lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3Fu);
  }
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return length;
}

// Code points that a terminal or a log viewer takes as a line break or as an order of text:
// the C1 controls, the line and paragraph separators and the bidirectional embeddings,
// overrides and isolates.
bool breaks_a_line(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      uint32_t cp = 0;
      size_t length = utf8_sequence(text.substr(i), &cp);
      if (length == 0) {
        append_byte_escape(out, u);
        i++;
      } else {
        if (breaks_a_line(cp)) {
          out += "\\u{";
          for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(cp >> shift) & 0xF];
          out += '}';
        } else {
          out.append(text.substr(i, length));
        }
        i += length;
      }
      continue;
    }
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 || u == 0x7F) append_byte_escape(out, u);
    else out += c;
    i++;
  }
  return out;
}

void message(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
  fflush(stdout);
}

void verbose(const char *fmt, ...) {
  if (!g_verbose) return;
  va_list args;
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
  fflush(stdout);
}

void warning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  report_line("Warning: ", fmt, args);
  va_end(args);
}

VORN_PRINTF(1, 0) static void verror(const char *fmt, va_list args) {
  fflush(stdout);
  report_line("Error: ", fmt, args);
}

void check(bool cond, const char *fmt, ...) {
  if (cond) return;
  va_list args;
  va_start(args, fmt);
  verror(fmt, args);
  va_end(args);
  end_run(1);
}

void error_exit(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  verror(fmt, args);
  va_end(args);
  end_run(1);
}

void perror_exit(const char *text) {
  fflush(stdout);
  progress_clear();
  perror(text);
  end_run(1);
}

void assert_fail(const char *expr, const char *file, unsigned line, const char *function) {
  fflush(stdout);
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line,
          function, expr);
  fflush(stderr);
  abort();
}

// Worked in 64 bits so that a value near the top of the range cannot overflow on the way.
int32_t round_up(int32_t value, int32_t multiple) {
  int64_t m = multiple;
  return static_cast<int32_t>((value + m - 1) / m * m);
}

void *buf_alloc(int32_t size) {
  if (size < 0) error_exit("out of memory");
  void *buf = calloc(static_cast<size_t>(size) + 1, 1);  // +1: a zero size still gives a block
  if (!buf) error_exit("out of memory");
  return buf;
}

void buf_free(void *buf) { free(buf); }

namespace {

// Reads until size bytes are in or the file ends; one read call may return less. Returns the
// number of bytes read.
int32_t read_fully(int fd, uint8_t *buf, int32_t size) {
  int32_t done = 0;
  while (done < size) {
    ssize_t r = read(fd, buf + done, static_cast<size_t>(size - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) perror_exit("read()");
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

}  // namespace

int32_t load_file(const char *name, uint8_t *buf, int32_t size) {
  check(name != nullptr, "input file name is not specified");

  int fd = open_file(name, O_RDONLY, 0);
  if (fd < 0) perror_exit("open()");

  struct stat st {};
  int32_t n;
  if (fstat(fd, &st) != 0) {
    n = 0;  // no status, no length
  } else if (S_ISREG(st.st_mode)) {
    // A regular file is read up to its length or the buffer size, whichever is smaller; the
    // length is 64-bit, so a file of 2 GiB or more still fills the buffer.
    int64_t length = st.st_size;
    n = length < size ? static_cast<int32_t>(length) : size;
    check(read_fully(fd, buf, n) == n, "cannot fully read file");
  } else {
    // Anything else (a pipe, a terminal, a character device) has no length to take: it is read
    // until its end or until the buffer is full. A directory fails here with the system's reason.
    n = read_fully(fd, buf, size);
  }
  close(fd);
  return n;
}

void save_file(const char *name, const uint8_t *data, int32_t size) {
  check(name != nullptr, "output file name is not specified");

  int fd = open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) perror_exit("open()");

  int32_t done = 0;
  while (done < size) {
    ssize_t r = write(fd, data + done, static_cast<size_t>(size - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) perror_exit("write()");
    check(r > 0, "error writing the file");
    done += static_cast<int32_t>(r);
  }
  check(done == size, "error writing the file");
  // A file that cannot be closed may not have been stored.
  if (close(fd) != 0) perror_exit("write()");
}

void check_output_file(const char *name) {
  if (name == nullptr) return;  // save_file() reports it
  // A pipe, a terminal or another device is left to save_file(): opening it to try it would
  // already be a use of it (a reader on a named pipe would see its end).
  struct stat st {};
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // Created only to see that it can be: it goes again, so that a run that fails later leaves
    // no file behind.
    close(fd);
    unlink(name);
    return;
  }
  if (errno == EEXIST) {
    // A file already there stays as it is until the result replaces it.
    fd = open(name, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return;
    }
  }
  perror_exit("open()");
}

const uint8_t *mem_find(const uint8_t *data, int32_t data_len, const uint8_t *pattern, int32_t pattern_len) {
  if (data_len <= 0 || pattern_len <= 0 || data_len < pattern_len) return nullptr;
  for (int32_t i = 0; i <= data_len - pattern_len; i++) {
    if (memcmp(data + i, pattern, static_cast<size_t>(pattern_len)) == 0) return data + i;
  }
  return nullptr;
}
