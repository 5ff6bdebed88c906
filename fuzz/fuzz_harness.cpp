// The harness side of the fuzz build: ending a run by throwing, files kept in a directory of
// the harness's own, and the state reset between inputs.
#include "fuzz_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"
#include "fuzz_platform.h"

namespace {

// The files an input may name all land in this directory, as one of a few fixed names, so
// that no input can write outside it or fill it.
std::string g_file_dir;
constexpr size_t FILE_SLOTS = 4;

void remove_file_dir() {
  if (!g_file_dir.empty()) std::filesystem::remove_all(g_file_dir);
}

}  // namespace

void fuzz_end_run(int status) {
  fflush(stdout);
  throw fuzz_run_ended{status};
}

int fuzz_open_file(const char *name, int flags, int mode) {
  if (g_file_dir.empty()) {
    char tmpl[] = "/tmp/vorn-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_file_dir = tmpl;
    atexit(remove_file_dir);
  }
  // An empty name fails as the system fails it; any other maps to a slot by its text.
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  size_t slot = std::hash<std::string_view>{}(name) % FILE_SLOTS;
  std::string path = g_file_dir + "/file" + std::to_string(slot);
  return open(path.c_str(), flags | O_CLOEXEC, mode);
}

void fuzz_reset_state() {
  dbg_close();
  dap_interface = DAP_INTERFACE_NONE;
  dap_dp_version = 1;
  dap_target_id = 0xFFFFFFFF;
  dap_jtag_index = 0;
  dap_transfer_fuzz_reset();
  dap_jtag_fuzz_reset();
  fuzz_platform_reset();
}
