// kvqd_sec: the security thread (slow security calls) with its request and response queues
// and wake-up pipe, and the quick security operations of the main thread.
#define KVQD_SRC "kvqd_sec"
#include "kvqd_secthr.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_intake.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqputils.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"

sec_token_t server_token = nullptr;
pthread_t security_thread;

namespace {

constexpr int kCntRecMethods = 90, kCntAuthent = 91, kCntMissed = 92, kCntWakeSec = 93,
              kCntWakeMain = 94, kCntEnqReq = 95, kCntDeqReq = 96, kCntEnqRsp = 97, kCntDeqRsp = 98;
constexpr int kMsg2610_371 = 114;

enum { REQ_ENABLE = 0, REQ_RECONCILE = 1, REQ_AUTH = 2 };
enum { RSP_ENABLED = 16, RSP_RECONCILED = 17, RSP_AUTH = 18 };

struct SecRequest {
  SecRequest *next;
  int kind;
  uint32_t index, unique;
  uint16_t version;
  sec_context_t ctx;
  uint32_t code, id;
  int socket;
  int remote;
  std::vector<uint8_t> data;
};

struct SecResponse {
  SecResponse *next;
  int kind;
  uint32_t index, unique;
  sec_context_t ctx;
  uint32_t code, id;
  char *identity;  // library string, or null for "UNAUTHENT"
  char *mapped;
  sec_buffer_desc idb;
  sec_context_t idctx;
  uint32_t err;
  int rc;
  char func[64];
  sec_buffer_desc data;
};

struct {
  SecRequest *head = nullptr, *tail = nullptr;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  // The thread sleeps on this word, not on a condition variable: woken from one, it would take
  // the lock back marked as contended, and its next unlock would cost a system call before
  // every request. `asleep` is under mu.
  std::atomic<uint32_t> word{0};
  bool asleep = false;
} srcb;

struct {
  SecResponse *head = nullptr, *tail = nullptr;
  int rfd = -1, wfd = -1;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
} spcb;
uint32_t wakeup_seqno;

[[noreturn]] void fatal(const char *call, int err) {
  log_error_int_text(KVQD_2610_103_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, err, call);
  kvqd_exit(1);
}

void enqueue_request(SecRequest *r) {
  if (pthread_mutex_lock(&srcb.mu) != 0) fatal("pthread_mutex_lock", errno);
  bool was_empty = !srcb.head;
  r->next = nullptr;
  if (srcb.tail) srcb.tail->next = r;
  else srcb.head = r;
  srcb.tail = r;
  ++daemon_cntrs[kCntEnqReq];
  if (was_empty) ++daemon_cntrs[kCntWakeSec];
  // A thread at work looks at the queue again before it sleeps: only a sleeping one is woken.
  bool wake = was_empty && srcb.asleep;
  if (pthread_mutex_unlock(&srcb.mu) != 0) fatal("pthread_mutex_unlock", errno);
  // After the unlock: the woken thread does not block again on the lock it needs.
  if (wake) {
    srcb.word.fetch_add(1, std::memory_order_release);
    if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(&srcb.word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) < 0)
      fatal("futex", errno);
  }
}

// Security thread only: sleeps (mu held on entry and on return) until a request is queued.
void wait_for_request() {
  while (!srcb.head) {
    uint32_t seen = srcb.word.load(std::memory_order_acquire);
    srcb.asleep = true;
    if (pthread_mutex_unlock(&srcb.mu) != 0) fatal("pthread_mutex_unlock", errno);
    // The word moved since `seen` (a request came after the unlock): no sleep.
    if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(&srcb.word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0) < 0 &&
        errno != EAGAIN && errno != EINTR)
      fatal("futex", errno);
    if (pthread_mutex_lock(&srcb.mu) != 0) fatal("pthread_mutex_lock", errno);
    srcb.asleep = false;
  }
}

// Security thread only.
void enqueue_response(SecResponse *r) {
  if (pthread_mutex_lock(&spcb.mu) != 0) fatal("pthread_mutex_lock", errno);
  bool was_empty = !spcb.head;
  r->next = nullptr;
  if (spcb.tail) spcb.tail->next = r;
  else spcb.head = r;
  spcb.tail = r;
  ++daemon_cntrs[kCntEnqRsp];
  pthread_mutex_unlock(&spcb.mu);
  if (was_empty) {
    uint32_t v = wakeup_seqno;
    KVQD_ASSERT(write(spcb.wfd, &v, 4) == 4, errno, 0);
    ++wakeup_seqno;
    ++daemon_cntrs[kCntWakeMain];
  }
}

