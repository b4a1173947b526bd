// Intake: the listener accepts connections, watches each until its first bytes arrive and
// then queues it in a bounded ring; the dispatcher wakes and sizes the worker pool, runs the
// controller's requests and sweeps the client folder now and then.
//
// A worker takes a connection only once its client has sent something, so clients that
// connect and stay silent hold no worker: the listener watches them (epoll) and closes one
// that stays silent past cas__silence_seconds, the workers' own receive limit.
//
// While the ring is full the listener does not sleep on it: it keeps the connections that
// found no slot in arrival order, stops accepting (later clients wait in the socket's
// backlog) and keeps serving the controller socket, so a flood of clients never starves stop
// and status. A worker that frees a slot wakes it through a pipe; a connection that finds no
// slot within cas__room_wait_seconds gets the busy reply.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cas.h"
#include "vn/cu_sys.h"
#include "vn/tr.h"

cas_rqueue_s CAS_RQUEUE;
int cas__room_wait_seconds = 30;
int cas__silence_seconds = 5;

namespace {

void unlock_queue(void *) { pthread_mutex_unlock(&CAS_RQUEUE.mutex); }

timespec abs_after(int seconds) {
  timespec ts{time(nullptr) + seconds, 0};
  return ts;
}

int thread_init_failure(const char *call, const char *type, const void *obj, size_t size, int rc) {
  feb_ERRID_CTS_THRDI_ER(FEB_ARGS, call, type, obj, size);
  return cas__set_error(103, CAS_M_2649_014, call, rc);
}

// Destroys up to `n` idle workers while the pool stays above its minimum.
void shrink_pool(int keep_idle) {
  pthread_mutex_lock(&CAS_THPOOL.mutex);
  while (CAS_THPOOL.idle > keep_idle && CAS_THPOOL.total > CAS_THPOOL.min && CAS_THPOOL.idle_list) {
    if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 54);
    cas__destroy_worker_thread(CAS_THPOOL.idle_list);
  }
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
}

}  // namespace

