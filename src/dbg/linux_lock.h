// Holding an open device node for this process alone: an advisory lock that every run takes on
// the hidraw node it exchanges on, so that two runs never mix their packets on one probe.
#pragma once

#include <sys/file.h>

#include <cerrno>

enum linux_lock_result_t {
  LINUX_LOCK_TAKEN,   // this process holds the node until it closes it
  LINUX_LOCK_BUSY,    // another open file description holds it
  LINUX_LOCK_FAILED,  // the node takes no locks (errno tells why)
};

// Takes the exclusive lock without waiting for it.
inline linux_lock_result_t linux_lock_exclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LINUX_LOCK_TAKEN;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LINUX_LOCK_BUSY : LINUX_LOCK_FAILED;
  }
}
