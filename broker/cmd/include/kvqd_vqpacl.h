/* The command layer's permission check of a valid client command (kvqd_vqpacl). */
#ifndef KVQD_VQPACL_H
#define KVQD_VQPACL_H

#include <stdint.h>

#include "kvqd_acl.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpcmd.h"

struct log_conn_cb;
/* Gives the ACL layer the command table's permission words. */
void vqp_acl_install(void);
/* 0 permitted; else the error (0x40010 or 0x40020) with *out the descriptor, the command's
 * validated data released. */
uint32_t vqp_acl_check(struct log_conn_cb *lc, const cmd_vgf_entry_t &row, cmd_work_rec_t *r, void **out);

/* The check of a routed block's commands against a resource's or the class's ACL (null: none);
 * perm 0 takes each command's own permission. 0 granted (or no identity copy), else the letter
 * of the missing permission. */
char vqp_ctb_acl_check(const cmd_trkng_blk_t *ctb, const acl_value_t *target, uint32_t perm);

#endif
