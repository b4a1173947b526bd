/* The domain tables every part of the daemon reads (this node's place in its peer and
 * management domains), the peer-messaging port's socket, and the hooks through which the
 * domain layer and the class-definition loader reach the command layer. The peer layer fills
 * the tables; on a single node they stay empty. */
#ifndef KVQD_DOMAIN_H
#define KVQD_DOMAIN_H

#include <stdint.h>

#include "vn/cdef.h"

/* The UDP socket of the peer-messaging port, reserved at start-up whatever the domain; -1
 * none. */
extern int pci_reserved_udp_soc;

/* The management domain's messaging status, which the management-domain entry's `prm_status`
 * points at once its messaging has started: per managed-node number the node's addresses as
 * its table entry lists them (network order), one status byte each (bit 0: up), and a word that
 * is non-zero while the domain's messaging is active. The peer layer keeps it; the messages to
 * the resource managers read it. */
#define DM_ADDR_UP 0x01u
typedef struct dm_prm_status dm_prm_status_t;

typedef struct cluster_domain_info {
  void *config_table;      /* the loaded node configuration table, null when none */
  void *nodes_by_number;   /* node table by node number */
  uint32_t node_count;     /* size of that table */
  void **slots;            /* per-node-number slot array (domain status letters R/A) */
  uint32_t node_flags;     /* node-number flag bits for the messaging library */
  uint32_t nodes_up;
  void **peer_msg_anchors;
  void *name_tree;         /* node name search trees (first and second name) */
  void *name2_tree;
  uint32_t kind;           /* 0 or 1, for get_node_name_from_number */
  uint32_t mode;
  uint32_t mask;
  void *pma_head;          /* the domain's peer message anchors, in creation order */
  void *pma_tail;
  uint32_t pma_count;      /* slots of peer_msg_anchors */
  dm_prm_status_t *prm_status;  /* management domain: its messaging status, null until it starts */
  const char *local_name;  /* this node's name in the domain (the sessions of its scope show
                            * it); null until a table names this node */
} cluster_domain_info_t;
extern cluster_domain_info_t cluster_domain_info[3];
void init_cluster_domain_info(void);
/* The messaging status of the management domain (entry 1): made and marked active, or the
 * one there. */
dm_prm_status_t *dm_status_start(void);
/* Non-zero when the status record exists and is marked active. */
int dm_status_active(void);
/* A node's addresses as its entry now lists them; an address listed before keeps its status
 * byte, a new one starts down. */
void dm_status_set_addrs(uint16_t node, const uint32_t *addrs, uint32_t count);
/* The node leaves the table: its addresses are forgotten. */
void dm_status_forget(uint16_t node);
/* Sets (up non-zero) or clears an address's up bit: 1 changed, 0 as it was, -1 not one of the
 * node's addresses. */
int dm_status_set(uint16_t node, uint32_t addr, int up);
/* The same for every address of the node; the number changed. */
uint32_t dm_status_set_all(uint16_t node, int up);
/* The node's addresses, and the i-th with its status byte (0 when there is none). */
uint32_t dm_status_count(uint16_t node);
int dm_status_at(uint16_t node, uint32_t i, uint32_t *addr, uint8_t *status);
/* Test and reset support: the record emptied and unhooked. */
void dm_status_free(void);
extern uint16_t node_number_DD;
extern uint16_t hop_count_SR;
extern uint16_t active_dfl;
/* Peer-group state value as the group holds it (at most 256 bytes, the rest zero): four bytes,
 * then the holder's node number text (bytes 4-8) and the class-definition version text (9-40). */
extern unsigned char cur_group_state[256];

/* What the loader and the domain layer ask of the command library: node-list maps and
 * preferred-node caches, and a reloaded class's run-time state handed to its new control
 * block. The command library sits above this room, so these go through hooks it installs at
 * start-up (vqp_install_hooks); null keeps the single-node behaviour: nothing to do. */
void assign_nodes_to_nlms(cluster_domain_info_t *cdi, kvq_resource_class_id_t id);
void update_mnpd_pnc_with_new_pd(uint16_t pd_index);
extern void (*assign_nodes_to_nlms_hook)(cluster_domain_info_t *cdi, kvq_resource_class_id_t id);
extern void (*update_mnpd_pnc_with_new_pd_hook)(uint16_t pd_index);
void kvqd_move_class_runtime(rsrc_class_ctrl *to, rsrc_class_ctrl *from);
extern void (*move_class_runtime_hook)(rsrc_class_ctrl *to, rsrc_class_ctrl *from);

#endif
