// kvqd_sami: select-and-monitor records, the processing of the select-and-monitor commands
// (genus 6 and 7) and what the managers' match answers do to registrations.
#define KVQD_SRC "kvqd_sami"
#include "kvqd_sami.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_evgn.h"
#include "kvqd_domain.h"
#include "kvqd_reg.h"
#include "kvqd_routg.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

constexpr uint32_t kMsgRmGone = 129, kMsgEnumError = 130, kMsgNotHere = 156, kMsgNodeLeft = 160;
constexpr uint32_t kErrRmGone = 0x4000d, kErrEnum = 0x4000e, kErrAccess = 0x40010, kErrNotHere = 0x40014,
                   kErrNodeLeft = 0x40011;
constexpr uint32_t kCntCreated = 22, kCntFreed = 23;
// The first packet of a match response puts 24 bytes of its own after the peer header: four 32-bit
// words (16) and a 64-bit node id (8). kFirstData is therefore the offset, counted from the
// packet's start, at which that packet's handles or texts begin.
constexpr uint32_t kMatchHdr = 24, kFirstData = PEER_HDR_LEN + kMatchHdr;
constexpr uint8_t kPeerMatchKind = 3;
constexpr uint32_t kCtbGlobalPd = RT_PEER_DOMAINS | SCOPE_PD;

// Each class's records: the head of its circular list.
std::unordered_map<uint16_t, sami_record_t *> &heads() {
  // An entry here has a non-null head: link_tail fills the slot it creates and unlink erases the
  // entry with its last record. The do-while walks in records_of and sami_reset depend on that.
  static std::unordered_map<uint16_t, sami_record_t *> h;
  return h;
}

cmd_trkng_blk_t *blk(void *e) { return static_cast<cmd_trkng_blk_t *>(static_cast<gen_q_elem_t *>(e)->item); }

// A negative socket marks a session with another broker. A block without a session counts as
// local.
bool from_peer(const cmd_trkng_blk_t *c) { return c->session && c->session->socket < 0; }

cluster_domain_info_t *domain_of(const cmd_trkng_blk_t *c) {
  return &cluster_domain_info[(c->flags & SCOPE_DM) ? 1 : 0];
}

// The body of a select-and-monitor command (the block's formatted command): length, the
// registration's block index and sequence number, flags, then the select string's length and
// the string.
struct sami_cmd {
  uint32_t reg_index = 0, reg_seq = 0, flags = 0;
  std::string select;
  bool ok = false;
};

// The result counts only when ok is set. A missing buffer, a body that ends early or a string
// shorter than its stated length returns with ok still false, though some fields may already be
// filled.
sami_cmd read_cmd(const cmd_trkng_blk_t *c) {
  sami_cmd s;
  const xmit_cb_t *x = c->cmd_buf;
  if (!x || !x->slots_used || !x->slots[0].buf) return s;
  vn::Reader r(x->slots[0].buf, x->slots[0].length, vn::host_order());
  uint32_t len = 0;
  uint16_t slen = 0;
  if (!r.u32(len) || !r.u32(s.reg_index) || !r.u32(s.reg_seq) || !r.u32(s.flags)) return s;
  if (!r.u16(slen)) {
    // Running out of data at the length field is accepted only for genus 7. A length that is
    // present but 0 is accepted for both genera and leaves select empty.
    s.ok = c->genus == 7;  // a stop carries no string
    return s;
  }
  if (slen) {
    std::vector<char> buf(slen);
    if (!r.bytes(buf.data(), slen)) return s;
    // The string ends at its first zero byte, so a sent length of 4 holding "abc" and a zero gives
    // a select string of 3 characters.
    s.select.assign(buf.data(), strnlen(buf.data(), slen));
  }
  s.ok = true;
  return s;
}

// The length is the block's first 32-bit word. It is copied out with memcpy because a record keeps
// its identity right behind the select string, where the address need not be aligned. A null
// identity counts as length 0.
uint32_t identity_len(const void *identity) {
  uint32_t n = 0;
  if (identity) std::memcpy(&n, identity, 4);
  return n;
}

void link_tail(sami_record_t *r) {
  // Indexing creates a null slot for a new class, and h is a reference into the map, so assigning
  // it sets the head. New records go in before the head, which is the tail of the ring, so walks
  // see them in order of arrival.
  sami_record_t *&h = heads()[r->class_id];
  if (!h) {
    r->next = r->prev = r;
    h = r;
    return;
  }
  r->prev = h->prev;
  r->next = h;
  h->prev->next = r;
  h->prev = r;
}

void unlink(sami_record_t *r) {
  auto it = heads().find(r->class_id);
  if (it == heads().end()) return;
  // A record that is its own successor is the last of its class, and the class entry goes with it.
  // Otherwise the head moves on if it was the record being removed.
  if (r->next == r) {
    heads().erase(it);
  } else {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    if (it->second == r) it->second = r->next;
  }
  r->next = r->prev = nullptr;
}

