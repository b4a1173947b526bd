// kvqd_cci: client servers, accept, connection records, close, stale client socket files,
// message intake, the session-start dialogue, connection timers and reply writing.
#define KVQD_SRC "kvqd_cci"
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_intake.h"
#include "kvqd_sched.h"
#include "kvqd_secthr.h"
#include "kvqd_session.h"
#include "kvqd_sock.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/bytes.h"
#include "vn/pmsg.h"
#include "vn/root.h"

// Serves the daemon's clients: it listens on a Unix socket and, when asked, an Internet port, and
// keeps one record per accepted connection. Arriving bytes go through a header check and a layout
// check, then to the session-start dialogue or, once the session is established, to the batch
// handler. Replies collect on the record and are written by cci_send_rsp_conn, which waits for the
// socket to become writable when it is full. The records share the index table, the write and
// timer lists and the select masks, which must stay in step with their flags. Closing may free a
// record at once, so a caller told that the connection went must not touch it again.
lccb_queues_t lccb_queues;
uint32_t client_count;
int32_t remote_client_count;
uint32_t unique_sequence_number = 1;
int daemon_server_socket = -1;
// Retries left while the port is still in use. cci_make_Internet_server sets it to 30 and waits 10
// seconds between tries, so it gives up after about five minutes.
int ss_bind_attempts;
int32_t client_server_socket = -1;
double prune_client_sock_files_interval = 3600.0;
// Newest first: the negotiation walks this list from the front, so the order decides which version
// wins. spv_count must match its length.
const uint16_t supported_protocol_versions[] = {22, 21, 20, 19, 18, 17};
const int spv_count = 6;
int (*cci_batch_handler)(log_conn_cb_t *lc, uint8_t *msg) = nullptr;
void (*cci_close_handler)(log_conn_cb_t *lc) = nullptr;
void (*cci_unreg_handler)(log_conn_cb_t *lc) = nullptr;

namespace {

constexpr int kCntConnRejects = 6, kCntLccbCreated = 16, kCntLccbFreed = 17;
constexpr int kCntTimerStarts = 99, kCntFirstMsgTmo = 100, kCntMsgTmo = 101, kCntStartTmo = 102,
              kCntCmdTmo = 103;
// Descriptors from this number up are refused to clients in common_accept.
constexpr int kMaxClientFd = 232;
constexpr int kClientSendBufBytes = 262144;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr const char *kTmpDir = "/var/tmp";
constexpr const char *kClientServer = "/var/vn/IW/soc/vq/clsrv";
constexpr const char *kSockPrefix = ".vn_vq_";

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

// Received messages are read in this host's order: the client writes in its own, and a message
// from a host of the other order is converted on arrival (read_stream_soc).
vn::Reader host_reader(const uint8_t *p, size_t n) { return vn::Reader(p, n, vn::host_order()); }
// The word at `off`, or `dflt` when it lies outside.
uint32_t word_at(const vn::Reader &r, size_t off, uint32_t dflt = 0) {
  uint32_t v;
  return r.peek_at(off, v) ? v : dflt;
}

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Points both list heads at themselves, which is what an empty circular list looks like. It may be
// called repeatedly, and the entry points call it because any of them may be the first to run.
void lists_init() {
  static bool done = false;
  if (done) return;
  done = true;
  lccb_queues.write_head.write_link = {&lccb_queues.write_head, &lccb_queues.write_head};
  lccb_queues.timer_head.timer_link = {&lccb_queues.timer_head, &lccb_queues.timer_head};
}

// The write list and the timer list are circular lists through their own links.
void list_add(log_conn_cb_t *h, log_conn_cb_t *lc, lccb_link_t log_conn_cb_t::*link) {
  // The heads must be linked before the first insertion, which follows the head's prev pointer.
  // The record goes in just before the head, that is, at the tail.
  lists_init();
  (lc->*link).prev = (h->*link).prev;
  (lc->*link).next = h;
  ((h->*link).prev->*link).next = lc;
  (h->*link).prev = lc;
}
// The record must be on the list: its links are null otherwise and would be followed here. The
// callers make sure of that by testing the list's flag.
void list_del(log_conn_cb_t *lc, lccb_link_t log_conn_cb_t::*link) {
  ((lc->*link).prev->*link).next = (lc->*link).next;
  ((lc->*link).next->*link).prev = (lc->*link).prev;
  lc->*link = {nullptr, nullptr};
}
void write_list_add(log_conn_cb_t *lc) {
  list_add(&lccb_queues.write_head, lc, &log_conn_cb_t::write_link);
  lc->flags |= LCCB_F_WRITELIST;
}
void write_list_del(log_conn_cb_t *lc) {
  // The flag makes a second removal harmless, so closing and sending can call this without knowing
  // whether the record is listed.
  if (!(lc->flags & LCCB_F_WRITELIST)) return;
  list_del(lc, &log_conn_cb_t::write_link);
  lc->flags &= ~LCCB_F_WRITELIST;
}
void timer_list_add(log_conn_cb_t *lc) {
  list_add(&lccb_queues.timer_head, lc, &log_conn_cb_t::timer_link);
  lc->flags |= LCCB_F_TIMERLIST;
}
void timer_list_del(log_conn_cb_t *lc) {
  if (!(lc->flags & LCCB_F_TIMERLIST)) return;
  list_del(lc, &log_conn_cb_t::timer_link);
  lc->flags &= ~LCCB_F_TIMERLIST;
}

void write_select_off(int fd) {
  // The range test comes first because FD_ISSET on a number outside the set is undefined. The
  // membership test keeps num_wfds right when the descriptor was not waiting for write.
  if (fd < 0 || fd >= KVQD_MAX_FD || !FD_ISSET(fd, &write_select_mask)) return;
  FD_CLR(fd, &write_select_mask);
  wsoc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
  --num_wfds;
}

void free_record(log_conn_cb_t *lc) {
  // Releases the record alone. Its buffers, replies, list links and index entry must already be
  // gone, which close_client_conn sees to.
  lc->eye_catcher = 0;
  std::free(lc);
  ++daemon_cntrs[kCntLccbFreed];
}

void cci_send_rsp_handler(uintptr_t lc) { cci_send_rsp_conn(lc); }
void retry_internet_server(uintptr_t) { cci_make_Internet_server(1); }

// Session-start items are {offset, length} pairs inside their command; -1 (or length 0)
// means absent. False when an item would leave the command.
struct Item {
  // Points into the command's message and owns nothing; a null pointer means the item is absent.
  const uint8_t *p = nullptr;
  uint32_t len = 0;
};
bool item_at(const vn::Reader &cmd, uint32_t word_off, Item &it) {
  uint32_t off, len;
  // The pair is two words: for word_off 32 the offset is at 32 and the length at 36. The offset
  // counts from the start of the command, so {48, 10} in a 52-byte command is refused.
  if (!cmd.peek_at(word_off, off) || !cmd.peek_at(word_off + 4, len)) return false;
  it = {};
  if (off == kNone || len == 0) return true;
  vn::Reader r = cmd;
  std::span<const uint8_t> v;
  if (!r.seek(off) || !r.view(len, v)) return false;
  it = {v.data(), len};
  return true;
}

bool save_locale_info(log_conn_cb_t *lc, const Item &loc) {
  if (!loc.p) return true;  // no block: the daemon's own locale is used
  char *name = nullptr;
  // The name is worked out before the old block and name are freed, so a block that can't be read
  // leaves the saved locale as it was.
  if (vn_pmsg_get_locale_1(loc.p, loc.len, 5, &name) != 0) return false;
  std::free(lc->locale_block);
  std::free(lc->locale);
  // A copy is needed because the item points into the message, which handle_message frees after
  // the dialogue step. The conversion then works in place on that copy.
  lc->locale_block = static_cast<uint8_t *>(kvqd_malloc(loc.len));
  std::memcpy(lc->locale_block, loc.p, loc.len);
  vn_pmsg_locale_to_host_1(lc->locale_block, loc.len);  // kept in this node's order, whoever wrote it
  lc->locale_len = loc.len;
  lc->locale = name;
  return true;
}

}  // namespace

