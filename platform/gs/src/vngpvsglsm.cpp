// vngpvsglsm: the group-services companion subsystem. It holds nothing: it runs until it is
// told to stop (SIGTERM or SIGINT), and ends with 0.
#include <signal.h>
#include <unistd.h>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return 0;
}
