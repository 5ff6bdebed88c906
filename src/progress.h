// The progress line of a long action on a terminal: when the standard error stream is a
// terminal and -b is not given, an action that takes more than about half a second shows one
// line on it, fitted to the terminal's width and redrawn at most ten times a second by the
// platform's clock (virtual on the bench), and erased when the action ends, so that the
// terminal then shows exactly what a run without it shows. Program, verify and read show a bar,
// the percentage, KB done of KB, the rate and the time left; an erase the time elapsed.
// Anywhere else (stderr not a terminal, or -b with its dots)
// nothing of it is written.
#pragma once

#include <cstdint>

// What the selected job amounts to, set when its options are settled: the bytes an image's
// program or verify covers, and the bytes a read covers.
void progress_set_job(int64_t image_bytes, int64_t read_bytes);

// The run's action steps: begin with its label ("Programming...") and what it counts, end when
// it is done.
enum progress_kind_t { PROGRESS_TIME, PROGRESS_IMAGE_BYTES, PROGRESS_READ_BYTES };
void progress_begin(const char *label, progress_kind_t kind);
void progress_end();

// Drivers report their work beside their dots: the bytes of a block.
void progress_bytes(int64_t bytes);

// A wait's poll: lets the line be redrawn while nothing else moves (the time elapsed).
void progress_tick();

// Erases the line before a warning or an error is printed, so that that line stands alone.
void progress_clear();
