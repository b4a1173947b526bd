// Fuzz target of the client command layer: random and mutated batches through the batch
// parser, every validator and formatter, and the same commands through the byte-order
// converters, in a local session, a peer-domain session and a management-domain session.
//
// Input layout: batch_input.h. Every run builds its world afresh (classes, and for the domain
// worlds the node tables, managed peer domains, node-list maps and preferred-node cache) and
// releases all of it afterwards, so a run depends on its input only and leaves nothing behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "batch_input.h"
#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"
#include "vn/pmsg_cmds.h"

using namespace cmdtest;
using namespace batchfuzz;

namespace {

constexpr uint64_t kOwnCid = 0x5555555500000050ull;

// The standard classes and three globalized ones: one that batches defines and undefines and
// has ACLs, one with a locator and IW access, one with a locator only.
std::vector<ClassDef> fuzz_classes() {
  auto defs = standard_classes();
  ClassDef batched("IW.Batched", 9,
                   CP_HasResources | CP_MtypGlobal | CP_CanDefine | CP_CanBatchDefine |
                       CP_CanBatchUndefine | CP_CanControl | CP_CanBatchSetAttr);
  batched.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Size", 2, VN_UINT64}};
  batched.pattrsC = {{"Level", 1, VN_UINT32}};
  batched.dattrsC = {{"Load", 3, VN_UINT32}};
  batched.actions = {{"Check", 2}};
  batched.actionsC = {{"Scan", 3}};
  batched.acls = true;
  ClassDef reach("IW.Reach", 10,
                 CP_HasIWAccess | CP_HasResources | CP_MtypGlobal | CP_CanDefine |
                     CP_CanBatchUndefine);
  reach.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Where", 2, VN_UINT32}};
  reach.locator = 2;
  ClassDef located("IW.Located", 11, CP_HasResources | CP_MtypGlobal);
  located.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Where", 2, VN_UINT32}};
  located.locator = 2;
  defs.push_back(batched);
  defs.push_back(reach);
  defs.push_back(located);
  return defs;
}

// The domain tables of one run: a peer domain of nodes 1-4 and 9 (node 1 this one) and a
// management domain of managed nodes 1-8 with peer domains alpha {2, 3} and beta {4, 5 marked}.
struct Domains {
  TestDomain pd, dm;
  bool built = false;

  void build(bool degraded) {
    pd.install(0, NT_SR_CLUSTER_NODE, 10,
               {{0x100000001ull, nullptr, NT_SR_CLUSTER_NODE, 1, NODE_F_UP, 16, "n1"},
                {0x100000002ull, nullptr, NT_SR_CLUSTER_NODE, 2, NODE_F_UP, 16, "n2"},
                {0x100000003ull, nullptr, NT_SR_CLUSTER_NODE, 3, 0, 16, "n3"},
                {0x100000004ull, nullptr, NT_SR_CLUSTER_NODE, 4, NODE_F_UP, 12, "n4"},
                {0x100000009ull, nullptr, NT_SR_CLUSTER_NODE, 9, NODE_F_UP, 13, "n9"}});
    std::vector<node_ID_info_t> managed;
    static const char *const names[] = {"", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
    for (uint16_t n = 1; n <= 8; ++n) {
      const bool down = degraded && (n == 2 || n == 4 || n == 5);
      managed.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n,
                         static_cast<uint16_t>(down ? 0 : NODE_F_UP),
                         static_cast<uint16_t>(n == 7 ? 12 : 16), names[n]});
    }
    dm.install(1, NT_MANAGED_NODE, 10, std::move(managed), false);
    for (node_ID_info_t &e : dm.nodes) node_ID_hash_add(&e);
    node_number_SR = 1;
    for (uint16_t n : {1, 2, 3, 4, 9}) add_node_to_class_nlm(0, KVQ_NO_CLASS_ID, n);
    for (uint16_t n = 1; n <= 8; ++n) add_node_to_class_nlm(1, KVQ_NO_CLASS_ID, n);
    if (degraded)  // no managed node has the quantum class
      for (uint16_t n = 1; n <= 8; ++n) remove_node_from_class_nlm(1, C_DIVIDED, n);
    const int32_t a[] = {2, 3}, b[] = {4, -5};
    mn_pd_blk_t *alpha = mnpd_build_domain("alpha", kAlphaCid, a, 2);
    mn_pd_blk_t *beta = mnpd_build_domain("beta", kBetaCid, b, 2);
    if (alpha) alpha->dfl = 13;
    if (beta) beta->dfl = 12;
    internal_cluster_id = kOwnCid;
    built = true;
  }
  void tear_down() {
    if (!built) return;
    internal_cluster_id = 0;
    node_number_SR = 0;
    built = false;
  }
};

