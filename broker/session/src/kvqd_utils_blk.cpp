// kvqd_utils_blk: message buffers and their release.
#define KVQD_SRC "kvqd_utils_blk"
#include "kvqd_blk.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_utils.h"

// Allocates, grows, queues and releases message blocks, and does the same for command tracking
// blocks and resource handle lists. A message block gathers its data through slots, which either
// own a heap buffer or point into a received block that is shared by reference count. A reader
// offers the received block, handlers turn pieces of it into slots, and the reader then withdraws
// its offer; the memory goes with the last reference. The share table and the current offer are
// plain globals with no lock around them. Release of a tracking block works by asking: it goes
// only when nothing counts on it any more, and it takes its reply buffer and most handle lists
// along.
void (*kvq_charge_rm_hook)(xmit_cb_t *xcb, int charge) = nullptr;

namespace {
constexpr int kCntXcbAllocated = 50, kCntXcbFree = 51, kCntXcbFreeUnknown = 62;

int free_counter(uint8_t kind) {
  switch (kind) {
    case XCB_CMDLIST: return 52;
    case XCB_MCMDLIST: return 53;
    case XCB_CLNTCMD: return 54;
    case XCB_CLNTRSP: return 55;
    case XCB_FRMPEER: return 56;
    case XCB_ALLPEER: return 57;
    case XCB_TOPEER: return 58;
    case XCB_PEERRSP: return 59;
    case XCB_RMRSP: return 60;
    case XCB_KVQCMD: return 61;
    default: return kCntXcbFreeUnknown;
  }
}
// The slots follow the header in the same allocation, so the size depends on the slot count alone,
// not on the buffers.
size_t xcb_bytes(uint32_t slots) { return sizeof(xmit_cb_t) + sizeof(xcb_slot_t) * slots; }

// Shared received blocks by handle (index + 1); freed entries are taken again first.
struct SharedBlock {
  uint8_t *base;
  uint32_t len;
  uint32_t refs;
  uint64_t shared;  // bytes handed to slots
};
std::vector<SharedBlock> shared_blocks;
std::vector<uint32_t> free_handles;
// Handles start at 1, so 0 in `offered` means that no block can be shared at present.
uint32_t offered = 0, live_blocks = 0;
// Smaller pieces are copied: a slot and a gather element cost more than the copy.
constexpr uint32_t kShareMin = 16 * 1024;

// Drops one reference, held either by the offer or by a slot. The handle is reused only after the
// last one has gone, so a slot's handle cannot come to mean another block while the slot still
// holds it.
void release_block(uint32_t h) {
  SharedBlock &b = shared_blocks[h - 1];
  KVQD_ASSERT(b.refs > 0, h, 0);
  if (--b.refs) return;
  std::free(b.base);
  b = {};
  free_handles.push_back(h);
  --live_blocks;
}
}  // namespace

// Takes ownership of `block`, which must come from malloc since release_block frees it. The count
// starts at 1 for the offer itself, so the block survives handling even if no slot takes a piece.
// Offers nest: the caller keeps the returned handle and passes it to xcb_block_withdraw, innermost
// offer first.
uint32_t xcb_block_offer(void *block, uint32_t len) {
  uint32_t h;
  if (!free_handles.empty()) {
    h = free_handles.back();
    free_handles.pop_back();
  } else {
    shared_blocks.push_back({});
    h = static_cast<uint32_t>(shared_blocks.size());
  }
  // A slot stores the handle in the same word as the XCB_PART_CONT bit, so a handle must stay
  // below that bit.
  KVQD_ASSERT(h < XCB_PART_CONT, h, len);
  shared_blocks[h - 1] = {static_cast<uint8_t *>(block), len, 1, 0};
  ++live_blocks;
  uint32_t previous = offered;
  offered = h;
  return previous;
}

// Ends the current offer and makes the outer one current again. With two slots still holding
// pieces, the count falls from 3 to 2 and the memory stays until free_xcb has released both.
void xcb_block_withdraw(uint32_t previous) {
  uint32_t h = offered;
  offered = previous;
  if (h) release_block(h);
}

