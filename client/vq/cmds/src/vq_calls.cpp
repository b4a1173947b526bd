// The command calls of libvn_vq on the session layer's request call: encode one command in the
// host's order, send it, wait for its final record, decode the records into one response block
// (bp) or one block per record handed to a callback (bc).
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vq_run.h"

namespace {

using vq::wire::Bytes;
using vq::wire::Enc;
using vq::wire::Names;
using vq::wire::RspBlock;

using vq::Dec;

// Encodes and sends one command and leaves its records in `recs` undecoded, for a caller that must
// choose among them first. The result is 0 or the code that vq::set_error gives back for a failed
// encode or call.
template <class F>
int send(const char *name, vq_sess_hndl_t s, F encode, std::vector<vq::Record> &recs) {
  std::string why;
  std::vector<vq::Command> cmds(1);
  // The encoder runs before the session is touched, so an argument that cannot be carried ends as
  // VQ_EINVAL with the encoder's own reason in `why`, and no command goes out.
  if (!encode(cmds[0].bytes, Enc{vn::host_order(), &why}))
    return vq::set_error(VQ_EINVAL, name, why.c_str());
  int rc = vq::call(s, std::move(cmds), 0, recs);
  return rc ? vq::set_error(rc, name, vq::wait_detail(rc, "the command was not completed")) : 0;
}

// bp with an array of entries, one per record.
struct NoPost {
  // The call operator is the template, not the struct, so one NoPost fits every response type. It
  // must return true: Collect::end reads false as a lack of memory.
  template <class T>
  bool operator()(RspBlock &, T *, uint32_t) const {
    return true;
  }
};

// The records of one command decoded into one response block as they arrive: it grows as the
// entries come (moving them, not what they point to) and is cut to their count at the end.
template <class T>
struct Collect {
  // The one decoder for all records of the command; it runs here only for those that arrive
  // without an entry decoded ahead.
  Dec<T> dec;
  // Made on the first record, so a command that brings none allocates no block, and `b` is still
  // null when end() is called with a zero count.
  std::unique_ptr<RspBlock> b{};
  // `count` entries are filled out of `room` allocated ones, and count <= room holds between
  // calls.
  uint32_t count = 0, room = 0;
  // Stays set once memory ran out: from then on add() drops every record and end() answers
  // VQ_ENOMEM, so a listing with a gap in it is not handed out as whole.
  bool nomem = false;
  // The run of entries decoded ahead (vq::decode_run) whose block `b` adopted last: held, so
  // that a later run is not taken for it.
  std::shared_ptr<void> run{};
  // Compared by address only, to tell whether an entry comes from the run already adopted. This
  // works because `run` keeps that run alive: were it freed, a new run could get the same address
  // and its block would not be adopted.
  const vq::Decoded<T> *run_from = nullptr;

  // The record's entry (valid until the block grows again), or null when memory ran out.
  T *add(const vq::Record &rec) {
    // The failure is not reported here but by end(), so the remaining records of the answer can
    // still be taken in and ignored.
    if (nomem) return nullptr;
    if (!b) {
      room = 16;
      b = std::make_unique<RspBlock>(sizeof(T), room);
    }
    // Grows by doubling, so the cost of moving entries stays in proportion to their number:
    // records 1 to 16 fit the first block, the 17th finds count == room == 16 and grows it to 32,
    // the 33rd to 64.
    if (b->ok() && count == room) {
      // Above UINT32_MAX / 2 doubling would wrap, so the room is pinned to UINT32_MAX. If it was
      // already there, count == room still holds after this line and the record is refused as out
      // of memory.
      room = room > UINT32_MAX / 2 ? UINT32_MAX : 2 * room;
      // The room past the entries is not cleared: each entry is, as it is reached.
      if (count == room || !b->grow(room)) nomem = true;
    }
    // Also catches a block whose very first allocation failed: `b` is set then, but ok() is false
    // and entry() must not be used.
    if (nomem || !b->ok()) {
      nomem = true;
      return nullptr;
    }
    // The address is taken only after any growth, because growing may move the entries.
    T *e = static_cast<T *>(b->entry(count));
    // `made` is set when the record was already decoded by vq::decode_run; its pointer is then a
    // Decoded<T>::Entry of the same T, which is why the maker passed to vq::call must be built for
    // the type collected here.
    if (rec.made) {
      auto *en = static_cast<const typename vq::Decoded<T>::Entry *>(rec.made.get());
      // Entries of one run share one block, which is adopted once, at the first of them. With
      // records A1, A2, B1 from runs A and B, adoption happens at A1 and at B1, and A2 only copies
      // its entry.
      if (en->from != run_from) {
        b->adopt(en->from->block);
        run = rec.made;
        run_from = en->from;
      }
      // A flat copy is enough: the strings and arrays that the entry points to now belong to `b`
      // by the adoption above, and they keep their addresses.
      std::memcpy(static_cast<void *>(e), &en->e, sizeof(T));
    } else {
      // Entries gained through grow() hold whatever was in memory, so each is cleared before the
      // decoder fills it; fields that the decoder leaves alone then read as zero or null.
      std::memset(static_cast<void *>(e), 0, sizeof(T));
      // The decoder's false is deliberately not acted on: a malformed record has left VQ_EPROTO
      // and its text in the entry, which the caller gets in its place among the others. It
      // therefore counts like any other entry.
      dec(rec.data(), rec.size(), rec.order, *b, *e);
    }
    ++count;
    return e;
  }

