// rm_toy: a test manager for the framework. Manager "ZRQ.ToyRM" serves class "ZRQ.RMToy"
// (version-2 names): attribute 0 Name (string), 1 Value (int32), 2 ResourceHandle. Its resources are the rows
// of the registry table "/ZRQ/RMToy/Resources"; rows another writer added or removed are
// taken in at the next enumerate (the table's change counter moved).
// Class action 1 fails inside the manager on purpose (an RMOperError naming
// "toy_failing_call"); class action 2 answers the number of resources; class action 6 the
// number of Load samplers running; class action 7 adds 10,000 rows; class action 8 ends the
// manager for good (exitNoRestart, code 3). Dynamic attributes (from the class definition when one is
// installed): 0 Load (Quantity, sampled by an RMMonitor while monitored), 1 OpState (State),
// 2 Ops (Counter, no value until the first step); resource action 5 steps them (Load += 4,
// OpState flips, Ops += 10); resource action 8 flips OpState 1,000 times; resource actions 9
// and 10 redirect their answer (to node 0x1234, to this node). Runs until SIGTERM. Options:
// -t N callback threads; -l SECONDS stays that long after its end (connection, lock and socket
// gone), as an ended manager its controller has not yet reaped still counts as running.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vn/rmf2v.h"
#include "vn/rmf_tables.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace {

const char kTable[] = "/ZRQ/RMToy/Resources";

RMBaseTable* toy_table(RMRccp* c);
RMDaemon* daemon_of_toy = nullptr;

vorn_rmf::core::RMMonitor& toy_monitor() {
  static vorn_rmf::core::RMMonitor m;
  return m;
}
std::atomic<int> samplers{0};

cu_expr_param_t handle_param(const vn_resource_handle_t* h) {
  cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
  p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
  return p;
}

class ToyRcp : public RMRcp {
 public:
  ToyRcp(const vn_resource_handle_t* h, RMRccp* c, std::string name, int32_t value)
      : RMRcp(h, c, 1), name_(std::move(name)), value_(value) {}
  ~ToyRcp() override {
    toy_monitor().removeAll(this);
    toy_monitor().waitIdle(this);
    value_ = -1;  // an answer of -1 shows a use after the end
  }

  void startMonitoring(int32_t id, int32_t interval) override {
    if (id != 0) return;
    if (!sampled_.exchange(true)) ++samplers;
    toy_monitor().add(this, interval > 0 ? uint32_t(interval) : 1, 0, 0);
  }
  void stopMonitoring(int32_t id) override {
    if (id != 0) return;
    toy_monitor().remove(this, 0);
    if (sampled_.exchange(false)) --samplers;
  }

