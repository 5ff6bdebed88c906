// The Windows form of run_program.h: programs started with CreateProcess, their standard streams
// on pipes. Windows has no fork, so a piece of code "in a child process" runs in this test
// program started again for the current test alone: the child runs the test from its start, the
// answers of the test's earlier children handed to it from a file, up to the call whose child it
// is, runs that call's body and ends there. The test must reach its children the same way every
// time it runs (none of the tests depends on anything but its own bench and its children).
#pragma once

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <unistd.h>
// Without the sockets' names (NO_ADDRESS and the like), which the bench's names would meet.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct program_result_t {
  int status = -1;  // the exit status (an abort() ends with 3 there)
  std::string out;  // everything written to the standard output
  std::string err;  // everything written to the standard error
};

// The POSIX calls the tests use to set their children's environment.
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }

namespace run_program_detail {

// The environment variables that make this program a child: the test and the number of its
// call to run, and the file holding the answers of the calls before it.
constexpr const char *CHILD_CALL_VARIABLE = "VORN_TEST_CHILD_CALL";
constexpr const char *CHILD_ANSWERS_VARIABLE = "VORN_TEST_CHILD_ANSWERS";

// The standard output and error of a child, set aside until its call is reached.
inline int g_child_stdout = -1, g_child_stderr = -1;

// A child prints nothing of the test framework's own, nor what the test prints on its way to
// the child's call: its standard output and error are what that call's body prints.
inline const bool child_is_quiet = [] {
  if (getenv(CHILD_CALL_VARIABLE) == nullptr) return false;
  ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  g_child_stdout = _dup(1);
  g_child_stderr = _dup(2);
  int nowhere = _open("NUL", _O_WRONLY);
  _dup2(nowhere, 1);
  _dup2(nowhere, 2);
  _close(nowhere);
  return true;
}();

// The process id that names a test's files: the parent's, in a child.
inline int test_process_id() {
  const char *parent = getenv("VORN_TEST_PARENT_PID");
  return parent != nullptr ? atoi(parent) : _getpid();
}

// One argument as the C runtime splits a command line: quoted, backslashes before a quote doubled.
inline std::string quote(const std::string &arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

inline std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=', 1)); }

inline void read_all(HANDLE pipe, std::string *out) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof(buf), &n, nullptr) && n > 0) out->append(buf, n);
}

inline program_result_t run(const std::string &dir, const std::string &path, const std::vector<std::string> &args,
                            const std::vector<std::string> &env, const std::string &input, bool merge_err) {
  std::string block;
  if (char *current = GetEnvironmentStringsA()) {
    for (const char *e = current; *e; e += strlen(e) + 1) {
      bool replaced = false;
      for (const std::string &extra : env) replaced = replaced || name_of(extra) == name_of(e);
      if (!replaced) block.append(e).push_back('\0');
    }
    FreeEnvironmentStringsA(current);
  }
  // An entry without a value ("NAME") only takes the variable away.
  for (const std::string &extra : env) {
    if (extra.find('=', 1) != std::string::npos) block.append(extra).push_back('\0');
  }
  block.push_back('\0');

  std::string command = quote(path);
  for (const std::string &a : args) command += " " + quote(a);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
      !CreatePipe(&err_r, &err_w, &inherit, 0))
    abort();
  for (HANDLE own : {in_w, out_r, err_r}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_r;
  startup.hStdOutput = out_w;
  startup.hStdError = merge_err ? out_w : err_w;
  PROCESS_INFORMATION process{};
  fflush(stdout);
  fflush(stderr);
  // Under wine a start now and then fails with ERROR_INTERNAL_ERROR when the machine is busy;
  // a few more tries, a moment apart, get past it.
  constexpr int START_TRIES = 5;
  constexpr DWORD START_RETRY_MS = 100;
  BOOL started = FALSE;
  DWORD create_error = 0;
  for (int attempt = 0; attempt < START_TRIES && !started; attempt++) {
    if (attempt > 0) Sleep(START_RETRY_MS);
    started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, block.data(),
                             dir.empty() ? nullptr : dir.c_str(), &startup, &process);
    create_error = started ? 0 : GetLastError();
  }
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);

  program_result_t result;
  std::thread out_reader(read_all, out_r, &result.out);
  std::thread err_reader(read_all, err_r, &result.err);
  if (started) {
    DWORD written = 0;
    if (!input.empty()) WriteFile(in_w, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }
  CloseHandle(in_w);
  out_reader.join();
  err_reader.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  if (!started) {
    result.status = 127;
    result.err = "CreateProcess failed for " + path + " (error " + std::to_string(create_error) + ")\n";
    return result;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.status = static_cast<int>(code);
  return result;
}

// The answers of the current test's children so far, in this program (the parent, or a child
// that reads them from its file).
struct child_calls_t {
  std::string test;
  std::vector<program_result_t> answers;
  size_t next = 0;
};

inline child_calls_t &child_calls() {
  static child_calls_t calls;
  return calls;
}

inline std::string current_test() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

inline void write_answers(const std::string &path, const std::vector<program_result_t> &answers) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const program_result_t &a : answers) out << a.status << ' ' << a.out.size() << ' ' << a.err.size() << '\n' << a.out << a.err;
}

