// A tie-breaker module for the loader's tests; TBMOD_<variant> picks what it does.
#include "vn/tb.h"

namespace {
int mod_reserve(void*) { return 7; }  // no back end of the daemon answers so
tb_func_table table = {sizeof(tb_func_table), nullptr, nullptr, nullptr, mod_reserve, nullptr, nullptr, nullptr, nullptr};
}  // namespace

#if defined(TBMOD_byname)
#define TBMOD_ENTRY tblm_byname
#define TBMOD_NAME "BYNAME"
#elif defined(TBMOD_dotdir)
#define TBMOD_ENTRY tblm_a
#define TBMOD_NAME "DOTDIR"
#else
#define TBMOD_ENTRY tbInitModule
#if defined(TBMOD_one)
#define TBMOD_NAME "ONE"
#elif defined(TBMOD_short)
#define TBMOD_NAME "SHORT"
#else
#define TBMOD_NAME "INIT"
#endif
#endif

extern "C" __attribute__((visibility("default"))) int TBMOD_ENTRY(const char** name, const tb_func_table** t,
                                                                   tb_set_error_func setError, const char* path) {
  *name = TBMOD_NAME;
  *t = &table;
#if defined(TBMOD_one)
  setError(path, "no device for this module");
  return 1;
#else
  (void)setError;
  (void)path;
#if defined(TBMOD_short)
  table.recordLen = 36;  // a table laid out for 32-bit pointers
#endif
  return 0;
#endif
}