  // Resources "race-before", "race-between", "race-answer" and "race-after": OpState changes on
  // another thread before the start's snapshot, between the snapshot and the answer, once the
  // answer is made but not yet written, and right after it.
  void startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) override {
    if (name_ == "race-before") flipElsewhere();
    RMRcp::startMonitoringResourceAttrs(rsp, m, n);
    if (name_ == "race-after") flipElsewhere();
  }
  // Value changes on another thread around an enable in the same places.
  void enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    if (name_ == "prace-before") bumpElsewhere();
    RMRcp::enablePersResourceAttrsNotification(rsp, ids, n);
    if (name_ == "prace-after") bumpElsewhere();
  }
  void monitorAnswered() {
    if (name_ == "race-answer") flipElsewhere();
    if (name_ == "prace-answer") bumpElsewhere();
    if (name_ == "slow-stop" || name_ == "slow-stop-in") {
      std::lock_guard<std::mutex> g(stopM_);
      if (stopped_) restarted_ = true;
      stopCv_.notify_all();
    }
  }
  // Resource "slow-stop": the thread of a stop goes on only once the next start was answered,
  // as a thread the scheduler left aside while the broker started the id again. "slow-stop-in"
  // is held the same way inside its callback, right after the callback's own answer went out.
  void stopAnswered() {
    if (name_ == "slow-stop") holdStop();
  }
  void stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override {
    RMRcp::stopMonitoringResourceAttrs(rsp, ids, n);
    if (name_ == "slow-stop-in") holdStop();
  }
  void holdStop() {
    std::unique_lock<std::mutex> g(stopM_);
    stopped_ = true;
    stopCv_.wait_for(g, std::chrono::seconds(10), [&] { return restarted_; });
  }

  // Into the start answer, or (no response: the sampler, a step) to the broker.
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override {
    report(ids, n, rsp);
    if (rsp && name_ == "race-between") flipElsewhere();
  }
  void report(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
    std::vector<rm_attribute_value> out;
    std::lock_guard<std::mutex> g(dynM_);
    for (uint32_t i = 0; i < n; ++i) {
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      if (ids[i] == 0) {
        v.rm_data_type = VN_FLOAT64;
        v.rm_value.val_float64 = load_;
      } else if (ids[i] == 1) {
        v.rm_data_type = VN_UINT32;
        v.rm_value.val_uint32 = state_;
      } else if (ids[i] == 2 && ops_) {
        v.rm_data_type = VN_UINT64;
        v.rm_value.val_uint64 = ops_;
      } else {
        continue;
      }
      out.push_back(v);
    }
    if (out.empty()) return;
    if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
    else notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
  }

  void reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override {
    for (uint32_t i = 0; i < n; ++i)
      if (ids[i] == 1) {
        rm_attribute_value v{};
        v.rm_attribute_id = 1;
        v.rm_data_type = VN_INT32;
        v.rm_value.val_int32 = value_;
        if (rsp) rsp->addValues(&v, 1);
        else notifyPersistentResourceAttrsModified(&v, 1);
      }
    if (rsp && name_ == "prace-between") bumpElsewhere();
  }

  // "remote..." resources live on node 0x1234, "self..." name this node (a refused redirect).
  uint64_t getTargetNodeId(int) override {
    if (name_.rfind("remote", 0) == 0) return 0x1234;
    if (name_.rfind("self", 0) == 0) return getRccp()->getVuva()->getNodeId() ? getRccp()->getVuva()->getNodeId() : 0;
    return 0;
  }

  // Action 3: answers the value after 2 s (a deletion meanwhile must wait for it).
  void invokeAction(RMActionResponse* rsp, uint32_t id, const vn_structured_data_t* in) override {
    if (id == 5) {
      {
        std::lock_guard<std::mutex> g(dynM_);
        load_ += 4;
        state_ ^= 1;
        ops_ += 10;
      }
      const int32_t ids[] = {0, 1, 2};
      reportDynAttributeValues(ids, 3, nullptr);
      vn_structured_data_t* out = RMMakeSdImm(1, VN_UINT32, int(state_));
      rsp->actionResponse(id, out);
      free(out);
      rsp->complete();
      return;
    }
    if (id == 8) return burst(rsp);
    if (id == 9 || id == 10) {
      // 9: the answer comes from node 0x1234; 10: "from this node", which cannot be
      rsp->redirect(id == 9 ? 0x1234 : getRccp()->getVuva()->getNodeId());
      return;
    }
    if (id != 3) return RMRcp::invokeAction(rsp, id, in);
    sleep(2);
    vn_structured_data_t* out = RMMakeSdImm(1, VN_INT32, value_);
    rsp->actionResponse(id, out);
    free(out);
    rsp->complete();
  }

  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      if (ids[i] == 0) {
        v.rm_data_type = VN_CHAR_PTR;
        v.rm_value.ptr_char = const_cast<char*>(name_.c_str());
      } else if (ids[i] == 1) {
        v.rm_data_type = VN_INT32;
        v.rm_value.val_int32 = value_;
      } else if (ids[i] == 2) {
        v.rm_data_type = VN_RSRC_HANDLE_PTR;
        v.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
      } else {
        cu_error_t* e = nullptr;
        RMPkgCommonError(RM_EBADATTRID, "getAttributeValues", &e, ids[i]);
        rsp->addError(ids[i], e);
        cu_rel_error_1(e);
        continue;
      }
      rsp->addValues(&v, 1);
    }
    rsp->complete();
  }

  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      if (v[i].rm_attribute_id == 1 && v[i].rm_data_type == VN_INT32 && v[i].rm_value.val_int32 == -16) {
        // "not carried out": right in a batch, corrected by the framework anywhere else
        cu_error_t* e = nullptr;
        RMPkgCommonError(RM_EBATCHNOTDONE, "setAttributeValues", &e);
        rsp->respond(1, e);
        cu_rel_error_1(e);
      } else if (v[i].rm_attribute_id == 1 && v[i].rm_data_type == VN_INT32) {
        const char* col[] = {"Value"};
        vn_data_type_t type[] = {VN_INT32};
        vn_value_t val{};
        val.val_int32 = v[i].rm_value.val_int32;
        toy_table(getRccp())->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, col, type, &val, 1);
        value_ = v[i].rm_value.val_int32;
        rsp->respond(1, nullptr);
        const int32_t id = 1;
        reportPersAttributeValues(&id, 1, nullptr);
      } else {
        cu_error_t* e = nullptr;
        RMPkgCommonError(RM_EREADONLY, "setAttributeValues", &e, "Name");
        rsp->respond(v[i].rm_attribute_id, e);
        cu_rel_error_1(e);
      }
    }
    rsp->complete();
  }

 private:
  // Action 8: OpState flips 1,000 times, each change reported on its own (0x2005 while the
  // broker monitors it).
  void burst(RMActionResponse* rsp) {
    constexpr int kFlips = 1000;
    for (int i = 0; i < kFlips; ++i) flipState();
    vn_structured_data_t* out = RMMakeSdImm(1, VN_UINT32, kFlips);
    rsp->actionResponse(8, out);
    free(out);
    rsp->complete();
  }

  void flipState() {
    rm_attribute_value v{};
    v.rm_attribute_id = 1;
    v.rm_data_type = VN_UINT32;
    {
      std::lock_guard<std::mutex> g(dynM_);
      state_ ^= 1;
      v.rm_value.val_uint32 = state_;
    }
    notifyDynamicResourceAttrsModified(&v, 1);
  }
  void flipElsewhere() {
    std::thread([this] { flipState(); }).join();
  }
  // Value goes one up, reported as a change.
  void bumpElsewhere() {
    std::thread([this] {
      ++value_;
      const int32_t id = 1;
      reportPersAttributeValues(&id, 1, nullptr);
    }).join();
  }

  std::string name_;
  int32_t value_;
  std::mutex stopM_;
  std::condition_variable stopCv_;
  bool stopped_ = false, restarted_ = false;
  std::mutex dynM_;
  double load_ = 2.0;
  uint32_t state_ = 0;
  uint64_t ops_ = 0;
  std::atomic<bool> sampled_{false};
};

