// The worker pool: workers wait for requests on the queue's worker condition, serve one
// connection each from receipt to close, and the dispatcher grows and shrinks the pool
// between its minimum and maximum.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cas.h"
#include "vn/cu_sys.h"
#include "vn/tr.h"

cas_thpool_s CAS_THPOOL;

namespace {

void unlock_queue(void *) { pthread_mutex_unlock(&CAS_RQUEUE.mutex); }

void pool_move(void (*op)(cas_thread_s *), cas_thread_s *rec) {
  pthread_mutex_lock(&CAS_THPOOL.mutex);
  op(rec);
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
}

}  // namespace

void cas__pool_limits(int max_setting, int min_setting, int *max, int *min) {
  *max = max_setting == 0 ? 10 : max_setting;
  if (*max <= 0) *max = 10;
  if (min_setting != 0 && static_cast<unsigned>(min_setting) <= static_cast<unsigned>(*max)) *min = min_setting;
  else *min = 1;
}

int cas__thread_pool_init(void) {
  cas_thpool_s &p = CAS_THPOOL;
  std::memset(&p, 0, sizeof p);
  int rc;
  if ((rc = pthread_mutex_init(&p.mutex, nullptr))) {
    feb_ERRID_CTS_THRDI_ER(FEB_ARGS, "pthread_mutex_init", "pthread_mutex_t", &p.mutex, sizeof p.mutex);
    return cas__set_error(103, CAS_M_2649_014, "pthread_mutex_init", rc);
  }
  if ((rc = pthread_cond_init(&p.ended_cond, nullptr))) {
    feb_ERRID_CTS_THRDI_ER(FEB_ARGS, "pthread_cond_init", "pthread_cond_t", &p.ended_cond, sizeof p.ended_cond);
    pthread_mutex_destroy(&p.mutex);
    return cas__set_error(103, CAS_M_2649_014, "pthread_cond_init", rc);
  }
  cas__pool_limits(cas__thpool_max, cas__thpool_min, &p.max, &p.min);
  return 0;
}

int cas__start_worker_threads(void) {
  pthread_mutex_lock(&CAS_THPOOL.mutex);
  int rc = 0, made = 0;
  while (made < CAS_THPOOL.min) {
    cas_thread_s *t = nullptr;
    if ((rc = cas__create_worker_thread(&t)) != 0) {
      cu_set_no_error_1();
      break;
    }
    ++made;
    if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 41);
  }
  if (CAS_THPOOL.total == 0) {
    feb_ERRID_CTS_THRD_ER(FEB_ARGS, "cas__create_worker_thread", rc, "cas__start_worker_threads");
    rc = cas__set_error(103, CAS_M_2649_016);
  }
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
  return rc;
}

int cas__create_worker_thread(cas_thread_s **out) {
  *out = nullptr;
  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (!have_attr) {
    if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(309, 1, __LINE__);
    cas__thread_stack_size = 0;
  }
  if (have_attr && cas__thread_stack_size != 0) {
    size_t sz = cu_pick_thread_stacksize_1(static_cast<size_t>(cas__thread_stack_size));
    if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_ints(311, 1, static_cast<int>(sz));
    if (pthread_attr_setstacksize(&attr, sz) != 0) {
      if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(310, 1, __LINE__);
      cas__thread_stack_size = 0;
    }
  }
  auto *rec = static_cast<cas_thread_s *>(std::calloc(1, sizeof(cas_thread_s)));
  if (!rec) {
    if (have_attr) pthread_attr_destroy(&attr);
    return cas__nomem(__FILE__, __LINE__);
  }
  // The record is idle before its thread runs: the thread may end (and look at its state)
  // before this routine returns.
  cas__add_wthread_to_ipool(rec);
  int rc = pthread_create(&rec->thread, cas__thread_stack_size && have_attr ? &attr : nullptr,
                          cas__worker_routine, rec);
  if (have_attr) pthread_attr_destroy(&attr);
  if (rc) {
    cas__rem_wthread_from_ipool(rec);
    std::free(rec);
    return cas__set_error(103, CAS_M_2649_014, "pthread_create", rc);
  }
  if ((rc = pthread_detach(rec->thread)) != 0) {
    // The thread runs: it frees its record when it ends.
    cas__rem_wthread_from_ipool(rec);
    if (!pthread_equal(rec->thread, pthread_self())) pthread_cancel(rec->thread);
    return cas__set_error(103, CAS_M_2649_014, "pthread_detach", rc);
  }
  *out = rec;
  return 0;
}

