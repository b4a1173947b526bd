// Holds one client session in a process of its own: a process chooses its security
// configuration file once, at its first use of the library, so a test that needs a
// configuration of its own starts a fresh process for the client's side.
//   vn_session_client [OPTIONS [HOST:PORT]]   (OPTIONS: the session options, 0x.. or decimal)
// Prints "start <rc>", keeps the session until its input ends, then prints "end <rc>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vn/vq.h"

int main(int argc, char** argv) {
  vq_sess_hndl_t s = 0;
  uint32_t options = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 0;
  int rc;
  if (argc > 2) {
    std::string c = argv[2];
    size_t colon = c.rfind(':');
    std::string host = c.substr(0, colon);
    vn_contact_t ct{VN_CONTACT_HOST, host.data(),
                    colon == std::string::npos ? 0u : static_cast<uint32_t>(std::atoi(c.c_str() + colon + 1))};
    rc = vq_start_session_4(&ct, 1, options, &s);
  } else {
    rc = vq_start_session_1(nullptr, 0, options, &s);
  }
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
