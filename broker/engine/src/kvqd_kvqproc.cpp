// kvqd_kvqproc: dispatch of the managers' notifications and responses, the notification
// handlers and the answers to the daemon's own binds (the answers to commands are kvqd_kvqrsp).
// A handler reads its message only through the message's bounded reader: every count, entry
// and offset is checked against the message length before it is used.
#define KVQD_SRC "kvqd_kvqproc"
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_kvqmon.h"
#include "kvqd_sami.h"
#include "kvqd_kvqrsp.h"
#include "kvqd_domain.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_rmerr.h"
#include "kvqd_trc.h"
#include "kvqd_utils_node.h"
#include "vn/pmsg_cmds.h"

using namespace kvqmsg;

namespace {

constexpr int kBodyDoesNotFit = KVQ_BODY_DOES_NOT_FIT;
constexpr uint16_t kRhReportedUndefined = 0x2000;  // a handle record's flag: its manager reported it undefined

// A value {type, first word, second word} whose block, for the types held in one, lies in the
// message's data area [area, area + area_len). Such a value passes the value codec (bounds of
// every inner count, offset and nesting) on a copy of its block before anything uses it; a
// string, the value of most answers, need only end inside its block, which is looked for where
// it lies. A type the codec does not know is refused.
bool value_ok(const Msg &msg, uint32_t area, uint32_t area_len, uint32_t type, uint32_t w1, uint32_t w2) {
  if (type < VN_CHAR_PTR) return true;
  if (type > VN_SD_PTR_ARRAY) return false;
  if (w1 == kNone) return true;  // a null value
  if (area == kNone || w1 > area_len || w2 > area_len - w1) return false;
  if (type == VN_CHAR_PTR) {
    vn::Reader r = msg.r;
    std::span<const uint8_t> v;
    // A manager's string mostly ends at its block's last byte: that is looked at before the
    // block is searched.
    return r.seek(uint64_t(area) + w1) && r.view(w2, v) && !v.empty() &&
           (v.back() == 0 || std::memchr(v.data(), 0, v.size() - 1));
  }
  static std::vector<uint8_t> block;
  block.resize(w2);
  vn::Reader r = msg.r;
  if (!r.seek(uint64_t(area) + w1) || !r.bytes(block.data(), w2)) return false;
  uint32_t cell[2] = {0, w2};
  bool ok = vn_pmsg_convert_value_1(type, reinterpret_cast<uint8_t *>(cell), block.data(), w2, 0) == 0;
  if (block.capacity() > 65536) std::vector<uint8_t>().swap(block);  // one large value is not kept
  return ok;
}

}  // namespace

int kvqmsg::check_entries(const Msg &msg, uint32_t first, uint32_t n, uint32_t size, uint32_t value_at,
                          uint32_t err_at, uint32_t area, uint32_t area_len) {
  if (!fits(msg, uint64_t(first) + uint64_t(size) * n)) return kBodyDoesNotFit;
  if (area != kNone) {
    if (area > msg.length) return kBodyDoesNotFit;
    if (area_len == kNone) area_len = msg.length - area;
    if (area_len > msg.length - area) return kBodyDoesNotFit;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = first + size * i;
    if (!value_ok(msg, area, area_len, u32_at(msg, e + value_at + 4), u32_at(msg, e + value_at + 8),
                  u32_at(msg, e + value_at + 12)))
      return kBodyDoesNotFit;
    // Most entries carry no error: the copy (a dozen strings) is made only for a block.
    if (uint32_t eoff = err_at ? u32_at(msg, e + err_at) : kNone; eoff != kNone) {
      kvq_rm_error err;
      if (kvq_read_rm_error(msg.r, eoff, &err) != 0) return kBodyDoesNotFit;
    }
  }
  return 0;
}

namespace {

// ---- notifications -------------------------------------------------------------------------

int kvqnot_shmseg_id(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 0) return 101;
  if (!fits(msg, 24)) return kBodyDoesNotFit;
  m->rm_flags |= RMF_READY;
  if (!(m->rm_flags & RMF_OUT_HELD)) kvq_put_on_command_queue(m);
  uint32_t id = u32_at(msg, 20);
  if (id != kNone) {
    // A manager without counters in shared memory has no segment to name: an incorrect
    // message, answered as one.
    if (!(m->rm_flags & RMF_USES_SHM)) return 109;
    if (id > 0x7FFFFFFF) return -1;  // no segment identifier: not the manager's segment
    return shm_get_shm_seg(m, static_cast<int32_t>(id));
  }
  if (!(m->rm_flags & RMF_USES_SHM)) return 0;
  if (shm_get_shm_seg(m, -1) != 0) return -1;
  kvq_queue_shmseg_ID_to_rm(m);
  return 0;
}