// This node's name in the scope's domain, kept by the domain tables (they rename the
// session when a new table comes); locally the host name.
const char *scope_node_name(uint32_t scope) {
  const char *n = scope == LCCB_F_SCOPE_PD   ? cluster_domain_info[0].local_name
                  : scope == LCCB_F_SCOPE_DM ? cluster_domain_info[1].local_name
                                             : local_node_names[0];
  // The session does not own this string: closing a connection leaves node_name alone.
  return n ? n : "Unknown_Node_Name";
}

namespace {

// 0 saved, -1 error reply queued, -2 an item outside the command (close without reply).
int save_session_info(log_conn_cb_t *lc, const vn::Reader &cmd, uint32_t code, uint32_t id) {
  // The last word read, the requested scope, lies at 88 to 91, after four session values from 72;
  // a command of 92 bytes is therefore the shortest that holds them all.
  if (cmd.size() < 92) return -2;
  uint32_t name_off = word_at(cmd, 68);
  std::string name;
  if (name_off != kNone) {
    // The name is read and checked before the first field of the record changes, so a bad offset
    // returns -2 with the record untouched.
    vn::Reader r = cmd;
    if (!r.seek(name_off) || r.empty() || !r.cstr(name)) return -2;
  }
  vn::Reader r = cmd;
  r.seek(48);
  r.u32(lc->client_pid);
  r.seek(56);
  for (int i = 0; i < 3; ++i) r.u32(lc->client_start[i]);
  std::free(lc->client_name);
  lc->client_name = nullptr;
  if (name_off != kNone) {
    lc->client_name = static_cast<char *>(kvqd_malloc(name.size() + 1));
    std::memcpy(lc->client_name, name.c_str(), name.size() + 1);
  }
  r.seek(72);
  for (int i = 0; i < 4; ++i) r.u32(lc->sess_values[i]);
  r.u32(lc->req_scope);
  uint32_t scope = get_session_scope(lc->req_scope);
  // No domain serves the requested scope. The error reply also marks the connection to close once
  // it is written, so the caller need not close it.
  if (!scope) {
    cci_queue_session_response(lc, code, id, nullptr, 0, 1, static_cast<int32_t>(VQ_ERR_SCOPE), nullptr);
    return -1;
  }
  // The old scope bits are replaced rather than added to, because cci_check_sessions compares them
  // with the scope worked out afresh.
  lc->flags = (lc->flags & ~LCCB_F_SCOPES) | scope;
  // The scope's domain record: the peer domain's or the management domain's, none locally.
  lc->domain_info = scope == LCCB_F_SCOPE_PD   ? &cluster_domain_info[0]
                    : scope == LCCB_F_SCOPE_DM ? &cluster_domain_info[1]
                                               : nullptr;
  lc->node_name = scope_node_name(scope);
  return 0;
}

// Acts on the session-start command (its bytes only); false when the connection was closed.
bool session_start(log_conn_cb_t *lc, const vn::Reader &cmd) {
  // The state and the command code together pick the step. A negotiating client goes through
  // SS_NEGOTIATE, SS_VERSION, SS_AUTH, SS_PROTECT (from version 18) and SS_SESSINFO to
  // SS_ESTABLISHED. Much of the movement happens in cci_queue_session_response when a final answer
  // without error is queued. A command that does not fit the state closes the connection.
  const size_t len = cmd.size();
  uint32_t code, id;
  if (!cmd.peek_at(4, code) || !cmd.peek_at(8, id)) return close_client_conn(lc), false;
  uint16_t st = lc->state;
  if (st == SS_CONNECTED && code == VQ_CMD_START_SESSION) {
    if (len < 48) return close_client_conn(lc), false;
    Item loc, meth;
    if (!item_at(cmd, 32, loc) || !item_at(cmd, 40, meth)) return close_client_conn(lc), false;
    if (word_at(cmd, 12) & VQ_START_NEGOTIATE) {
      // The state must change before the answer is built: the reply code looks for SS_NEGOTIATE to
      // set the extra bit in the word at 12.
      lc->state = SS_NEGOTIATE;
      cci_queue_session_response(lc, code, id, nullptr, 0, 1, 0, nullptr);
      return true;
    }
    // Without negotiation the session runs as version 16. That version has no separate session
    // information step, so the start command must carry the same fields and they are saved now.
    lc->version = 16;
    if (!save_locale_info(lc, loc)) return close_client_conn(lc), false;
    int rc = save_session_info(lc, cmd, code, id);
    if (rc == -2) return close_client_conn(lc), false;
    if (rc == 0) {
      if (!meth.p) {
        lc->state = SS_AUTH;
        cci_queue_session_response(lc, code, id, nullptr, 0, 1, 0, nullptr);
      } else {
        // In this state the client may go on with further reconcile commands or move straight to
        // authentication.
        lc->state = SS_VERSION;
        return dsec_reconcile_methods(lc, code, id, meth.len, meth.p) == 0;
      }
    }
    return true;
  }
  if (st == SS_NEGOTIATE && code == VQ_CMD_NEGOTIATE) {
    Item loc;
    if (len < 44 || !item_at(cmd, 32, loc)) return close_client_conn(lc), false;
    uint32_t n = word_at(cmd, 40);
    // Checked before the vector is sized. Dividing the room avoids a product that could wrap: 4 *
    // 0x40000001 is 4 in 32 bits. A 60-byte command can hold at most (60 - 44) / 4 = 4 versions.
    if (n > (len - 44) / 4) return close_client_conn(lc), false;
    std::vector<uint32_t> offered(n);
    vn::Reader r = cmd;
    r.seek(44);
    for (uint32_t &v : offered) r.u32(v);
    uint16_t chosen = 0;
    // The outer loop runs over the daemon's list, so the newest common version wins whatever the
    // client's order: an offer of 18, 21 and 30 gives 21.
    for (int i = 0; i < spv_count && !chosen; ++i)
      for (uint32_t v : offered)
        if (v == supported_protocol_versions[i]) {
          chosen = supported_protocol_versions[i];
          break;
        }
    if (!chosen) {
      // The negotiation answer reports lc->version in its word at 60, so the client receives 17
      // along with the error. The error then closes the connection after the reply is written.
      lc->version = 17;
      cci_queue_session_response(lc, code, id, nullptr, 0, 1, static_cast<int32_t>(VQ_ERR_NO_VERSION), nullptr);
      return true;
    }
    if (!lc->locale_block && !save_locale_info(lc, loc)) return close_client_conn(lc), false;
    // Set before the reply, which reports it. From here on the header check accepts no other
    // version on this connection.
    lc->version = chosen;
    cci_queue_session_response(lc, code, id, nullptr, 0, 1, 0, nullptr);
    return true;
  }
  if (st == SS_VERSION && code == VQ_CMD_RECONCILE) {
    Item meth;
    if (!item_at(cmd, 32, meth)) return close_client_conn(lc), false;
    return dsec_reconcile_methods(lc, code, id, meth.len, meth.p) == 0;
  }
  if ((st == SS_VERSION || st == SS_AUTH) && code == VQ_CMD_AUTHENTICATE) {
    Item tok;
    if (!item_at(cmd, 32, tok)) return close_client_conn(lc), false;
    // Authentication may start without a reconcile step. The state has to be SS_AUTH beforehand,
    // because the final answer moves the session on only from there.
    lc->state = SS_AUTH;
    if (!tok.p) cci_queue_session_response(lc, code, id, nullptr, 0, 1, static_cast<int32_t>(VQ_ERR_AUTH), nullptr);
    else return dsec_auth(lc, code, id, tok.len, tok.p) == 0;
    return true;
  }
  if (st == SS_PROTECT && code == VQ_CMD_PROTECTION) {
    if (len < 36) return close_client_conn(lc), false;
    uint32_t err = 0;
    cmd_err_desc_t *ced = nullptr;
    // Bit 0 of the word at 32 asks for message protection. LCCB_F_PROTECT must be settled before
    // the answer is queued, since that call reports it and then exchanges it for LCCB_F_SIGNING.
    if (word_at(cmd, 32) & 1) {
      err = dsec_check_protect(lc, &ced);
      if (err == 0 && (lc->flags & LCCB_F_PROTECT) && (kvqd_flags & KVQD_F_MSG_DISABLED))
        lc->flags &= ~LCCB_F_PROTECT;
    }
    // This must run before the reply is queued: afterwards LCCB_F_PROTECT has been cleared in
    // favour of LCCB_F_SIGNING, and a protected session would look like one that breaks the
    // policy. The client still gets its answer before the close.
    if (check_msg_policy(lc)) {
      lc->flags |= LCCB_F_CLOSE_AFTER;
      KVQD_LOG_ERR(KVQD_MSG_2610_204, static_cast<int>(E_POLICY));
    }
    cci_queue_session_response(lc, code, id, nullptr, 0, 1, static_cast<int32_t>(err), ced);
    std::free(ced);
    return true;
  }
  if (st == SS_SESSINFO && code == VQ_CMD_SESSION_INFO) {
    int rc = save_session_info(lc, cmd, code, id);
    if (rc == -2) return close_client_conn(lc), false;
    if (rc == 0) {
      // Set here because the reply code has no state change for this command. The timer check
      // follows at once, so the start deadline no longer runs against an established session.
      lc->state = SS_ESTABLISHED;
      check_cmd_timeout(lc);
      cci_queue_session_response(lc, code, id, nullptr, 0, 1, 0, nullptr);
    }
    return true;
  }
  if (trc_on(TRC_CCI, 0))
    trc_printf("cci: unexpected command 0x%x in session state %d; connection closed\n", code, st);
  close_client_conn(lc);
  return false;
}

// Layout and sequence checks, then the dialogue or the batch; false when closed.
// The message is whole: its buffer holds the total its first word gives (read_stream_soc),
// and its header passed cci_check_pmsg_header.
bool handle_message(log_conn_cb_t *lc, uint8_t *msg) {
  // Takes over msg: the buffer is freed on the paths here, except that the batch handler receives
  // it. Commands must fill the message without gaps. With two commands at 36 and 80 in a message
  // of 120 bytes, the first must be 44 bytes long and the second 40.
  uint32_t total = word_at(host_reader(msg, VN_PMSG_HDR_LEN), 0);
  const vn::Reader m = host_reader(msg, total);
  uint32_t n = word_at(m, 24);
  uint32_t mask = 0;
  uint32_t prev_off = word_at(m, 28);
  // A command's length word lies inside the message, or the command does not.
  auto cmd_end = [&](uint32_t off) { return static_cast<uint64_t>(off) + word_at(m, off, kNone); };
  vn::Reader offsets = m;
  // The first offset, at 28, is already in prev_off; the loop reads the second and later ones from
  // 32.
  offsets.seek(32);
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t off;
    // The subtraction can't wrap: the header check has shown that the total covers 32 bytes for at
    // least one command.
    if (!offsets.u32(off) || off <= prev_off || off > total - 32) {
      mask |= MSG_E_ORDER;
      break;
    }
    if (cmd_end(prev_off) != off) {
      mask |= MSG_E_GAP;
      break;
    }
    prev_off = off;
  }
  if (!mask && cmd_end(prev_off) != total) mask |= MSG_E_TRAIL;
  // The count starts at zero, so the first message is number 1; after an overflow it goes on with
  // 1, and zero is never a valid number.
  if (++lc->msg_count == 0) lc->msg_count = 1;
  uint8_t msg_version = 0, order = 0;
  m.peek_at(4, msg_version);
  m.peek_at(5, order);
  // Until a version is agreed, the message's own version decides whether its sequence number is
  // checked. Versions 16 to 18 are not held to one.
  uint16_t v = lc->version ? lc->version : msg_version;
  if (v >= 19 && v <= 22 && word_at(m, 16) != lc->msg_count) mask |= MSG_E_SEQ;
  if (mask) {
    cci_log_bad_msg(lc, mask);
    std::free(msg);
    close_client_conn(lc);
    return false;
  }
  lc->reply_order = order;  // replies carry the order code of the message they answer
  if (lc->state == SS_ESTABLISHED) {
    // A first batch has come in time, so the first-command deadline ends here.
    if (lc->sess_deadline && (lc->flags & LCCB_F_FIRST_CMD)) clear_message_timer(lc, TMR_FIRST_CMD);
    if (!cci_batch_handler) {
      std::free(msg);
      if (trc_on(TRC_CCI, 0)) trc_printf("cci: no command layer; connection closed\n");
      close_client_conn(lc);
      return false;
    }
    // The message belongs to the handler from this call on, and a negative result does not bring
    // it back: it is not freed here.
    if (cci_batch_handler(lc, msg) < 0) {
      close_client_conn(lc);
      return false;
    }
    return true;
  }
  // The first command alone: the checks above keep it inside the message.
  uint32_t off0 = word_at(m, 28);
  vn::Reader cmd, at = m;
  bool open = at.seek(off0) && at.sub(word_at(m, off0), cmd) ? session_start(lc, cmd)
                                                               : (close_client_conn(lc), false);
  // The command is a view into this buffer, so it can go only after the dialogue step has
  // finished.
  std::free(msg);
  return open;
}

}  // namespace

