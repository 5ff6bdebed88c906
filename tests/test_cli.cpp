// The command line: the informational answers, the checks of the action set, and the values
// the options leave in the request record and the globals.
#include <getopt.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "console.h"
#include "run_program.h"
#include "vorn.h"

namespace {

// The help tests compare this with the program's output character for character, right after the
// usage line, so a new option or a changed word in the program has to be repeated here.
const char *const options_text =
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

// Compared with the whole standard output of -F help. Unlike the answer to -h, no banner comes
// before it.
const char *const fuse_help_text =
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

// The banner carries the build date and time as the preprocessor writes them.
const std::regex banner("CMSIS-DAP SWD programmer\\. Built [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.\n\n");
// The sample date stands for whatever the build wrote: a three-letter month, a day padded with a
// space to two places and a fixed-width time give every banner the same 55 characters. sizeof also
// counts the closing null, hence the - 1. The tests use this length to cut the output into the
// banner and the text after it.
constexpr size_t BANNER_LENGTH = sizeof("CMSIS-DAP SWD programmer. Built Dec 10 2025 17:08:19.\n\n") - 1;

// Suits command lines that end while they are being parsed or checked. Tests whose command line
// gets past those checks run VORN_SIM_PATH instead.
program_result_t vorn(const std::vector<std::string> &args) { return run_program(VORN_PATH, args); }

// Labels a failed case with its arguments, each after one space and without quotes, so an empty
// argument shows as two spaces in a row or one at the end.
std::string with_args(std::vector<std::string> args) {
  std::string s;
  for (const std::string &a : args) s += " " + a;
  return s;
}

// Help has to win over errors that the same command line would otherwise end with, so most cases
// pair -h with something that is refused or answered differently without it.
TEST(CommandLine, HelpPrintsTheBannerAndUsageWhateverElseIsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"-e", "-r", "-h"},               // before the action checks
      {"image.bin", "-h"},              // before the stray-argument check
      {"-x", "100", "-h"},              // before "no actions specified"
      {"-F", "help", "-h"},             // before the fuse help
      {"-h", "-o", "0x100000000"},      // before a number out of range
      {"-h", "-c", "99999999"},
      {"-b", "-l", "-s", "3", "-d", "2", "-h"},
  };
  for (const auto &args : cases) {
    program_result_t r = vorn(args);
    EXPECT_EQ(r.status, 0) << with_args(args);
    EXPECT_EQ(r.err, "") << with_args(args);
    // Stops the test on a short output, since substr throws when its start lies past the end of
    // the string.
    ASSERT_GE(r.out.size(), BANNER_LENGTH) << with_args(args);
    // The build date differs from build to build, so the banner is matched by pattern and the rest
    // literally. regex_match has to cover its whole input, which is why the banner is cut out
    // first.
    EXPECT_TRUE(std::regex_match(r.out.substr(0, BANNER_LENGTH), banner)) << r.out.substr(0, BANNER_LENGTH);
    // The usage line repeats the path the program was started with, so the expected text is put
    // together from VORN_PATH.
    EXPECT_EQ(r.out.substr(BANNER_LENGTH), std::string("Usage: ") + VORN_PATH + " [options]\n" + options_text)
        << with_args(args);
  }
}

// The family's help text stands as it is after the banner; a legacy name also warns.
TEST(CommandLine, HelpWithATargetPrintsThatFamilysHelpText) {
  // The expected text comes from the target registry linked into this test, not from a copy, so a
  // family's help can be reworded without a change here.
  const char *help = target_get_ops("samd21")->help;
  ASSERT_NE(help, nullptr);
  struct case_t {
    std::vector<std::string> args;
    const char *err;
  };
  // The first two cases show that the place of -h, a refused pair of actions and a stray argument
  // make no difference. The third reaches the same help text through a legacy name, with the
  // warning on the error stream.
  const case_t cases[] = {
      {{"-t", "samd21", "-h"}, ""},
      {{"-h", "-e", "-r", "stray", "--target=samd21"}, ""},
      {{"-h", "-t", "atmel_cm0p"},
       "Warning: specifying 'atmel_cm0p' as a target name is deprecated; see '-t list' for a list of supported targets\n"},
  };
  for (const case_t &c : cases) {
    program_result_t r = vorn(c.args);
    EXPECT_EQ(r.status, 0) << with_args(c.args);
    EXPECT_EQ(r.err, c.err) << with_args(c.args);
    ASSERT_GE(r.out.size(), BANNER_LENGTH) << with_args(c.args);
    EXPECT_TRUE(std::regex_match(r.out.substr(0, BANNER_LENGTH), banner)) << r.out.substr(0, BANNER_LENGTH);
    EXPECT_EQ(r.out.substr(BANNER_LENGTH), help) << with_args(c.args);
  }
}