int kvqnot_rsrcs_undef(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  uint32_t h = u32_at(msg, 20);
  if (!fits(msg, 24 + 20ull * h)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < h; ++i)
    if (handle_class(msg, 24 + 20 * i) != cc->rc.rc_class_id) return 106;
  std::vector<uint8_t> handles(20ull * h);
  vn::Reader r = msg.r;
  if (!r.seek(24) || !r.bytes(handles.data(), handles.size())) return kBodyDoesNotFit;
  sami_undefine_not(handles.data(), h);
  cmdu_undefine_not(cc, handles.data(), h);
  for (uint32_t i = 0; i < h; ++i) {
    vn_resource_handle_t rh;
    std::memcpy(&rh, handles.data() + 20 * i, 20);
    rsrc_handle_cb_t *b = rh_find(&rh);
    if (!b) {
      if (trc_on(TRC_KVQCTRL, 1)) trc_printf("kvq: undefined handle %u of class %u not known\n", i, cc->rc.rc_class_id);
      continue;
    }
    if (b->flags & kRhReportedUndefined) return 107;
    b->flags |= kRhReportedUndefined;
    // A record whose bind failed is collected already. The collection of records (and the
    // marking of their resources' instances) is the handle layer's and the instances'.
    if (!(b->flags & RHCB_F_BIND_FAILED)) {
      b->flags |= RHCB_F_UNDEFINED;
      kvqnot_rsrc_undefined(cc, b);
    }
  }
  return 0;
}

// 0x2004 and 0x2005: the control point, then every value entry and its data inside the message.
int attr_modified(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t kind = u16_at(msg, 8);
  uint32_t class_id;
  if (kind == 2) class_id = u16_at(msg, 12);
  else if (kind == 3) class_id = u32_at(msg, 16) >> 16;
  else return 101;
  rsrc_class_ctrl *cc = rm_class(m, class_id);
  if (!cc) return 102;
  if (!fits(msg, 32)) return kBodyDoesNotFit;
  if (int rc = check_entries(msg, 32, u32_at(msg, 28), 16, 0, 0, u32_at(msg, 20), kNone)) return rc;
  rsrc_inst_t *ri;
  if (kind == 3) {
    auto *b = static_cast<rsrc_handle_cb_t *>(rcp_block_at(cc, u32_at(msg, 12) & 0xFFFFFF));
    if (!b || b->token[0] != u32_at(msg, 12) || b->token[1] != u32_at(msg, 16)) return 103;
    ri = (b->flags & RHCB_F_PN_VALID) ? nullptr : static_cast<rsrc_inst_t *>(b->u.inst);
  } else {
    ri = static_cast<rsrc_inst_t *>(inst_class_instance(cc));
  }
  if (!ri) return 104;
  return kvqnot_apply_values(ri, msg, 32, u32_at(msg, 28), u32_at(msg, 20), msg.code() == 0x2004);
}

int kvqnot_match_set_change(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  if (!fits(msg, 44)) return kBodyDoesNotFit;
  if (handle_class(msg, 20) != cc->rc.rc_class_id) return 106;
  uint32_t c = u32_at(msg, 40);
  if (!fits(msg, 48 + 12ull * c)) return kBodyDoesNotFit;
  uint8_t filter[20];
  vn::Reader r = msg.r;
  if (!r.seek(20) || !r.bytes(filter, sizeof filter)) return kBodyDoesNotFit;
  // A global class's filter handle naming a node that left the peer domain is dropped: only
  // the changes that need no handle are delivered.
  const bool kept = !stale_global_handle(cc, filter);
  if (!kept) log_stale_handles(cc, 1);
  static const int codes[4] = {5, 2, 3, 10};
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t type = u32_at(msg, 48 + 12 * i + 8);
    if (type > 3) return 108;
    if (kept || type == 0 || type == 3)
      sami_match_rsp(u32_at(msg, 48 + 12 * i), u32_at(msg, 48 + 12 * i + 4), filter, kept ? 1 : 0, codes[type]);
  }
  return 0;
}