int cas__request_queue_init(void) {
  cas_rqueue_s &q = CAS_RQUEUE;
  std::memset(&q, 0, sizeof q);
  q.room_pipe[0] = q.room_pipe[1] = -1;
  int rc;
  if ((rc = pthread_mutex_init(&q.mutex, nullptr)))
    return thread_init_failure("pthread_mutex_init", "pthread_mutex_t", &q.mutex, sizeof q.mutex, rc);
  pthread_cond_t *conds[] = {&q.worker_cond, &q.room_cond, &q.disp_cond, &q.start_cond, &q.slot_cond};
  for (size_t i = 0; i < 5; ++i)
    if ((rc = pthread_cond_init(conds[i], nullptr))) {
      for (size_t k = 0; k < i; ++k) pthread_cond_destroy(conds[k]);
      pthread_mutex_destroy(&q.mutex);
      return thread_init_failure("pthread_cond_init", "pthread_cond_t", conds[i], sizeof *conds[i], rc);
    }
  q.size = cas__rqueue_size;
  size_t bytes = static_cast<size_t>(q.size) * sizeof(cas_request_s);
  q.slots = q.size > 0 ? static_cast<cas_request_s *>(std::calloc(static_cast<size_t>(q.size), sizeof(cas_request_s))) : nullptr;
  if (!q.slots || pipe2(q.room_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    feb_ERRID_CTS_QUE_ER(FEB_ARGS, "cas__request_queue_init", bytes);
    for (auto *c : conds) pthread_cond_destroy(c);
    pthread_mutex_destroy(&q.mutex);
    std::free(q.slots);
    q.slots = nullptr;
    return cas__nomem(__FILE__, __LINE__);
  }
  for (int i = 0; i < q.size; ++i) q.slots[i].socket = -1;
  q.slot_req.socket = -1;
  q.created = time(nullptr);
  return 0;
}

int cas__send_busy_reply(int sock) {
  if (cas__at(CAS_TR_ERRORS, 8)) tr_record_id_1(CAS_TR_COMP, 93);
  cas_xdata_s busy{};
  busy.magic = CAS_C_XDATA_MAGIC;
  busy.version = CAS_C_XDATA_VERSION;
  busy.status = CAS_C_ST_QUEUE_FULL;
  sec_buffer_s frame{0, nullptr};
  int rc = cas__marshal_xdata(&busy, &frame);
  if (rc == 0) rc = _cas__send_data(sock, 5, &frame);
  cas__release_buffer(&frame);
  return rc;
}

// Queues an accepted connection when a slot is free: 0. A full ring gives CAS_C_ST_QUEUE_FULL
// and asks the workers to wake the listener when they free a slot.
int cas__queue_request(int sock, int in_use) {
  cas_rqueue_s &q = CAS_RQUEUE;
  pthread_mutex_lock(&q.mutex);
  if (q.waiting >= q.size) {
    if (cas__lvl(CAS_TR_INFO)) cas__tr_ints(62, 1, q.size);
    q.room_wanted = 1;
    pthread_mutex_unlock(&q.mutex);
    return CAS_C_ST_QUEUE_FULL;
  }
  cas_request_s &r = q.slots[q.tail];
  r.sequence = q.last_sequence == 2147483647 ? 0 : q.last_sequence + 1;
  q.last_sequence = r.sequence;
  r.queued_at = time(nullptr);
  r.ticks = cas__lvl(CAS_TR_PERF) ? cu_get_ctr_1() : 0;
  r.socket = sock;
  r.in_use = in_use;
  r.state = 1;
  ++q.waiting;
  q.tail = (q.tail + 1) % q.size;
  if (cas__at(CAS_TR_INFO, 4, 8)) {
    char t[64];
    cas__time_text(r.queued_at, t, sizeof t);
    tr_record_data_1(CAS_TR_COMP, 64, 5, &r.sequence, 4u, t, static_cast<unsigned>(std::strlen(t) + 1),
                     &r.socket, 4u, &r.in_use, 4u, &r.state, 4u);
  }
  if (cas__at(CAS_TR_PERF, 7)) cas__tr_ints(55, 1, r.sequence);
  // An idle worker takes it at once; the dispatcher is called when that may not be enough
  // (no worker idle, or a backlog it must size the pool for). Both are woken after the
  // mutex is let go, so that they do not wake only to wait for it.
  bool worker = q.serving != 0;
  bool dispatcher = !q.serving || q.waiting > 4 || __atomic_load_n(&CAS_THPOOL.idle, __ATOMIC_RELAXED) == 0;
  pthread_mutex_unlock(&q.mutex);
  if (worker) pthread_cond_signal(&q.worker_cond);
  if (dispatcher) pthread_cond_signal(&q.disp_cond);
  return 0;
}

int cas__dequeue_request(cas_request_s **out) {
  cas_rqueue_s &q = CAS_RQUEUE;
  *out = nullptr;
  auto *r = static_cast<cas_request_s *>(std::malloc(sizeof(cas_request_s)));
  if (!r) return cas__nomem(__FILE__, __LINE__);
  *r = q.slots[q.head];
  r->state = 2;
  r->prev = r->next = nullptr;
  cas__add_elem_to_dllist(r, &q.active_list);
  ++q.active;
  std::memset(&q.slots[q.head], 0, sizeof(cas_request_s));
  q.slots[q.head].socket = -1;
  --q.waiting;
  q.head = (q.head + 1) % q.size;
  if (q.room_wanted) {
    q.room_wanted = 0;
    char one = 1;
    ssize_t n = write(q.room_pipe[1], &one, 1);
    (void)n;
  }
  if (cas__at(CAS_TR_PERF, 7)) cas__tr_ints(7, 1, r->sequence);
  *out = r;
  return 0;
}

void cas__cleanup_request(cas_request_s *req) {
  if (!req) return;
  cas_rqueue_s &q = CAS_RQUEUE;
  cas__rem_elem_from_dllist(req, &q.active_list);
  --q.active;
  if (req->socket >= 0) close(req->socket);
  if (cas__at(CAS_TR_PERF, 7)) cas__tr_ints(6, 1, req->sequence);
  std::memset(req, 0, sizeof *req);
  std::free(req);
}

void cas__report_outcome(int *member, int ok) {
  pthread_mutex_lock(&CAS_RQUEUE.mutex);
  *member = ok ? 1 : 2;
  pthread_cond_signal(&CAS_RQUEUE.start_cond);
  pthread_mutex_unlock(&CAS_RQUEUE.mutex);
}

int cas__start_dispatcher_thread(void) {
  pthread_mutex_lock(&CAS_RQUEUE.mutex);
  int rc = pthread_create(&disp_thread.thread, nullptr, cas__rqueue_dispatcher, nullptr);
  const char *call = "pthread_create";
  if (rc == 0 && (rc = pthread_detach(disp_thread.thread)) != 0) call = "pthread_detach";
  if (rc) {
    pthread_mutex_unlock(&CAS_RQUEUE.mutex);
    feb_ERRID_CTS_THRD_ER(FEB_ARGS, call, rc, "cas__start_dispatcher_thread");
    return cas__set_error(103, CAS_M_2649_014, call, rc);
  }
  ++CAS_RQUEUE.dispatchers;
  disp_thread.state = CAS_C_TH_ACTIVE;
  if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 42);
  pthread_mutex_unlock(&CAS_RQUEUE.mutex);
  return 0;
}

