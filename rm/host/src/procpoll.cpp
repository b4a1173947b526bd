#include "procpoll.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace machrm {

namespace {

const struct {
  const char* name;
  int32_t type;
} propList[PF_COUNT] = {{"ruser", VN_CHAR_PTR}, {"user", VN_CHAR_PTR}, {"args", VN_CHAR_PTR_ARRAY}, {"exec", VN_INT32}};

bool skipped(const cu_proc_info_t& e) { return e.pi_state == ' ' || e.pi_state == 'Z' || (e.pi_flags & 0x6); }

// Sorted insert/erase; false when nothing changed.
bool insertSorted(std::vector<int64_t>& v, int64_t x) {
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it != v.end() && *it == x) return false;
  v.insert(it, x);
  return true;
}
bool eraseSorted(std::vector<int64_t>& v, int64_t x) {
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it == v.end() || *it != x) return false;
  v.erase(it);
  return true;
}

// Whether a stored command name still names the program (the long-name rule included).
bool commNames(const std::string& programName, const std::string& comm) {
  if (programName == comm) return true;
  return programName.size() > kCommMax && comm.size() == kCommMax && programName.compare(0, kCommMax, comm) == 0;
}

}  // namespace

int procFilterResolver(void* ctx, const char* name, uint32_t, int32_t parent, cu_expr_name_t* answer) {
  if (parent != -1 || !name) return -1;
  for (int i = 0; i < PF_COUNT; ++i) {
    if (strcmp(name, propList[i].name) != 0) continue;
    *static_cast<uint32_t*>(ctx) |= 1u << i;
    answer->id = i;
    answer->data_type = propList[i].type;
    return 0;
  }
  return -1;
}

// ---- PidProgram -------------------------------------------------------------------------------

PidProgram::~PidProgram() {
  if (filterExpr) cu_free_expr_1(filterExpr);
}

bool PidProgram::setFilter(const char* filter, int& rc) {
  rc = 0;
  if (filterExpr) cu_free_expr_1(filterExpr);
  filterExpr = nullptr;
  filterFields = 0;
  if (!filter || !*filter) return true;
  uint32_t fields = 0;
  rc = cu_comp_expr_1(filter, 8, procFilterResolver, &fields, &filterExpr);
  if (rc) {
    filterExpr = nullptr;
    return false;
  }
  filterFields = fields;
  return true;
}

int PidProgram::addPid(int64_t pid) {
  if (changeKind_ == 2) flushPidChanges();
  if (!insertSorted(cur_, pid)) return 0;
  insertSorted(chg_, pid);
  changeKind_ = 1;
  return 1;
}

int PidProgram::removePid(int64_t pid) {
  if (changeKind_ == 1) flushPidChanges();
  if (!eraseSorted(cur_, pid)) return 0;
  insertSorted(chg_, pid);
  changeKind_ = 2;
  return 1;
}

void PidProgram::flushPidChanges() {
  if (changeKind_ != 0) reportProcesses();
}

ProcessesValue PidProgram::takeValue() {
  ProcessesValue v;
  v.curCount = int32_t(cur_.size());
  int32_t chg = int32_t(chg_.size());
  v.prevCount = changeKind_ == 1 ? v.curCount - chg : changeKind_ == 2 ? v.curCount + chg : 0;
  v.current = cur_;
  v.change = chg_;
  chg_.clear();
  changeKind_ = 0;
  return v;
}

void PidProgram::resetChanges() {
  chg_.clear();
  changeKind_ = 0;
}

void PidProgram::clearLists() {
  cur_.clear();
  chg_.clear();
  changeKind_ = 0;
}

// ---- sources ----------------------------------------------------------------------------------

ProcSource ProcSource::system() {
  ProcSource s;
  s.procs = [](std::vector<cu_proc_info_t>& out) {
    cu_proc_info_t* p = nullptr;
    int n = 0;
    if (cu_get_procs_1(&p, &n) != 0) return -1;
    out.assign(p, p + n);
    free(p);
    return 0;
  };
  s.args = [](pid_t pid, char* buf, size_t size) { return cu_get_proc_args_1(pid, buf, size); };
  s.exeBase = [](pid_t pid) {
    char link[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return std::string();
    std::string target(link, size_t(n));
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  };
  s.userName = [](uid_t uid, std::string& name) {
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? size_t(sz) : 16384);
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
    name = pw.pw_name;
    return true;
  };
  return s;
}

