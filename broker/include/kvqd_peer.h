/* The services of the peer layer, domain tables, group services, class definitions and ACLs
 * that the daemon core calls. kvqd_peer_local.cpp is the single-node stand-in: no peer or
 * management domain, no class definitions, an empty ACL set. The real layer replaces that
 * file behind these same declarations. */
#ifndef KVQD_PEER_H
#define KVQD_PEER_H

#include <stdint.h>

/* ---- start-up ------------------------------------------------------------------------ */
/* 0 reserved; 1 no "kvq"/"udp" service; 2 socket failed (*err); 3 port in use; 4 bind
 * failed (*err). */
int pci_reserve_port(int *err);
extern int pci_reserved_udp_soc;
void pci_data_sink(uintptr_t fd);
void acl_set_class_list(const char *list);
void dcfg_init_sr_domain(void);
void dcfg_init_dd_domain(void);
void dcfg_init_mn_domain(void);
void load_cdefs(int reload);
void gsi_init_pgs(void);
void pci_init_prm_DM(void);

/* ---- main loop --------------------------------------------------------------------------- */
void pci_send_to_node(void);
void pci_packet_rsp(void *log_conn);
void pci_unsuspend_nodes(void);
void pci_send_mn_pd_notification(int arg);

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
} cluster_domain_info_t;
extern cluster_domain_info_t cluster_domain_info[3];
void init_cluster_domain_info(void);
extern uint16_t node_number_DD;
extern uint16_t hop_count_SR;
extern uint16_t active_dfl;
/* Peer-group state: four bytes, then two zero-terminated strings. */
extern unsigned char cur_group_state[4 + 2 * 33];

/* ---- class definitions (kvqd_cdef_local.cpp) ------------------------------------------------ */
typedef struct rsrc_mgr_ctrl rsrc_mgr_ctrl_t;  /* fields come with the manager connections */
/* The class id of a loaded class, 0x1fff when none has that name. */
uint16_t cdbi_get_class_id(const char *name, int flags);
/* The manager id, -1 when no loaded manager has that name or none is loaded. */
int cdbi_get_rm_id(const char *name);
extern rsrc_mgr_ctrl_t **rsrc_mgr_ctrl_ptrs; /* 0 .. CDB_max_rm_id; null where no manager */
extern uint16_t CDB_max_rm_id;
extern uint16_t CDB_max_class_id;
extern uint32_t CDB_number_classes;
extern uint32_t CDB_number_global_classes;
extern char CDB_version[33];

/* ---- ACLs --------------------------------------------------------------------------------- */
int acl_refresh(int first_load);
void acl_mk_empty_acl(void);
extern unsigned char acl_empty_acl[4 + 8];
void *acl_dup_empty_acl(void);

#endif
