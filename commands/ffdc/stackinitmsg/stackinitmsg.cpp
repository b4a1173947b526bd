// stackinitmsg: prints one of the texts of "stackenv" by number (1 usage, 2 help, 3 the
// message that stackenv must be read into the current shell).
#include <cstdio>
#include <cstdlib>

#include "../stackinit/stackinit_msgs.h"
#include "vn/fc_util.h"

int main(int argc, char **argv) {
  if (argc != 2) return 1;
  for (const char *p = argv[1]; *p; ++p)
    if (*p < '0' || *p > '9') return 2;
  int n = atoi(argv[1]);
  const int entry = n == 1 ? 1 : n == 2 ? 2 : n == 3 ? 9 : 0;
  if (!entry) return 3;
  fc_cat_t cat;
  fc_cat_open(&cat, 2, fc_mesgtbl_stackinit_cmd, kStackinitMsgCount);
  fc_cat_print(stdout, &cat, entry);
  fc_cat_close(&cat);
  return 0;
}
