// Peer messaging of the management domain (DD: the nodes this node manages; MN: its
// management servers): starting the library, keeping its node list and keys in step with the
// domain tables, the session-key cache, suspension, and the callbacks the library asks.
#define KVQD_SRC "kvqd_pci_dm"
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_domain.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci.h"
#include "kvqd_peer.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/bytes.h"
#include "vn/di.h"
#include "vn/root.h"
#include "vn/sec.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/sec_skc.h"
#include "vn/sec_thl.h"
#if __has_include("vn/prm_keys.h")
#include "vn/prm_keys.h"
#define KVQD_PRM_KEY_OPS 1
#endif

void pci_sr_nodes_changed(void);

namespace {

// Bits of a table entry's flags, not of the PCI_NF_ flags in the node entry. sync_domain clears
// the last two once it has acted on them.
constexpr uint16_t kPresent = 0x2, kNewer = 0x4, kKeyChanged = 0x8;
// Indexed by domain number, with slot 0 as filler. A token is the node number with its domain's
// bit, so node 5 of domain 1 is 5 | PRM_TOKEN_DD.
constexpr uint32_t kTokenBits[3] = {0, PRM_TOKEN_DD, PRM_TOKEN_MN};
constexpr int kMaxAddrs = 64;

// The stamp decides whether get_key reads the file again; setting it to 0 forces a read as long as
// the file exists.
struct KeyEntry {
  int64_t stamp = 0;  // the key file's time when read, 0 none
  sec_key_desc key{};
};
// The local private key. drc_init and change_private_key are handed its address, so it has to stay
// at file scope.
KeyEntry key_info_local;
// DD and MN, by node number. Never destroyed: the library holds pointers into them to the
// process's end.
std::array<std::vector<KeyEntry>, 3> &key_ctrl = *new std::array<std::vector<KeyEntry>, 3>;
// -1 stands for a file that cannot be examined; get_key then keeps whatever key it already holds.
int64_t THL_timestamp = -1, QKF_timestamp = -1;
uint32_t stamps_loop = 0xFFFFFFFFu;
sec_skc_ctx_t skc_context = nullptr;

// What the library is handed as its key cache: the crypto it calls and our cache context; none
// (no signing) while the cache does not run.
void *key_cache_arg() {
#ifdef KVQD_PRM_KEY_OPS
  // Static so that the returned address outlives the call. The contents are rewritten each time,
  // which is how a restarted cache context gets to the library.
  static PrmKeyCache kc;
  if (!skc_context) return nullptr;
  kc = {vn_prm_key_ops(), skc_context};
  return &kc;
#else
  return nullptr;
#endif
}

int64_t mtime_of(const char *path) {
  struct stat st;
  if (stat(vn::root_path(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// Examines the key files once per value of loop_count, however many nodes ask. A file changed
// later in the same pass is noticed in the next one.
void refresh_stamps() {
  if (stamps_loop == loop_count) return;
  stamps_loop = loop_count;
  THL_timestamp = mtime_of("/var/vn/cfg/vn_has.thl");
  QKF_timestamp = mtime_of("/var/vn/cfg/vn_has.qkf");
}

// Leaves an empty descriptor behind, so a second release of the same key does nothing.
void release_key(sec_key_desc &k) {
  if (k.value) sec_release_typed_key(&k);
  k = sec_key_desc{};
}

// Only counts, logs and traces; whether to go on, skip the node or give up is the caller's choice.
void lib_failed(const char *call, int rc, uint32_t token) {
  ++pci_state.lib_errors;
  KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, pci_prm.err ? *pci_prm.err : 0, call);
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: %s for token 0x%08x gave %d\n", call, token, rc);
}

// Reloads a key whose file is newer than what the entry holds: 1 reloaded, 0 current, -1 failed.
int get_key(int64_t file_stamp, KeyEntry &e, const char *name) {
  // With a file time of 1000, an entry stamped 1000 is current and one stamped 900 is read again.
  // A missing file (-1) also counts as current.
  if (file_stamp <= 0 || e.stamp >= file_stamp) return 0;
  release_key(e.key);
  int rc = sec_read_host_keys(name, &e.key);
  if (rc != 0) {
    KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, 0, name ? name : "local private key");
    release_key(e.key);
    // The old key is already gone here, so the zero stamp makes the next call try the file again
    // instead of treating the empty entry as current.
    e.stamp = 0;
    return -1;
  }
  e.stamp = file_stamp;
  return 1;
}

// Grows the list but does not shrink it. Growing can move the entries, which invalidates key
// pointers handed out earlier; sync_domain checks for that.
std::vector<KeyEntry> &keys_of(int domain, uint32_t size) {
  std::vector<KeyEntry> &v = key_ctrl[domain];
  if (v.size() < size) v.resize(size);
  return v;
}

// The session-key cache under the local private key; on failure authentication goes off
// unless it is required.
bool start_key_cache() {
  if (skc_context) sec_skc_end_context(&skc_context);
  // Logged with the error so that the message tells which stage failed.
  int step = 1;
  int rc = sec_skc_alloc_context(&skc_context);
  const std::string file = vn::root_path(KVQD_RUN_DIR) + "/" + "d2d_key_cache";
  const uint32_t type = SEC_C_KEYTYPE_AES256_MD5;
  if (rc == 0) {
    step = 2;
    rc = sec_skc_set_ctx_attribute(skc_context, SEC_SKC_ATTR_FILE, file.c_str());
  }
  if (rc == 0) {
    step = 3;
    rc = sec_skc_set_ctx_attribute(skc_context, SEC_SKC_ATTR_KEYTYPE, &type);
  }
  if (rc == 0) {
    step = 4;
    // Without a local private key the cache cannot be set up, so this takes the same failure path
    // as a failed call, with 21 as its code.
    rc = key_info_local.key.value ? sec_skc_set_ctx_attribute(skc_context, SEC_SKC_ATTR_PREKEY, &key_info_local.key)
                                  : 21;
  }
  if (rc == 0) {
    step = 6;
    rc = sec_skc_start_context(skc_context);
    // A return of 1 from the start call is accepted as success.
    if (rc == 1) rc = 0;
  }
  if (rc == 0) return true;
  if (skc_context) sec_skc_end_context(&skc_context);
  // A null context makes key_cache_arg return null, which the library takes as no signing.
  skc_context = nullptr;
  if (kvqd_flags & KVQD_F_DMSG_REQUIRED) {
    // Signing is required and cannot be had: nothing may be sent unsigned.
    KVQD_ASSERT_FAIL(rc, step, "the session-key cache cannot start and authentication is required");
  }
  // Nothing in these functions clears this flag again, so later key refreshes skip the cache and
  // nodes added from now on get the policy for disabled authentication.
  kvqd_flags |= KVQD_F_DMSG_DISABLED;
  ++pci_state.key_cache_fallbacks;
  KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, step, "d2d_key_cache: daemon message authentication is off");
  return false;
}

// Required is tested first and wins if both flags are set. The result applies to nodes added
// afterwards; sync_domain does not change the policy of nodes the library already has.
int policy_for_new_nodes() {
  if (kvqd_flags & KVQD_F_DMSG_REQUIRED) return 4;
  if (kvqd_flags & KVQD_F_DMSG_DISABLED) return 1;
  return 2;
}

// A node added to or removed from the library: traced.
void trace_status(int domain, const node_ID_info_t *e, uint32_t trace_point) {
  trc_node_status(e->node_id, e->flags, trace_point);
  if (trc_on(TRC_PCI, 0))
    trc_printf("pci: node %u of domain %d status 0x%04x (%s)\n", e->node_number, domain, e->flags,
               domain == 1 ? "DD" : "MN");
}

// The managed node's addresses in the domain's messaging status, as its entry lists them.
void track_addrs(uint32_t n, const vn::di::Entry &t) {
  dm_status_set_addrs(static_cast<uint16_t>(n), t.addrs().data(), static_cast<uint32_t>(t.addrs().size()));
}

// Brings the library in line with one domain table: unknown nodes are added, known ones get their
// new addresses and keys. pci_rm_DM_nodes_addrs reads the same change flag that is cleared at the
// end here, so for one table change it has to run first.
void sync_domain(int domain) {
  cluster_domain_info_t *d = domain_entry(domain);
  const uint32_t size = domain_node_count(d);
  // Taken before keys_of can grow the list, to compare afterwards. It is null on the first call,
  // when no pointers have been handed out yet.
  const KeyEntry *before = key_ctrl[domain].data();
  std::vector<KeyEntry> &keys = keys_of(domain, size);
  const bool moved = before && keys.data() != before;  // the library holds pointers into it
  const int policy = policy_for_new_nodes();
  for (uint32_t n = 1; n < size; ++n) {
    node_ID_info_t *e = node_entry(d, n);
    vn::di::Entry *t = dcfg_table_entry(domain, n);
    if (!e || !t) continue;
    const uint32_t token = n | kTokenBits[domain];
    // This node joins the class node list but is not given to the library as a peer.
    if (domain == 1 && n == node_number_DD) {
      add_node_to_class_nlm(1, KVQ_NO_CLASS_ID, n);
      continue;
    }
    if (!(e->flags & PCI_NF_ADDED)) {
      // The table's addresses have their status bytes (down) whether or not the library takes
      // the node.
      if (domain == 1) track_addrs(n, *t);
      const char *name = t->names().empty() ? "" : t->names()[0].c_str();
      refresh_stamps();
      get_key(THL_timestamp, keys[n], name);
      const int count = static_cast<int>(std::min<size_t>(t->addrs().size(), kMaxAddrs));
      // The key goes in by address, not as a copy made here, and null is passed when no key could
      // be read for the node.
      int rc = pci_prm.add_node(token, e, t->addrs().data(), count, policy, keys[n].key.value ? &keys[n].key : nullptr);
      if (rc != 0) {
        // The node stays out of the library; the next table change tries again.
        lib_failed("PrmDRCAddNode", rc, token);
        continue;
      }
      ++pci_state.drc_node_count;
      // A newly added node starts as neither up nor waiting.
      e->flags = static_cast<uint16_t>((e->flags & ~(PCI_NF_UP | PCI_NF_WAITING)) | PCI_NF_ADDED);
      if (domain == 1) {
        add_node_to_class_nlm(1, KVQ_NO_CLASS_ID, n);
        kvq_send_ip_status(static_cast<int>(n), nullptr, nullptr);
      }
      trace_status(domain, e, domain == 1 ? 424 : 430);
      kvq_send_node_status(domain, static_cast<int>(n), nullptr);
    } else {
      if (t->flags & kNewer) {
        // Addresses both versions list keep their state; the library says what the others are.
        if (domain == 1) track_addrs(n, *t);
        // Counts real changes so that one status message covers the node, instead of one per
        // address.
        uint32_t changed = 0;
        for (size_t a = 0; a < std::min<size_t>(t->addrs().size(), kMaxAddrs); ++a) {
          int state = 0;
          int rc = pci_prm.add_ip(token, &t->addrs()[a], &state, &t->addrs()[a]);
          if (rc != 0) {
            lib_failed("PrmDRCAddIPAddr", rc, token);
            continue;
          }
          if (domain == 1 && (state == 0 || state == 1) && dm_status_set(static_cast<uint16_t>(n), t->addrs()[a], state) > 0)
            ++changed;
        }
        if (changed) kvq_send_ip_status(static_cast<int>(n), nullptr, nullptr);
      }
      if (t->flags & kKeyChanged) {
        // The table says the key changed even if the host list's time looks no newer, so the stamp
        // is dropped to get past get_key's time check.
        keys[n].stamp = 0;
        refresh_stamps();
        get_key(THL_timestamp, keys[n], t->names().empty() ? "" : t->names()[0].c_str());
      }
      // The second case has no new key: the list grew and the entries moved, so the library must
      // be given the new address in place of the old one.
      if ((t->flags & kKeyChanged) || (moved && keys[n].key.value)) {
        int rc = pci_prm.change_public_key(token, keys[n].key.value ? &keys[n].key : nullptr);
        if (rc != 0) lib_failed("PrmDRCChangePublicKey", rc, token);
      }
    }
    // Reached only for nodes the library holds. A failed add skips it by the continue above, so
    // the marks stay for the next attempt.
    t->flags &= static_cast<uint16_t>(~(kNewer | kKeyChanged));
  }
}

}  // namespace

// The host keys: a node's public key from the trusted host list by its name, or with no name
// the local private key, as a typed key (release with sec_release_typed_key).
int sec_read_host_keys(const char *node_name, sec_key_t key) {
  if (!key) return 4;
  sec_buffer_desc tok{0, nullptr};
  int rc = node_name ? sec_get_host_token(node_name, &tok) : sec_get_localhost_token(SEC_HOSTKEY_PRIVATE, &tok);
  if (rc != 0) return rc;
  int kind = 0, version = 0, method = 0;
  rc = sec_parse_host_token_header(tok.value, static_cast<size_t>(tok.length), &kind, &version, &method);
  // The length test guarantees at least one key byte after the header, so the subtraction below
  // gives a positive size.
  if (rc == 0 && (version != 1 || tok.length <= SEC_HOSTKEY_HEADER)) rc = 27;
  if (rc == 0) {
    const int32_t len = tok.length - SEC_HOSTKEY_HEADER;
    auto *v = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len)));
    if (!v) {
      rc = 6;
    } else {
      std::memcpy(v, static_cast<unsigned char *>(tok.value) + SEC_HOSTKEY_HEADER, static_cast<size_t>(len));
      key->type = method == SEC_HOSTKEY_RSA512 ? SEC_C_KEYTYPE_RSA512_SHA : SEC_C_KEYTYPE_RSA1024_SHA;
      key->version = 1;
      key->length = len;
      key->value = v;
      key->schedule = nullptr;
    }
  }
  // The key has its own copy by now, so the token can go on success and failure alike.
  sec_release_host_token(&tok);
  return rc;
}