int kvqnot_shmseg_exhausted(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 0) return 101;
  shm_update_seg_size(m);
  return -2;
}

int kvqnot_rsrc_moved(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  if (!fits(msg, 48)) return kBodyDoesNotFit;
  if (handle_class(msg, 20) != cc->rc.rc_class_id) return 106;
  if (cc->rc.rc_props & kMtypDivided) return 219;
  uint64_t node = 0;
  msg.r.peek_at(40, node);
  uint16_t n = get_node_num_from_ID(domain_entry(0), node);
  if (n == 65535 || n == node_number_SR) return 220;
  vn_resource_handle_t rh;
  vn::Reader r = msg.r;
  if (!r.seek(20) || !r.bytes(reinterpret_cast<uint8_t *>(&rh), sizeof rh)) return kBodyDoesNotFit;
  kvqnot_rsrc_moved_to(rh_find(&rh), n);
  return 0;
}

int kvqnot_kvq_message(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 1) return 101;
  if (!fits(msg, 24)) return kBodyDoesNotFit;
  // Every request needs a domain's status record; a node in no domain has none to send.
  switch (u32_at(msg, 20)) {
    case 2:
      if (dm_status_active()) kvq_send_ip_status(-1, nullptr, m);
      break;
    case 8:
    case 9:
    case 10: {
      int mode = static_cast<int>(u32_at(msg, 20)) - 8;
      if (cluster_domain_info[mode].config_table) kvq_send_node_status(mode, 65535, m);
      break;
    }
    default: break;
  }
  return 0;
}

int kvqnot_rm_is_idle(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 1) return 101;
  kvq_rm_shutdown(m);
  return 0;
}

typedef int (*handler_t)(rsrc_mgr_ctrl *, Msg &);
struct Row {
  uint16_t code;
  handler_t handler;
};

const Row not_proc_funcs[13] = {
    {0xFFFF, nullptr},       {0x2001, nullptr},
    {0x2002, kvqnot_shmseg_id}, {0x2003, kvqnot_rsrcs_undef},
    {0x2004, attr_modified}, {0x2005, attr_modified},
    {0x2006, nullptr},       {0x2007, nullptr},
    {0x2008, kvqnot_match_set_change}, {0x2009, kvqnot_shmseg_exhausted},
    {0x200A, kvqnot_rsrc_moved}, {0x200B, kvqnot_kvq_message},
    {0x200C, kvqnot_rm_is_idle},
};

// ---- responses -----------------------------------------------------------------------------

constexpr uint32_t kKindClass = 1u << 2, kKindResource = 1u << 3;

// The body of a response is checked against its counts and offsets, after its control-point
// kind and before the command it answers is looked up: a body that does not fit is refused
// whether or not its command is still there.
typedef int (*body_check_t)(const Msg &);
int no_body(const Msg &) { return 0; }

// 0x401E: data area at 40 (to the end), n entries of 24 bytes from 56.
int enable_pattr_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 24, 0, 16, u32_at(msg, 40), kNone);
}
// 0x4020: data area at 40 (to the end), n entries of 32 bytes from 56, the value entry at 8.
int start_monitor_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 32, 8, 24, u32_at(msg, 40), kNone);
}

// The common check of a response: its control-point kind, its body, then the command it
// answers. No tracking block is ever sent to a manager yet, so a response names none: 201.
int val_rccp_rcp_rsp(rsrc_mgr_ctrl *m, const Msg &msg, uint32_t kinds, body_check_t body = no_body) {
  uint16_t kind = u16_at(msg, 20);
  if (kind > 3 || !(kinds & (1u << kind))) return 202;
  if (int rc = body(msg)) return rc;
  if (!ctb_sent_to_rm(m, u32_at(msg, 8))) return 201;
  return 0;
}

// A monitoring answer: a class or resource control point's, its body inside the message.
template <body_check_t Body, handler_t Handler>
int kvqrsp_monitor(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t kind = u16_at(msg, 20);
  if (kind != 2 && kind != 3) return 202;
  if (int rc = Body(msg)) return rc;
  return Handler(m, msg);
}

template <uint32_t Kinds, body_check_t Body = no_body>
int kvqrsp_common(rsrc_mgr_ctrl *m, Msg &msg) {
  int rc = val_rccp_rcp_rsp(m, msg, Kinds, Body);
  return rc == 201 ? 0 : rc;  // the command is gone: ignored
}