void cci_log_bad_msg(log_conn_cb_t *lc, uint32_t mask) {
  // The extra bit marks the logged mask as coming from a remote client.
  if (lc->flags & LCCB_F_REMOTE) mask |= E_REMOTE;
  KVQD_LOG_ERR(KVQD_MSG_2610_204, static_cast<int>(mask));
}

uint32_t next_unique_sequence_number(void) {
  // Zero is skipped on wrap. The counter starts at 1 and is raised first, so the first number
  // handed out is 2.
  if (++unique_sequence_number == 0) unique_sequence_number = 1;
  return unique_sequence_number;
}

log_conn_cb_t *cci_find_conn(uint32_t index, uint32_t unique) {
  auto *lc = static_cast<log_conn_cb_t *>(idx_lookup(idxctrl_log_conn_cb, index));
  // An index may have been given to a later connection. The unique number tells the two apart, so
  // a late answer can't reach the wrong client.
  if (!lc || lc->eye_catcher != LCCB_EYE || lc->unique != unique) return nullptr;
  return lc;
}

const char *cci_identity_text(const log_conn_cb_t *lc) {
  if (!lc->identity) return nullptr;
  // The printable text starts 20 bytes into the identity. It stays null until an identity has been
  // set.
  return static_cast<const char *>(lc->identity) + 20;
}

// ---- servers and accept ---------------------------------------------------------------------

void cci_make_Unix_server(void) {
  lists_init();
  if (const char *mib = std::getenv("VN_KVQD_PENDING_MIB")) {
    long v = std::strtol(mib, nullptr, 10);
    // The value is in MiB: 64 becomes 67108864 bytes. Text that is not a number, or a value
    // outside 1 to 4096, leaves the limit as it was.
    if (v >= 1 && v <= 4096) client_pending_limit = static_cast<uint64_t>(v) << 20;
  }
  client_server_socket = make_Unix_server(kClientServer, cci_accept_Unix_conn, 0666);
  if (trc_on(TRC_CCI, 0))
    trc_printf("cci: Established client server socket in Unix domain (%s)\n", vn::root_path(kClientServer).c_str());
}

