// kvqd_kvq (stream): the per-manager send queue, framing of what it holds into streams,
// writing with stall and suspension, reading and parsing received streams, the bad-stream
// dump, the daemon's own messages and the memory charge.
#define KVQD_SRC "kvqd_kvq"
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/time.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_later.h"
#include "kvqd_domain.h"
#include "kvqd_rminfo.h"
#include "kvqd_session.h"
#include "kvqd_sock.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/root.h"

namespace {

constexpr int kMsg214 = 47;
// A message joins a shared block only when it is at most 4096 / 4 = 1024 bytes long. A block is
// full at 64 messages or 4096 bytes, whichever comes first.
constexpr uint32_t kBatchSlots = 64, kBatchBytes = 4096;

// Takes back what arm_write set up. The early return covers a closed socket and one that is not
// armed, so num_wfds goes down once for each time it went up.
void disarm_write(rsrc_mgr_ctrl *m) {
  int fd = m->rm_socket;
  if (fd < 0 || !FD_ISSET(fd, &write_select_mask)) return;
  FD_CLR(fd, &write_select_mask);
  wsoc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
  --num_wfds;
}

// Has kvq_send_stalled_cmd called for this manager when its socket can be written again. The
// socket must be open. Arming twice is harmless because the second call returns before num_wfds is
// counted again.
void arm_write(rsrc_mgr_ctrl *m) {
  int fd = m->rm_socket;
  if (FD_ISSET(fd, &write_select_mask)) return;
  FD_SET(fd, &write_select_mask);
  wsoc_call_tbl[fd] = {reinterpret_cast<uintptr_t>(m), kvq_send_stalled_cmd};
  ++num_wfds;
  if (fd > highest_fd) highest_fd = fd;
}

// Compares addresses and never looks inside x, so kvq_send_cmd may ask about a block that the
// writer has already freed.
bool in_queue(const xcb_queue_t &q, const xmit_cb_t *x) {
  for (const xmit_cb_t *b = q.head; b; b = b->next)
    if (b == x) return true;
  return false;
}

// "rmpe.<sec>.<usec>": created exclusively, never through a link, at most a few per manager
// and each of bounded size, so that a manager cannot fill the log directory.
std::string dump_stream(rsrc_mgr_rt *rt, const uint8_t *stream, uint32_t len) {
  // Past the limit the result is an empty name and the error is logged without a file. The count
  // rises further down, once a file exists, so a failed creation uses up none of the allowance.
  if (rt->dumps >= KVQ_DUMPS_PER_RM) return "";
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char name[64];
  std::snprintf(name, sizeof name, KVQD_LOG_DIR "/rmpe.%ld.%ld", static_cast<long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec));
  std::string path = vn::root_path(name);
  int fd = kvq_create_dump_file(path.c_str());
  if (fd < 0) return path;  // the message is logged all the same
  ++rt->dumps;
  uint32_t left = len < KVQ_DUMP_MAX_BYTES ? len : KVQ_DUMP_MAX_BYTES;
  for (const uint8_t *p = stream; left > 0;) {
    ssize_t n = write(fd, p, left);
    // An interrupted write is tried again and a short one goes on from where it stopped. Another
    // failure ends the loop and leaves a shorter dump.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  close(fd);
  return path;
}

// Either property makes a manager subject to the memory charge. For the others kvq_charge_rm
// counts nothing, so they are not suspended.
bool suspends(const rsrc_mgr_ctrl *m) {
  return (m->rm.rm_props & (RM_PROP_EXPLICIT_SUSPEND | RM_PROP_IMPLICIT_SUSPEND)) != 0;
}

void queue_vec(rsrc_mgr_ctrl *m, const std::vector<uint8_t> &v) {
  kvq_queue_bytes(m, v.data(), static_cast<uint32_t>(v.size()));
}

// Calls f for the given target alone, without testing its property or its connection; the caller
// answers for both. With no target it goes to the connected managers on the special property list
// that have prop set.
template <typename F>
void each_status_rm(uint16_t prop, rsrc_mgr_ctrl *target, F &&f) {
  if (target) {
    f(target);
    return;
  }
  for (rsrc_mgr_ctrl *m = rsrc_mgr_spec_prop_list_head; m; m = m->rm_spec_prop_next)
    if ((m->rm.rm_props & prop) && (m->rm_flags & RMF_CONNECTED)) f(m);
}

}  // namespace