// The records of a class as a list that survives removals during a walk.
std::vector<sami_record_t *> records_of(uint16_t class_id) {
  // The pointers are copied out first, so a caller may remove the record it is looking at without
  // breaking the ring it walks. The copy does not notice records removed or added later.
  std::vector<sami_record_t *> out;
  auto it = heads().find(class_id);
  if (it == heads().end()) return out;
  sami_record_t *r = it->second;
  do {
    out.push_back(r);
    r = r->next;
  } while (r != it->second);
  return out;
}

// An element that waited for a record's answer goes to the routing queue to be run again here.
void requeue_parked(gen_q_elem_t *e) {
  // The block is read from the element before the element is dropped. Its outstanding count stays
  // as it is, because the second run ends in finish, which lowers it.
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  c->flags |= CTB_F_LOCAL_ONLY;
  rtg_queue(c);
}

// An element that another one replaced: dropped, its block released once nothing is awaited.
void drop_parked(gen_q_elem_t *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (c->outstanding) --c->outstanding;
  cmdu_release(c);
}

// The handle records of 20-byte handles in the class's tree (made where missing).
std::vector<rsrc_handle_cb_t *> handle_records(uint16_t class_id, const uint8_t *handles, uint32_t count) {
  std::vector<rsrc_handle_cb_t *> out;
  rsrc_class_rt_t *rt = class_rt(class_id);
  if (!rt || !handles) return out;
  rsrc_handle_cb_t *spare = nullptr;
  // The 64-bit factor keeps the byte length from wrapping: 300,000,000 handles need 6,000,000,000
  // bytes, more than 32 bits can hold.
  vn::Reader r(handles, 20ull * count, vn::host_order());
  for (uint32_t i = 0; i < count; ++i) {
    vn_resource_handle_t rh;
    if (!r.bytes(&rh, sizeof rh)) break;
    out.push_back(rh_find_or_insert(rt, &rh, &spare));
  }
  // The spare is passed through all insertions, and whatever is left in it after the loop is given
  // back here.
  rhcb_free_spare(spare);
  return out;
}

// The requester's registration block, while it is still the one the record was made for.
cmd_trkng_blk_t *registration(const sami_record_t *rec) {
  // An index can be taken over by a later command, so the sequence number must match as well. The
  // block must also still be registered and have its genus block before anything is reported to
  // it.
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, rec->reg_index));
  if (!c || c->eye_catcher != CTB_EYE || c->seq != rec->reg_seq || !(c->flags & CTB_F_REGISTERED) || !c->genus_blk)
    return nullptr;
  return c;
}

// The register command's keep-registration option (its options word at 24).
int keeps_registration(const cmd_trkng_blk_t *reg) {
  // The option counts as off when the command has no first buffer.
  uint32_t opts = 0;
  const xmit_cb_t *x = reg->cmd_buf;
  if (x && x->slots_used && x->slots[0].buf)
    vn::Reader(x->slots[0].buf, x->slots[0].length, vn::host_order()).peek_at(24, opts);
  return (opts & VQ_REG_OPTS_KEEP_REG) != 0;
}

const char *session_node_name(const cmd_trkng_blk_t *c) {
  return c->session && c->session->node_name ? c->session->node_name : "Unknown_Node_Name";
}

// The client's network identity from its identity block (at most 1024 bytes), or
// "UNAUTHENT" for a block without one.
std::string network_id(const void *identity) {
  const uint32_t n = identity_len(identity);
  const auto *rec = static_cast<const uint8_t *>(identity);
  // The length test comes first because n - 20 would wrap for shorter blocks. At n = 20 nothing is
  // left to search. The name must have its terminating zero inside the block before it is fetched.
  if (n <= 20 || !std::memchr(rec + 20, 0, n - 20)) return "UNAUTHENT";
  char buf[1024];
  std::string id = fetch_network_id(identity, buf, sizeof buf);
  if (id.size() > 1023) id.resize(1023);
  return id;
}

// Texts of a match response, cut so that both together stay within the limit.
void cut_texts(std::string &a, std::string &b) {
  if (a.size() > SAMI_ERR_TEXT_MAX) a.resize(SAMI_ERR_TEXT_MAX);
  if (a.size() + b.size() > SAMI_ERR_TEXT_MAX) b.resize(SAMI_ERR_TEXT_MAX - a.size());
}

// Stops what a record started and removes it.
void stop_and_remove(sami_record_t *rec) {
  // A record that failed or was never answered has no running match set, so only SAMI_F_STARTED
  // calls for a stop. The stop needs the record and must come before it is freed.
  if (rec->flags & SAMI_F_STARTED) cmdu_stop_monitor_match_set(rec->class_id, rec);
  sami_remove_record(rec);
}

