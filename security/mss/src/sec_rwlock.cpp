#include "vn/sec_rwlock.h"

#include <cstring>

namespace {

// Readers wait while a writer holds the lock or any writer wants it.
void readWait(sec_rwlock_t l) {
  pthread_cleanup_push(sec__waiting_reader_cleanup, l);
  while (l->count < 0 || l->writers != 0) pthread_cond_wait(&l->r_cond, &l->mutex);
  l->count++;
  pthread_cleanup_pop(1);
}

// The caller holds the mutex and has not yet raised `writers`.
void writeWait(sec_rwlock_t l) {
  l->writers++;
  pthread_cleanup_push(sec__waiting_writer_cleanup, l);
  while (l->count != 0) pthread_cond_wait(&l->w_cond, &l->mutex);
  l->count = -1;
  pthread_cleanup_pop(1);
}

// Hands a freed lock on: to one writer if any waits, else to every reader.
void handOver(sec_rwlock_t l) {
  if (l->writers != 0)
    pthread_cond_signal(&l->w_cond);
  else
    pthread_cond_broadcast(&l->r_cond);
}

void dropRead(sec_rwlock_t l) {
  if (--l->count == 0) pthread_cond_signal(&l->w_cond);
}

}  // namespace

extern "C" {

void sec__waiting_reader_cleanup(void* arg) {
  pthread_mutex_unlock(&static_cast<sec_rwlock_t>(arg)->mutex);
}

// Run when a writer's wait ends, normally or by cancellation: readers held back only by this
// writer may enter now (on the normal path count is -1, so nobody is woken).
void sec__waiting_writer_cleanup(void* arg) {
  sec_rwlock_t l = static_cast<sec_rwlock_t>(arg);
  if (--l->writers == 0 && l->count >= 0) pthread_cond_broadcast(&l->r_cond);
  pthread_mutex_unlock(&l->mutex);
}

void sec__lock_init(sec_rwlock_t l) {
  pthread_mutex_init(&l->mutex, nullptr);
  pthread_cond_init(&l->r_cond, nullptr);
  pthread_cond_init(&l->w_cond, nullptr);
  l->count = 0;
  l->writers = 0;
}

void sec__lock_destroy(sec_rwlock_t l) {
  pthread_mutex_destroy(&l->mutex);
  pthread_cond_destroy(&l->r_cond);
  pthread_cond_destroy(&l->w_cond);
  memset(static_cast<void*>(l), 0, sizeof *l);
}

void sec__lock_read(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  readWait(l);  // unlocks
}

void sec__unlock_read(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  dropRead(l);
  pthread_mutex_unlock(&l->mutex);
}

void sec__lock_write(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  writeWait(l);  // unlocks
}

int sec__trylock_write(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  int rc = -1;
  if (l->count == 0) {
    l->count = -1;
    rc = 0;
  }
  pthread_mutex_unlock(&l->mutex);
  return rc;
}

void sec__unlock_write(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  l->count = 0;
  handOver(l);
  pthread_mutex_unlock(&l->mutex);
}

void sec__lock_promote(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  if (l->count > 0) dropRead(l);
  writeWait(l);  // unlocks
}

void sec__lock_demote(sec_rwlock_t l) {
  pthread_mutex_lock(&l->mutex);
  l->count = 0;
  handOver(l);
  readWait(l);  // unlocks
}

int sec__simple_init(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr); }

}  // extern "C"