  // The block handed out as the call `name` answers it, once every record came.
  template <class P>
  int end(const char *name, T **r, uint32_t *n, P post) {
    // Memory is checked before the count, since running out on the very first record also leaves
    // the count at zero.
    if (nomem) return vq::set_error(VQ_ENOMEM, name, "no memory for the response");
    // An answer without records is a success. The caller's places are not written here, so they
    // must have been set to null and 0 beforehand, as bp and vq_qdef_class_attrs_bp do.
    if (count == 0) return vq::set_error(0, name, nullptr);
    // Cuts the unused room: 20 records sit in a room of 32 and leave as 20 entries. This may move
    // the entries, so entry(0) is asked for only afterwards.
    if (!b->resize(count)) return vq::set_error(VQ_ENOMEM, name, "no memory for the response");
    // Runs while the block still belongs to Collect, so the step may allocate from it, and on
    // failure the block is freed along with the Collect instead of reaching the caller half done.
    if (!post(*b, static_cast<T *>(b->entry(0)), count))
      return vq::set_error(VQ_ENOMEM, name, "no memory for the response");
    *r = static_cast<T *>(b->release());
    *n = count;
    return vq::set_error(0, name, nullptr);
  }
};

// Each record is decoded as it arrives, while the later ones are still on their way (a listing
// brings thousands), straight into the response block.
// `each`, when given, sees every entry once decoded (valid until the block grows again).
template <class T, class F, class P = NoPost>
int bp(const char *name, vq_sess_hndl_t s, T **r, uint32_t *n, Dec<T> dec, F encode, P post = {},
       void (*each)(void *, const T *) = nullptr, void *each_arg = nullptr) {
  // Entries are cleared with memset, copied with memcpy and moved when the block grows, none of
  // which would run a constructor or destructor of T.
  static_assert(std::is_trivially_copyable_v<T>);
  // Checked before the two stores below, which put the results into a defined state for each later
  // return: a caller sees null and 0 unless the call succeeds with records.
  if (!r || !n) return vq::set_error(VQ_EINVAL, name, "no place for the response");
  *r = nullptr;
  *n = 0;
  std::string why;
  std::vector<vq::Command> cmds(1);
  if (!encode(cmds[0].bytes, Enc{vn::host_order(), &why})) return vq::set_error(VQ_EINVAL, name, why.c_str());
  // Only the decoder is given; the other members take their defaults. Being local, it also frees a
  // partly filled block on an early return.
  Collect<T> col{dec};
  // Decoded on the thread that reads the answer while this one takes the entries.
  int rc = vq::call(s, cmds, 0, vq::decode_run<T>(dec), [&](vq::Record &rec) {
    T *e = col.add(rec);
    // Skipped for a record dropped for lack of memory, but not for a malformed one, whose entry
    // carries the error. `each` sees entries before the outcome is known, so the call may still
    // fail after it has run.
    if (e && each) each(each_arg, e);
    // Swapping with an empty vector gives the memory back, which clear() would not do; otherwise a
    // long listing would be held twice, as wire bytes and as entries.
    std::vector<uint8_t>().swap(rec.bytes);  // its bytes are not needed any more
    // Drops this record's share of its decoded run. The run that `col` adopted last stays alive
    // through col.run.
    rec.made.reset();
  });
  // No part of an answer is handed out when the call failed: *r is still null, and the entries
  // gathered so far go with `col`.
  if (rc) return vq::set_error(rc, name, vq::wait_detail(rc, "the command was not completed"));
  return col.end(name, r, n, post);
}

// bp with one response: the first record handed out (or the first of all).
template <class T, class F>
int bp1(const char *name, vq_sess_hndl_t s, T **r, Dec<T> dec, F encode) {
  // For calls whose answer is a single response. The records are gathered undecoded through
  // send(), one is chosen, and only that one is decoded, into a block of one entry.
  if (!r) return vq::set_error(VQ_EINVAL, name, "no place for the response");
  *r = nullptr;
  std::vector<vq::Record> recs;
  if (int rc = send(name, s, encode, recs)) return rc;
  const vq::Record *one = nullptr;
  // The first record that vq::handed_out accepts wins over earlier ones it does not; if it accepts
  // none, the first record stands in, so that what the broker did send still reaches the caller.
  for (auto &x : recs)
    if (vq::handed_out(x)) {
      one = &x;
      break;
    }
  if (!one && !recs.empty()) one = &recs[0];
  // Success with no record at all: the call returns as completed but *r stays null, so callers
  // must test *r before reading it.
  if (!one) return vq::set_error(0, name, nullptr);
  RspBlock b(sizeof(T), 1);
  if (!b.ok()) return vq::set_error(VQ_ENOMEM, name, "no memory for the response");
  // As in Collect::add, the decoder's result is not needed, since a malformed record is reported
  // inside the entry. The entry was zeroed when the block was made.
  dec(one->bytes.data(), one->bytes.size(), one->order, b, *static_cast<T *>(b.entry(0)));
  *r = static_cast<T *>(b.release());
  return vq::set_error(0, name, nullptr);
}

// bc: one block per record, owned by the callback, which runs as the record arrives.
template <class T, class F>
int bc(const char *name, vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, Dec<T> dec, F encode) {
  // Refused up front, because the blocks are given away to the callback and without one nobody
  // would own them.
  if (!cb) return vq::set_error(VQ_EINVAL, name, "no callback");
  std::string why;
  std::vector<vq::Command> cmds(1);
  if (!encode(cmds[0].bytes, Enc{vn::host_order(), &why})) return vq::set_error(VQ_EINVAL, name, why.c_str());
  // Both lists run parallel to `cmds`: one command, so one handler and one block maker. The maker
  // and the handler must use the same T, since the handler passes on what the maker built.
  int rc = vq::run_wait(s, std::move(cmds), 0, {vq::to_callback<T>(cb, arg, dec)}, {vq::block_maker<T>(dec)});
  return vq::set_error(rc, name, vq::wait_detail(rc, "the command was not completed"));
}

// Query by handle: one response, the attribute lists of all its records merged.
template <class F>
int bp_query_handle(const char *name, vq_sess_hndl_t s, vq_query_rsp_t **r, F encode) {
  // The count has no place in this call's signature, but bp needs somewhere to put it; it is
  // dropped here.
  uint32_t n = 0;
  if (!r) return vq::set_error(VQ_EINVAL, name, "no place for the response");
  // The merge gathers everything in the first entry, and a false from it ends as VQ_ENOMEM. The
  // block keeps its k entries, but the caller is only told of the first.
  return bp<vq_query_rsp_t>(name, s, r, &n, vq::wire::decode_query, encode,
                            [](RspBlock &b, vq_query_rsp_t *e, uint32_t k) { return vq::wire::merge_query(b, e, k); });
}

// Pairs pointer and count without copying, so the caller's array must live until the encoder has
// run, which is before the command is sent.
Names names(vq_names_t v, uint32_t n) { return Names{v, n}; }

// A class action response of protocol 2 is the head of the protocol-3 one.
static_assert(offsetof(vq_class_action_rsp_2_t, vq_node_name) == offsetof(vq_class_action_rsp_3_t, vq_node_name));
// The protocol-2 class action calls read protocol-3 entries through the shorter type. If these
// offsets came apart, their callers would read wrong fields without any compile error.
static_assert(offsetof(vq_class_action_rsp_2_t, vq_sd_count) == offsetof(vq_class_action_rsp_3_t, vq_sd_count));

}  // namespace

