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
#include "jed_fixture.h"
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

// One family as the matrix drives it; the sizes are one or two of the family's units, to keep
// the runs short. Unnamed fields are false or null.
struct family_t {
  const char *target;  // the -t name
  const char *chip;    // the bench's chip line without its state
  const char *probe = "probe hid";
  std::string (*image_file)() = nullptr;  // the image file's bytes, if not e2e_image(image)
  uint32_t image;      // bytes programmed and verified
  uint32_t read;       // bytes read back (a whole number of the family's read units)
  const char *fuses = nullptr;  // a fuse command that a clean chip takes twice, or null
  bool lock = false;            // -k is supported
  bool unlock = false;          // -u is supported
  // Addresses for at=: the flash, which a read and a verify access first; the controller's
  // status register, which every flash operation polls, where select does not touch it
  // already (the EEFC parts read their flash descriptor there, the M480 its configuration);
  // where a program goes first if not there (the EEFC page latch in the flash, the M480's
  // multi-word data register); the register of the chip erase where erase and unlock go
  // there (the SAM D's DSU).
  const char *flash_base;
  const char *status_reg = nullptr;
  const char *program_reg = nullptr;
  const char *chip_erase_reg = nullptr;
  // A locked chip stays open to the debugger, so that -u takes it back (the EEFC parts close
  // to the debugger until their ERASE pin is raised: the bench's erase_pin=1).
  bool unlock_when_locked = false;
  // Chip parameters that make the controller raise an error bit during the actions listed
  // (a bit set per action), or null where the model has none.
  const char *error_params = nullptr;
  unsigned error_actions = 0;
  bool error_in_options = false;  // the parameters set option bytes, kept with the chip's state
  // Chip parameters that make option programming fail with an error bit during the actions
  // listed (the ST-style chips' OPTVERR), or null.
  const char *option_error_params = nullptr;
  unsigned option_error_actions = 0;
  // Chip parameters of a protected chip, and the actions that must fail on it (the SAM D5x's
  // chip-erase lock refuses the chip erase).
  const char *protect_params = nullptr;
  unsigned protect_actions = 0;
  // Fuse commands that protect the start of the flash and open it again, where a protected
  // region makes the actions listed raise an error bit (a SAM4 lock region: FLOCKE; the SAM
  // D21's and D5x's boot region, BOOTPROT: LOCKE).
  const char *lock_region = nullptr;
  const char *unlock_region = nullptr;
  unsigned lock_region_actions = 0;
  // A fuse write cut short leaves a row whose check fails, and the BootROM then refuses
  // the debugger until a chip erase (-u) (the SAM L10/L11's User Row and its CRC).
  bool cut_fuses_need_unlock = false;
  // The device is reached over JTAG: no SWD transfer, so no acknowledge to spoil and no bus.
  bool jtag = false;
  // The selection reads the chip's configuration to judge a lock (the SAM L11's BOCOR), so a
  // fault in the middle of a lock's exchanges may strike before the lock begins.
  bool select_judges_lock = false;
};

constexpr unsigned bit(action_t a) { return 1u << a; }
constexpr unsigned ACCESS = bit(PROGRAM) | bit(VERIFY) | bit(READ);
// A secured EEFC chip refuses every action at selection (the follow-up of a lock raises the
// ERASE pin, which opens the chip, so the lock is left out).
constexpr unsigned EEFC_SECURED_ACTIONS = ACCESS | bit(ERASE) | bit(UNLOCK) | bit(FUSES);