// Points a slot at `len` bytes of the offered block instead of copying them; 0 means nothing was
// changed and the caller still has to place the data. The share test stops one late piece from
// pinning a large block: with nothing shared yet, 20000 bytes at offset 10000 pass (40000 against
// 30000), but at offset 30000 they fail (40000 against 50000). The slot must hold neither a buffer
// of its own nor another handle, as both fields are overwritten.
int xcb_slot_share(xcb_slot_t *s, const void *p, uint32_t len) {
  if (!offered || len < kShareMin) return 0;
  SharedBlock &b = shared_blocks[offered - 1];
  const uintptr_t at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(b.base);
  // The length is compared with what remains after the offset, so no sum can wrap round.
  if (at < base || at - base > b.len || len > b.len - (at - base)) return 0;
  // Most of the block up to these bytes must go to slots as well.
  if (2 * (b.shared + len) < (at - base) + len) return 0;
  b.shared += len;
  ++b.refs;
  s->buf = const_cast<void *>(p);
  // Capacity 0 tells free_xcb that the slot does not own `buf`; the handle in `part` releases it
  // instead.
  s->capacity = 0;
  s->length = len;
  s->part = (s->part & XCB_PART_CONT) | offered;
  return 1;
}

uint32_t xcb_shared_blocks(void) { return live_blocks; }

// The variable arguments are int buffer sizes, one per slot. 0 ends the list and leaves the
// remaining slots without buffers, 1 gives a slot with no buffer, and -1 repeats the previous size
// for all remaining slots. With four slots, the sizes 100, -1 give four buffers of 100 bytes.
xmit_cb_t *alloc_xcb(xcb_queue_t *queue, uint32_t slot_count, ...) {
  KVQD_ASSERT(slot_count >= 1, slot_count, 0);
  auto *x = static_cast<xmit_cb_t *>(kvqd_malloc_clear(xcb_bytes(slot_count)));
  x->eye_catcher = XCB_EYE;
  x->src_id = 65535;
  x->slot_count = slot_count;
  ++daemon_cntrs[kCntXcbAllocated];
  va_list ap;
  va_start(ap, slot_count);
  int prev = 0;
  bool repeat = false;
  for (uint32_t i = 0; i < slot_count; ++i) {
    int size;
    if (repeat) {
      size = prev;
    } else {
      size = va_arg(ap, int);
      if (size == 0) break;
      if (size == -1) {
        repeat = true;
        // With no usable size before the -1, the repeated size is 512.
        size = prev < 2 ? 512 : prev;
        prev = size;
      }
    }
    if (size > 1) {
      x->slots[i].buf = kvqd_malloc(static_cast<size_t>(size));
      x->slots[i].capacity = static_cast<uint32_t>(size);
    }
    if (!repeat) prev = size;
  }
  va_end(ap);
  if (queue) xcb_enqueue(queue, x);
  return x;
}

// Puts the slots and a data area of `bytes` in one allocation, with the area on an 8-byte
// boundary. Slots that point into the area must keep capacity 0, because free_xcb would otherwise
// free an address inside the block.
xmit_cb_t *alloc_xcb_with_area(uint32_t slot_count, uint32_t bytes, void **area) {
  KVQD_ASSERT(slot_count >= 1, slot_count, 0);
  const size_t head = (xcb_bytes(slot_count) + 7) & ~size_t(7);
  auto *x = static_cast<xmit_cb_t *>(kvqd_malloc_clear(head + bytes));
  x->eye_catcher = XCB_EYE;
  x->src_id = 65535;
  x->slot_count = slot_count;
  ++daemon_cntrs[kCntXcbAllocated];
  *area = reinterpret_cast<uint8_t *>(x) + head;
  return x;
}

// The block may move, so only the returned pointer is valid afterwards, and a queue must not still
// link to the old one. Asking for 1 more slot takes 10 slots to 15 and 100 slots to 150.
xmit_cb_t *realloc_xcb(xmit_cb_t *xcb, uint32_t n) {
  // A reply that gathers thousands of records grows by half of what it has, not by a few slots
  // at a time (each growth moves every slot).
  uint32_t old = xcb->slot_count, now = old + std::max(n + 4, old / 2);
  auto *x = static_cast<xmit_cb_t *>(kvqd_realloc_clear(xcb, xcb_bytes(now), xcb_bytes(old)));
  x->slot_count = now;
  return x;
}

void free_xcb(xmit_cb_t *xcb) {
  if (!xcb) return;
  KVQD_ASSERT(xcb->eye_catcher == XCB_EYE, xcb, xcb->eye_catcher);
  ++daemon_cntrs[kCntXcbFree];
  ++daemon_cntrs[free_counter(xcb->kind)];
  if (xcb->flags & XCB_F_CHARGED) {
    // The hook runs while the slots are still intact, before any buffer is freed.
    if (kvq_charge_rm_hook) kvq_charge_rm_hook(xcb, 0);
    xcb->flags &= static_cast<uint8_t>(~XCB_F_CHARGED);
  }
  // Goes through slot_count rather than slots_used, so buffers allocated for slots that were never
  // filled are freed too.
  for (uint32_t i = 0; i < xcb->slot_count; ++i) {
    if (xcb->slots[i].capacity && xcb->slots[i].buf) std::free(xcb->slots[i].buf);
    if (uint32_t h = xcb->slots[i].part & ~XCB_PART_CONT) release_block(h);
  }
  xcb->eye_catcher = 0;
  std::free(xcb);
}