class ToyRccp : public RMRccp {
 public:
  explicit ToyRccp(RMVuva* v) : RMRccp("ZRQ.RMToy", RM_OBJECT_BASIC, v), tree_("/var/vn/IW/registry/local_tree") {
    static const vn_value_t zero{};
    static const RMPersAttrDefs defs[] = {
        {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
        {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
        {"Value", VN_INT32, nullptr, &zero, 1, 0, {}},
    };
    tree_.mountTree();
    table_.reset(new RMCreateResourceTable(&tree_, kTable, defs, 3));
    setResourceTable(table_.get());  // match sets select its rows
    sync();
  }
  ~ToyRccp() override {
    deleteAllRcps();  // before the table its match sets read goes
    setResourceTable(nullptr);
    table_.reset();
    tree_.unmountTree();
  }
  RMBaseTable* table() { return table_.get(); }

  void enumerateResources(RMEnumResourcesResponse* rsp) override {
    sync();
    RMRccp::enumerateResources(rsp);
  }

  void defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*, const rm_attribute_value* v,
                      uint32_t n) override {
    std::string name;
    int32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (v[i].rm_attribute_id == 0 && v[i].rm_data_type == VN_CHAR_PTR && v[i].rm_value.ptr_char)
        name = v[i].rm_value.ptr_char;
      if (v[i].rm_attribute_id == 1 && v[i].rm_data_type == VN_INT32) value = v[i].rm_value.val_int32;
    }
    if (name.empty()) {
      cu_error_t* e = nullptr;
      RMPkgCommonError(RM_EREQUIRED, "defineResource", &e, "Name");
      rsp->respond(nullptr, e);
      cu_rel_error_1(e);
      return;
    }
    std::lock_guard<std::mutex> g(syncM_);  // the row and its object appear together
    vn_resource_handle_t h;
    makeResourceHandles(1, 0, 1, &h);
    const char* cols[] = {"ResourceHandle", "Name", "Value"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_INT32};
    vn_value_t vals[3]{};
    vals[0].ptr_rsrc_handle = &h;
    vals[1].ptr_char = const_cast<char*>(name.c_str());
    vals[2].val_int32 = value;
    table_->addRow(cols, vals, types, 3);
    new ToyRcp(&h, this, name, value);
    rsp->respond(&h, nullptr);
  }

