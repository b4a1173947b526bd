// Requests of the subsystem controller: the listener takes one into the queue's slot, the
// dispatcher carries it out (stop, status, refresh) and answers through libsxm.
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cas.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/sxm.h"
#include "vn/tr.h"

namespace {

// A request stays on its socket while it waits: the one-place slot carries only the descriptor, a
// sequence number and timing, and the datagram is read when the slot is worked off. The slot's
// mutex, pending flag and condition make a second caller wait until the first request is finished.
// Each action routine sends its own reply, while unknown actions and requests that found no free
// slot get the short error record. Refresh changes the settings and pool limits that status
// reports.
constexpr size_t kRequestLen = SXM_PACKET_MIN;  // header and subsystem request
constexpr size_t kStatusLen = SXM_HDR_LEN + 18 * SXM_STAT_ENTRY_LEN;

// Cleanup handler for the wait on slot_cond, which is a cancellation point: a cancelled thread
// holds the mutex again when its handlers run and would otherwise leave it locked.
void unlock_queue(void *) { pthread_mutex_unlock(&CAS_RQUEUE.mutex); }

// The fields of a received request that the daemon reads.
struct Request {
  // Not initialised; only the bytes that receive got are meaningful.
  uint8_t packet[2048];
  int16_t objcode = 0;
  int16_t action = 0;
  char objname[SXM_NAME_LEN + 1] = {};
};

// Receives one datagram into r; 0 or 10 with 2649-175 / 2649-176.
int receive(int sock, Request &r) {
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the caller from blocking on an empty socket; that case ends as error 10
    // with EAGAIN.
    n = recv(sock, r.packet, sizeof r.packet, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The length is checked before parsing, so the reads below need no checks of their own. An empty
  // read (n = 0) counts as too short and is reported with 2649-176.
  if (n < static_cast<ssize_t>(kRequestLen)) {
    int e = n < 0 ? errno : 0;
    if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(576, 3, static_cast<int>(n), static_cast<int>(kRequestLen), e);
    if (n < 0) return cas__set_error(10, CAS_M_2649_175, e, CAS_SRC, __LINE__);
    return cas__set_error(10, CAS_M_2649_176, static_cast<int>(n), CAS_SRC, __LINE__);
  }
  vn::Reader rd(r.packet, static_cast<size_t>(n), vn::host_order());
  uint16_t obj = 0, act = 0;
  rd.seek(SXM_PKT_OBJTYPE);
  rd.u16(obj);
  rd.u16(act);
  rd.seek(SXM_PKT_OBJNAME);
  rd.bytes(r.objname, SXM_NAME_LEN);
  // The name field may fill all its SXM_NAME_LEN bytes, so the terminator goes into the extra
  // byte.
  r.objname[SXM_NAME_LEN] = '\0';
  r.objcode = static_cast<int16_t>(obj);
  r.action = static_cast<int16_t>(act);
  return 0;
}

// The 474-byte short reply.
std::string short_reply(int16_t rc, const Request &r, const char *text) {
  vn::Writer w(vn::host_order());
  w.zeros(SXM_RPY_RC);
  w.u16(static_cast<uint16_t>(rc)).u16(static_cast<uint16_t>(r.objcode));
  char t[65] = {};
  // At most 63 characters of text are kept; the rest of the 65-byte field stays zero, so a null
  // text gives an all-zero field.
  if (text) std::snprintf(t, 64, "%s", text);
  w.bytes(t, 65);
  w.bytes(r.objname, SXM_NAME_LEN);
  w.zeros(SXM_REPLY_LEN - w.size());
  return std::string(w.data().begin(), w.data().end());
}

// Sends the whole record under cont_first; with closing set, a second call with SXM_END and just
// the record's first 4 bytes ends the answer.
void send_answer(void *hdr, const std::string &rec, int cont_first, bool closing) {
  sxmsrpy(hdr, rec.data(), static_cast<int>(rec.size()), cont_first);
  if (closing) sxmsrpy(hdr, rec.data(), 4, SXM_END);
}

int carry_out(Request &r) {
  void *hdr = sxmrrqs(r.packet);
  if (!hdr) return 0;  // not a packet of the controller
  switch (r.action) {
    case SXM_ACT_STOP:
    case SXM_ACT_TRACE:  // 4 is a stop kind of the controller's requests
      return cas__SXM_stop(hdr, r.packet);
    case SXM_ACT_STATUS:
      return cas__SXM_status(hdr, r.packet);
    case SXM_ACT_REFRESH:
      return cas__SXM_refresh(hdr, r.packet);
  }
  if (r.action == 0) {
    if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(578, 1, __LINE__);
  } else if (cas__lvl(CAS_TR_ERRORS)) {
    cas__tr_ints(579, 2, r.action, __LINE__);
  }
  // Action 0 and unknown actions differ only in their trace point; both are answered with code 110
  // and no text.
  send_answer(hdr, short_reply(110, r, nullptr), SXM_STATCONTINUED, true);
  return 0;
}

}  // namespace

int cas__queue_SXM_request(int sock) {
  cas_rqueue_s &q = CAS_RQUEUE;
  if (cas__lvl(CAS_TR_API) == 1) tr_record_id_1(CAS_TR_COMP, 553);
  if (cas__lvl(CAS_TR_API) == 8) cas__tr_ints(554, 1, sock);
  int rc = 0;
  pthread_mutex_lock(&q.mutex);
  pthread_cleanup_push(unlock_queue, nullptr);
  // The deadline is an absolute time, so wakeups that find the slot still taken do not extend the
  // 30 seconds.
  timespec deadline{time(nullptr) + 30, 0};
  while (q.slot_pending) {
    int w = pthread_cond_timedwait(&q.slot_cond, &q.mutex, &deadline);
    if (w == ETIMEDOUT) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(574, 1, __LINE__);
      rc = cas__set_error(102, CAS_M_2649_173, CAS_SRC, __LINE__);
      // Leaves by break, not return: the cleanup push and pop must pair up, and the pop below is
      // what unlocks the mutex.
      break;
    }
    if (w) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(575, 2, w, __LINE__);
      rc = cas__set_error(103, CAS_M_2649_174, "pthread_cond_timedwait", w, CAS_SRC, __LINE__);
      break;
    }
  }
  if (rc == 0) {
    cas_request_s &s = q.slot_req;
    // Wraps to 0 after 2147483647, which avoids signed overflow and keeps sequence numbers from
    // turning negative.
    s.sequence = s.sequence == 2147483647 ? 0 : s.sequence + 1;
    s.queued_at = time(nullptr);
    if (cas__lvl(CAS_TR_PERF)) s.ticks = cu_get_ctr_1();
    s.socket = sock;
    __atomic_store_n(&q.slot_pending, 1, __ATOMIC_RELEASE);
    s.in_use = 1;
    if (cas__lvl(CAS_TR_INFO)) cas__tr_ints(65, 4, s.sequence, s.socket, s.in_use, s.state);
    pthread_cond_signal(&q.disp_cond);
  } else {
    // The request is read and answered here because it never reached the slot. The routine's own
    // result is dropped, so the caller still sees 102 or 103.
    cas__queue_SXM_request_error(sock);
  }
  pthread_cleanup_pop(1);
  if (cas__lvl(CAS_TR_API) == 1) tr_record_id_1(CAS_TR_COMP, 555);
  if (cas__lvl(CAS_TR_API) == 8) cas__tr_ints(556, 2, rc, rc ? -1 : q.slot_req.sequence);
  return rc;
}

