// The managers' shared process frame.
#include "vn/rm_frame.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "vn/rmf_errors.h"

using vorn_rmf::core::RMRccp;

namespace vn_rmframe {

namespace {

// Runs a resource manager's process from one DaemonSettings: runDaemon registers the trace
// component, makes the daemon and then the control point, starts the callback threads and stays in
// handleSXM until that returns. The control point answers createRCCP by looking the class up in
// the settings' table and calling its init function. The frame objects trace through the pointer
// that s.trace addresses, so runDaemon fills it before making either. A std::exception on the way,
// or a severe asynchronous error, is written to stderr and ends the process with status 1.
vorn_base::CTraceComponent* trc(const DaemonSettings& s) { return s.trace ? *s.trace : nullptr; }

void point(const DaemonSettings& s, int cat, uint32_t id) {
  if (auto* t = trc(s)) t->recordId(cat, 1, id);
}

// The start-up failure lines; the first has no line end of its own.
void reportFailure(const DaemonSettings& s, const std::exception& e) {
  fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", s.rmName, e.what());
  if (s.frameworkVersion >= 3) {
    // From version 3 the exception is mapped to a record that is released here; below 3 the record
    // stays with the exception and only the message text is released.
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    char* msg = nullptr;
    if (err && cu_get_errmsg_1(err, &msg) == 0) {
      fprintf(stderr, " Message=%s\n", msg);
      cu_rel_errmsg_1(msg);
    }
    if (err) cu_rel_error_1(err);
    return;
  }
  if (auto* ce = dynamic_cast<const vorn_base::CException*>(&e)) fprintf(stderr, "error code = %d\n", ce->getErrorCode());
  if (auto* ee = dynamic_cast<const vorn_base::CErrorException*>(&e); ee && ee->getError()) {
    char* msg = nullptr;
    if (cu_get_errmsg_1(ee->getError(), &msg) == 0) {
      fprintf(stderr, "  Message=%s\n", msg);
      cu_rel_errmsg_1(msg);
    }
  }
}

[[noreturn]] void endNow() {
  // _exit runs no atexit handlers and flushes no stdio buffers, so text still buffered would be
  // lost without these two calls.
  fflush(stderr);
  fflush(stdout);
  _exit(1);
}

}  // namespace

cu_error_t* frameError(const DaemonSettings& s, uint32_t errorId, const MessageEntry& m, const char* arg) {
  cu_error_t* e = nullptr;
  if (arg)
    cu_pkg_error_1(&e, int32_t(errorId), nullptr, s.catalog, 1, m.entry, m.text, arg);
  else
    cu_pkg_error_1(&e, int32_t(errorId), nullptr, s.catalog, 1, m.entry, m.text);
  return e;
}

// The comma expression records point 2 before the base constructor runs, which no statement in the
// body could do; point 3 follows once the base is built.
FrameDaemon::FrameDaemon(const DaemonSettings& s, int option)
    : RMDaemon((point(s, TR_INFO, 2), s.rmName), s.traceFileSize, s.maxDiskSpace, s.defaultTraceSpec,
               s.defaultLongTraceSpec, option) {
  point(s, TR_INFO, 3);
}

FrameVuva::FrameVuva(const DaemonSettings& s, int ifVersion)
    : RMVuva((point(s, TR_INFO, 4), s.rmName), ifVersion, nullptr, 0, s.frameworkVersion >= 3 ? 0 : 1), s_(s) {
  if (s.ownsTree) tree_ = std::make_unique<vorn_rmf::RMTree>("/var/vn/IW/registry/local_tree");
  point(s, TR_INFO, 5);
}

FrameVuva::~FrameVuva() {
  point(s_, TR_INFO, 6);
  // From version 3 no cleanup() call is made here; tree_ then goes with the members, after this
  // body and before the base destructor.
  if (s_.frameworkVersion < 3) cleanup();
  point(s_, TR_INFO, 7);
}

void FrameVuva::cleanup() {
  RMVuva::cleanup();
  tree_.reset();
}

// Without a tree of its own, or after cleanup() has dropped it, the base class's answer is given.
vorn_rmf::RMTree* FrameVuva::getTree() { return tree_ ? tree_.get() : RMVuva::getTree(); }

RMRccp* FrameVuva::createRCCP(const char* className, cu_error_t** err) {
  point(s_, TR_INFO, 8);
  const char* name = className ? className : "";
  RMRccp* made = nullptr;
  const ClassEntry* found = nullptr;
  // The first exact match ends the search, so a later entry of the same name is not reached; a
  // null className is looked up as "".
  for (int i = 0; i < s_.numberOfClasses && !found; ++i)
    if (strcmp(s_.resourceClasses[i].name, name) == 0) found = &s_.resourceClasses[i];
  if (!found) {
    if (err) *err = frameError(s_, 0x10007, s_.notRecognized, name);
  } else {
    try {
      // A version 3 entry without init3 falls back to init2; one with neither throws into the
      // handler below and is reported as 0x18001.
      if (s_.frameworkVersion >= 3 && found->init3)
        made = found->init3(this);
      else if (found->init2)
        made = found->init2(name, vorn_rmf::RM_OBJECT_BASIC, this);
      else
        throw std::logic_error("no init function");
    } catch (...) {
      made = nullptr;
      if (err) *err = frameError(s_, 0x18001, s_.cannotInit, name);
    }
  }
  point(s_, TR_INFO, 9);
  return made;
}

void FrameVuva::asyncError(int level, uint32_t errorId, const cu_error_t* err) {
  if (auto* t = trc(s_)) {
    if (err)
      t->recordError(TR_ERRORS, "asyncError", __LINE__, __FILE__, err);
    else
      t->recordString(TR_ERRORS, 1, 10, "asynchronous error level %d id 0x%x", level, errorId);
  }
  if (level == vorn_rmf::RM_ASYNC_ERROR_SEVERE) {
    fprintf(stderr, "Resource manager %s ends after a severe asynchronous error 0x%x\n", s_.rmName, errorId);
    endNow();
  }
}

int runDaemon(const DaemonSettings& s, const DaemonHooks& hooks) {
  int rc = 0;
  try {
    vorn_base::CTraceComponent* t =
        vorn_base::CTraceManager::newComponent(s.traceComponent, s.traceCategories, s.numberOfCategories);
    // Stored before the null check and before any object is made, because the constructors' trace
    // points read it.
    if (s.trace) *s.trace = t;
    if (!t) throw vorn_rmf::RMNoTrace();
    vorn_rmf::core::RMDaemon* daemon = hooks.makeDaemon ? hooks.makeDaemon(s) : new FrameDaemon(s, 0);
    FrameVuva* cp = hooks.makeVuva ? hooks.makeVuva(s) : new FrameVuva(s, 1);
    if (hooks.prepare) hooks.prepare(cp);
    // Each thread its own identifier; they are not used afterwards.
    std::vector<pthread_t> tids(size_t(s.callbackThreads > 0 ? s.callbackThreads : 0));
    // A negative thread count became 0 above; converted straight to size_t it would ask for an
    // enormous vector.
    for (pthread_t& tid : tids) cp->startCallbackThread(&tid);
    t->recordString(TR_INFO, 1, 0, "%s started", s.rmName);
    if (!hooks.idleAtStart || hooks.idleAtStart(cp)) cp->startIdleTimer();
    rc = daemon->handleSXM(0);
    delete cp;
    delete daemon;
    t->recordString(TR_INFO, 1, 1, "%s ends with %d", s.rmName, rc);
  } catch (const std::exception& e) {
    reportFailure(s, e);
    endNow();
  }
  return rc;
}

}  // namespace vn_rmframe