  void undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*, const vn_resource_handle_t* h,
                         uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      RMRcp* r = findRcpByHandle(&h[i]);
      if (!r) {
        cu_error_t* e = nullptr;
        RMPkgCommonError(RM_ENORSRC, "undefineResources", &e);
        rsp->addResult(&h[i], e);
        cu_rel_error_1(e);
        continue;
      }
      std::lock_guard<std::mutex> g(syncM_);
      cu_expr_param_t p = handle_param(&h[i]);
      table_->deleteRows("ResourceHandle == $RH", &p, 1);
      r->deleteRcp();
      rsp->addResult(&h[i], nullptr);
      notifyResourcesUndefined(&h[i], 1);  // the framework tells the broker of bound ones only
    }
    rsp->complete();
  }

  void invokeClassAction(RMActionResponse* rsp, uint32_t id, const vn_structured_data_t* in) override {
    if (id == 1) throw RMOperError("ToyRccp::invokeClassAction", __LINE__, __FILE__, "toy_failing_call", 5);
    if (id == 4) sleep(11);  // holds a command thread past the starvation trace's limit
    if (id == 7) return fill(rsp);
    if (id == 8) daemon_of_toy->exitNoRestart(3);  // ends the process
    if (id == 9 || id == 10) return bulk(rsp, id);
    if (id != 2 && id != 4 && id != 6) return RMRccp::invokeClassAction(rsp, id, in);
    vn_structured_data_t* out = RMMakeSdImm(1, VN_UINT32, id == 6 ? samplers.load() : int(rcps().size()));
    rsp->actionResponse(id, out);
    free(out);
    rsp->complete();
  }

 private:
  // Class actions 9 and 10: answers longer together (9: 24 texts of 1 MiB) or alone (10: one of
  // 17 MiB between two short ones) than one manager message carries.
  void bulk(RMActionResponse* rsp, uint32_t id) {
    std::vector<std::string> texts;
    if (id == 9) {
      for (int i = 0; i < 24; ++i) texts.push_back("part" + std::to_string(i) + ":" + std::string(1u << 20, 'x'));
    } else {
      texts = {"before", std::string(17u << 20, 'y'), "after"};
    }
    for (const std::string& t : texts) {
      vn_structured_data_t* out = RMMakeSdImm(1, VN_CHAR_PTR, t.c_str());
      rsp->actionResponse(id, out);
      free(out);
    }
    rsp->complete();
  }

  // Class action 7: 10,000 rows "bulk0".. at once, as another writer would add them; their
  // objects come with the next enumerate.
  void fill(RMActionResponse* rsp) {
    constexpr uint32_t kRows = 10000;
    std::vector<vn_resource_handle_t> hs(kRows);
    makeResourceHandles(1, 0, kRows, hs.data());
    const char* cols[] = {"ResourceHandle", "Name", "Value"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_INT32};
    for (uint32_t i = 0; i < kRows; ++i) {
      std::string name = "bulk" + std::to_string(i);
      vn_value_t vals[3]{};
      vals[0].ptr_rsrc_handle = &hs[i];
      vals[1].ptr_char = const_cast<char*>(name.c_str());
      vals[2].val_int32 = int32_t(i);
      table_->addRow(cols, vals, types, 3);
    }
    vn_structured_data_t* out = RMMakeSdImm(1, VN_UINT32, int(kRows));
    rsp->actionResponse(7, out);
    free(out);
    rsp->complete();
  }

  // Resource objects for the table's rows, when the table changed since the last look.
  void sync() {
    std::lock_guard<std::mutex> g(syncM_);
    uint64_t cc = table_->getChangeCounter();
    if (cc == synced_) return;
    std::set<std::string> rows;
    uint32_t n = table_->getNumRows();
    for (uint32_t i = 0; i < n; ++i) {
      const char* cols[] = {"ResourceHandle", "Name", "Value"};
      vn_data_type_t types[3];
      vn_value_t vals[3]{};
      table_->getValues(i, cols, 3, types, vals);
      const vn_resource_handle_t* h = vals[0].ptr_rsrc_handle;
      if (h) {
        rows.insert(std::string(reinterpret_cast<const char*>(h), sizeof *h));
        if (!findRcpByHandle(h)) new ToyRcp(h, this, vals[1].ptr_char ? vals[1].ptr_char : "", vals[2].val_int32);
      }
      free(vals[0].ptr_rsrc_handle);
      free(vals[1].ptr_char);
    }
    for (RMRcp* r : rcps())
      if (!rows.count(std::string(reinterpret_cast<const char*>(r->getResourceHandle()), sizeof(vn_resource_handle_t))))
        r->deleteRcp();
    synced_ = cc;
  }

  RMTree tree_;
  std::unique_ptr<RMBaseTable> table_;
  std::mutex syncM_;
  uint64_t synced_ = ~0ull;
};

