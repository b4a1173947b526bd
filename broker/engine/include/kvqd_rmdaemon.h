/* kvqd_rmdaemon: the get-ACL and set-ACL commands (0x4019, 0x401A), formatted like commands
 * for a manager but answered by the daemon from its ACL store. Main thread only. */
#ifndef KVQD_RMDAEMON_H
#define KVQD_RMDAEMON_H

#include <stdint.h>

struct cmd_trkng_blk;
struct rsrc_handle_cb;

#define CTB_F_FROM_PEER 0x08000000u  /* made from another node's command: one group in slot 0 */

/* The ACL store (its registry tables belong to the ACL layer). An ACL is a u32 length and
 * that many bytes. get: 0 and *acl (free with std::free), or non-zero; set: 0 or non-zero.
 * rhcb is null for the class's own lists (types 1 to 3); a resource's list is keyed by the
 * record's handle. Until the store is installed every read and write fails. */
struct rmd_acl_store {
  int (*get)(uint16_t class_id, struct rsrc_handle_cb *rhcb, uint32_t type, uint8_t **acl);
  int (*set)(uint16_t class_id, struct rsrc_handle_cb *rhcb, uint32_t type, uint32_t len,
             const uint8_t *acl);
  /* Removes an undefined resource's list; null: nothing to remove. */
  void (*unset)(uint16_t class_id, struct rsrc_handle_cb *rhcb);
  /* 1 when the class keeps access control lists; null: no class does. */
  int (*keeps)(uint16_t class_id);
  /* A new empty list (free with std::free); null: none. */
  uint8_t *(*empty)(void);
};
extern rmd_acl_store rmd_store;

/* One target's request: its code, ACL type and, for a set, the ACL inside the command. */
struct rmd_request {
  uint16_t code;
  uint32_t type;
  uint32_t acl_len;
  const uint8_t *acl;  /* the length word, then the ACL */
};
/* Reads target i's command from the block (slot i + 1, or for another node's command the
 * group in slot 0 at the offset its header gives): 0, or -1 when the command, its ACL type or
 * its ACL do not hold together. */
int rmd_read_request(const struct cmd_trkng_blk *ctb, uint32_t target, int class_level,
                     rmd_request *out);

/* Answers every target of the block from the ACL store. */
void rmd_direct(struct cmd_trkng_blk *ctb);

/* The class's own ACL copies by type (1 initial, 2 shared, 3 class): null when none. */
const uint8_t *rmd_class_acl(uint16_t class_id, uint32_t type);
/* At a class's bind: a class that keeps ACLs takes its three lists from the store; when any
 * cannot be read none is kept (the shared and class lists are then empty). */
void rmd_fetch_class_acls(uint16_t class_id);
/* At a resource's bind: the resource's list from the store replaces the record's (none when
 * the fetched list is empty, an empty list when it cannot be read). */
void rmd_fetch_resource_acl(uint16_t class_id, struct rsrc_handle_cb *rhcb);

#endif