// The first successful call starts the library; later ones only bring both domains up to date. The
// private key is read first because the key cache and drc_init both need it.
void pci_init_prm_DM(void) {
  refresh_stamps();
  get_key(QKF_timestamp, key_info_local, nullptr);
  if (!pci_state.drc_init_done) {
    if (!(kvqd_flags & KVQD_F_DMSG_DISABLED)) start_key_cache();
    char service[32];
    int sock = -1;
    pci_choose_service(service, sizeof service, &sock);
    cluster_domain_info_t *dd = domain_entry(1);
    const node_ID_info_t *self = node_entry(dd, node_number_DD);
    // Static because the library is given its address. It is assigned separately so that a
    // repeated attempt picks up the current ID, not the one from the first try.
    static uint64_t local_id;
    local_id = self ? self->node_id : node_ID;
    int rc = pci_prm.drc_init(service, prm_callback, &sock, 0, &local_id, get_node_token_from_ID, 16, key_cache_arg(),
                              refresh_keys, key_info_local.key.value ? &key_info_local.key : nullptr, 5,
                              prm_ip_stat_callback);
    // On failure drc_init_done stays false and no node is synchronised, so the next call goes
    // through the whole start again.
    if (pci_prm_first_init(service, sock, rc) != 0) return;
    pci_state.drc_init_done = true;
    dm_status_start();
  }
  for (int domain : {1, 2}) sync_domain(domain);
  if (!pci_state.hb_redrive_scheduled) sched_redrive(2);
}