int kvq_create_dump_file(const char *path) {
  // O_EXCL makes the call fail if the name is already there, so an earlier dump is not
  // overwritten. The read-only mode 0444 applies to later opens; the descriptor returned here can
  // still be written.
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
}

// ---- send queue and framing -------------------------------------------------------------------

void kvq_put_on_command_queue(rsrc_mgr_ctrl *m) {
  // The queue is linked through cmdq_next in each manager's run-time block, so a manager can be on
  // it once at most. Linking it a second time would cut off the managers behind it or close the
  // list into a ring.
  if (m->rm_flags & RMF_ON_CMDQ) return;
  m->rm_flags |= RMF_ON_CMDQ;
  rm_rt(m)->cmdq_next = nullptr;
  if (command_queue.tail) rm_rt(static_cast<rsrc_mgr_ctrl *>(command_queue.tail))->cmdq_next = m;
  else command_queue.head = m;
  command_queue.tail = m;
}

// The block is on the send queue before it holds any data. The caller must fill the buffer and set
// both the slot length and total_length before the next make_msg_stream_hdr, which copies the
// length into the header.
xmit_cb_t *kvq_get_pkt_buf(rsrc_mgr_ctrl *m, uint32_t size) {
  xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(size < 2 ? 2 : size), 0);
  x->kind = XCB_KVQCMD;
  x->slots_used = 1;
  x->owner = m;
  xcb_enqueue(&rm_rt(m)->sendq, x);
  // With output held, the manager is not put on the command queue. The block waits in the send
  // queue and is framed by the kvq_send_cmd that runs when writing goes on.
  if (!(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD))) kvq_put_on_command_queue(m);
  return x;
}

// Small messages queued before the next frame share a multi-buffer block: one buffer, one
// slot per message (framing counts each slot as a message), so that many of them cost few
// allocations. Only the first slot owns the buffer.
xmit_cb_t *kvq_queue_bytes(rsrc_mgr_ctrl *m, const uint8_t *data, uint32_t len) {
  rsrc_mgr_rt *rt = rm_rt(m);
  xmit_cb_t *t = rt->sendq.tail;
  // A block that is already framed must not grow, because its lengths stand in a header in front
  // of it; hence the test against last_framed. With 4000 bytes in the block a message of 96 still
  // fits, and one of 97 starts a new block.
  if (len <= kBatchBytes / 4 && t && t != rt->last_framed && t->kind == XCB_MCMDLIST &&
      t->owner == m && t->slots_used < t->slot_count && t->total_length + len <= kBatchBytes) {
    xcb_slot_t &sl = t->slots[t->slots_used++];
    // The message starts where the one before it ended: after messages of 24 and 40 bytes the
    // third begins 64 bytes into the first slot's buffer. total_length must therefore be raised
    // after the copy, not before.
    sl.buf = static_cast<uint8_t *>(t->slots[0].buf) + t->total_length;
    std::memcpy(sl.buf, data, len);
    sl.length = len;
    t->total_length += len;
    if (!(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD))) kvq_put_on_command_queue(m);
    return t;
  }
  xmit_cb_t *x;
  if (len <= kBatchBytes / 4) {
    x = alloc_xcb(nullptr, kBatchSlots, static_cast<int>(kBatchBytes), 0);
    x->kind = XCB_MCMDLIST;
    x->owner = m;
    x->slots_used = 1;
    xcb_enqueue(&rt->sendq, x);
    if (!(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD))) kvq_put_on_command_queue(m);
  } else {
    x = kvq_get_pkt_buf(m, len);
  }
  std::memcpy(x->slots[0].buf, data, len);
  x->slots[0].length = len;
  x->total_length = len;
  return x;
}