extern "C" {

int vq_qdef_resource_class_bp_1(vq_sess_hndl_t s, vq_qdef_rsrc_class_rsp_t **r, uint32_t *n,
                                uint32_t options, const char *cls) {
  // The lambda captures the arguments by reference, here and in the calls below. That holds
  // because bp, bp1 and bc run it at once, before sending, and do not keep it.
  return bp<vq_qdef_rsrc_class_rsp_t>("vq_qdef_resource_class_bp_1", s, r, n, vq::wire::decode_qdef_class,
                                      [&](Bytes &c, Enc e) { return vq::wire::qdef_class(c, options, cls, e); });
}

int vq_qdef_p_attribute_bp_1(vq_sess_hndl_t s, vq_qdef_pattr_rsp_t **r, uint32_t *n, uint32_t options,
                             const char *cls, uint32_t class_attrs, vq_names_t nm, uint32_t count) {
  return bp<vq_qdef_pattr_rsp_t>("vq_qdef_p_attribute_bp_1", s, r, n, vq::wire::decode_qdef_pattr, [&](Bytes &c, Enc e) {
    // The `false` stands for the encoder's `dynamic` argument; vq_qdef_d_attribute_bp_1 differs in
    // passing true and in its response type and decoder.
    return vq::wire::qdef_attr(c, false, options, cls, class_attrs, names(nm, count), e);
  });
}

int vq_qdef_d_attribute_bp_1(vq_sess_hndl_t s, vq_qdef_dattr_rsp_t **r, uint32_t *n, uint32_t options,
                             const char *cls, uint32_t class_attrs, vq_names_t nm, uint32_t count) {
  return bp<vq_qdef_dattr_rsp_t>("vq_qdef_d_attribute_bp_1", s, r, n, vq::wire::decode_qdef_dattr, [&](Bytes &c, Enc e) {
    return vq::wire::qdef_attr(c, true, options, cls, class_attrs, names(nm, count), e);
  });
}

// Gets three listings in one round trip, all or nothing: either every output is set, or an error
// is returned with the pointers null and the counts 0.
int vq_qdef_class_attrs_bp(vq_sess_hndl_t s, uint32_t options, const char *cls, uint32_t class_attrs,
                           vq_qdef_rsrc_class_rsp_t **c, uint32_t *cn, vq_qdef_pattr_rsp_t **p, uint32_t *pn,
                           vq_qdef_dattr_rsp_t **d, uint32_t *dn) {
  const char *name = "vq_qdef_class_attrs_bp";
  // All six places are checked before any is written, so a missing one leaves the others as the
  // caller had them.
  if (!c || !cn || !p || !pn || !d || !dn) return vq::set_error(VQ_EINVAL, name, "no place for the response");
  *c = nullptr, *p = nullptr, *d = nullptr;
  *cn = *pn = *dn = 0;
  std::string why;
  std::vector<vq::Command> cmds(3);
  // One `why` serves all three encoders. The || below stops at the first that fails, so the text
  // is that encoder's reason, and no command is sent if even one cannot be encoded.
  Enc e{vn::host_order(), &why};
  if (!vq::wire::qdef_class(cmds[0].bytes, options, nullptr, e) ||
      !vq::wire::qdef_attr(cmds[1].bytes, false, options, cls, class_attrs, names(nullptr, 0), e) ||
      !vq::wire::qdef_attr(cmds[2].bytes, true, options, cls, class_attrs, names(nullptr, 0), e))
    return vq::set_error(VQ_EINVAL, name, why.c_str());
  // The order ties things together: commands 0, 1 and 2 are answered into cc, pc and dc, so the
  // handlers below must keep the order of `cmds`. Each handler returns false only when its
  // collector ran out of memory; a malformed record still gives an entry and true.
  Collect<vq_qdef_rsrc_class_rsp_t> cc{vq::wire::decode_qdef_class};
  Collect<vq_qdef_pattr_rsp_t> pc{vq::wire::decode_qdef_pattr};
  Collect<vq_qdef_dattr_rsp_t> dc{vq::wire::decode_qdef_dattr};
  // The three are independent: one message, one wait, each record to its command's block.
  std::vector<vq::RecordFn> handlers{
      [&](vq_sess_hndl_t, const vq::Record &r) { return cc.add(r) || !cc.nomem; },
      [&](vq_sess_hndl_t, const vq::Record &r) { return pc.add(r) || !pc.nomem; },
      [&](vq_sess_hndl_t, const vq::Record &r) { return dc.add(r) || !dc.nomem; }};
  int rc = vq::run_wait(s, std::move(cmds), 0, handlers);
  // Nothing has been released yet, so the three collectors free what they gathered and the outputs
  // stay null and 0.
  if (rc) return vq::set_error(rc, name, vq::wait_detail(rc, "the command was not completed"));
  // Each end() hands its block over to the caller's pointer, so later ones are tried only while
  // the earlier ones succeeded.
  int k = cc.end(name, c, cn, NoPost{});
  if (k == 0) k = pc.end(name, p, pn, NoPost{});
  if (k == 0) k = dc.end(name, d, dn, NoPost{});
  if (k != 0) {
    // Blocks already released no longer belong to their collectors and must be freed here. If
    // pc.end fails, *c holds a block while *p and *d are null, and freeing null does nothing.
    vq_free_response_1(*c), vq_free_response_1(*p), vq_free_response_1(*d);
    *c = nullptr, *p = nullptr, *d = nullptr;
    *cn = *pn = *dn = 0;
  }
  return k;
}

int vq_qdef_sd_bp_1(vq_sess_hndl_t s, vq_qdef_sd_rsp_t **r, uint32_t *n, uint32_t options, const char *cls,
                    vq_sd_usage_t usage, vq_names_t nm, uint32_t count) {
  return bp<vq_qdef_sd_rsp_t>("vq_qdef_sd_bp_1", s, r, n, vq::wire::decode_qdef_sd, [&](Bytes &c, Enc e) {
    return vq::wire::qdef_sd(c, options, cls, uint32_t(usage), names(nm, count), e);
  });
}

int vq_qdef_valid_values_bp_1(vq_sess_hndl_t s, vq_qdef_valid_vals_rsp_t **r, uint32_t *n, uint32_t options,
                              const char *cls, vq_vv_usage_t usage, vq_names_t nm, uint32_t count) {
  return bp<vq_qdef_valid_vals_rsp_t>("vq_qdef_valid_values_bp_1", s, r, n, vq::wire::decode_qdef_vv,
                                      [&](Bytes &c, Enc e) {
                                        return vq::wire::qdef_valid_values(c, options, cls, uint32_t(usage),
                                                                           names(nm, count), e);
                                      });
}

int vq_qdef_actions_bp_1(vq_sess_hndl_t s, vq_qdef_actions_rsp_t **r, uint32_t *n, uint32_t options,
                         const char *cls, uint32_t class_actions, vq_names_t nm, uint32_t count) {
  return bp<vq_qdef_actions_rsp_t>("vq_qdef_actions_bp_1", s, r, n, vq::wire::decode_qdef_actions,
                                   [&](Bytes &c, Enc e) {
                                     return vq::wire::qdef_actions(c, options, cls, class_actions, names(nm, count), e);
                                   });
}

int vq_enumerate_resources_bp_1(vq_sess_hndl_t s, vq_enumerate_rsp_t **r, uint32_t *n, const char *cls,
                                const char *select) {
  return bp<vq_enumerate_rsp_t>("vq_enumerate_resources_bp_1", s, r, n, vq::wire::decode_enumerate,
                                [&](Bytes &c, Enc e) { return vq::wire::enumerate(c, cls, select, e); });
}

int vq_enumerate_permitted_rsrcs_bp_4(vq_sess_hndl_t s, vq_enumerate_rsp_t **r, uint32_t *n, const char *cls,
                                      const char *select, uint32_t perms) {
  // Same reply kind as the plain enumerate, so the decoder is shared; only the command differs, by
  // the permission mask it carries.
  return bp<vq_enumerate_rsp_t>("vq_enumerate_permitted_rsrcs_bp_4", s, r, n, vq::wire::decode_enumerate,
                                [&](Bytes &c, Enc e) { return vq::wire::enumerate_permitted(c, cls, select, perms, e); });
}

int vq_query_p_select_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_names_t nm, uint32_t count) {
  return bp<vq_query_rsp_t>("vq_query_p_select_bp_1", s, r, n, vq::wire::decode_query, [&](Bytes &c, Enc e) {
    return vq::wire::query_select(c, false, cls, select, names(nm, count), e);
  });
}