// ---- ProcPoll ---------------------------------------------------------------------------------

ProcPoll::ProcPoll(ProcSource src) : src_(std::move(src)), watch_(loadSXMke()) {
  watchHandle_ = watch_->rmassume(10, 12);
  if (watchHandle_ == -1) throw std::system_error(errno ? errno : ENOMEM, std::generic_category(), "SXM_rmassume");
}

ProcPoll::~ProcPoll() {
  if (watchHandle_ != -1) watch_->rmabdicate(watchHandle_);
}

std::vector<PidProgram*>& ProcPoll::chain(const std::string& name) {
  return progHash_[name.empty() ? 0 : static_cast<unsigned char>(name[0])];
}

void ProcPoll::addProgHash(PidProgram* p) {
  auto& c = chain(p->programName);
  c.insert(c.begin(), p);
  ++numProgs_;
}

void ProcPoll::removeProgHash(PidProgram* p) {
  auto& c = chain(p->programName);
  auto it = std::find(c.begin(), c.end(), p);
  if (it == c.end()) return;
  c.erase(it);
  --numProgs_;
}

const ProcData* ProcPoll::find(pid_t pid) const {
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : &it->second;
}

bool ProcPoll::nameMatches(const std::string& programName, const cu_proc_info_t& e) {
  size_t n = strnlen(e.pi_comm, sizeof e.pi_comm);
  std::string_view comm(e.pi_comm, n);
  if (programName == comm) return true;
  if (programName.size() <= kCommMax || n != kCommMax || programName.compare(0, kCommMax, comm) != 0) return false;
  return src_.exeBase && src_.exeBase(e.pi_pid) == programName;
}

void ProcPoll::freeProcData(pid_t pid) { procs_.erase(pid); }

int ProcPoll::watchProc(ProcData& d) {
  if (d.flags & 1) return 0;
  if (watch_->watchproc(watchHandle_, d.pid) != 0) return -1;
  d.flags |= 1;
  return 0;
}

void ProcPoll::forgetProc(ProcData& d) {
  if (!(d.flags & 1)) return;
  watch_->forgetproc(watchHandle_, d.pid);
  d.flags &= ~1u;
}

int ProcPoll::removeDeadProc(ProcData& d) {
  int changes = 0;
  std::string comm = d.comm;
  for (PidProgram* p : chain(comm)) {
    if (d.matched <= 0) break;
    if (!commNames(p->programName, comm)) continue;
    --d.matched;
    if (p->removePid(d.pid)) {
      --d.counted;
      ++changes;
    }
  }
  freeProcData(d.pid);
  return changes;
}

std::string ProcPoll::getUserName(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::string name;
  if (!src_.userName || !src_.userName(uid, name)) return "";
  users_.emplace(uid, name);
  return name;
}

bool ProcPoll::getProcArgs(pid_t pid, std::vector<std::string>& out) {
  ++argFetches_;
  out.clear();
  if (!src_.args) return false;
  std::vector<char> buf(1024);
  for (;;) {
    errno = 0;
    if (src_.args(pid, buf.data(), buf.size()) == 0) break;
    // A too small buffer doubles it, up to the bound: a process cannot make the daemon
    // allocate without limit by its argument size.
    if (errno != EFAULT || buf.size() * 2 > kMaxArgBytes) return false;
    buf.resize(buf.size() * 2);
  }
  // NUL-terminated strings; an empty string (the extra NUL) ends them.
  size_t pos = 0;
  while (pos < buf.size() && buf[pos] != '\0') {
    size_t end = pos;
    while (end < buf.size() && buf[end] != '\0') ++end;
    out.emplace_back(buf.data() + pos, end - pos);
    pos = end + 1;
  }
  return true;
}

