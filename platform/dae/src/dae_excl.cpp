// Exclusive run: one System V semaphore per daemon whose value is 1 while an instance runs.
// SEM_UNDO gives it back when the holder dies however it dies.
#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "dae_internal.h"

namespace {
const char kRevision[] = "1.3";
int sem_id = -1;
}  // namespace

extern "C" void dae_release(void) {
  if (sem_id < 0 || !dae_process_is_the_daemon()) return;
  semctl(sem_id, 0, IPC_RMID);
  sem_id = -1;
}

extern "C" int dae_exclusive__INTERNAL__(const char* path, int project) {
  if (!path || (project & 0xff) == 0) {
    DAE_ERROR("DAE_EM_EXCLINVALID");
    return DAE_E_EXCLINVALID;
  }
  key_t key = ftok(path, project & 0xff);
  if (key == -1) {
    DAE_ERRNO("ftok", errno);
    return DAE_E_EXCLSYS;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int id = semget(key, 1, IPC_CREAT | 0664);
    if (id < 0) {
      DAE_ERRNO("semget", errno);
      return DAE_E_EXCLSYS;
    }
    // Wait-for-zero and increment in one call: the test and the take are atomic.
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    int rc;
    do {
      rc = semop(id, ops, 2);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      sem_id = id;
      atexit(dae_release);
      return DAE_OK;
    }
    if (errno == EAGAIN) {
      DAE_ERROR("DAE_EM_EXCLBUSY");
      return DAE_E_EXCLBUSY;
    }
    if (errno != EINVAL && errno != EIDRM) break;
    if (attempt == 2) break;
  }
  DAE_ERRNO("semop", errno);
  return DAE_E_EXCLSYS;
}