int vq_query_d_select_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_names_t nm, uint32_t count) {
  return bp<vq_query_rsp_t>("vq_query_d_select_bp_1", s, r, n, vq::wire::decode_query, [&](Bytes &c, Enc e) {
    return vq::wire::query_select(c, true, cls, select, names(nm, count), e);
  });
}

// The select queries with a hook: `each` gets every entry as it arrives, and the whole answer
// still comes back in *r. An entry's address holds only until the block grows, so `each` must not
// keep it. Errors are reported under the name of the matching plain call.
int vq_query_select_each_bp(vq_sess_hndl_t s, int dynamic, vq_query_rsp_t **r, uint32_t *n, const char *cls,
                            const char *select, vq_names_t nm, uint32_t count, vq_query_entry_fn_t *each,
                            void *arg) {
  return bp<vq_query_rsp_t>(
      dynamic ? "vq_query_d_select_bp_1" : "vq_query_p_select_bp_1", s, r, n, vq::wire::decode_query,
      [&](Bytes &c, Enc e) { return vq::wire::query_select(c, dynamic != 0, cls, select, names(nm, count), e); },
      NoPost{}, each, arg);
}

int vq_query_p_handle_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, vn_resource_handle_t h, vq_names_t nm,
                           uint32_t count) {
  // A handle names one resource, but its attributes may come in several records; bp_query_handle
  // merges them, which is why there is no count to return.
  return bp_query_handle("vq_query_p_handle_bp_1", s, r, [&](Bytes &c, Enc e) {
    return vq::wire::query_handle(c, false, h, names(nm, count), e);
  });
}