// Puts one header in front of everything queued since the last framing, turning it into one
// stream. With A and B framed and C and D added, the header goes between B and C, lists the
// lengths of C and D, and D becomes the new last_framed. With nothing new it does nothing, so
// repeated calls add no empty streams.
void make_msg_stream_hdr(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  xmit_cb_t *first = rt->last_framed ? rt->last_framed->next : rt->sendq.head;
  if (!first) return;
  std::vector<uint32_t> lengths;
  for (xmit_cb_t *x = first; x; x = x->next) {
    if (x->kind == XCB_MCMDLIST) {
      // A shared block gives one length per message: three messages of 24, 40 and 16 bytes are
      // listed as such, not as one of 80.
      for (uint32_t s = x->first_slot; s < x->slots_used; ++s) lengths.push_back(x->slots[s].length);
    } else {
      lengths.push_back(x->total_length);
    }
  }
  std::vector<uint8_t> hdr = kvqw::stream_header(lengths);
  xmit_cb_t *h = alloc_xcb(nullptr, 1, static_cast<int>(hdr.size()), 0);
  h->kind = XCB_KVQCMD;
  h->slots_used = 1;
  h->owner = m;
  h->src_id = m->rm.rm_ID;
  std::memcpy(h->slots[0].buf, hdr.data(), hdr.size());
  h->slots[0].length = h->total_length = static_cast<uint32_t>(hdr.size());
  h->next = first;
  if (rt->last_framed) rt->last_framed->next = h;
  else rt->sendq.head = h;
  // The header went in before an existing block, so the tail is still the last message and marks
  // the end of what is framed.
  rt->last_framed = rt->sendq.tail;
}

// One attempt to write what is queued: waiting binds are turned into a message, new messages are
// framed, and the result r decides what follows. Zero means all was written, a positive value that
// output is held, a negative one that the connection has failed.
void kvq_send_cmd(rsrc_mgr_ctrl *m, int from_stall) {
  int fd = m->rm_socket;
  // A socket kept only to see a stopped manager go is not written.
  if (fd < 0 || !(m->rm_flags & RMF_CONNECTED)) return;
  rsrc_mgr_rt *rt = rm_rt(m);
  if (FD_ISSET(fd, &write_select_mask)) {
    // Cleared before writing, since this attempt decides afresh whether output is held.
    disarm_write(m);
    m->rm_flags &= ~RMF_OUT_HELD;
  }
  // Binds wait until the manager is ready. Their message must be queued before the framing below
  // to go out in this stream, and the list may be freed only after the message has been built from
  // it.
  if ((m->rm_flags & RMF_READY) && rt->bind_list) {
    queue_bind_RCCP_to_rm(m);
    std::free(rt->bind_list);
    rt->bind_list = nullptr;
    rt->bind_count = rt->bind_capacity = 0;
  }
  make_msg_stream_hdr(m);
  int r = write_stream_soc(fd, &rt->sendq, m->rm.rm_ID);
  // The writer frees what it wrote: the framed marker is kept only while it is still queued.
  if (r == 0 || (rt->last_framed && !in_queue(rt->sendq, rt->last_framed))) rt->last_framed = nullptr;
  if (r > 0) {
    m->rm_flags |= RMF_OUT_HELD;
    // Only the result 1 waits for the socket to become writable. After any other positive result
    // output stays held until something arms the socket, as queue_suspend_resume_to_rm does on a
    // resume.
    if (r == 1) arm_write(m);
  } else if (r == 0) {
    if (from_stall) cmd_send_stalled_to_RCP(m);
  } else {
    m->rm_flags |= RMF_CLOSING;
  }
  // While output is held the connection stays open even when closing, so an error status queued by
  // take_stream can still get out. The attempt that returns zero, or fails, then ends it.
  if (r <= 0 && (m->rm_flags & RMF_CLOSING)) {
    kvq_connect_clean(m, 0);
    kvqd_flags |= KVQD_F_NO_WAIT;
  }
}

