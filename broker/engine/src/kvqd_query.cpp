// Queries the daemon answers itself: class definitions from the loaded definitions, dynamic
// attribute values from the variable instances (see kvqd_query.h).
#define KVQD_SRC "kvqd_query"
#include "kvqd_query.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_inst_later.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_domain.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "vn/bytes.h"
#include "vn/cu_msg.h"
#include "vn/pmsg_cmds.h"

namespace {

// Stands for "no offset" in the records built here. Strings::add returns it for a null text, so a
// missing text can be told apart from an empty one, which has a real offset.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr char kNoDescription[] = "description is not available";
// Messages of the daemon catalogue's set 3.
constexpr int kMsg400 = 117, kMsg401 = 118, kMsg402 = 119, kMsg403 = 120, kMsg407 = 124, kMsg414 = 131,
              kMsg426 = 156, kMsg444 = 241;
constexpr uint32_t kErrNotDefined = 0x40001, kErrUndefined = 0x40002, kErrDamaged = 0x40003, kErrStale = 0x40004,
                   kErrNone = 0x40008, kErrNoDescriptions = 0x4000F, kErrElsewhere = 0x40014, kErrSomeValues = 0x40021;
constexpr uint32_t kCodeSelectQuery = 0x800000B, kCodeClassQuery = 0x400003B;
constexpr uint32_t kRspMoreRedirected = 0x2, kRspClusterEntry = 0x8;
constexpr uint16_t kTgtRecordSent = CTB_TGT_REPLIED;

// Rounds up to a multiple of 8: 0 stays 0, 1 gives 8, 8 stays 8 and 13 gives 16. Data blocks are
// laid out with it, so the code that reserves space and the code that copies must both apply it.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
// Copies bytes instead of writing through a uint32_t pointer, since the target is a byte buffer
// whose alignment and type are not known here. The word keeps the host's byte order.
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Strings placed behind a record's fixed part; offsets are from the record's start.
class Strings {
 public:
  // `start` must be the full length of the record's fixed part, and write() must later get the
  // same value. With start 116, adding "abc" returns 116, and the next string gets 120 because the
  // terminator is counted.
  explicit Strings(uint32_t start) : at_(start) {}
  uint32_t add(const char *s) {
    // A null text takes no room and yields kNone, which lets callers pass Texts::text() results
    // straight in. An empty string still takes one byte for its terminator.
    if (!s) return kNone;
    uint32_t o = at_;
    size_t n = std::strlen(s) + 1;
    bytes_.insert(bytes_.end(), s, s + n);
    at_ += static_cast<uint32_t>(n);
    return o;
  }
  uint32_t end() const { return at_; }
  // The record must have room for end() bytes, so callers add their strings first, allocate the
  // record with end(), and copy the strings in last.
  void write(uint8_t *rec, uint32_t start) const { std::memcpy(rec + start, bytes_.data(), bytes_.size()); }

 private:
  uint32_t at_;
  std::string bytes_;
};

// ---- definitions ------------------------------------------------------------------------------

// The texts of one class entry: the class catalogue in the block's locale when descriptions
// are wanted and available, else none.
class Texts {
 public:
  // The catalogue is opened only when descriptions are asked for (desc 1) and the class names one.
  // Otherwise catd_ keeps its "not open" value and text() does no lookup. An empty or missing
  // locale falls back to "C".
  Texts(const cmd_trkng_blk_t *ctb, const rsrc_class_ctrl *cc, uint16_t desc) : desc_(desc) {
    if (desc == 1 && !cc->msg_catalog.empty())
      catd_ = cat_open_loc_cat(ctb->locale && *ctb->locale ? ctb->locale : "C", cc->msg_catalog.c_str());
    set_ = cc->msg_set;
  }
  bool wanted() const { return desc_ == 1; }
  // A text by message id, or the default (null: no text at all).
  const char *text(uint16_t msgid, const char *dflt) const {
    // There are three outcomes. Null when descriptions were not asked for, so the record carries
    // kNone; the default when the definition has no message id or the catalogue did not open;
    // otherwise the catalogue's text.
    if (desc_ != 1) return nullptr;
    if (!msgid || catd_ == (nl_catd)-1) return dflt;
    return cu_catgets_1(catd_, set_, msgid, dflt);
  }

 private:
  uint16_t desc_;
  nl_catd catd_ = (nl_catd)-1;
  int set_ = 0;
};

// Local processing hands a block over once: every entry left is answered then.
bool entries_left(cmd_trkng_blk_t *ctb) {
  // hlist[0] must be a definition list; the eye catcher is checked before the cursor is used.
  // take_entry advances q->next, and that is what ends the `while (entries_left(ctb))` loops
  // below.
  auto *q = static_cast<qdef_list_t *>(ctb->hlist[0]);
  KVQD_ASSERT(q && q->eye_catcher == QDL_EYE, ctb->index, 0);
  return q->next < q->count;
}

qdef_list_t *entries_of(cmd_trkng_blk_t *ctb) {
  auto *q = static_cast<qdef_list_t *>(ctb->hlist[0]);
  // Stricter than entries_left: an entry must still be there, because take_entry indexes with
  // q->next right after this.
  KVQD_ASSERT(q && q->eye_catcher == QDL_EYE && q->next < q->count, ctb->index, q ? q->next : 0);
  return q;
}

// One answer of the block is in: the block's count and target 0's.
void drop_outstanding(cmd_trkng_blk_t *ctb) {
  // Both counts stop at zero, so an extra call cannot wrap them round to a huge number that would
  // keep the command open.
  if (ctb->outstanding) --ctb->outstanding;
  if (ctb->target_count && ctb->targets[0].outstanding) --ctb->targets[0].outstanding;
}

const char *locator_name(const rsrc_class_ctrl *cc) {
  const rsrc_class_t &rc = cc->rc;
  // rc_locator holds an attribute id. When it is the node id attribute, the client is given the
  // name "NodeNameList" instead. The sign test comes first because a negative id, meaning there is
  // none, would turn into a large unsigned number in the cast.
  if (cc->node_ids_attr_id >= 0 && rc.rc_locator == static_cast<uint32_t>(cc->node_ids_attr_id)) return "NodeNameList";
  for (uint32_t i = 0; i < rc.rc_num_pattrs && rc.u_rc_pattrs; ++i)
    if (rc.u_rc_pattrs[i].ra_attr_id == static_cast<int32_t>(rc.rc_locator)) return rc.u_rc_pattrs[i].u_ra_name;
  // No attribute matches: the null becomes kNone in the record's locator word.
  return nullptr;
}

}  // namespace