void *cas__rqueue_dispatcher(void *) {
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  cas_rqueue_s &q = CAS_RQUEUE;
  pthread_cleanup_push(cas__thread_cleanup, &disp_thread);
  pthread_mutex_lock(&q.mutex);
  pthread_cleanup_push(unlock_queue, nullptr);
  while (q.seed_outcome == 0 || q.keyset_outcome == 0) pthread_cond_wait(&q.start_cond, &q.mutex);
  if (q.seed_outcome != 1 || q.keyset_outcome != 1) {
    if (sig_thread.state == CAS_C_TH_ACTIVE) pthread_kill(sig_thread.thread, SIGUSR1);
    else kill(getpid(), SIGUSR1);
    pthread_mutex_unlock(&q.mutex);
    cas__thread_cleanup(&disp_thread);
    pthread_exit(nullptr);
  }
  q.serving = 1;
  if (cas__lvl(CAS_TR_INFO)) {
    tr_record_id_1(CAS_TR_COMP, 45);
    tr_record_id_1(CAS_TR_COMP, 46);
  }
  int idle_passes = 0;
  for (;;) {
    timespec deadline;
    if (q.waiting > 0) {
      time_t now = time(nullptr);
      if (q.waiting > 4 || now > q.slots[q.head].queued_at + 2) {
        pthread_mutex_lock(&CAS_THPOOL.mutex);
        if (CAS_THPOOL.idle == 0 && CAS_THPOOL.total < CAS_THPOOL.max) {
          if (cas__at(CAS_TR_ERRORS, 8)) cas__tr_ints(94, 2, CAS_THPOOL.total, CAS_THPOOL.idle);
          cas_thread_s *t = nullptr;
          int rc = cas__create_worker_thread(&t);
          if (rc) {
            if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(77, "cas__create_worker_thread", rc);
            cu_set_no_error_1();
          } else if (cas__at(CAS_TR_PERF, 7)) {
            tr_record_id_1(CAS_TR_COMP, 51);
          }
        }
        pthread_mutex_unlock(&CAS_THPOOL.mutex);
      }
      // The idle workers are called, one for each waiting request (a broadcast would wake them
      // all to fight for the queue's mutex).
      if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 50);
      int idle = __atomic_load_n(&CAS_THPOOL.idle, __ATOMIC_RELAXED);
      for (int k = 0; k < q.waiting && k < idle; ++k) pthread_cond_signal(&q.worker_cond);
      deadline = abs_after(2);
    } else {
      deadline = abs_after(idle_passes <= 3 ? 30 : 86400);
    }
    if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 47);
    int w = pthread_cond_timedwait(&q.disp_cond, &q.mutex, &deadline);
    bool timed_out = w == ETIMEDOUT;
    if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, timed_out ? 49 : 48);
    if (q.slot_pending) cas__process_SXM_request();
    if (q.waiting > 0) {
      if (q.waiting <= 4 && time(nullptr) < q.slots[q.head].queued_at + 2) shrink_pool(q.waiting);
      idle_passes = 0;
    } else if (!timed_out) {
      shrink_pool(0);
    } else {
      shrink_pool(0);
      pthread_mutex_lock(&CAS_THPOOL.mutex);
      for (cas_thread_s *t = CAS_THPOOL.idle_list; t;) {
        cas_thread_s *next = t->next;
        if (pthread_kill(t->thread, 0) == ESRCH) {
          if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 52);
          if (cas__replace_worker_thread(t) != 0) {
            if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(77, "cas__replace_worker_thread", 103);
            if (cas__at(CAS_TR_ERRORS, 8)) cas__tr_ints(94, 2, CAS_THPOOL.total, CAS_THPOOL.idle);
            cu_set_no_error_1();
          } else if (cas__at(CAS_TR_PERF, 7)) {
            tr_record_id_1(CAS_TR_COMP, 53);
          }
        }
        t = next;
      }
      pthread_mutex_unlock(&CAS_THPOOL.mutex);
      if (cas__sfilecleantime != 0 && time(nullptr) > sfilelastcleantime + cas__sfilecleantime)
        cas__clean_residual_uds_files();
      idle_passes = idle_passes == 2147483646 ? 5 : idle_passes + 1;
    }
  }
  pthread_cleanup_pop(1);
  pthread_cleanup_pop(0);
  return nullptr;
}