inline std::vector<program_result_t> read_answers(const char *path) {
  std::vector<program_result_t> answers;
  std::ifstream in(path, std::ios::binary);
  program_result_t a;
  size_t out_size = 0, err_size = 0;
  while (in >> a.status >> out_size >> err_size) {
    in.get();
    a.out.assign(out_size, '\0');
    a.err.assign(err_size, '\0');
    in.read(a.out.data(), static_cast<std::streamsize>(out_size));
    in.read(a.err.data(), static_cast<std::streamsize>(err_size));
    answers.push_back(a);
  }
  return answers;
}

// child() must not return.
inline program_result_t run_child(const std::function<void()> &child, const std::string &input,
                                  bool merge_err = false) {
  child_calls_t &calls = child_calls();
  std::string test = current_test();
  if (calls.test != test) calls = {test, {}, 0};
  size_t index = calls.next++;

  const char *wanted = getenv(CHILD_CALL_VARIABLE);
  if (wanted != nullptr) {
    // This program is a child: the calls before its own answer as they did in the parent.
    if (calls.answers.empty() && index == 0) {
      const char *answers = getenv(CHILD_ANSWERS_VARIABLE);
      if (answers != nullptr && *answers) calls.answers = read_answers(answers);
    }
    if (test + "#" + std::to_string(index) == wanted) {
      fflush(stdout);
      fflush(stderr);
      _dup2(g_child_stdout, 1);
      _dup2(g_child_stderr, 2);
      child();
      _exit(127);
    }
    if (index < calls.answers.size()) return calls.answers[index];
    _exit(126);  // the test went another way than in the parent
  }

  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof(self));
  std::string answers_path = ::testing::TempDir() + "vorn_child_" + std::to_string(GetCurrentProcessId()) + ".answers";
  write_answers(answers_path, calls.answers);
  program_result_t result =
      run("", self, {"--gtest_filter=" + test},
          {std::string(CHILD_CALL_VARIABLE) + "=" + test + "#" + std::to_string(index),
           std::string(CHILD_ANSWERS_VARIABLE) + "=" + answers_path,
           "VORN_TEST_PARENT_PID=" + std::to_string(GetCurrentProcessId()),
           // The child runs its one test whatever shard of the tests this program runs.
           "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"},
          input, merge_err);
  DeleteFileA(answers_path.c_str());
  calls.answers.push_back(result);
  return result;
}

}  // namespace run_program_detail

// The tests name their files after their process; a child takes its parent's name for them.
#define getpid run_program_detail::test_process_id

// Runs the program at path with the arguments (argv[0] is path itself); env entries
// "NAME=value" are added to the current environment, replacing a variable of the same name;
// input is fed to the program's standard input, which is closed after it.
inline program_result_t run_program(const std::string &path, const std::vector<std::string> &args,
                                    const std::vector<std::string> &env = {}, const std::string &input = {}) {
  return run_program_detail::run("", path, args, env, input, false);
}

// The same in the folder dir.
inline program_result_t run_program_in(const std::string &dir, const std::string &path,
                                       const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  return run_program_detail::run(dir, path, args, env, {}, false);
}