namespace {

// One entry of the list, taken: its class, and whether a record is wanted at all.
struct ClassEntry {
  qdef_entry_t e;
  rsrc_class_ctrl *cc;
  uint32_t remaining;  // entries after this one
};
// Moves the cursor and drops the outstanding count before the caller looks at the session. The
// callers return at once when the session is gone, and the loop over the list still moves on and
// the counts still go down.
ClassEntry take_entry(cmd_trkng_blk_t *ctb) {
  qdef_list_t *q = entries_of(ctb);
  const qdef_entry_t e = q->entries[q->next++];
  drop_outstanding(ctb);
  rsrc_class_ctrl *cc = e.class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[e.class_id] : nullptr;
  // The id was put in the list earlier, so a class that is no longer loaded is treated as an
  // internal error and not as an answer to the client.
  KVQD_ASSERT(cc, e.class_id, ctb->index);
  // q->next has already moved past this entry, so a list of three gives remaining 2, 1 and 0.
  return {e, cc, q->count - q->next};
}

// A definition record of `len` bytes for the entry; 2610-414 when descriptions were wanted but
// are not here. `last` is its last record for the entry; only the list's last entry ends the
// command, and only when nothing else is awaited.
uint8_t *definition_record(cmd_trkng_blk_t *ctb, const ClassEntry &ce, uint32_t len, uint32_t more, bool last) {
  // The caller fills in the returned record from byte 56 on, plus the data area words at 20 and 24
  // when it has data. `len` must already cover the fixed part, data and strings, since the record
  // is not enlarged later.
  const char *name = ce.cc->rc.u_rc_name ? ce.cc->rc.u_rc_name : "";
  cmd_err_desc_t *ced = ce.e.desc == 2 ? vqp_make_ced(ctb->locale, kMsg414, "s", name) : nullptr;
  const ctb_target_t &t = ctb->targets[0];
  // take_entry has already dropped this entry from `outstanding`, so a nonzero count or reference
  // here means that other answers are still to come and this record must not end the command.
  const bool final = last && !ce.remaining && !ctb->refs && !ctb->outstanding;
  uint8_t *trailer = nullptr;
  // The count passed on is the entries after this one plus `more`, which includes the present
  // record. An entry with two records and one entry behind it gives 3, then 2.
  xcb_slot_t *slot = vqprsp_d_common(ctb->session, ce.cc->rc.rc_class_id, t.cmd_code, t.reply_id, ce.remaining + more,
                                     round8(len), ced ? kErrNoDescriptions : 0, nullptr, ced, !final, 0, &trailer);
  std::free(ced);
  auto *r = static_cast<uint8_t *>(slot->buf);
  // A trailer is filled in only when the call handed one back. It carries the index and sequence
  // number of the command at its origin.
  if (trailer) {
    put32(trailer, ctb->origin_index);
    put32(trailer + 4, ctb->origin_seq);
  }
  if (final) put32(r + 12, RSP_F_FINAL);
  return r;
}

// Built-in class actions sit at the class's built-in index and the one after it. Other actions
// are reported by their identifier, which need not be their place in the list.
constexpr uint32_t kBuiltinAction1 = 0x7FFFFFFE, kBuiltinAction2 = 0x7FFFFFFD;
uint32_t reported_action_id(const rsrc_class_ctrl *cc, bool class_actions, uint32_t index) {
  // The built-in pair is recognised by position, right after the actions from the class's file.
  // With 3 file actions and 5 in total, index 3 is reported as 0x7FFFFFFE and index 4 as
  // 0x7FFFFFFD.
  if (class_actions && cc->rc.rc_num_actionsC >= cc->num_file_actionsC + 2u) {
    if (index == cc->num_file_actionsC) return kBuiltinAction1;
    if (index == cc->num_file_actionsC + 1u) return kBuiltinAction2;
  }
  const rsrc_action_t *a = class_actions ? cc->rc.u_rc_actionsC : cc->rc.u_rc_actions;
  // Without an action list the index itself is reported, as there is no identifier to read.
  return a ? a[index].ac_action_id : index;
}
// Turns an id from a query into the action and its index, the reverse of reported_action_id.
// `*index` is written only on success, so callers must look at the returned pointer first.
const rsrc_action_t *find_action(const rsrc_class_ctrl *cc, bool class_actions, uint32_t id, uint32_t *index) {
  const rsrc_action_t *a = class_actions ? cc->rc.u_rc_actionsC : cc->rc.u_rc_actions;
  const uint32_t n = class_actions ? cc->rc.rc_num_actionsC : cc->rc.rc_num_actions;
  if (!a) return nullptr;
  if (class_actions && (id == kBuiltinAction1 || id == kBuiltinAction2)) {
    // The comparison adds 0 or 1: with 3 file actions, 0x7FFFFFFE leads to index 3 and 0x7FFFFFFD
    // to index 4. The range test after it covers a class that lacks the built-in pair.
    const uint32_t at = cc->num_file_actionsC + (id == kBuiltinAction2);
    if (at >= n) return nullptr;
    *index = at;
    return &a[at];
  }
  // As the permission check: the place first, then the identifier.
  if (id < n && a[id].ac_action_id == id) {
    *index = id;
    return &a[id];
  }
  // Reached when the identifier is not the place in the list. The first action with that
  // identifier is taken.
  for (uint32_t i = 0; i < n; ++i)
    if (a[i].ac_action_id == id) {
      *index = i;
      return &a[i];
    }
  return nullptr;
}

// The ids of a formatted definition query (count at 28, ids from 32) and its word at `at`.
std::vector<uint32_t> qdef_ids(const cmd_trkng_blk_t *ctb, uint32_t at, uint32_t *selector) {
  // Returns the ids that can be read and stops at the message's end, so a count larger than the
  // message holds does not produce made-up ids. Without a formatted query the list is empty and
  // the selector 0.
  std::vector<uint32_t> ids;
  const xmit_cb_t *x = ctb->cmd_buf;
  *selector = 0;
  if (!x || !x->slots_used || !x->slots[0].buf) return ids;
  vn::Reader r(x->slots[0].buf, x->slots[0].length, vn::host_order());
  uint32_t n = 0;
  r.peek_at(at, *selector);
  if (!r.peek_at(28, n)) return ids;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id;
    if (!r.peek_at(32 + 4 * i, id)) break;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

namespace {
// Works in two passes, as the other definition queries do. All strings are added first, which
// fixes their offsets and the record's length; then the record is allocated and filled in. Adding
// a string after definition_record would go past the room reserved.
void query_qdef_rsrc_class_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  rsrc_class_ctrl *cc = ce.cc;
  const rsrc_class_t &rc = cc->rc;
  Texts tx(ctb, cc, ce.e.desc);

  // A manager is listed only if its map entry is for this class and the manager is loaded. The
  // filtered list is kept because the same entries, in the same order, are needed again when the
  // record is filled in.
  std::vector<const rcc_map_entry *> rms;
  for (const rcc_map_entry &m : cc->maps)
    if (m.class_id == rc.rc_class_id && m.rm_id < num_rsrc_mgr_ctrl_ptrs && rsrc_mgr_ctrl_ptrs[m.rm_id]) rms.push_back(&m);
  // The fixed part is 116 bytes and 12 for each manager: with two managers the strings start at
  // 140.
  const uint32_t fixed = 116 + 12 * static_cast<uint32_t>(rms.size());
  Strings s(fixed);
  const char *name = rc.u_rc_name ? rc.u_rc_name : "";
  uint32_t name_off = s.add(name);
  // Without a catalogue text the display name falls back to the class's name, while the
  // description falls back to a fixed sentence.
  uint32_t disp_off = s.add(tx.text(rc.rc_disp_msgid, name));
  uint32_t dscr_off = s.add(tx.text(rc.rc_dscr_msgid, kNoDescription));
  uint32_t loc_off = s.add(locator_name(cc));
  // Runs parallel to `rms`: rm_offs[i] is the offset of the name of the manager behind rms[i].
  std::vector<uint32_t> rm_offs;
  for (const rcc_map_entry *m : rms) rm_offs.push_back(s.add(rsrc_mgr_ctrl_ptrs[m->rm_id]->rm.rm_name));

  uint8_t *r = definition_record(ctb, ce, s.end(), 1, true);
  put32(r + 56, rc.rc_props);
  put32(r + 60, name_off);
  put32(r + 64, rc.rc_class_id);
  put32(r + 68, disp_off);
  put32(r + 72, dscr_off);
  put32(r + 76, loc_off);
  // The order of this array is the order of the seven words from 80 to 104. Reordering it changes
  // the record the client reads.
  const uint32_t counts[7] = {rc.rc_num_pattrsC, rc.rc_num_dattrsC, rc.rc_num_pattrs, rc.rc_num_dattrs,
                              rc.rc_num_actions, rc.rc_num_actionsC, rc.rc_num_errors};
  for (int i = 0; i < 7; ++i) put32(r + 80 + 4 * i, counts[i]);
  put32(r + 108, 0);
  put32(r + 112, static_cast<uint32_t>(rms.size()));
  for (size_t i = 0; i < rms.size(); ++i) {
    // Entry i holds the name offset, first key and last key, so entry 1 is at 128, 132 and 136.
    put32(r + 116 + 12 * i, rm_offs[i]);
    put32(r + 120 + 12 * i, rms[i]->first_key);
    put32(r + 124 + 12 * i, rms[i]->last_key);
  }
  s.write(r, fixed);
}
}  // namespace

void query_qdef_rsrc_class(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_rsrc_class_one(ctb);
}

namespace {
// One record answers the whole list entry and holds all the actions found, unlike the attribute
// and structured data queries, which make one record per id.
void query_qdef_action_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  rsrc_class_ctrl *cc = ce.cc;
  Texts tx(ctb, cc, ce.e.desc);
  uint32_t selector = 0;
  const std::vector<uint32_t> ids = qdef_ids(ctb, 16, &selector);
  // The word at 16 of the query chooses the list: nonzero means the class's own actions, 0 the
  // actions of its resources.
  const bool class_actions = selector != 0;
  std::vector<std::pair<const rsrc_action_t *, uint32_t>> acts;  // action, its index
  for (uint32_t id : ids) {
    uint32_t index = 0;
    // Ids that match no action are left out, so the count in the record can be lower than the
    // number asked for, even 0.
    if (const rsrc_action_t *a = find_action(cc, class_actions, id, &index)) acts.push_back({a, index});
  }
  const auto n = static_cast<uint32_t>(acts.size());
  // Varieties are counted before anything is laid out, because they sit between the action entries
  // and the strings and so move the strings' start.
  uint32_t varieties = 0;
  for (auto &[a, index] : acts)
    if (a->u_ac_variety_list && a->u_ac_variety_list->vl_entries) varieties += a->u_ac_variety_list->vl_count;
  // Action entries take 40 bytes each from 64, and an empty list still reserves 48 bytes. Two
  // actions with three varieties between them put the varieties at 144 and the strings at 144 + 24
  // = 168.
  const uint32_t entries_at = 64, variety_at = entries_at + (n ? 40 * n : 48);
  Strings s(variety_at + 8 * varieties);
  struct Offs {
    uint32_t name, disp, dscr, confirm;
  };
  std::vector<Offs> offs;
  for (auto &[a, index] : acts) {
    const char *name = a->u_ac_name ? a->u_ac_name : "";
    // A braced list is evaluated from left to right, so the strings land in the order name,
    // display name, description, confirmation. The confirmation is kNone when the action has no
    // such message.
    Offs o{s.add(name), s.add(tx.text(a->ac_disp_msgid, kNoDescription)), s.add(tx.text(a->ac_dscr_msgid, kNoDescription)),
           a->ac_confirm_msgid ? s.add(tx.text(a->ac_confirm_msgid, kNoDescription)) : kNone};
    offs.push_back(o);
  }
  uint8_t *r = definition_record(ctb, ce, s.end(), 1, true);
  put32(r + 56, cc->rc.rc_class_id);
  put32(r + 60, n);
  // Runs through the variety area across all actions. Each action records the present value as its
  // start, before the loop below moves it on by 8 per variety.
  uint32_t v = variety_at;
  for (uint32_t i = 0; i < n; ++i) {
    const rsrc_action_t *a = acts[i].first;
    uint8_t *e = r + entries_at + 40 * i;
    const variety_list_t *vl = a->u_ac_variety_list;
    const uint32_t vn = vl && vl->vl_entries ? vl->vl_count : 0;
    // The ten words follow the entry's layout. An action without varieties gets kNone as their
    // offset and not a position that belongs to the next action.
    const uint32_t words[10] = {a->ac_props, offs[i].name, offs[i].disp, offs[i].dscr, offs[i].confirm,
                                reported_action_id(cc, class_actions, acts[i].second), vn ? v : kNone, vn,
                                a->ac_timeout, a->ac_perms};
    for (int k = 0; k < 10; ++k) put32(e + 4 * k, words[k]);
    for (uint32_t k = 0; k < vn; ++k, v += 8) {
      put32(r + v, vl->vl_entries[k].vl_low_val);
      put32(r + v + 4, vl->vl_entries[k].vl_high_val);
    }
  }
  s.write(r, variety_at + 8 * varieties);
}
}  // namespace