void cci_make_Internet_server(int retry) {
  lists_init();
  // A first call makes the socket; a retry goes on with the one still waiting to be bound.
  if (!retry) {
    if (daemon_server_socket >= 0) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno, "socket");
      return;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    daemon_server_socket = s;
    ss_bind_attempts = 30;
  } else if (daemon_server_socket < 0) {
    // The server was removed while the retry was scheduled, so there is nothing left to bind.
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port number is already kept in network order, so it is not converted here.
  a.sin_port = daemon_port_number;
  int s = daemon_server_socket;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    if (listen(s, 128) == 0) {
      // Non-blocking, so that a client that leaves between the select and the accept can't stall
      // the daemon's only thread for this work.
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      set_read_select(s, static_cast<uintptr_t>(s), cci_accept_Internet_conn);
      if (trc_on(TRC_CCI, 0))
        trc_printf("cci: Established client server socket in Internet domain (0x%08x,%d)\n", 0u,
                   static_cast<int>(ntohs(daemon_port_number)));
      return;
    }
    log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno, "listen");
  } else if (errno == EADDRINUSE && ss_bind_attempts-- > 0) {
    if (trc_on(TRC_CCI, 0)) trc_printf("retry bind to Internet socket in 10 seconds\n");
    sched_action(retry_internet_server, 1, 10);
    return;
  } else {
    log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno, "bind");
  }
  // Reached when listen failed, or when bind failed for good. Without the socket the daemon also
  // stops counting itself as remotely reachable.
  close(s);
  daemon_server_socket = -1;
  kvqd_flags &= ~KVQD_F_REMOTE;
}

void cci_rm_Internet_server(void) {
  if (trc_on(TRC_CCI, 0)) trc_printf("cci: remove client server socket in Internet domain\n");
  if (daemon_server_socket >= 0) {
    // The descriptor leaves the select set before it is closed, since its number may be reused at
    // once. Sessions already accepted are not closed here.
    free_read_select(daemon_server_socket);
    close(daemon_server_socket);
  }
  daemon_server_socket = -1;
  kvqd_flags &= ~KVQD_F_REMOTE;
}

log_conn_cb_t *common_accept(int fd, char kind) {
  lists_init();
  if (fd < 0) {
    // errno still belongs to the accept4 call the caller has just made, so nothing that could
    // change it may come before this.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      if (trc_on(TRC_CCI, 0)) trc_printf("cci: accept would block\n");
    } else {
      KVQD_LOG_ERR(KVQD_MSG_2610_202, "accept", e, strerror(e));
    }
    return nullptr;
  }
  if (fd >= kMaxClientFd) {
    ++daemon_cntrs[kCntConnRejects];
    KVQD_LOG_ERR(KVQD_MSG_2610_203, "C");
    close(fd);
    return nullptr;
  }
  // A 32 KiB send window paces every large answer (a listing crosses in hundreds of rounds of
  // kvqd filling it and the client draining it); the kernel charges what is queued, not the limit.
  int sndsz = kClientSendBufBytes, rcvsz = 32768;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndsz, sizeof sndsz) != 0)
    log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno, "setsockopt");
  // What a Unix stream peer may queue is bounded by the writer's send size alone: the
  // receive size would be a system call that limits nothing.
  if (kind != 'U' && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvsz, sizeof rcvsz) != 0)
    log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno, "setsockopt");
  // The record starts zeroed, and later code relies on it: version 0 means none is agreed yet, and
  // msg_count 0 makes the first message number 1.
  auto *lc = static_cast<log_conn_cb_t *>(kvqd_malloc_clear(sizeof(log_conn_cb_t)));
  ++daemon_cntrs[kCntLccbCreated];
  lc->eye_catcher = LCCB_EYE;
  lc->index = save_ptr_get_index(&idxctrl_log_conn_cb, lc);
  lc->socket = fd;
  lc->unique = next_unique_sequence_number();
  // These are circular lists too; a link that points at itself is the empty list.
  lc->reg_list = {&lc->reg_list, &lc->reg_list};
  lc->cmd_list = {&lc->cmd_list, &lc->cmd_list};
  lc->state = SS_CONNECTED;
  // Not the same as step 0, which asks for signature blocks next; a new connection starts with a
  // message.
  lc->sig_step = SIG_STEP_NONE;
  lc->sig_buf = static_cast<uint8_t *>(kvqd_malloc(64));
  lc->sig_size = 64;
  lc->reply_order = vn_pmsg_host_order_code();
  // Two deadlines run from the start: one for the first message, the other for the whole dialogue,
  // so prompt messages alone do not keep an unfinished session open.
  start_message_timer(lc, TMR_MSG_WAIT | TMR_SESS_START);
  ++client_count;
  set_read_select(fd, reinterpret_cast<uintptr_t>(lc), cci_read_client_soc);
  return lc;
}

void cci_accept_Unix_conn(uintptr_t listen_fd) {
  int fd = accept4(static_cast<int>(listen_fd), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // A local client writes its first message right after connecting: it is usually here
  // already, so it is read now rather than after one more wait.
  if (log_conn_cb_t *lc = common_accept(fd, 'U')) cci_read_client_soc(reinterpret_cast<uintptr_t>(lc));
}

void cci_accept_Internet_conn(uintptr_t listen_fd) {
  sockaddr_in a{};
  socklen_t al = sizeof a;
  int fd = accept4(static_cast<int>(listen_fd), reinterpret_cast<sockaddr *>(&a), &al, SOCK_CLOEXEC | SOCK_NONBLOCK);
  log_conn_cb_t *lc = common_accept(fd, 'I');
  if (!lc) return;
  // The flag and the count go together: close_client_conn lowers remote_client_count by the flag.
  // Nothing has been read yet, so the connection can't have closed in between.
  lc->flags |= LCCB_F_REMOTE;
  lc->client_addr = a.sin_addr.s_addr;
  ++remote_client_count;
}

void close_client_conn(log_conn_cb_t *lc) {
  KVQD_ASSERT(lc && lc->eye_catcher == LCCB_EYE, lc, lc ? lc->eye_catcher : 0);
  // The handlers run first, while the record is still whole and can be found by its index.
  if (cci_close_handler) cci_close_handler(lc);
  if (cci_unreg_handler) cci_unreg_handler(lc);
  std::free(lc->identity);
  lc->identity = nullptr;
  // With a security request out, its context belongs to the thread's answer, which is
  // dropped (and the context ended) when it finds the connection gone.
  if (lc->flags & LCCB_F_SEC_PENDING) lc->sec_ctx = nullptr;
  dsec_free_context(&lc->sec_ctx);
  dsec_free_context(&lc->id_ctx);
  std::free(lc->client_name);
  std::free(lc->locale_block);
  std::free(lc->locale);
  std::free(lc->sig_buf);
  std::free(lc->msg_buf);
  std::free(lc->in_buf);
  sock_release_pending(lc);
  lc->client_name = nullptr;
  lc->locale_block = nullptr;
  lc->locale = nullptr;
  lc->sig_buf = nullptr;
  lc->msg_buf = nullptr;
  lc->in_buf = nullptr;
  lc->in_len = lc->in_off = 0;
  write_list_del(lc);
  // These two kinds cover both deadlines, so the record also leaves the timer list before it can
  // be freed.
  clear_message_timer(lc, TMR_MSG_WAIT | TMR_SESS_START);
  free_xcb_queue(&lc->replies);
  free_xcb(lc->reply_cur);
  lc->reply_cur = nullptr;
  --client_count;
  if (lc->flags & LCCB_F_REMOTE) --remote_client_count;
  remove_ptr_for_index(&idxctrl_log_conn_cb, lc->index);
  // Kept aside because the record may be freed on the next lines, while the descriptor is still
  // needed.
  int fd = lc->socket;
  // The reply queue still links through this record, so freeing it would break the chain. It is
  // marked instead, and cci_send_rsp_conn frees it when the queue reaches it.
  if (lc->flags & LCCB_F_RSPQ) lc->flags |= LCCB_F_CLOSED_RSPQ;
  else free_record(lc);
  write_select_off(fd);
  close_read_select(fd);
}

void cci_check_sessions(void) {
  idx_table_t *t = idxctrl_log_conn_cb;
  if (!t) return;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    auto *lc = static_cast<log_conn_cb_t *>(idx_lookup(idxctrl_log_conn_cb, i));
    // A record without a socket stands for another node's daemon and is passed over.
    if (!lc || lc->socket < 0) continue;
    // The same request can lead to another scope once a domain comes or goes. A request of 64
    // gives the peer domain while KVQD_F_SR is on; with only KVQD_F_DD left it gives the
    // management domain, and the session is closed.
    if (get_session_scope(lc->req_scope) != (lc->flags & LCCB_F_SCOPES)) close_client_conn(lc);
    t = idxctrl_log_conn_cb;  // a close may have dropped the table
    if (!t) return;
  }
}