void pci_rm_DM_nodes_addrs(int domain) {
  if (!pci_state.drc_init_done || (domain != 1 && domain != 2)) return;
  cluster_domain_info_t *d = domain_entry(domain);
  const uint32_t size = domain_node_count(d);
  for (uint32_t n = 1; n < size; ++n) {
    node_ID_info_t *e = node_entry(d, n);
    vn::di::Entry *t = dcfg_table_entry(domain, n);
    if (!e || !t || !(e->flags & PCI_NF_ADDED)) continue;
    const uint32_t token = n | kTokenBits[domain];
    // A node still in the table stays in the library. If its entry is newer, the listed addresses
    // are taken out, and sync_domain later adds what the table holds.
    if (t->flags & kPresent) {
      if (t->flags & kNewer)
        for (size_t a = 0; a < std::min<size_t>(t->addrs().size(), kMaxAddrs); ++a) {
          int rc = pci_prm.rem_ip(token, &t->addrs()[a]);
          if (rc != 0) lib_failed("PrmDRCRemIPAddr", rc, token);
        }
      continue;
    }
    e->flags |= PCI_NF_REMOVING;
    // Set just for the duration of rem_node, so that code running inside that call can tell which
    // node is being taken out.
    pci_state.uncfg_node = n;
    int rc = pci_prm.rem_node(token);
    pci_state.uncfg_node = 0;
    if (rc != 0) lib_failed("PrmDRCRemNode", rc, token);
    // The key is released only after rem_node, because the library was given a pointer to it. The
    // list can be shorter than the node table, hence the bounds check.
    if (n < key_ctrl[domain].size()) {
      release_key(key_ctrl[domain][n].key);
      key_ctrl[domain][n].stamp = 0;
    }
    if (pci_state.drc_node_count) --pci_state.drc_node_count;
    e->flags &= static_cast<uint16_t>(~(PCI_NF_ADDED | PCI_NF_UP | PCI_NF_WAITING));
    if (domain == 1) {
      remove_node_from_class_nlm(1, KVQ_NO_CLASS_ID, n);
      dm_status_forget(static_cast<uint16_t>(n));
    }
    trace_status(domain, e, domain == 1 ? 425 : 431);
  }
}