// Resource binds and unbinds answer the daemon's own commands: a missing command is an error.
typedef int (*rcp_entries_fn)(rsrc_mgr_ctrl *, rsrc_class_ctrl *, const Msg &);
template <rcp_entries_fn Entries>
int kvqrsp_own_rcp(rsrc_mgr_ctrl *m, Msg &msg) {
  int rc = val_rccp_rcp_rsp(m, msg, kKindClass);
  if (rc != 0) return rc;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 24));
  rc = cc ? Entries(m, cc, msg) : 203;
  if (rc == 0) kvqrsp_complete_own(m, msg);
  return rc;
}
constexpr auto kvqrsp_bind_rcp = kvqrsp_own_rcp<kvqrsp_bind_rcp_entries>;
constexpr auto kvqrsp_unbind_rcp = kvqrsp_own_rcp<kvqrsp_unbind_rcp_entries>;

int kvqrsp_bind_rccp(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u32_at(msg, 8) != 0 || u32_at(msg, 16) != 0 || u16_at(msg, 20) != 1) return 999;
  uint32_t k = u32_at(msg, 40);
  if (!fits(msg, 48 + 16ull * k)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < k; ++i)
    if (!rm_class(m, u16_at(msg, 48 + 16 * i))) return 206;
  if (k == 0) return 207;
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t eoff = u32_at(msg, 48 + 16 * i + 8);
    if (eoff != kNone) {
      kvq_rm_error e;
      if (kvq_read_rm_error(msg.r, eoff, &e) != 0) return kBodyDoesNotFit;
      if (e.err.cu_error_id != 0) return 218;
    }
    rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 48 + 16 * i));
    if (!rccp_bind_requested(cc)) return 208;
    rccp_set_bound(cc);
    rmd_fetch_class_acls(cc->rc.rc_class_id);
    cmd_send_pending_to_RCCP(cc);
  }
  return 0;
}

// Row i holds code 0x4000 + i; a code without a handler is an incorrect message.
const Row rsp_proc_funcs[37] = {
    {0xFFFF, nullptr},
    {0x4001, kvqrsp_validate_hndls},
    {0x4002, kvqrsp_bind_rccp},
    {0x4003, nullptr}, {0x4004, nullptr}, {0x4005, nullptr},
    {0x4006, kvqrsp_enum_rsrc},
    {0x4007, kvqrsp_enum_rsrc},
    {0x4008, nullptr}, {0x4009, nullptr}, {0x400A, nullptr},
    {0x400B, kvqrsp_bind_rcp},
    {0x400C, kvqrsp_unbind_rcp},
    {0x400D, kvqrsp_define_rsrc},
    {0x400E, kvqrsp_undefine_rsrc},
    {0x400F, kvqrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, kvqrsp_invoke_action},
    {0x4012, nullptr},
    {0x4013, kvqrsp_get_attr},
    {0x4014, kvqrsp_set_attr},
    {0x4015, kvqrsp_online},
    {0x4016, kvqrsp_offline},
    {0x4017, kvqrsp_reset},
    {0x4018, nullptr}, {0x4019, nullptr}, {0x401A, nullptr}, {0x401B, nullptr},
    {0x401C, nullptr}, {0x401D, nullptr},
    {0x401E, kvqrsp_monitor<enable_pattr_body, kvqrsp_enable_pattr_not>},
    {0x401F, kvqrsp_monitor<no_body, kvqrsp_disable_pattr_not>},
    {0x4020, kvqrsp_monitor<start_monitor_body, kvqrsp_start_monitor>},
    {0x4021, kvqrsp_monitor<no_body, kvqrsp_stop_monitor>},
    {0x4022, nullptr},
    {0x4023, kvqrsp_start_monitor_match},
    {0x4024, kvqrsp_stop_monitor_match},
};

template <size_t N>
int dispatch(const Row (&rows)[N], rsrc_mgr_ctrl *m, Msg &msg, uint16_t code) {
  uint32_t row = code & 0xFFF;
  if (row >= N || rows[row].code != code || !rows[row].handler) return kvqw::kBadKind;
  return rows[row].handler(m, msg);
}

}  // namespace

int kvq_process_notify(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t code = msg.code();
  if (!(code & 0x2000)) return 100;
  return dispatch(not_proc_funcs, m, msg, code);
}

int kvq_process_response(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t code = msg.code();
  if (!(code & 0x4000)) return 200;
  return dispatch(rsp_proc_funcs, m, msg, code);
}
