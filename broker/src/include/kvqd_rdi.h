/* kvqd_rdi: becoming a daemon under the system resource controller, the controller's
 * requests, the self-destruct timer, keeping the previous run's core and trace files, and
 * the long status, domain status and utilisation reports. */
#ifndef KVQD_RDI_H
#define KVQD_RDI_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#define KVQD_LOCK_FILE "/var/vn/IW/lck/vq/kvqd"
#define KVQD_LOCK_TRIES 15
#define KVQD_LOCK_RETRY_MS 250

extern struct timeval Daemon_start_time;
extern struct tm Dst;
extern uintptr_t daemon_data_start;
extern int sxm_sock;

void daemonize(void);
void d_read_sxm_soc(uintptr_t fd);
void d_stop_normal(void);
void d_stop_forced(void);
void d_refresh(void);
void d_long_status(void);
int d_other_req(int code, int p1, int p2, char *text, int len);
void d_self_destruct(uintptr_t seconds);
void rename_core_trace_files(void);

/* kvqtimes and kvqstop helpers, exposed for tests. */
int kvqd_stop_delay(const char *text);

void print_util_stats(void);
void d_other_req_domain_status(const char *option);

#endif
