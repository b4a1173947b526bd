/* kvqd_sec: the security thread, its request and response queues, and the quick security
 * operations of the main thread. */
#ifndef KVQD_SECTHR_H
#define KVQD_SECTHR_H

#include <stdint.h>

#include "vn/sec.h"

struct log_conn_cb;
struct cmd_trkng_blk;
struct cmd_err_desc;

extern sec_token_t server_token;

void dsec_enable_security(void);
/* Both return 0, or -1 when the connection was closed (a request was already out). */
int dsec_reconcile_methods(struct log_conn_cb *lc, uint32_t code, uint32_t id, uint32_t len,
                            const void *methods);
int dsec_auth(struct log_conn_cb *lc, uint32_t code, uint32_t id, uint32_t len, const void *token);
void dsec_get_response(uintptr_t arg);
int dsec_verify_message(struct log_conn_cb *lc, int part);
uint32_t dsec_check_protect(struct log_conn_cb *lc, struct cmd_err_desc **ced);
void dsec_get_cid_ctx(struct cmd_trkng_blk *ctb, char **mapped);
void dsec_free_mapped_id(char *name);
void dsec_free_context(sec_context_t *ctx);
/* The read end of the wake-up pipe (-1 before the thread exists). */
int dsec_wakeup_fd(void);

/* Identity record (built from an authentication answer). */
void *dsec_make_identity(const char *identity, const char *mapped, const void *idb, uint32_t idb_len);

#endif
