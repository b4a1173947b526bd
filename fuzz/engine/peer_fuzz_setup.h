// Once per process for the targets that drive the peer double: a private run root (nothing may
// reach the real paths; gone at exit) and a scheduler clock that stands still.
#ifndef VN_FUZZ_ENGINE_PEER_FUZZ_SETUP_H
#define VN_FUZZ_ENGINE_PEER_FUZZ_SETUP_H

#include "../common/files.h"
#include "kvqd_sched.h"

inline void peer_fuzz_setup() {
  static const bool once = [] {
    fuzzfiles::make_private_root("vn-engine-fuzz");
    sched_timer = {[](long, long) { return 0; }, [](long *s, long *us) {
                     *s = *us = 0;
                     return 0;
                   }};
    return true;
  }();
  (void)once;
}

#endif
