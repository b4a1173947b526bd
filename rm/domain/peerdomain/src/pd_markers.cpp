#include "vn/pd_files.h"

namespace domainrm::pdfiles {

void enableAutoStart() {}
void enableOnlineAutoStart() {}
void disableAutoStart() {}
void disableOnlineAutoStart() {}

}  // namespace domainrm::pdfiles