// The banner is already out when the target is looked up, so it stays on standard output although
// the run fails.
TEST(CommandLine, HelpForAnUnknownTargetEndsWithTheRegistryError) {
  program_result_t r = vorn({"-t", "no-such-family", "-h"});
  EXPECT_EQ(r.status, 1);
  // The match has to cover the whole output, so this also proves that no usage or help text
  // followed the banner.
  EXPECT_TRUE(std::regex_match(r.out, banner)) << r.out;
  EXPECT_EQ(r.err, "Error: unknown target type 'no-such-family'; see '-t list' for a list of supported targets\n");
}

TEST(CommandLine, FuseHelpIsPrintedWithoutTouchingTheProbe) {
  // The first element spells out its type so that the list's element type can be deduced from it;
  // the others can then be plain braces.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-F", "help"},
                                               {"--fuse=help", "stray"},  // before the stray-argument check
                                               {"-e", "-r", "-F", "help"},
                                               {"-F", "help", "-o", "0x100000000"}}) {  // before a number out of range
    program_result_t r = vorn(args);
    EXPECT_EQ(r.status, 0) << with_args(args);
    EXPECT_EQ(r.err, "") << with_args(args);
    EXPECT_EQ(r.out, fuse_help_text) << with_args(args);
  }
}

// Standard output has to stay empty: these refusals come before the banner or any other output.
TEST(CommandLine, RefusedCommandLinesEndWithOneErrorLine) {
  const std::string malformed = "Error: malformed command line, use '-h' for more information\n";
  const std::string exclusive = "Error: mutually exclusive actions specified\n";
  struct case_t {
    std::vector<std::string> args;
    std::string err;
  };
  // The clock is given in kHz and kept in Hz in a signed 32-bit value: 2147483 x 1000 = 2147483000
  // still fits, 2147484 x 1000 does not. -1 is read as unsigned, 4294967295, and so is far too
  // large. After --, -e counts as a plain argument and is refused as a stray one. -x and -b are no
  // actions, so they cannot make up a command line by themselves.
  const case_t cases[] = {
      {{"image.bin"}, malformed},
      {{"-p", "image.bin"}, malformed},
      {{"-e", "-r", "stray"}, malformed},  // the stray argument is seen first
      {{"--", "-e"}, malformed},
      {{"-r", "-e"}, exclusive},
      {{"-r", "-p"}, exclusive},
      {{"-r", "-v"}, exclusive},
      {{"-r", "-k"}, exclusive},
      {{"-u", "-r", "-e"}, exclusive},
      {{"--read", "--lock", "--unlock"}, exclusive},
      {{"-x", "100"}, "Error: no actions specified\n"},
      {{"-x", "-1", "-b"}, "Error: no actions specified\n"},
      {{"-o", "0x100000000"}, "Error: number '0x100000000' does not fit in 32 bits\n"},
      {{"-z", "99999999999999999999999"}, "Error: number '99999999999999999999999' does not fit in 32 bits\n"},
      {{"-c", "2147484"}, "Error: clock frequency '2147484' is out of range (at most 2147483 kHz)\n"},
      {{"-c", "-1"}, "Error: clock frequency '-1' is out of range (at most 2147483 kHz)\n"},
  };
  for (const case_t &c : cases) {
    program_result_t r = vorn(c.args);
    EXPECT_EQ(r.status, 1) << with_args(c.args);
    EXPECT_EQ(r.out, "") << with_args(c.args);
    EXPECT_EQ(r.err, c.err) << with_args(c.args);
  }
}