int cas__queue_SXM_request_error(int sock) {
  // The text is copied first, because a failing receive sets an error of its own.
  std::string text = cas__error_text();
  Request r;
  int rc = receive(sock, r);
  if (rc) return rc;
  void *hdr = sxmrrqs(r.packet);
  if (!hdr) return 0;
  // A stop is carried out even when the slot could not be had; other requests get code 109 with
  // the reason for the failure.
  if (r.action == SXM_ACT_STOP) return cas__SXM_stop(hdr, r.packet);
  send_answer(hdr, short_reply(109, r, text.c_str()), SXM_CONTINUED, true);
  return 0;
}

int cas__process_SXM_request(void) {
  cas_rqueue_s &q = CAS_RQUEUE;
  if (cas__lvl(CAS_TR_API)) tr_record_id_1(CAS_TR_COMP, 561);
  Request r;
  int rc = receive(q.slot_req.socket, r);
  if (rc == 0) rc = carry_out(r);
  // The slot is given back after a failed receive or action too, otherwise later requests would
  // wait out their 30 seconds. Its fields are reset before the pending flag is cleared, since that
  // flag lets the next request in.
  q.slot_req.socket = -1;
  q.slot_req.in_use = 0;
  __atomic_store_n(&q.slot_pending, 0, __ATOMIC_RELEASE);
  pthread_cond_signal(&q.slot_cond);
  if (cas__lvl(CAS_TR_API) == 8) cas__tr_ints(563, 1, rc);
  // Clears the thread's error state; the failure remains visible in rc alone.
  cu_set_no_error_1();
  return rc;
}