int vq_query_d_handle_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, vn_resource_handle_t h, vq_names_t nm,
                           uint32_t count) {
  return bp_query_handle("vq_query_d_handle_bp_1", s, r, [&](Bytes &c, Enc e) {
    return vq::wire::query_handle(c, true, h, names(nm, count), e);
  });
}

int vq_class_query_p_bp_3(vq_sess_hndl_t s, vq_class_query_rsp_3_t **r, uint32_t *n, const char *cls,
                          vq_names_t domains, uint32_t domain_count, vq_names_t nm, uint32_t count) {
  return bp<vq_class_query_rsp_3_t>("vq_class_query_p_bp_3", s, r, n, vq::wire::decode_class_query,
                                    [&](Bytes &c, Enc e) {
                                      // Two separate lists with counts of their own: the first
                                      // says which domains are asked, the second which attributes
                                      // are wanted.
                                      return vq::wire::class_query(c, false, cls, names(domains, domain_count),
                                                                   names(nm, count), e);
                                    });
}

int vq_class_query_d_bp_3(vq_sess_hndl_t s, vq_class_query_rsp_3_t **r, uint32_t *n, const char *cls,
                          vq_names_t domains, uint32_t domain_count, vq_names_t nm, uint32_t count) {
  return bp<vq_class_query_rsp_3_t>("vq_class_query_d_bp_3", s, r, n, vq::wire::decode_class_query,
                                    [&](Bytes &c, Enc e) {
                                      return vq::wire::class_query(c, true, cls, names(domains, domain_count),
                                                                   names(nm, count), e);
                                    });
}