// Escaping has to hold on both ways out: in the program's own warnings and errors, and in the
// messages of the option parser.
TEST(CommandLine, TextOfTheUserStaysOnItsErrorLine) {
  struct case_t {
    std::vector<std::string> args;
    std::string err;
  };
  // In the second case a carriage return and the terminal sequence for one line up follow the
  // number. Printed raw they could overwrite earlier output; here they show as text in the warning
  // and again in the error.
  const case_t cases[] = {
      {{"-h", "-t", "samd21\nError: fake"},
       "Error: unknown target type 'samd21\\nError: fake'; see '-t list' for a list of supported targets\n"},
      {{"-c", "99999999\r\x1b[1A"},
       "Warning: '-c 99999999\\r\\x1b[1A': the text after '99999999' is ignored\n"
       "Error: clock frequency '99999999\\r\\x1b[1A' is out of range (at most 2147483 kHz)\n"},
  };
  for (const case_t &c : cases) {
    program_result_t r = vorn(c.args);
    EXPECT_EQ(r.status, 1) << with_args(c.args);
    EXPECT_EQ(r.err, c.err) << with_args(c.args);
  }
  // The parser's own diagnostics keep their wording, after the program's name.
  const case_t diagnostics[] = {
#ifdef _WIN32
      // The wording of the Windows C runtime's parser (mingw-w64's).
      {{"--x\nError: fake"}, ": unknown option -- x\\nError: fake\n"},
      {{"-\t"}, ": unknown option -- \\t\n"},
      {{"--erase=\x1b[2J"}, ": option doesn't take an argument -- erase\n"},
      {{"-o"}, ": option requires an argument -- o\n"},
#else
      {{"--x\nError: fake"}, ": unrecognized option '--x\\nError: fake'\n"},
      {{"-\t"}, ": invalid option -- '\\t'\n"},
      {{"--erase=\x1b[2J"}, ": option '--erase' doesn't allow an argument\n"},
#endif
  };
  for (const case_t &c : diagnostics) {
    program_result_t r = vorn(c.args);
    EXPECT_EQ(r.status, 1) << with_args(c.args);
    // The next line subtracts the sizes, which are unsigned: a shorter output would wrap round to
    // a huge start position.
    ASSERT_GE(r.err.size(), c.err.size()) << r.err;
    // The program's name in front depends on how it was started, so the end of the line alone is
    // compared.
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    // The first newline found is also the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A number option whose text is not wholly a number keeps the value it reads as (the unit tests
// below), with one warning line for that option; a number read whole gets none.
TEST(CommandLine, NumbersNotWhollyNumbersAreWarnedAbout) {
  struct case_t {
    std::vector<std::string> args;
    std::string err;
  };
  // Base 0 decides where a number stops: in 0x no digit follows the x, so the 0 alone is read; 089
  // is octal because of its leading 0 and stops at the 8. Blanks before a number belong to it,
  // blanks after it are left over. A warning names the option by its short letter even if the long
  // form was given, as --reset=0x10ms shows.
  const case_t cases[] = {
      {{"-c", "4MHz"}, "Warning: '-c 4MHz': the text after '4' is ignored\n"},
      {{"-z", "256k"}, "Warning: '-z 256k': the text after '256' is ignored\n"},
      {{"-o", "abc"}, "Warning: '-o abc' is no number and reads as 0\n"},
      {{"-o", ""}, "Warning: '-o ' is no number and reads as 0\n"},
      {{"-z", "-"}, "Warning: '-z -' is no number and reads as 0\n"},
      {{"-o", "0x"}, "Warning: '-o 0x': the text after '0' is ignored\n"},
      {{"-o", "089"}, "Warning: '-o 089': the text after '0' is ignored\n"},
      {{"-o", "12 "}, "Warning: '-o 12 ': the text after '12' is ignored\n"},
      {{"-d", "2.0"}, "Warning: '-d 2.0': the text after '2' is ignored\n"},
      {{"--reset=0x10ms"}, "Warning: '-x 0x10ms': the text after '0x10' is ignored\n"},
      // One line per option, the text escaped as in error lines.
      {{"-o", "1\n2", "-z", "x\xc2\x85"},
       "Warning: '-o 1\\n2': the text after '1' is ignored\nWarning: '-z x\\u{0085}' is no number and reads as 0\n"},
      // The last value of a repeated option is the one read.
      {{"-o", "abc", "-o", "5"}, ""},
      {{"-o", "5", "-o", "abc"}, "Warning: '-o abc' is no number and reads as 0\n"},
      // Numbers read whole.
      {{"-c", "500", "-o", "0x100", "-z", "-1", "-d", "0xFFFFFFFF", "-x", "0"}, ""},
      {{"-o", " 12", "-z", "+0X1f", "-c", "010"}, ""},
  };
  // -t list gives each run something to do that ends with status 0, so the warnings are all that
  // the error stream holds.
  for (const case_t &c : cases) {
    std::vector<std::string> args = {"-t", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    program_result_t r = run_program(VORN_SIM_PATH, args);
    EXPECT_EQ(r.status, 0) << with_args(args);
    EXPECT_EQ(r.err, c.err) << with_args(args);
  }
}

// A parser error is reported while the options are still being read, so neither help asked for
// earlier on the line nor the fuse help gets printed.
TEST(CommandLine, ParserDiagnosticsEndTheRunAtOnce) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-q"},
                                               {"--bogus"},
                                               {"-o"},
                                               {"-h", "-q"},  // a parser error comes before help
                                               {"-F", "help", "-f"}}) {
    program_result_t r = vorn(args);
    EXPECT_EQ(r.status, 1) << with_args(args);
    EXPECT_EQ(r.out, "") << with_args(args);
    EXPECT_NE(r.err, "") << with_args(args);
    // The Error: prefix belongs to the program's own refusals. Its absence shows that the parser's
    // message ended the run and no second error came after it.
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  }
}