bool ProcPoll::checkFilterMatch(const cu_proc_info_t& e, PidProgram* p, ProcData& d) {
  if ((p->filterFields & (1u << PF_RUSER)) && e.pi_uid != d.ruid) {
    d.ruser = getUserName(e.pi_uid);
    d.ruid = e.pi_uid;
  }
  if ((p->filterFields & (1u << PF_USER)) && e.pi_suid != d.suid) {
    d.user = getUserName(e.pi_suid);
    d.suid = e.pi_suid;
  }
  if ((p->filterFields & (1u << PF_ARGS)) && !d.argsFetched) {
    d.argsKnown = getProcArgs(d.pid, d.args);
    d.argsFetched = true;
  }
  vn_value_t vals[PF_COUNT]{};
  vals[PF_RUSER].ptr_char = const_cast<char*>(d.ruser.c_str());
  vals[PF_USER].ptr_char = const_cast<char*>(d.user.c_str());
  std::vector<uint8_t> arr;
  if (d.argsKnown) {
    arr.assign(sizeof(vn_array_t) + d.args.size() * sizeof(vn_value_t), 0);
    vn_array_t* a = reinterpret_cast<vn_array_t*>(arr.data());
    a->element_count = uint32_t(d.args.size());
    for (size_t i = 0; i < d.args.size(); ++i) a->elements[i].ptr_char = const_cast<char*>(d.args[i].c_str());
    vals[PF_ARGS].ptr_array = a;
  }
  vals[PF_EXEC].val_int32 = (e.pi_flags & 0x40) ? 0 : 1;
  int result = 0;
  return cu_exec_expr_1(p->filterExpr, 8, vals, PF_COUNT, &result) == 0 && result != 0;
}

int ProcPoll::checkNewProcs() {
  std::vector<cu_proc_info_t> table;
  if (!src_.procs || src_.procs(table) != 0) throw std::system_error(errno, std::generic_category(), "getprocs");
  int changes = 0;
  for (const cu_proc_info_t& e : table) {
    if (skipped(e)) continue;
    std::string comm(e.pi_comm, strnlen(e.pi_comm, sizeof e.pi_comm));
    auto it = procs_.find(e.pi_pid);
    ProcData* d = it == procs_.end() ? nullptr : &it->second;
    if (d && d->start != e.pi_start) {  // the pid belongs to a new process
      forgetProc(*d);
      changes += removeDeadProc(*d);
      d = nullptr;
    }
    if (d) {
      if (!d->comm.empty() && (comm.empty() || d->comm[0] != comm[0])) {
        for (PidProgram* p : chain(d->comm)) {
          if (d->matched <= 0) break;
          if (!commNames(p->programName, d->comm)) continue;
          if (p->removePid(e.pi_pid)) {
            ++changes;
            --d->counted;
          }
          --d->matched;
        }
      }
      if (d->comm != comm) {
        d->comm = comm;
        d->args.clear();
        d->argsFetched = d->argsKnown = false;
      }
    }
    int16_t matched = 0, counted = 0;
    for (PidProgram* p : chain(comm)) {
      if (nameMatches(p->programName, e)) {
        if (!d) {
          ProcData nd;
          nd.pid = e.pi_pid;
          nd.start = e.pi_start;
          nd.comm = comm;
          d = &procs_.emplace(e.pi_pid, std::move(nd)).first->second;
        }
        ++matched;
        if (!p->filterExpr || checkFilterMatch(e, p, *d)) {
          changes += p->addPid(e.pi_pid);
          ++counted;
          continue;
        }
      }
      changes += p->removePid(e.pi_pid);
    }
    if (matched > 0) {
      d->matched = matched;
      d->counted = counted;
      if (counted > 0) {
        if (watchProc(*d) != 0 && errno == ESRCH) changes += removeDeadProc(*d);
      } else {
        forgetProc(*d);
      }
    } else if (d) {
      forgetProc(*d);
      freeProcData(e.pi_pid);
    }
  }
  return changes;
}

int ProcPoll::checkDeadProcs() {
  int changes = 0;
  for (;;) {
    pid_t pid = watch_->reapaproc(watchHandle_);
    if (pid == 0 || pid == -1) break;
    auto it = procs_.find(pid);
    if (it == procs_.end()) continue;  // traced by the caller's trace; nothing to undo
    it->second.flags &= ~1u;
    changes += removeDeadProc(it->second);
  }
  return changes;
}

int ProcPoll::detectDeadProcs() {
  int changes = 0;
  if (LSXM_checkproc() > 0) changes = checkDeadProcs();
  if (changes > 0) sendChanges();
  return changes;
}

void ProcPoll::sendChanges() {
  for (auto& c : progHash_)
    for (PidProgram* p : c) p->flushPidChanges();
}

void ProcPoll::endProgram(PidProgram* p) {
  for (int64_t pid : p->currentPids()) {
    auto it = procs_.find(pid_t(pid));
    if (it == procs_.end()) continue;
    ProcData& d = it->second;
    if (d.counted-- == 1) forgetProc(d);
    if (--d.matched <= 0) procs_.erase(it);
  }
  p->clearLists();
  removeProgHash(p);
}

}  // namespace machrm