int cas__SXM_stop(void *, const uint8_t *) {
  if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 580);
  // An active signal thread gets SIGTERM directly; without one the signal goes to the process as a
  // whole. No reply is sent from here.
  if (sig_thread.state == CAS_C_TH_ACTIVE) pthread_kill(sig_thread.thread, SIGTERM);
  else kill(getpid(), SIGTERM);
  return 0;
}

int cas__SXM_status(void *hdr, const uint8_t *) {
  if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 583);
  const char *const *m = cu_mesgtbl_vnhba_msg;
  // The 18 lines draw on 21 consecutive formats: trace file, size and level each have two, picked
  // by whether the matching _env flag is set. The arguments of each put must fit its message's
  // conversions.
  const int st = CAS_M_ST_FIRST;
  char created[32];
  ctime_r(&CAS_RQUEUE.created, created);
  // ctime_r ends its 24 characters with a newline; this cuts it off.
  created[24] = '\0';
  pthread_mutex_lock(&CAS_THPOOL.mutex);
  // Copied under one lock so that the four numbers belong together; formatting then runs without
  // holding up the pool.
  int total = CAS_THPOOL.total, idle = CAS_THPOOL.idle, pmax = CAS_THPOOL.max, pmin = CAS_THPOOL.min;
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
  char text[18][64];
  auto put = [&](int i, const char *fmt, auto... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(text[i], sizeof text[i], fmt, args...);
#pragma GCC diagnostic pop
  };
  auto s = [](const char *p) { return p ? p : ""; };
  put(0, m[st + 0], cas__config_fname);
  put(1, m[st + 1], cas__hba_private_key_fname);
  put(2, m[st + 2], cas__hba_public_key_fname);
  put(3, m[st + 3], cas__hba_trusted_host_list_fname);
  put(4, m[st + 4], created);
  put(5, m[st + 5], CAS_RQUEUE.size);
  put(6, m[st + 6], total, idle);
  put(7, m[st + 7], pmax, pmin);
  put(8, m[st + 8], CAS_RQUEUE.last_sequence);
  put(9, m[st + 9], CAS_RQUEUE.active, CAS_RQUEUE.waiting);
  put(10, m[st + 10], udsfilename);
  put(11, m[st + (tracefile_env ? 12 : 11)], s(tracefile));
  put(12, m[st + (tracesize_env ? 14 : 13)], tracesize);
  put(13, m[st + (tracelevel_env ? 16 : 15)], s(tracelevel));
  put(14, m[st + 17], cas__sfilecleantime);
  pthread_rwlock_rdlock(&CAS_CONFIG);
  put(15, m[st + 18], hcred_ttl);
  put(16, m[st + 19], cas__hba2_ttl);
  put(17, m[st + 20], cas__hba2_ctx_lifetime);
  pthread_rwlock_unlock(&CAS_CONFIG);
  vn::Writer w(vn::host_order());
  w.reserve(kStatusLen);
  w.zeros(SXM_HDR_LEN);
  for (auto &t : text) {
    size_t at = w.size();
    w.u16(SXM_OBJ_SUBSYS).u16(0);
    char field[SXM_STE_TEXT_LEN] = {};
    // Copies at most 63 characters into a zeroed field, so no stray bytes of the text buffer go
    // out. The padding after it is counted from the entry's start.
    std::memcpy(field, t, strnlen(t, 63));
    w.bytes(field, sizeof field);
    w.zeros(at + SXM_STAT_ENTRY_LEN - w.size());
  }
  std::string rec(w.data().begin(), w.data().end());
  sxmsrpy(hdr, rec.data(), static_cast<int>(rec.size()), SXM_STATCONTINUED);
  sxmsrpy(hdr, rec.data(), SXM_HDR_LEN, SXM_END);
  if (cas__lvl(CAS_TR_API)) tr_record_id_1(CAS_TR_COMP, 567);
  return 0;
}