SecResponse *new_response(const SecRequest *q, int kind) {
  auto *r = new SecResponse{};
  r->kind = kind;
  r->index = q->index;
  r->unique = q->unique;
  r->code = q->code;
  r->id = q->id;
  return r;
}

void set_func(SecResponse *r, const char *f) { std::snprintf(r->func, sizeof r->func, "%s", f); }

void process_enable_security(const SecRequest *q) {
  KVQD_ASSERT(server_token == nullptr, server_token, 0);
  sec_status_desc st{};
  sec_token_t tok = nullptr;
  int rc = sec_start(&st, 0x40, &tok);
  if (rc != 0) {
    // A bad VN_SEC_IMP_MECHS or vnsec.cfg is the administrator's to mend: say why and end
    // without a core file.
    cu_error_t *e = nullptr;
    char *msg = nullptr;
    if (cu_get_error_1(&e) == 0 && e && e->cu_error_id) cu_get_errmsg_1(e, &msg);
    KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, 0, msg ? msg : st.desc);
    std::free(msg);
    cu_rel_error_1(e);
    std::fflush(nullptr);
    _exit(1);
  }
  KVQD_ASSERT(tok, rc, 0);
  rc = sec_login_as_service(&st, "vnkvq", tok);
  KVQD_ASSERT(rc == 0, rc, 0);
  server_token = tok;
  enqueue_response(new_response(q, RSP_ENABLED));
}

void process_rec_meths(const SecRequest *q) {
  sec_status_desc st{};
  KVQD_ASSERT(sec_renew_identity(&st, 300, server_token) == 0, 0, 0);
  SecResponse *r = new_response(q, RSP_RECONCILED);
  sec_buffer_desc in{static_cast<int32_t>(q->data.size()), const_cast<uint8_t *>(q->data.data())};
  sec_buffer_desc out{0, nullptr};
  r->rc = sec_reconcile_auth_methods(&in, &out);
  set_func(r, "sec_reconcile_auth_methods");
  if (r->rc != 0) {
    r->err = VQ_ERR_SEC_FUNC;
    sec_release_buffer(&out);
  } else {
    r->data = out;
  }
  enqueue_response(r);
}

void process_authent(const SecRequest *q) {
  sec_status_desc st{};
  KVQD_ASSERT(sec_renew_identity(&st, 300, server_token) == 0, 0, 0);
  SecResponse *r = new_response(q, RSP_AUTH);
  sec_context_t ctx = q->ctx;
  int rc = 0;
  if (!ctx) {
    rc = sec_setup_socket(server_token, q->socket, q->remote ? SEC_SOCK_TCP : SEC_SOCK_UNIX, 0, &ctx);
    if (rc) set_func(r, "sec_setup_socket");
  }
  sec_buffer_desc out{0, nullptr};
  if (rc == 0) {
    sec_buffer_desc in{static_cast<int32_t>(q->data.size()), const_cast<uint8_t *>(q->data.data())};
    rc = sec_receive_sec_context(&st, server_token, &in, &ctx, &out);
    set_func(r, "sec_receive_sec_context");
    if (rc == SEC_S_REFUSED) rc = SEC_S_UNAUTHENTICATED;
  }
  r->rc = rc;
  if (rc == 0) {
    int crc = sec_create_cidb(&st, 0, ctx, &r->idb);
    if (crc) {
      r->err = VQ_ERR_SEC_FUNC;
      r->rc = crc;
      set_func(r, "sec_create_cidb");
    } else if ((crc = sec_create_id_context(&st, server_token, 0x52, &r->idb, &r->idctx)) != 0) {
      r->err = VQ_ERR_SEC_FUNC;
      r->rc = crc;
      set_func(r, "sec_create_id_context");
    } else {
      int irc = sec_get_client_identity(&st, r->idctx, &r->identity, &r->mapped, 0);
      KVQD_ASSERT(irc == 0 || (irc == SEC_S_UNAUTHENTICATED && !r->identity && !r->mapped), irc, 0);
    }
    if (!r->err) r->func[0] = 0;
  } else if (rc == SEC_S_UNAUTHENTICATED) {
    r->err = VQ_ERR_AUTH;
  } else if (rc != SEC_S_CONTINUE) {
    r->err = VQ_ERR_SEC_FUNC;
  }
  bool keep = rc == SEC_S_CONTINUE || (rc == 0 && q->version >= 18);
  r->ctx = keep ? ctx : nullptr;
  if (rc == 0 || rc == SEC_S_CONTINUE) r->data = out;
  else sec_release_buffer(&out);
  enqueue_response(r);
  if (!keep && ctx) KVQD_ASSERT(sec_end_context(&st, &ctx) == 0, 0, 0);
}

