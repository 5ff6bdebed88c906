// Every family on the bench, every action it supports, and the faults that can strike while the
// action runs: a probe that answers WAIT beyond its retries, FAULT, no acknowledge, a wrong echo
// or a short answer, a probe that stops answering or leaves the USB, a controller whose busy bit
// never clears or that raises an error bit, and a protected chip. Whatever strikes, the run ends
// with one error line and status 1, reports nothing as done that it did not finish, writes no
// read-back file, and leaves a chip that the next, clean run takes as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

enum action_t { ERASE, PROGRAM, VERIFY, READ, LOCK, UNLOCK, FUSES, ACTION_COUNT };

struct action_info_t {
  const char *name;
  const char *progress;  // what -b prints when the action begins
};
constexpr action_info_t ACTIONS[ACTION_COUNT] = {
    {"erase", "Erasing..."},       {"program", "Programming..."}, {"verify", "Verification..."},
    {"read", "Reading..."},        {"lock", "Locking..."},        {"unlock", "Unlocking..."},
    {"fuses", "Fuses:\n"},
};

// One family as the matrix drives it. image is the size of the image programmed and verified
// and of the range read (one or two of the family's units, to keep the runs short).
struct family_t {
  const char *target;      // the -t name
  const char *chip;        // the bench's chip line without its state
  uint32_t image;          // bytes
  const char *fuses;       // a fuse command that a clean chip takes twice, or null
  bool lock;               // -k is supported
  bool unlock;             // -u is supported
  const char *controller;  // the flash controller's first register, for at=
  // Chip parameters that make the controller raise an error bit during the actions listed
  // (a bit set per action), or null where the model has none.
  const char *error_params;
  unsigned error_actions;
  // Chip parameters of a protected chip, and the actions that must fail on it.
  const char *protect_params;
  unsigned protect_actions;
};

constexpr unsigned bit(action_t a) { return 1u << a; }
constexpr unsigned ACCESS = bit(PROGRAM) | bit(VERIFY) | bit(READ);

const family_t FAMILIES[] = {
    {"samd21", "chip samd flash_kb=32", 512, "w,51:48,0x5", true, true, "0x41004000", nullptr, 0, nullptr, 0},
    {"sam3x", "chip sam3x", 512, "w,1,1", true, true, "0x400E0A00", "flash_error=1", bit(PROGRAM), nullptr, 0},
    {"sam4s", "chip sam4", 1024, "w1,0,1", true, true, "0x400E0A00", "flash_error=1", bit(PROGRAM), nullptr, 0},
    {"same70", "chip same70", 1024, "w,9:0,0x300", true, true, "0x400E0C00", "flash_error=1", bit(PROGRAM), nullptr,
     0},
    {"stm32g0", "chip stm32g0", 4096, nullptr, false, false, "0x40022000", "wrp1a=0x00000000",
     bit(ERASE) | bit(PROGRAM), "rdp=0xBB", ACCESS},
    {"stm32g4", "chip stm32g4 flash_kb=128", 4096, "w0,22,0", false, false, "0x40022000", "wrp1a=0x00000000",
     bit(ERASE) | bit(PROGRAM), "rdp=0xBB", ACCESS},
    {"stm32wb55", "chip stm32wb55", 4096, nullptr, false, false, "0x58004000", "wrp1a=0x00000000",
     bit(ERASE) | bit(PROGRAM), "rdp=0xBB", ACCESS},
    {"py32f0", "chip py32f0", 256, "w2,15:0,0x1234", true, true, "0x40022000", "wrpr=0xFFFE",
     bit(ERASE) | bit(PROGRAM), "rdp=0xEE", ACCESS},
    {"gd32f4xx", "chip gd32f4 flash_kb=512", 16384, "w0,3:2,0", true, true, "0x40023C00", "spc=0xCC", bit(UNLOCK),
     "spc=0xBB", ACCESS},
    {"m480", "chip m480", 4096, "w3,7:0,0x5A", true, true, "0x4000C000", "worn=1", bit(PROGRAM),
     "config0=0xFFFFFFFD", ACCESS},
};

