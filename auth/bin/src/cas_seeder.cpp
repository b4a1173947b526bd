// The single threads of start-up: the random seeder and the key-file checker, each of
// which runs once and reports its outcome to the dispatcher's start gate, and the
// short-lived refresher that reloads the trusted host list cache on SIGUSR2 or SIGHUP.
#include <signal.h>

#include <cstring>
#include <string>

#include "cas.h"
#include "vn/tr.h"

namespace {

void unlock_queue(void *) { pthread_mutex_unlock(&CAS_RQUEUE.mutex); }

int seed() { return cas__seed_random(); }

// The record of a single thread that has done its work; the shutdown leaves it alone.
void finished(cas_thread_s *t) { t->state = CAS_C_TH_CANCELLED; }

}  // namespace

void *cas__random_seeder(void *) {
  cas__tr_entry("cas__random_seeder");
  int rc = 0;
  pthread_mutex_lock(&CAS_RQUEUE.mutex);
  pthread_cleanup_push(unlock_queue, nullptr);
  rc = seed();
  if (rc && cas__lvl(CAS_TR_ERRORS)) {
    std::string t = cas__error_text();
    int32_t v = rc;
    tr_record_data_1(CAS_TR_COMP, 366, 2, &v, 4u, t.c_str(), static_cast<unsigned>(t.size() + 1));
  }
  CAS_RQUEUE.seed_outcome = rc ? 2 : 1;
  pthread_cond_signal(&CAS_RQUEUE.start_cond);
  finished(&rseeder_thread);
  pthread_cleanup_pop(1);
  cas__tr_exit("cas__random_seeder", rc);
  return nullptr;
}

int cas__start_randseeder_thread(void) {
  cas__tr_entry("cas__start_randseed_thread");
  int rc = pthread_create(&rseeder_thread.thread, nullptr, cas__random_seeder, nullptr);
  const char *call = "pthread_create";
  bool created = rc == 0;
  if (rc == 0 && (rc = pthread_detach(rseeder_thread.thread)) != 0) call = "pthread_detach";
  int result = 0;
  if (rc == 0) {
    pthread_mutex_lock(&CAS_RQUEUE.mutex);
    if (CAS_RQUEUE.seed_outcome == 0) rseeder_thread.state = CAS_C_TH_ACTIVE;
    pthread_mutex_unlock(&CAS_RQUEUE.mutex);
    if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 43);
  } else {
    if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_name_rc(82, call, rc);
    cas__set_error(103, CAS_M_2649_014, call, rc);
    if (!created) {
      // Seeded here instead; a created thread that could not be detached seeds by itself.
      if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 60);
      result = seed();
      cas__report_outcome(&CAS_RQUEUE.seed_outcome, result == 0);
    }
  }
  cas__tr_exit("cas__start_randseed_thread", result);
  return result;
}

void *cas__keyfile_checker(void *) {
  int rc = cas__setup_has();
  pthread_mutex_lock(&CAS_RQUEUE.mutex);
  pthread_cleanup_push(unlock_queue, nullptr);
  if (rc) {
    if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) {
      std::string t = cas__error_text();
      int32_t v = rc;
      tr_record_data_1(CAS_TR_COMP, 72, 3, &v, 4u, "cas__kefile_checker", 20u, t.c_str(),
                       static_cast<unsigned>(t.size() + 1));
    }
    cu_set_no_error_1();
  }
  CAS_RQUEUE.keyset_outcome = rc ? 2 : 1;
  pthread_cond_signal(&CAS_RQUEUE.start_cond);
  finished(&keyfer_thread);
  pthread_cleanup_pop(1);
  return nullptr;
}

int cas__start_keyfer_thread(void) {
  int rc = pthread_create(&keyfer_thread.thread, nullptr, cas__keyfile_checker, nullptr);
  if (rc == 0) {
    // Detaching cannot fail for a thread just created; were it to, the thread still runs the
    // set-up once and reports, so nothing runs it a second time here.
    pthread_detach(keyfer_thread.thread);
    pthread_mutex_lock(&CAS_RQUEUE.mutex);
    if (CAS_RQUEUE.keyset_outcome == 0) keyfer_thread.state = CAS_C_TH_ACTIVE;
    pthread_mutex_unlock(&CAS_RQUEUE.mutex);
    if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 44);
    return 0;
  }
  if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_name_rc(82, "pthread_create", rc);
  cas__set_error(103, CAS_M_2649_014, "pthread_create", rc);
  if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 61);
  int r = cas__setup_has();
  CAS_RQUEUE.keyset_outcome = r ? 2 : 1;
  return r;
}

void *cas__cacher_routine(void *) {
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  cas__tr_entry("cas__cacher_routine");
  int changed = 0;
  int rc = cas__refresh_thl_cache(&changed);
  if (rc && cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(343, 1, rc);
  if (changed && cas__at(CAS_TR_INFO, 4, 8)) tr_record_id_1(CAS_TR_COMP, 344);
  if (!changed && cas__at(CAS_TR_INFO, 8)) tr_record_id_1(CAS_TR_COMP, 345);
  if (cas__at(CAS_TR_INFO, 4, 8)) tr_record_id_1(CAS_TR_COMP, 346);
  cu_set_no_error_1();
  return nullptr;
}

int cas__refresh_handler(int sig) {
  cas__tr_entry("cas__refresh_handler");
  if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_name_rc(107, "cas__refresh_handler", sig);
  pthread_t t;
  int rc = pthread_create(&t, nullptr, cas__cacher_routine, nullptr);
  const char *call = "pthread_create";
  if (rc == 0 && (rc = pthread_detach(t)) != 0) call = "pthread_detach";
  if (rc) {
    if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_name_rc(82, call, rc);
    return cas__set_error(103, CAS_M_2649_014, call, rc);
  }
  return 0;
}