uint32_t get_session_scope(uint32_t requested) {
  bool sr = kvqd_flags & KVQD_F_SR, dd = kvqd_flags & KVQD_F_DD;
  const uint32_t L = LCCB_F_SCOPE_LOCAL, P = LCCB_F_SCOPE_PD, D = LCCB_F_SCOPE_DM;
  // The mask drops the bit of value 8 and those above 512, so 264 counts as 256. Zero means that
  // the request can't be met. Values 16, 32, 256 and 512 fall back to the local scope instead;
  // other values, combinations included, are local as well.
  switch (requested & 0x3F7) {
    case 2: return sr ? P : 0;
    case 4: return dd ? D : 0;
    case 16: return sr ? P : L;
    case 32: return dd ? D : L;
    case 64: return sr ? P : dd ? D : 0;
    case 128: return dd ? D : sr ? P : 0;
    case 256: return sr ? P : dd ? D : L;
    case 512: return dd ? D : sr ? P : L;
    default: return L;
  }
}

// ---- intake ---------------------------------------------------------------------------------

namespace {
// The messages of one call of the handler; false when the connection went (or is going).
bool read_client(log_conn_cb_t *lc) {
  // A client may send session-start commands before the answers to the ones before: those
  // are taken in this turn rather than one message a turn.
  for (;;) {
    // With signing on, the blocks read by read_signatures must be taken off the stream before the
    // next message header, or the two would be confused.
    if (lc->sig_step != SIG_STEP_NONE) {
      int r = read_signatures(lc);
      if (r < 0) return close_client_conn(lc), false;
      if (r == 0) {
        if (!lc->msg_deadline || (lc->flags & LCCB_F_MSG_WAIT)) start_message_timer(lc, TMR_MSG_COMPLETE);
        return true;
      }
      lc->sig_step = SIG_STEP_NONE;
    }
    int rc = read_stream_soc(lc->socket, &lc->msg_buf, &lc->msg_size, &lc->msg_read, VN_PMSG_HDR_LEN, lc,
                             XCB_CLNTCMD, lc->client_pid);
    if (rc < 0) return close_client_conn(lc), false;
    if (rc == 0) {
      // Nothing of a message yet (a read that would block): still waiting for one.
      if (lc->msg_read == 0) return true;
      // Started when no deadline runs or when the wait for a first byte ends. Later pieces do not
      // renew it, so a client sending a few bytes at a time still has to finish within one
      // timeout.
      if (!lc->msg_deadline || (lc->flags & LCCB_F_MSG_WAIT)) start_message_timer(lc, TMR_MSG_COMPLETE);
      return true;
    }
    uint8_t *msg = lc->msg_buf;
    // The record lets go of the buffer before the message is handled. Otherwise a close during
    // handling would free it as well as handle_message.
    lc->msg_buf = nullptr;
    lc->msg_size = lc->msg_read = 0;
    if (lc->msg_deadline) clear_message_timer(lc, TMR_MSG_WAIT | TMR_MSG_COMPLETE);
    // The connection is only waiting for its last reply to go out, so further messages are dropped
    // unread.
    if (lc->flags & LCCB_F_CLOSE_AFTER) {
      std::free(msg);
      return true;
    }
    // The order of the tests matters: after false the record may already be freed, so its flags
    // are read only when the result is true. They then show a record closed but kept for the reply
    // queue.
    if (!handle_message(lc, msg) || (lc->flags & LCCB_F_CLOSED_RSPQ)) return false;
    // Step 0 makes the next read expect signature blocks instead of a message.
    if (lc->flags & LCCB_F_SIGNING) lc->sig_step = 0;
    // Only where the client's next command needs nothing of this answer can it be here
    // already (after a methods list or a token the client waits; a step out with the
    // security thread is answered later).
    bool ahead = lc->state == SS_NEGOTIATE || lc->state == SS_VERSION || lc->state == SS_SESSINFO;
    if (!ahead || (lc->flags & (LCCB_F_SEC_PENDING | LCCB_F_CLOSE_AFTER))) return true;
    // Nothing held and the socket found empty in this call: no read to learn so again.
    if (!sock_read_ahead(lc) && lc->in_drained) return true;
  }
}
}  // namespace

void cci_read_client_soc(uintptr_t arg) {
  auto *lc = reinterpret_cast<log_conn_cb_t *>(arg);
  // Counts for this call alone: it lets read_client leave out a read that would merely report an
  // empty socket.
  lc->in_drained = 0;
  // What was read ahead of the next message is taken in the next turn, as the socket's
  // bytes would be: no wait reports them.
  if (read_client(lc) && sock_read_ahead(lc)) read_select_ready(lc->socket);
}

void parse_cmd_msg(log_conn_cb_t *lc) {
  // Handles a message already held in the record, outside the read loop. As in read_client, the
  // buffer is taken out of the record first, and the flags are looked at only if the connection is
  // still open.
  sock_release_pending(lc);
  uint8_t *msg = lc->msg_buf;
  lc->msg_buf = nullptr;
  lc->msg_size = lc->msg_read = 0;
  if (msg && handle_message(lc, msg) && (lc->flags & LCCB_F_SIGNING)) lc->sig_step = 0;
}