bool supports(const family_t &f, action_t a) {
  if (a == LOCK) return f.lock;
  if (a == UNLOCK) return f.unlock;
  if (a == FUSES) return f.fuses != nullptr;
  return true;
}

// What strikes. A fault line's faults (sim/bench_file.h) fire after a number of exchanges
// taken from a clean run of the same action, so that they strike in its middle; chip lines
// add their parameters to the chip.
enum trigger_t { AFTER, AT_CONTROLLER, AT_OPERATION, CHIP_BUSY, CHIP_ERROR, CHIP_PROTECTED };
struct fault_t {
  const char *name;
  const char *line;  // the fault line's faults
  trigger_t trigger;
};
const fault_t FAULTS[] = {
    {"WAIT beyond the retries", "stall=1", AFTER},
    {"FAULT", "fault=1", AFTER},
    {"no acknowledge", "no_ack=1", AFTER},
    {"wrong echo", "wrong_echo=1", AFTER},
    {"short answer", "short_answer=1", AFTER},
    {"probe stops answering", "silent", AFTER},
    {"probe unplugged", "unplug", AFTER},
    {"FAULT at the controller", "fault=1", AT_CONTROLLER},
    {"WAIT beyond the retries at the first flash operation", "stall=1", AT_OPERATION},
    {"busy bit never clears", "", CHIP_BUSY},
    {"controller error bit", "", CHIP_ERROR},
    {"protected chip", "", CHIP_PROTECTED},
};

// Which actions start a flash operation on a clean chip of the family (a read and a verify do
// not; a fuse command only where it writes).
bool starts_operation(action_t a) { return a != VERIFY && a != READ; }

std::vector<std::string> action_args(const family_t &f, action_t a) {
  std::string size = std::to_string(f.image);
  switch (a) {
    case ERASE: return {"-e"};
    case PROGRAM: return {"-p", "-f", "image.bin"};
    case VERIFY: return {"-v", "-f", "image.bin"};
    case READ: return {"-r", "-z", size, "-f", "back.bin"};
    case LOCK: return {"-k"};
    case UNLOCK: return {"-u"};
    case FUSES: return {"-F", f.fuses};
    default: return {};
  }
}

uint64_t stat_of(const std::string &stats, const std::string &name) {
  std::istringstream in(stats);
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == name) return value;
  return 0;
}

// stderr holds exactly one line that is an error, besides warnings.
bool one_error_line(const std::string &err) {
  std::istringstream lines(err);
  std::string line;
  int errors = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Warning: ", 0) == 0) continue;
    if (line.rfind("Error: ", 0) != 0) return false;
    errors++;
  }
  return errors == 1 && !err.empty() && err.back() == '\n';
}

class fault_matrix : public ::testing::TestWithParam<std::tuple<size_t, int>> {
 protected:
  const family_t &family() const { return FAMILIES[std::get<0>(GetParam())]; }
  action_t action() const { return static_cast<action_t>(std::get<1>(GetParam())); }

  std::string bench_text(const std::string &chip_extra, const std::string &fault) const {
    std::string text = std::string("probe hid\n") + family().chip + " state=chip.state" + chip_extra + "\nstats stats\n";
    if (!fault.empty()) text += "fault " + fault + "\n";
    return text;
  }

  // A bench of the family in the state the action starts from: programmed for a verify, locked
  // for an unlock.
  void prepare(e2e_bench &bench) const {
    bench.write("image.bin", e2e_image(family().image));
    if (!prepared_state_.empty()) bench.write("chip.state", prepared_state_);
  }

  void SetUp() override {
    const family_t &f = family();
    std::vector<std::string> prep;
    if (action() == VERIFY) prep = {"-p", "-f", "image.bin"};
    if (action() == UNLOCK && f.lock) prep = {"-k"};
    if (!prep.empty() && supports(f, action())) {
      e2e_bench bench(bench_text("", ""));
      bench.write("image.bin", e2e_image(f.image));
      prep.insert(prep.begin(), {"-t", f.target});
      program_result_t r = bench.run(prep);
      ASSERT_EQ(r.status, 0) << r.err;
      prepared_state_ = bench.read("chip.state");
    }
  }

