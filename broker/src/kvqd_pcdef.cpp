// Class definitions from peers. A managed node lists the classes it defines to its management
// servers; a server queues, per class, the offers of the classes it lacks or holds in an older
// fetched version, asks one peer at a time (only peers offering the highest version), keeps a
// lower version received meanwhile in a temporary file and installs the best one into the
// fetched-definitions directory, then loads it. Everything a peer sends is read through the
// bounded reader; a name is taken only as the loader would take it from a file name, and a
// file only after the checks the loader makes.
#define KVQD_SRC "kvqd_pcdef"
#include "kvqd_pcdef.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_blk.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer_wire.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/bytes.h"
#include "vn/cdef.h"
#include "vn/cdef_format.h"
#include "vn/files.h"
#include "vn/root.h"

// Slots are indexed directly by class id. cfa_ptrs_cnt is the number of slots and cfa_ptrs_ptr_cnt
// the number in use. anchor_for grows the table, and free_anchor releases it as a whole when the
// last anchor goes, so a pointer into it must not be kept across either call.
cdef_fetch_anchor_t **cfa_ptrs = nullptr;
uint32_t cfa_ptrs_cnt = 0;
uint32_t cfa_ptrs_ptr_cnt = 0;
pcdef_stats_t pcdef_stats = {};

