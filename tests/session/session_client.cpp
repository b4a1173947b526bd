// Holds one client session in a process of its own: a process chooses its security
// configuration file once, at its first use of the library, so a test that needs a
// configuration of its own starts a fresh process for the client's side.
// Prints "start <rc>", keeps the session until its input ends, then prints "end <rc>".
#include <unistd.h>

#include <cstdio>

#include "vn/vq.h"

int main() {
  vq_sess_hndl_t s = 0;
  int rc = vq_start_session_1(nullptr, 0, 0, &s);
  std::printf("start %d\n", rc);
  std::fflush(stdout);
  if (rc != 0) return 1;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  rc = vq_end_session_1(s);
  std::printf("end %d\n", rc);
  return rc == 0 ? 0 : 1;
}