// Does nothing before the library is started or when it offers no such call. An error is logged
// with token 0 because the setting belongs to no single node.
void pci_set_DM_HB_tuning_parms(uint32_t first, uint32_t second) {
  if (!pci_state.drc_init_done || !pci_prm.tune_hb) return;
  const uint8_t zero[16] = {};
  int rc = pci_prm.tune_hb(static_cast<uint16_t>(first), static_cast<uint16_t>(second), zero);
  if (rc != 0) lib_failed("PrmDRCTuneHeartbeat", rc, 0);
}

void pci_unsuspend_nodes(void) {
  if (!pci_state.drc_init_done) return;
  for (int domain : {1, 2}) {
    cluster_domain_info_t *d = domain_entry(domain);
    for (uint32_t n = 1; n < domain_node_count(d); ++n) {
      node_ID_info_t *e = node_entry(d, n);
      if (!e || !(e->flags & PCI_NF_SUSPENDED)) continue;
      const uint32_t token = n | kTokenBits[domain];
      int rc = pci_prm.unsuspend ? pci_prm.unsuspend(token) : -1;
      if (rc != 0) lib_failed("PrmDRCUnsuspendNode", rc, token);
      // Both reason bits go together with the suspended bit, since pci_suspend_node sets one or
      // the other.
      e->flags &= static_cast<uint16_t>(~(PCI_NF_SUSPENDED | PCI_NF_SUSP_1037 | PCI_NF_SUSP_1039));
    }
  }
}

