// kvqd_vqp: client command batches — lookup in the command table, validation, error replies,
// regrouping of like commands and tracking blocks for the router.
#define KVQD_SRC "kvqd_vqp"
#include "kvqd_vqp.h"
#include "kvqd_vqpacl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqpge.h"

namespace {

// Peer code lists: each entry gives a protocol version and the code used from that version on, and
// the all-zero entry ends the list. They tie codes of rows limited to versions 16 to 19 to their
// successors: 5 to 56, 14 to 58, 15 to 59, 32 to 60 and 52 to 61.
constexpr vqp_peer_code_t rcv_cmd_VQ_PMSG_CMD_REG_CLASS[] = {{20, 0, 56}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_cmd_VQ_PMSG_CMD_QUERY_P_CLASS[] = {{20, 0, 58}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_rsp_VQ_PMSG_CMD_QUERY_P_CLASS[] = {{20, 0, 58}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_cmd_VQ_PMSG_CMD_QUERY_D_CLASS[] = {{20, 0, 59}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_rsp_VQ_PMSG_CMD_QUERY_D_CLASS[] = {{20, 0, 59}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_cmd_VQ_PMSG_CMD_SET_CLASS[] = {{20, 0, 60}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_rsp_VQ_PMSG_CMD_SET_CLASS[] = {{20, 0, 60}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_rsp_VQ_PMSG_CMD_EVENT_CLASS[] = {{20, 0, 57}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_cmd_VQ_PMSG_CMD_ACTION_CLASS[] = {{20, 0, 61}, {0, 0, 0}};
constexpr vqp_peer_code_t rcv_rsp_VQ_PMSG_CMD_ACTION_CLASS[] = {{20, 0, 61}, {0, 0, 0}};

// Version masks for the table: bit n stands for protocol version 16 + n. P17_19 is 0xe, bits 1 to
// 3, so versions 17, 18 and 19; P21_22 is 0x60, bits 5 and 6.
constexpr uint32_t P16_22 = 0x7f, P16_19 = 0xf, P17_22 = 0x7e, P17_19 = 0xe, P20_22 = 0x70,
                   P21_22 = 0x60, P16 = 0x1;
// A row with this flag makes the tracking block of its command, or of the whole ordered batch,
// carry CTB_F2_EXTRA_SLOT.
constexpr uint32_t OPT = CMD_VGF_OPT_SEGMENT;

// Rows not accepted from clients: no routines, no protocols.
#define NONE(cw, rsp, perm) {cw, rsp, nullptr, nullptr, nullptr, nullptr, nullptr, perm, 0, nullptr, nullptr, 0, 0}
// Accepted rows: validation, release, error reply, class error reply (GCE(x) or NOGCE) and
// format routine (FMT(x)).
#define GCE(x) vqpgce_##x
#define NOGCE nullptr
#define FMT(x) vqpfmt_##x
// The routines of one row must agree on the type of the result: what the validation stores through
// its out pointer is handed as an untyped pointer to the format routine and then to the release
// routine of the same row.
#define ROW(cw, rsp, val, rel, ge, gce, fmt, perm, vers, pc, pr, opts, cpm) \
  {cw, rsp, vqpval_##val, vqpfvd_##rel, vqpge_##ge, gce, fmt, perm, vers, pc, pr, opts, cpm}

}  // namespace

// Indexed by the code bits of the code word, so row n must stay at position n and new rows go at
// the end, together with the bound of 68 tested in vqp_process_client_cmds. NONE rows have a
// version mask of 0 and fail the version test, which keeps their null routines from being called.
// In rows 56 and 58 to 61 the options also hold the code of the older row, as in OPT | 52 for row
// 61.
const cmd_vgf_entry_t cmd_vgf_funcs[CMD_VGF_ROWS] = {
    /*  0 */ NONE(0xffffffffu, 0, 0),
    /*  1 */ NONE(0x1u, 0x40, 0),
    /*  2 */ NONE(0x2u, 0x40, 0),
    /*  3 */ ROW(0x48000003u, 0x38, register, register, register, NOGCE, FMT(register), 0x4, P16_22, nullptr, nullptr, 0, 0),
    /*  4 */ ROW(0x40000004u, 0x38, register, register, register, NOGCE, FMT(register), 0x4, P16_22, nullptr, nullptr, 0, 0),
    /*  5 */ ROW(0x44000005u, 0x38, register, register, register, NOGCE, FMT(register), 0x4, P16_19, rcv_cmd_VQ_PMSG_CMD_REG_CLASS, nullptr, 0, 0),
    /*  6 */ NONE(0x20000006u, 0x80, 0),
    /*  7 */ NONE(0x20000007u, 0x80, 0),
    /*  8 */ ROW(0x10000008u, 0x38, unreg, unreg, unreg, NOGCE, FMT(unreg), 0x4, P16_22, nullptr, nullptr, 0, 0),
    /*  9 */ ROW(0x9u, 0x68, enumerate, enumerate, enumerate, GCE(enumerate), FMT(enumerate), 0x40000002, P16_22, nullptr, nullptr, 0, 0),
    /* 10 */ ROW(0x8800000au, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_p_attrs), 0x40000001, P16_22, nullptr, nullptr, 0, 0),
    /* 11 */ ROW(0x0800000bu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_d_attrs), 0x40000001, P16_22, nullptr, nullptr, 0, 0),
    /* 12 */ ROW(0x8000000cu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_p_attrs), 0x40000001, P16_22, nullptr, nullptr, 0, 0),
    /* 13 */ ROW(0xdu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_d_attrs), 0x40000001, P16_22, nullptr, nullptr, 0, 0),
    /* 14 */ ROW(0x0400000eu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_p_attrs), 0x40000001, P16_19, rcv_cmd_VQ_PMSG_CMD_QUERY_P_CLASS, rcv_rsp_VQ_PMSG_CMD_QUERY_P_CLASS, 0, 0),
    /* 15 */ ROW(0x0400000fu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_d_attrs), 0x40000001, P16_19, rcv_cmd_VQ_PMSG_CMD_QUERY_D_CLASS, rcv_rsp_VQ_PMSG_CMD_QUERY_D_CLASS, 0, 0),
    /* 16 */ ROW(0x10u, 0x80, qdef_class, qdef, qdef_class, NOGCE, FMT(qdef_class), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 17 */ ROW(0x11u, 0x68, qdef_pattr, qdef, qdef_pattr, NOGCE, FMT(qdef_attr), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 18 */ ROW(0x12u, 0x98, qdef_dattr, qdef, qdef_dattr, NOGCE, FMT(qdef_attr), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 19 */ NONE(0x13u, 0x68, 0x80000002),
    /* 20 */ ROW(0x14u, 0x60, qdef_sd, qdef, qdef_sd, NOGCE, FMT(qdef_sd), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 21 */ ROW(0x15u, 0x70, qdef_vv, qdef, qdef_vv, NOGCE, FMT(qdef_vv), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 22 */ ROW(0x16u, 0x68, qdef_action, qdef, qdef_action, NOGCE, FMT(qdef_action), 0x80000002, P16_22, nullptr, nullptr, 0, 0),
    /* 23 */ NONE(0x17u, 0x60, 0x80000002),
    /* 24 */ NONE(0x18u, 0x40, 0x80000002),
    /* 25 */ ROW(0x19u, 0x50, val_rsrc_handles, val_rsrc_handles, val_rsrc_handles, GCE(val_rsrc_handles), FMT(val_rsrc_handles), 0x8, P16_22, nullptr, nullptr, 0, 0),
    /* 26 */ ROW(0x1au, 0x68, define_rsrc, define_rsrc, define_rsrc, GCE(define_rsrc), FMT(define_rsrc), 0x10, P16_22, nullptr, nullptr, OPT, 0x400),
    /* 27 */ ROW(0x1bu, 0x68, undefine_rsrc, undefine_rsrc, undefine_rsrc, GCE(undefine_rsrc), FMT(undefine_rsrc), 0x10, P16_22, nullptr, nullptr, OPT, 0x800),
    /* 28 */ ROW(0x1cu, 0x50, refresh_cfg, refresh_cfg, refresh_cfg, GCE(refresh_cfg), FMT(refresh_cfg), 0x20, P16_22, nullptr, nullptr, 0, 0),
    /* 29 */ NONE(0x1du, 0x58, 0),
    /* 30 */ ROW(0x8800001eu, 0x70, set_attrs, set_attrs, set_attrs, GCE(set_attrs), FMT(set_attrs), 0x40, P16_22, nullptr, nullptr, 0, 0x1000),
    /* 31 */ ROW(0x8000001fu, 0x70, set_attrs, set_attrs, set_attrs, GCE(set_attrs), FMT(set_attrs), 0x40, P16_22, nullptr, nullptr, 0, 0x1000),
    /* 32 */ ROW(0x04000020u, 0x70, set_attrs, set_attrs, set_attrs, GCE(set_attrs), FMT(set_attrs), 0x40, P16_19, rcv_cmd_VQ_PMSG_CMD_SET_CLASS, rcv_rsp_VQ_PMSG_CMD_SET_CLASS, 0, 0),
    /* 33 */ ROW(0x80000021u, 0x60, invoke_action_0, invoke_action, invoke_action, GCE(invoke_action), FMT(invoke_action), 0x80000003, P16, nullptr, nullptr, OPT, 0),
    /* 34 */ ROW(0x04000022u, 0x60, invoke_action_0, invoke_action, invoke_action, GCE(invoke_action), FMT(invoke_action), 0x80000003, P16, nullptr, nullptr, OPT, 0),
    /* 35 */ NONE(0x80000023u, 0x58, 0),
    /* 36 */ NONE(0x80000024u, 0x50, 0),
    /* 37 */ NONE(0x80000025u, 0x50, 0),
    /* 38 */ ROW(0x80000026u, 0x50, online_0, online, online, GCE(online), FMT(online), 0x80, P16, nullptr, nullptr, 0, 0),
    /* 39 */ ROW(0x80000027u, 0x50, offline, offline, offline, GCE(offline), FMT(offline), 0x80, P16, nullptr, nullptr, 0, 0),
    /* 40 */ ROW(0x80000028u, 0x50, reset, reset, reset, GCE(reset), FMT(reset), 0x80, P16_22, nullptr, nullptr, 0, 0),
    /* 41 */ NONE(0x80000029u, 0x50, 0),
    /* 42 */ NONE(0x8000002au, 0x70, 0),
    /* 43 */ NONE(0x8000002bu, 0x50, 0),
    /* 44 */ NONE(0x2cu, 0x40, 0),
    /* 45 */ NONE(0x2du, 0x40, 0),
    /* 46 */ NONE(0x2eu, 0x40, 0),
    /* 47 */ NONE(0x2fu, 0x40, 0),
    /* 48 */ NONE(0x20000030u, 0x80, 0),
    /* 49 */ {0x20000031u, 0x80, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, rcv_rsp_VQ_PMSG_CMD_EVENT_CLASS, 0, 0},
    /* 50 */ ROW(0x02000032u, 0x40, qevent, qevent, qevent, GCE(qevent), FMT(qevent), 0x4, P17_22, nullptr, nullptr, 0, 0),
    /* 51 */ ROW(0x80000033u, 0x60, invoke_action, invoke_action, invoke_action, GCE(invoke_action), FMT(invoke_action), 0x80000003, P17_22, nullptr, nullptr, OPT, 0),
    /* 52 */ ROW(0x04000034u, 0x60, invoke_action, invoke_action, invoke_action, GCE(invoke_action), FMT(invoke_action), 0x80000003, P17_19, rcv_cmd_VQ_PMSG_CMD_ACTION_CLASS, rcv_rsp_VQ_PMSG_CMD_ACTION_CLASS, OPT, 0),
    /* 53 */ ROW(0x80000035u, 0x50, online, online, online, GCE(online), FMT(online), 0x80, P17_22, nullptr, nullptr, 0, 0),
    /* 54 */ ROW(0x80000036u, 0x50, offline, offline, offline, GCE(offline), FMT(offline), 0x80, P17_22, nullptr, nullptr, 0, 0),
    /* 55 */ NONE(0x01000037u, 0x40, 0),
    /* 56 */ ROW(0x44000038u, 0x38, register, register, register, NOGCE, FMT(register), 0x4, P20_22, nullptr, nullptr, 5, 0),
    /* 57 */ NONE(0x20000039u, 0x80, 0),
    /* 58 */ ROW(0x0400003au, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_p_attrs), 0x40000001, P20_22, nullptr, nullptr, 14, 0),
    /* 59 */ ROW(0x0400003bu, 0x70, query_attrs, query_attrs, query_attrs, GCE(query_attrs), FMT(query_d_attrs), 0x40000001, P20_22, nullptr, nullptr, 15, 0),
    /* 60 */ ROW(0x0400003cu, 0x70, set_attrs, set_attrs, set_attrs, GCE(set_attrs), FMT(set_attrs), 0x40, P20_22, nullptr, nullptr, 32, 0),
    /* 61 */ ROW(0x0400003du, 0x60, invoke_action, invoke_action, invoke_action, GCE(invoke_action), FMT(invoke_action), 0x80000003, P20_22, nullptr, nullptr, OPT | 52, 0),
    /* 62 */ ROW(0x3eu, 0x68, enumerate_perm, enumerate, enumerate, GCE(enumerate), FMT(enumerate_perm), 0x40000002, P21_22, nullptr, nullptr, 0, 0),
    /* 63 */ ROW(0x0800003fu, 0x70, get_acl, get_acl, get_acl, GCE(get_acl), FMT(get_acl), 0x40000001, P21_22, nullptr, nullptr, 0, 0),
    /* 64 */ ROW(0x40u, 0x70, get_acl, get_acl, get_acl, GCE(get_acl), FMT(get_acl), 0x40000001, P21_22, nullptr, nullptr, 0, 0),
    /* 65 */ ROW(0x04000041u, 0x70, get_acl, get_acl, get_acl, GCE(get_acl), FMT(get_acl), 0x40000001, P21_22, nullptr, nullptr, 0, 0),
    /* 66 */ ROW(0x08000042u, 0x60, set_acl, set_acl, set_acl, GCE(set_acl), FMT(set_acl), 0x40000100, P21_22, nullptr, nullptr, 0, 0),
    /* 67 */ ROW(0x43u, 0x60, set_acl, set_acl, set_acl, GCE(set_acl), FMT(set_acl), 0x40000100, P21_22, nullptr, nullptr, 0, 0),
    /* 68 */ ROW(0x04000044u, 0x60, set_acl, set_acl, set_acl, GCE(set_acl), FMT(set_acl), 0x40000100, P21_22, nullptr, nullptr, 0, 0),
};

// Translates a command code for a peer of the given version. The first entry whose version is not
// above the peer's wins, so a list with several entries must run from the newest version down.
// With the list {20, 0, 56} and code 5, a peer at 21 gets 56 and a peer at 19 keeps 5. A null
// list, or a matching entry with code 0, also keeps the code.
uint16_t vqp_peer_code(const vqp_peer_code_t *list, uint32_t version, uint16_t code) {
  for (const vqp_peer_code_t *e = list; e && e->version; ++e)
    if (e->version <= version) return e->code ? e->code : code;
  return code;
}

// ---- batches -----------------------------------------------------------------------------------

namespace {

// Trace points of category vqp: value records, printed by tracereport from _VQD.tpl. The
// commands and the formatted commands of a batch are gathered: a record holds the (code word,
// index) pairs of many.
constexpr uint32_t kTrcBatch = 56;       // session index, command count
constexpr uint32_t kTrcCommand = 57;     // code word, index
constexpr uint32_t kTrcRefused = 58;     // code word, version bit, batch state
constexpr uint32_t kTrcErrorReply = 62;  // error code, index (level 2)
constexpr uint32_t kTrcFormatted = 63;   // code word, index
constexpr uint32_t kTrcDetached = 64;    // block index, session index

// Copies the bytes because an offset inside a message need not be aligned for a 32-bit read. The
// value is taken in host byte order.
uint32_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The error descriptors of a batch's refused commands. Each one validation made is copied in
// here and goes back to the allocator at once, so the next command's takes the same memory
// again; the common one (class not defined) is laid out here by validation itself. They live
// until the batch has built its replies (which copy them in turn) and go with the batch, on a
// client's and on a peer's session alike.
class CedStore {
 public:
  CedStore() = default;
  // The destructor frees the whole chain, so a copied store would free the same blocks twice.
  CedStore(const CedStore &) = delete;
  CedStore &operator=(const CedStore &) = delete;
  ~CedStore() {
    while (head_) {
      Block *next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }
  // Takes the descriptor over: returns the kept copy (null for null), or the descriptor itself
  // when it was laid out here.
  cmd_err_desc_t *keep(cmd_err_desc_t *ced) {
    if (!ced) return nullptr;
    // A descriptor laid out through room() lies inside a block; passing it to free would corrupt
    // the heap, so it is returned as it is.
    if (owns(ced)) return ced;
    // The body follows the fixed part directly, so both are sized and copied as one piece. The
    // caller must go on with the returned pointer, as the one passed in is freed here.
    auto *copy = static_cast<cmd_err_desc_t *>(take(sizeof(cmd_err_desc_t) + ced->body_len));
    std::memcpy(copy, ced, sizeof(cmd_err_desc_t) + ced->body_len);
    std::free(ced);
    return copy;
  }
  // vqp_ced_room_fn over a store.
  static void *room(void *store, size_t size) { return static_cast<CedStore *>(store)->take(size); }

 private:
  static constexpr size_t kBlock = 8192;
  // One allocation holds this header and its bytes. The bytes start 8-aligned and pieces are
  // handed out in multiples of 8, so each piece is 8-aligned too.
  struct Block {
    Block *next;
    size_t used, size;
    alignas(8) uint8_t bytes[];
  };
  // `size` bytes (8-aligned) of the newest block, which a larger need starts afresh.
  void *take(size_t size) {
    // Rounds up to a multiple of 8: 100 becomes 104, so a standard block of 8192 bytes takes 78
    // such pieces.
    const size_t n = (size + 7) & ~size_t(7);
    if (!head_ || head_->size - head_->used < n) {
      // A need above 8192 bytes gets a block of exactly its size. The new block becomes the head,
      // and whatever room was left in the former one is not used again; earlier pieces stay where
      // they are, so pointers to them remain valid.
      const size_t cap = n > kBlock ? n : kBlock;
      auto *b = static_cast<Block *>(kvqd_malloc(sizeof(Block) + cap));
      b->next = head_;
      b->used = 0;
      b->size = cap;
      head_ = b;
    }
    void *p = head_->bytes + head_->used;
    head_->used += n;
    return p;
  }
  // Compares addresses as integers, because ordering pointers into different allocations is not
  // defined. Testing q >= start first keeps the subtraction from wrapping, and the limit is the
  // part handed out, not the block's capacity.
  bool owns(const void *p) const {
    const auto q = reinterpret_cast<uintptr_t>(p);
    for (const Block *b = head_; b; b = b->next) {
      const auto start = reinterpret_cast<uintptr_t>(b->bytes);
      if (q >= start && q - start < b->used) return true;
    }
    return false;
  }
  Block *head_ = nullptr;
};

// Working state of one batch, which owns the message, both arrays and the two shared descriptors.
// `recs` stays in message order, while `ptrs` is what regrouping sorts; a record's `index` leads
// back to its command in the message.
struct Batch {
  log_conn_cb *lc;
  uint8_t *msg;
  uint32_t count = 0;
  cmd_work_rec_t *recs = nullptr;
  cmd_work_rec_t **ptrs = nullptr;
  cmd_err_desc_t *ced_prev = nullptr;   // message 103, shared
  cmd_err_desc_t *ced_other = nullptr;  // message 50, shared
  CedStore ceds{};                      // every other descriptor of a refused command

  // Goes by the record's index and not by its place in `ptrs`, which regrouping may have changed.
  // Offsets count from the start of the message.
  const uint8_t *cmd(const cmd_work_rec_t *r) const {
    return msg + load32(msg + VQP_MSG_OFFSETS + 4 * r->index);
  }
  // Valid only for records whose code word has passed the table check, since the index is not
  // tested here.
  const cmd_vgf_entry_t &row(const cmd_work_rec_t *r) const {
    return cmd_vgf_funcs[r->code_word & CW_CODE_MASK];
  }
  // A refused command's descriptor is shared or kept in `ceds`: nothing to free here.
  void release_result(cmd_work_rec_t *r) {
    if (!r->error && r->result) row(r).release(r->result);
    r->result = nullptr;
  }
  // `upto` is the number of leading records that may still hold a result. A batch refused at
  // command i passes i; once the replies have cleared the results, 0 is enough. The shared
  // descriptors are freed through their own fields, because many records may point at the same
  // one.
  void free_all(uint32_t upto) {
    for (uint32_t i = 0; i < upto; ++i) release_result(&recs[i]);
    std::free(ced_prev);
    std::free(ced_other);
    std::free(recs);
    std::free(ptrs);
    std::free(msg);
  }
};

// Framing that the intake already checked, checked again before any offset is followed: the
// count fits the message and every command lies inside it with room for its code and
// identifier.
bool batch_framing_ok(const uint8_t *msg) {
  uint32_t total = load32(msg), n = load32(msg + VQP_MSG_COUNT);
  // The first test keeps the subtraction from wrapping, and dividing the room by 4 instead of
  // multiplying n keeps a huge count from overflowing. Later uses of 4 * n therefore stay within
  // the message. The total is the message's own first word, so the buffer must really hold that
  // many bytes.
  if (total < VQP_MSG_OFFSETS || n == 0 || n > (total - VQP_MSG_OFFSETS) / 4) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = load32(msg + VQP_MSG_OFFSETS + 4 * i);
    // A command may not start inside the offset table, and at least 12 bytes must follow its start
    // before its length can be read. With a total of 100 and an offset of 80, lengths from 12 to
    // 20 pass.
    if (off < VQP_MSG_OFFSETS + 4 * n || off > total || total - off < 12) return false;
    uint32_t len = load32(msg + off);
    if (len < 12 || len > total - off) return false;
  }
  return true;
}

// Appends to a circular list whose head is treated as a block, so the links must lie at the same
// place in both types. In an empty list the head is its own tail, and the store to tail->next then
// sets the head's first link. The tail has to be read before head->prev is overwritten.
void list_append(ctb_list_t *head, cmd_trkng_blk_t *ctb) {
  auto *h = reinterpret_cast<cmd_trkng_blk_t *>(head);
  auto *tail = static_cast<cmd_trkng_blk_t *>(head->prev);
  ctb->next = h;
  ctb->prev = tail;
  tail->next = ctb;
  head->prev = ctb;
}

// The second half of the handle counts only when the bits 0x6000 of the first half read 0x4000:
// 0x4001 has it compared, 0x0001 and 0x6001 do not. This must match the keys of
// vqp_compare_client_commands, or equal handles would not lie side by side after the sort.
bool same_handle(const cmd_work_rec_t *a, const cmd_work_rec_t *b) {
  uint16_t a0 = vn_rh_half(&a->handle, 0), b0 = vn_rh_half(&b->handle, 0);
  if (a0 != b0) return false;
  if ((a0 & 0x6000u) == 0x4000u && vn_rh_half(&a->handle, 1) != vn_rh_half(&b->handle, 1))
    return false;
  return std::memcmp(a->handle.id, b->handle.id, sizeof a->handle.id) == 0;
}

}  // namespace

// Takes over the message and frees it on each way out. All commands are validated first, then
// error replies are built, like commands are regrouped and the rest are formatted into tracking
// blocks, so nothing is queued while the batch can still be refused as a whole. Returns -1 for bad
// framing or a command the table does not admit, without building replies; returns 0 otherwise,
// also when commands were answered with errors.
int vqp_process_client_cmds(log_conn_cb *lc, uint8_t *msg) {
  Batch b{lc, msg};
  if (!batch_framing_ok(msg)) {
    std::free(msg);
    return -1;
  }
  const uint32_t v = lc->version;
  // The bit matched against a row's version mask: version 21 gives 0x20, which is in P21_22 but
  // not in P16_19. A version outside 16 to 22 gives 0 and matches no row.
  const uint32_t vbit = v >= 16 && v <= 22 ? 1u << (v - 16) : 0u;
  uint16_t mflags;
  std::memcpy(&mflags, msg + VQP_MSG_FLAGS, 2);
  const bool ordered = mflags & VQP_MSG_F_ORDERED;
  // 0 is an unordered batch, 1 an ordered one with no failure so far, 2 an ordered one after a
  // failure.
  int state = ordered ? 1 : 0;
  b.count = load32(msg + VQP_MSG_COUNT);
  // The session's locale does not change while its batch is processed.
  struct Processing {
    // Lets validation lay descriptors out in this batch's store. Being declared after the batch,
    // the guard is destroyed before it on each return, so the callback is withdrawn while the
    // store still exists.
    Processing(const char *locale, CedStore *ceds) {
      vqpval_batch_begin(&CedStore::room, ceds);
      cat_loc_hold(locale);
    }
    ~Processing() {
      cat_loc_hold(nullptr);
      vqpval_batch_end();
    }
  } processing(lc->locale, &b.ceds);
  b.recs = static_cast<cmd_work_rec_t *>(kvqd_malloc_clear(b.count * sizeof(cmd_work_rec_t)));
  b.ptrs = static_cast<cmd_work_rec_t **>(kvqd_malloc_clear(b.count * sizeof(cmd_work_rec_t *)));
  uint32_t errors = 0;
  bool regroup = false;
  if (trc_on(TRC_VQP, 0)) tr_record_values_32_1(KVQD_TRC_COMP, kTrcBatch, 2, lc->index, b.count);
  trc_gather<uint32_t, 2> commands(TRC_VQP, kTrcCommand);

  for (uint32_t i = 0; i < b.count; ++i) {
    cmd_work_rec_t *r = &b.recs[i];
    b.ptrs[i] = r;
    r->index = i;
    const uint8_t *cmd = msg + load32(msg + VQP_MSG_OFFSETS + 4 * i);
    const uint32_t cw = load32(cmd + CMD_CODE);
    const uint32_t code = cw & CW_CODE_MASK;
    // The bound must be tested before the table is indexed. Comparing the whole word also turns
    // away a known code with other flag bits: code 11 is accepted only as 0x0800000b. An ordered
    // batch further needs the groupable bit in each command.
    if (code > 68 || cw != cmd_vgf_funcs[code].code_word || !(cmd_vgf_funcs[code].versions & vbit) ||
        (ordered && !(cw & CW_GROUPABLE))) {
      // Writes the gathered commands out first, so that the refusal follows them in the trace.
      commands.flush();
      if (trc_on(TRC_VQP, 0))
        tr_record_values_32_1(KVQD_TRC_COMP, kTrcRefused, 3, cw, vbit, static_cast<uint32_t>(state));
      // One inadmissible command ends the whole batch. Records before i may hold results; record i
      // has not been validated yet.
      b.free_all(i);
      return -1;
    }
    const cmd_vgf_entry_t &row = cmd_vgf_funcs[code];
    commands.add(cw, i);
    r->code_word = cw;
    // A nonzero group size means that the record opens a tracking block with that many entries,
    // and 0 that it joins the block before it. An ordered batch of three gets sizes 3, 0, 0 and
    // one block; an unordered one gets 1, 1, 1 and three blocks unless regrouping joins some.
    if (ordered) {
      r->grouping = 0;
      r->group_size = i == 0 ? b.count : 0;
    } else {
      r->grouping = 0xff;
      r->group_size = 1;
    }
    // In an ordered batch the first record opens the block, so the option has to be noted there to
    // take effect.
    if (row.peer_code_opts & CMD_VGF_OPT_SEGMENT) (ordered ? b.recs[0] : *r).options |= 1;
    // Later commands of an ordered batch start with the class of the first, which has been through
    // validation by then.
    r->class_id = ordered && i > 0 ? b.recs[0].class_id : KVQ_NO_CLASS_ID;
    if (state == 0 || state == 1) {
      void *out = nullptr;
      uint32_t e = row.validate(lc, cmd, &out, r);
      r->result = out;
      // The access check runs only on a command that validated. When either step fails, `result`
      // must be an error descriptor, as it is copied as one just below.
      if (!e) e = vqp_acl_check(lc, row, r, &r->result);
      if (e) {
        r->error = e;
        r->result = b.ceds.keep(static_cast<cmd_err_desc_t *>(r->result));
        ++errors;
        // From here on the commands of the ordered batch are no longer validated and take the
        // branch for state 2.
        if (state == 1) state = 2;
      } else if (r->grouping == 1) {
        // Validation marks a command that may be joined with its like by setting grouping to 1.
        // The class is one of the sort keys, so it must be known by now.
        KVQD_ASSERT(r->class_id != KVQ_NO_CLASS_ID, cw, i);
        regroup = true;
      }
    } else {
      // Built at the first command that needs it and shared by the rest. If command 1 of an
      // ordered batch of four fails, commands 2 and 3 get this descriptor, and command 0 later
      // gets the one for message 50.
      if (!b.ced_prev) b.ced_prev = vqp_make_ced(lc->locale, 103, "");
      r->error = VQP_E_GROUP_PREV;
      r->result = b.ced_prev;
      ++errors;
    }
  }

  commands.flush();

  if (errors) {
    // An ordered batch fails as a whole, so each of its commands is answered; in an unordered
    // batch only the refused ones are. With one failure among four commands that makes four
    // replies or one.
    const uint32_t replies = ordered ? b.count : errors;
    // The error replies share blocks of their reply message (see vqp_rsp_carve_t): one block
    // for each run of replies of one class, which go to one message.
    vqp_rsp_carve_t carve{};
    // In an ordered batch the commands without an error are those ahead of the first failure. If
    // the first command failed there are none, and this descriptor is not needed.
    if (ordered && !b.recs[0].error) b.ced_other = vqp_make_ced(lc->locale, 50, "");
    // Has to measure with the descriptor the reply will really carry, and commands without an
    // error have not been given theirs when a run is added up.
    auto reply_len = [&](const cmd_work_rec_t *r) {
      return vqprsp_d_len(lc, b.row(r).rsp_size, static_cast<cmd_err_desc_t *>(r->error ? r->result : b.ced_other));
    };
    for (uint32_t i = 0; i < b.count; ++i) {
      cmd_work_rec_t *r = &b.recs[i];
      if (!r->error && !ordered) continue;
      // Adds up the reply lengths from this command to the last before a change of class. Commands
      // that get no reply are passed over and do not end the run: refused commands of classes A, A
      // and A with an accepted one of class B between them still form one run.
      if (!carve.want) {
        for (uint32_t j = i; j < b.count; ++j) {
          if (!b.recs[j].error && !ordered) continue;
          if (b.recs[j].class_id != r->class_id) break;
          carve.want += reply_len(&b.recs[j]);
        }
      }
      const cmd_vgf_entry_t &row = b.row(r);
      const uint8_t *cmd = b.cmd(r);
      // Reached only in an ordered batch. The validated result is given up because the command
      // will not be formatted, and setting the error keeps release_result from handing the shared
      // descriptor to the row's release routine.
      if (!r->error) {
        row.release(r->result);
        r->error = VQP_E_GROUP_OTHER;
        r->result = b.ced_other;
      }
      uint8_t *trailer = nullptr;
      xcb_slot_t *s = vqprsp_d_common_carved(lc, &carve, r->class_id, r->code_word, load32(cmd + CMD_ID), replies,
                                             row.rsp_size, r->error, static_cast<cmd_err_desc_t *>(r->result), i,
                                             &trailer);
      auto *rep = static_cast<uint8_t *>(s->buf);
      const uint32_t final_flag = RSP_F_FINAL;
      std::memcpy(rep + 12, &final_flag, 4);
      // Bytes 56 to the response size come zeroed.
      if (row.error_reply) row.error_reply(cmd, rep);
      if (trc_on(TRC_VQP, 1)) tr_record_values_32_1(KVQD_TRC_COMP, kTrcErrorReply, 2, r->error, i);
      r->result = nullptr;
    }
    std::free(b.ced_prev);
    std::free(b.ced_other);
    // Cleared because free_all frees these fields again on the ordered path.
    b.ced_prev = b.ced_other = nullptr;
    vqp_complete_response(lc);
    // An ordered batch with an error stops here and nothing of it reaches the router. An unordered
    // one goes on with the commands that passed.
    if (ordered) {
      b.free_all(0);
      return 0;
    }
  }

  // Sorts the pointers only; the records, their indexes and the message stay in place.
  if (regroup) vqp_reorg_client_commands(lc, b.ptrs, b.count);

  cmd_trkng_blk_t *ctb = nullptr;
  uint32_t next_entry = 0;
  trc_gather<uint32_t, 2> formatted(TRC_VQP, kTrcFormatted);
  for (uint32_t i = 0; i < b.count; ++i) {
    cmd_work_rec_t *r = b.ptrs[i];
    if (r->error) continue;
    const cmd_vgf_entry_t &row = b.row(r);
    const uint8_t *cmd = b.cmd(r);
    if (r->group_size) {
      // The packet header is built once the block has all its entries, which is known when the
      // next block opens. The last block gets its header after the loop.
      if (ctb && ctb->genus == CTB_GENUS_DIRECT) vqp_make_cmd_grp_pkt_hdr(ctb);
      // The block carries the session's locale block (what managers and peers read the
      // client's locale from), or the daemon's when the client gave none.
      const bool own = lc->locale_block && lc->locale_len;
      ctb = alloc_ctb(r->group_size, own ? lc->locale_block : daemon_locale_info,
                      own ? lc->locale_len : (daemon_locale_info ? static_cast<uint32_t>(daemon_locale_info_len) : 0),
                      lc->identity, lc->flags & LCCB_F_SCOPES, lc->locale);
      // This back pointer is what vqp_ignore_rsps clears when it detaches a block from its
      // session.
      ctb->session = lc;
      ctb->flags |= CTB_F_CLIENT | r->block_flags;
      ctb->origin_index = 0xFFFFFFFFu;
      if (r->grouping == 1) ctb->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
      if (r->grouping == 2) ctb->flags2 |= CTB_F2_GROUPED_SET;
      if (r->options & 1) ctb->flags2 |= CTB_F2_EXTRA_SLOT;
      ctb->version = static_cast<uint8_t>(lc->version);
      ctb->class_id = r->class_id;
      ctb->genus = CTB_GENUS_CLIENT;
      // Event registrations go to a list of their own, which vqp_ignore_rsps leaves alone.
      list_append(r->code_word & CW_EVENT_REG ? &lc->reg_list : &lc->cmd_list, ctb);
      // The block is queued before its entries are filled in, so the queue must not be worked on
      // until this function is done with the block.
      vqp_routing_queue_append(ctb);
      next_entry = 0;
    }
    // Holds as long as each group size equals the number of records that follow into the block; a
    // wrong size would write past the target entries.
    KVQD_ASSERT(ctb && next_entry < ctb->target_count, next_entry, r->index);
    if (row.format) row.format(cmd, r->result, ctb, ctb->target_count);
    // Written after the format routine has run, so these values stand whatever it left in the
    // entry. The cast drops the flag bits: 0x0800000b is stored as 11.
    ctb->targets[next_entry].cmd_code = static_cast<uint16_t>(r->code_word);
    ctb->targets[next_entry].reply_id = load32(cmd + CMD_ID);
    ++next_entry;
    formatted.add(r->code_word, r->index);
    row.release(r->result);
    r->result = nullptr;
  }
  if (ctb && ctb->genus == CTB_GENUS_DIRECT) vqp_make_cmd_grp_pkt_hdr(ctb);
  formatted.flush();
  // The results were released one by one and the shared descriptors were freed after the replies,
  // so only the arrays and the message remain.
  std::free(b.recs);
  std::free(b.ptrs);
  std::free(msg);
  return 0;
}

// Takes pointers to record pointers, in the manner of qsort. Records compare by grouping first,
// and only those with grouping 1 are ordered further, by code word, class, node and handle. All
// others of equal grouping count as equal, and std::sort does not promise to keep their order.
int vqp_compare_client_commands(const void *pa, const void *pb) {
  const cmd_work_rec_t *a = *static_cast<cmd_work_rec_t *const *>(pa);
  const cmd_work_rec_t *b = *static_cast<cmd_work_rec_t *const *>(pb);
  if (a->grouping != b->grouping) return a->grouping < b->grouping ? -1 : 1;
  if (a->grouping != 1) return 0;
  if (a->code_word != b->code_word) return a->code_word < b->code_word ? -1 : 1;
  if (a->class_id != b->class_id) return a->class_id < b->class_id ? -1 : 1;
  if (a->target_node != b->target_node) return a->target_node < b->target_node ? -1 : 1;
  // Commands without a handle come before those with one, so the two kinds never share a run.
  if (a->has_handle != b->has_handle) return a->has_handle ? 1 : -1;
  if (!a->has_handle) return 0;
  uint16_t a0 = vn_rh_half(&a->handle, 0), b0 = vn_rh_half(&b->handle, 0);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  if ((a0 & 0x6000u) == 0x4000u) {
    uint16_t a1 = vn_rh_half(&a->handle, 1), b1 = vn_rh_half(&b->handle, 1);
    if (a1 != b1) return a1 < b1 ? -1 : 1;
  }
  for (int i = 0; i < 4; ++i)
    if (a->handle.id[i] != b->handle.id[i]) return a->handle.id[i] < b->handle.id[i] ? -1 : 1;
  return 0;
}

// Joins commands with grouping 1 that agree in code word, class, node and presence of a handle
// into one block. It changes the order of the pointers and the group sizes, which the formatting
// loop then follows. The list must not be empty, nor start with a record of an ordered batch.
void vqp_reorg_client_commands(log_conn_cb *lc, cmd_work_rec_t **recs, uint32_t count) {
  KVQD_ASSERT(count != 0 && recs[0]->grouping != 0, count, recs[0]->grouping);
  std::sort(recs, recs + count, [](cmd_work_rec_t *a, cmd_work_rec_t *b) {
    return vqp_compare_client_commands(&a, &b) < 0;
  });
  uint32_t i = 0;
  while (i < count && recs[i]->grouping != 1) ++i;
  while (i < count && recs[i]->grouping == 1) {
    cmd_work_rec_t *a = recs[i];
    uint32_t end = i + 1, dups = 0;
    // These are the leading sort keys, so all records of a kind lie in one unbroken run. Each is
    // first set to join the block of `a`.
    while (end < count && recs[end]->grouping == 1 && recs[end]->code_word == a->code_word &&
           recs[end]->class_id == a->class_id && recs[end]->target_node == a->target_node &&
           recs[end]->has_handle == a->has_handle) {
      recs[end]->group_size = 0;
      // Equal handles are neighbours after the sort, so looking one record back finds each repeat.
      // Commands without a handle are not counted as duplicates.
      if (a->has_handle && same_handle(recs[end], recs[end - 1])) ++dups;
      ++end;
    }
    const uint32_t k = end - i - dups;
    // k counts distinct targets. Two commands for the same handle give k = 1 and are sent
    // separately. The check on `a` speaks for the whole run, whose keys are equal.
    if (k > 1 && vqp_cmd_batch_dfl_ok(lc, a)) {
      a->group_size = k;
      // Each duplicate leaves the group for a block of its own behind it.
      uint32_t last = end - 1;
      // Goes backwards so that the neighbours still to be compared have not been moved. Handles A,
      // A, B give dups = 1 and k = 2: the second A is swapped with B, leaving A with size 2, B
      // with 0 and the other A with 1. Stopping at dups = 0 also keeps records without a handle
      // from being compared.
      for (uint32_t j = end - 1; dups && j > i; --j) {
        if (!same_handle(recs[j], recs[j - 1])) continue;
        recs[j]->grouping = 0xff;
        recs[j]->group_size = 1;
        std::swap(recs[j], recs[last]);
        --last;
        --dups;
      }
    } else {
      // The run was prepared as one group, so the zero sizes must be set back to 1; otherwise
      // these commands would fall into the block before them. Grouping 0xff keeps the single-node
      // flag off their blocks.
      for (uint32_t j = i; j < end; ++j) {
        recs[j]->grouping = 0xff;
        recs[j]->group_size = 1;
      }
    }
    i = end;
  }
}

// Detaches the session's command blocks without freeing them: each loses its links and its session
// pointer, so that it no longer refers to this session.
void vqp_ignore_rsps(log_conn_cb *lc) {
  auto *head = reinterpret_cast<cmd_trkng_blk_t *>(&lc->cmd_list);
  auto *c = static_cast<cmd_trkng_blk_t *>(lc->cmd_list.next);
  while (c && c != head) {
    // Read before the links are cleared, or the walk would end after the first block.
    auto *next = static_cast<cmd_trkng_blk_t *>(c->next);
    if (trc_on(TRC_VQP, 0)) tr_record_values_32_1(KVQD_TRC_COMP, kTrcDetached, 2, c->index, lc->index);
    c->next = c->prev = nullptr;
    c->session = nullptr;
    c = next;
  }
  // Leaves an empty circular list, the form list_append needs.
  lc->cmd_list.next = lc->cmd_list.prev = &lc->cmd_list;
}
