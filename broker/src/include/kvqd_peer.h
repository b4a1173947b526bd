/* The services of the peer layer, domain tables, group services and class definitions that
 * start-up and the main loop call. The peer layer is kvqd_pci*.cpp (kvqd_pci.h); group services
 * and the peer notifications are still stand-ins (kvqd_peer_local.cpp). Class
 * definitions are the real loader (vn/cdef.h), wired in kvqd_cdef.cpp. The tables every room
 * reads are the base's (kvqd_domain.h); the sending calls the engine makes are declared with
 * its send-message blocks (kvqd_smb.h). */
#ifndef KVQD_PEER_H
#define KVQD_PEER_H

#include <stddef.h>
#include <stdint.h>

#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "vn/cdef.h"

/* ---- start-up ------------------------------------------------------------------------ */
/* 0 reserved; 1 no "kvq"/"udp" service; 2 socket failed (*err); 3 port in use; 4 bind
 * failed (*err). */
int pci_reserve_port(int *err);
void pci_data_sink(uintptr_t fd);
void dcfg_init_sr_domain(void);
void dcfg_init_dd_domain(void);
void dcfg_init_mn_domain(void);
void gsi_init_pgs(void);
void pci_init_prm_DM(void);
/* Starts peer-domain messaging; the peer group calls it once, when this node's own join is
 * approved (and its own and the members' entries are up). Again: nothing. */
void pci_init_prm_SR(void);
/* After every change of peer-domain node states: packets of a node that was not yet up when
 * they came are offered again. */
void pci_sr_nodes_changed(void);

/* Before a management-domain table (mode 1 DD, 2 MN) is replaced: the library forgets the
 * nodes and addresses the change drops. */
void pci_rm_DM_nodes_addrs(int mode);

/* ---- main loop --------------------------------------------------------------------------- */
void pci_send_to_node(void);
void pci_packet_rsp(void *log_conn);
void pci_unsuspend_nodes(void);
void pci_send_mn_pd_notification(int arg);

/* ---- domain tables ------------------------------------------------------------------------ */
/* The controller's request 0x105: 0 done; 1 bad request or empty new file; 2 busy (or a new
 * peer-domain table drops a node that is up or waits for recovery); 3 the new file does not
 * exist; 4 table not valid; 5 the mode is not active; 7 a system call failed. */
int dcfg_request(int type, int arg2, const char *text);
/* Heartbeat tuning of management-domain peers (request 8). */
void pci_set_DM_HB_tuning_parms(uint32_t first, uint32_t second);
/* Test support: forgets every loaded table. */
void dcfg_reset(void);
/* The lookup entry of a loaded table's entry i (table order), or null past the end. */
struct node_ID_info;
const struct node_ID_info *dcfg_entry_at(int mode, size_t i);

/* ---- class definitions -------------------------------------------------------------------- */
/* The tables, lookups (cdbi_*) and load_cdefs come from the class-definition library. */
extern char CDB_version[33];
/* Hands the loader the broker's logging, trace, exit and hooks; called before load_cdefs. */
void kvqd_cdef_services(void);
/* After a load: ACLs (at start-up the error defaults when the file fails; a failure of those
 * ends the daemon). 0 when the new ACLs are in force. */
int kvqd_acl_after_load(int at_startup);
/* Stand-in (kvqd_peer_local.cpp) for what the domain layer gives the loader: no
 * resource-handle trees exist yet. */
int kvqd_class_busy(rsrc_class_ctrl *cc);

#endif
