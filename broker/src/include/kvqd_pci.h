/* The peer layer: messaging set-up and keys, sending to peers and receiving from them, on top
 * of libvn_prm. Main thread only; the library calls back only from within the calls this
 * thread makes. */
#ifndef KVQD_PCI_H
#define KVQD_PCI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <string>

#include "kvqd_smb.h"
#include "vn/prm.h"
#include "vn/sec_types.h"

/* The messaging library as the layer calls it: the real libvn_prm in the daemon, a double in
 * tests. Until pci_use_prm_library (or a test) installs one, every init answers -1 (error
 * 1011) and the layer stays off. */
struct pci_prm_lib {
  int (*sr_init)(const char *service, PrmCallback cb, int *sock, int reserved, int version);
  int (*drc_init)(const char *service, PrmCallback cb, int *sock, int reserved, const void *local_node_id,
                  PrmTokenLookup lookup, int local_level, void *key_cache, PrmKeyRefresh refresh,
                  const void *private_key, int version, PrmAddrStatusCb addr_cb);
  int (*set)(int a, int b, int c, int d);
  int (*max_trailer)();
  int (*send)(uint32_t token, const PrmPiece *pieces, int count, void *tag, int flags);
  int (*recv)(uint32_t *token, void *buf, uint32_t *len, void *aux);
  int (*next_time)(struct timeval *tv);
  int (*retry)();
  int (*try_again)(uint32_t token, void *tag, int status, int reason, int n);
  int (*give_up)(uint32_t token, void *tag, int status, int reason, int n, int final);
  int (*hb_next_time)(struct timeval *tv);
  int (*hb_redrive)();
  int (*remote_token)(uint32_t token, void *info);
  int (*add_node)(uint32_t token, const void *entry, const void *addrs, int count, int policy, const void *key);
  int (*rem_node)(uint32_t token);
  int (*add_ip)(uint32_t token, const void *addr, int *state, const void *address);
  int (*rem_ip)(uint32_t token, const void *addr);
  int (*change_public_key)(uint32_t token, const void *key);
  int (*change_private_key)(void *key_cache, const void *key);
  int (*suspend)(uint32_t token);
  int (*unsuspend)(uint32_t token);
  int (*tune_hb)(uint16_t interval, uint16_t count, const void *zero16);
  int *err; /* the library's error number */
  /* 1 when the peer domain's ring runs under a shared key, 0 when not, -1 unknown. */
  int (*sr_authenticated)(void);
  int (*node_recovered)(uint32_t token);
};
extern pci_prm_lib pci_prm;
/* The daemon's choice: the real library. */
void pci_use_prm_library(void);

/* ---- set-up (the peer group calls these, see kvqd_peer.h) ------------------------------- */
/* Node status flags the layer sets and reads (the node entries belong to the domain tables). */
#define PCI_NF_UP 0x0001u
#define PCI_NF_RECOVERY 0x0004u
#define PCI_NF_REMOVING 0x0008u
#define PCI_NF_OLD_PEER 0x0010u
#define PCI_NF_ADDED 0x0020u
#define PCI_NF_WAITING 0x0040u
#define PCI_NF_SUSPEND_DUE 0x0080u /* suspend once the recovery ran */
#define PCI_NF_SUSPENDED 0x0100u
#define PCI_NF_SUSP_1037 0x0200u
#define PCI_NF_SUSP_1039 0x0400u
#define PCI_NF_NOTIFIED 0x0800u /* a server told our peer domain */
#define PCI_NF_HEARD 0x1000u    /* a managed node's first notification came */

/* Send-message block flags of the layer. */
#define SMB_F_CLASS_REJECTED 0x0010u
#define SMB_F_LEVEL_LOW 0x0400u