namespace {

// Indexes into daemon_cntrs: anchors made and freed, offers made and freed. Outside pcdef_reset,
// made minus freed is the number alive.
enum : int { kCntCfaMade = 84, kCntCfaFreed = 85, kCntCfrMade = 86, kCntCfrFreed = 87 };
constexpr size_t kHdr = PEER_HDR_LEN;
constexpr size_t kMaxPayload = kvqd::peer::kMaxPayload;
constexpr size_t kDataHead = 24;  // kind 10 before the name
constexpr uint16_t kMinLevelForList = 11;

// Why a fetch failed (traced with the class).
enum : int { kNotFound = 1, kBadSize = 100, kBadChunk = 101, kNoDir = 102, kNoOpen = 103, kNoWrite = 104,
             kNoSync = 105, kMismatch = 106, kBadImage = 107 };

void default_send(int domain, uint16_t node, uint8_t kind, std::vector<std::vector<uint8_t>> &payloads,
                  bool separate);

// The connection's offer list hangs on lc->fetch_list and is made on first use, when make is true.
// It is owned here: pcdef_close_conn and pcdef_reset delete it and clear the pointer.
pcdef_conn_t *state_of(log_conn_cb_t *lc, bool make) {
  if (!lc) return nullptr;
  if (!lc->fetch_list && make) lc->fetch_list = new pcdef_conn_t{};
  return static_cast<pcdef_conn_t *>(lc->fetch_list);
}

// A connection carries one fetch at a time. One that never had an offer has no state and counts as
// idle.
bool conn_idle(log_conn_cb_t *lc) {
  const pcdef_conn_t *pc = state_of(lc, false);
  return !pc || !pc->current;
}

int conn_domain(const log_conn_cb_t *lc) { return pci_peer_conn_domain(lc); }

// Only counts and traces; the caller still has to return its own error code.
void drop(const char *why, const log_conn_cb_t *lc) {
  ++pcdef_stats.dropped;
  if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: message of node %u dropped: %s\n", lc ? lc->peer_node : 0, why);
}

// A received image waits under its class name and version, so name Disk at version 18 gives
// Disk.cdef.00000012. It lies in the same directory as the installed file, which lets install move
// it with a plain rename.
std::string tmp_path(const cdef_fetch_anchor_t *a, uint32_t version) {
  char v[16];
  std::snprintf(v, sizeof v, "%08x", version);
  return pcdef_dir() + "/" + a->name + ".cdef." + v;
}
std::string installed_path(const std::string &name) { return pcdef_dir() + "/" + name + ".cdef"; }

// Flushes the directory entry, so that a rename just made survives a crash. Failure is ignored, as
// the file is already in place for the running daemon.
void sync_dir() {
  int fd = open(pcdef_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The folder and any missing parent, mode 0755: 0 or an errno value.
int make_dir(const std::string &dir) {
  // Each prefix ending before a slash is made in turn, then the whole path: /a/b gives mkdir of /a
  // and then of /a/b. Starting at 1 skips the leading slash.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    // EEXIST also comes back when the name is taken by something other than a directory, which is
    // why the stat below has the last word.
    if (mkdir(dir.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The payload of a received packet (its header already checked by the receive path).
bool payload_of(const std::vector<uint8_t> &pkt, std::span<const uint8_t> &out) {
  // The length word at offset 24 of the header says how much follows it. The view fails if the
  // packet is shorter than that, and out points into pkt, so it is valid only as long as the
  // packet is.
  vn::Reader r(pkt.data(), pkt.size(), vn::host_order());
  uint32_t len = 0;
  if (!r.peek_at(24, len) || !r.seek(kHdr)) return false;
  return r.view(len, out);
}

// A name of `len` bytes (with its NUL) at `off` inside `p`, checked; empty when refused.
bool read_name(std::span<const uint8_t> p, size_t off, size_t len, std::string &out) {
  // len counts the closing NUL, which is checked but left out of the string. A zero length is
  // refused by pcdef_class_name_ok before len - 1 is formed.
  vn::Reader r(p, vn::host_order());
  std::span<const uint8_t> v;
  if (!r.seek(off) || !r.view(len, v) || !pcdef_class_name_ok(v.data(), v.size())) return false;
  out.assign(reinterpret_cast<const char *>(v.data()), len - 1);
  return true;
}

// The loader's checks of a whole image (size, format word, checksum) and the class it carries:
// its class section must name the class offered, at the version offered.
bool image_ok(std::span<const uint8_t> img, const std::string &name, uint32_t version) {
  using namespace vn::cdef;
  // The header size is tested first because the later reads and the subtraction in the count check
  // rely on it. The length word leaves out its own four bytes, so a 1000-byte image must carry
  // 996.
  if (img.size() < kHeaderSize || img.size() > kMaxFileSize) return false;
  vn::Reader r(img, vn::host_order());
  uint32_t len = 0, fmt = 0, sum = 0, count = 0;
  if (!r.peek_at(hdr::length, len) || static_cast<uint64_t>(len) + 4 != img.size()) return false;
  if (!r.peek_at(hdr::format, fmt) || fmt != kFormatWord) return false;
  if (!r.peek_at(hdr::checksum, sum) || sum != checksum(img, vn::host_order())) return false;
  // Dividing the room by the anchor size, instead of multiplying the count, cannot overflow. Once
  // it holds, each anchor read in the loop lies inside the image, so those results need no test.
  if (!r.peek_at(hdr::dsect_count, count) || count > (img.size() - kHeaderSize) / kAnchorSize) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + kAnchorSize * i;
    uint32_t type = 0, off = 0, slen = 0;
    r.peek_at(at + anc::type, type);
    r.peek_at(at + anc::offset, off);
    r.peek_at(at + anc::length, slen);
    if (type != CDB_DSECT_CLASS) continue;
    // Written as a subtraction after off has been bounded; off + slen could wrap around in 32
    // bits.
    if (off > img.size() || img.size() - off < slen || slen < kClassSize) return false;
    vn::Reader s(img.data() + off, slen, vn::host_order());
    uint32_t soff = 0, noff = 0, ver = 0;
    s.peek_at(rc::strings, soff);
    s.peek_at(rc::name, noff);
    s.peek_at(rc::version, ver);
    // The name offset counts from the string area, which itself counts from the section start.
    // With slen 200 and soff 150, noff must be below 50.
    if (soff > slen || noff >= slen - soff || ver != version) return false;
    const char *n = reinterpret_cast<const char *>(img.data() + off + soff + noff);
    const size_t max = slen - soff - noff;
    // The search for the NUL stops at the section end. If none is found, nl equals max and the
    // image is refused. Only the first class section is judged.
    const size_t nl = strnlen(n, max);
    return nl < max && name.size() == nl && std::memcmp(n, name.data(), nl) == 0;
  }
  return false;
}

// ---- the table of anchors -------------------------------------------------------------------

cdef_fetch_anchor_t *anchor_for(uint16_t id, const char *name, uint16_t name_len) {
  // Room is made for the id and 15 more, so id 40 on an empty table gives 56 slots. The new slots
  // must be cleared, since realloc leaves them undefined and a null slot is what marks a class
  // without an anchor.
  if (id >= cfa_ptrs_cnt) {
    const uint32_t n = static_cast<uint32_t>(id) + 16;
    auto **t = static_cast<cdef_fetch_anchor_t **>(std::realloc(cfa_ptrs, sizeof(void *) * n));
    KVQD_ASSERT(t, n, 0);
    for (uint32_t i = cfa_ptrs_cnt; i < n; ++i) t[i] = nullptr;
    cfa_ptrs = t;
    cfa_ptrs_cnt = n;
  }
  if (cfa_ptrs[id]) return cfa_ptrs[id];
  // A new anchor has no offers yet. queue_cdef_fetch adds the first one directly afterwards, and
  // remove_cdef_fetch frees the anchor with its last one, so an anchor at rest has at least one
  // offer.
  auto *a = new cdef_fetch_anchor_t{};
  a->eye_catcher = CFA_EYE;
  a->class_id = id;
  a->held = CFA_NO_VERSION;
  a->name_len = name_len;
  std::memcpy(a->name, name, name_len);
  a->name[name_len] = '\0';
  cfa_ptrs[id] = a;
  ++cfa_ptrs_ptr_cnt;
  ++daemon_cntrs[kCntCfaMade];
  return a;
}

// Also removes the temporary file the anchor still owns. A caller that wants to keep that file
// must set held to CFA_NO_VERSION beforehand, as next_cdef_fetch does.
void free_anchor(cdef_fetch_anchor_t *a) {
  if (a->class_id < cfa_ptrs_cnt && cfa_ptrs[a->class_id] == a) {
    cfa_ptrs[a->class_id] = nullptr;
    if (cfa_ptrs_ptr_cnt) --cfa_ptrs_ptr_cnt;
  } else if (trc_on(TRC_PCI, 0)) {
    trc_printf("pcdef: anchor of class %u not in its slot\n", a->class_id);
  }
  free_tmp_cdef(a);
  a->eye_catcher = 0;
  delete a;
  ++daemon_cntrs[kCntCfaFreed];
  if (cfa_ptrs_ptr_cnt == 0) {
    std::free(cfa_ptrs);
    cfa_ptrs = nullptr;
    cfa_ptrs_cnt = 0;
  }
}

// Renames the file into place, drops the class's other offers and loads it. A server's own
// class is never replaced, nor a loaded class of another name; a file the loader refuses goes.
void install(uint16_t id, const std::string &name, const std::string &from, cdef_fetch_anchor_t *a) {
  // Removing the last offer frees the anchor, so a is dangling from here on. That is why id, name
  // and path come as separate arguments, and why name must not refer to the anchor's own buffer.
  if (a) flush_cdef_queue(a);
  // Looked up again although the offer was checked on arrival: the class may have been loaded or
  // changed while the fetch ran.
  rsrc_class_ctrl *old = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  if (old && ((old->flags & (RCC_DEFINED_HERE | RCC_LOCAL_DIR)) || name != old->rc.u_rc_name)) {
    unlink(from.c_str());
    ++pcdef_stats.failed;
    KVQD_LOG_ERR(KVQD_MSG_2610_218, id, old->flags, name.c_str());
    return;
  }
  const std::string to = installed_path(name);
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_222, "rename", to.c_str(), e, strerror(e));
    unlink(from.c_str());
    ++pcdef_stats.failed;
    return;
  }
  sync_dir();
  // Must be asked before load_cdef, because old may no longer be valid after a successful load;
  // from then on it is only compared as a pointer.
  const bool busy = old && check_class_busy(old);
  load_cdef(to.c_str(), id, CDEF_DIR_FETCHED);
  if (busy) return;  // loaded at the next start
  rsrc_class_ctrl *now = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  // An unchanged pointer means the loader kept what it had, so the new file is taken away again
  // instead of staying installed.
  if (!now || now == old || name != now->rc.u_rc_name) {
    unlink(to.c_str());
    ++pcdef_stats.failed;
    if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: class %u %s refused by the loader, file removed\n", id, name.c_str());
    return;
  }
  ++pcdef_stats.fetched;
  if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: class %u %s installed\n", id, name.c_str());
}

// After a connection became idle: a class of its offers with no fetch running moves on.
void restart_idle(log_conn_cb_t *lc) {
  // next_cdef_fetch may choose another peer, find the best peers busy, or install a held file, all
  // of which leave this connection idle. Remembering the classes tried makes the loop end.
  std::vector<uint16_t> tried;
  for (;;) {
    // State and list are read afresh on each pass, since next_cdef_fetch can remove offers, and
    // even anchors, through install.
    pcdef_conn_t *pc = state_of(lc, false);
    if (!pc || pc->current) return;
    cdef_fetch_anchor_t *found = nullptr;
    for (cdef_fetch_offer_t *o = pc->head; o && !found; o = o->c_next)
      if (o->anchor && !o->anchor->fetching &&
          std::find(tried.begin(), tried.end(), o->anchor->class_id) == tried.end())
        found = o->anchor;
    if (!found) return;
    tried.push_back(found->class_id);
    next_cdef_fetch(found);
  }
}

}  // namespace

// Every outgoing message of this module passes through this pointer. It may be replaced;
// pcdef_reset puts default_send back.
void (*pcdef_send_hook)(int, uint16_t, uint8_t, std::vector<std::vector<uint8_t>> &, bool) = default_send;

std::string pcdef_dir(void) { return vn::root_path("/var/vn/IW/cfg/rmdefs.rem"); }

bool pcdef_class_name_ok(const uint8_t *p, size_t len) {
  // len includes the NUL, so a name has 1 to 255 characters. With no slash allowed and no leading
  // dot, the name stays a single path component when it is put after a directory: ../x is refused,
  // Disk.v2 is taken.
  if (!p || len < 2 || len > 256 || p[len - 1] != 0 || p[0] == '.') return false;
  for (size_t i = 0; i + 1 < len; ++i) {
    const uint8_t c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// ---- the queue ----------------------------------------------------------------------------------

void queue_cdef_fetch(log_conn_cb_t *lc, const pcl_entry_t *e, const char *name) {
  // Each offer is on two lists: the connection's (c_next, c_prev) in order of arrival and the
  // class's (q_next, q_prev) by falling version. highest and lowest mirror the versions at the two
  // ends of the class list.
  if (trc_on(TRC_PCI, 0))
    trc_printf("pcdef: offer of class %u version %u from node %u: %s\n", e->class_id, e->version, lc->peer_node, name);
  if (e->class_id > CFA_MAX_CLASS_ID || e->name_len < 2) return;
  // The offer's name_len counts the NUL, the anchor's does not. If the anchor exists already, its
  // name stays and the one passed is not used.
  cdef_fetch_anchor_t *a = anchor_for(static_cast<uint16_t>(e->class_id), name, static_cast<uint16_t>(e->name_len - 1));
  pcdef_conn_t *pc = state_of(lc, true);
  for (cdef_fetch_offer_t *o = pc->head; o; o = o->c_next)
    if (o->anchor == a) {
      if (trc_on(TRC_PCI, 1)) trc_printf("pcdef: node %u already offers class %u\n", lc->peer_node, a->class_id);
      return;  // one offer per peer and class
    }
  auto *o = new cdef_fetch_offer_t{};
  o->anchor = a;
  o->version = e->version;
  o->conn = lc;
  o->c_prev = pc->tail;
  if (pc->tail) pc->tail->c_next = o;
  else pc->head = o;
  pc->tail = o;
  if (!a->head) {
    // The first offer sets both bounds; the branches below compare against them and need a filled
    // list.
    a->head = a->tail = o;
    a->highest = a->lowest = o->version;
  } else if (o->version > a->highest) {
    o->q_next = a->head;
    a->head->q_prev = o;
    a->head = o;
    // Only a strictly higher version goes to the front, so among equal versions the peer that
    // offered first is asked first.
    a->highest = o->version;
  } else if (o->version <= a->lowest) {
    o->q_prev = a->tail;
    a->tail->q_next = o;
    a->tail = o;
    a->lowest = o->version;
  } else {
    // Reached only for a version above lowest and not above highest, so a place before the tail
    // exists. In 5, 5, 3 a new 5 goes after the second 5, and a 4 would go to the same place.
    cdef_fetch_offer_t *after = a->head;
    while (after->q_next && after->q_next->version >= o->version) after = after->q_next;
    o->q_prev = after;
    o->q_next = after->q_next;
    if (after->q_next) after->q_next->q_prev = o;
    after->q_next = o;
  }
  ++a->count;
  ++daemon_cntrs[kCntCfrMade];
  // The new offer is fetched at once if both the class and the peer are free, even when a higher
  // one waits on a busy peer. This is one way a lower version comes to be held. Otherwise
  // next_cdef_fetch or restart_idle picks it up later.
  if (!a->fetching && !pc->current) pci_send_cdef_fetch(o);
}

// Unlinks the offer from both lists and deletes it. Returns the class's anchor only if this
// offer's fetch was running and other offers remain, meaning the caller has to move the class on.
// Null does not say that the anchor still exists: it is freed with its last offer.
cdef_fetch_anchor_t *remove_cdef_fetch(cdef_fetch_offer_t *o) {
  cdef_fetch_anchor_t *a = o->anchor;
  if (trc_on(TRC_PCI, 0))
    trc_printf("pcdef: offer of class %u version %u from node %u removed\n", a ? a->class_id : 0, o->version,
               o->conn ? o->conn->peer_node : 0);
  cdef_fetch_anchor_t *back = nullptr;
  if (a) {
    if (o->q_prev) o->q_prev->q_next = o->q_next;
    else a->head = o->q_next;
    if (o->q_next) o->q_next->q_prev = o->q_prev;
    else a->tail = o->q_prev;
    if (a->count) --a->count;
    // Comparing connections is enough to identify the offer, because a peer has at most one offer
    // per class. It has to be read before the anchor may be freed.
    const bool running_here = a->fetching && a->fetching == o->conn;
    if (!a->head) {
      free_anchor(a);
    } else {
      // The list is sorted, so the new bounds are simply the versions at its ends.
      a->highest = a->head->version;
      a->lowest = a->tail->version;
      if (running_here) {
        a->fetching = nullptr;
        back = a;
      }
    }
  }
  if (pcdef_conn_t *pc = state_of(o->conn, false)) {
    if (o->c_prev) o->c_prev->c_next = o->c_next;
    else pc->head = o->c_next;
    if (o->c_next) o->c_next->c_prev = o->c_prev;
    else pc->tail = o->c_prev;
    // Makes the connection idle again. The caller decides what it fetches next.
    if (pc->current == o) pc->current = nullptr;
  }
  delete o;
  ++daemon_cntrs[kCntCfrFreed];
  return back;
}

// Decides the class's next step: ask an idle peer for the highest version, wait if those peers are
// all busy, or install the held file when no remaining offer reaches it. With 3 held and 5
// offered, 5 is asked for; with 5 held and 4 the best left, the held file is installed. The anchor
// may be gone on return.
void next_cdef_fetch(cdef_fetch_anchor_t *a) {
  if (!a || a->eye_catcher != CFA_EYE) return;
  if (a->held == CFA_NO_VERSION || !a->head || a->held <= a->highest) {
    if (!a->head) return;
    // The list falls by version, so the walk ends at the first offer below highest; lower versions
    // are not asked for here.
    for (cdef_fetch_offer_t *o = a->head; o && o->version >= a->highest; o = o->q_next) {
      if (!conn_idle(o->conn)) continue;
      if (a->fetching) {
        if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: class %u already fetching\n", a->class_id);
        return;
      }
      pci_send_cdef_fetch(o);
      return;
    }
    return;
  }
  // What is held beats every offer left.
  const uint16_t id = a->class_id;
  // Copies, because install flushes the queue and frees the anchor along with its name.
  const std::string name = a->name, tmp = tmp_path(a, a->held);
  a->held = CFA_NO_VERSION;  // the file moves: the anchor no longer owns it
  install(id, name, tmp, a);
}

void flush_cdef_queue(cdef_fetch_anchor_t *a) {
  while (a && a->eye_catcher == CFA_EYE && a->head) {
    // Must be known before the removal: after the last offer has gone, a points to freed memory
    // and the loop condition could not be evaluated.
    const bool last = a->head == a->tail;
    remove_cdef_fetch(a->head);
    if (last) return;  // the anchor went with it
  }
}

// A no-op when nothing is held, so it can be called without a test. The result of unlink does not
// matter, as the anchor gives up the file either way.
void free_tmp_cdef(cdef_fetch_anchor_t *a) {
  if (a->held == CFA_NO_VERSION) return;
  unlink(tmp_path(a, a->held).c_str());
  a->held = CFA_NO_VERSION;
}

void pcdef_close_conn(log_conn_cb_t *lc) {
  pcdef_conn_t *pc = state_of(lc, false);
  if (!pc) return;
  cdef_fetch_anchor_t *restart = nullptr;
  // At most one anchor comes back, since a connection runs one fetch. It outlives the rest of the
  // loop because this peer has no second offer for that class.
  while (pc->head) {
    cdef_fetch_anchor_t *a = remove_cdef_fetch(pc->head);
    if (a && !restart) restart = a;
  }
  // The state goes before the restart, so that the next fetch is chosen among the other peers
  // only.
  delete pc;
  lc->fetch_list = nullptr;
  if (restart) next_cdef_fetch(restart);
}

// ---- the messages -------------------------------------------------------------------------------

void pci_send_cdef_fetch(cdef_fetch_offer_t *o) {
  cdef_fetch_anchor_t *a = o->anchor;
  const int domain = conn_domain(o->conn);
  vn::Writer w(vn::host_order());
  // Twelve bytes stand before the name: class id, version, name length with its NUL, and a zero.
  // rcv_pfc_response reads the name at offset 12 accordingly.
  w.u32(a->class_id).u32(o->version).u16(static_cast<uint16_t>(a->name_len + 1)).u16(0);
  w.bytes(a->name, a->name_len).u8(0);
  std::vector<std::vector<uint8_t>> p{w.take()};
  // Both marks are set before sending. fetching keeps the class from being asked for twice,
  // current keeps the peer to one fetch, and rcv_cdef_response accepts data only when the two
  // agree.
  a->fetching = o->conn;
  state_of(o->conn, true)->current = o;
  if (trc_on(TRC_PCI, 0))
    trc_printf("pcdef: fetch of class %u %s version %u from node %u\n", a->class_id, a->name, o->version,
               o->conn->peer_node);
  pcdef_send_hook(domain, o->conn->peer_node, kvqd::peer::kFetchRequest, p, false);
}

void pci_send_class_list(uint16_t node) {
  const node_ID_info_t *e = node_entry(domain_entry(2), node);
  // A node that is unknown, not up or below the minimum level gets no list.
  if (!e || !(e->flags & PCI_NF_UP) || e->dfl < kMinLevelForList) return;
  std::vector<kvqd::peer::ClassListEntry> list;
  for (uint32_t i = 0; sorted_rsrc_class_ctrl_ptrs && i < CDB_number_classes; ++i) {
    const rsrc_class_ctrl *cc = sorted_rsrc_class_ctrl_ptrs[i];
    // Fetched classes are left out: a node offers only definitions that are its own, so copies are
    // not passed on.
    if (!cc || !(cc->flags & (RCC_DEFINED_HERE | RCC_LOCAL_DIR)) || !cc->rc.u_rc_name) continue;
    list.push_back({cc->rc.rc_class_id, cc->rc.rc_version, cc->rc.u_rc_name});
  }
  if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: class list of %zu classes to node %u\n", list.size(), node);
  if (list.empty()) return;
  std::vector<std::vector<uint8_t>> p = kvqd::peer::class_list_payloads(list);
  pcdef_send_hook(2, node, kvqd::peer::kClassList, p, true);
}

// Checks each offered class against what is loaded and queues those worth fetching. A bad packet
// or entry is skipped and the rest still handled; the result is 1 if any was malformed. A clash of
// name and id is logged but does not count as malformed.
int rcv_pcl_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int) {
  int bad = 0;
  for (const std::vector<uint8_t> &pkt : packets) {
    std::span<const uint8_t> p;
    if (!payload_of(pkt, p)) {
      bad = 1;
      continue;
    }
    vn::Reader r(p, vn::host_order());
    uint16_t count = 0, names = 0;
    // Entries of 12 bytes follow a 4-byte head, so two entries put the names at 28. As the names
    // must start inside the payload, the reads in the loop cannot run short and are not tested.
    if (!r.u16(count) || !r.u16(names) || names != 4u + 12u * count || names > p.size()) {
      bad = 1;
      continue;
    }
    // Name offsets in the entries count from here, not from the payload start.
    const std::span<const uint8_t> area = p.subspan(names);
    for (uint16_t i = 0; i < count; ++i) {
      pcl_entry_t e{};
      uint16_t noff = 0;
      r.u32(e.class_id);
      r.u32(e.version);
      r.u16(noff);
      r.u16(e.name_len);
      std::string name;
      if (e.class_id > CFA_MAX_CLASS_ID || !read_name(area, noff, e.name_len, name)) {
        ++pcdef_stats.refused_entries;
        bad = 1;
        continue;
      }
      // The name may already belong to a different id here. Taking the offer would then give one
      // class name two ids, so it is logged and passed over.
      kvq_resource_class_id_t known = cdbi_get_class_id(name.c_str(), 0);
      if (known == KVQ_NO_CLASS_ID) known = cdbi_get_class_id(name.c_str(), 1);
      const uint16_t id = static_cast<uint16_t>(e.class_id);
      rsrc_class_ctrl *cc = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
      if (known != KVQ_NO_CLASS_ID && known != id) {
        KVQD_LOG_ERR(KVQD_MSG_2610_218, known, id, name.c_str());
        continue;
      }
      if (cc && name != cc->rc.u_rc_name) {
        // The id is another class's here: taking the file would replace that class.
        KVQD_LOG_ERR(KVQD_MSG_2610_218, id, cc->rc.rc_class_id, name.c_str());
        continue;
      }
      // Own classes are not replaced by a peer's. For a fetched one the offer must be strictly
      // newer: with version 7 loaded, 7 is skipped and 8 is queued.
      if (cc && ((cc->flags & (RCC_DEFINED_HERE | RCC_LOCAL_DIR)) || cc->rc.rc_version >= e.version)) continue;
      queue_cdef_fetch(lc, &e, name.c_str());
    }
  }
  return bad;
}

// Answers a peer's fetch request with the class file cut into packets. Only the first packet is
// read. A file that cannot be had still gets an answer, one packet marked not found, so that the
// asking side can end its fetch.
int rcv_pfc_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int) {
  std::span<const uint8_t> p;
  if (packets.empty() || !payload_of(packets[0], p)) return 1;
  vn::Reader r(p, vn::host_order());
  uint32_t id = 0, version = 0;
  uint16_t nlen = 0, zero = 0;
  std::string name;
  if (!r.u32(id) || !r.u32(version) || !r.u16(nlen) || !r.u16(zero) || !read_name(p, 12, nlen, name)) {
    drop("fetch request with a bad class name", lc);
    return 1;
  }
  std::vector<uint8_t> file;
  bool found = false;
  // The first directory that has the file wins. Only a missing file leads on to the second;
  // another error ends the search.
  for (const char *dir : {"/usr/sbin/vorn/cfg/rmdefs", "/var/vn/IW/cfg/rmdefs"}) {
    const std::string path = vn::root_path(dir) + "/" + name + ".cdef";
    const int rc = vn::read_regular_file(path, file, vn::cdef::kMaxFileSize);
    if (rc == 0) {
      found = true;
      break;
    }
    if (rc != ENOENT) {
      KVQD_LOG_ERR(KVQD_MSG_2610_222, "open", path.c_str(), rc, strerror(rc));
      break;  // a link, not a regular file, or too large: not sent
    }
  }
  // Every packet repeats the head and the name, which leaves this much for file data. With a chunk
  // of 1000 bytes, a file of 2500 goes out as 1000, 1000 and 500. A missing or empty file still
  // makes one packet.
  const size_t chunk = kMaxPayload - kDataHead - nlen;
  const size_t count = found && !file.empty() ? (file.size() + chunk - 1) / chunk : 1;
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = k * chunk;
    const size_t n = found ? std::min(chunk, file.size() - at) : 0;
    vn::Writer w(vn::host_order());
    // The version is the one asked for, not one read from the file. The receiver compares it with
    // the version inside the image and refuses a file that has changed since the offer.
    w.u32(id).u32(version).u32(found ? static_cast<uint32_t>(file.size()) : 0).u16(found ? 0 : 1).u16(nlen);
    w.u16(static_cast<uint16_t>(kDataHead)).u16(static_cast<uint16_t>(n));
    w.u16(static_cast<uint16_t>(n ? kDataHead + nlen : 0)).u16(0);
    w.bytes(name.data(), name.size()).u8(0);
    if (n) w.bytes(file.data() + at, n);
    out.push_back(w.take());
  }
  if (trc_on(TRC_PCI, 0))
    trc_printf("pcdef: class %s for node %u: %s, %zu packets\n", name.c_str(), lc->peer_node,
               found ? "sent" : "not found", out.size());
  pcdef_send_hook(conn_domain(lc), lc->peer_node, kvqd::peer::kCdefData, out, false);
  return 0;
}

// Takes the answer to the running fetch through assembly, checks and a temporary file, then drops
// the offer and moves the class and the connection on. err tells why the fetch failed; bad, the
// result, is set only for a malformed message, so a proper not-found answer gives an error but
// returns 0.
int rcv_cdef_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  pcdef_conn_t *pc = state_of(lc, false);
  cdef_fetch_offer_t *o = pc ? pc->current : nullptr;
  // Data is accepted only for a fetch this connection is running, seen from both the offer and the
  // anchor.
  if (!o || o->conn != lc || !o->anchor || o->anchor->eye_catcher != CFA_EYE || o->anchor->fetching != lc) {
    drop("class definition without a fetch", lc);
    return 1;
  }
  cdef_fetch_anchor_t *a = o->anchor;
  // Copied now, because remove_cdef_fetch deletes the offer and may free the anchor while these
  // are still needed.
  const uint32_t version = o->version;
  const uint16_t id = a->class_id;
  const std::string name = a->name;
  int err = 0, bad = 0;
  std::vector<uint8_t> img;
  uint32_t total = 0;
  for (size_t k = 0; k < packets.size() && !err; ++k) {
    std::span<const uint8_t> p;
    uint32_t pid = 0, pver = 0, ptotal = 0;
    uint16_t notfound = 0, nlen = 0, noff = 0, clen = 0, coff = 0;
    // If the payload cannot be taken, the reader stays empty, the first read fails and the packet
    // ends as a mismatch.
    vn::Reader r;
    std::string pname;
    if (payload_of(packets[k], p)) r = vn::Reader(p, vn::host_order());
    if (!r.u32(pid) || !r.u32(pver) || !r.u32(ptotal) || !r.u16(notfound) || !r.u16(nlen) || !r.u16(noff) ||
        !r.u16(clen) || !r.u16(coff) || noff != kDataHead || !read_name(p, noff, nlen, pname)) {
      err = kMismatch;
      bad = 1;
      break;
    }
    // Each packet repeats id, version, name and total size, and all must match the fetch and the
    // first packet. Chunks carry no position: they are joined in the order given.
    if (pid != id || pver != version || pname != name || (k > 0 && ptotal != total)) {
      KVQD_LOG_ERR(KVQD_MSG_2610_218, lc->peer_node, pid, pname.c_str());
      err = kMismatch;
      break;
    }
    if (k == 0) {
      total = ptotal;
      if (notfound) {
        err = kNotFound;
        break;
      }
      // Bounded before reserve, so a peer's number cannot ask for more memory than the largest
      // definition file.
      if (total < vn::cdef::kHeaderSize || total > vn::cdef::kMaxFileSize) {
        err = kBadSize;
        bad = 1;
        break;
      }
      img.reserve(total);
    }
    std::span<const uint8_t> c;
    vn::Reader cr(p, vn::host_order());
    // Chunk data must start right after the name, and an empty chunk must have offset 0. The
    // subtraction cannot wrap, since this same test keeps the image from growing past total: with
    // total 2500 and 2000 received, at most 500 more are taken.
    if (notfound || (clen && (coff != kDataHead + nlen || !cr.seek(coff) || !cr.view(clen, c))) ||
        (!clen && coff != 0) || clen > total - img.size()) {
      err = kBadChunk;
      bad = 1;
      break;
    }
    img.insert(img.end(), c.begin(), c.end());
  }
  if (!err && img.size() != total) err = kBadChunk, bad = 1;
  // Conversion comes before image_ok, which reads the image in host byte order.
  if (!err && cnv && cdef_swap(img) != 0) err = kBadImage;
  if (!err && !image_ok(img, name, version)) err = kBadImage;
  std::string tmp;
  if (!err) {
    const std::string dir = pcdef_dir();
    if (const int e = make_dir(dir)) {
      KVQD_LOG_ERR(KVQD_MSG_2610_208, "mkdir", dir.c_str(), e, strerror(e));
      err = kNoDir;
    }
  }
  if (!err) {
    // Same version means same path, so the old file goes and held is cleared before the new one is
    // written. Otherwise the anchor would own the new file, and freeing the anchor would delete it
    // before install.
    if (a->held == version) free_tmp_cdef(a);  // the same version again: replaced
    tmp = tmp_path(a, version);
    unlink(tmp.c_str());  // left by an earlier run
    const char *step = "open";
    const int rc = vn::create_file_exclusive(tmp, img, 0644, &step);
    if (rc != 0) {
      KVQD_LOG_ERR(KVQD_MSG_2610_222, std::strcmp(step, "open") == 0 ? "open(O_CREAT)" : step, tmp.c_str(), rc,
                   strerror(rc));
      err = std::strcmp(step, "open") == 0 ? kNoOpen : std::strcmp(step, "write") == 0 ? kNoWrite : kNoSync;
    }
  }
  if (trc_on(TRC_PCI, 0))
    trc_printf("pcdef: class %u %s version %u from node %u: %s (%d)\n", id, name.c_str(), version, lc->peer_node,
               err ? "failed" : "received", err);
  // The offer is used up, whether the fetch worked or not, so a peer that failed is not asked
  // again for it. From here a may be freed; only back may be used.
  cdef_fetch_anchor_t *back = remove_cdef_fetch(o);
  if (!err) {
    // If a better version is still on offer, this one is kept as a reserve: 4 received with 5
    // offered is held while 5 is asked for. With 4 or less left it is installed and the other
    // offers dropped.
    if (back && version < back->highest) {
      free_tmp_cdef(back);
      back->held = version;
      next_cdef_fetch(back);
    } else {
      install(id, name, tmp, back);
    }
  } else {
    ++pcdef_stats.failed;
    // After a failure the class moves to another peer, or installs the held file if that now beats
    // the remaining offers.
    if (back) next_cdef_fetch(back);
  }
  restart_idle(lc);
  return bad;
}