void query_qdef_action(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_action_one(ctb);
}

namespace {

template <class A>
const A *find_attr(const A *attrs, uint32_t n, int32_t id) {
  // A null list counts as empty, whatever the count says.
  for (uint32_t i = 0; attrs && i < n; ++i)
    if (attrs[i].ra_attr_id == id) return &attrs[i];
  return nullptr;
}
const rsrc_pattr_t *find_pattr(const rsrc_class_ctrl *cc, bool class_level, int32_t id) {
  // These two attributes come from the class control's own fields and are tested before the lists
  // are searched. The first exists only for resources, while ActivePeerDomain is found at both
  // levels.
  if (id == 0x7FFFFFFF && !class_level) return &cc->node_name_list;
  if (id == INST_ATTR_ACTIVE_PD) return &cc->active_peer_domain;
  return class_level ? find_attr(cc->rc.u_rc_pattrsC, cc->rc.rc_num_pattrsC, id)
                     : find_attr(cc->rc.u_rc_pattrs, cc->rc.rc_num_pattrs, id);
}

// The structured data of a use (see query_qdef_sd) and id, with the name of its attribute or
// action; false when the id names nothing of the class.
bool sd_of_use(const rsrc_class_ctrl *cc, uint32_t use, uint32_t id, const sd_def_t **sd, const char **name,
               uint32_t *reported) {
  // The even and odd uses of a pair differ in level or direction: 0 and 2 are class level, 1 and 3
  // resource level; 4 and 6 are action inputs, 5 and 7 responses. Uses 9 to 13 ignore the id.
  // query_qdef_vv_one numbers its uses differently from 4 on, so the two switches cannot share
  // constants.
  const rsrc_class_t &rc = cc->rc;
  *sd = nullptr;
  *name = nullptr;
  *reported = id;
  switch (use) {
    case 0:
    case 1:
      if (const rsrc_pattr_t *p = find_pattr(cc, use == 0, static_cast<int32_t>(id))) {
        *sd = p->u_ra_sd;
        *name = p->u_ra_name;
        return true;
      }
      return false;
    case 2:
    case 3: {
      const rsrc_dattr_t *d = use == 2 ? find_attr(rc.u_rc_dattrsC, rc.rc_num_dattrsC, static_cast<int32_t>(id))
                                       : find_attr(rc.u_rc_dattrs, rc.rc_num_dattrs, static_cast<int32_t>(id));
      if (!d) return false;
      *sd = d->u_ra_sd;
      *name = d->u_ra_name;
      return true;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      // Uses 6 and 7 look among the class's actions, 4 and 5 among those of its resources.
      const bool class_actions = use >= 6;
      uint32_t index = 0;
      const rsrc_action_t *a = find_action(cc, class_actions, id, &index);
      if (!a) return false;
      *sd = (use == 4 || use == 6) ? a->u_ac_sd_input : a->u_ac_sd_resp;
      *name = a->u_ac_name;
      *reported = reported_action_id(cc, class_actions, index);
      return true;
    }
    case 8: return true;  // error inputs are not kept in memory: no fields
    case 9: *sd = rc.u_rc_def_input; return true;
    case 10: *sd = rc.u_rc_undef_input; return true;
    case 11: *sd = rc.u_rc_online_input; return true;
    case 12: *sd = rc.u_rc_offline_input; return true;
    case 13: *sd = rc.u_rc_reset_input; return true;
    default: return false;
  }
}

}  // namespace

namespace {
void query_qdef_sd_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  Texts tx(ctb, ce.cc, ce.e.desc);
  uint32_t use = 0;
  std::vector<uint32_t> ids = qdef_ids(ctb, 24, &use);
  // The inputs of a class (use 8 and up) have no ids of their own. One id 0 makes the loop run
  // once, so the entry still gets a record and the command can end.
  if (ids.empty()) ids.push_back(0);
  struct Rec {
    const sd_def_t *sd;
    const char *name;
    uint32_t id;
  };
  std::vector<Rec> recs;
  // An id the class does not know (it changed since the command was checked) gets a record
  // without a name or fields, so that the command still ends.
  for (uint32_t id : ids) {
    Rec r{};
    // The failed lookup is recorded with the id that was asked for, so the client can match the
    // empty record to its request.
    if (!sd_of_use(ce.cc, use, id, &r.sd, &r.name, &r.id)) r = {nullptr, nullptr, id};
    recs.push_back(r);
  }
  for (size_t k = 0; k < recs.size(); ++k) {
    const Rec &rec = recs[k];
    const uint32_t fields = rec.sd && rec.sd->sd_fields ? rec.sd->sd_count : 0;
    // Each field takes 20 bytes after the 76 fixed ones: three fields put the strings at 136.
    const uint32_t fixed = 76 + 20 * fields;
    Strings s(fixed);
    // From use 8 on there is no attribute or action whose name could be given. For the others a
    // null name also ends up as kNone.
    const uint32_t name_off = use >= 8 ? kNone : s.add(rec.name);
    // Three offsets per field, in the order name, display name, description, so field i uses
    // elements 3i to 3i + 2.
    std::vector<uint32_t> offs;
    for (uint32_t i = 0; i < fields; ++i) {
      const sd_field &f = rec.sd->sd_fields[i];
      offs.push_back(s.add(f.u_sd_field_name ? f.u_sd_field_name : ""));
      offs.push_back(s.add(tx.text(f.sd_disp_msgid, kNoDescription)));
      offs.push_back(s.add(tx.text(f.sd_dscr_msgid, kNoDescription)));
    }
    // Counts the present record too: three ids give 3, 2 and 1. `last` is set only for the final
    // one, which alone may end the command.
    const auto more = static_cast<uint32_t>(recs.size() - k);
    uint8_t *r = definition_record(ctb, ce, s.end(), more, k + 1 == recs.size());
    put32(r + 56, rec.id);
    put32(r + 60, name_off);
    put32(r + 64, use);
    put32(r + 72, fields);
    for (uint32_t i = 0; i < fields; ++i) {
      uint8_t *e = r + 76 + 20 * i;
      put32(e, offs[3 * i]);
      put32(e + 4, offs[3 * i + 1]);
      put32(e + 8, offs[3 * i + 2]);
      put32(e + 12, static_cast<uint32_t>(rec.sd->sd_fields[i].sd_field_type));
      // The field's place in the structure, which is also how valid values refer to their field
      // (ValidValue::field).
      put32(e + 16, i);
    }
    s.write(r, fixed);
  }
}
}  // namespace

void query_qdef_sd(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_sd_one(ctb);
}

// ---- attribute definitions and valid values ---------------------------------------------------