void kvq_send_stalled_cmd(uintptr_t m) { kvq_send_cmd(reinterpret_cast<rsrc_mgr_ctrl *>(m), 1); }

void kvq_process_command_queue(void) {
  auto *m = static_cast<rsrc_mgr_ctrl *>(command_queue.head);
  // The whole list is detached first. Managers queued again during this pass, for example by a
  // bind message or a reconnection, form a new list for the next pass.
  command_queue.head = command_queue.tail = nullptr;
  while (m) {
    // The link is read and the flag cleared before the manager is handled, because handling may
    // queue it again and overwrite cmdq_next.
    rsrc_mgr_ctrl *next = rm_rt(m)->cmdq_next;
    rm_rt(m)->cmdq_next = nullptr;
    m->rm_flags &= ~RMF_ON_CMDQ;
    // An immediate close does not write what is still queued.
    if (m->rm_flags & RMF_CLOSE_PENDING) kvq_connect_clean(m, 0);
    else kvq_send_cmd(m, 0);
    m = next;
  }
}

// ---- receiving ----------------------------------------------------------------------------

namespace {
// Reads from one manager in one turn of the loop before others get theirs: what is ready is
// read ahead, without a select() per stream.
constexpr int kReadsPerTurn = 64;

// Notes which connection a turn of reading belongs to. Ending a connection can at once open the
// next one for the same manager, so the pointer m alone does not tell them apart; conn_serial,
// raised on each connect, does.
struct Taking {
  rsrc_mgr_ctrl *m;
  rsrc_mgr_rt *rt;
  uint32_t serial;
};

// False when the connection the streams came on has ended.
bool alive(const Taking &t) {
  rsrc_mgr_ctrl *m = t.m;
  // The run-time block is compared first, so its serial is read only if the manager still has that
  // same block.
  return m->rt == t.rt && t.rt->conn_serial == t.serial && (m->rm_flags & RMF_CONNECTED) && m->rm_socket >= 0;
}

// Handles one received stream and returns whether its connection still stands.
bool take_stream(void *arg, const uint8_t *stream, uint32_t len) {
  auto &t = *static_cast<Taking *>(arg);
  rsrc_mgr_ctrl *m = t.m;
  // What follows the end is read and dropped, whole streams at a time (so the framing holds
  // until the error status is written).
  if (m->rm_flags & RMF_CLOSING) return alive(t);
  int res = parse_rsp_msg(m, stream, len);
  if (!(m->rm_flags & RMF_CONNECTED)) {
    // ended by a handler (an idle manager is stopped): nothing more is sent on it
  } else if (res == 0) {
    // The suspended flag lets the suspend message be queued once, however many streams follow
    // above the limit. kvq_charge_rm clears it when the charge has fallen far enough.
    if (t.rt->charge > KVQ_CHARGE_SUSPEND && !(m->rm_flags & RMF_SUSPENDED)) {
      queue_suspend_resume_to_rm(m, 1);
      m->rm_flags |= RMF_SUSPENDED;
    }
  } else {
    // Positive results are sent as they are; -2 becomes 301, -1 becomes 300 and any other negative
    // result 399.
    uint32_t code = res > 0 ? static_cast<uint32_t>(res) : res == -2 ? 301 : res == -1 ? 300 : 399;
    kvq_queue_error_to_rm(m, 1, code);
    // This only marks the end. kvq_send_cmd closes the connection once the error status queued
    // above has been written.
    m->rm_flags |= RMF_CLOSING;
  }
  return alive(t);
}
}  // namespace

// Reads until the socket is drained, the connection is closing, the reader returns something other
// than 1, or the turn's 64 reads are used up. The receive buffer and its counters live in the
// run-time block and so last from one call to the next.
void kvq_read_resmon_soc(uintptr_t arg) {
  auto *m = reinterpret_cast<rsrc_mgr_ctrl *>(arg);
  rsrc_mgr_rt *rt = rm_rt(m);
  Taking t{m, rt, rt->conn_serial};
  bool drained = false;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    int r = read_streams_ahead(m->rm_socket, &rt->rbuf, &rt->rsize, &rt->rrecv, 8, 10, m->rm.rm_ID, &drained,
                               take_stream, &t);
    if (r < 0) {
      kvq_connect_clean(m, 0);
      return;
    }
    if (r != 1 || drained || (m->rm_flags & RMF_CLOSING)) return;
  }
}

