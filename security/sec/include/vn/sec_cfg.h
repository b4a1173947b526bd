/* A node's security configuration, as peers compare it when nodes join a domain.
 *
 * Configuration blob (big-endian, exactly 4 + 4n bytes):
 *    0  u8  0x8C       SEC_CFG_TYPE
 *    1  u8  1          format
 *    2  u16 n          number of mechanisms, 1 to SEC_CFG_MAX_MECHS
 *    4  n x u32        mechanism codes, distinct, in the node's order of preference
 * A node's configuration is the mechanism list sec_get_client_methods gives from vnsec.cfg.
 * Any other bytes, an empty blob included, are damaged (SEC_S_BAD_CFG). Blobs come from peers:
 * they are read through the bounded reader only. Output buffers are malloc'ed; release them
 * with sec_release_buffer. */
#ifndef VN_SEC_CFG_H
#define VN_SEC_CFG_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_CFG_TYPE 0x8C
#define SEC_CFG_FORMAT 1
#define SEC_CFG_MAX_MECHS 64
#define SEC_CFG_MAX_ENTRIES 4096 /* configurations one reconciliation takes */
#define SEC_S_BAD_CFG 21         /* a configuration blob that is not of the format above */

/* This node's configuration into *cfg: 0, 4 bad argument, 6 no memory, or
 * sec_get_client_methods's result (8 when no mechanism is usable). */
int sec_get_cfg(sec_buffer_t cfg);
/* The configuration `count` nodes share: the mechanisms every entry of cfgs offers, in the
 * first entry's order, as a blob in *result. 0 also when nothing is common: *result is then
 * {0, NULL}. 4 for a count outside 1..SEC_CFG_MAX_ENTRIES or a null argument, 21 for a damaged
 * entry (*result is {0, NULL} on every failure), 6 no memory. */
int sec_reconcile_cfg_v(int count, const sec_buffer_desc *cfgs, sec_buffer_t result);

#ifdef __cplusplus
}
#endif
#endif
