// The process-watch table: pids the program class counts, tested against the process table
// when asked. No lock of its own: every caller holds the program class's lock.
#ifndef MACHRM_WATCH_H
#define MACHRM_WATCH_H

#include <sys/types.h>

#include <cstdint>

namespace machrm {

struct SXM_ke_if {
  int (*rmassume)(int, int);
  int (*rmabdicate)(int handle);
  int (*pollprocs)(int handle, unsigned long, int);
  int (*watchproc)(int handle, pid_t pid);
  int (*forgetproc)(int handle, pid_t pid);
  pid_t (*reapaproc)(int handle);
};

const SXM_ke_if* loadSXMke();
// The number of watched entries whose process ended (or is a zombie) at this check.
int LSXM_checkproc();
// The slots of the table (0 when not created): for tests.
int LSXM_numslots();
int LSXM_slot_of(pid_t pid);
// Changes the start time an entry recorded (tests: a pid taken by another process).
void LSXM_set_start(pid_t pid, uint64_t start);

}  // namespace machrm

#endif
