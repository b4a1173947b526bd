// The process frame the managers ZRQ.LedgerRMd, ZRQ.GaugeRMd and ZRQ.PrivRMd share: main's
// steps, the control point's class table, its asynchronous-error rule and its registry tree.
// A daemon describes itself in one DaemonSettings table and calls runDaemon from main:
//
//     vorn_base::CTraceComponent* pTrace = nullptr;
//     const vn_rmframe::ClassEntry resourceClasses[] = {{"ZRQ.Sensor", initSensor, nullptr}};
//     const vn_rmframe::DaemonSettings kSettings = {"ZRQ.GaugeRM", 2, "_GRD", cats, 2, 0x40000,
//         0x500000, "*:Errors=255,_RMF:Info=2,_GRD:Info=1", "*:*=255", resourceClasses, 1, 1,
//         "ZRQ.GaugeRM.cat", {7, "2633-006 ..."}, {8, "2633-007 ..."}, true, &pTrace};
//     int main() { return vn_rmframe::runDaemon(kSettings, hooks); }
//
// Trace points of the frame (the daemon's component; Info unless noted): 0 before the loop,
// 1 at the end with the exit code, 2/3 daemon constructor, 4/5 control point constructor,
// 6/7 control point destructor, 8/9 createRCCP, 10 asyncError (Errors).
#ifndef VN_RM_FRAME_H
#define VN_RM_FRAME_H

#include <cstdint>
#include <memory>

#include "vn/rmf2v.h"
#include "vn/rmf3v.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"

namespace vn_rmframe {

enum { TR_ERRORS = 0, TR_INFO = 1 };

// A version-2 class init function gets (class name, RM_OBJECT_BASIC, the control point); a
// version-3 one the control point only. An entry sets the one of its daemon's version.
using InitFn2 = vorn_rmf2v::RMRccp* (*)(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* cp);
using InitFn3 = vorn_rmf3v::RMRccp* (*)(vorn_rmf3v::RMVuva* cp);
struct ClassEntry {
  const char* name;  // compared exactly
  InitFn2 init2;
  InitFn3 init3;
};

// A message of the daemon's catalogue (set 1): its entry and built-in default text.
struct MessageEntry {
  int entry;
  const char* text;
};

// Everything that differs between the daemons. Strings are passed to the framework as given.
struct DaemonSettings {
  const char* rmName;              // "ZRQ.LedgerRM"
  int frameworkVersion;            // 2 or 3
  const char* traceComponent;      // "_LRD"
  const tr_category_description_t* traceCategories;
  int numberOfCategories;
  uint32_t traceFileSize;
  uint32_t maxDiskSpace;
  const char* defaultTraceSpec;
  const char* defaultLongTraceSpec;
  const ClassEntry* resourceClasses;
  int numberOfClasses;
  int callbackThreads;             // 4, 1, 2
  const char* catalog;             // "ZRQ.LedgerRM.cat"
  MessageEntry notRecognized;      // answered with error id 0x10007
  MessageEntry cannotInit;         // answered with error id 0x18001
  bool ownsTree;                   // the control point owns the local registry tree
  vorn_base::CTraceComponent** trace;  // the daemon's pTrace, written by runDaemon's first step
};

// The daemon object: holds nothing of its own. The option word goes to the base unchanged.
class FrameDaemon : public vorn_rmf::core::RMDaemon {
 public:
  explicit FrameDaemon(const DaemonSettings& s, int option = 0);
};

// The control point: classes made by name from the settings' class table, the asynchronous
// error rule, the owned tree. The base gets (name, ifVersion, no class list, 0, 1) in version
// 2 and (name, ifVersion, no class list, 0, 0) in version 3.
class FrameVuva : public vorn_rmf::core::RMVuva {
 public:
  FrameVuva(const DaemonSettings& s, int ifVersion);
  // Version 2: cleanup() first (framework, then the tree); version 3: the base's own.
  ~FrameVuva() override;

  // Never throws: an unknown name or a failing init function is answered through *err.
  vorn_rmf::core::RMRccp* createRCCP(const char* className, cu_error_t** err) override;
  // Traced; a severe level (1) ends the process at once with status 1.
  void asyncError(int level, uint32_t errorId, const cu_error_t* err) override;
  // The owned tree when there is one, else the framework's.
  vorn_rmf::RMTree* getTree() override;
  // The framework's clean-up, then the owned tree is deleted.
  void cleanup();

  const DaemonSettings& settings() const { return s_; }

 private:
  const DaemonSettings& s_;
  std::unique_ptr<vorn_rmf::RMTree> tree_;
};

// What a daemon adds to the frame; each may be null (then FrameDaemon, FrameVuva, nothing).
struct DaemonHooks {
  vorn_rmf::core::RMDaemon* (*makeDaemon)(const DaemonSettings& s) = nullptr;
  FrameVuva* (*makeVuva)(const DaemonSettings& s) = nullptr;
  // Runs after the control point is made, before the callback threads start (class control
  // points made up front, files prepared). Throwing ends the start.
  void (*prepare)(FrameVuva* cp) = nullptr;
  // Whether the idle timer starts with the daemon (none: it does); a daemon that prepare left
  // with work to keep (active associations) answers false.
  bool (*idleAtStart)(FrameVuva* cp) = nullptr;
};

// main's steps: trace component, daemon, control point, prepare, callback threads, idle
// timer, the subsystem-control loop; returns the loop's exit code after the clean-up. Any
// exception before or in the loop is written to standard error and ends the process at once
// with status 1 (no clean-up).
int runDaemon(const DaemonSettings& s, const DaemonHooks& hooks = {});

// The daemon's error record for a catalogue message of set 1 (error id, entry, default
// text, one text argument or none); released by the caller.
cu_error_t* frameError(const DaemonSettings& s, uint32_t errorId, const MessageEntry& m, const char* arg);

}  // namespace vn_rmframe

#endif
