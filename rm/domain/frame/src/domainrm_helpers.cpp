// Small operations many parts of the daemon share.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "vn/cu_sys.h"
#include "vn/domainrm_core.h"
#include "vn/rmf_errors.h"
#include "vn/sxm.h"

namespace domainrm {

// Debug output, ordering of heartbeat addresses, serialized subsystem calls, empty values and
// thread scheduling for the rest of the daemon. Debug text goes through debugf, which asks
// chkdbglevel first and then feeds the tracer and, when one is set, the list debugSink points to.
// An interface's heartbeat flags decide both its type code and its place in an address list. The
// four sxm wrappers share one mutex, so they run one at a time.
Notes* debugSink = nullptr;

void getCurrentTime(struct timespec* ts) { cu_get_current_time_1(ts); }

// Level 0 passes even without a tracer; any other level needs pTrace and a configured DRD_DEBUG
// level at least as high, so 8 is dropped when 5 is configured.
int chkdbglevel(int level) {
  if (level == 0) return 1;
  return pTrace && level <= pTrace->getLevel(DRD_DEBUG) ? 1 : 0;
}

int debugf(int level, const char* fmt, ...) {
  if (!chkdbglevel(level)) return 0;
  char b[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut off. The finished text is then passed on as an argument of
  // "%s", so a percent sign in it is not read as a format again.
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_DEBUG, 0, 50, "%s", b);
  if (debugSink) debugSink->push_back(b);
  return 0;
}

int mapIpAddrType(const NetIfInfo& ni) {
  // The order of the tests is the precedence: an unusable interface gives 255 whatever other bits
  // it has, and HB_LAST wins over HB_PREFERRED.
  if (ni.heartbeatActive & HB_UNUSABLE) return 255;
  if (ni.heartbeatActive & HB_LAST) return 2;
  if (ni.heartbeatActive & HB_PREFERRED) return 1;
  return 0;
}

// A lower result sorts earlier in cmpNetIfInfoForHB. The match is by prefix, so "enp0s3" gives 0
// and "eth0" gives 1; null and unknown names share 99.
int pri_net_interface(const char* name) {
  if (!name) return 99;
  if (std::strncmp(name, "en", 2) == 0) return 0;
  if (std::strncmp(name, "eth", 3) == 0) return 1;
  if (std::strncmp(name, "sn", 2) == 0 || std::strncmp(name, "css", 3) == 0) return 2;
  return 99;
}

// Three-way order by name class, then name, then address. Names and addresses compare as text, so
// "eth10" comes before "eth2".
int cmpNetIfInfoForHB(const NetIfInfo& a, const NetIfInfo& b) {
  if (a.pName != b.pName) {
    int pa = pri_net_interface(a.pName.c_str()), pb = pri_net_interface(b.pName.c_str());
    if (pa != pb) return pa - pb;
    return a.pName < b.pName ? -1 : 1;
  }
  return a.pIpAddr == b.pIpAddr ? 0 : (a.pIpAddr < b.pIpAddr ? -1 : 1);
}

int bldIpAddrList(NetIfInfo** list, NetIfInfo** freeList, uint64_t nodeId, std::vector<std::string>& out, int max) {
  out.clear();
  int front = 0;
  // link points at the pointer that leads to the current record, so the head and a middle record
  // are unlinked the same way.
  NetIfInfo** link = list;
  while (*link) {
    NetIfInfo* ni = *link;
    if (ni->nodeId != nodeId) {
      link = &ni->pNext;
      continue;
    }
    // With a free list, every record of the node moves there, also those whose address is skipped
    // below; they end up in reverse order.
    if (freeList) {
      *link = ni->pNext;
      ni->pNext = *freeList;
      *freeList = ni;
    } else {
      link = &ni->pNext;
    }
    const uint32_t hb = ni->heartbeatActive;
    if (hb & (HB_UNUSABLE | HB_EXCLUDED)) continue;
    int target;
    // front counts the preferred and ordinary addresses, which stay ahead of the HB_LAST ones.
    // Ordinary A, last L, preferred P, ordinary B give [A], [A,L], [P,A,L], [P,A,B,L].
    if (hb & HB_PREFERRED) {
      target = 0;
      ++front;
    } else if (!(hb & HB_LAST)) {
      target = front++;
    } else {
      target = int(out.size());
    }
    if (target >= max) continue;
    // A full list gives up its tail for an address that ranks higher: with max 3, B pushes L out
    // of [P,A,L] and leaves [P,A,B]. As target is below max, the insert position stays within the
    // list.
    if (int(out.size()) >= max) out.pop_back();
    out.insert(out.begin() + target, ni->pIpAddr);
  }
  return int(out.size());
}

namespace {
// One lock for all four wrappers below, created at first use. It is not recursive, and a slow call
// holds up the other three.
std::mutex& sxmMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

int do_sxmstat(const char* host, const char* subsys, pid_t pid, short* len, void* buf, int* cont) {
  std::lock_guard<std::mutex> g(sxmMutex());
  return sxmstat(host, subsys, pid, len, buf, cont);
}
int do_sxmstop(const char* host, const char* subsys, pid_t pid, int type, short* len, void* reply, int from) {
  std::lock_guard<std::mutex> g(sxmMutex());
  return sxmstop(host, subsys, pid, type, len, reply, from);
}
int do_sxmstrt(const char* host, const char* subsys, const char* env, const char* args, int restart, int from) {
  std::lock_guard<std::mutex> g(sxmMutex());
  return sxmstrt(host, subsys, env, args, restart, from);
}
int do_sxmsrqt_r(const char* host, const char* name, pid_t pid, short reqlen, const void* req, short* replen,
                 void* reply, int startflag, int* cont, void* handle) {
  std::lock_guard<std::mutex> g(sxmMutex());
  return sxmsrqt_r(host, name, pid, reqlen, req, replen, reply, startflag, cont,
                   static_cast<sxm_rqhandle_t*>(handle));
}

// The owning thread may lock such a mutex again and must unlock it as often. The pthread calls
// return their error code, which is why rc and not errno goes into the exception.
void InitRecursiveMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int rc = pthread_mutexattr_init(&a);
  if (rc == 0) rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  if (rc != 0) throw vorn_rmf::RMOperError("InitRecursiveMutex", __LINE__, __FILE__, "pthread_mutexattr_init", rc);
  rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) throw vorn_rmf::RMOperError("InitRecursiveMutex", __LINE__, __FILE__, "pthread_mutex_init", rc);
}