int read_signatures(log_conn_cb_t *lc) {
  // Returns 1 when both blocks are here, 0 when more bytes are awaited and -1 on a bad header or a
  // closed connection. Step and byte count stay in the record, so a later call goes on where this
  // one stopped.
  if (lc->sig_step == 0) {
    lc->sig_step = 1;
    lc->sig_read = 0;
  }
  for (;;) {
    uint32_t base, want;
    // Both blocks lie one behind the other in sig_buf. With lengths 20 and 16, step 1 reads the
    // header at 0, step 2 reads 24 bytes from 4 (the first block and the second header, at 24),
    // and step 3 reads 16 bytes from 28.
    switch (lc->sig_step) {
      case 1: base = 0; want = 4; break;
      case 2: base = 4; want = lc->sig_len1 + 4u; break;
      case 3: base = lc->sig_hdr2_off + 4u; want = lc->sig_len2; break;
      default: return -1;
    }
    if (base + want > lc->sig_size) {
      uint32_t ns = base + want;
      lc->sig_buf = static_cast<uint8_t *>(kvqd_realloc(lc->sig_buf, ns));
      // Lengths above 4096 are refused, so the largest size is 4 + 4096 + 4 + 4096 = 8200, which
      // fits 16 bits.
      lc->sig_size = static_cast<uint16_t>(ns);
    }
    // A block of length zero skips the read: a result of zero bytes would be taken for a closed
    // connection.
    if (lc->sig_read < want) {
      ssize_t got = sock_read(lc, lc->socket, lc->sig_buf + base + lc->sig_read, want - lc->sig_read, XCB_CLNTCMD);
      if (got == 0) return -1;
      if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
      lc->sig_read = static_cast<uint16_t>(lc->sig_read + got);
      if (lc->sig_read < want) return 0;
    }
    // A signature header: 0xFF, a big-endian 16-bit length, a closing mark byte.
    const vn::Reader b(lc->sig_buf, base + want, vn::Order::big);
    auto sig_header = [&](size_t at, uint8_t mark, uint16_t &len) {
      uint8_t open = 0, close = 0;
      return b.peek_at(at, open) && b.peek_at(at + 1, len) && b.peek_at(at + 3, close) &&
             open == 0xFF && close == mark && len <= 4096;
    };
    if (lc->sig_step == 1) {
      uint16_t l1;
      if (!sig_header(0, 0xEF, l1)) return -1;
      lc->sig_len1 = l1;
      lc->sig_hdr2_off = static_cast<uint16_t>(4 + l1);
      lc->sig_step = 2;
    } else if (lc->sig_step == 2) {
      uint16_t l2;
      if (!sig_header(lc->sig_hdr2_off, 0xDF, l2)) return -1;
      lc->sig_len2 = l2;
      lc->sig_step = 3;
    } else {
      return 1;
    }
    lc->sig_read = 0;
  }
}

// The header's bytes have arrived (read_stream_soc calls this once it holds them).
int cci_check_pmsg_header(log_conn_cb_t *lc) {
  // Collects the faults in one mask, so that a single log entry names them all. Returning -1
  // refuses the message before its body is worked on.
  const vn::Reader h = host_reader(lc->msg_buf, VN_PMSG_HDR_LEN);
  uint32_t mask = 0;
  uint8_t v = 0, byte6 = 0;
  uint16_t kind = 0;
  h.peek_at(4, v);
  h.peek_at(6, byte6);
  h.peek_at(12, kind);
  // Before a version is agreed any from 16 to 22 will do, 16 being the one for clients that do not
  // negotiate; afterwards it must be the agreed one.
  if (lc->version == 0 ? (v < 16 || v > 22) : v != lc->version) mask |= HDR_E_VERSION;
  if (byte6 != 1) mask |= HDR_E_BYTE6;
  if (word_at(h, 8) != VN_PMSG_MAGIC) mask |= HDR_E_MAGIC;
  if (kind != VN_PMSG_KIND_REQUEST) mask |= HDR_E_KIND;
  // Held in 64 bits so that the products with the count can't wrap. For two commands the first
  // must start at 36 or later, after its two offsets, and 64 bytes must follow it within the
  // total.
  uint64_t total = word_at(h, 0), first = word_at(h, 20), n = word_at(h, 24);
  if (n == 0) mask |= HDR_E_COUNT;
  if (first < 28 + 4 * n) mask |= HDR_E_FIRST;
  if (first + 32 * n > total) mask |= HDR_E_BEYOND;
  // The first command's offset is given twice, at 20 and as the first entry of the offset table;
  // the two must agree.
  if (word_at(h, 28) != first) mask |= HDR_E_OFF0;
  if (!mask) return 0;
  cci_log_bad_msg(lc, mask);
  return -1;
}

// ---- policy, first command, replies ---------------------------------------------------------

int check_msg_policy(log_conn_cb_t *lc) {
  // A result of 1 means that the policy is broken. That takes a remote client with an
  // authenticated identity, no protection, and a daemon that requires it.
  if (!(lc->flags & LCCB_F_REMOTE)) return 0;
  const char *id = cci_identity_text(lc);
  if (!id || std::strcmp(id, SEC_UNAUTHENT) == 0) return 0;
  if (lc->flags & LCCB_F_PROTECT) return 0;
  return (kvqd_flags & KVQD_F_MSG_REQUIRED) ? 1 : 0;
}

void check_cmd_timeout(log_conn_cb_t *lc) {
  const char *id = cci_identity_text(lc);
  // With first_cmd_authent_user set, authenticated users other than root count as well. The
  // deadline applies when more clients than the threshold are connected; a threshold of zero turns
  // it off. Both branches end the session-start deadline, as the two kinds share one field.
  bool weak = !id || std::strcmp(id, SEC_UNAUTHENT) == 0 ||
              (first_cmd_authent_user && std::strncmp(id, "root@", 5) != 0);
  if (first_cmd_threshold != 0 && client_count > static_cast<uint32_t>(first_cmd_threshold) && weak)
    start_message_timer(lc, TMR_FIRST_CMD);
  else
    clear_message_timer(lc, TMR_SESS_START | TMR_FIRST_CMD);
}

void cci_queue_session_response(log_conn_cb_t *lc, uint32_t code, uint32_t id, const void *data,
                                uint32_t len, int final, int32_t err, cmd_err_desc_t *ced) {
  KVQD_ASSERT(code == VQ_CMD_START_SESSION || code == VQ_CMD_AUTHENTICATE || code == VQ_CMD_NEGOTIATE ||
                  code == VQ_CMD_RECONCILE || code == VQ_CMD_SESSION_INFO || code == VQ_CMD_PROTECTION,
              code, id);
  // A negotiation answer never carries data; it reports the version in its word at 60 instead.
  uint32_t dlen = (code == VQ_CMD_NEGOTIATE || !data) ? 0 : len;
  // The data is padded to a multiple of 8: 13 bytes take 16, which makes the fixed part 80. The
  // word at 60 still gives the true length, 13.
  uint32_t fixed = 64 + ((dlen + 7u) & ~7u);
  // An err of -1 is a failure without a code of its own: the client sees 0, yet the session does
  // not advance and is closed after the reply.
  uint32_t ecode = err == -1 ? 0 : static_cast<uint32_t>(err);
  xcb_slot_t *s = vqprsp_d_common(lc, 0x1FFF, code, id, 1, fixed, ecode, nullptr, ced, 0, 0, nullptr);
  auto *r = static_cast<uint8_t *>(s->buf);
  uint32_t fourth = final ? RSP_F_FINAL : 0;
  if (code == VQ_CMD_START_SESSION && lc->state == SS_NEGOTIATE) fourth |= 4;
  put32(r + 12, fourth);
  uint32_t w56 = 0, w60 = 0;
  switch (code) {
    case VQ_CMD_START_SESSION:
    case VQ_CMD_AUTHENTICATE:
    case VQ_CMD_RECONCILE:
      if (dlen) {
        w56 = 64;
        w60 = dlen;
        std::memcpy(r + 64, data, dlen);
      } else {
        w56 = kNone;
      }
      break;
    case VQ_CMD_NEGOTIATE: w60 = lc->version; break;
    case VQ_CMD_PROTECTION: w56 = (lc->flags & LCCB_F_PROTECT) ? 1 : 0; break;
    default: break;
  }
  put32(r + 56, w56);
  put32(r + 60, w60);
  // The state moves after the record is written, because the words above depend on the old state.
  // An answer that is not final, or that carries an error, leaves the state alone.
  if (final && err == 0) {
    if (code == VQ_CMD_NEGOTIATE) {
      lc->state = SS_VERSION;
    } else if (code == VQ_CMD_RECONCILE && lc->state == SS_VERSION) {
      lc->state = SS_AUTH;
    } else if (code == VQ_CMD_AUTHENTICATE && lc->state == SS_AUTH) {
      if (lc->version >= 18) {
        lc->state = SS_PROTECT;
      } else {
        // Version 17 still owes its session information, while version 16 sent it with the start
        // command and is ready.
        lc->state = lc->version == 17 ? SS_SESSINFO : SS_ESTABLISHED;
        if (lc->state == SS_ESTABLISHED) check_cmd_timeout(lc);
        // These versions have no protection step, so the policy is checked here instead.
        if (check_msg_policy(lc)) {
          lc->flags |= LCCB_F_CLOSE_AFTER;
          KVQD_LOG_ERR(KVQD_MSG_2610_204, static_cast<int>(E_POLICY));
        }
      }
    } else if (code == VQ_CMD_PROTECTION) {
      // The answer has already reported LCCB_F_PROTECT; from now on LCCB_F_SIGNING says that
      // signature blocks are expected after a message.
      if (lc->flags & LCCB_F_PROTECT) lc->flags = (lc->flags & ~LCCB_F_PROTECT) | LCCB_F_SIGNING;
      lc->state = SS_SESSINFO;
    }
  }
  vqp_complete_response(lc);
  if (err != 0) lc->flags |= LCCB_F_CLOSE_AFTER;
}