int pcdef_receive(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  // Class lists and definitions come from managed nodes, fetch requests from servers.
  const int want = kind == kvqd::peer::kFetchRequest ? 2 : 1;
  // Peer connections are looked up by a 16-bit node number, so a larger one is refused before the
  // cast could turn it into another node. The receivers rely on packets not being empty.
  if (domain != want || node == 0 || node > 0xFFFF || packets.empty()) {
    ++pcdef_stats.dropped;
    if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: kind %u from node %u of domain %d dropped\n", kind, node, domain);
    return 1;
  }
  log_conn_cb_t *lc = pci_peer_conn(domain, static_cast<uint16_t>(node));
  switch (kind) {
    case kvqd::peer::kClassList: return rcv_pcl_response(lc, packets, cnv);
    case kvqd::peer::kFetchRequest: return rcv_pfc_response(lc, packets, cnv);
    case kvqd::peer::kCdefData: return rcv_cdef_response(lc, packets, cnv);
    default: return 1;
  }
}

namespace {

void default_send(int domain, uint16_t node, uint8_t kind, std::vector<std::vector<uint8_t>> &payloads,
                  bool separate) {
  // A message that cannot be queued is counted and traced here, and the caller is not told.
  if (!pci_queue_message(domain, node, kind, payloads, separate, kind == kvqd::peer::kCdefData)) {
    ++pcdef_stats.unsent;
    if (trc_on(TRC_PCI, 0)) trc_printf("pcdef: kind %u to node %u of domain %d not sent\n", kind, node, domain);
  }
}

}  // namespace

void pcdef_reset(void) {
  // Connections go first: removing their offers frees the anchors and temporary files through the
  // normal path.
  pci_peer_conn_reset([](log_conn_cb_t *lc) {
    if (pcdef_conn_t *pc = state_of(lc, false)) {
      while (pc->head) remove_cdef_fetch(pc->head);
      delete pc;
      lc->fetch_list = nullptr;
    }
  });
  for (uint32_t i = 0; i < cfa_ptrs_cnt; ++i)
    if (cfa_ptrs && cfa_ptrs[i]) {
      // For anchors still in the table the held mark is cleared and the object deleted directly,
      // without free_anchor, which could release the table in the middle of this loop.
      cfa_ptrs[i]->held = CFA_NO_VERSION;
      delete cfa_ptrs[i];
    }
  std::free(cfa_ptrs);
  cfa_ptrs = nullptr;
  cfa_ptrs_cnt = cfa_ptrs_ptr_cnt = 0;
  pcdef_stats = {};
  pcdef_send_hook = default_send;
}
