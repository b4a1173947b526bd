/* The writer-preferring reader-writer lock of the message-security services: one mutex and two
 * condition variables. Any number of readers or one writer; a writer that waits holds back new
 * readers; a read hold can be turned into the write hold and back. Every wait is a
 * cancellation point with a clean-up that leaves the record consistent.
 *
 * The record is shared: the trusted-host-list cache embeds one as its first member, and the
 * authentication daemon guards its cached private key with another. The routines do not check
 * the rules of use (only a holder unlocks, promotes or demotes; no thread holds twice). */
#ifndef VN_SEC_RWLOCK_H
#define VN_SEC_RWLOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sec_rwlock_s {
  pthread_mutex_t mutex; /* guards the two counters; held only inside these routines */
  pthread_cond_t r_cond; /* readers wait here */
  pthread_cond_t w_cond; /* writers wait here */
  int count;             /* -1 held by a writer, 0 free, n > 0 held by n readers */
  int writers;           /* threads that want the write hold and do not have it yet */
} sec_rwlock_desc, *sec_rwlock_t;

void sec__lock_init(sec_rwlock_t lock);
void sec__lock_destroy(sec_rwlock_t lock);
void sec__lock_read(sec_rwlock_t lock);
void sec__unlock_read(sec_rwlock_t lock);
void sec__lock_write(sec_rwlock_t lock);
/* 0 when the write hold was taken (the lock was free), -1 otherwise; never waits. */
int sec__trylock_write(sec_rwlock_t lock);
void sec__unlock_write(sec_rwlock_t lock);
/* Not atomic: the read hold is dropped first, so another writer may come in between. */
void sec__lock_promote(sec_rwlock_t lock);
/* With a writer waiting, it goes first and the caller gets its read hold after it. */
void sec__lock_demote(sec_rwlock_t lock);
/* A plain mutex with default attributes; the result of pthread_mutex_init. */
int sec__simple_init(pthread_mutex_t *mutex);

/* The cancellation clean-ups of the waits (argument: the lock). */
void sec__waiting_reader_cleanup(void *lock);
void sec__waiting_writer_cleanup(void *lock);

#ifdef __cplusplus
}
#endif

#endif