struct pci_state_t {
  bool first_init_done;
  bool sr_init_done;
  bool drc_init_done;
  bool msg_redrive_scheduled;
  bool hb_redrive_scheduled;
  int prm_fd;                  /* the library's descriptor, -1 none */
  uint32_t trailer_size;       /* 256 until the library tells */
  uint32_t drc_node_count;     /* DD and MN nodes added to the library */
  uint32_t key_cache_fallbacks;/* session-key cache failures that turned authentication off */
  uint32_t lib_errors;         /* library calls that failed (logged, the daemon goes on) */
  uint32_t uncfg_node;         /* node being removed from the library, else 0 */
  uint32_t dispatched[11];     /* complete messages by kind, handed to their processors */
  uint32_t held;               /* packets of nodes not yet up, held for a while */
  uint32_t held_expired;
};
extern pci_state_t pci_state;

/* Seconds of a monotonic clock (tests set their own). */
extern double (*pci_clock)(void);

/* The main loop's read handler of the library's descriptor. */
void pci_receive(uintptr_t arg);
/* The library's callback: settlement of our packets and node events. */
void prm_callback(uint32_t token, void *tag, int status, int reason, int n);

/* 1 message redrive, 2 heartbeat redrive. */
void sched_redrive(int kind);
/* When a redrive would run for a library answer of (seconds, microseconds): -1 none. */
double pci_redrive_delay(long sec, long usec);

/* No-node errors: non-zero when the command tracking block was freed. */
int pci_no_node_error(send_msg_blk_t *smb, int unconfigured);
int pci_no_node_error_globalized(send_msg_blk_t *smb, int unconfigured);
/* The internal commands: a handle fetch's enumerate, and a handle validation made for another
 * command (that command answers each handle it carried). */
int pci_no_node_error_fetch_cmd(send_msg_blk_t *smb);
int pci_no_node_error_valrh_cmd(send_msg_blk_t *smb);

/* Response packing: the records (each a client-protocol response) of one response buffer as
 * kind-2 packets of a send-message block for the node, queued. */
send_msg_blk_t *pci_pack_responses(uint16_t node, uint16_t domain, const uint8_t *const *records,
                                   const uint32_t *lengths, uint32_t count);

/* Unsettled send-message blocks of a node (domain 0 SR, 1 DD, 2 MN). */
uint32_t pci_unsettled(uint32_t domain, uint32_t node);
/* Run when a node's unsettled count reaches 0 while it has recovery pending (null: none). */
extern void (*pci_recovery_hook)(uint32_t domain, uint16_t node);

/* The receive path forgets the message under assembly of a node's connection. */
void pci_forget_assembly(int domain, uint32_t node);

/* The long status's lines of the peer layer. */
std::string pci_status_text(void);

/* Test support: forgets every held packet, connection and counter. */
void pci_reset(void);

/* Both inits: the service argument and socket (the reserved socket is handed over), and the
 * common set-up after the init (0 when the library runs). */
void pci_choose_service(char *service, size_t size, int *sock);
int pci_prm_first_init(const char *service, int sock, int rc);

/* ---- DD and MN ---------------------------------------------------------------------------- */
namespace vn::di {
class Entry;
}
/* The domain table's entry of a node number (mode 1 DD, 2 MN), with its addresses, key token,
 * names and the change marks of the last table update (kvqd_dcfg.cpp), or null. */
vn::di::Entry *dcfg_table_entry(int mode, uint32_t node_number);
/* A node's public key from the trusted host list by name, or (null name) the local private
 * key, as a typed key. 0, or the key library's error. */
int sec_read_host_keys(const char *node_name, sec_key_t key);
void pci_node_event(uint32_t token, int reason);
void pci_dm_reset(void);
int get_node_token_from_ID(const void *node_id, uint32_t *token);
int refresh_keys(uint32_t token, int *flags);
void prm_ip_stat_callback(uint32_t token, const void *addr, int state);
void pci_rm_DM_nodes_addrs(int domain);
void pci_suspend_node(uint32_t token, uint32_t node, int domain, int reason);

#endif