const family_t FAMILIES[] = {
    {.target = "samd21", .chip = "chip samd flash_kb=32", .image = 512, .read = 512, .fuses = "w,51:48,0x5",
     .lock = true, .unlock = true, .flash_base = "0x00000000", .status_reg = "0x41004014",
     .chip_erase_reg = "0x41002100", .unlock_when_locked = true,
     .error_params = "failing_page=0x40 failing_row=0x804000", .error_actions = bit(PROGRAM) | bit(FUSES),
     .lock_region = "w,2:0,6", .unlock_region = "w,2:0,7", .lock_region_actions = bit(PROGRAM)},
    {.target = "samd51", .chip = "chip samd5x", .image = 512, .read = 8192, .fuses = "w,29:26,13", .lock = true,
     .unlock = true, .flash_base = "0x00000000", .status_reg = "0x41004012", .program_reg = "0x00000000",
     .chip_erase_reg = "0x41002100", .unlock_when_locked = true, .error_params = "failing_block=0",
     .error_actions = bit(PROGRAM), .protect_params = "chip_erase_lock=1", .protect_actions = bit(ERASE) | bit(UNLOCK),
     .lock_region = "w,29:26,13", .unlock_region = "w,29:26,15", .lock_region_actions = bit(PROGRAM)},
    {.target = "saml11", .chip = "chip saml1x", .image = 256, .read = 256, .fuses = "w0,87:80,0x5A", .lock = true,
     .unlock = true, .flash_base = "0x00000000", .program_reg = "0x00000000", .unlock_when_locked = true,
     .error_params = "worn=1", .error_actions = bit(PROGRAM) | bit(FUSES), .cut_fuses_need_unlock = true,
     .select_judges_lock = true},
    {.target = "sam3x", .chip = "chip sam3x", .image = 512, .read = 512, .fuses = "w,1,1", .lock = true,
     .unlock = true, .flash_base = "0x00080000", .program_reg = "0x00080000", .protect_params = "secured=1",
     .protect_actions = EEFC_SECURED_ACTIONS},
    {.target = "sam4s", .chip = "chip sam4", .image = 1024, .read = 8192, .fuses = "w1,0,1", .lock = true,
     .unlock = true, .flash_base = "0x00400000", .program_reg = "0x00400000", .error_params = "flash_error=1",
     .error_actions = bit(PROGRAM), .protect_params = "secured=1", .protect_actions = EEFC_SECURED_ACTIONS,
     .lock_region = "w1,0,1", .unlock_region = "w1,0,0", .lock_region_actions = bit(ERASE) | bit(PROGRAM)},
    {.target = "same70", .chip = "chip same70", .image = 1024, .read = 8192, .fuses = "w,9:0,0x300", .lock = true,
     .unlock = true, .flash_base = "0x00400000", .program_reg = "0x00400000", .error_params = "flash_error=1", .error_actions = bit(PROGRAM),
     .protect_params = "secured=1", .protect_actions = EEFC_SECURED_ACTIONS},
    {.target = "stm32g0", .chip = "chip stm32g0", .image = 2048, .read = 2048, .flash_base = "0x08000000",
     .program_reg = "0x08000000", .error_params = "wrp1a=0x00000000", .error_actions = bit(ERASE) | bit(PROGRAM), .error_in_options = true,
     .protect_params = "rdp=0xBB", .protect_actions = ACCESS},
    {.target = "stm32g4", .chip = "chip stm32g4 flash_kb=128", .image = 2048, .read = 2048, .fuses = "w0,22,0",
     .flash_base = "0x08000000", .program_reg = "0x08000000", .error_params = "wrp1a=0x00000000",
     .error_actions = bit(ERASE) | bit(PROGRAM), .error_in_options = true, .option_error_params = "option_program_fails=1",
     .option_error_actions = bit(FUSES), .protect_params = "rdp=0xBB", .protect_actions = ACCESS},
    {.target = "stm32wb55", .chip = "chip stm32wb55", .image = 1024, .read = 4096, .flash_base = "0x08000000",
     .program_reg = "0x08000000", .error_params = "wrp1a=0x00000000", .error_actions = bit(ERASE) | bit(PROGRAM), .error_in_options = true,
     .protect_params = "rdp=0xBB", .protect_actions = ACCESS},
    {.target = "py32f0", .chip = "chip py32f0", .image = 256, .read = 256, .fuses = "w2,15:0,0x1234", .lock = true,
     .unlock = true, .flash_base = "0x08000000", .program_reg = "0x08000000", .unlock_when_locked = true,
     .error_params = "wrpr=0xFFFE", .error_actions = bit(ERASE) | bit(PROGRAM), .error_in_options = true,
     .option_error_params = "option_program_fails=1", .option_error_actions = bit(LOCK) | bit(UNLOCK) | bit(FUSES),
     .protect_params = "rdp=0xEE",
     .protect_actions = ACCESS},
    {.target = "gd32f4xx", .chip = "chip gd32f4 flash_kb=512", .image = 1024, .read = 1024, .fuses = "w0,3:2,0",
     .lock = true, .unlock = true, .flash_base = "0x08000000", .status_reg = "0x40023C0C",
     .unlock_when_locked = true, .error_params = "spc=0xCC", .error_actions = bit(UNLOCK), .error_in_options = true,
     .protect_params = "spc=0xBB", .protect_actions = ACCESS},
    {.target = "m480", .chip = "chip m480", .image = 512, .read = 4096, .fuses = "w3,7:0,0x5A", .lock = true,
     .unlock = true, .flash_base = "0x00000000", .program_reg = "0x4000C080", .unlock_when_locked = true,
     .error_params = "worn=1", .error_actions = bit(PROGRAM) | bit(LOCK) | bit(FUSES), .protect_params = "config0=0xFFFFFFFD",
     .protect_actions = ACCESS},
    // Protected: block protection over the whole flash with its status registers locked (SRP
    // and SRL, one-time programmed).
    {.target = "rp2040", .chip = "chip rp2040", .probe = "probe bulk", .image = 1024, .read = 4096,
     .flash_base = "0x13000000", .protect_params = "sr1=0x9C sr2=0x01", .protect_actions = bit(ERASE) | bit(PROGRAM)},
    // A whole design with user flash pages, on a slow probe that keeps the polls of a
    // controller that never finishes few. Bulk: most of the program's packets only write, and a
    // HID report cut short after its status reads as OK (its padding is zeros), so there a short
    // answer strikes nothing that could tell.
    {.target = "lcmxo2", .chip = "chip machxo2", .probe = "probe bulk latency_us=20000",
     .image_file = [] {
       jed_content c = jed_design("LCMXO2-1200HC");
       c.ufm = {{"TAG DATA", 3, std::vector<uint8_t>(32, 0x5A)}};
       c.usercode = 0x0BADCAFE;
       return jed_file("LCMXO2-1200HC", c);
     },
     .image = 0, .read = 0,
     .flash_base = nullptr, .error_params = "fail_row=2", .error_actions = bit(PROGRAM),
     .protect_params = "secured=1", .protect_actions = bit(VERIFY), .jtag = true},
};