void initialize_empty_vn_value(vn_data_type_t type, vn_value_t* out) {
  // Types that match no case below keep this zero.
  out->val_uint64 = 0;
  switch (type) {
    case VN_CHAR_PTR:
      // The pointers lead to shared constants, and the cast only fits the field's type: the value
      // must be neither written through nor freed, so it must not be put into a Row, which frees
      // its pointers.
      out->ptr_char = const_cast<char*>(cu_ptr_empty_char_1);
      break;
    case VN_BINARY_PTR:
      out->ptr_binary = const_cast<vn_binary_t*>(cu_ptr_empty_binary_1);
      break;
    case VN_RSRC_HANDLE_PTR:
      out->ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(cu_ptr_invld_rsrc_hndl_1);
      break;
    case VN_SD_PTR:
      out->ptr_sd = const_cast<vn_structured_data_t*>(cu_ptr_empty_sd_1);
      break;
    case VN_SBS_PTR:
      out->ptr_sbs = const_cast<vn_sbs_t*>(cu_ptr_empty_sbs_1);
      break;
    default:
      if (cu_dtc_is_array(type)) out->ptr_array = const_cast<vn_array_t*>(cu_ptr_empty_array_1);
      break;
  }
}

void setThreadPrio(pthread_t t, int prio) {
  if (t == pthread_t(0) || t == pthread_t(-1)) return;
  sched_param sp{};
  // Any priority but 0 means round-robin scheduling; 0 returns the thread to SCHED_OTHER, for
  // which sp must hold priority 0.
  if (prio != 0) {
    sp.sched_priority = prio;
    debugf(8, "setThreadPrio: thread %lu", static_cast<unsigned long>(t));
    pthread_setschedparam(t, SCHED_RR, &sp);
  } else {
    debugf(8, "setThreadPrio (no fixed prio): thread %lu", static_cast<unsigned long>(t));
    pthread_setschedparam(t, SCHED_OTHER, &sp);
  }
  debugf(8, "setThreadPrio pid %d", int(getpid()));
  debugf(8, "setThreadPrio prio %d", prio);
}

// Every thread of the process: the framework's, the group, propagation and callback threads,
// the main thread and the caller. The task list is the one enumeration that holds them all.
void SetPrioAllThreads(int prio) {
  DIR* d = opendir("/proc/self/task");
  if (!d) {
    // Without the task list only the recorded main thread and the caller can be reached; when they
    // are the same thread it is merely set twice.
    if (main_thread_recorded) setThreadPrio(main_thread_tid, prio);
    setThreadPrio(pthread_self(), prio);
    return;
  }
  sched_param sp{};
  sp.sched_priority = prio;
  while (dirent* e = readdir(d)) {
    int tid = 0;
    // Passes over "." and "..", which are not thread ids.
    if (!readDecimal(e->d_name, tid) || tid <= 0) continue;
    debugf(8, prio ? "setThreadPrio: thread %d" : "setThreadPrio (no fixed prio): thread %d", tid);
    sched_setscheduler(tid, prio ? SCHED_RR : SCHED_OTHER, &sp);  // a thread gone meanwhile is no fault
  }
  closedir(d);
  debugf(8, "setThreadPrio pid %d", int(getpid()));
  debugf(8, "setThreadPrio prio %d", prio);
}

std::string blockageProtectionArgs(int respTimeSec, int haltMethod, int deadManSwitch) {
  // The cap comes before the conversion to milliseconds. With 5 seconds (if within the cap) and
  // method 3 the text is "-g 5000 -e 5000 -h 3"; with the switch off it ends in "-h 100".
  if (respTimeSec > kMaxResponsivenessSec) respTimeSec = kMaxResponsivenessSec;
  const int method = deadManSwitch ? haltMethod : 100;
  char b[96];
  std::snprintf(b, sizeof b, "-g %d -e %d -h %d", respTimeSec * 1000, respTimeSec * 1000, method);
  return b;
}

}  // namespace domainrm