void pci_suspend_node(uint32_t token, uint32_t node, int domain, int reason) {
  node_ID_info_t *e = node_entry(domain_entry(domain), node);
  if (!e) return;
  int rc = pci_prm.suspend ? pci_prm.suspend(token) : -1;
  if (rc != 0) lib_failed("PrmDRCSuspendNode", rc, token);
  // The marks are set even if the library call failed, so pci_unsuspend_nodes will still visit
  // this node.
  e->flags |= PCI_NF_SUSPENDED | (reason == PRM_RSN_LOST_SUSPEND ? PCI_NF_SUSP_1037 : PCI_NF_SUSP_1039);
  vn::di::Entry *t = dcfg_table_entry(domain, node);
  // Four three-digit octets and three dots make 15 characters, which with the terminating NUL
  // exactly fill the buffer.
  char addr[16] = "";
  if (t && !t->addrs().empty()) {
    const uint32_t a = t->addrs()[0];
    std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  }
  KVQD_LOG_ERR(228, addr, static_cast<unsigned long long>(e->node_id), reason == PRM_RSN_LOST_SUSPEND ? 1 : 2);
}

// Handed to drc_init as a callback. The ID is split into low and high words for the lookup:
// 0x0000000500000007 is searched as 7 and 5. Domain 1 is searched first, and on -1 the token is
// left untouched.
int get_node_token_from_ID(const void *node_id, uint32_t *token) {
  uint64_t id;
  std::memcpy(&id, node_id, sizeof id);
  for (int domain : {1, 2}) {
    const node_ID_info_t *e = get_nodeID_info_from_ID(domain_entry(domain), static_cast<uint32_t>(id),
                                                       static_cast<uint32_t>(id >> 32));
    if (e && e->node_number) {
      *token = e->node_number | kTokenBits[domain];
      return 0;
    }
  }
  return -1;
}