namespace {

// A definition value in the client's form: its cell, and for a value held by reference its
// block, meant for the data area at `at` (counted from the area's start).
struct ClientValue {
  std::vector<uint8_t> block;
  uint8_t cell[8];
};
// The size is asked for first, then the block is built into a buffer of exactly that size. `at`
// must be where the caller will really copy the block, since it goes into the cell. A value that
// cannot be converted stops at the asserts.
ClientValue client_value(uint32_t type, const vn_value_t &v, uint32_t at) {
  ClientValue cv{};
  uint32_t n = 0;
  const int sized = vn_pmsg_size_conv_protocol_value_1(type, &v, &n);
  KVQD_ASSERT(sized == 0, type, at);
  cv.block.resize(n);
  const int built = vn_pmsg_build_conv_protocol_value_1(type, &v, cv.block.data(), n, at, cv.cell);
  KVQD_ASSERT(built == 0, type, n);
  return cv;
}

// A text of the daemon's own catalogue in the block's locale (daemon-supplied attributes).
const char *daemon_text(const cmd_trkng_blk_t *ctb, const Texts &tx, uint16_t num) {
  if (!tx.wanted()) return nullptr;
  // The built-in message table supplies the default, so a text is still found when the catalogue
  // cannot be opened. A number outside the table gets the fixed sentence.
  const char *dflt = num < KVQD_MSG_COUNT && cu_mesgtbl_kvqd_set[num] ? cu_mesgtbl_kvqd_set[num] : kNoDescription;
  nl_catd d = cat_open_loc_cat(ctb->locale && *ctb->locale ? ctb->locale : "C", KVQD_CATALOG);
  return d == (nl_catd)-1 ? dflt : cu_catgets_1(d, KVQD_MSG_SET, num, dflt);
}

// The attribute kind at 20 of a formatted attribute-definition query.
char qdef_kind(const cmd_trkng_blk_t *ctb) {
  const xmit_cb_t *x = ctb->cmd_buf;
  // Stays 0 when there is no formatted query. The callers compare with 'P' or 'D', so anything
  // else means the attributes of resources.
  uint8_t kind = 0;
  if (x && x->slots_used && x->slots[0].buf)
    vn::Reader(x->slots[0].buf, x->slots[0].length, vn::host_order()).peek_at(20, kind);
  return static_cast<char>(kind);
}

// Variety entries (8 bytes each) at `at`; returns their count.
uint32_t put_varieties(uint8_t *r, uint32_t at, const variety_list_t *vl) {
  // Must count as variety_count does: callers reserve the room with that function and this one
  // fills it.
  const uint32_t n = vl && vl->vl_entries ? vl->vl_count : 0;
  for (uint32_t k = 0; k < n; ++k) {
    put32(r + at + 8 * k, vl->vl_entries[k].vl_low_val);
    put32(r + at + 8 * k + 4, vl->vl_entries[k].vl_high_val);
  }
  return n;
}
uint32_t variety_count(const variety_list_t *vl) { return vl && vl->vl_entries ? vl->vl_count : 0; }

// Ids of an attribute query; an empty list (or an id the class no longer knows) still gets a
// record without content, so that the command ends.
std::vector<uint32_t> attr_ids(const cmd_trkng_blk_t *ctb, uint32_t at, uint32_t *word) {
  std::vector<uint32_t> ids = qdef_ids(ctb, at, word);
  if (ids.empty()) ids.push_back(0);
  return ids;
}

// One record per id. Each holds the fixed part, the default value's block rounded up to 8, the
// varieties, and then the strings.
void query_qdef_pattr_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  rsrc_class_ctrl *cc = ce.cc;
  Texts tx(ctb, cc, ce.e.desc);
  uint32_t unused = 0;
  const std::vector<uint32_t> ids = attr_ids(ctb, 16, &unused);
  const bool class_level = qdef_kind(ctb) == 'P';
  constexpr uint32_t data_at = 104;
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto id = static_cast<int32_t>(ids[k]);
    const rsrc_pattr_t *p = find_pattr(cc, class_level, id);
    ClientValue dv{};
    // The default is the record's one data block, so it is built for offset 0 of the data area.
    // Without an attribute the cell stays zero and the block empty.
    if (p) dv = client_value(p->ra_data_type, p->ra_dflt_value, 0);
    const auto data_len = static_cast<uint32_t>(dv.block.size());
    // The varieties start on a multiple of 8: a block of 13 bytes puts them at 104 + 16 = 120.
    const uint32_t variety_at = data_at + round8(data_len);
    const uint32_t nv = p ? variety_count(p->u_ra_variety_list) : 0;
    Strings s(variety_at + 8 * nv);
    uint32_t name_off = kNone, disp_off = kNone, group_off = kNone, dscr_off = kNone;
    if (p) {
      // The daemon's own attributes (and the NodeIDs it pairs with NodeNameList) take the
      // daemon's texts; their group names are the class's, except ActivePeerDomain's.
      const bool daemon = id == 0x7FFFFFFF || id == INST_ATTR_ACTIVE_PD || (!class_level && id == cc->node_ids_attr_id);
      const char *name = p->u_ra_name ? p->u_ra_name : "";
      name_off = s.add(name);
      disp_off = s.add(daemon ? daemon_text(ctb, tx, p->ra_disp_msgid) : tx.text(p->ra_disp_msgid, name));
      group_off = s.add(id == INST_ATTR_ACTIVE_PD ? daemon_text(ctb, tx, p->ra_group_msgid)
                                                  : tx.text(p->ra_group_msgid, kNoDescription));
      dscr_off = s.add(daemon ? daemon_text(ctb, tx, p->ra_dscr_msgid) : tx.text(p->ra_dscr_msgid, kNoDescription));
    }
    uint8_t *r = definition_record(ctb, ce, s.end(), static_cast<uint32_t>(ids.size() - k), k + 1 == ids.size());
    put32(r + 56, p ? p->ra_props : 0);
    put32(r + 60, name_off);
    put32(r + 64, disp_off);
    put32(r + 68, group_off);
    put32(r + 72, dscr_off);
    put32(r + 76, static_cast<uint32_t>(id));
    put32(r + 80, p ? p->ra_group_id : 0);
    put32(r + 84, p ? static_cast<uint32_t>(p->ra_data_type) : 0);
    // kNone keeps a list without varieties from pointing at the strings, which would then start at
    // the same place.
    put32(r + 88, nv ? variety_at : kNone);
    put32(r + 92, nv);
    std::memcpy(r + 96, dv.cell, 8);
    // The header's data area words are set only when there is a block; a plain number lives wholly
    // in the cell at 96. The length given is the real one, without the padding.
    if (data_len) {
      std::memcpy(r + data_at, dv.block.data(), data_len);
      put32(r + 20, data_at);
      put32(r + 24, data_len);
    }
    if (p) put_varieties(r, variety_at, p->u_ra_variety_list);
    s.write(r, variety_at + 8 * nv);
  }
}

// Unlike find_pattr, this has no attributes added by the daemon: what the class's lists do not
// hold is not found.
const rsrc_dattr_t *find_dattr(const rsrc_class_ctrl *cc, bool class_level, int32_t id) {
  return class_level ? find_attr(cc->rc.u_rc_dattrsC, cc->rc.rc_num_dattrsC, id)
                     : find_attr(cc->rc.u_rc_dattrs, cc->rc.rc_num_dattrs, id);
}

