// Threads with an exception boundary: nothing thrown by run() leaves the thread, except the
// forced unwind of a cancellation, which must reach the thread library.
#include <csignal>
#include <cxxabi.h>

#include "vn/forced_unwind.h"
#include "vn/tr.h"
#include "vn/vorn_base.h"

namespace vorn_base {

CRunnable::CRunnable(size_t stackSize, int detached, int cancelType, int reserved)
    : stack_(stackSize), detached_(detached), cancelType_(cancelType), reserved_(reserved) {}

// The derived part is already destroyed here, so a subclass whose run() uses its own members calls
// stopThread() in its own destructor; this second call then finds joinable_ false and returns.
CRunnable::~CRunnable() { stopThread(); }

void CRunnable::stopThread() {
  std::lock_guard<std::mutex> g(m_);
  if (!joinable_) return;
  // With another cancel type the join below waits until run() returns by itself.
  if (running_.load() && cancelType_ == 1) pthread_cancel(tid_);
  pthread_join(tid_, nullptr);
  joinable_ = false;
}

void CRunnable::handleException(std::exception& e) {
  tr_record_printf_1("_RMF", "thread ended by an exception: %s", e.what());
}

void CRunnable::handleSyncSignals() {
  // Asynchronous signals are the main thread's (the controller loop); faults stay with the
  // thread that caused them.
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE})
    sigaddset(&s, sig);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

VN_CATCHES_FORCED_UNWIND void* CRunnable::trampoline(void* p) {
  CRunnable* self = static_cast<CRunnable*>(p);
  int old;
  pthread_setcancelstate(self->cancelType_ == 1 ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE,
                         &old);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
  // Declared outside the try, so running_ turns false only after handleException() has finished,
  // and on a forced unwind as well as on a normal return.
  struct Done {
    CRunnable* s;
    ~Done() { s->running_.store(false); }
  } done{self};
  try {
    self->handleSyncSignals();
    self->result_ = self->run(self->arg_);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (std::exception& e) {
    try {
      self->handleException(e);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  } catch (...) {
    CException e("unknown exception", 0);
    try {
      self->handleException(e);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  return nullptr;
}

void CRunnable::start(void* arg) {
  // Waits out an earlier run; it comes before the lock because join() takes m_ itself and
  // std::mutex is not recursive.
  syncStop();
  std::lock_guard<std::mutex> g(m_);
  pthread_attr_t a;
  pthread_attr_init(&a);
  // 0 keeps the library's default size; a request of 4096 is raised to 16384.
  if (stack_) pthread_attr_setstacksize(&a, stack_ < 16384 ? 16384 : stack_);
  if (detached_) pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  arg_ = arg;
  result_ = 0;
  // Set before the create: a short run() may end before pthread_create returns, and a later store
  // would mark a finished thread as running.
  running_.store(true);
  int rc = pthread_create(&tid_, &a, &CRunnable::trampoline, this);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    running_.store(false);
    throw CException("pthread_create", rc);
  }
  joinable_ = !detached_;
}

int CRunnable::join() {
  std::lock_guard<std::mutex> g(m_);
  // A repeated join returns the stored result at once; after an exception in run() that is the 0
  // set by start().
  if (!joinable_) return result_;
  pthread_join(tid_, nullptr);
  joinable_ = false;
  return result_;
}

void CRunnable::syncStop() { join(); }

void CRunnable::cancel() {
  std::lock_guard<std::mutex> g(m_);
  if (joinable_ && running_.load()) pthread_cancel(tid_);
}

}  // namespace vorn_base