bool supports(const family_t &f, action_t a) {
  if (a == READ) return f.read != 0;
  if (a == LOCK) return f.lock;
  if (a == UNLOCK) return f.unlock;
  if (a == FUSES) return f.fuses != nullptr;
  return true;
}

// What strikes. A fault line's faults (sim/bench_file.h) fire in the middle of the action's
// exchanges, counted on clean runs, at its first access of a register or its flash, or at its
// first flash operation; the others add parameters to the chip line.
enum trigger_t { AFTER, AT_REGISTER, AT_OPERATION, CHIP_BUSY, CHIP_ERROR, OPTION_ERROR, REGION_LOCKED, CHIP_PROTECTED };
struct fault_t {
  const char *name;
  const char *line;  // the fault line's faults
  trigger_t trigger;
  bool swd_ack;  // it answers SWD transfers
};
const fault_t FAULTS[] = {
    {"WAIT beyond the retries", "stall=1", AFTER, true},
    {"FAULT", "fault=1", AFTER, true},
    {"no acknowledge", "no_ack=1", AFTER, true},
    {"wrong echo", "wrong_echo=1", AFTER, false},
    {"short answer", "short_answer=1", AFTER, false},
    {"probe stops answering", "silent", AFTER, false},
    {"probe unplugged", "unplug", AFTER, false},
    {"FAULT after the action's first access of its register or its flash", "fault=1", AT_REGISTER, true},
    {"WAIT beyond the retries at the first flash operation", "stall=1", AT_OPERATION, true},
    {"busy bit never clears", "", CHIP_BUSY, false},
    {"controller error bit", "", CHIP_ERROR, false},
    {"option programming error bit", "", OPTION_ERROR, false},
    {"locked region", "", REGION_LOCKED, false},
    {"protected chip", "", CHIP_PROTECTED, false},
};