// Passes each message of a stream to the notify or response handler. A positive result is a
// rejected message: the stream is dumped and logged with the value left in failed. Negative
// results go back to the caller without a dump.
int parse_rsp_msg(rsrc_mgr_ctrl *m, const uint8_t *stream, uint32_t len) {
  uint32_t failed = 0;
  int res = kvqw::walk_stream(
      {stream, len},
      [m](kvqw::Msg &msg) {
        // A handler may have stopped the manager earlier in this stream. Returning 0 lets the walk
        // pass over the remaining messages without acting on them.
        if (!(m->rm_flags & RMF_CONNECTED)) return 0;  // what follows the connection's end
        return msg.kind == kvqw::kNotify ? kvq_process_notify(m, msg) : kvq_process_response(m, msg);
      },
      &failed);
  if (res > 0) {
    std::string file = dump_stream(rm_rt(m), stream, len);
    KVQD_LOG_ERR(kMsg214, m->rm.rm_name, static_cast<int>(failed), res, file.c_str());
  }
  // Runs for bad streams too, since messages ahead of the bad one may already have been handled.
  vqp_complete_response_queue();
  return res;
}

// ---- the daemon's messages ------------------------------------------------------------------

void queue_client_ID_to_rm(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  free_xcb_queue(&rt->sendq);  // the identity opens every connection
  // The marker may point into the queue just freed, and make_msg_stream_hdr would follow it.
  rt->last_framed = nullptr;
  queue_vec(m, kvqw::msg_client_identity(m->rm.rm_idle_time));
}

void kvq_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  // Without a segment the manager is sent the id -1.
  queue_vec(m, kvqw::msg_shmseg(rt->seg ? rt->seg->seg_id : -1));
}

// Reason 1 goes with the codes take_stream makes from a bad stream, reason 2 with the cluster
// configuration flags.
void kvq_queue_error_to_rm(rsrc_mgr_ctrl *m, uint32_t reason, uint32_t code) {
  queue_vec(m, kvqw::msg_error_status(reason, code));
}

void kvq_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl *m, uint16_t class_id) {
  queue_vec(m, kvqw::msg_recovery_complete(class_id));
}

void kvq_queue_msg_to_rm(rsrc_mgr_ctrl *m, uint32_t type, const uint8_t *data, uint32_t len) {
  queue_vec(m, kvqw::msg_status(type, {data, len}));
}

// A suspend queues two messages with a pause between them; a resume queues nothing and lets the
// second one go.
void queue_suspend_resume_to_rm(rsrc_mgr_ctrl *m, int suspend) {
  int fd = m->rm_socket;
  if (fd < 0) return;
  if (suspend) {
    uint16_t code = (m->rm.rm_props & RM_PROP_EXPLICIT_SUSPEND) ? 0x1008 : 0x1009;
    std::vector<uint8_t> v = kvqw::msg_plain(code);
    // A block of its own: writing pauses after it.
    xmit_cb_t *x = kvq_get_pkt_buf(m, static_cast<uint32_t>(v.size()));
    std::memcpy(x->slots[0].buf, v.data(), v.size());
    x->slots[0].length = x->total_length = static_cast<uint32_t>(v.size());
    // Framed now, so that the stream ends with the suspend message. The 0x100A message queued
    // below comes after last_framed and gets a header of its own from the next framing.
    make_msg_stream_hdr(m);
    x->flags |= XCB_F_END;
    queue_vec(m, kvqw::msg_plain(0x100A));
    // With reading stopped, the manager's further output stays in the socket and adds nothing to
    // the charge.
    if (FD_ISSET(fd, &read_select_mask)) free_read_select(fd);
    return;
  }
  // Arming the socket leads to kvq_send_stalled_cmd, which clears the hold and writes on from
  // behind the pause, starting with the waiting 0x100A message.
  arm_write(m);
  if (!FD_ISSET(fd, &read_select_mask)) set_read_select(fd, reinterpret_cast<uintptr_t>(m), kvq_read_resmon_soc);
}