void query_qdef_dattr_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  rsrc_class_ctrl *cc = ce.cc;
  Texts tx(ctb, cc, ce.e.desc);
  uint32_t unused = 0;
  const std::vector<uint32_t> ids = attr_ids(ctb, 16, &unused);
  const bool class_level = qdef_kind(ctb) == 'D';
  constexpr uint32_t data_at = 152;
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto id = static_cast<int32_t>(ids[k]);
    const rsrc_dattr_t *d = find_dattr(cc, class_level, id);
    // Decides how the limits are reported: numbers carry a minimum and maximum, values held by
    // reference have none.
    const bool by_ref = d && cu_dtc_is_ptr(d->ra_data_type);
    ClientValue init{}, min{}, max{};
    if (d) {
      init = client_value(d->ra_data_type, d->ra_init_value, 0);
      // Limits are numbers only.
      if (!by_ref) {
        min = client_value(d->ra_data_type, d->ra_min_value, 0);
        max = client_value(d->ra_data_type, d->ra_max_value, 0);
      }
    }
    const auto data_len = static_cast<uint32_t>(init.block.size());
    const uint32_t variety_at = data_at + round8(data_len);
    const uint32_t nv = d ? variety_count(d->u_ra_variety_list) : 0;
    Strings s(variety_at + 8 * nv);
    // The first four offsets go to words 60 to 72 and the last four to 128 to 140. All start as
    // kNone, which is what an unknown id reports.
    uint32_t offs[8] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    if (d) {
      const char *name = d->u_ra_name ? d->u_ra_name : "";
      offs[0] = s.add(name);
      offs[1] = s.add(tx.text(d->ra_disp_msgid, name));
      offs[2] = s.add(tx.text(d->ra_group_msgid, kNoDescription));
      offs[3] = s.add(tx.text(d->ra_dscr_msgid, kNoDescription));
      // The expressions come from the definition itself and are sent even when descriptions were
      // not asked for. A class without one has a null here, which becomes kNone.
      offs[4] = s.add(d->u_ra_express);
      offs[5] = s.add(tx.text(d->ra_expr_desc, kNoDescription));
      offs[6] = s.add(d->u_ra_rearm_expr);
      // A missing rearm description is reported as kNone, while a missing description of the main
      // expression gets the default sentence.
      offs[7] = d->ra_rearm_desc ? s.add(tx.text(d->ra_rearm_desc, kNoDescription)) : kNone;
    }
    uint8_t *r = definition_record(ctb, ce, s.end(), static_cast<uint32_t>(ids.size() - k), k + 1 == ids.size());
    put32(r + 56, d ? d->ra_props : 0);
    for (int i = 0; i < 4; ++i) put32(r + 60 + 4 * i, offs[i]);
    put32(r + 76, static_cast<uint32_t>(id));
    put32(r + 80, d ? d->ra_group_id : 0);
    put32(r + 84, d ? static_cast<uint32_t>(d->ra_data_type) : 0);
    put32(r + 88, d ? d->ra_var_type : 0);
    put32(r + 92, nv ? variety_at : kNone);
    put32(r + 96, nv);
    put32(r + 100, 0);
    std::memcpy(r + 104, init.cell, 8);
    // kNone in the offset word marks the limits as absent; a 0 there would read as the start of
    // the data area.
    if (by_ref) {
      put32(r + 112, kNone);
      put32(r + 120, kNone);
    } else {
      std::memcpy(r + 112, min.cell, 8);
      std::memcpy(r + 120, max.cell, 8);
    }
    // Shifts the second half of the array into place: offs[4] goes to 128 and offs[7] to 140.
    for (int i = 4; i < 8; ++i) put32(r + 128 + 4 * (i - 4), offs[i]);
    put32(r + 144, kNone);
    put32(r + 148, 0);
    if (data_len) {
      std::memcpy(r + data_at, init.block.data(), data_len);
      put32(r + 20, data_at);
      put32(r + 24, data_len);
    }
    if (d) put_varieties(r, variety_at, d->u_ra_variety_list);
    s.write(r, variety_at + 8 * nv);
  }
}

}  // namespace

void query_qdef_pattr(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_pattr_one(ctb);
}
void query_qdef_dattr(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_dattr_one(ctb);
}

namespace {

// One valid value of a record: the value, the structured-data field it belongs to (0 for a
// plain attribute) and the type it is reported with.
struct ValidValue {
  // Points into the class's loaded definition and is not owned, so the list must be used up before
  // the definition can change.
  const vv_entry *vv;
  uint32_t field;
  uint32_t type;
};

// The valid values of every field of `sd` that has a valid-value list.
void add_sd_valid_values(const sd_def_t *sd, std::vector<ValidValue> &out) {
  for (uint32_t i = 0; sd && sd->sd_fields && i < sd->sd_count; ++i) {
    const sd_field &f = sd->sd_fields[i];
    const valid_values_t *vv = f.u_sd_valid_vals;
    // Only a valid type of 1 means a list of values here. Fields without one add nothing, so the
    // field numbers in the result can have gaps.
    if (f.sd_valid_type != 1 || !vv || !vv->vv_entries) continue;
    for (uint32_t k = 0; k < vv->vv_count; ++k)
      out.push_back({&vv->vv_entries[k], i, static_cast<uint32_t>(f.sd_field_type)});
  }
}

// One valid-values record: values held by reference (arrays by their element type) go to the
// data area as client blocks, with their high value 0; with no value one zeroed entry stays.
void queue_vv_rsp(cmd_trkng_blk_t *ctb, const ClassEntry &ce, const Texts &tx, uint32_t id, uint32_t use,
                  uint32_t type, const std::vector<ValidValue> &values, uint32_t more, bool last) {
  const auto n = static_cast<uint32_t>(values.size());
  // At least one 32-byte entry is reserved. With no values the data and strings start at 112, with
  // three values at 176.
  const uint32_t entries_at = 80, data_at = entries_at + 32 * (n ? n : 1);
  struct Cells {
    ClientValue low, high;
  };
  std::vector<Cells> cells;
  // Serves as both the next block's offset and the running total. Two low values with blocks of 5
  // and 9 bytes are built for offsets 0 and 8, and the total becomes 24.
  uint32_t data_len = 0;
  for (const ValidValue &v : values) {
    const auto t = static_cast<int32_t>(v.type);
    // A valid value of an array attribute is a single element, so it is converted by the element
    // type. The entry still reports the attribute's own type.
    const uint32_t vt = cu_dtc_is_array(t) ? static_cast<uint32_t>(cu_dtc_base_type(t)) : v.type;
    Cells c{client_value(vt, v.vv->vv_low_val, data_len), {}};
    // A range needs a high end only for numbers. For the rest the cell keeps its zeros from the
    // initialiser.
    if (!cu_dtc_is_ptr(static_cast<int32_t>(vt))) c.high = client_value(vt, v.vv->vv_high_val, 0);
    data_len += round8(static_cast<uint32_t>(c.low.block.size()));
    cells.push_back(std::move(c));
  }
  Strings s(data_at + data_len);
  std::vector<uint32_t> desc_offs;
  for (const ValidValue &v : values) desc_offs.push_back(s.add(tx.text(v.vv->vv_disp_msgid, kNoDescription)));
  uint8_t *r = definition_record(ctb, ce, s.end(), more, last);
  put32(r + 56, id);
  put32(r + 60, use);
  put32(r + 64, type);
  put32(r + 68, kNone);
  put32(r + 72, 0);
  put32(r + 76, n);
  // The reserved entry of an empty list needs its description offset marked absent, since a 0
  // would look like an offset.
  if (!n) put32(r + entries_at + 16, kNone);
  // Follows the same steps as the first loop. Both must round each block in the same way, or the
  // offsets already written into the cells would point at the wrong bytes.
  uint32_t d = data_at;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *e = r + entries_at + 32 * i;
    std::memcpy(e, cells[i].low.cell, 8);
    std::memcpy(e + 8, cells[i].high.cell, 8);  // zeros for a value held by reference
    put32(e + 16, desc_offs[i]);
    put32(e + 20, values[i].field);
    put32(e + 24, values[i].type);
    put32(e + 28, 0);
    const std::vector<uint8_t> &b = cells[i].low.block;
    if (!b.empty()) std::memcpy(r + d, b.data(), b.size());
    // Moves on even when there is no block: that adds 0, so numbers and blocks can be mixed.
    d += round8(static_cast<uint32_t>(b.size()));
  }
  if (data_len) {
    put32(r + 20, data_at);
    put32(r + 24, data_len);
  }
  s.write(r, data_at + data_len);
}

// The record of a structured-data input: the valid values of its fields.
void queue_vv_sd_rsp(cmd_trkng_blk_t *ctb, const ClassEntry &ce, const Texts &tx, uint32_t id, uint32_t use,
                     const sd_def_t *sd, uint32_t more, bool last) {
  std::vector<ValidValue> values;
  add_sd_valid_values(sd, values);
  // The record's type is that of structured data, while each entry reports the type of its field.
  queue_vv_rsp(ctb, ce, tx, id, use, VN_SD_PTR, values, more, last);
}

// An attribute's valid values: those of its fields for structured data, else its own.
void queue_vv_attr_rsp(cmd_trkng_blk_t *ctb, const ClassEntry &ce, const Texts &tx, uint32_t id, uint32_t use,
                       uint32_t type, const valid_values_t *own, const sd_def_t *sd, uint32_t more, bool last) {
  std::vector<ValidValue> values;
  // Structured data, single or in an array, has its valid values on the fields. The attribute's
  // own list is then not looked at.
  if (type == VN_SD_PTR || type == VN_SD_PTR_ARRAY) {
    add_sd_valid_values(sd, values);
  } else if (own && own->vv_entries) {
    for (uint32_t k = 0; k < own->vv_count; ++k) values.push_back({&own->vv_entries[k], 0, type});
  }
  queue_vv_rsp(ctb, ce, tx, id, use, type, values, more, last);
}