void *dsec_dispatch(void *) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    if (pthread_mutex_lock(&srcb.mu) != 0) fatal("pthread_mutex_lock", errno);
    wait_for_request();
    SecRequest *q = srcb.head;
    srcb.head = q->next;
    if (!srcb.head) srcb.tail = nullptr;
    ++daemon_cntrs[kCntDeqReq];
    pthread_mutex_unlock(&srcb.mu);
    switch (q->kind) {
      case REQ_ENABLE: process_enable_security(q); break;
      case REQ_RECONCILE: process_rec_meths(q); break;
      case REQ_AUTH: process_authent(q); break;
      default: break;
    }
    delete q;
  }
  return nullptr;
}

void make_sec_thread() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fatal("pipe", errno);
  KVQD_ASSERT(p[0] < 256, p[0], 0);
  if (fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) fatal("fcntl", errno);
  spcb.rfd = p[0];
  spcb.wfd = p[1];
  set_read_select(p[0], 0, dsec_get_response);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("pthread_attr_init", errno);
  if (pthread_attr_setstacksize(&attr, cu_pick_thread_stacksize_1(102400)) != 0)
    fatal("pthread_attr_setstacksize", errno);
  if (pthread_create(&security_thread, &attr, dsec_dispatch, nullptr) != 0) fatal("pthread_create", errno);
  if (pthread_attr_destroy(&attr) != 0) fatal("pthread_attr_destroy", errno);
  kvqd_flags |= KVQD_F_SEC_THREAD;
}

SecRequest *conn_request(log_conn_cb_t *lc, int kind, uint32_t code, uint32_t id, uint32_t len, const void *data) {
  auto *q = new SecRequest{};
  q->kind = kind;
  q->index = lc->index;
  q->unique = lc->unique;
  q->version = lc->version;
  q->ctx = lc->sec_ctx;
  q->code = code;
  q->id = id;
  q->socket = lc->socket;
  q->remote = (lc->flags & LCCB_F_REMOTE) ? 1 : 0;
  if (len) q->data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
  return q;
}

// One security request per connection at a time: the request carries the connection's
// context, which the thread may end; a second request would use it after that.
bool request_allowed(log_conn_cb_t *lc) {
  if (!(lc->flags & LCCB_F_SEC_PENDING)) {
    lc->flags |= LCCB_F_SEC_PENDING;
    return true;
  }
  if (trc_on(TRC_SEC, 0)) trc_printf("dsec: security command while one is out; connection closed\n");
  close_client_conn(lc);
  return false;
}

void drop_response(SecResponse *r) {
  sec_status_desc st{};
  if (r->ctx) sec_end_context(&st, &r->ctx);
  if (r->idctx) sec_end_context(&st, &r->idctx);
  sec_release_name(r->identity);
  sec_release_name(r->mapped);
  sec_release_buffer(&r->idb);
  sec_release_buffer(&r->data);
  delete r;
}

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

}  // namespace

void dsec_enable_security(void) {
  if (!(kvqd_flags & KVQD_F_SEC_THREAD)) make_sec_thread();
  auto *q = new SecRequest{};
  q->kind = REQ_ENABLE;
  enqueue_request(q);
}

int dsec_reconcile_methods(log_conn_cb_t *lc, uint32_t code, uint32_t id, uint32_t len, const void *methods) {
  ++daemon_cntrs[kCntRecMethods];
  KVQD_ASSERT(kvqd_flags & KVQD_F_SEC_THREAD, kvqd_flags, 0);
  if (!request_allowed(lc)) return -1;
  enqueue_request(conn_request(lc, REQ_RECONCILE, code, id, len, methods));
  return 0;
}

int dsec_auth(log_conn_cb_t *lc, uint32_t code, uint32_t id, uint32_t len, const void *token) {
  ++daemon_cntrs[kCntAuthent];
  KVQD_ASSERT(kvqd_flags & KVQD_F_SEC_THREAD, kvqd_flags, 0);
  if (!request_allowed(lc)) return -1;
  enqueue_request(conn_request(lc, REQ_AUTH, code, id, len, token));
  return 0;
}

int dsec_wakeup_fd(void) { return spcb.rfd; }