// The element is done with: its block answers one less and is released at 0.
void finish(void *e) {
  // The block is fetched before its element is dropped. Both counters are tested before they are
  // lowered, so they cannot wrap below 0.
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (c->outstanding) --c->outstanding;
  if (c->target_count && c->targets[0].outstanding) --c->targets[0].outstanding;
  cmdu_release(c);
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

sami_record_t *sami_make_record(cmd_trkng_blk_t *c) {
  // The class must already be known here; cmd_sami checks it before calling.
  KVQD_ASSERT(vqp_class(c->class_id) != nullptr, c->index, c->class_id);
  sami_cmd s = read_cmd(c);
  const uint32_t ilen = identity_len(c->identity);
  // Null is returned for an unreadable command, a select string whose length would not fit the
  // record's 16-bit field, or an identity shorter than its own length word.
  if (!s.ok || s.select.size() > 0xFFFEu || ilen < 4) return nullptr;
  const size_t slen = s.select.size();
  // One allocation holds the record, the select string with its terminator and the identity, so a
  // single free releases them all. The string's terminating zero is never written explicitly; it
  // comes from the cleared memory.
  auto *r = static_cast<sami_record_t *>(kvqd_malloc_clear(sizeof(sami_record_t) + slen + 1 + ilen));
  r->eye_catcher = SAMI_EYE;
  r->index = save_ptr_get_index(&idxctrl_sami_records, r);
  r->seq = next_unique_sequence_number();
  r->class_id = c->class_id;
  r->reg_index = s.reg_index;
  r->reg_seq = s.reg_seq;
  // Only these two bits are taken over from the command. State bits such as SAMI_F_STARTED are set
  // by this code alone and cannot arrive with a request.
  r->flags = static_cast<uint16_t>(s.flags & (SAMI_F_NO_KEEP | SAMI_F_EXTEND));
  if (from_peer(c)) {
    r->node = c->session->peer_node;
    r->domain = domain_of(c);
  } else {
    // Node 0xffff marks a record made for a registration on this node. Its domain stays null, and
    // common_match_rsp uses the node value to choose between a local event and a message to a
    // peer.
    r->node = 0xffff;
  }
  r->select_len = static_cast<uint16_t>(slen);
  r->select = reinterpret_cast<char *>(r + 1);
  std::memcpy(r->select, s.select.data(), slen);
  r->identity = r->select + slen + 1;
  std::memcpy(r->identity, c->identity, ilen);
  link_tail(r);
  ++daemon_cntrs[kCntCreated];
  if (trc_on(TRC_SAMI, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 260, 3, r->index, r->reg_index, r->node);
  return r;
}

// A record is identified by the requester's registration (index and sequence number) together with
// the node it came from, since two nodes may use the same index. The domain is compared only for
// peers, as local records have none.
sami_record_t *sami_find_record(cmd_trkng_blk_t *c) {
  sami_cmd s = read_cmd(c);
  if (!s.ok) return nullptr;
  const bool peer = from_peer(c);
  const uint16_t node = peer ? c->session->peer_node : 0xffff;
  for (sami_record_t *r : records_of(c->class_id))
    if (r->reg_index == s.reg_index && r->reg_seq == s.reg_seq && r->node == node &&
        (!peer || r->domain == domain_of(c)))
      return r;
  return nullptr;
}

void sami_remove_record(sami_record_t *r) {
  KVQD_ASSERT(r && r->eye_catcher == SAMI_EYE, r, r ? r->eye_catcher : 0);
  unlink(r);
  // Once the index is withdrawn, a late answer that names this record finds nothing in
  // sami_record_at and is ignored.
  remove_ptr_for_index(&idxctrl_sami_records, r->index);
  // An element still parked here would have nobody left to run it, so its block is released with
  // the record. Callers that want to keep the element must clear parked first.
  if (r->parked) drop_parked(static_cast<gen_q_elem_t *>(r->parked));
  r->eye_catcher = 0;
  std::free(r);
  ++daemon_cntrs[kCntFreed];
}

// Answers carry index and sequence number instead of a pointer, so an answer for a removed record
// is recognised even if its index is in use again.
sami_record_t *sami_record_at(uint32_t index, uint32_t seq) {
  auto *r = static_cast<sami_record_t *>(idx_lookup(idxctrl_sami_records, index));
  return r && r->eye_catcher == SAMI_EYE && r->seq == seq ? r : nullptr;
}

// The return value is the full number of records, not the number written: 5 records with max 3
// fill three slots and return 5.
uint32_t sami_class_records(uint16_t class_id, sami_record_t **out, uint32_t max) {
  std::vector<sami_record_t *> v = records_of(class_id);
  for (uint32_t i = 0; i < v.size() && i < max; ++i) out[i] = v[i];
  return static_cast<uint32_t>(v.size());
}

void sami_reset(void) {
  // All records are collected before the first removal, because removing the last record of a
  // class erases its map entry and would upset a walk over the map.
  std::vector<sami_record_t *> all;
  for (auto &[id, h] : heads()) {
    sami_record_t *r = h;
    do {
      all.push_back(r);
      r = r->next;
    } while (r != h);
  }
  for (sami_record_t *r : all) {
    r->parked = nullptr;  // the tests' blocks go with the tests
    sami_remove_record(r);
  }
  heads().clear();
}

// ---- commands ------------------------------------------------------------------------------

void cmd_sami(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  sami_cmd s = read_cmd(c);
  // A command that cannot be read, or one without the identity block its permission checks
  // need, is dropped (it may come from a peer).
  if (!s.ok || identity_len(c->identity) < 4 || !vqp_class(c->class_id)) {
    if (trc_on(TRC_SAMI, 0)) trc_printf("sami: block %u dropped (no body or identity)\n", c->index);
    finish(e);
    return;
  }
  // The acknowledgement names the registration by index and sequence number, so it can go out
  // before a record exists. It carries no handles.
  if (from_peer(c))
    sami_send_match(domain_of(c), c->session->peer_node, s.reg_index, s.reg_seq, nullptr, 0, SAMI_MATCH_ACK,
                    SAMI_OK, nullptr, nullptr, 0, 0);
  bool stays = false;
  // Only an extending request looks for an earlier record. One marked as not here stays and no new
  // start is made, one still waiting for its answer parks this request, and a started or failed
  // one is replaced by a new record.
  if (s.flags & SAMI_F_EXTEND) {
    if (sami_record_t *r = sami_find_record(c)) {
      if (r->flags & SAMI_F_NOT_HERE) {
        stays = true;
      } else if (!(r->flags & (SAMI_F_STARTED | SAMI_F_FAILED))) {
        // The answer to the earlier start is awaited: this one waits in the record.
        if (r->parked) drop_parked(static_cast<gen_q_elem_t *>(r->parked));
        // Only one element can wait in a record, and a newer one displaces an older one. Returning
        // without finish keeps the block's outstanding count until sami_match_rsp puts the element
        // back in the queue.
        r->parked = e;
        return;
      } else {
        stop_and_remove(r);
      }
    }
  }
  if (!stays) {
    // When no record can be made, nothing is started and the command still finishes.
    if (sami_record_t *r = sami_make_record(c)) cmdu_start_monitor_match_set(r->class_id, r);
  }
  finish(e);
}

void cmd_unsami(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  if (sami_record_t *r = sami_find_record(c)) {
    // With neither flag set, the start has not been answered, so it is not known whether there is
    // a match set to stop. The stop waits in the record. If an extending start was already parked,
    // it is dropped and the later stop takes effect.
    if (!(r->flags & (SAMI_F_STARTED | SAMI_F_FAILED))) {
      if (r->parked) drop_parked(static_cast<gen_q_elem_t *>(r->parked));
      r->parked = e;
      return;
    }
    stop_and_remove(r);
  }
  finish(e);
}

// ---- answers -------------------------------------------------------------------------------

namespace {
void set_single_target(cmd_trkng_blk_t *reg, uint16_t node);
}

// Short form for answers without an error, with no texts and no node id.
void sami_match_rsp(uint32_t index, uint32_t seq, const uint8_t *handles, int count, int code) {
  sami_match_rsp(index, seq, handles, count, code, SAMI_OK, nullptr, nullptr, 0, 0);
}

void sami_match_rsp(uint32_t index, uint32_t seq, const uint8_t *handles, int count, int code, int kind,
                    const char *text, const char *text2, uint32_t id_lo, uint32_t id_hi) {
  sami_record_t *rec = sami_record_at(index, seq);
  if (!rec) {
    if (trc_on(TRC_SAMI, 0)) trc_printf("sami: answer for record %u/%u ignored\n", index, seq);
    return;
  }
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  auto *parked = static_cast<gen_q_elem_t *>(rec->parked);
  // The element is taken out of the record first, so that sami_remove_record below does not drop
  // it as well and the record holds no pointer to an element that goes back to the queue.
  rec->parked = nullptr;
  // The requesting node went away while the start was pending (see sami_clean_up). Nothing is
  // reported to it; a start that succeeded is stopped again, and a failed one only needs the
  // record removed.
  if (rec->flags & SAMI_F_REMOVE) {
    if (kind == SAMI_OK) cmdu_stop_monitor_match_set(rec->class_id, rec);
    sami_remove_record(rec);
    if (parked) drop_parked(parked);
    return;
  }
  cmd_trkng_blk_t *redirect = nullptr;
  // A successful answer without handles has nothing to report and only marks the record as
  // started. A restart is passed on even when empty, because it ends the previous set of matches.
  if (n || kind != SAMI_OK || code == SAMI_MATCH_RESTART)
    redirect = common_match_rsp(rec, handles, n, code, kind, text, text2, id_lo, id_hi);
  if (kind == SAMI_OK) {
    rec->flags |= SAMI_F_STARTED;
  } else {
    // Clearing SAMI_F_STARTED keeps stop_and_remove from stopping a match set that failed, and
    // SAMI_F_FAILED shows that the answer has arrived.
    rec->flags = static_cast<uint16_t>((rec->flags & ~SAMI_F_STARTED) | SAMI_F_FAILED);
    if (kind == SAMI_ERR_NOT_HERE) rec->flags |= SAMI_F_NOT_HERE;
  }
  // This must follow the flag changes: when the parked command runs again it finds the record
  // started or failed and goes ahead instead of parking once more.
  if (parked) requeue_parked(parked);
  if (redirect) {
    // The node the answer names serves the registration's class now: the request moves there.
    const uint16_t to = get_node_num_from_ID(&cluster_domain_info[0], (uint64_t(id_hi) << 32) | id_lo);
    if (to == 0 || to == NO_NODE) {
      if (trc_on(TRC_SAMI, 0)) trc_printf("sami: redirect of %u to an unknown node\n", redirect->index);
      return;
    }
    // The copy keeps the select string valid whatever the calls below do to the record.
    const std::string select(rec->select, rec->select_len);
    // The command without a select string is made while the registration still has its old target;
    // only then is the target changed and the request made again with the string.
    cmdu_make_sami_cmd(redirect, 0, 0, 0, 0, nullptr);
    set_single_target(redirect, to);
    cmdu_make_sami_cmd(redirect, keeps_registration(redirect), 0, 0, kind == SAMI_ERR_NOT_HERE, select.c_str());
  }
}

// Delivers one answer to whoever asked: a peer's record gets a message, a local one gets events on
// its registration. The result is null except when a local registration's request has to move to
// another node; then it is that registration, and sami_match_rsp does the move.
cmd_trkng_blk_t *common_match_rsp(sami_record_t *rec, const uint8_t *handles, uint32_t count, int code, int kind,
                                  const char *text, const char *text2, uint32_t id_lo, uint32_t id_hi) {
  if (code == SAMI_MATCH_UNDEFINED && (kvqd_flags & KVQD_F_SR) && active_dfl < 10) code = SAMI_MATCH_REMOVE;
  // A record made for a peer is answered over the network, errors included, and the requesting
  // node deals with a redirect itself.
  if (rec->node != 0xffff) {
    sami_send_rsp(rec, handles, count, code, kind, text, text2, id_lo, id_hi);
    return nullptr;
  }
  cmd_trkng_blk_t *reg = registration(rec);
  if (!reg) {
    if (trc_on(TRC_SAMI, 0)) trc_printf("sami: registration %u of record %u is gone\n", rec->reg_index, rec->index);
    return nullptr;
  }
  if (kind == SAMI_OK) {
    std::vector<rsrc_handle_cb_t *> rhcbs = handle_records(rec->class_id, handles, count);
    const auto n = static_cast<uint32_t>(rhcbs.size());
    // Removal passes reason 1 for SAMI_MATCH_REMOVE and 5 for SAMI_MATCH_UNDEFINED. Without
    // handles there is nothing to remove.
    if (code == SAMI_MATCH_REMOVE || code == SAMI_MATCH_UNDEFINED) {
      if (n) reg_remove_from_event_rsrc_list(reg, rhcbs.data(), n, code == SAMI_MATCH_REMOVE ? 1 : 5);
    } else if (n || code == SAMI_MATCH_RESTART) {
      // A restarted match set that names nothing still ends the generation: every resource
      // of the registration has stopped matching.
      reg_add_refresh_event_rsrc_list(reg, rhcbs.data(), n, code, 0x3, node_ID);
    }
    return nullptr;
  }
  uint32_t error = 0;
  cmd_err_desc_t *ced = nullptr;
  switch (kind) {
    case SAMI_ERR_RM_GONE:
      error = kErrRmGone;
      ced = vqp_make_ced(reg->locale, kMsgRmGone, "");
      break;
    case SAMI_ERR_ENUM:
      error = kErrEnum;
      ced = vqp_make_ced(reg->locale, kMsgEnumError, "");
      break;
    case SAMI_ERR_ACCESS: {
      error = kErrAccess;
      // A text that came with the error is used as the client's name; otherwise the name is taken
      // from the identity stored in the record.
      const std::string id = text && *text ? std::string(text) : network_id(rec->identity);
      ced = make_eaccess_l_ced(reg, id.c_str(), session_node_name(reg));
      break;
    }
    case SAMI_ERR_NOT_HERE:
      // Both bits of the mask must be set, so the result is compared with the mask and not just
      // with zero. Such a registration is redirected without an error event; others get the error
      // below.
      if ((reg->flags & kCtbGlobalPd) == kCtbGlobalPd) return reg;
      error = kErrNotHere;
      ced = vqp_make_ced(reg->locale, kMsgNotHere, "s", session_node_name(reg));
      break;
    default:
      // Error kinds come from this daemon or a peer's match response: an unknown one is dropped.
      if (trc_on(TRC_SAMI, 0)) trc_printf("sami: unknown error kind %d for record %u\n", kind, rec->index);
      return nullptr;
  }
  gettimeofday(&current_timestamp, nullptr);
  evgen_err_event_notify(reg, &invalid_resource_handle, error, 0, ced, text, 0, nullptr, 0);
  std::free(ced);
  return nullptr;
}

// The class is taken from the first 16 bits of the first handle and applied to the whole list, so
// all handles of one call must belong to the same class.
void sami_undefine_not(const uint8_t *handles, uint32_t count) {
  if (!handles || !count) return;
  uint16_t half = 0;
  std::memcpy(&half, handles, 2);
  const uint16_t class_id = half & VN_RH_CLASS_ID_MASK;
  for (sami_record_t *r : records_of(class_id))
    if (sami_record_at(r->index, r->seq)) common_match_rsp(r, handles, count, SAMI_MATCH_REMOVE, SAMI_OK, nullptr,
                                                           nullptr, 0, 0);
}

// ---- match responses to other brokers ------------------------------------------------------

void sami_send_match(cluster_domain_info_t *domain, uint16_t node, uint32_t reg_index, uint32_t reg_seq,
                     const uint8_t *handles, uint32_t count, int code, int kind, const char *text,
                     const char *text2, uint32_t id_lo, uint32_t id_hi) {
  const uint16_t dom = domain == &cluster_domain_info[1] ? 1 : 0;
  // A target node whose dfl is below 10 gets SAMI_MATCH_REMOVE in place of SAMI_MATCH_UNDEFINED. A
  // node without an entry leaves the code unchanged.
  if (code == SAMI_MATCH_UNDEFINED) {
    const node_ID_info_t *n = node_entry(domain, node);
    if (n && n->dfl < 10) code = SAMI_MATCH_REMOVE;
  }
  std::string a, b;
  if (kind != SAMI_OK) {
    a = text ? text : "";
    if (kind == SAMI_ERR_ACCESS && text2) b = text2;
    cut_texts(a, b);
    count = 0;  // an error carries no handles
  }
  // The division rounds up: one handle more than two full packets makes three. With no handles
  // there is still one packet, since the kind, code and registration have to be sent.
  const uint32_t packets = count ? (count + SAMI_HANDLES_PER_PACKET - 1) / SAMI_HANDLES_PER_PACKET : 1;
  send_msg_blk_t *s = alloc_smb(0);
  s->flags = SMB_F_RESPONSES;
  s->node = node;
  s->domain = dom;
  uint32_t placed = 0;
  for (uint32_t p = 1; p <= packets; ++p) {
    const bool first = p == 1;
    const uint32_t here = std::min(count - placed, SAMI_HANDLES_PER_PACKET);
    vn::Writer w(vn::host_order());
    // This header field has two uses. Normally it is the number of handles in this packet; in an
    // error it is the offset of the second text from the packet's start, or 0 without one.
    uint16_t hfield = static_cast<uint16_t>(here);
    if (first) {
      // The node id is one 64-bit field (a receiver of the other order swaps it whole).
      w.u32(static_cast<uint32_t>(kind)).u32(reg_index).u32(reg_seq).u32(static_cast<uint32_t>(code));
      // These 8 bytes complete the 24 counted by kMatchHdr. With id_hi 1 and id_lo 2 the value
      // written is 0x100000002.
      w.u64((static_cast<uint64_t>(id_hi) << 32) | id_lo);
      if (kind != SAMI_OK) {
        w.bytes(a.data(), a.size()).u8(0);
        hfield = 0;
        if (!b.empty()) {
          // The second text follows the first and its terminating zero: a first text of 5
          // characters puts it at kFirstData + 6.
          hfield = static_cast<uint16_t>(kFirstData + a.size() + 1);
          w.bytes(b.data(), b.size()).u8(0);
        }
      }
    }
    if (here) w.bytes(handles + 20ull * placed, 20ull * here);
    // placed counts handles over all packets, so the next packet starts at 20 * placed bytes into
    // the array, and the assertion after the loop checks that none were left out.
    placed += here;
    const std::vector<uint8_t> &data = w.data();
    xmit_cb_t *x = alloc_xcb(&s->chain, 1, static_cast<int>(PEER_HDR_LEN + data.size()), 0);
    x->kind = XCB_TOPEER;
    x->owner = s;
    x->slots_used = 1;
    x->slots[0].length = x->total_length = PEER_HDR_LEN + static_cast<uint32_t>(data.size());
    auto *h = static_cast<uint8_t *>(x->slots[0].buf);
    put_peer_msg_hdr(h, kPeerMatchKind, s->seq, s->index, static_cast<uint16_t>(p), static_cast<uint16_t>(packets),
                     first ? kMatchHdr : 0, static_cast<uint16_t>(first ? kFirstData : PEER_HDR_LEN), hfield, 0);
    if (!data.empty()) std::memcpy(h + PEER_HDR_LEN, data.data(), data.size());
    ++s->packets;
  }
  KVQD_ASSERT(placed == count && s->packets == packets, placed, s->packets);
  // The block is queued only when its packets are complete and is not touched here afterwards.
  pci_enqueue_smb(s);
}

void sami_send_rsp(const sami_record_t *rec, const uint8_t *handles, uint32_t count, int code, int kind,
                   const char *text, const char *text2, uint32_t id_lo, uint32_t id_hi) {
  sami_send_match(rec->domain ? rec->domain : &cluster_domain_info[0], rec->node, rec->reg_index, rec->reg_seq,
                  handles, count, code, kind, text, text2, id_lo, id_hi);
}

// ---- lifecycle -----------------------------------------------------------------------------

void sami_re_enable_notification(uint16_t class_id) {
  for (sami_record_t *r : records_of(class_id)) {
    // A record marked as not here is left alone, because its request belongs to another node.
    if (r->flags & SAMI_F_NOT_HERE) continue;
    // With both state bits cleared the record counts as waiting for an answer again, so commands
    // arriving meanwhile are parked. The bits change before the start is made, so that an answer's
    // flags cannot be overwritten here.
    r->flags = static_cast<uint16_t>((r->flags & ~(SAMI_F_STARTED | SAMI_F_FAILED)) | SAMI_F_EXTEND);
    cmdu_start_monitor_match_set(class_id, r);
  }
}

void sami_clean_up(cluster_domain_info_t *domain, uint16_t node) {
  // The class ids are copied first because removing a class's last record erases its entry from
  // the map.
  std::vector<uint16_t> ids;
  for (auto &[id, h] : heads()) ids.push_back(id);
  for (uint16_t id : ids)
    for (sami_record_t *r : records_of(id)) {
      if (r->domain != domain || r->node != node) continue;
      // A record whose start is unanswered must stay until the answer comes, since that answer
      // tells whether there is a match set to stop. It is only marked, and sami_match_rsp removes
      // it.
      if (!(r->flags & (SAMI_F_STARTED | SAMI_F_FAILED))) {
        r->flags |= SAMI_F_REMOVE;
        continue;
      }
      // Elements are parked only while an answer is awaited and are taken out when it arrives, so
      // a started or failed record holds none.
      KVQD_ASSERT(!r->parked, r->index, r->node);
      stop_and_remove(r);
    }
}

// ---- moving a registration's request -------------------------------------------------------

const char *sami_reg_select(const cmd_trkng_blk_t *reg) {
  const xmit_cb_t *x = reg->cmd_buf;
  if (!x || x->slots_used < 2 || !x->slots[1].buf || !x->slots[1].length) return nullptr;
  const auto *s = static_cast<const char *>(x->slots[1].buf);
  return std::memchr(s, 0, x->slots[1].length) ? s : nullptr;
}

namespace {

bool recorded(const cmd_trkng_blk_t *reg) {
  return reg && reg->eye_catcher == CTB_EYE && (reg->flags & CTB_F_REGISTERED) && reg->genus_blk;
}

// The registration's single target in the peer domain (0: none).
uint16_t single_target(const cmd_trkng_blk_t *reg) {
  return (reg->flags & CTB_F_SINGLE_NODE) ? static_cast<uint16_t>(reinterpret_cast<uintptr_t>(reg->select_data)) : 0;
}
void set_single_target(cmd_trkng_blk_t *reg, uint16_t node) {
  // select_data is either allocated memory or, with CTB_F_SINGLE_NODE set, a node number stored in
  // the pointer itself. The flag is tested before it is set, so memory is freed once and a number
  // is never passed to free.
  if (!(reg->flags & CTB_F_SINGLE_NODE)) std::free(reg->select_data);
  reg->flags |= CTB_F_SINGLE_NODE;
  reg->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(node));
}

// A start for the registration at one node (this node as itself: -1), or nothing without a
// select string.
void start_at(cmd_trkng_blk_t *reg, int node, int pd_id, bool extend) {
  if (const char *sel = sami_reg_select(reg)) {
    cmdu_make_sami_cmd(reg, keeps_registration(reg), node, pd_id, extend, sel);
    // The flag records that a request is out, so it is set only when a command was really made.
    reg->flags |= CTB_F_SAMI;
  }
}

// True when some peer-domain entry or the node list of the registration still has a target.
bool any_target(const cmd_trkng_blk_t *reg) {
  const auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(reg->ptb);
  if (!ptb) return false;
  if (ptb->nodes && ptb->nodes->count) return true;
  for (uint32_t i = 0; i < ptb->count; ++i)
    if (!(ptb->entries[i].flags & PTBE_F_DONE) && ptb->entries[i].serving) return true;
  return false;
}

// An alternate for the failed node in the registration's entry of its peer domain: the start
// goes there, or, without one, the requests end when no entry has a target left.
void dm_alternate(cmd_trkng_blk_t *reg, ptb_entry_t *e, uint16_t failed, bool extend) {
  // The call receives the address of e and may change it, which is why e is tested again after it.
  // Without an entry there is no alternate to look for.
  const uint16_t alt = e ? get_alt_node_in_mnpd(reg, failed, &e) : NO_NODE;
  if (alt != NO_NODE && alt != failed && e) {
    e->serving = alt;
    start_at(reg, alt, e->pd_id, extend);
    return;
  }
  // The entry loses its target before any_target runs, otherwise the failed node would still count
  // as one.
  if (e) e->serving = 0;
  if (!any_target(reg)) reg->flags &= ~CTB_F_SAMI;
}

}  // namespace

// Returns 0 when the request was moved and 1 when this registration or node id cannot be
// redirected, in which case the registration has not been changed.
int sami_redirect_rsp(cmd_trkng_blk_t *reg, uint64_t node_id, int kind) {
  if (!recorded(reg) || !(reg->flags & RT_PEER_DOMAINS)) return 1;
  const bool extend = kind == SAMI_ERR_NOT_HERE;
  if (reg->flags & SCOPE_PD) {
    const uint16_t to = get_node_num_from_ID(&cluster_domain_info[0], node_id);
    if (to == 0 || to == NO_NODE) return 1;
    // The old target is read first because set_single_target overwrites it, and the command for
    // the old node still needs it.
    const uint16_t old = single_target(reg);
    cmdu_make_sami_cmd(reg, 0, old ? old : 0, 0, 0, nullptr);
    set_single_target(reg, to);
    start_at(reg, to, 0, extend);
    return 0;
  }
  if (reg->flags & SCOPE_DM) {
    const uint16_t to = get_node_num_from_ID(&cluster_domain_info[1], node_id);
    if (to == 0 || to == NO_NODE) return 1;
    const uint16_t pd = get_mnpd_id_from_node(to);
    ptb_entry_t *e = pd == NO_NODE ? nullptr : get_ptb_info_from_mnpd_id(static_cast<peer_domain_trkng_blk_t *>(reg->ptb), pd);
    if (!e) return 1;
    const uint16_t old = e->serving;
    e->serving = to;
    update_mnpd_pnc(reg->class_id, pd, to);
    // Nothing goes to the old node if there was none (0) or if the answer names the node already
    // serving.
    if (old && old != to) cmdu_make_sami_cmd(reg, 0, old, pd, 0, nullptr);
    start_at(reg, to, pd, extend);
    return 0;
  }
  return 1;
}

// Here c is the request that failed, not the registration; its body gives the index and sequence
// number of the registration to move. The result is 0 when the failure was handled by moving it
// and 1 otherwise.
int sami_redirect_err(cmd_trkng_blk_t *c, uint16_t failed) {
  sami_cmd s = read_cmd(c);
  if (!s.ok) return 1;
  auto *reg = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, s.reg_index));
  if (!recorded(reg) || reg->seq != s.reg_seq) return 1;
  const bool extend = s.flags & SAMI_F_EXTEND;
  if (reg->flags & SCOPE_PD) {
    set_single_target(reg, node_number_SR);
    start_at(reg, -1, 0, extend);
    return 0;
  }
  if (reg->flags & SCOPE_DM) {
    // The failed node is looked up in the request's own tracking block. The peer domain id found
    // there then leads to the matching entry in the registration's block, which is the one that
    // gets changed.
    ptb_entry_t *failed_entry = get_ptb_info_from_node(static_cast<peer_domain_trkng_blk_t *>(c->ptb), failed);
    if (!failed_entry) return 1;
    const mn_pd_blk_t *pd = mnpd_by_id(failed_entry->pd_id);
    if (!pd || pd->member_count < 2) return 1;  // no further node in that domain
    dm_alternate(reg, get_ptb_info_from_mnpd_id(static_cast<peer_domain_trkng_blk_t *>(reg->ptb), pd->id), failed,
                 extend);
    return 0;
  }
  return 1;
}

