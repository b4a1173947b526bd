// CDaemon: the daemon-support library's start and the loop that serves the controller.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "vn/dae.h"
#include "vn/vorn_base.h"

namespace vorn_base {

namespace {
// The library's handlers are plain functions: they reach the one daemon object through this.
CDaemon* the_daemon = nullptr;
}  // namespace

void CDaemon::onStopNormal() {
  the_daemon->stopNormal();
  the_daemon->requestStop();
}
void CDaemon::onStopForced() {
  the_daemon->stopForce();
  the_daemon->requestStop();
}
void CDaemon::onTraceOn(int l) { the_daemon->traceOn(l); }
void CDaemon::onTraceOff() { the_daemon->traceOff(); }
void CDaemon::onRefresh() { the_daemon->refresh(); }
void CDaemon::onLongStatus() { the_daemon->getStatus(); }
int CDaemon::onOther(int code, int p1, int p2, char* text, int len) {
  return the_daemon->otherRequest(code, p1, p2, text, len);
}

CDaemon::CDaemon(const char* name, int option) : name_(name ? name : ""), option_(option) {
  if (the_daemon) throw CException("CDaemon: a second daemon object", EEXIST);
  static const dae_SXM_handlers_t handlers = {onStopNormal, onStopForced, nullptr,      onTraceOn,
                                              onTraceOff,   onRefresh,    onLongStatus, onOther};
  int fd = -1;
  dae_init_SXM_sock(&fd, &handlers, 1);
  dae_init_keep_files_open(DAE_M_SXM);
  dae_init_prevent_zombies(DAE_M_SXM, 1);
  int modes = DAE_M_SXM;
  dae_detail_t det{};
  int rc = dae_init(&modes, &det);
  // A start by anyone else is refused before the library changed anything: stay as we are.
  if (rc != DAE_OK && rc != DAE_E_PWRONG) throw CException("dae_init", rc);
  sxmFd_ = rc == DAE_OK ? fd : -1;
  if (rc == DAE_OK) umask(022);  // the library clears it; our sockets and files are not for all
  // SIGTERM (and SIGINT in the foreground) arrive on a descriptor: every thread started later
  // inherits the blocked mask, so no manager thread is interrupted by them.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  if (sxmFd_ < 0) sigaddset(&s, SIGINT);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  sigFd_ = signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    if (sigFd_ >= 0) close(sigFd_);
    throw CException("signalfd", e);
  }
  the_daemon = this;
}

CDaemon::~CDaemon() {
  if (the_daemon == this) the_daemon = nullptr;
  if (sigFd_ >= 0) close(sigFd_);
  for (int f : wake_)
    if (f >= 0) close(f);
}

void CDaemon::requestStop() {
  stop_.store(true);
  char b = 1;
  if (write(wake_[1], &b, 1) < 0) {
  }
}

int CDaemon::handleSXM(int) {
  mainInitThread();
  while (!stop_.load()) {
    pollfd p[3] = {{sigFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {sxmFd_, POLLIN, 0}};
    int n = poll(p, sxmFd_ >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        stopCancel(static_cast<int>(si.ssi_signo));
        requestStop();
      }
    }
    if (sxmFd_ >= 0 && (p[2].revents & POLLIN)) dae_SXM_req();
  }
  return getExitCode();
}

void CDaemon::setExitCode(int c) {
  exitCode_.store(c);
  codeSet_.store(true);
}

void CDaemon::stopNormal() {
  if (!codeSet_.load()) setExitCode(0);
}
void CDaemon::stopForce() { setExitCode(0); }
void CDaemon::stopCancel(int) {}
void CDaemon::traceOn(int) {}
void CDaemon::traceOff() {}
void CDaemon::refresh() {}
void CDaemon::getStatus() { dae_status_short(); }
int CDaemon::otherRequest(int code, int, int, const char* text, int len) {
  if (code == 1) {
    traceDetail(text && len > 0 ? std::string(text, static_cast<size_t>(len)).c_str() : "");
    return 0;
  }
  if (code == 2) {
    debugControl(0);
    return 0;
  }
  return -9087;
}
void CDaemon::traceDetail(const char*) {}
void CDaemon::debugControl(int) {}
void CDaemon::mainInitThread() {}

}  // namespace vorn_base
