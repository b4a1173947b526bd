/* The services of the peer layer, domain tables, group services, class definitions and ACLs
 * that the daemon core calls. kvqd_peer_local.cpp is the single-node stand-in: no peer or
 * management domain, an empty ACL set. The real layer replaces that file behind these same
 * declarations. Class definitions are the real loader (vn/cdef.h), wired in kvqd_cdef.cpp. */
#ifndef KVQD_PEER_H
#define KVQD_PEER_H

#include <stdint.h>

#include "vn/cdef.h"

/* ---- start-up ------------------------------------------------------------------------ */
/* 0 reserved; 1 no "kvq"/"udp" service; 2 socket failed (*err); 3 port in use; 4 bind
 * failed (*err). */
int pci_reserve_port(int *err);
extern int pci_reserved_udp_soc;
void pci_data_sink(uintptr_t fd);
void dcfg_init_sr_domain(void);
void dcfg_init_dd_domain(void);
void dcfg_init_mn_domain(void);
void gsi_init_pgs(void);
void pci_init_prm_DM(void);

/* ---- main loop --------------------------------------------------------------------------- */
void pci_send_to_node(void);
void pci_packet_rsp(void *log_conn);
void pci_unsuspend_nodes(void);
void pci_send_mn_pd_notification(int arg);
/* Queues a complete send-message block on its node's anchor in its domain; the layer
 * delivers it and matches the node's answers to its tracking block. */
struct send_msg_blk;
void pci_enqueue_smb(struct send_msg_blk *smb);
/* The block's message could not reach its node: its targets are answered (2610-425 and its
 * kin), the message is freed, and the tracking block when it expects nothing more. Returns 0,
 * or what freeing the tracking block returned. */
int pci_no_node_error_subdivided(struct send_msg_blk *smb);

/* ---- domain tables ------------------------------------------------------------------------ */
/* 0 done, 1 unknown type or bad argument, 2 not now, 5 no such domain role. */
int dcfg_request(int type, int arg2, const char *suffix);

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
} cluster_domain_info_t;
extern cluster_domain_info_t cluster_domain_info[3];
void init_cluster_domain_info(void);
extern uint16_t node_number_DD;
extern uint16_t hop_count_SR;
extern uint16_t active_dfl;
/* Peer-group state: four bytes, then two zero-terminated strings. */
extern unsigned char cur_group_state[4 + 2 * 33];

/* ---- class definitions -------------------------------------------------------------------- */
/* The tables, lookups (cdbi_*) and load_cdefs come from the class-definition library. */
extern char CDB_version[33];
/* Hands the loader the broker's logging, trace, exit and hooks; called before load_cdefs. */
void kvqd_cdef_services(void);
/* After a load: ACLs (at start-up the error defaults when the file fails; a failure of those
 * ends the daemon). 0 when the new ACLs are in force. */
int kvqd_acl_after_load(int at_startup);

/* Stand-ins (kvqd_peer_local.cpp) for what the command engine and the domain layer give the
 * loader: no resource-handle trees exist yet; node-list maps and preferred-node caches go
 * through the hooks below. The manager definitions (kvq_get_rm_info, kvqd_rminfo.h) and the
 * observation lists (kvqd_rvo.h) are broker/engine's. */
void rvo_init_obsv_lists(rsrc_variable_class_t *vc);
void rvo_free_obsv_lists(rsrc_variable_class_t *vc);
void assign_nodes_to_nlms(cluster_domain_info_t *cdi, kvq_resource_class_id_t id);
void update_mnpd_pnc_with_new_pd(uint16_t pd_index);
/* The command library's node-list maps and preferred-node cache, reached from here through
 * these hooks (this library cannot call into it); the daemon installs them at start. Null keeps
 * the single-node behaviour: nothing to do. */
extern void (*assign_nodes_to_nlms_hook)(cluster_domain_info_t *cdi, kvq_resource_class_id_t id);
extern void (*update_mnpd_pnc_with_new_pd_hook)(uint16_t pd_index);
int kvqd_class_busy(rsrc_class_ctrl *cc);
/* Hands a reloaded class's run-time state to its new control block through the hook (the
 * command library's class_rt_move, installed by the daemon); null: nothing to hand over. */
void kvqd_move_class_runtime(rsrc_class_ctrl *to, rsrc_class_ctrl *from);
extern void (*move_class_runtime_hook)(rsrc_class_ctrl *to, rsrc_class_ctrl *from);

/* ---- ACLs --------------------------------------------------------------------------------- */
/* The ACL layer (broker/acl); installs the daemon's services into it before the first load. */
#include "kvqd_acl.h"
void kvqd_acl_services(void);
/* The command layer's required-permission word of a command code (its table); set by it. */
extern uint32_t (*acl_table_perm_hook)(uint32_t code);

#endif
