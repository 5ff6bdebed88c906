// The command line: options into the request record and the globals, the informational
// answers (usage, a family's help text, the fuse help), and the checks of the action set.
#include "vorn.h"

#include <getopt.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console.h"
#include "number.h"

target_options_t g_target_options = {
    .reset_duration = 0,
    .erase = false,
    .program = false,
    .verify = false,
    .lock = false,
    .unlock = false,
    .read = false,
    .file_name = nullptr,
    .offset = -1,
    .size = -1,
    .fuse_cmd = nullptr,
    .file_size = 0,
    .file_data = nullptr,
};

const char *g_target = nullptr;
bool g_list = false;
const char *g_serial = nullptr;
int32_t g_version = -1;
int32_t g_clock = 16000000;

namespace {

const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'b'},
    {"version", required_argument, nullptr, 'd'},
    {"reset", required_argument, nullptr, 'x'},
    {"erase", no_argument, nullptr, 'e'},
    {"program", no_argument, nullptr, 'p'},
    {"verify", no_argument, nullptr, 'v'},
    {"lock", no_argument, nullptr, 'k'},
    {"unlock", no_argument, nullptr, 'u'},
    {"read", no_argument, nullptr, 'r'},
    {"file", required_argument, nullptr, 'f'},
    {"target", required_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"serial", required_argument, nullptr, 's'},
    {"clock", required_argument, nullptr, 'c'},
    {"offset", required_argument, nullptr, 'o'},
    {"size", required_argument, nullptr, 'z'},
    {"fuse", required_argument, nullptr, 'F'},
    {nullptr, 0, nullptr, 0},
};

const char short_options[] = "hbd:x:epvkurf:t:ls:c:o:z:F:";

const char options_text[] =
    "Options:\n"
    "  -h, --help                 print this help message and exit\n"
    "  -b, --verbose              print verbose messages\n"
    "  -d, --version <version>    use a specified CMSIS-DAP version (default is best available)\n"
    "  -x, --reset <duration>     assert the reset pin before any other operation (duration in ms)\n"
    "  -e, --erase                perform a chip erase before programming\n"
    "  -p, --program              program the chip\n"
    "  -v, --verify               verify memory\n"
    "  -k, --lock                 lock the chip (set security bit)\n"
    "  -u, --unlock               unlock the chip (forces chip erase in most cases)\n"
    "  -r, --read                 read the whole content of the chip flash\n"
    "  -f, --file <file>          binary file to be programmed or verified; also read output file name\n"
    "  -t, --target <name>        specify a target type (use '-t list' for a list of supported target types)\n"
    "  -l, --list                 list all available debuggers\n"
    "  -s, --serial <number>      use a debugger with a specified serial number or index in the list\n"
    "  -c, --clock <freq>         interface clock frequency in kHz (default 16000)\n"
    "  -o, --offset <offset>      offset for the operation\n"
    "  -z, --size <size>          size for the operation\n"
    "  -F, --fuse <options>       operations on the fuses (use '-F help' for details)\n";

const char fuse_help_text[] =
    "Fuse operations format: <actions><section>,<index/range>,<value>\n"
    "  <actions>     - any combination of 'r' (read), 'w' (write), 'v' (verify)\n"
    "  <section>     - index of the fuse section, may be omitted if device has only\n"
    "                  one section; use '-h -t <target>' for more information\n"
    "  <index/range> - index of the fuse, or a range of fuses (limits separated by ':')\n"
    "                  specify ':' to read all fuses\n"
    "                  specify '*' to read and write values from a file\n"
    "  <value>       - fuses value or file name for write and verify operations\n"
    "                  immediate values must be 32 bits or less\n"
    "\n"
    "Multiple operations may be specified in the same command.\n"
    "They must be separated with a ';'.\n"
    "\n"
    "Exact fuse bits locations and values are target-dependent.\n"
    "\n"
    "Examples:\n"
    "  -F w,1,1             -- set fuse bit 1\n"
    "  -F w,8:7,0           -- clear fuse bits 8 and 7\n"
    "  -F v,31:0,0x12345678 -- verify that fuse bits 31-0 are equal to 0x12345678\n"
    "  -F wv,5,1            -- set and verify fuse bit 5\n"
    "  -F r1,:,             -- read all fuses in a section 1\n"
    "  -F wv,*,fuses.bin    -- write and verify all fuses from a file\n"
    "  -F w0,1,1;w1,5,0     -- set fuse bit 1 in section 0 and\n"
    "                          clear fuse bit 5 in section 1\n";

// The clock is given in kHz and kept in Hz in a signed 32-bit value.
constexpr uint32_t MAX_CLOCK_KHZ = INT32_MAX / 1000;

// The texts of the numeric options, converted once the informational answers are out of the
// way, so that -h and -F help answer even when a number is out of range. Repeats keep the last text.
struct number_texts_t {
  const char *version;
  const char *reset;
  const char *clock;
  const char *offset;
  const char *size;
};

// A number of option letter, as the command line reads it. The value is kept whatever follows
// the number, but text that is not wholly a number gets a warning, so that "-c 4MHz" (4 kHz) or
// "-z 256k" (256 bytes) does not pass unnoticed.
uint32_t option_number(char letter, const char *text) {
  const char *end = nullptr;
  uint32_t value = parse_number(text, &end);
  if (end == text)
    warning("'-%c %s' is no number and reads as 0", letter, text);
  else if (*end != '\0')
    warning("'-%c %s': the text after '%.*s' is ignored", letter, text, static_cast<int>(end - text), text);
  return value;
}

