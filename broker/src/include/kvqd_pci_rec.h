/* Peers coming and going, and the notifications a managed node sends its management servers:
 * node events of the messaging library, the recovery of a lost node, the closing of its peer
 * connection, the peer-domain (kinds 5 and 6) and code-level (kind 7) notifications with their
 * receivers, and the table of peer connections of the three domains. Main thread only. */
#ifndef KVQD_PCI_REC_H
#define KVQD_PCI_REC_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_smb.h"

struct mn_pd_blk;

/* The peer connection of a node (domain 0 SR, 1 DD, 2 MN), made on first use; null for node 0
 * or another domain. */
log_conn_cb_t *pci_peer_conn(int domain, uint16_t node);
/* The same without making one. */
log_conn_cb_t *pci_peer_conn_find(int domain, uint16_t node);
/* The domain whose table holds the connection, -1 none. */
int pci_peer_conn_domain(const log_conn_cb_t *lc);
/* Frees a connection pci_close_peer_conn left to the response packer (LCCB_F_CLOSED_RSPQ). */
void pci_peer_conn_free(log_conn_cb_t *lc);
/* Test support: every connection goes (each first handed to `each` when given). */
void pci_peer_conn_reset(void (*each)(log_conn_cb_t *));

/* One message of `kind` to a node: a send-message block with one packet per payload, numbered
 * 1 to n (or each a message of its own: `separate`), queued; null (nothing queued) for a node
 * outside the domain's table. */
send_msg_blk_t *pci_queue_message(int domain, uint16_t node, uint8_t kind,
                                  const std::vector<std::vector<uint8_t>> &payloads, bool separate, bool response);

/* The library's node events (1029 reachable, 1030/1037/1039 lost, 1031 removed). */
void pci_node_event(uint32_t token, int reason);
/* Everything outstanding for a lost node is failed (its client answers, its registrations told). */
void pci_peer_recovery(int domain, uint16_t node, int unconfigured);
/* The send path's call once a lost node's last unsettled block settled. */
void pci_recovery_due(uint32_t domain, uint16_t node);
/* The node's peer connection ends: its registrations, pending answers, select-and-monitor
 * records, message under assembly and class-definition fetches go with it. */
void pci_close_peer_conn(uint32_t token);

/* Peer-domain notifications to one management server (node) or all (0). */
void pci_send_mn_pd_notification(int node);
/* The payloads of one notification (kind 6 when `with_level`). */
std::vector<std::vector<uint8_t>> pci_mn_pd_payloads(bool with_level, uint16_t state, const std::string &name,
                                                     uint64_t pd_id, const std::vector<uint64_t> &ids,
                                                     uint32_t level);
/* Each 0 when the message was taken, 1 when it is to be counted as unrecognized. */
int rcv_mn_pd_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv, bool with_level);
void pci_send_vrmf_notification(void);
int rcv_vrmf_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
/* A peer domain's code level rose to `vrmf`: its functional level follows, and (`redrive`)
 * the management-domain registrations held back for it are driven again. */
void pci_raise_pd_level(struct mn_pd_blk *pd, uint32_t vrmf, uint16_t reporter, bool redrive);
/* The receive path's hand-off of kinds 5 to 7. */
int pci_rec_receive(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv);

typedef struct pci_rec_stats {
  uint32_t dropped, recoveries, unsettled_skipped, closed, pd_sent, pd_received;
} pci_rec_stats_t;
extern pci_rec_stats_t pci_rec_stats;
/* The long status's line of managed peer domains. */
std::string pci_rec_status_text(void);
void pci_rec_reset(void);

#endif