// Collects class ids to be bound with one message; an id already listed is not added again. Until
// the manager is ready they only gather here, and afterwards each new id puts the manager on the
// command queue. check_rm_busy counts a manager with a list as busy.
void kvq_add_to_bind_list(rsrc_mgr_ctrl *m, uint16_t class_id) {
  rsrc_mgr_rt *rt = rm_rt(m);
  for (uint16_t i = 0; i < rt->bind_count; ++i)
    if (rt->bind_list[i] == class_id) return;
  if (rt->bind_count == rt->bind_capacity) {
    // Room grows from 8 to 16 to 32 ids and so on.
    rt->bind_capacity = static_cast<uint16_t>(rt->bind_capacity ? rt->bind_capacity * 2 : 8);
    rt->bind_list = static_cast<uint16_t *>(kvqd_realloc(rt->bind_list, rt->bind_capacity * sizeof(uint16_t)));
  }
  rt->bind_list[rt->bind_count++] = class_id;
  if (m->rm_flags & RMF_READY) kvq_put_on_command_queue(m);
}

// Leaves the list as it is; kvq_send_cmd, which calls this, frees it afterwards.
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  queue_vec(m, kvqw::msg_bind_rccp({daemon_locale_info, static_cast<size_t>(daemon_locale_info_len)},
                                   {rt->bind_list, rt->bind_count}));
}

// Tells connected managers of changed flags. A manager that connects later gets the same value
// from connect_to_rm.
void kvq_send_clcfg_status(void) {
  uint32_t code = 0x1000 | (kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN));
  for (rsrc_mgr_ctrl *m = rsrc_mgr_spec_prop_list_head; m; m = m->rm_spec_prop_next)
    if ((m->rm.rm_props & RM_PROP_REQ_CLCFG) && (m->rm_flags & RMF_CONNECTED))
      kvq_queue_error_to_rm(m, 2, code);
}

// The mode selects the domain, the property a manager must have, and the message type: 5, 6 or 7
// for modes 0, 1 and 2. A given target is told even when KVQD_F_NODE_STATUS is off.
void kvq_send_node_status(int mode, int node_number, rsrc_mgr_ctrl *target) {
  static const uint16_t props[3] = {RM_PROP_REQ_PEER_NODE, RM_PROP_REQ_MANAGED_NODE, RM_PROP_REQ_MCP_NODE};
  if (mode < 0 || mode > 2) return;
  if (!target && !(kvqd_flags & KVQD_F_NODE_STATUS)) return;
  const cluster_domain_info_t *d = domain_entry(mode);
  uint32_t count = domain_node_count(d);
  uint32_t own = mode == 0 ? node_number_SR : mode == 1 ? node_number_DD : 65535;
  // Node number 65535 asks for all nodes, and entry 0 is left out: with a count of 5 the loop
  // visits 1 to 4. With a count of 0 it runs from 1 to 0, so not at all. A single number beyond
  // the table is stopped by the test against count.
  uint32_t first = node_number == 65535 ? 1 : static_cast<uint32_t>(node_number);
  uint32_t last = node_number == 65535 ? (count ? count - 1 : 0) : static_cast<uint32_t>(node_number);
  for (uint32_t n = first; n <= last && n < count; ++n) {
    const node_ID_info_t *e = node_entry(d, n);
    if (!e || n == own) continue;
    vn::Writer w(kvqw::kOrder);
    w.u64(e->node_id).u32(0).u32((e->flags & NODE_F_UP) ? 1 : 0);
    each_status_rm(props[mode], target, [&](rsrc_mgr_ctrl *m) {
      kvq_queue_msg_to_rm(m, static_cast<uint32_t>(5 + mode), w.data().data(), static_cast<uint32_t>(w.size()));
    });
  }
}