void cas__destroy_worker_thread(cas_thread_s *rec) {
  if (!rec || rec->state != CAS_C_TH_IDLE) return;
  cas__rem_wthread_from_ipool(rec);
  if (!pthread_equal(rec->thread, pthread_self())) pthread_cancel(rec->thread);
}

int cas__replace_worker_thread(cas_thread_s *rec) {
  if (!rec || rec->state != CAS_C_TH_IDLE) return 0;
  std::memset(&rec->thread, 0, sizeof rec->thread);
  int rc = pthread_create(&rec->thread, nullptr, cas__worker_routine, rec);
  const char *call = "pthread_create";
  if (rc == 0 && (rc = pthread_detach(rec->thread)) != 0) call = "pthread_detach";
  if (rc) {
    cas__set_error(103, CAS_M_2649_014, call, rc);
    bool running = std::strcmp(call, "pthread_detach") == 0;
    cas__rem_wthread_from_ipool(rec);
    if (running) pthread_cancel(rec->thread);
    else std::free(rec);
    return 103;
  }
  return 0;
}

void cas__add_wthread_to_ipool(cas_thread_s *rec) {
  if (!rec) return;
  cas__add_elem_to_dllist(rec, &CAS_THPOOL.idle_list);
  rec->state = CAS_C_TH_IDLE;
  ++CAS_THPOOL.total;
  ++CAS_THPOOL.idle;
}

void cas__rem_wthread_from_ipool(cas_thread_s *rec) {
  if (!rec || rec->state != CAS_C_TH_IDLE) return;
  cas__rem_elem_from_dllist(rec, &CAS_THPOOL.idle_list);
  --CAS_THPOOL.total;
  --CAS_THPOOL.idle;
  rec->state = CAS_C_TH_KILLED;
}

void cas__move_wthread_to_apool(cas_thread_s *rec) {
  if (!rec || rec->state != CAS_C_TH_IDLE) return;
  cas__rem_elem_from_dllist(rec, &CAS_THPOOL.idle_list);
  cas__add_elem_to_dllist(rec, &CAS_THPOOL.active_list);
  --CAS_THPOOL.idle;
  rec->state = CAS_C_TH_ACTIVE;
}

void cas__move_wthread_to_ipool(cas_thread_s *rec) {
  if (!rec || rec->state != CAS_C_TH_ACTIVE) return;
  cas__rem_elem_from_dllist(rec, &CAS_THPOOL.active_list);
  cas__add_elem_to_dllist(rec, &CAS_THPOOL.idle_list);
  ++CAS_THPOOL.idle;
  rec->state = CAS_C_TH_IDLE;
}

