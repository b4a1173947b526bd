// Output of the command code under fuzzing goes nowhere (stderr too, by the library's sink).
#ifndef VQCLI_CMDS_FUZZ_OUT_H
#define VQCLI_CMDS_FUZZ_OUT_H

#include <stdio.h>

#include "common.h"

namespace vqcli_fuzz {
inline bool quiet() {
  static bool ok = sink() && freopen("/dev/null", "w", stdout);
  return ok;
}
}  // namespace vqcli_fuzz

#endif