void dsec_get_response(uintptr_t) {
  for (;;) {
    char b[256];
    ssize_t n = read(spcb.rfd, b, sizeof b);
    // A short read emptied the pipe; a word written after it is for a response queued after
    // the queue below is emptied, and wakes the loop again.
    if (n > 0 && static_cast<size_t>(n) < sizeof b) break;
    if (n > 0) continue;
    KVQD_ASSERT(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK), n, errno);
    break;
  }
  for (;;) {
    pthread_mutex_lock(&spcb.mu);
    SecResponse *r = spcb.head;
    if (r) {
      spcb.head = r->next;
      if (!spcb.head) spcb.tail = nullptr;
      ++daemon_cntrs[kCntDeqRsp];
    }
    pthread_mutex_unlock(&spcb.mu);
    if (!r) break;
    if (r->kind == RSP_ENABLED) {
      delete r;
      continue;
    }
    log_conn_cb_t *lc = cci_find_conn(r->index, r->unique);
    if (!lc || (lc->flags & LCCB_F_CLOSED_RSPQ)) {
      ++daemon_cntrs[kCntMissed];
      drop_response(r);
      continue;
    }
    lc->flags &= ~LCCB_F_SEC_PENDING;
    int final = 1;
    if (r->kind == RSP_AUTH) {
      if (!r->err && r->rc == 0) {
        std::free(lc->identity);
        lc->identity = dsec_make_identity(r->identity ? r->identity : SEC_UNAUTHENT, r->mapped, r->idb.value,
                                          static_cast<uint32_t>(r->idb.length));
        dsec_free_context(&lc->id_ctx);
        lc->id_ctx = r->idctx;
        r->idctx = nullptr;
      }
      if (!r->err && r->rc == SEC_S_CONTINUE) final = 0;
      // The thread ended the context unless it sent it back; the connection keeps only
      // what the answer carries.
      if (lc->sec_ctx && lc->sec_ctx != r->ctx) {
        if (r->ctx) dsec_free_context(&lc->sec_ctx);
        else lc->sec_ctx = nullptr;
      }
      lc->sec_ctx = r->ctx;
      r->ctx = nullptr;
    }
    cmd_err_desc_t *ced = nullptr;
    if (r->err == VQ_ERR_SEC_FUNC) ced = vqp_make_ced(lc->locale, kMsg2610_371, "si", r->func, r->rc);
    cci_queue_session_response(lc, r->code, r->id, r->data.value, static_cast<uint32_t>(r->data.length), final,
                               static_cast<int32_t>(r->err), ced);
    std::free(ced);
    drop_response(r);
  }
}

void *dsec_make_identity(const char *identity, const char *mapped, const void *idb, uint32_t idb_len) {
  std::string id = identity;
  size_t at = id.find('@');
  size_t host = at == std::string::npos ? 0 : at + 1;
  size_t room = id.size() + 1;
  size_t diff = std::strlen(str_node_ID) > 9 ? std::strlen(str_node_ID) - 9 : 0;
  room += diff;
  if (id.compare(host, std::string::npos, "LOCALHOST") == 0) id = id.substr(0, host) + str_node_ID;
  size_t mlen = mapped ? std::strlen(mapped) + 1 : 0;
  uint32_t area = static_cast<uint32_t>(room + mlen);
  uint32_t part1 = round8(20 + area);
  uint32_t part2 = round8(idb_len + 12);
  auto *rec = static_cast<uint8_t *>(kvqd_malloc_clear(part1 + part2));
  uint32_t w[5] = {part1 + part2, 1, static_cast<uint32_t>(at == std::string::npos ? 0 : host),
                   static_cast<uint32_t>(mapped ? room : 0), area};
  std::memcpy(rec, w, sizeof w);
  std::memcpy(rec + 20, id.c_str(), id.size() + 1);
  if (mapped) std::memcpy(rec + 20 + room, mapped, mlen);
  uint32_t p2[3] = {part2, 2, idb_len};
  std::memcpy(rec + part1, p2, sizeof p2);
  if (idb_len) std::memcpy(rec + part1 + 12, idb, idb_len);
  return rec;
}

