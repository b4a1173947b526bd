/*
 * Keeps a growable array of watched pids, reached mostly through a table of function pointers.
 * LSXM_rmassume must create the array before a pid can be entered. An entry becomes ended only in
 * LSXM_checkproc, which asks for the state of each pid; LSXM_reapaproc then hands out one ended
 * pid per call and frees its slot for reuse.
 */
#include "watch.h"

#include <errno.h>

#include <cstdlib>
#include <new>

#include "vn/cu_sys.h"

namespace machrm {
namespace {

struct WatchEntry {
  pid_t pid;
  int status;      // 1 alive, 2 found ended by the last check
  uint64_t start;  // the process's start time when it was entered; 0 when unknown
};

int isInited = 0;
int itsNumWatch = 0;
WatchEntry** pWatchPidTable = nullptr;

bool ended(char state) { return state == ' ' || state == 'Z'; }

int LSXM_rmassume(int, int) {
  if (isInited) return 0;
  WatchEntry** t = static_cast<WatchEntry**>(calloc(20, sizeof *t));
  if (!t) return -1;
  pWatchPidTable = t;
  itsNumWatch = 20;
  isInited = 1;
  return 0;
}

int LSXM_rmabdicate(int) {
  for (int i = 0; i < itsNumWatch; ++i) delete pWatchPidTable[i];
  free(pWatchPidTable);
  pWatchPidTable = nullptr;
  itsNumWatch = 0;
  isInited = 0;
  return 0;
}

int LSXM_pollprocs(int, unsigned long, int) { return 0; }

int LSXM_watchproc(int, pid_t pid) {
  if (!isInited) return errno = EINVAL, -1;
  cu_proc_info_t pi;
  int found = cu_get_proc_info_1(pid, &pi);
  // Only a pid found in an ended state is refused. One that is not found is still entered, with
  // start 0, and a check that still cannot find it marks it ended.
  if (found == 1 && ended(pi.pi_state)) return errno = ESRCH, -1;
  int slot = 0;
  while (slot < itsNumWatch && pWatchPidTable[slot]) ++slot;
  WatchEntry* e = new (std::nothrow) WatchEntry{pid, 1, found == 1 ? pi.pi_start : 0};
  if (!e) return errno = ENOMEM, -1;
  // No slot is free: a full table of 20 grows to 40 and the entry goes to index 20. The calloc
  // matters, since a null pointer marks a free slot.
  if (slot == itsNumWatch) {
    WatchEntry** t = static_cast<WatchEntry**>(calloc(size_t(itsNumWatch) * 2, sizeof *t));
    if (!t) {
      delete e;
      return errno = ENOMEM, -1;
    }
    for (int i = 0; i < itsNumWatch; ++i) t[i] = pWatchPidTable[i];
    free(pWatchPidTable);
    pWatchPidTable = t;
    itsNumWatch *= 2;
  }
  pWatchPidTable[slot] = e;
  return 0;
}

int LSXM_forgetproc(int, pid_t pid) {
  for (int i = 0; i < itsNumWatch; ++i) {
    if (pWatchPidTable[i] && pWatchPidTable[i]->pid == pid) {
      delete pWatchPidTable[i];
      pWatchPidTable[i] = nullptr;
      return 0;
    }
  }
  return -1;
}

pid_t LSXM_reapaproc(int) {
  for (int i = 0; i < itsNumWatch; ++i) {
    if (pWatchPidTable[i] && pWatchPidTable[i]->status == 2) {
      pid_t pid = pWatchPidTable[i]->pid;
      delete pWatchPidTable[i];
      pWatchPidTable[i] = nullptr;
      return pid;
    }
  }
  return 0;
}

const SXM_ke_if kTable = {LSXM_rmassume, LSXM_rmabdicate, LSXM_pollprocs,
                          LSXM_watchproc, LSXM_forgetproc, LSXM_reapaproc};

}  // namespace

const SXM_ke_if* loadSXMke() { return &kTable; }

int LSXM_checkproc() {
  int n = 0;
  for (int i = 0; i < itsNumWatch; ++i) {
    WatchEntry* e = pWatchPidTable[i];
    if (!e) continue;
    cu_proc_info_t pi;
    // A pid that another process took since (another start time) has ended too: pids come
    // round again quickly on a busy machine.
    bool gone = cu_get_proc_info_1(e->pid, &pi) != 1 || ended(pi.pi_state) || (e->start && pi.pi_start != e->start);
    // With a recorded start of 500, a pid now showing 900 is ended; with 0 the times are not
    // compared. Ended entries are counted again at each check until they are reaped or forgotten.
    e->status = gone ? 2 : 1;
    if (e->status == 2) ++n;
  }
  return n;
}

int LSXM_numslots() { return itsNumWatch; }

void LSXM_set_start(pid_t pid, uint64_t start) {
  for (int i = 0; i < itsNumWatch; ++i)
    if (pWatchPidTable[i] && pWatchPidTable[i]->pid == pid) pWatchPidTable[i]->start = start;
}

// For a pid entered twice this is the lowest slot, the one LSXM_forgetproc clears first.
int LSXM_slot_of(pid_t pid) {
  for (int i = 0; i < itsNumWatch; ++i)
    if (pWatchPidTable[i] && pWatchPidTable[i]->pid == pid) return i;
  return -1;
}

}  // namespace machrm