// A block has a single link, so it can be in one queue at a time. The tail is read only when the
// head is set.
void xcb_enqueue(xcb_queue_t *queue, xmit_cb_t *xcb) {
  xcb->next = nullptr;
  if (!queue->head) queue->head = xcb;
  else queue->tail->next = xcb;
  queue->tail = xcb;
}

void free_xcb_queue(xcb_queue_t *queue) {
  for (xmit_cb_t *x = queue->head, *next; x; x = next) {
    next = x->next;
    free_xcb(x);
  }
  queue->head = queue->tail = nullptr;
}

// ---- command tracking blocks and handle lists ---------------------------------------------
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_secthr.h"
#include "kvqd_trc.h"


void (*ctb_release_parts)(cmd_trkng_blk_t *ctb) = nullptr;
void (*rhcb_release)(void *rhcb) = nullptr;

namespace {
constexpr int kCntCtbCreated = 18, kCntCtbFreed = 19, kCntRhclCreated = 82, kCntRhclFreed = 83;
constexpr uint8_t kGenusDirect = 4;  // commands sent direct to a resource manager

// Cleared links mark the block as being in no list, which free_ctb_check tests before it unlinks.
void ctb_unlink(cmd_trkng_blk_t *ctb) {
  auto *prev = static_cast<cmd_trkng_blk_t *>(ctb->prev);
  auto *next = static_cast<cmd_trkng_blk_t *>(ctb->next);
  // List heads (ctb_list_t) share the two link words at the start of a block.
  static_cast<ctb_list_t *>(static_cast<void *>(prev))->next = next;
  static_cast<ctb_list_t *>(static_cast<void *>(next))->prev = prev;
  ctb->next = ctb->prev = nullptr;
}
}  // namespace

cmd_trkng_blk_t *alloc_ctb(uint32_t targets, const void *cmd, uint32_t cmd_len, const void *identity,
                           uint32_t flags, const char *locale) {
  // One allocation: the block, its copy of the command, of the identity record and of the
  // locale name (a block is made for every command).
  size_t head = sizeof(cmd_trkng_blk_t) + sizeof(ctb_target_t) * targets;
  uint32_t id_size = 0, id_type = 0;
  if (identity) {
    std::memcpy(&id_size, identity, 4);
    std::memcpy(&id_type, static_cast<const uint8_t *>(identity) + 4, 4);
  }
  const char *loc = locale ? locale : "C";
  const size_t loc_len = std::strlen(loc) + 1;
  // Identity and locale start on 8-byte boundaries. If head and command end at 301, the identity
  // starts at 304; with 20 bytes of identity the locale starts at 328, and "C" with its terminator
  // makes the total 330.
  const size_t id_at = (head + cmd_len + 7) & ~size_t(7);
  const size_t loc_at = id_at + ((id_size + size_t(7)) & ~size_t(7));
  const size_t total = loc_at + loc_len;
  KVQD_ASSERT(total <= UINT32_MAX, total, cmd_len);
  auto *c = static_cast<cmd_trkng_blk_t *>(kvqd_malloc_clear(total));
  auto *base = reinterpret_cast<uint8_t *>(c);
  c->eye_catcher = CTB_EYE;
  c->block_len = static_cast<uint32_t>(total);
  c->cmd = base + head;
  c->cmd_len = cmd_len;
  if (cmd_len) std::memcpy(c->cmd, cmd, cmd_len);
  if (identity) {
    c->identity = base + id_at;
    if (id_type != 0) std::memcpy(c->identity, identity, id_size);
  }
  c->locale = reinterpret_cast<char *>(base + loc_at);
  std::memcpy(c->locale, loc, loc_len);
  c->target_count = static_cast<uint16_t>(targets);
  c->flags |= flags;
  c->origin_index = c->origin_seq = 0xFFFFFFFFu;
  c->index = save_ptr_get_index(&idxctrl_cmd_trkng_blk, c);
  c->seq = next_unique_sequence_number();
  c->hops = hop_count_SR;
  c->class_id = 8191;
  // Linked to itself, the ring is empty.
  c->smb_next = c->smb_prev = &c->smb_next;
  ++daemon_cntrs[kCntCtbCreated];
  if (trc_on(TRC_CMDPROC, 0))
    tr_record_values_64_1(KVQD_TRC_COMP, 141, 2, static_cast<uint64_t>(c->index),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)));
  return c;
}

