// A program linked like the commands (the client library, the same link options): with no
// argument it only starts and exits; with "session" it starts one session to the local broker
// and ends it, as a command's first session does.
#include <cstring>

#include "vn/vq.h"

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "session") != 0) return 0;
  vq_sess_hndl_t s = 0;
  if (vq_start_session_1(nullptr, 0, 0, &s) != 0) return 1;
  return vq_end_session_1(s) == 0 ? 0 : 2;
}