  std::string prepared_state_;
};

TEST_P(fault_matrix, EndsWithOneErrorAndLeavesALoadableChip) {
  const family_t &f = family();
  const action_t a = action();
  if (!supports(f, a)) GTEST_SKIP() << f.target << " has no " << ACTIONS[a].name;
  std::vector<std::string> args = {"-b", "-t", f.target};
  for (const std::string &s : action_args(f, a)) args.push_back(s);

  // Where the action begins and ends on the wire: a run that fails its option check in select
  // has gone through everything before the action; a clean run of the action, all of it.
  uint64_t begin = 0, end = 0;
  {
    e2e_bench bench(bench_text("", ""));
    prepare(bench);
    program_result_t r = bench.run({"-t", f.target, "-r", "-o", "0x40000000", "-f", "x.bin"});
    ASSERT_EQ(r.status, 1) << r.err;
    begin = stat_of(bench.read("stats"), "usb_exchanges");
    r = bench.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    end = stat_of(bench.read("stats"), "usb_exchanges");
    ASSERT_GT(end, begin + 1);
  }

  for (const fault_t &fault : FAULTS) {
    std::string line = fault.line, chip_extra;
    switch (fault.trigger) {
      case AFTER: line += " after=" + std::to_string(begin + (end - begin) / 3); break;
      case AT_CONTROLLER:
        if (a == READ || a == VERIFY) continue;  // they read the flash, not the controller
        line += std::string(" at=") + f.controller;
        break;
      case AT_OPERATION:
      case CHIP_BUSY:
        if (!starts_operation(a)) continue;
        if (fault.trigger == AT_OPERATION) line += " operation";
        else chip_extra = " stuck_busy=1";
        break;
      case CHIP_ERROR:
        if (!f.error_params || !(f.error_actions & bit(a))) continue;
        chip_extra = std::string(" ") + f.error_params;
        break;
      case CHIP_PROTECTED:
        if (!f.protect_params || !(f.protect_actions & bit(a))) continue;
        chip_extra = std::string(" ") + f.protect_params;
        break;
    }
    SCOPED_TRACE(std::string(fault.name) + ": " + line + chip_extra);
    e2e_bench bench(bench_text(chip_extra, line));
    prepare(bench);
    program_result_t r = bench.run(args);
    const std::string cell = std::string("CELL ") + f.target + " " + ACTIONS[a].name + " / " + fault.name + ": ";
    EXPECT_EQ(r.status, 1) << cell << r.err;
    EXPECT_TRUE(one_error_line(r.err)) << cell << r.err;
    // The action began, and what it printed after its name reports nothing as done.
    size_t at = r.out.rfind(ACTIONS[a].progress);
    EXPECT_NE(at, std::string::npos) << cell << r.out;
    if (at != std::string::npos) {
      std::string after = r.out.substr(at);
      EXPECT_EQ(after.find("done."), std::string::npos) << cell << r.out;
      EXPECT_EQ(after.find(": OK"), std::string::npos) << cell << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(bench.path("back.bin"))) << cell;

    // The chip as the run left it takes the same action on a clean bench; a protected chip
    // stays protected until it is unlocked or erased.
    if (fault.trigger == CHIP_PROTECTED) continue;
    bench.write("bench", bench_text("", ""));
    r = bench.run(args);
    EXPECT_EQ(r.status, 0) << cell << "follow-up: " << r.err;
    if (a == READ) {
      EXPECT_EQ(bench.read("back.bin").size(), f.image);
    }
  }
}

std::string cell_name(const ::testing::TestParamInfo<std::tuple<size_t, int>> &info) {
  return std::string(FAMILIES[std::get<0>(info.param)].target) + "_" + ACTIONS[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(E2eFaultMatrix, fault_matrix,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(FAMILIES)),
                                            ::testing::Range(0, static_cast<int>(ACTION_COUNT))),
                         cell_name);

}  // namespace
