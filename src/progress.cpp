#include "progress.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "platform/platform.h"

namespace {

// The line appears once the action has run this long, and is redrawn at most this often.
constexpr uint64_t SHOW_AFTER_US = 500000;
constexpr uint64_t REDRAW_EVERY_US = 100000;
constexpr int DEFAULT_WIDTH = 80;
constexpr int BAR_WIDTH = 24;

struct progress_state_t {
  bool active = false;  // an action runs and its line may be shown
  std::string action;
  uint64_t start_us = 0;
  uint64_t drawn_us = 0;
  int64_t total_bytes = 0;
  int64_t done_bytes = 0;
  size_t shown = 0;  // characters of the line on the terminal now
};

progress_state_t state;
int64_t job_image_bytes = 0;
int64_t job_read_bytes = 0;

bool stderr_is_terminal() {
#ifdef _WIN32
  // A console answers for its mode; a pipe, a file or a terminal emulator's pipe does not.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

int terminal_width() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
#else
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return DEFAULT_WIDTH;
}

std::string minutes_seconds(uint64_t us) {
  uint64_t s = us / 1000000;
  char text[32];
  snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(s / 60),
           static_cast<unsigned long long>(s % 60));
  return text;
}

std::string bar(int64_t done, int64_t total) {
  int filled = total > 0 ? static_cast<int>(std::min<int64_t>(done, total) * BAR_WIDTH / total) : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') +
         "]";
}

std::string percent(int64_t done, int64_t total) {
  char text[16];
  snprintf(text, sizeof(text), "%3d%%", total > 0 ? static_cast<int>(std::min<int64_t>(done, total) * 100 / total) : 0);
  return text;
}

// The line's parts, most important first: those that do not fit the width are left out from
// the end, the bar first of all.
std::string compose(uint64_t now) {
  uint64_t elapsed = now - state.start_us;
  std::string head = state.action;
  std::string barpart;
  std::string rest;
  if (state.total_bytes > 0) {
    int64_t done = std::min(state.done_bytes, state.total_bytes);
    barpart = bar(done, state.total_bytes);
    char kb[64];
    snprintf(kb, sizeof(kb), "%lld/%lld KB", static_cast<long long>(done / 1024),
             static_cast<long long>((state.total_bytes + 1023) / 1024));
    rest = "  " + percent(done, state.total_bytes) + "  " + kb;
    double seconds = static_cast<double>(elapsed) / 1e6;
    if (done > 0 && seconds > 0) {
      double rate = static_cast<double>(done) / seconds;
      char r[32];
      snprintf(r, sizeof(r), "  %.1f KB/s", rate / 1024);
      rest += r;
      uint64_t left = static_cast<uint64_t>(static_cast<double>(state.total_bytes - done) / rate * 1e6);
      rest += "  " + minutes_seconds(left) + " left";
    }
  } else {
    rest = "  " + minutes_seconds(elapsed);
  }

  size_t width = static_cast<size_t>(std::max(terminal_width() - 1, 1));
  std::string line = head + (barpart.empty() ? "" : " " + barpart) + rest;
  if (line.size() > width) line = head + rest;
  if (line.size() > width) line.resize(width);
  return line;
}

void draw(uint64_t now) {
  std::string line = compose(now);
  std::string out = "\r" + line;
  if (line.size() < state.shown) out += std::string(state.shown - line.size(), ' ') + "\r" + line;
  fputs(out.c_str(), stderr);
  fflush(stderr);
  state.shown = line.size();
  state.drawn_us = now;
}

void maybe_draw() {
  if (!state.active) return;
  uint64_t now = platform_time_us();
  if (now - state.start_us < SHOW_AFTER_US) return;
  if (state.shown > 0 && now - state.drawn_us < REDRAW_EVERY_US) return;
  draw(now);
}

}  // namespace

void progress_set_job(int64_t image_bytes, int64_t read_bytes) {
  job_image_bytes = image_bytes;
  job_read_bytes = read_bytes;
}

void progress_begin(const char *label, progress_kind_t kind) {
  state = progress_state_t{};
  if (g_verbose || !stderr_is_terminal()) return;
  state.active = true;
  state.action = label;
  if (kind == PROGRESS_IMAGE_BYTES) state.total_bytes = job_image_bytes;
  if (kind == PROGRESS_READ_BYTES) state.total_bytes = job_read_bytes;
  // "Programming..." shows as "Programming".
  while (!state.action.empty() && state.action.back() == '.') state.action.pop_back();
  state.start_us = platform_time_us();
}

void progress_end() {
  progress_clear();
  state = progress_state_t{};
}

void progress_bytes(int64_t bytes) {
  state.done_bytes += bytes;
  maybe_draw();
}

void progress_tick() { maybe_draw(); }

void progress_clear() {
  if (state.shown == 0) return;
  std::string out = "\r" + std::string(state.shown, ' ') + "\r";
  fputs(out.c_str(), stderr);
  fflush(stderr);
  state.shown = 0;
  // A line cleared for a message is drawn again at the next report, not at once.
  state.drawn_us = platform_time_us();
}