void query_qdef_vv_one(cmd_trkng_blk_t *ctb) {
  const ClassEntry ce = take_entry(ctb);
  if (!ctb->session) return;
  rsrc_class_ctrl *cc = ce.cc;
  const rsrc_class_t &rc = cc->rc;
  Texts tx(ctb, cc, ce.e.desc);
  uint32_t use = 0;
  // The word at 24 is the use and the ids come from the list at 32. An empty list becomes one id
  // 0, so the uses that ignore ids still make a record.
  const std::vector<uint32_t> ids = attr_ids(ctb, 24, &use);
  for (size_t k = 0; k < ids.size(); ++k) {
    const uint32_t id = ids[k];
    const auto more = static_cast<uint32_t>(ids.size() - k);
    const bool last = k + 1 == ids.size();
    // A case that queues its record ends with `continue`; one that finds nothing ends with `break`
    // and falls to the empty record below. This way each id gets exactly one record, which the
    // `more` count and `last` rely on.
    switch (use) {
      case 0:
      case 1: {
        const rsrc_pattr_t *p = find_pattr(cc, use == 0, static_cast<int32_t>(id));
        if (p) {
          queue_vv_attr_rsp(ctb, ce, tx, id, use, p->ra_data_type, p->u_ra_valid_vals, p->u_ra_sd, more, last);
          continue;
        }
        break;
      }
      case 2:
      case 3: {
        const rsrc_dattr_t *d = find_dattr(cc, use == 2, static_cast<int32_t>(id));
        if (d) {
          queue_vv_attr_rsp(ctb, ce, tx, id, use, d->ra_data_type, d->u_ra_valid_vals, d->u_ra_sd, more, last);
          continue;
        }
        break;
      }
      case 4:
      case 5: {
        uint32_t index = 0;
        // Here 4 and 5 are the inputs of resource and class actions. Responses have no use number
        // in this query, unlike in sd_of_use.
        if (const rsrc_action_t *a = find_action(cc, use == 5, id, &index)) {
          queue_vv_sd_rsp(ctb, ce, tx, reported_action_id(cc, use == 5, index), use, a->u_ac_sd_input, more, last);
          continue;
        }
        break;
      }
      case 6: break;  // error inputs are not kept in memory: no values
      case 7: queue_vv_sd_rsp(ctb, ce, tx, id, use, rc.u_rc_def_input, more, last); continue;
      case 8: queue_vv_sd_rsp(ctb, ce, tx, id, use, rc.u_rc_undef_input, more, last); continue;
      case 9: queue_vv_sd_rsp(ctb, ce, tx, id, use, rc.u_rc_online_input, more, last); continue;
      case 10: queue_vv_sd_rsp(ctb, ce, tx, id, use, rc.u_rc_offline_input, more, last); continue;
      case 11: queue_vv_sd_rsp(ctb, ce, tx, id, use, rc.u_rc_reset_input, more, last); continue;
      default: break;
    }
    // Nothing of the class by that id (or an error input): a record without values.
    queue_vv_rsp(ctb, ce, tx, id, use, use == 6 ? VN_SD_PTR : VN_UNKNOWN, {}, more, last);
  }
}

}  // namespace

void query_qdef_vv(cmd_trkng_blk_t *ctb) {
  while (entries_left(ctb)) query_qdef_vv_one(ctb);
}

// ---- dynamic attributes -----------------------------------------------------------------------

namespace {

// What a genus-2 block asks: the attribute kind and ids of its command, and the slots of
// those ids as the instances' value-present bit map (what a wait on an instance needs).
struct QueryD {
  // Blocks are keyed by address, which can be used again for another command. An entry whose
  // number differs from the block's belongs to an earlier command and is ignored.
  uint32_t seq;
  char kind;
  std::vector<int32_t> ids;
  // Filled in by needed_mask when a wait first needs it, as the slots are known only from an
  // instance.
  std::vector<uint32_t> needed;
};
std::unordered_map<const cmd_trkng_blk_t *, QueryD> queries;
// How many times queries hold each variable. An entry exists only while the count is above 0:
// query_var_insts raises it and unuse lowers it.
std::unordered_map<const var_inst_t *, uint32_t> uses;

QueryD *query_of(const cmd_trkng_blk_t *ctb) {
  auto it = queries.find(ctb);
  return it != queries.end() && it->second.seq == ctb->seq ? &it->second : nullptr;
}

// The block's formatted query: kind at 12, count at 20, ids from 24.
QueryD &load_query(cmd_trkng_blk_t *ctb) {
  if (QueryD *q = query_of(ctb)) return *q;
  QueryD &q = queries[ctb];
  // Overwrites whatever an earlier command left under this address, including its bit map.
  q = QueryD{ctb->seq, 0, {}, {}};
  const xmit_cb_t *x = ctb->cmd_buf;
  KVQD_ASSERT(x && x->slots_used && x->slots[0].buf, ctb->index, 0);
  vn::Reader r(x->slots[0].buf, x->slots[0].length, vn::host_order());
  uint8_t kind = 0;
  uint32_t n = 0;
  // The reading order matters: once the word at 20 has been read, the length is at least 24 and
  // the subtraction cannot wrap. A query of 56 bytes may hold at most 8 ids.
  bool ok = r.peek_at(12, kind) && r.peek_at(20, n) && n <= (x->slots[0].length - 24) / 4;
  KVQD_ASSERT(ok, ctb->index, n);
  q.kind = static_cast<char>(kind);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = 0;
    r.peek_at(24 + 4 * i, id);
    q.ids.push_back(id);
  }
  return q;
}

void forget_query(const cmd_trkng_blk_t *ctb) {
  // While answers are still awaited, the parsed query is kept for them. After this call a
  // reference from load_query may be dangling.
  if (!ctb->outstanding) queries.erase(ctb);
}

void release_block(cmd_trkng_blk_t *ctb) {
  // The map entry goes first, as its key is the block's address and the block may be gone after
  // the release.
  forget_query(ctb);
  if (!ctb->outstanding) cmdu_release(ctb);
}

const std::vector<uint32_t> &needed_mask(QueryD &q, const rsrc_inst_t *ri) {
  // Rebuilt only when the size differs, so the instances of one query share it; this relies on
  // them giving the same slot to an id. Slot 37 sets bit 5 (0x20) of word 1.
  if (q.needed.size() != ri->ri_present_bytes / 4u) {
    q.needed.assign(ri->ri_present_bytes / 4u, 0);
    for (int32_t id : q.ids) {
      uint32_t slot = inst_slot(ri, id);
      q.needed[slot / 32] |= 1u << (slot % 32);
    }
  }
  return q.needed;
}

// The query lets go of a variable; the last query's use stops its monitoring for queries.
void unuse(var_inst_t *v, var_inst_t **stops) {
  auto it = uses.find(v);
  // Returns when the variable has no entry or other queries still hold it. A result of 2 from the
  // stop request below means a command must be sent for it, so the variable is linked into the
  // caller's chain.
  if (it == uses.end() || --it->second) return;
  uses.erase(it);
  if (inst_request_stop_monitor_var(v, 'q') == 2) {
    v->req_next = *stops;
    *stops = v;
  }
}

void stop_chain(uint16_t class_id, uint32_t most, var_inst_t *stops) {
  // The leading 0 asks for a stop; query_var_insts passes 1 for a start. `most` is the number of
  // variables looked at, so the chain may be shorter.
  if (stops) cmdu_start_stop_monitor(0, class_id, most, stops, 0, 0);
}

rhcl_entry_t *entry_of(cmd_trkng_blk_t *ctb, uint32_t entry) {
  auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  // Null means the query is about the class itself. queue_rsp then uses the instance's owner in
  // place of a handle record.
  if (entry == QUERY_CLASS_ENTRY || !l) return nullptr;
  KVQD_ASSERT(entry < l->used, entry, l->used);
  return &l->entries[entry];
}

uint32_t code_word(const cmd_trkng_blk_t *ctb) {
  const xmit_cb_t *x = ctb->cmd_buf;
  // Stays 0 without a formatted command, which matches neither of the query codes it is compared
  // with.
  uint32_t code = 0;
  if (x && x->slots_used && x->slots[0].buf) vn::Reader(x->slots[0].buf, x->slots[0].length, vn::host_order()).peek_at(4, code);
  return code;
}

const char *cluster_text() {
  if (std::strcmp(cluster_name, "IW") == 0 && pd_name_sub) return pd_name_sub;
  return cluster_name;
}

}  // namespace

uint32_t query_uses(const var_inst_t *v) {
  auto it = uses.find(v);
  return it == uses.end() ? 0 : it->second;
}

void query_reset(void) {
  // Only the bookkeeping is dropped; no monitoring is stopped and no block is released here.
  queries.clear();
  uses.clear();
}