// The daemon's own wiring of the command library's hooks (clear_domain_state takes the
// preferred-node cache's hook away again).
void install_hooks() { vqp_install_hooks(); }

// With VN_CMD_FUZZ_SHOW set, each run prints its replies and routed blocks (for looking at
// what a seed or a crash input does).
const bool verbose = std::getenv("VN_CMD_FUZZ_SHOW") != nullptr;

void show(const std::vector<Routed> &routed) {
  for (const Reply &r : replies)
    std::fprintf(stderr, "  reply %#x id %u error %#x %s\n", r.code_word, r.cmd_id, r.error,
                 r.text.c_str());
  for (const Routed &b : routed) {
    std::fprintf(stderr, "  block class %u genus %u targets %u codes", b.class_id, b.genus,
                 b.targets);
    for (uint16_t c : b.codes) std::fprintf(stderr, " %u", c);
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<ClassDef> classes = fuzz_classes();
  if (size < 2) return 0;
  const uint32_t version = 16 + data[0] % 8;
  static const uint32_t scopes[4] = {LCCB_F_SCOPE_LOCAL, LCCB_F_SCOPE_PD, LCCB_F_SCOPE_DM, 0};
  const Scope scope = static_cast<Scope>((data[0] >> 3) & 3);
  const World world = static_cast<World>((data[0] >> 5) & 3);
  const bool degraded = data[0] & 0x80;
  const bool ordered = data[1] & 1;
  // Every trace category on: the trace calls format what the client sent.
  const bool traced = data[1] & 2;
  std::vector<std::vector<uint8_t>> cmds;
  size_t pos = 2;
  while (pos + 3 <= size && cmds.size() < 64) {
    uint32_t row = data[pos] % CMD_VGF_ROWS;
    size_t len = data[pos + 1] | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> c(12 + len, 0);
    std::memcpy(c.data() + 12, data + pos, len);
    pos += len;
    uint32_t total = static_cast<uint32_t>(c.size());
    std::memcpy(c.data(), &total, 4);
    std::memcpy(c.data() + 4, &cmd_vgf_funcs[row].code_word, 4);
    const uint32_t id = static_cast<uint32_t>(cmds.size() + 1);
    std::memcpy(c.data() + 8, &id, 4);
    cmds.push_back(std::move(c));
  }
  if (cmds.empty()) return 0;
  // The converters on each command as if it came from the other order: bounded, never outside.
  for (const auto &c : cmds) {
    std::vector<uint8_t> copy = c;
    uint32_t cw;
    std::memcpy(&cw, copy.data() + 4, 4);
    if (vn_pmsg_cmd_cnv_t f = vn_pmsg_batch_command_converter(cw))
      f(copy.data(), static_cast<uint32_t>(copy.size()));
  }

  install_hooks();
  if (traced) std::memset(trace_levels, 9, sizeof trace_levels);
  init_cluster_domain_info();
  install_classes(classes);
  Domains domains;
  if (world != W_NONE) domains.build(degraded);
  {
    Session s(version, scopes[scope]);
    if (world == W_TABLES || world == W_CROSSED) {
      const bool dm_table = (scope == S_DM) != (world == W_CROSSED);
      s.lc.domain_info = dm_table ? domains.dm.domain() : domains.pd.domain();
    }
    reset_recording();
    vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds, ordered)));
    std::vector<Routed> routed = drain_routing_queue(&s.lc);
    if (verbose) show(routed);
    reset_recording();
  }
  domains.tear_down();
  clear_domain_state();
  if (traced) std::memset(trace_levels, 0, sizeof trace_levels);
  return 0;
}