namespace {

// A connection the listener holds: one that has sent nothing yet (watched), or one whose
// first bytes came while the ring was full (ready). Both lists are in arrival order, so
// their deadlines are too.
struct intake_conn {
  intake_conn *prev;
  intake_conn *next;
  int fd;
  int64_t until;  // ms on the monotonic clock: silence limit, or the end of the wait for a slot
};
struct intake_list {
  intake_conn *head = nullptr;
  intake_conn *tail = nullptr;
  void push(intake_conn *c) {
    c->next = nullptr;
    c->prev = tail;
    if (tail) tail->next = c;
    else head = c;
    tail = c;
  }
  void remove(intake_conn *c) {
    if (c->prev) c->prev->next = c->next;
    else head = c->next;
    if (c->next) c->next->prev = c->prev;
    else tail = c->prev;
    c->prev = c->next = nullptr;
  }
};

// The listener's own state, which its cancellation clean-up closes.
int intake_ep = -1;
intake_list watched, ready;

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drop(intake_list &l, intake_conn *c) {
  l.remove(c);
  if (&l == &watched) epoll_ctl(intake_ep, EPOLL_CTL_DEL, c->fd, nullptr);
  int fd = c->fd;
  std::free(c);
  if (fd >= 0) close(fd);
}

// Hands a connection that has bytes to read to the ring; behind others that wait for a slot,
// or when the ring is full, it waits for one itself. Takes ownership of `c`.
void hand_on(intake_conn *c, int64_t now) {
  if (!ready.head && cas__queue_request(c->fd, 1) == 0) {
    std::free(c);
    return;
  }
  c->until = now + static_cast<int64_t>(cas__room_wait_seconds) * 1000;
  ready.push(c);
}

// Asks the poller for one report of `c` becoming readable (bytes, or its peer's end).
int arm(intake_conn *c, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  return epoll_ctl(intake_ep, op, c->fd, &ev);
}

// What a connection's client has sent: 1 bytes, 0 nothing yet, -1 it left (or failed)
// without sending any.
int peek(int fd) {
  char b;
  ssize_t k = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (k > 0) return 1;
  return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// A new connection: one whose bytes are there goes on at once; otherwise it is watched until
// they come. One the poller cannot take goes on too, as every connection did before the
// intake watched them.
void watch(int fd, int64_t now) {
  auto *c = static_cast<intake_conn *>(std::malloc(sizeof(intake_conn)));
  if (!c) {
    cas__nomem(__FILE__, __LINE__);
    close(fd);
    return;
  }
  c->fd = fd;
  c->prev = c->next = nullptr;
  int seen = peek(fd);
  if (seen < 0) {
    std::free(c);
    close(fd);
    return;
  }
  if (seen > 0 || arm(c, EPOLL_CTL_ADD) != 0) {
    hand_on(c, now);
    return;
  }
  c->until = now + static_cast<int64_t>(cas__silence_seconds) * 1000;
  watched.push(c);
}

// A watched connection became readable: bytes go on; a client that left without sending any
// is closed here.
void first_bytes(intake_conn *c, int64_t now) {
  int seen = peek(c->fd);
  if (seen == 0 && arm(c, EPOLL_CTL_MOD) == 0) return;
  if (seen <= 0) {
    drop(watched, c);
    return;
  }
  watched.remove(c);
  epoll_ctl(intake_ep, EPOLL_CTL_DEL, c->fd, nullptr);
  hand_on(c, now);
}

}  // namespace

void cas__listen_for_requests_cleanup(void *) {
  if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(587, 2, udsocket, SXMsocket);
  if (udsocket >= 0) {
    shutdown(udsocket, SHUT_RDWR);
    close(udsocket);
    unlink(udsfilename);
    udsocket = -1;
  }
  if (SXMsocket >= 0) {
    shutdown(SXMsocket, SHUT_RDWR);
    close(SXMsocket);
    SXMsocket = -1;
  }
  while (watched.head) drop(watched, watched.head);
  while (ready.head) drop(ready, ready.head);
  if (intake_ep >= 0) close(intake_ep);
  intake_ep = -1;
}

void cas__listen_for_requests(void) {
  if (cas__lvl(CAS_TR_API)) tr_record_id_1(CAS_TR_COMP, 572);
  pthread_cleanup_push(cas__listen_for_requests_cleanup, nullptr);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  if (intake_ep < 0) intake_ep = epoll_create1(EPOLL_CLOEXEC);
  for (;;) {
    pthread_testcancel();
    bool slot_busy = __atomic_load_n(&CAS_RQUEUE.slot_pending, __ATOMIC_ACQUIRE) != 0;
    pollfd p[4];
    int n = 0, server_at = -1, sxm_at = -1, room_at = -1, watch_at = -1;
    if (!ready.head && udsocket >= 0) server_at = n, p[n++] = {udsocket, POLLIN, 0};
    if (ready.head) room_at = n, p[n++] = {CAS_RQUEUE.room_pipe[0], POLLIN, 0};
    if (SXMsocket >= 0 && !slot_busy) sxm_at = n, p[n++] = {SXMsocket, POLLIN, 0};
    if (watched.head) watch_at = n, p[n++] = {intake_ep, POLLIN, 0};
    int64_t now = mono_ms(), next = -1;
    if (ready.head) next = ready.head->until;
    if (watched.head && (next < 0 || watched.head->until < next)) next = watched.head->until;
    int timeout = next < 0 ? -1 : next <= now ? 0 : static_cast<int>(std::min<int64_t>(next - now, 86400000));
    // A controller request in the slot is carried out soon; look at the socket again then.
    if (slot_busy && SXMsocket >= 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    int k = poll(p, static_cast<nfds_t>(n), timeout);
    if (k < 0) continue;
    now = mono_ms();
    if (room_at >= 0 && (p[room_at].revents & POLLIN)) {
      char drain[64];
      while (read(CAS_RQUEUE.room_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    // Connections whose bytes came take the slots that are free, in order; the first still
    // without one after its wait gets the busy reply.
    while (ready.head) {
      intake_conn *c = ready.head;
      // While the ring may take it the list does not hold it: a socket in the ring is closed
      // by the shutdown, one on the list by the listener's clean-up, never by both.
      int fd = c->fd;
      c->fd = -1;
      if (cas__queue_request(fd, 1) == 0) {
        ready.remove(c);
        std::free(c);
        continue;
      }
      c->fd = fd;
      if (now < c->until) break;
      cas__set_error(102, CAS_M_2649_008);
      cas__send_busy_reply(c->fd);
      drop(ready, c);
      cu_set_no_error_1();
    }
    if (watch_at >= 0 && (p[watch_at].revents & POLLIN)) {
      epoll_event ev[64];
      int m;
      while ((m = epoll_wait(intake_ep, ev, 64, 0)) > 0) {
        for (int i = 0; i < m; ++i) first_bytes(static_cast<intake_conn *>(ev[i].data.ptr), now);
        if (m < 64) break;
      }
    }
    // A connection silent past its limit is closed unanswered, as a worker's receive would.
    while (watched.head && watched.head->until <= now) drop(watched, watched.head);
    cu_set_no_error_1();
    if (server_at >= 0 && (p[server_at].revents & (POLLERR | POLLNVAL))) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(80, 1, udsocket);
      continue;
    }
    if (server_at >= 0 && (p[server_at].revents & POLLIN)) {
      // Every connection waiting in the backlog is taken in one pass.
      for (int taken = 0; taken < 64; ++taken) {
        sockaddr_un a;
        socklen_t alen = sizeof a;
        int s = accept4(udsocket, reinterpret_cast<sockaddr *>(&a), &alen, SOCK_CLOEXEC);
        if (s < 0) {
          int e = errno;
          if (e == EAGAIN || e == EWOULDBLOCK) break;
          if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(79, 1, e);
          // Out of descriptors: give the workers and the silence limit a moment to free some.
          if (e == EMFILE || e == ENFILE) usleep(10000);
          break;
        }
        watch(s, now);
        if (ready.head) break;  // the ring is full: the rest wait in the backlog
      }
      cu_set_no_error_1();
      continue;
    }
    if (sxm_at >= 0 && (p[sxm_at].revents & (POLLERR | POLLNVAL))) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(80, 1, SXMsocket);
      continue;
    }
    if (sxm_at >= 0 && (p[sxm_at].revents & POLLIN)) {
      cas__queue_SXM_request(SXMsocket);
      sched_yield();
      cu_set_no_error_1();
    }
  }
  pthread_cleanup_pop(1);
}