// A number read into a signed 32-bit field: the unsigned 32-bit value as is, so that -1 and
// 0xFFFFFFFF are the same value.
int32_t signed_option_number(char letter, const char *text) {
  return static_cast<int32_t>(option_number(letter, text));
}

void convert_numbers(const number_texts_t &texts) {
  if (texts.version) g_version = signed_option_number('d', texts.version);
  if (texts.reset) g_target_options.reset_duration = signed_option_number('x', texts.reset);
  if (texts.offset) g_target_options.offset = signed_option_number('o', texts.offset);
  if (texts.size) g_target_options.size = signed_option_number('z', texts.size);
  if (texts.clock) {
    uint32_t khz = option_number('c', texts.clock);
    if (khz > MAX_CLOCK_KHZ) error_exit("clock frequency '%s' is out of range (at most %u kHz)", texts.clock, MAX_CLOCK_KHZ);
    g_clock = static_cast<int32_t>(khz * 1000);
  }
}

[[noreturn]] void print_help(const char *program) {
  message("CMSIS-DAP SWD programmer. Built " __DATE__ " " __TIME__ ".\n\n");

  if (g_target) {
    const target_ops_t *ops = target_get_ops(g_target);
    if (ops->help)
      message("%s", ops->help);
    else
      message("Specified target does not have a help text.\n");
  } else {
    message("Usage: %s [options]\n", program);
    message("%s", options_text);
  }
  exit(0);
}

// getopt_long with its own diagnostic kept, but shown with the control characters of the
// command line escaped, like every other error line: the parser writes into a memory stream in
// place of the error stream for the call, and the text goes on from there to the error stream.
#ifdef _WIN32
// The C runtime's error stream cannot be replaced by a memory stream: the parser's descriptor 2
// is pointed at a temporary file for the call instead.
FILE *capture_errors_begin(int &saved) {
  // In the user's temporary folder (tmpfile() would want the drive's root), gone when closed.
  char *name = _tempnam(nullptr, "vorn");
  FILE *captured = name != nullptr ? fopen(name, "w+bD") : nullptr;
  free(name);
  if (captured == nullptr) return nullptr;
  fflush(stderr);
  saved = _dup(2);
  if (saved < 0 || _dup2(_fileno(captured), 2) != 0) {
    if (saved >= 0) _close(saved);
    fclose(captured);
    return nullptr;
  }
  return captured;
}

std::string capture_errors_end(FILE *captured, int saved) {
  fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  std::string text;
  char chunk[256];
  fseek(captured, 0, SEEK_SET);
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), captured)) > 0;) text.append(chunk, n);
  fclose(captured);
  return text;
}
#endif

int next_option(int argc, char **argv) {
#ifdef _WIN32
  int saved = -1;
  FILE *captured = capture_errors_begin(saved);
  if (captured == nullptr) return getopt_long(argc, argv, short_options, long_options, nullptr);
  int c = getopt_long(argc, argv, short_options, long_options, nullptr);
  std::string captured_text = capture_errors_end(captured, saved);
  char *text = captured_text.data();
  size_t length = captured_text.size();
#else
  char *text = nullptr;
  size_t length = 0;
  FILE *captured = open_memstream(&text, &length);
  if (captured == nullptr) return getopt_long(argc, argv, short_options, long_options, nullptr);
  FILE *error_stream = stderr;
  stderr = captured;
  int c = getopt_long(argc, argv, short_options, long_options, nullptr);
  stderr = error_stream;
  fclose(captured);
#endif
  if (length > 0) {
    // One diagnostic per call, one line ending in its newline: whatever else it holds came
    // from the command line.
    std::string_view line(text, length);
    if (line.back() == '\n') line.remove_suffix(1);
    fprintf(stderr, "%s\n", escape_control(line).c_str());
  }
#ifndef _WIN32
  free(text);
#endif
  return c;
}

}  // namespace

bool parse_command_line(int argc, char **argv) {
  target_options_t &opt = g_target_options;
  number_texts_t numbers = {};
  bool help = false;
  int c;

  while ((c = next_option(argc, argv)) != -1) {
    switch (c) {
      case 'h': help = true; break;
      case 'b': g_verbose = true; break;
      case 'd': numbers.version = optarg; break;
      case 'x': numbers.reset = optarg; break;
      case 'e': opt.erase = true; break;
      case 'p': opt.program = true; break;
      case 'v': opt.verify = true; break;
      case 'k': opt.lock = true; break;
      case 'u': opt.unlock = true; break;
      case 'r': opt.read = true; break;
      case 'f': opt.file_name = optarg; break;
      case 't': g_target = optarg; break;
      case 'l': g_list = true; break;
      case 's': g_serial = optarg; break;
      case 'c': numbers.clock = optarg; break;
      case 'o': numbers.offset = optarg; break;
      case 'z': numbers.size = optarg; break;
      case 'F': opt.fuse_cmd = optarg; break;
      default: exit(1);  // the parser has printed its diagnostic
    }
  }

  if (help) print_help(argv[0]);

  if (opt.fuse_cmd && strcmp(opt.fuse_cmd, "help") == 0) {
    message("%s", fuse_help_text);
    exit(0);
  }

  convert_numbers(numbers);

  check(optind >= argc, "malformed command line, use '-h' for more information");

  if (opt.read && (opt.erase || opt.program || opt.verify || opt.lock))
    error_exit("mutually exclusive actions specified");

  bool perform_actions = opt.unlock || opt.erase || opt.program || opt.verify || opt.lock || opt.read || opt.fuse_cmd;

  if (!perform_actions && !g_list && !g_target && opt.reset_duration != 0) error_exit("no actions specified");

  return perform_actions;
}

int vorn_main(int argc, char **argv) { return run_sequence(parse_command_line(argc, argv)); }