// Takes variables of one instance and either answers at once or leaves the block waiting for the
// instance. An answer goes through queue_rsp, which drops the count and releases the variables'
// uses.
void query_var_insts(cmd_trkng_blk_t *ctb, var_inst_t **vars, uint32_t count, uint32_t entry, int no_monitor) {
  KVQD_ASSERT(count > 0, ctb->index, entry);
  rsrc_inst_t *ri = vars[0]->o.ri;
  for (uint32_t i = 0; i < count; ++i) KVQD_ASSERT(vars[i]->o.ri == ri, vars[i], ri);
  if (trc_on(TRC_QUERY, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 254, 2, ctb->index, entry);
  // Here no use is counted. The VI_QUERY_AS_IS flag tells queue_rsp to accept a variable without a
  // value and to clear the flag in place of releasing a use. A query of the class itself does not
  // take this path.
  if (no_monitor && entry != QUERY_CLASS_ENTRY) {
    for (uint32_t i = 0; i < count; ++i) vars[i]->o.flags |= VI_QUERY_AS_IS;
    queue_rsp(ctb, vars, count, entry);
    return;
  }
  // Monitoring is suspended here for a resource served on another node: its record (an error
  // or a redirect) is made at once.
  if (ri->ri_wait_flags & RI_F_REDIRECTED) {
    queue_rsp(ctb, vars, count, entry);
    return;
  }
  uint32_t waits = 0;
  var_inst_t *starts = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    var_inst_t *v = vars[i];
    if (trc_on(TRC_QUERY, 1)) tr_record_values_32_1(KVQD_TRC_COMP, 257, 2, ctb->index, static_cast<uint32_t>(v->attr_id));
    // A result of 2 means this query must have monitoring started, so the variable joins one chain
    // for a single command. A result of 1, or a variable that has no value yet and is not stale,
    // means waiting for a value that is on its way.
    int rc = inst_request_monitor_var(v, 'q');
    ++uses[v];
    if (rc == 2) {
      v->req_next = starts;
      starts = v;
    } else if (rc == 1 || ((v->o.flags & VI_NO_VALUE) && !(v->o.flags & VI_STALE))) {
      ++waits;
    }
    if (rc >= 1 && trc_on(TRC_QUERY, 1))
      tr_record_values_32_1(KVQD_TRC_COMP, 258, 3, ctb->index, static_cast<uint32_t>(v->attr_id), static_cast<uint32_t>(rc));
  }
  if (!waits && !starts) {
    queue_rsp(ctb, vars, count, entry);
    return;
  }
  QueryD &q = load_query(ctb);
  // The wait is registered before the start command goes out, so a value that arrives because of
  // that command finds the block waiting. `entry` comes back as `value` in query_wait_for_insts.
  sched_wait_ri(ri, ctb, needed_mask(q, ri).data(), entry);
  if (starts) cmdu_start_stop_monitor(1, ctb->class_id, count, starts, 0, 0);
}

