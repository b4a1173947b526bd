// The identity-mapping trace component "_SEI".
#include <pthread.h>

#include "idm_trace.h"
#include "vn/sec_mal.h"
#include "vn/tr.h"

unsigned char idm__trace_detail_levels[IDM_TR_CATS];

namespace {
const tr_category_description_t kCategories[IDM_TR_CATS] = {
    {IDM_TR_ERROR, "Error", 0, 0},       {IDM_TR_API, "API", 0, 0}, {IDM_TR_MAPPING, "Mapping", 0, 0},
    {IDM_TR_MILESTONE, "Milestone", 0, 0}, {IDM_TR_DIAG, "Diag", 0, 0},
};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Registration leaves the thread's error as it was, so asking for a level on a failure path does
// not disturb the failure being reported.
void register_once() {
  sec__trace_register_keep_error(IDM_TR_COMP, idm__trace_detail_levels, kCategories, IDM_TR_CATS);
}
}  // namespace

// pthread_once lets concurrent first callers wait until the registration is done, so the levels
// are read only after it.
unsigned idm__trace_level(int cat) {
  pthread_once(&g_once, register_once);
  return tr_level(idm__trace_detail_levels, static_cast<unsigned>(cat));
}