int vq_define_resource_bp_1(vq_sess_hndl_t s, vq_define_rsrc_rsp_t **r, const char *cls, vq_attribute_t *attrs,
                            uint32_t count, vn_structured_data_t *args) {
  return bp1<vq_define_rsrc_rsp_t>("vq_define_resource_bp_1", s, r, vq::wire::decode_define,
                                   [&](Bytes &c, Enc e) { return vq::wire::define(c, cls, attrs, count, args, e); });
}

int vq_undefine_resource_bp_1(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h,
                              vn_structured_data_t *args) {
  return bp1<vq_rsrc_hndl_rsp_t>("vq_undefine_resource_bp_1", s, r, vq::wire::decode_rsrc_hndl,
                                 [&](Bytes &c, Enc e) { return vq::wire::undefine(c, h, args, e); });
}

int vq_set_handle_bp_1(vq_sess_hndl_t s, vq_set_rsp_t **r, vn_resource_handle_t h, vq_attribute_t *attrs,
                       uint32_t count) {
  return bp1<vq_set_rsp_t>("vq_set_handle_bp_1", s, r, vq::wire::decode_set,
                           [&](Bytes &c, Enc e) { return vq::wire::set_handle(c, h, attrs, count, e); });
}

int vq_class_set_bp_3(vq_sess_hndl_t s, vq_class_set_rsp_3_t **r, uint32_t *n, const char *cls,
                      vq_names_t domains, uint32_t domain_count, vq_attribute_t *attrs, uint32_t count) {
  return bp<vq_class_set_rsp_3_t>("vq_class_set_bp_3", s, r, n, vq::wire::decode_class_set, [&](Bytes &c, Enc e) {
    return vq::wire::class_set(c, cls, names(domains, domain_count), attrs, count, e);
  });
}

int vq_refresh_config_bp_1(vq_sess_hndl_t s, vq_class_rsp_t **r, uint32_t *n, const char *cls) {
  return bp<vq_class_rsp_t>("vq_refresh_config_bp_1", s, r, n, vq::wire::decode_class,
                            [&](Bytes &c, Enc e) { return vq::wire::refresh_config(c, cls, e); });
}

int vq_invoke_action_bc_1(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h, const char *action,
                          vn_structured_data_t *input) {
  // The callback gets one block per record and must free each with vq_free_response_1; the call
  // itself returns only when the command is finished or lost.
  return bc<vq_action_rsp_t>("vq_invoke_action_bc_1", s, cb, arg, vq::wire::decode_action,
                             [&](Bytes &c, Enc e) { return vq::wire::invoke_action(c, h, action, input, e); });
}

int vq_invoke_action_bp_1(vq_sess_hndl_t s, vq_action_rsp_t **r, uint32_t *n, vn_resource_handle_t h,
                          const char *action, vn_structured_data_t *input) {
  return bp<vq_action_rsp_t>("vq_invoke_action_bp_1", s, r, n, vq::wire::decode_action,
                             [&](Bytes &c, Enc e) { return vq::wire::invoke_action(c, h, action, input, e); });
}

int vq_invoke_class_action_bc_3(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *action,
                                vq_names_t nm, uint32_t count, uint32_t list_usage, vn_structured_data_t *input) {
  return bc<vq_class_action_rsp_3_t>("vq_invoke_class_action_bc_3", s, cb, arg, vq::wire::decode_class_action,
                                     [&](Bytes &c, Enc e) {
                                       return vq::wire::invoke_class_action(c, cls, action, names(nm, count),
                                                                            list_usage, input, e);
                                     });
}

int vq_invoke_class_action_bc_2(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *action,
                                vq_names_t nodes, uint32_t count, vn_structured_data_t *input) {
  // Each entry is a protocol-3 response, whose head is the protocol-2 one.
  return vq_invoke_class_action_bc_3(s, cb, arg, cls, action, nodes, count, 0, input);
}