// -x 0 is no reset at all, so it leaves a command line without options.
TEST(CommandLine, ResetOfZeroAloneActsAsNoOptions) {
  // The expected result is taken from a run without arguments instead of fixed text, so the test
  // holds whatever that run prints.
  program_result_t none = run_program(VORN_SIM_PATH, {});
  program_result_t zero = run_program(VORN_SIM_PATH, {"-x", "0"});
  EXPECT_EQ(zero.status, none.status);
  EXPECT_EQ(zero.out, none.out);
  EXPECT_EQ(zero.err, none.err);
}

// Parses in this process and describes every global that differs from its initial value.
class ParsedCommandLine : public ::testing::Test {
 protected:
  // The parser writes to globals of this process, so they are put back both before and after each
  // test; otherwise one test's options would show up in the next.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    // The record is filled by position, so a change in the order of its fields has to be followed
    // here. -1 in the offset and size, as in g_version below, means that the option was not given.
    g_target_options = target_options_t{0, false, false, false, false, false, false, nullptr, -1, -1, nullptr, 0, nullptr};
    g_target = nullptr;
    g_list = false;
    g_serial = nullptr;
    g_version = -1;
    g_clock = 16000000;
    g_verbose = false;
    // getopt keeps its position between calls. With glibc, 0 also clears its inner state, which
    // setting optind to 1 would not do.
    optind = 0;  // restart the parser
  }

  // Each parse starts from the initial values; text globals point into the arguments.
  static std::string parse(std::vector<std::string> args) {
    reset();
    // Takes the place of the program's name, which the parser skips.
    args.insert(args.begin(), "vorn");
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not grow or change from here on. The
    // parser may reorder the pointers, which leaves the strings where they are.
    for (std::string &a : args) argv.push_back(a.data());
    // Ends the array as main's argv ends. The count passed below comes from args and leaves this
    // entry out.
    argv.push_back(nullptr);
    bool actions = parse_command_line(static_cast<int>(args.size()), argv.data());

    const target_options_t &o = g_target_options;
    std::string d;
    // Joins the words with single spaces and none in front, so a parse that changed nothing gives
    // an empty string.
    auto add = [&d](const std::string &s) { d += (d.empty() ? "" : " ") + s; };
    if (actions) add("actions");
    if (o.reset_duration != 0) add("reset=" + std::to_string(o.reset_duration));
    if (o.erase) add("erase");
    if (o.program) add("program");
    if (o.verify) add("verify");
    if (o.lock) add("lock");
    if (o.unlock) add("unlock");
    if (o.read) add("read");
    if (o.file_name) add(std::string("file=") + o.file_name);
    // An offset of -1 cannot be told from a missing -o, so it adds no word; the same goes for the
    // size.
    if (o.offset != -1) add("offset=" + std::to_string(o.offset));
    if (o.size != -1) add("size=" + std::to_string(o.size));
    if (o.fuse_cmd) add(std::string("fuse=") + o.fuse_cmd);
    // No expected text contains these words, so a parse that already filled in the file's data or
    // size would fail its case.
    if (o.file_size != 0 || o.file_data) add("file data");
    if (g_target) add(std::string("target=") + g_target);
    if (g_list) add("list");
    if (g_serial) add(std::string("serial=") + g_serial);
    if (g_version != -1) add("version=" + std::to_string(g_version));
    // In Hz, while -c takes kHz: -c 500 shows as clock=500000.
    if (g_clock != 16000000) add("clock=" + std::to_string(g_clock));
    if (g_verbose) add("verbose");
    // The text of the globals has been copied into d. It has to be, since they point into args,
    // which is gone once this returns.
    return d;
  }
};