void sami_redirect_alternate(cmd_trkng_blk_t *reg, uint16_t lost) {
  if (!recorded(reg)) return;
  if (reg->flags & SCOPE_PD) {
    // A registration that points to another node by now is not affected by the loss of this one,
    // and the same holds for the entry in the other branch.
    if (single_target(reg) != lost) return;
    set_single_target(reg, node_number_SR);
    start_at(reg, -1, 0, true);
  } else if (reg->flags & SCOPE_DM) {
    ptb_entry_t *e = get_ptb_info_from_node(static_cast<peer_domain_trkng_blk_t *>(reg->ptb), lost);
    if (!e || e->serving != lost) return;
    dm_alternate(reg, e, lost, true);
  }
}

void sami_send_error(cmd_trkng_blk_t *c, uint16_t node) {
  sami_cmd s = read_cmd(c);
  // No error event is raised for an extending request.
  if (!s.ok || (s.flags & SAMI_F_EXTEND)) return;
  auto *reg = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, s.reg_index));
  if (!reg || reg->eye_catcher != CTB_EYE || reg->seq != s.reg_seq || !(reg->flags & CTB_F_REGISTERED)) return;
  int mode;
  if (reg->flags & SCOPE_PD) mode = 0;
  else if (reg->flags & SCOPE_DM) mode = 1;
  else return;
  const char *name = get_node_name_from_number(mode, node);
  char num[16];
  // A 16-bit node number has at most 5 digits, so 16 bytes are enough. The number stands in for
  // the name when the node has none.
  std::snprintf(num, sizeof num, "%u", node);
  if (!name) name = num;
  cmd_err_desc_t *ced = vqp_make_ced(reg->locale, kMsgNodeLeft, "s", name);
  gettimeofday(&current_timestamp, nullptr);
  evgen_err_event_notify(reg, &invalid_resource_handle, kErrNodeLeft, 0, ced, name, 0, name, node);
  std::free(ced);
}

int sami_keeps_registration(const cmd_trkng_blk_t *reg) { return keeps_registration(reg); }