// Also a callback given to drc_init. The flags report what was reloaded: 2 for the node's public
// key, 1 for the local private key, 3 for both.
int refresh_keys(uint32_t token, int *flags) {
  *flags = 0;
  const int domain = (token & PRM_TOKEN_DD) ? 1 : (token & PRM_TOKEN_MN) ? 2 : 0;
  const uint32_t n = token & ~(PRM_TOKEN_DD | PRM_TOKEN_MN);
  vn::di::Entry *t = domain ? dcfg_table_entry(domain, n) : nullptr;
  // A token outside the tables is the library's mistake, not a reason to end.
  if (!t || (token & PRM_TOKEN_DD && token & PRM_TOKEN_MN)) return -1;
  refresh_stamps();
  std::vector<KeyEntry> &keys = keys_of(domain, domain_node_count(domain_entry(domain)));
  int result = 0;
  int r = get_key(THL_timestamp, keys[n], t->names().empty() ? "" : t->names()[0].c_str());
  if (r < 0) result = -1;
  if (r > 0) {
    if (int rc = pci_prm.change_public_key(token, &keys[n].key)) lib_failed("PrmDRCChangePublicKey", rc, token);
    *flags |= 2;
  }
  r = get_key(QKF_timestamp, key_info_local, nullptr);
  if (r < 0) result = -1;
  if (r > 0) {
    // The cache is built on the private key, so it restarts before the library is told.
    // key_cache_arg then hands over the new context together with the new key.
    if (!(kvqd_flags & KVQD_F_DMSG_DISABLED)) start_key_cache();
    if (int rc = pci_prm.change_private_key(key_cache_arg(), &key_info_local.key))
      lib_failed("PrmDRCChangePrivateKey", rc, token);
    *flags |= 1;
  }
  // -1 means at least one key failed to load; the flags can still report that the other one was
  // replaced.
  return result;
}

// A managed node's address went up or down. Peers below level 7 report no addresses: theirs
// follow the node's own events.
void prm_ip_stat_callback(uint32_t token, const void *addr, int state) {
  if ((token & (PRM_TOKEN_DD | PRM_TOKEN_MN)) != PRM_TOKEN_DD || !addr || (state != 0 && state != 1)) return;
  const uint32_t n = token & ~PRM_TOKEN_DD;
  // The status functions take a 16-bit node number, so without the upper limit 65537 would be
  // taken for node 1.
  if (n == 0 || n > 0xFFFF || !node_entry(domain_entry(1), n)) return;
  uint8_t info[64] = {};
  // The peer's level is the first 16-bit word of its token. If the token cannot be had, the level
  // is unknown and the event is dropped.
  if (!pci_prm.remote_token || pci_prm.remote_token(token, info) != 0) return;
  uint16_t level = 0;
  vn::Reader(info, sizeof info, vn::host_order()).u16(level);
  if (level < 7) return;
  uint32_t a;
  std::memcpy(&a, addr, sizeof a);
  if (dm_status_set(static_cast<uint16_t>(n), a, state) < 0) return;  // not one of its addresses
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: an address of node %u is %s\n", n, state ? "up" : "down");
  // Passes the one address that changed, whereas sync_domain passes null after going through a
  // node's whole list.
  kvq_send_ip_status(static_cast<int>(n), &a, nullptr);
}

// Frees keys whose addresses the library was given, so the library must no longer use them when
// this runs.
void pci_dm_reset(void) {
  for (auto &v : key_ctrl) {
    for (KeyEntry &k : v) release_key(k.key);
    v.clear();
  }
  release_key(key_info_local.key);
  key_info_local.stamp = 0;
  if (skc_context) sec_skc_end_context(&skc_context);
  skc_context = nullptr;
  // Makes the next refresh_stamps examine the files again even within the same loop pass.
  stamps_loop = 0xFFFFFFFFu;
  dm_status_free();
}
