// For programs that try regconvert's reader and writer on chosen bytes: the step error becomes
// an exception, so that the program goes on after damaged data. Include in one file only.
#ifndef VN_REGCONVERT_THROWS_H
#define VN_REGCONVERT_THROWS_H

#include "regconvert_old.h"

struct StepError {
  int step, err;
};

namespace regconvert {
[[noreturn]] void step_error(int step, int e) { throw StepError{step, e}; }
}  // namespace regconvert

#endif