int vq_invoke_class_action_bp_2(vq_sess_hndl_t s, vq_class_action_rsp_2_t **r, uint32_t *n, const char *cls,
                                const char *action, vq_names_t nodes, uint32_t count, vn_structured_data_t *input) {
  // Entries of the protocol-2 size would cut the protocol-3 tail the decoder writes: decode
  // into protocol-3 entries and hand them out as protocol-2 ones only when the sizes agree.
  static_assert(sizeof(vq_class_action_rsp_2_t) <= sizeof(vq_class_action_rsp_3_t));
  // Starts as null because bp may refuse a null `n` before it writes here, and the value is stored
  // into *r on every path below.
  vq_class_action_rsp_3_t *r3 = nullptr;
  // bp cannot notice a null `r`, since it is given the address of r3 instead.
  if (!r) return vq::set_error(VQ_EINVAL, "vq_invoke_class_action_bp_2", "no place for the response");
  int rc = bp<vq_class_action_rsp_3_t>("vq_invoke_class_action_bp_2", s, &r3, n, vq::wire::decode_class_action,
                                       [&](Bytes &c, Enc e) {
                                         return vq::wire::invoke_class_action(c, cls, action, names(nodes, count), 0,
                                                                              input, e);
                                       });
  // A single entry needs no move, as its head already lies at offset 0. The first entry's address
  // does not change either, so vq_free_response_1 still takes it.
  if (rc == 0 && r3 && n && *n > 1) {
    // Re-pack the array at the protocol-2 stride inside the same block.
    auto *dst = reinterpret_cast<vq_class_action_rsp_2_t *>(r3);
    // Must go upwards. As the protocol-2 size is not the larger one, entry i is written no further
    // than where entry i + 1 is read. With sizes of 80 and 96, say, entry 1 moves from 96 to 80
    // and ends at 160, short of entry 2 at 192.
    for (uint32_t i = 0; i < *n; ++i) {
      // Goes through a local copy because source and target can overlap (96 to 176 and 80 to 160
      // in that example), which memcpy does not allow.
      vq_class_action_rsp_2_t e;
      std::memcpy(&e, &r3[i], sizeof e);
      std::memcpy(&dst[i], &e, sizeof e);
    }
  }
  *r = reinterpret_cast<vq_class_action_rsp_2_t *>(r3);
  return rc;
}

int vq_online_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h, vq_names_t nodes,
                   uint32_t count, vn_structured_data_t *args) {
  return bp1<vq_rsrc_hndl_rsp_t>("vq_online_bp_2", s, r, vq::wire::decode_rsrc_hndl,
                                 [&](Bytes &c, Enc e) { return vq::wire::online(c, h, names(nodes, count), args, e); });
}

int vq_offline_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vq_offline_opts_t options, vn_resource_handle_t h,
                    vn_structured_data_t *args) {
  // The encoder takes the handle before the options, the reverse of this call's own order.
  return bp1<vq_rsrc_hndl_rsp_t>("vq_offline_bp_2", s, r, vq::wire::decode_rsrc_hndl,
                                 [&](Bytes &c, Enc e) { return vq::wire::offline(c, h, options, args, e); });
}

int vq_reset_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h, vn_structured_data_t *args) {
  return bp1<vq_rsrc_hndl_rsp_t>("vq_reset_bp_2", s, r, vq::wire::decode_rsrc_hndl,
                                 [&](Bytes &c, Enc e) { return vq::wire::reset(c, h, args, e); });
}

int vq_get_acl_handle_bp_4(vq_sess_hndl_t s, vq_get_acl_rsp_t **r, vn_resource_handle_t h) {
  return bp1<vq_get_acl_rsp_t>("vq_get_acl_handle_bp_4", s, r, vq::wire::decode_get_acl,
                               [&](Bytes &c, Enc e) { return vq::wire::get_acl_handle(c, h, e); });
}

int vq_get_acl_select_bp_4(vq_sess_hndl_t s, vq_get_acl_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select) {
  return bp<vq_get_acl_rsp_t>("vq_get_acl_select_bp_4", s, r, n, vq::wire::decode_get_acl,
                              [&](Bytes &c, Enc e) { return vq::wire::get_acl_select(c, cls, select, e); });
}

int vq_class_get_acl_bp_4(vq_sess_hndl_t s, vq_class_get_acl_rsp_t **r, uint32_t *n, const char *cls,
                          vq_names_t nm, uint32_t count, uint32_t pd_flag, vq_acl_type_t type) {
  return bp<vq_class_get_acl_rsp_t>("vq_class_get_acl_bp_4", s, r, n, vq::wire::decode_class_get_acl,
                                    [&](Bytes &c, Enc e) {
                                      // Any non-zero flag becomes 1, so a caller's 4 and 1 encode
                                      // alike and the encoder sees only the list usages 0 and 1.
                                      return vq::wire::class_get_acl(c, cls, names(nm, count), pd_flag ? 1 : 0,
                                                                     uint32_t(type), e);
                                    });
}

int vq_set_acl_handle_bp_4(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h, vq_acl_t acl) {
  return bp1<vq_rsrc_hndl_rsp_t>("vq_set_acl_handle_bp_4", s, r, vq::wire::decode_rsrc_hndl,
                                 [&](Bytes &c, Enc e) { return vq::wire::set_acl_handle(c, h, acl, e); });
}

int vq_set_acl_select_bp_4(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_acl_t acl) {
  return bp<vq_rsrc_hndl_rsp_t>("vq_set_acl_select_bp_4", s, r, n, vq::wire::decode_rsrc_hndl,
                                [&](Bytes &c, Enc e) { return vq::wire::set_acl_select(c, cls, select, acl, e); });
}