void cas__serve_request(cas_request_s *req) {
  sec_buffer_s in{0, nullptr}, out{0, nullptr};
  cas_xdata_s rq{}, rp{};
  if (_cas__receive_data(req->socket, 5, &in) == 0 && cas__unmarshal_xdata(&in, &rq) == 0) {
    if (cas__lvl(CAS_TR_INFO)) {
      const char *sn = cas__service_name(rq.service), *on = cas__operation_name(rq.operation);
      tr_record_data_1(CAS_TR_COMP, 40, 5, &rq.version, 4u, sn, static_cast<unsigned>(std::strlen(sn) + 1),
                       &rq.service, 4u, on, static_cast<unsigned>(std::strlen(on) + 1), &rq.operation, 4u);
    }
    rp.magic = rq.magic;
    rp.version = rq.version;
    rp.service = rq.service;
    rp.operation = rq.operation;
    rp.status = rq.status;
    std::memcpy(rp.reserved, rq.reserved, sizeof rp.reserved);
    cas_handler_t handler = nullptr;
    if (cas__select_service_handler(&rp, &handler) == 0 && handler) {
      uint64_t t0 = cas__lvl(CAS_TR_PERF) ? cu_get_ctr_1() : 0;
      handler(req, &rq.payload, &rp.payload);
      if (cas__at(CAS_TR_PERF, 1)) {
        uint64_t dt = cu_get_ctr_1() - t0;
        tr_record_data_1(CAS_TR_COMP, 8, 1, &dt, 8u);
      }
    }
    if (cas__marshal_xdata(&rp, &out) == 0) _cas__send_data(req->socket, 5, &out);
  }
  cas__release_buffer(&in);
  cas__release_buffer(&out);
  cas__release_xdata(&rq);
  cas__release_xdata(&rp);
  cu_set_no_error_1();
}

void *cas__worker_routine(void *arg) {
  auto *self = static_cast<cas_thread_s *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  cas_rqueue_s &q = CAS_RQUEUE;
  // The connection of the request served last: it left the active list under the queue's
  // mutex (so the shutdown no longer closes it) and is closed once the mutex is let go.
  int done_fd = -1;
  pthread_cleanup_push(cas__thread_cleanup, self);
  pthread_mutex_lock(&q.mutex);
  for (;;) {
    // A worker that finds requests waiting takes the next at once; otherwise (and before the
    // start gate) it waits for the dispatcher's call. One that the dispatcher has let go waits
    // too: the wait is where its cancellation takes effect, never after it took a request.
    bool may_take = q.serving && self->state == CAS_C_TH_IDLE;
    if (q.waiting == 0 || !may_take) {
      if (done_fd >= 0) {
        pthread_mutex_unlock(&q.mutex);
        close(done_fd);
        done_fd = -1;
        pthread_mutex_lock(&q.mutex);
        continue;
      }
      // The dispatcher learns that a worker is free, when the pool may shrink.
      if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 57);
      if (__atomic_load_n(&CAS_THPOOL.total, __ATOMIC_RELAXED) > __atomic_load_n(&CAS_THPOOL.min, __ATOMIC_RELAXED))
        pthread_cond_signal(&q.disp_cond);
      if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 59);
      pthread_cleanup_push(unlock_queue, nullptr);
      pthread_cond_wait(&q.worker_cond, &q.mutex);
      pthread_cleanup_pop(0);
    }
    if (q.waiting == 0 || !q.serving || self->state != CAS_C_TH_IDLE) continue;
    pool_move(cas__move_wthread_to_apool, self);
    cas_request_s *req = nullptr;
    if (cas__dequeue_request(&req) != 0) {
      if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(72, "cas__dequeue_request", 6);
      cu_set_no_error_1();
      pool_move(cas__move_wthread_to_ipool, self);
      continue;
    }
    pthread_cond_signal(&q.room_cond);
    if (cas__at(CAS_TR_PERF, 7)) tr_record_id_1(CAS_TR_COMP, 58);
    if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_ints(68, 1, req->sequence);
    pthread_mutex_unlock(&q.mutex);
    if (done_fd >= 0) close(done_fd);
    // A worker cancelled while it serves leaves its connection to the shutdown, which closes
    // every taken request's socket.
    cas__serve_request(req);
    // The peer learns of the end before the queue's mutex is taken.
    shutdown(req->socket, SHUT_RDWR);
    pthread_mutex_lock(&q.mutex);
    done_fd = req->socket;
    req->socket = -1;
    cas__cleanup_request(req);
    pool_move(cas__move_wthread_to_ipool, self);
  }
  pthread_cleanup_pop(1);
  return nullptr;
}