int cas__SXM_refresh(void *hdr, const uint8_t *packet) {
  if (cas__lvl(CAS_TR_INFO)) tr_record_id_1(CAS_TR_COMP, 584);
  // Only objcode and objname are filled, as short_reply uses nothing else of it. The packet must
  // hold at least kRequestLen bytes, which receive has checked.
  Request r;
  {
    vn::Reader rd(packet, kRequestLen, vn::host_order());
    uint16_t obj = 0;
    rd.seek(SXM_PKT_OBJTYPE);
    rd.u16(obj);
    rd.seek(SXM_PKT_OBJNAME);
    rd.bytes(r.objname, SXM_NAME_LEN);
    r.objcode = static_cast<int16_t>(obj);
  }
  if (r.objcode != SXM_OBJ_SUBSYS) {
    sxmsrpy(hdr, short_reply(static_cast<int16_t>(SXM_ENOTSUPP), r, nullptr).data(), SXM_REPLY_LEN, SXM_END);
    return 0;
  }
  int rc = _casd__read_cfg(1);
  if (rc == 0 && tracelevel && *tracelevel) rc = tr_set_trace_levels_1(tracelevel);
  if (cas__lvl(CAS_TR_INFO)) cas__tr_strings(585, 1, tracelevel ? tracelevel : "");
  // New limits are taken only if both the configuration and the trace levels were accepted.
  // Settings of 0 and 0 give a maximum of 10 and a minimum of 1; a minimum of 12 with a maximum of
  // 10 also falls back to 1.
  if (rc == 0) {
    pthread_mutex_lock(&CAS_THPOOL.mutex);
    cas__pool_limits(cas__thpool_max, cas__thpool_min, &CAS_THPOOL.max, &CAS_THPOOL.min);
    pthread_mutex_unlock(&CAS_THPOOL.mutex);
    // The dispatcher applies the new limits on its next pass.
    pthread_cond_signal(&CAS_RQUEUE.disp_cond);
  }
  if (cas__lvl(CAS_TR_INFO)) cas__tr_ints(586, 5, CAS_THPOOL.max, CAS_THPOOL.min, hcred_ttl, cas__hba2_ttl, cas__hba2_ctx_lifetime);
  std::string text = rc ? cas__error_text() : "";
  // The temporary record lives until the end of this statement, so its data stays valid during the
  // call.
  sxmsrpy(hdr, short_reply(rc ? -1 : 0, r, text.c_str()).data(), SXM_REPLY_LEN, SXM_END);
  if (cas__lvl(CAS_TR_API)) tr_record_id_1(CAS_TR_COMP, 571);
  return rc;
}