TEST_F(ParsedCommandLine, NumbersReadAsUnsignedBaseZeroIntoSignedFields) {
  struct case_t {
    std::vector<std::string> args;
    const char *parsed;
  };
  // Values are read as unsigned and stored as signed: 0x80000000 becomes -2147483648, and
  // 0xFFFFFFFF becomes -1, the mark for a missing option. The range is checked on the last value
  // given, so 0x100000000 followed by 3 is accepted. -c 0x10 is 16 kHz and gives 16000 Hz; -c 010
  // is octal, 8 kHz.
  const case_t cases[] = {
      {{}, ""},
      {{"-o", "100"}, "offset=100"},
      {{"-o", "0x100"}, "offset=256"},
      {{"-o", "0X1f"}, "offset=31"},
      {{"-o", "0100"}, "offset=64"},
      {{"-o", "089"}, "offset=0"},  // octal stops at the 8
      {{"-o", "-16"}, "offset=-16"},
      {{"-o", "junk"}, "offset=0"},
      {{"-o", "12junk"}, "offset=12"},
      {{"-o", "-1"}, ""},  // -1 and 0xFFFFFFFF are the same as no -o
      {{"-z", "0xFFFFFFFF"}, ""},
      {{"-z", "4294967295"}, ""},
      {{"-z", "0x80000000"}, "size=-2147483648"},
      {{"-o", "1", "-o", "2"}, "offset=2"},  // the last value wins
      {{"-o", "0x100000000", "-o", "3"}, "offset=3"},
      {{"-c", "500"}, "clock=500000"},
      {{"-c", "0x10"}, "clock=16000"},
      {{"-c", "010"}, "clock=8000"},
      {{"-c", "2147483"}, "clock=2147483000"},
      {{"-c", "0"}, "clock=0"},
      {{"-d", "2"}, "version=2"},
      {{"-d", "0xFFFFFFFF"}, ""},
      {{"-x", "0"}, ""},
      {{"-x", "0x20", "-t", "samd21"}, "reset=32 target=samd21"},
      {{"-x", "100", "-l"}, "reset=100 list"},
      {{"-s", "007"}, "serial=007"},  // the serial stays text
  };
  for (const case_t &c : cases) EXPECT_EQ(parse(c.args), c.parsed) << with_args(c.args);
}

TEST_F(ParsedCommandLine, ActionsAndTextsLandInTheRequest) {
  struct case_t {
    std::vector<std::string> args;
    const char *parsed;
  };
  // The expected words stand in the order in which parse adds them, not in that of the command
  // line. Unlock goes together with read, though erase would not. Help with a capital is not the
  // request for the fuse help and stays a fuse command. In the long-form case 1000 kHz becomes
  // 1000000 Hz and 0x800 becomes 2048.
  const case_t cases[] = {
      {{"-b", "-t", "samd21", "-e", "-p", "-v", "-f", "image.bin"},
       "actions erase program verify file=image.bin target=samd21 verbose"},
      {{"-u", "-r", "-f", "out.bin"}, "actions unlock read file=out.bin"},
      {{"-k"}, "actions lock"},
      {{"-F", "w,1,1"}, "actions fuse=w,1,1"},
      {{"-F", "Help"}, "actions fuse=Help"},
      {{"-t", "samd21"}, "target=samd21"},
      {{"--verbose", "--version=1", "--reset", "5", "--erase", "--program", "--verify", "--lock", "--unlock",
        "--file=a.bin", "--target", "stm32g0", "--list", "--serial=ABC", "--clock", "1000", "--offset", "0x800",
        "--size=1024", "--fuse", "r,:,"},
       "actions reset=5 erase program verify lock unlock file=a.bin offset=2048 size=1024 fuse=r,:, target=stm32g0 "
       "list serial=ABC version=1 clock=1000000 verbose"},
      {{"-f", "a.bin", "-p", "-t", "x"}, "actions program file=a.bin target=x"},  // permuted freely
  };
  for (const case_t &c : cases) EXPECT_EQ(parse(c.args), c.parsed) << with_args(c.args);
}

}  // namespace
