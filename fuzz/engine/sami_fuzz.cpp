// Select-and-monitor commands of another node's broker (genus 6 and 7 bodies, with or without
// the identity block) and the answers for the records they make (any error kind, code, handle
// count and texts), then the loss of that broker. Steps: {operation, length, bytes}. Nothing
// may end the daemon; every record must stay consistent and go with the clean-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../common/files.h"
#include "block_kit.h"
#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_sami.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/cdef.h"

// Match responses to the other broker are handed over, delivered and let go at once.
void pci_enqueue_smb(send_msg_blk *s) {
  s->delivered = s->packets;
  free_smb(s);
}

namespace {

constexpr uint16_t kClass = 32;

log_conn_cb_t *setup() {
  fuzzfiles::make_private_root("vn-engine-fuzz");  // nothing may reach the real paths; gone at exit
  engine_tables::make({"VN.FuzzRM"}, {{kClass, 0, 0}});
  rsrc_class_ctrl_ptrs[kClass]->class_rh.header = kClass;
  static log_conn_cb_t peer{};
  peer.socket = -1;
  peer.peer_node = 3;
  peer.reg_list.next = peer.reg_list.prev = &peer.reg_list;
  return &peer;
}

// What the makers queued for routing is let go: nothing routes in this harness.
void drop_routed() { block_kit::drop_routed(); }

void peer_command(log_conn_cb_t *peer, uint8_t genus, bool identity, const uint8_t *body, size_t len) {
  const uint32_t ident[8] = {32, 1, 0, 0, 0, 0, 0, 0};
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, identity ? ident : nullptr, RT_NODES | SCOPE_PD, "C");
  c->session = peer;
  c->genus = genus;
  c->class_id = kClass;
  c->outstanding = 1;
  xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(std::max<size_t>(len, 8)), 0);  // 1 would be no buffer
  x->owner = c;
  x->slots_used = 1;
  x->slots[0].length = static_cast<uint32_t>(len);
  if (len) std::memcpy(x->slots[0].buf, body, len);
  c->cmd_buf = x;
  void *e = block_kit::element(c);
  if (genus == 6) cmd_sami(e);
  else cmd_unsami(e);
}

void check_records() {
  sami_record_t *recs[64];
  const uint32_t n = sami_class_records(kClass, recs, 64);
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    const sami_record_t *r = recs[i];
    if (r->eye_catcher != SAMI_EYE || sami_record_at(r->index, r->seq) != r) abort();
    if ((r->flags & SAMI_F_NOT_HERE) && !(r->flags & SAMI_F_FAILED)) abort();
    if (r->select[r->select_len] != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static log_conn_cb_t *peer = setup();
  if (size > 65536) return 0;
  size_t at = 0;
  auto take = [&](size_t n) {
    const uint8_t *p = data + at;
    at += n;
    return p;
  };
  while (at + 2 <= size) {
    const uint8_t op = data[at], len = data[at + 1];
    at += 2;
    const size_t n = std::min<size_t>(len, size - at);
    const uint8_t *bytes = take(n);
    switch (op % 4) {
      case 0: peer_command(peer, 6, !(op & 0x10), bytes, n); break;
      case 1: peer_command(peer, 7, !(op & 0x10), bytes, n); break;
      case 2: {
        sami_record_t *recs[64];
        const uint32_t count = sami_class_records(kClass, recs, 64);
        if (!count || n < 4) break;
        sami_record_t *r = recs[bytes[0] % std::min<uint32_t>(count, 64)];
        const int kind = bytes[1] % 8, code = bytes[2] % 12;
        const uint32_t handles = bytes[3] % 4 == 0 ? 450 : bytes[3] % 4;
        std::vector<uint8_t> hs(20ull * handles);
        for (uint32_t i = 0; i < handles; ++i) {
          uint32_t head = kClass, id = i;
          std::memcpy(hs.data() + 20 * i, &head, 4);
          std::memcpy(hs.data() + 20 * i + 16, &id, 4);
        }
        std::string text(reinterpret_cast<const char *>(bytes + 4), n - 4);
        text.resize(std::strlen(text.c_str()));
        std::string longer(op & 0x20 ? 5000 : 0, 'x');
        sami_match_rsp(r->index, r->seq + (op & 0x40 ? 1 : 0), hs.data(), static_cast<int>(handles), code, kind,
                       text.c_str(), longer.c_str(), 0, 0);
        break;
      }
      default: sami_clean_up(&cluster_domain_info[0], peer->peer_node); break;
    }
    drop_routed();
    check_records();
  }
  // The broker goes: records with an answer go at once, the others with their answers.
  sami_clean_up(&cluster_domain_info[0], peer->peer_node);
  sami_record_t *recs[64];
  const uint32_t left = sami_class_records(kClass, recs, 64);
  for (uint32_t i = 0; i < left && i < 64; ++i)
    if (!(recs[i]->flags & SAMI_F_REMOVE)) abort();
  for (uint32_t i = 0; i < left && i < 64; ++i)
    sami_match_rsp(recs[i]->index, recs[i]->seq, nullptr, 0, SAMI_MATCH_START, SAMI_OK, nullptr, nullptr, 0, 0);
  drop_routed();
  if (left <= 64 && sami_class_records(kClass, nullptr, 0) != 0) abort();
  sami_reset();
  return 0;
}
