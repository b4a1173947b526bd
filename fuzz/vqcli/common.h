// Shared set-up of the command-line library fuzz targets: a fresh library state per input,
// messages out of the way, and a sink that formats whatever a parser produced.
#ifndef VQCLI_FUZZ_COMMON_H
#define VQCLI_FUZZ_COMMON_H

#include <stdio.h>

#include <string>

#include "vqcli.h"

namespace vqcli_fuzz {

inline FILE *sink() {
  static FILE *f = [] {
    // Error messages and records go nowhere: only crashes and sanitizer reports matter.
    if (!freopen("/dev/null", "w", stderr)) return static_cast<FILE *>(nullptr);
    return fopen("/dev/null", "w");
  }();
  return f;
}

inline void fresh(int phase) {
  vqcli_reset_state();
  vqcli_set_progname("fuzz");
  vqcli_set_phase(phase);
}

}  // namespace vqcli_fuzz

#endif