void query_wait_for_insts(rsrc_inst_t *ri, void *cmd, int reason, uintptr_t value) {
  // Only the instances of this module hold query waits; anything else waiting is not a query.
  if (!ri || ri->eye_catcher != RSRC_INST_EYE) return;
  auto *ctb = static_cast<cmd_trkng_blk_t *>(cmd);
  if (trc_on(TRC_QUERY, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 255, 2, ctb->index, static_cast<uint32_t>(reason));
  // This reason ends the wait without a record. Only the counts are settled, and the block is
  // released if nothing else is outstanding.
  if (reason == 1) {
    drop_outstanding(ctb);
    release_block(ctb);
    return;
  }
  QueryD &q = load_query(ctb);
  std::vector<var_inst_t *> vars;
  for (int32_t id : q.ids) {
    // The variables are looked up again by id, because the wait carries only the entry number.
    // They must still exist, since the query holds a use of each.
    var_inst_t *v = ri->vars[inst_slot(ri, id)];
    KVQD_ASSERT(v, ctb->index, id);
    vars.push_back(v);
  }
  const auto entry = static_cast<uint32_t>(value);
  // The client has gone while the query waited: no record is made, but the uses must still be
  // given back, or the monitoring would go on for nobody.
  if (!ctb->session) {
    var_inst_t *stops = nullptr;
    for (var_inst_t *v : vars) {
      if (trc_on(TRC_QUERY, 1)) tr_record_values_32_1(KVQD_TRC_COMP, 256, 2, ctb->index, static_cast<uint32_t>(v->attr_id));
      unuse(v, &stops);
    }
    stop_chain(ctb->class_id, static_cast<uint32_t>(vars.size()), stops);
    drop_outstanding(ctb);
  } else {
    // queue_rsp drops the outstanding count itself, which is why only the other branch does so
    // here.
    queue_rsp(ctb, vars.data(), static_cast<uint32_t>(vars.size()), entry);
  }
  release_block(ctb);
}

void queue_rsp(cmd_trkng_blk_t *ctb, var_inst_t **vars, uint32_t count, uint32_t entry) {
  QueryD &q = load_query(ctb);
  KVQD_ASSERT(q.ids.size() == count, q.ids.size(), count);
  // Done before anything is decided: the tests below for "last answer" and the final mark expect
  // counts without this one.
  drop_outstanding(ctb);
  rsrc_inst_t *ri = vars[0]->o.ri;
  rhcl_entry_t *he = entry_of(ctb, entry);
  // For a query of the class itself there is no list entry, so the handle comes from the
  // instance's owner.
  auto *rhcb = he ? static_cast<rsrc_handle_cb_t *>(he->rhcb) : ri->owner;
  rsrc_class_ctrl *cc = ri->cc;
  log_conn_cb_t *lc = ctb->session;
  const uint32_t code = code_word(ctb);
  const uint16_t hops = he ? he->hops : ctb->hops;
  const bool elsewhere = (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node;
  // A session with a socket below 0 is a peer's (see query_d_local). Clients get an error or have
  // the query forwarded; peers are told where the resource is served.
  const bool client = lc && lc->socket >= 0;

  // The error, first match.
  uint32_t err = 0;
  cmd_err_desc_t *ced = nullptr;
  bool values = true, redirected = false, no_record = false, select_gone = false;
  const uint16_t f = rhcb ? rhcb->flags : 0;
  if (f & (RHCB_F_BIND_FAILED | RHCB_F_UNDEFINED)) {
    // A failed bind outweighs the undefined flag when both are set.
    bool undefined = !(f & RHCB_F_BIND_FAILED);
    if (code == kCodeSelectQuery) {
      err = kErrNone;
      // Makes the record carry the invalid handle. With several targets outstanding the client
      // gets no record for this one, and if one was sent before, the last answer comes without an
      // error.
      select_gone = true;
      // A client hears of a resource gone only in the target's last answer.
      if (client && ctb->targets[0].outstanding) no_record = true;
      else if (client && (ctb->targets[0].flags & kTgtRecordSent)) err = 0;
      else ced = vqp_make_ced(ctb->locale, kMsg407, "");
    } else {
      err = undefined ? kErrUndefined : kErrNotDefined;
      ced = vqp_make_ced(ctb->locale, undefined ? kMsg401 : kMsg400, "");
    }
    values = false;
  } else if (elsewhere && client && (!(ctb->flags & 0x4000u) || (ctb->flags & 0x80000000u) || hops < 2)) {
    // Reached when the command is not to be forwarded, which includes a hop count below 2. The
    // client gets an error naming its session's node.
    err = kErrElsewhere;
    ced = vqp_make_ced(ctb->locale, kMsg426, "s", lc->node_name ? lc->node_name : "");
    values = false;
  } else if (elsewhere && client) {
    cmdu_redirect_command(ctb, ri->redir_node, rhcb, he ? he->first_cmd : 0, hops, nullptr);
    if (he) {
      // Another node will answer for this list entry, so the counts dropped at the top are raised
      // again. Otherwise the command could end before that answer.
      ++ctb->outstanding;
      ++ctb->targets[0].outstanding;
    }
    no_record = true;
  } else if (elsewhere) {
    // A peer gets a record without values or a final mark; the node that serves the resource is
    // written into the trailer below.
    redirected = true;
    values = false;
  } else if (vars[0]->o.flags & VI_SHM_DAMAGED) {
    // Only the first variable is looked at for damaged or stale data, and its state decides for
    // the whole record.
    err = kErrDamaged;
    ced = vqp_make_ced(ctb->locale, kMsg402, "");
    values = false;
  } else if (vars[0]->o.flags & VI_STALE) {
    err = kErrStale;
    ced = vqp_make_ced(ctb->locale, kMsg403, "");
    values = false;
  }

  if (!no_record && lc) {
    std::vector<var_inst_t *> answered;
    int not_monitored = 0, pending = 0;
    if (values)
      for (uint32_t i = 0; i < count; ++i) {
        // Sorts each variable into one of four outcomes. Unsupported ones are left out without
        // being counted, so they cause no error of their own.
        uint16_t vf = vars[i]->o.flags;
        if ((vf & VI_NO_VALUE) && !(vf & VI_QUERY_AS_IS)) ++not_monitored;
        else if (vf & VI_NO_DATA) ++pending;
        else if (!(vf & VI_UNSUPPORTED)) answered.push_back(vars[i]);
      }
    if (!err && (not_monitored || pending)) {
      // Unlike the errors above, this one goes along with the values that are available. Two
      // variables not monitored and one pending give the message the numbers 2 and 1.
      err = kErrSomeValues;
      ced = vqp_make_ced(ctb->locale, kMsg444, "ii", not_monitored, pending);
    }
    const bool cluster_entry = code == kCodeClassQuery;
    const uint32_t n = static_cast<uint32_t>(answered.size());
    // The parts follow each other: with two values and a cluster entry, the entries are at 88, the
    // cluster entry at 136 and the data at 152. The strings come after the data.
    const uint32_t entries_at = 88, cluster_at = entries_at + 24 * n;
    const uint32_t data_at = cluster_at + (cluster_entry ? 16 : 0);
    uint32_t data_len = 0;
    // Must add up blocks just as the copy loop below steps through them, since the strings start
    // right behind this total.
    for (var_inst_t *v : answered)
      if (cu_dtc_is_ptr(v->type)) data_len += round8(v->len);
    Strings s(data_at + data_len);
    uint32_t class_off = s.add(cc->rc.u_rc_name ? cc->rc.u_rc_name : "");
    uint32_t cluster_off = cluster_entry ? s.add(cluster_text()) : kNone;
    std::vector<uint32_t> name_offs;
    for (var_inst_t *v : answered) name_offs.push_back(s.add(v->o.attr ? v->o.attr->u_ra_name : ""));

    const ctb_target_t &t = ctb->targets[0];
    // Even with nothing outstanding the command stays open while handles are still being fetched,
    // or when this record only redirects a peer.
    const bool final = !t.outstanding && !(ctb->flags & CTB_F_HFETCH) && !redirected;
    uint8_t *trailer = nullptr;
    xcb_slot_t *slot = vqprsp_d_common(lc, cc->rc.rc_class_id, t.cmd_code, t.reply_id, ctb->outstanding + 1,
                                       round8(s.end()), err, nullptr, ced, !final, entry == QUERY_CLASS_ENTRY ? 0 : entry,
                                       &trailer);
    auto *r = static_cast<uint8_t *>(slot->buf);
    if (trailer) {
      put32(trailer, ctb->origin_index);
      put32(trailer + 4, ctb->origin_seq);
      if (redirected) {
        // Stays 0 when the node is not in the domain's table, so the peer gets the mark with no
        // node id.
        uint64_t id = 0;
        if (const node_ID_info_t *ni = node_entry(&cluster_domain_info[0], ri->redir_node)) id = ni->node_id;
        std::memcpy(trailer + 16, &id, 8);
        uint16_t marks;
        // The marks are read, extended and written back, so bits set when the trailer was made are
        // kept.
        std::memcpy(&marks, trailer + 12, 2);
        marks |= 0x2;
        std::memcpy(trailer + 12, &marks, 2);
      }
    }
    std::memcpy(r + 56, select_gone || !rhcb ? cu_ptr_invld_rsrc_hndl : &rhcb->rh, 20);
    put32(r + 76, class_off);
    put32(r + 80, 0);
    put32(r + 84, n);
    uint32_t d = data_at;
    for (uint32_t i = 0; i < n; ++i) {
      var_inst_t *v = answered[i];
      uint8_t *a = r + entries_at + 24 * i;
      put32(a, name_offs[i]);
      put32(a + 4, static_cast<uint32_t>(v->attr_id));
      put32(a + 8, static_cast<uint32_t>(v->type));
      put32(a + 12, 0);
      if (cu_dtc_is_ptr(v->type)) {
        // A value without data leaves its bytes unwritten, but its entry still gives an offset and
        // length, and `d` still moves on.
        if (v->len && v->o.value.ptr_void) std::memcpy(r + d, v->o.value.ptr_void, v->len);
        put32(a + 16, d - data_at);  // cells count from the data area's start
        put32(a + 20, v->len);
        d += round8(v->len);
      } else {
        std::memcpy(a + 16, &v->o.value, 8);
      }
    }
    if (data_len) {
      put32(r + 20, data_at);
      put32(r + 24, data_len);
    }
    if (cluster_entry) {
      put32(r + cluster_at, kNone);
      put32(r + cluster_at + 4, 0);
      put32(r + cluster_at + 8, cluster_off);
      put32(r + cluster_at + 12, 0);
      put32(r + 28, cluster_at);
      // Added to the marks already in the word, and the later update reads the word again so that
      // this bit survives.
      put32(r + 12, get32(r + 12) | kRspClusterEntry);
    }
    s.write(r, data_at + data_len);
    uint32_t marks = get32(r + 12);
    if (final) marks |= RSP_F_FINAL;
    // Set when the last answer concerns a resource that is gone but its error was suppressed
    // because an earlier record had been sent.
    if (final && select_gone && !err) marks |= kRspMoreRedirected;
    put32(r + 12, marks);
    // Read by later calls for the same block: it is what turns a vanished resource in the last
    // answer from an error into a plain end.
    ctb->targets[0].flags |= kTgtRecordSent;
  }
  std::free(ced);

  // The query lets go of its variables.
  var_inst_t *stops = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    // A variable with this flag was read as it stood and had no use counted, so clearing the flag
    // is all that is needed. The others give back their use, which may put them on the stop chain.
    if (vars[i]->o.flags & VI_QUERY_AS_IS) vars[i]->o.flags &= static_cast<uint16_t>(~VI_QUERY_AS_IS);
    else unuse(vars[i], &stops);
  }
  // Sent once for the whole set, after the values have been copied into the record.
  stop_chain(ctb->class_id, count, stops);
  forget_query(ctb);
}

void query_d_local(cmd_trkng_blk_t *ctb) {
  QueryD &q = load_query(ctb);
  const uint32_t n = static_cast<uint32_t>(q.ids.size());
  rsrc_class_ctrl *cc = ctb->class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[ctb->class_id] : nullptr;
  KVQD_ASSERT(cc && n, ctb->class_id, n);
  // Kind and ids are copied because an answer given below can erase the map entry through
  // forget_query, and `q` would then refer to freed memory.
  const char kind = q.kind;
  const std::vector<int32_t> ids = q.ids;  // the map may rehash while answering
  std::vector<var_inst_t *> vars(n);
  auto chain = [&](rsrc_handle_cb_t *owner) {
    // The one vector is refilled for each resource, so its contents hold only until the next call.
    for (uint32_t i = 0; i < n; ++i) vars[i] = inst_find_var_inst(ctb->class_id, ids[i], kind, owner);
  };
  // A peer expects this node to serve what it sent here: a served-elsewhere mark is reset;
  // one still set forwards the query there. True when forwarded. A client's query meets the
  // mark when its answer is made (queue_rsp).
  const bool peer = ctb->session && ctb->session->socket < 0;
  auto elsewhere = [&](rsrc_inst_t *ri, rsrc_handle_cb_t *rec, uint16_t first, uint16_t hops) {
    if (!peer || !ri || !(ri->ri_wait_flags & RI_F_REDIRECTED)) return false;
    inst_reset_redir_state(ri);
    // The reset may have cleared the mark, so it is tested again. Only a mark that is still set,
    // with a node to send to, forwards the query.
    if (!(ri->ri_wait_flags & RI_F_REDIRECTED) || !ri->redir_node) return false;
    cmdu_redirect_query_d_cmd(ctb, ri->redir_node, rec, first, hops);
    return true;
  };
  auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  if (!l) {
    KVQD_ASSERT(ctb->flags & CTB_F_CLASS_LEVEL, ctb->index, ctb->flags);
    // With no session left there is nobody to answer. The count is still dropped, so that it does
    // not hold the block.
    if (!ctb->session) {
      drop_outstanding(ctb);
    } else if (!elsewhere(static_cast<rsrc_inst_t *>(inst_class_instance(cc)), nullptr, 0, ctb->hops)) {
      chain(&class_rt(ctb->class_id)->class_rh);
      query_var_insts(ctb, vars.data(), n, QUERY_CLASS_ENTRY, 0);
    }
  } else {
    const int no_monitor = (cc->rc.rc_props & RC_P_QUERY_NO_MONITOR) != 0;
    // Starts where the last pass stopped, so handles added to the list since then are answered and
    // earlier ones are not answered twice.
    for (uint32_t i = l->next; i < l->used; ++i) {
      if (!ctb->session) {
        drop_outstanding(ctb);
        continue;
      }
      auto *rec = static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb);
      // The instance pointer is read only when RHCB_F_PN_VALID is clear; with the flag set, `ri`
      // is null and the entry is not tested for being served elsewhere.
      auto *ri = rec && !(rec->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(rec->u.inst) : nullptr;
      if (elsewhere(ri, rec, l->entries[i].first_cmd, l->entries[i].hops)) continue;
      chain(rec);
      query_var_insts(ctb, vars.data(), n, i, no_monitor);
    }
    // Set after the loop: the entries up to `used` have been answered, forwarded, left waiting or
    // dropped.
    l->completed = l->next = l->used;
  }
  forget_query(ctb);
}