// Frees the block and returns 1, or returns 0 and leaves it untouched while references,
// outstanding replies or CTB_F_KEEP hold it. After a 1 the caller must not use the pointer again.
int free_ctb_check(cmd_trkng_blk_t *c) {
  KVQD_ASSERT(c && c->eye_catcher == CTB_EYE, c, c ? c->eye_catcher : 0);
  if (trc_on(TRC_CMDPROC, 0))
    tr_record_values_64_1(KVQD_TRC_COMP, 142, 6, static_cast<uint64_t>(c->index),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)),
                          static_cast<uint64_t>(c->refs), static_cast<uint64_t>(c->outstanding),
                          static_cast<uint64_t>(c->flags),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c->session)));
  if (c->refs != 0 || c->outstanding != 0 || (c->flags & CTB_F_KEEP)) return 0;
  // Which flag says that select_data belongs to someone else depends on the genus.
  bool not_owned = c->genus == CTB_GENUS_UNREG ? (c->flags & CTB_F_UNREG_NODE) : (c->flags & CTB_F_SINGLE_NODE);
  if (!not_owned) std::free(c->select_data);
  c->select_data = nullptr;
  sec_context_t ctx = static_cast<sec_context_t>(c->sec_ctx);
  dsec_free_context(&ctx);
  c->sec_ctx = nullptr;
  if (ctb_release_parts) ctb_release_parts(c);
  // Only a batch sent direct to a manager (genus 4) keeps the entry map in its genus block.
  if (c->genus == kGenusDirect && (c->flags2 & CTB_F2_ENTRY_MAP)) {
    std::free(c->genus_blk);
    c->genus_blk = nullptr;
  }
  if (c->genus != CTB_GENUS_QDEF)
    for (auto &h : c->hlist) {
      free_rhcl(static_cast<rsrc_handle_list_t *>(h));
      h = nullptr;
    }
  free_xcb(c->cmd_buf);
  // Put there later (a peer's identity, say), they are the block's to free.
  auto own = [c](const void *p) {
    auto *b = reinterpret_cast<const uint8_t *>(c), *q = static_cast<const uint8_t *>(p);
    return q >= b && q < b + c->block_len;
  };
  // Identity and locale normally lie inside the block's own allocation and go with it; only a
  // pointer outside that range is a separate allocation.
  if (!own(c->identity)) std::free(c->identity);
  if (!own(c->locale)) std::free(c->locale);
  if (c->session && c->next) ctb_unlink(c);
  if (trc_on(TRC_CMDPROC, 0))
    tr_record_values_64_1(KVQD_TRC_COMP, 143, 2, static_cast<uint64_t>(c->index),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)));
  // The index is given up before the memory, so a lookup by index cannot lead to a freed block.
  remove_ptr_for_index(&idxctrl_cmd_trkng_blk, c->index);
  c->eye_catcher = 0;
  std::free(c);
  ++daemon_cntrs[kCntCtbFreed];
  return 1;
}

// The socket writer calls this when a kept XCB_CMDLIST block has been written in full, passing the
// block's owner.
void ctb_command_written(void *owner) {
  auto *c = static_cast<cmd_trkng_blk_t *>(owner);
  if (c->eye_catcher == CTB_EYE) c->flags &= ~CTB_F_CMD_QUEUED;
}

rsrc_handle_list_t *alloc_rhcl(uint32_t capacity) {
  auto *l = static_cast<rsrc_handle_list_t *>(kvqd_malloc_clear(sizeof(rsrc_handle_list_t)));
  l->eye_catcher = RHCL_EYE;
  l->capacity = capacity;
  if (capacity) l->entries = static_cast<rhcl_entry_t *>(kvqd_malloc_clear(sizeof(rhcl_entry_t) * capacity));
  ++daemon_cntrs[kCntRhclCreated];
  return l;
}

void free_rhcl(rsrc_handle_list_t *l) {
  if (!l) return;
  KVQD_ASSERT(l->eye_catcher == RHCL_EYE, l, l->eye_catcher);
  // Only the first `used` entries are visited; the rest of the capacity holds no references to
  // release.
  for (uint32_t i = 0; i < l->used; ++i)
    if (l->entries[i].rhcb && rhcb_release) rhcb_release(l->entries[i].rhcb);
  std::free(l->entries);
  l->eye_catcher = 0;
  std::free(l);
  ++daemon_cntrs[kCntRhclFreed];
}