void (*cci_peer_rsp_hook)(log_conn_cb_t *lc) = nullptr;

void cci_send_rsp(void *first) {
  for (auto *lc = static_cast<log_conn_cb_t *>(first); lc;) {
    // Taken before sending, which may free the record. Clearing LCCB_F_RSPQ matters as well: a
    // close during the send would otherwise keep the record for a queue that has already passed
    // it.
    log_conn_cb_t *next = lc->rspq_next;
    lc->rspq_next = nullptr;
    lc->flags &= ~LCCB_F_RSPQ;
    // Another node's daemon has no socket here: its replies go back as peer messages.
    if (lc->socket < 0 && cci_peer_rsp_hook) cci_peer_rsp_hook(lc);
    else cci_send_rsp_conn(reinterpret_cast<uintptr_t>(lc));
    lc = next;
  }
}

void cci_send_rsp_conn(uintptr_t arg) {
  auto *lc = reinterpret_cast<log_conn_cb_t *>(arg);
  // The connection closed while it was queued. Everything but the record itself is already
  // released.
  if (lc->flags & LCCB_F_CLOSED_RSPQ) return free_record(lc);
  // Answers to start commands sent ahead of a security step wait for that step's answer (the
  // answer queues the connection again): the client goes on only once it has them all, and
  // takes them in one read rather than waking twice.
  if ((lc->flags & (LCCB_F_SEC_PENDING | LCCB_F_WRITELIST | LCCB_F_CLOSE_AFTER)) == LCCB_F_SEC_PENDING &&
      !lc->reply_cur)
    return;
  // Write interest is dropped first and set again only if bytes remain, so num_wfds counts the
  // descriptor once however often this runs.
  write_select_off(lc->socket);
  if (lc->reply_cur) vqp_complete_response(lc);
  int rc = write_stream_soc(lc->socket, &lc->replies, lc->client_pid);
  if (rc < 0) return close_client_conn(lc);
  // The socket took only part of the replies. The rest stays queued, and the select loop calls
  // back through cci_send_rsp_handler when there is room.
  if (rc == 1) {
    if (!(lc->flags & LCCB_F_WRITELIST)) write_list_add(lc);
    int fd = lc->socket;
    FD_SET(fd, &write_select_mask);
    wsoc_call_tbl[fd] = {reinterpret_cast<uintptr_t>(lc), cci_send_rsp_handler};
    if (fd > highest_fd) highest_fd = fd;
    ++num_wfds;
    return;
  }
  write_list_del(lc);
  // Reached only when the replies are written, so a client that is being refused still receives
  // its last answer.
  if (lc->flags & LCCB_F_CLOSE_AFTER) close_client_conn(lc);
}

// ---- timers ---------------------------------------------------------------------------------

void start_message_timer(log_conn_cb_t *lc, unsigned kinds) {
  // Two deadlines serve four kinds. LCCB_F_MSG_WAIT tells whether msg_deadline waits for a message
  // to begin or to be completed, and LCCB_F_FIRST_CMD does the same for sess_deadline. Starting
  // one kind therefore replaces its partner.
  int64_t now = now_s();
  if (kinds & TMR_MSG_WAIT) {
    lc->msg_deadline = now + client_msg_timeout;
    lc->flags |= LCCB_F_MSG_WAIT;
  } else if (kinds & TMR_MSG_COMPLETE) {
    lc->msg_deadline = now + client_msg_timeout;
    lc->flags &= ~LCCB_F_MSG_WAIT;
  }
  if (kinds & TMR_SESS_START) {
    lc->sess_deadline = now + client_start_timeout;
    lc->flags &= ~LCCB_F_FIRST_CMD;
  } else if (kinds & TMR_FIRST_CMD) {
    lc->sess_deadline = now + client_cmd_timeout;
    lc->flags |= LCCB_F_FIRST_CMD;
  }
  ++daemon_cntrs[kCntTimerStarts];
  if (!(lc->flags & LCCB_F_TIMERLIST)) {
    timer_list_add(lc);
    // One pass serves all connections, and the flag keeps a second from being scheduled. As the
    // pass runs every 10 seconds, a deadline can be noticed that much late.
    if (!(kvqd_flags & KVQD_F_CLIENT_TIMERS)) {
      sched_action(check_message_timeout, 0, 10);
      kvqd_flags |= KVQD_F_CLIENT_TIMERS;
    }
  }
}

void clear_message_timer(log_conn_cb_t *lc, unsigned kinds) {
  if (kinds & (TMR_MSG_WAIT | TMR_MSG_COMPLETE)) {
    lc->msg_deadline = 0;
    lc->flags &= ~LCCB_F_MSG_WAIT;
  }
  if (kinds & (TMR_SESS_START | TMR_FIRST_CMD)) {
    lc->sess_deadline = 0;
    lc->flags &= ~LCCB_F_FIRST_CMD;
  }
  // A record stays on the list as long as either deadline is running.
  if (!lc->msg_deadline && !lc->sess_deadline) timer_list_del(lc);
}

void check_message_timeout(uintptr_t) {
  lists_init();
  // The scheduled pass is the one now running, so the flag goes down first; it is raised again
  // below if records remain.
  kvqd_flags &= ~KVQD_F_CLIENT_TIMERS;
  int64_t now = now_s();
  log_conn_cb_t *head = &lccb_queues.timer_head;
  for (log_conn_cb_t *lc = head->timer_link.next, *next; lc != head; lc = next) {
    // Fetched before the close below, which unlinks the record and may free it.
    next = lc->timer_link.next;
    int counter = -1;
    // A record is counted and closed once even if both deadlines have passed; the message deadline
    // goes first.
    if (lc->msg_deadline && lc->msg_deadline <= now)
      counter = (lc->flags & LCCB_F_MSG_WAIT) ? kCntFirstMsgTmo : kCntMsgTmo;
    else if (lc->sess_deadline && lc->sess_deadline <= now)
      counter = (lc->flags & LCCB_F_FIRST_CMD) ? kCntCmdTmo : kCntStartTmo;
    if (counter < 0) continue;
    ++daemon_cntrs[counter];
    KVQD_LOG_ERR(KVQD_MSG_2610_204, static_cast<int>(E_TIMER));
    close_client_conn(lc);
  }
  if (head->timer_link.next != head) {
    sched_action(check_message_timeout, 0, 10);
    kvqd_flags |= KVQD_F_CLIENT_TIMERS;
  }
}

// ---- stale client socket files --------------------------------------------------------------