void dsec_sign_message(log_conn_cb_t *lc) {
  xmit_cb_t *x = lc->reply_cur;
  KVQD_ASSERT(x && x->slots_used >= 3, x, x ? x->slots_used : 0);
  sec_status_desc st{};
  iovec hv{x->slots[1].buf, 32};
  sec_buffer_desc s1{0, nullptr}, s2{0, nullptr};
  KVQD_ASSERT(sec_sign_data_v(&st, lc->sec_ctx, &hv, 1, &s1) == 0, lc, 1);
  std::vector<iovec> v;
  for (uint32_t i = 2; i < x->slots_used; ++i) v.push_back({x->slots[i].buf, x->slots[i].length});
  KVQD_ASSERT(sec_sign_data_v(&st, lc->sec_ctx, v.data(), static_cast<int>(v.size()), &s2) == 0, lc, 2);
  KVQD_ASSERT(s1.length >= 0 && s1.length <= 0xFFFF && s2.length >= 0 && s2.length <= 0xFFFF, s1.length, s2.length);
  uint32_t len = 8 + static_cast<uint32_t>(s1.length + s2.length);
  auto *b = static_cast<uint8_t *>(kvqd_malloc(len));
  b[0] = 0xFF;
  b[1] = static_cast<uint8_t>(s1.length >> 8);
  b[2] = static_cast<uint8_t>(s1.length);
  b[3] = 0xEF;
  if (s1.length) std::memcpy(b + 4, s1.value, static_cast<size_t>(s1.length));
  uint8_t *h2 = b + 4 + s1.length;
  h2[0] = 0xFF;
  h2[1] = static_cast<uint8_t>(s2.length >> 8);
  h2[2] = static_cast<uint8_t>(s2.length);
  h2[3] = 0xDF;
  if (s2.length) std::memcpy(h2 + 4, s2.value, static_cast<size_t>(s2.length));
  x->slots[0] = {len, b, len};
  x->total_length += len;
  x->first_slot = 0;
  sec_release_buffer(&s1);
  sec_release_buffer(&s2);
}

int dsec_verify_message(log_conn_cb_t *lc, int part) {
  sec_status_desc st{};
  iovec v;
  sec_buffer_desc sig;
  if (part == 0) {
    v = {lc->msg_buf, 32};
    sig = {lc->sig_len1, lc->sig_buf + 4};
  } else {
    uint32_t first, total;
    std::memcpy(&total, lc->msg_buf, 4);
    std::memcpy(&first, lc->msg_buf + 20, 4);
    if (first > total) return -1;
    v = {lc->msg_buf + first, total - first};
    sig = {lc->sig_len2, lc->sig_buf + lc->sig_hdr2_off + 4};
  }
  return sec_verify_data_v(&st, lc->sec_ctx, &v, 1, &sig) == 0 ? 0 : -1;
}

uint32_t dsec_check_protect(log_conn_cb_t *lc, cmd_err_desc_t **ced) {
  sec_status_desc st{};
  uint32_t value = 0;
  int rc = sec_get_ctx_attribute(&st, lc->sec_ctx, SEC_CTX_ATTR_FLAGS, &value);
  if (rc == 0) {
    if (value & SEC_CTX_F_PROTECT) lc->flags |= LCCB_F_PROTECT;
    return 0;
  }
  *ced = vqp_make_ced(lc->locale, kMsg2610_371, "si", "sec_get_ctx_attribute", rc);
  return VQ_ERR_SEC_FUNC;
}

void dsec_get_cid_ctx(cmd_trkng_blk_t *ctb, char **mapped) {
  if (mapped) *mapped = nullptr;
  auto *rec = static_cast<const uint8_t *>(ctb->identity);
  if (!rec) return;
  uint32_t w[5];
  std::memcpy(w, rec, sizeof w);
  uint32_t part1 = round8(20 + w[4]);
  if (w[0] <= part1 + 12) return;
  uint32_t p2[3];
  std::memcpy(p2, rec + part1, sizeof p2);
  if (p2[1] != 2 || p2[2] > w[0] - part1 - 12) return;
  sec_status_desc st{};
  sec_buffer_desc idb{static_cast<int32_t>(p2[2]), const_cast<uint8_t *>(rec + part1 + 12)};
  sec_context_t idctx = nullptr;
  int rc = sec_create_id_context(&st, server_token, 0x52, &idb, &idctx);
  if (rc) {
    KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, 0, st.desc);
    return;
  }
  ctb->sec_ctx = idctx;
  if (mapped) {
    char *name = nullptr, *m = nullptr;
    if (sec_get_client_identity(&st, idctx, &name, &m, 0) == 0) *mapped = m;
    else sec_release_name(m);
    sec_release_name(name);
  }
}

void dsec_free_mapped_id(char *name) { sec_release_name(name); }

void dsec_free_context(sec_context_t *ctx) {
  if (!*ctx) return;
  sec_status_desc st{};
  KVQD_ASSERT(sec_end_context(&st, ctx) == 0, *ctx, 0);
  *ctx = nullptr;
}