// Which actions start a flash operation (a read and a verify do not; the fuse commands of the
// table all write).
bool starts_operation(action_t a) { return a != VERIFY && a != READ; }

// The arguments of the action, after "-b -t <family>".
std::vector<std::string> action_args(const family_t &f, action_t a) {
  std::string size = std::to_string(f.read);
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

  std::string bench_text(const std::string &chip_extra, const std::string &fault = "") const {
    std::string text = std::string(family().probe) + "\n" + family().chip + " state=chip.state" + chip_extra + "\nstats stats\n";
    if (!fault.empty()) text += "fault " + fault + "\n";
    return text;
  }

  program_result_t run(const e2e_bench &bench, const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"-b", "-t", family().target};
    all.insert(all.end(), args.begin(), args.end());
    return bench.run(all);
  }

  // A bench of the family in the state the action starts from: programmed for a verify,
  // locked for an unlock where a locked chip can be unlocked.
  void prepare(e2e_bench &bench, bool with_state = true) const {
    bench.write("image.bin", family().image_file ? family().image_file() : e2e_image(family().image));
    if (with_state && !prepared_state_.empty()) bench.write("chip.state", prepared_state_);
  }

  void SetUp() override {
    const family_t &f = family();
    std::vector<std::string> prep;
    if (action() == VERIFY) prep = {"-p", "-f", "image.bin"};
    if (action() == UNLOCK && f.lock && f.unlock_when_locked) prep = {"-k"};
    if (!prep.empty() && supports(f, action())) {
      e2e_bench bench(bench_text(""));
      prepare(bench);
      program_result_t r = run(bench, prep);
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
  const std::vector<std::string> args = action_args(f, a);

  // Where the action begins and ends on the wire: a fuse command on a section that no family
  // has fails at once, before any access of its own (or the family has no fuses), so a run of
  // it alone ends right after select, and a run of it after the action ends right after the
  // action.
  uint64_t begin = 0, end = 0;
  {
    e2e_bench bench(bench_text(""));
    prepare(bench);
    const std::string none = "r99,:";
    program_result_t r = run(bench, {"-F", none});
    ASSERT_EQ(r.status, 1) << r.err;
    begin = stat_of(bench.read("stats"), "usb_exchanges");
    std::vector<std::string> measured = args;
    if (a == FUSES)
      measured.back() += ";" + none;
    else
      measured.insert(measured.end(), {"-F", none});
    r = run(bench, measured);
    ASSERT_EQ(r.status, 1) << r.err;
    ASSERT_NE(r.out.find(ACTIONS[a].progress), std::string::npos) << r.out;
    end = stat_of(bench.read("stats"), "usb_exchanges");
    ASSERT_GT(end, begin + 1);
  }

  for (const fault_t &fault : FAULTS) {
    if (fault.swd_ack && f.jtag) continue;
    std::string line = fault.line, chip_extra;
    switch (fault.trigger) {
      case AFTER: line += " after=" + std::to_string(begin + (end - begin) / 2); break;
      case AT_REGISTER:
        if (a == READ || a == VERIFY) {
          line += std::string(" at=") + f.flash_base;
        } else if (a == PROGRAM && f.program_reg) {
          line += std::string(" at=") + f.program_reg;
        } else if ((a == ERASE || a == UNLOCK) && f.chip_erase_reg) {
          line += std::string(" at=") + f.chip_erase_reg;
        } else if (f.status_reg) {
          line += std::string(" at=") + f.status_reg;
        } else {
          continue;
        }
        break;
      case AT_OPERATION:
      case CHIP_BUSY:
        if (!starts_operation(a)) continue;
        if (fault.trigger == AT_OPERATION)
          line += " operation";
        else
          chip_extra = " stuck_busy=1";
        break;
      case CHIP_ERROR:
        if (!f.error_params || !(f.error_actions & bit(a))) continue;
        chip_extra = std::string(" ") + f.error_params;
        break;
      case OPTION_ERROR:
        if (!f.option_error_params || !(f.option_error_actions & bit(a))) continue;
        chip_extra = std::string(" ") + f.option_error_params;
        break;
      case REGION_LOCKED:
        if (!(f.lock_region_actions & bit(a))) continue;
        break;
      case CHIP_PROTECTED:
        if (!f.protect_params || !(f.protect_actions & bit(a))) continue;
        chip_extra = std::string(" ") + f.protect_params;
        break;
    }
    const std::string cell = std::string("CELL ") + f.target + " " + ACTIONS[a].name + " / " + fault.name + " (" +
                             line + chip_extra + "): ";
    e2e_bench bench(bench_text(chip_extra, line));
    // A chip of other parameters starts blank: a state saved from the plain chip would hold
    // the plain chip's protection.
    prepare(bench, chip_extra.empty());
    if (fault.trigger == REGION_LOCKED) {
      ASSERT_EQ(run(bench, {"-F", f.lock_region}).status, 0) << cell;
    }
    program_result_t r = run(bench, args);
    EXPECT_EQ(r.status, 1) << cell << r.err;
    EXPECT_TRUE(one_error_line(r.err)) << cell << r.err;
    // The action began (a protected chip may be refused at select), and what it printed
    // after its name reports nothing as done.
    size_t at = r.out.rfind(ACTIONS[a].progress);
    if (fault.trigger != CHIP_PROTECTED && !(a == LOCK && f.select_judges_lock && fault.trigger == AFTER)) {
      EXPECT_NE(at, std::string::npos) << cell << r.out;
    }
    std::string after = at == std::string::npos ? "" : r.out.substr(at);
    EXPECT_EQ(after.find("done."), std::string::npos) << cell << r.out;
    EXPECT_EQ(after.find(": OK"), std::string::npos) << cell << r.out;
    EXPECT_FALSE(std::filesystem::exists(bench.path("back.bin"))) << cell;

    // The chip as the run left it loads in the next run, on a clean bench. A protected chip,
    // or one whose option bytes make the controller raise the error, refuses the action again
    // with the same error; one that a lock may have closed is opened first; otherwise the
    // action itself succeeds.
    const std::string failed = r.err;
    const bool fails_again =
        fault.trigger == CHIP_PROTECTED || (fault.trigger == CHIP_ERROR && f.error_in_options);
    bench.write("bench", bench_text(""));
    std::vector<std::string> next = args;
    if (a == LOCK && f.unlock_when_locked) next = {"-u", "-k"};
    if (a == LOCK && !f.unlock_when_locked) {
      bench.write("bench", bench_text(" erase_pin=1"));
      run(bench, {"-e"});
      bench.write("bench", bench_text(""));
    }
    if (fault.trigger == REGION_LOCKED) {
      r = run(bench, {"-F", f.unlock_region});
      EXPECT_EQ(r.status, 0) << cell << "region unlock: " << r.err;
    }
    if (a == FUSES && f.cut_fuses_need_unlock) {
      r = run(bench, {"-u"});
      EXPECT_EQ(r.status, 0) << cell << "unlock: " << r.err;
    }
    r = run(bench, next);
    if (fails_again) {
      EXPECT_EQ(r.status, 1) << cell << "again: " << r.err;
      EXPECT_EQ(r.err, failed) << cell << "again";
    } else {
      EXPECT_EQ(r.status, 0) << cell << "follow-up: " << r.err;
      if (a == READ) {
        EXPECT_EQ(bench.read("back.bin").size(), f.read) << cell;
      }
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