RMBaseTable* toy_table(RMRccp* c) { return static_cast<ToyRccp*>(c)->table(); }

// "ZRQ.RMToyFlaky": its control point cannot be made the first two times.
class FlakyRccp : public RMRccp {
 public:
  explicit FlakyRccp(RMVuva* v) : RMRccp("ZRQ.RMToyFlaky", RM_OBJECT_BASIC, v) {}
};

class ToyVuva : public RMVuva {
 public:
  ToyVuva() : RMVuva("ZRQ.ToyRM", 2, nullptr, 0, 1) {
    testMonitorAnswered = [](vorn_rmf::core::RMControlPoint* cp) {
      if (auto* r = dynamic_cast<ToyRcp*>(cp)) r->monitorAnswered();
    };
    testStopAnswered = [](vorn_rmf::core::RMControlPoint* cp) {
      if (auto* r = dynamic_cast<ToyRcp*>(cp)) r->stopAnswered();
    };
  }
  RMRccp* createRCCP(const char* name, cu_error_t** err) override {
    if (strcmp(name, "ZRQ.RMToy") == 0) return new ToyRccp(this);
    if (strcmp(name, "ZRQ.RMToyFlaky") == 0) {
      if (++flaky_ > 2) return new FlakyRccp(this);
      RMPkgCommonError(RM_EINTERNAL, "createRCCP", err, "toy_flaky_create", flaky_);
      return nullptr;
    }
    return RMVuva::createRCCP(name, err);
  }

 private:
  int flaky_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 1, linger = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-t") == 0) threads = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-l") == 0) linger = atoi(argv[i + 1]);
  }
  try {
    // First, before any thread: the daemon start (controller socket or foreground signals).
    RMDaemon d("ZRQ.ToyRM", 1 << 20, 4 << 20, "_RMF:Errors=1", "_RMF:Errors=1,_RMF:Info=4");
    daemon_of_toy = &d;
    ToyVuva v;
    pthread_t tid;
    for (int i = 0; i < threads; ++i) v.startCallbackThread(&tid);
    v.startIdleTimer();
    d.setStatusString("serving ZRQ.RMToy");
    printf("rm_toy ready\n");
    fflush(stdout);
    int rc = d.handleSXM(0);
    v.cleanup();
    if (linger > 0) sleep(static_cast<unsigned>(linger));
    return rc;
  } catch (const vorn_base::CException& e) {
    fprintf(stderr, "rm_toy: %s, error code = %d\n", e.what(), e.getErrorCode());
    return 1;
  }
}
