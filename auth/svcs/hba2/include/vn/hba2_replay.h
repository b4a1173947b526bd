/* Replay protection of version two: a credential's time must lie within the time-to-live of
 * now, and a (time, nonce) pair is accepted once. Accepted pairs live in up to four
 * time-ordered lists and in a ring log mapped into memory, so that a restarted daemon still
 * knows the pairs of the last time-to-live. Lock order: a list's mutex, then the log's. */
#ifndef VN_HBA2_REPLAY_H
#define VN_HBA2_REPLAY_H

#include <pthread.h>
#include <stdint.h>

#include "vn/hba2_rec.h"

extern "C" {

#define HBA2_C_RPL_PATH "/var/vn/IW/run/vncas/vnguardd.rpl"
#define HBA2_C_RPL_MAGIC 0x7265706cu
#define HBA2_C_RPL_HDRLEN 24
/* The ring grows, while the entry it would overwrite is younger than the time-to-live, up to
 * this many times the wanted capacity. */
#define HBA2_C_RPL_GROWTH_CAP 16

typedef struct hba2_rlf_header_s { /* host byte order */
  uint32_t magic, version, reserved, capacity, write_offset, used;
} hba2_rlf_header_desc;
static_assert(sizeof(hba2_rlf_header_desc) == HBA2_C_RPL_HDRLEN, "log header layout");

typedef struct hba2_replay_node_s {
  struct hba2_replay_node_s *prev, *next;
  int64_t time;
  uint64_t nonce;
} hba2_replay_node_desc;

typedef struct hba2_replay_array_s {
  pthread_mutex_t mutex;
  int count;
  hba2_replay_node_desc *head;
} hba2_replay_array_desc;

extern hba2_replay_array_desc hba2__replay_arrays[4];
extern int hba2__noof_replay_arrays;

/* First-failure entries of the set-up, in the daemon's order of its routines. */
enum hba2_rply_feb {
  HBA2_FEB_MUTEX, HBA2_FEB_STAT, HBA2_FEB_NOSPC, HBA2_FEB_CREAT, HBA2_FEB_CHOWN, HBA2_FEB_CHMOD,
  HBA2_FEB_OPEN, HBA2_FEB_FSTATFS, HBA2_FEB_WRITE, HBA2_FEB_MMAP, HBA2_FEB_FILE, HBA2_FEB_READ,
  HBA2_FEB_UNLINK, HBA2_FEB_COUNT
};
/* Set by the daemon: records one entry (path, errno or a result, a byte count). */
extern void (*hba2__feb_hook)(int kind, const char *path, int err, int count);
/* Set by the daemon: the time-to-live (read under its configuration lock) and the wanted
 * number of log entries. Unset: 300 and 4096. */
extern int (*hba2__ttl_hook)(void);
extern int (*hba2__filemin_hook)(void);

int hba2__replay_protection_init(void);
/* 0 accepted and recorded (or checks off); 33 outside the window; 13 replay; 23; 6. */
int hba2__verify_creds_replay(const hba2_cred_desc *cred);
int hba2__replay_log_info_tofile(int64_t time, uint64_t nonce);
int hba2__replay_add_info_tolist(int64_t time, uint64_t nonce, hba2_replay_array_desc *list);
void vnhba2__replay_protection_end(void);
/* Unmaps the log and empties the lists: a restart within one process (tests, fuzzing). */
void hba2__replay_reset(void);
/* The mapped log's header, null when there is none. */
const hba2_rlf_header_desc *hba2__replay_header(void);

}  // extern "C"

#endif