namespace {

bool parse_sock_name(const char *name, int32_t &pid) {
  long long v = 0;
  int used = 0;
  if (std::strncmp(name, kSockPrefix, std::strlen(kSockPrefix)) != 0) return false;
  // The name .vn_vq_1234_x gives 1234. The scan returns 1 even without the underscore after the
  // number, but then %n is not reached and used stays 0.
  if (std::sscanf(name + std::strlen(kSockPrefix), "%lld_%n", &v, &used) != 1 || used == 0) return false;
  if (name[std::strlen(kSockPrefix) + static_cast<size_t>(used) - 1] != '_') return false;
  // Zero and negative numbers must not get through: kill would take them for process groups
  // instead of one process.
  if (v <= 0 || v > INT32_MAX) return false;
  pid = static_cast<int32_t>(v);
  return true;
}

// One entry of the client socket folder: a socket named for a process that is gone.
void note_residual_sock(const char *dir, const char *name, void *arg) {
  auto &list = *static_cast<std::vector<stale_sock> *>(arg);
  int32_t pid;
  if (!parse_sock_name(name, pid)) return;
  char path[512];
  int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return;
  struct stat sb;
  if (stat(path, &sb) != 0) {
    if (errno != ENOENT) {
      int e = errno;
      KVQD_LOG_ERR(KVQD_MSG_2610_222, "stat", path, e, strerror(e));
    }
    return;
  }
  if (!S_ISSOCK(sb.st_mode)) return;
  // Signal 0 delivers nothing and merely tests whether the process exists. Only ESRCH proves that
  // it is gone; on another error, such as EPERM, the file is kept.
  if (kill(pid, 0) == 0) return;
  if (errno != ESRCH) {
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_202, "kill", e, strerror(e));
    return;
  }
  stale_sock s{};
  s.pid = pid;
  std::memcpy(s.path, path, static_cast<size_t>(n) + 1);
  list.push_back(s);
}

void find_residual_client_sock_files(std::vector<stale_sock> &list) {
  kvqd_scan_dir(vn::root_path(kTmpDir).c_str(), note_residual_sock, &list);
}

bool is_hex(const std::string &s) {
  // An empty text is not a number, so a column that holds nothing but its colon fails the check.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// The kernel's socket table: the columns are found by name in the header line (their
// spacing differs between kernels); each later line has the hexadecimal columns before Path
// and then an optional path. Sockets still bound at a candidate's path keep the file.
int verify_residual_client_sock_files_from(const char *proc_net_unix, stale_sock *list, int *count) {
  // Returns 1 when the list may be acted on and 0 when the table could not be read as expected;
  // the caller then deletes nothing. Entries found in use are taken out and *count shrinks.
  if (*count == 0) return 1;
  FILE *f = std::fopen(proc_net_unix, "r");
  if (!f) {
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_222, "fopen", proc_net_unix, e, strerror(e));
    return 0;
  }
  static const char *const kCols[] = {"Num", "RefCount", "Protocol", "Flags", "Type", "St", "Inode", "Path"};
  constexpr int kNumCols = 8;
  // Built from the same root path as the directory scan, so that the paths can be compared as
  // text.
  std::string prefix = vn::root_path(kTmpDir) + "/" + kSockPrefix;
  char line[1024];
  int lineno = 0;
  bool ok = true;
  auto fail = [&](int pos, int res) {
    line[sizeof line - 1] = 0;
    KVQD_LOG_ERR(KVQD_MSG_2610_218, pos, res, line);
    ok = false;
  };
  while (ok && std::fgets(line, sizeof line, f)) {
    ++lineno;
    size_t len = std::strlen(line);
    // A line without its newline was longer than the buffer or cut off, and can't be split
    // reliably.
    if (len == 0 || line[len - 1] != '\n') {
      fail(lineno, -1);
      break;
    }
    line[len - 1] = 0;
    // Split on blanks; the path is everything after the last fixed column.
    std::vector<std::string> tok;
    const char *p = line;
    const char *path = nullptr;
    while (*p) {
      while (*p == ' ' || *p == '\t') ++p;
      if (!*p) break;
      // Seven columns have been read, so the rest of the line is the path, blanks included. The
      // header line is exempt because there Path is a column name.
      if (lineno > 1 && static_cast<int>(tok.size()) == kNumCols - 1) {
        path = p;
        break;
      }
      const char *s = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
      tok.emplace_back(s, static_cast<size_t>(p - s));
    }
    if (lineno == 1) {
      if (static_cast<int>(tok.size()) != kNumCols) {
        fail(lineno, static_cast<int>(tok.size()));
        break;
      }
      for (int i = 0; i < kNumCols && ok; ++i)
        if (tok[static_cast<size_t>(i)] != kCols[i]) fail(i, 1);
      continue;
    }
    if (static_cast<int>(tok.size()) != kNumCols - 1) {
      fail(static_cast<int>(tok.size()), 2);
      break;
    }
    std::string first = tok[0];
    if (first.empty() || first.back() != ':') {
      fail(0, 3);
      break;
    }
    first.pop_back();
    bool hex = is_hex(first);
    for (int i = 1; i < kNumCols - 1; ++i) hex = hex && is_hex(tok[static_cast<size_t>(i)]);
    if (!hex) {
      fail(1, 4);
      break;
    }
    // A socket that was never bound to a name has no path and can't match a candidate.
    if (!path) continue;
    if (path[0] == '/') {
      if (std::strncmp(path, prefix.c_str(), prefix.size()) == 0) {
        long long v = 0;
        int used = 0;
        if (std::sscanf(path + prefix.size(), "%lld_%n", &v, &used) == 1 && used > 0 && v > 0 && v <= INT32_MAX)
          for (int i = 0; i < *count; ++i)
            if (list[i].pid == v && std::strcmp(list[i].path, path) == 0) {
              // The last entry fills the gap, so the order of the list is not kept. The file stays
              // even though the process in its name is gone, because some process still holds the
              // socket.
              list[i] = list[--*count];
              break;
            }
      }
    } else if (path[0] != '@' && std::strncmp(path, "private/", 8) != 0 && std::strncmp(path, "public/", 7) != 0) {
      // Abstract names, which start with @, and relative names under private/ or public/ are
      // expected. Another form means that the line was not understood, and the whole check fails.
      fail(static_cast<int>(path - line), 5);
    }
  }
  if (ok && std::ferror(f)) {
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_222, "fgets", proc_net_unix, e, strerror(e));
    ok = false;
  }
  // Even an empty table has its header line, so a file with no lines at all counts as unread.
  if (ok && lineno == 0) fail(0, 0);
  std::fclose(f);
  return ok ? 1 : 0;
}

void cci_prune_client_sock_files_every(const double *interval) {
  std::vector<stale_sock> list;
  // The candidates are gathered before the socket table is read, so a socket bound in the meantime
  // still shows up there and keeps its file.
  find_residual_client_sock_files(list);
  int n = static_cast<int>(list.size());
  if (verify_residual_client_sock_files_from("/proc/net/unix", list.data(), &n)) {
    // Only the first n entries are still candidates: the verification may have lowered n below the
    // size of the vector.
    for (int i = 0; i < n; ++i)
      if (unlink(list[static_cast<size_t>(i)].path) != 0 && errno != ENOENT) {
        int e = errno;
        KVQD_LOG_ERR(KVQD_MSG_2610_222, "unlink", list[static_cast<size_t>(i)].path, e, strerror(e));
      }
  }
  // A null interval means a single pass. Otherwise the next one is scheduled whatever came of this
  // one, so a failed check is tried again.
  if (interval) sched_action(cci_prune_client_sock_files, 1, *interval);
}

void cci_prune_client_sock_files(uintptr_t reschedule) {
  cci_prune_client_sock_files_every(reschedule ? &prune_client_sock_files_interval : nullptr);
}