// Addresses and their states come from the management domain's messaging status (the peer
// layer keeps it); before that messaging starts there is nothing to tell.
void kvq_send_ip_status(int node_number, const uint32_t *address, rsrc_mgr_ctrl *target) {
  // An address can be asked about for one node only. Here -1 means all nodes, unlike the 65535 of
  // kvq_send_node_status.
  KVQD_ASSERT(!(node_number == -1 && address), node_number, 0);
  if (!target && !(kvqd_flags & KVQD_F_IP_STATUS)) return;
  const cluster_domain_info_t *d = domain_entry(1);
  if (!d->prm_status) return;
  const uint32_t count = domain_node_count(d);
  const uint32_t first = node_number == -1 ? 1 : static_cast<uint32_t>(node_number);
  const uint32_t last = node_number == -1 ? (count ? count - 1 : 0) : static_cast<uint32_t>(node_number);
  for (uint32_t n = first; n <= last && n < count; ++n) {
    const node_ID_info_t *e = node_entry(d, n);
    if (!e || n == node_number_DD) continue;
    const uint16_t node = static_cast<uint16_t>(n);
    struct Addr {
      uint32_t addr;
      uint8_t status;
    };
    std::vector<Addr> list;
    // With an address given the search stops at the first match, so the list holds one entry or
    // none. Without one all the node's addresses are listed, and a node that has none is still
    // reported, with a count of 0.
    for (uint32_t i = 0; i < dm_status_count(node); ++i) {
      Addr a{};
      dm_status_at(node, i, &a.addr, &a.status);
      if (!address || a.addr == *address) list.push_back(a);
      if (address && a.addr == *address) break;
    }
    if (address && list.empty()) continue;  // not one of the node's addresses
    // {u64 node id, u32 count, u32 0}, per address {u32 up, u32 offset of its text}, the texts.
    vn::Writer w(kvqw::kOrder);
    w.u64(e->node_id).u32(static_cast<uint32_t>(list.size())).u32(0);
    // Texts follow the 16 header bytes and 8 bytes per address. With two addresses the first text
    // is at 16 + 2 * 8 = 32; if it has 8 characters it takes 9 bytes with its closing zero, and
    // the second is at 41.
    uint32_t text_at = static_cast<uint32_t>(16 + 8 * list.size());
    std::vector<std::string> texts;
    for (const Addr &a : list) {
      char t[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a.addr, t, sizeof t);
      texts.emplace_back(t);
      w.u32(a.status & DM_ADDR_UP ? 1 : 0).u32(text_at);
      text_at += static_cast<uint32_t>(texts.back().size() + 1);
    }
    // Written in the order in which the offsets were given out, each with its closing zero;
    // another order would make the offsets wrong.
    for (const std::string &t : texts) w.bytes(reinterpret_cast<const uint8_t *>(t.c_str()), t.size() + 1);
    each_status_rm(RM_PROP_REQ_IP, target, [&](rsrc_mgr_ctrl *m) {
      kvq_queue_msg_to_rm(m, 1, w.data().data(), static_cast<uint32_t>(w.size()));
    });
  }
}

// ---- memory charge ----------------------------------------------------------------------------

void kvq_charge_rm(xmit_cb_t *x, int add) {
  rsrc_mgr_ctrl *m = rm_by_id(x->src_id);
  if (!m || !suspends(m)) return;
  rsrc_mgr_rt *rt = rm_rt(m);
  if (add) {
    rt->charge += x->total_length;
    x->flags |= XCB_F_CHARGED;
    return;
  }
  // Takes off no more than is there: a block of 300 bytes against a charge of 100 leaves 0 and
  // does not wrap round.
  rt->charge -= x->total_length < rt->charge ? x->total_length : rt->charge;
  // kvq_connect_clean also clears the flag, so blocks given back after a connection has ended do
  // not resume the next one.
  if ((m->rm_flags & RMF_SUSPENDED) && rt->charge < KVQ_CHARGE_RESUME) {
    m->rm_flags &= ~RMF_SUSPENDED;
    queue_suspend_resume_to_rm(m, 0);
  }
}