int vq_class_set_acl_bp_4(vq_sess_hndl_t s, vq_class_set_acl_rsp_t **r, uint32_t *n, const char *cls,
                          vq_names_t nm, uint32_t count, uint32_t pd_flag, vq_acl_t acl) {
  return bp<vq_class_set_acl_rsp_t>("vq_class_set_acl_bp_4", s, r, n, vq::wire::decode_class_set_acl,
                                    [&](Bytes &c, Enc e) {
                                      return vq::wire::class_set_acl(c, cls, names(nm, count), pd_flag ? 1 : 0, acl, e);
                                    });
}

int vq_query_event_bp_2(vq_sess_hndl_t s, vq_query_event_rsp_t **r, vq_reg_id_t id) {
  uint32_t n = 0;
  if (!r) return vq::set_error(VQ_EINVAL, "vq_query_event_bp_2", "no place for the response");
  // The merge returns nothing and cannot fail, so the comma expression supplies the true that
  // end() expects. The caller gets the first entry, with the statuses of all records summed in it.
  return bp<vq_query_event_rsp_t>(
      "vq_query_event_bp_2", s, r, &n, vq::wire::decode_query_event,
      [&](Bytes &c, Enc e) { return vq::wire::query_event(c, id, e); },
      [](RspBlock &, vq_query_event_rsp_t *e, uint32_t k) { return vq::wire::merge_query_event(e, k), true; });
}

// Registrations: the id is the library's, recorded with the caller's callback before the
// register command goes out (the broker may send events right after its reply) and forgotten
// when the reply carries an error or the unregister reply came.
int vq_reg_event_select_bp_2(vq_sess_hndl_t s, vq_reg_event_rsp_t **r, uint32_t options, const char *cls,
                             const char *select, vq_names_t attrs, uint32_t count, const char *expr,
                             const char *rearm, vq_event_cb_t *cb, void *arg) {
  const char *name = "vq_reg_event_select_bp_2";
  // The options a caller may pass; any other bit is refused below before a registration is made.
  constexpr uint32_t kCallerOpts =
      VQ_REG_OPTS_CHECK_ONLY | VQ_REG_OPTS_IMMED_EVAL | VQ_REG_OPTS_REARM_EVENT | VQ_REG_OPTS_NO_TOGGLE;
  if (!r) return vq::set_error(VQ_EINVAL, name, "no place for the response");
  *r = nullptr;
  // Keeping a registration over the end of its session is the broker's own option.
  if (options & ~kCallerOpts) return vq::set_error(VQ_EINVAL, name, "option not allowed");
  // A check-only registration gets no events, so it alone may come without a callback.
  if (!cb && !(options & VQ_REG_OPTS_CHECK_ONLY)) return vq::set_error(VQ_EINVAL, name, "no event callback");
  vq_reg_id_t id = 0;
  // The handler outlives this call, so it captures by value. Each event is decoded into a block of
  // its own, which the callback then owns; without a callback the block is freed here.
  int rc = vq::add_registration(
      s,
      [s, cb, arg](vq::Record rec) {
        void *p = vq::one_block<vq_event_2_t>(rec, vq::wire::decode_event);
        if (p && cb) cb(s, static_cast<vq_event_2_t *>(p), arg);
        else vq_free_response_1(p);
      },
      id);
  if (rc) return vq::set_error(rc, name, "the session is not usable");
  // The encoder puts the id just assigned into the command, so events can be matched to the
  // handler recorded above. If this fails, or the reply is missing or carries an error, the
  // registration is taken back.
  rc = bp1<vq_reg_event_rsp_t>(name, s, r, vq::wire::decode_reg_event, [&](Bytes &c, Enc e) {
    return vq::wire::reg_event_select(c, id, options, cls, select, names(attrs, count), expr, rearm, e);
  });
  // A check-only registration is answered 0x30026 and never gets events.
  if (rc || !*r || (*r)->vq_error.vq_errnum) vq::forget_registration(s, id);
  // This is the outcome of the call alone: when the broker refuses the registration, rc can be 0
  // and the error stands in the response's vq_error.
  return rc;
}

int vq_unreg_event_bp_1(vq_sess_hndl_t s, vq_reg_event_rsp_t **r, vq_reg_id_t id) {
  // With a null `r`, bp1 returns before it sends anything; the broker still has the registration
  // then, so the check below leaves the local one in place too.
  int rc = bp1<vq_reg_event_rsp_t>("vq_unreg_event_bp_1", s, r, vq::wire::decode_reg_event,
                                   [&](Bytes &c, Enc e) { return vq::wire::unreg_event(c, id, e); });
  // After the reply (or the loss of the session) no event of the id is delivered.
  if (r) vq::forget_registration(s, id);
  return rc;
}

}  // extern "C"
