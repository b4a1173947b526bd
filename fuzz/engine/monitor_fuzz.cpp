// Monitoring answers of a manager (0x401E, 0x401F, 0x4020, 0x4021, 0x4023, 0x4024) to a block
// the daemon sent, for class variables and a cached attribute whose commands are out or not:
// the first byte picks the states, the second the code and flags, the rest is the body.
// Every input starts from fresh instances; the instances' invariants must hold afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/files.h"
#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_inst_later.h"
#include "kvqd_inst_var.h"
#include "kvqd_kvq.h"
#include "vn/cdef.h"

namespace {

constexpr uint16_t kClass = 32;
rsrc_variable_class_t g_vc{};
rsrc_dattr_t g_dattrs[2]{};
rsrc_pattr_t g_pattrs[1]{};

rsrc_mgr_ctrl *setup() {
  fuzzfiles::make_private_root("vn-engine-fuzz");  // nothing may reach the real paths; gone at exit
  rsrc_mgr_ctrl *m = engine_tables::make({"VN.FuzzRM"}, {{kClass, 0, 0}})[0];
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  g_vc.rvc_obsv_interval = 10;
  rvo_init_obsv_lists(&g_vc);
  g_dattrs[0].ra_data_type = VN_UINT32;
  g_dattrs[0].ra_var_type = 2;
  g_dattrs[1].ra_attr_id = 1;
  g_dattrs[1].ra_data_type = VN_UINT32;
  g_dattrs[1].ra_var_type = 1;
  g_dattrs[1].u_ra_vclass = &g_vc;
  g_pattrs[0].ra_data_type = VN_UINT32;
  cc->rc.u_rc_dattrsC = g_dattrs;
  cc->rc.rc_num_dattrsC = 2;
  cc->rc.u_rc_pattrsC = g_pattrs;
  cc->rc.rc_num_pattrsC = 1;
  cc->class_rh.header = kClass;
  rm_rt(m)->seg_size = 64 * 1024;
  return m;
}

void release(rsrc_handle_cb_t *crh) {
  auto *ri = static_cast<rsrc_inst_t *>(crh->u.inst);
  if (!ri) return;
  for (uint32_t s = 0; s < ri->cpa_slots; ++s)
    if (cached_pattr_t *cp = ri->cpa[s]) {
      cp->uses = 0;
      cp->flags &= CPA_UNSUPPORTED | CPA_REDIRECTED | CPA_LOCAL_UNDEF;
    }
  for (uint32_t s = 0; s < ri->var_slots; ++s)
    if (var_inst_t *v = ri->vars[s]) {
      if (v->o.has_predicates || v->preds) abort();
      rvo_del_shm_var(&v->o);
      v->o.flags = 0;
    }
  inst_free_rsrc_inst(ri);
  if (crh->u.inst) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rsrc_mgr_ctrl *m = setup();
  if (size < 2 || size > 65536) return 0;
  static const uint16_t codes[] = {0x401E, 0x401F, 0x4020, 0x4021, 0x4023, 0x4024};
  uint8_t states = data[0], pick = data[1];
  rsrc_handle_cb_t *crh = &class_rt(kClass)->class_rh;
  for (int32_t id = 0; id < 2; ++id) {
    var_inst_t *v = inst_find_var_inst(kClass, id, 'D', crh);
    uint8_t s = (states >> (2 * id)) & 3;
    if (s == 1) v->o.flags = VI_NO_VALUE | VI_PEND_R | VI_START_OUT;
    else if (s == 2) v->o.flags = VI_NO_VALUE | VI_STOP_PEND | VI_STOP_OUT;
    else if (s == 3) v->o.flags = VI_NO_VALUE | VI_PEND_R | VI_STOP_PEND | VI_START_OUT;
  }
  auto *ri = static_cast<rsrc_inst_t *>(crh->u.inst);
  int32_t ids[] = {0};
  inst_request_pattr_caching(ri, 1, 'P', 1, ids);
  if (states & 0x10) {  // the enable was answered and a stop is out
    cached_pattr_t *cp = inst_cached_pattr(ri, 0);
    inst_complete_pattr_caching(ri, cp, 0);
    inst_request_stop_pattr_caching(ri, 1, 'P', 1, ids);
  }
  uint32_t pending = inst_class_pending(rsrc_class_ctrl_ptrs[kClass]);
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ctb->class_id = kClass;
  ctb->outstanding = 1;
  ctb_note_sent_to_rm(m, ctb);
  uint32_t index = ctb->index;

  uint32_t len = 40 + static_cast<uint32_t>(size - 2);
  vn::Writer w(kvqw::kOrder);
  w.u32(kvqw::msg_word(3, len)).u16(codes[(pick & 7) % 6]).u16(static_cast<uint16_t>((pick >> 3) & 0x3));
  w.u32(index).u32(0).u32((pick & 0x80) ? 1 : 0).u16(2).u16(0).u32(kClass).u32(0).u64(0);
  std::vector<uint8_t> msg = w.take();
  msg.insert(msg.end(), data + 2, data + size);
  kvqw::Msg mm{0, 0, len, kvqw::kResponse, vn::Reader(msg, kvqw::kOrder)};
  kvq_process_response(m, mm);

  if (ctb_sent_to_rm(m, index)) {
    ctb->outstanding = 0;
    free_ctb_check(ctb);
  }
  if (inst_class_pending(rsrc_class_ctrl_ptrs[kClass]) > pending) abort();  // answers never add work
  release(crh);
  inst_later_reset();
  return 0;
}
