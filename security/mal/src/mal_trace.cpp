// The layer's trace component "_SEA": registered once, on first use, with the thread's error
// left as it was.
#include <pthread.h>

#include <cstring>

#include "vn/cu_error.h"
#include "vn/sec_mal.h"
#include "vn/tr.h"

namespace {

constexpr const char *kComp = "_SEA";
// These values index the level bytes as well as numbering the categories; kCats is the count and
// has to stay last.
enum { kErrors, kInfo, kApi, kBuffer, kSvcTkn, kCtxTkn, kCats };
unsigned char sec__trace_detail_levels[kCats];
const tr_category_description_t kCategories[kCats] = {
    {kErrors, "Errors", 0, 0}, {kInfo, "Info", 0, 0},     {kApi, "API", 0, 0},
    {kBuffer, "Buffer", 0, 0}, {kSvcTkn, "SVCTKN", 0, 0}, {kCtxTkn, "CTXTKN", 0, 0},
};
pthread_once_t sec__trace_register_once = PTHREAD_ONCE_INIT;

void register_once() { sec__trace_register_keep_error(kComp, sec__trace_detail_levels, kCategories, kCats); }

// Registers on first use, so a level is not read before the component has been announced.
unsigned level(int cat) {
  sec__trace_register_vnsec();
  return tr_level(sec__trace_detail_levels, static_cast<unsigned>(cat));
}

}  // namespace

extern "C" {

// Registration may change the thread's current error, so that error is taken out first and put
// back afterwards.
void sec__trace_register_keep_error(const char *id, unsigned char *levels,
                                    const tr_category_description_t *cats, int ncats) {
  cu_error_t *saved = nullptr;
  cu_get_error_1(&saved);
  tr_register_component_1(id, levels, cats, ncats);
  // An error with an id goes back to the thread and is not released here. One without an id means
  // there was none, so null is set and the empty object is released.
  cu_pset_error_1(saved && saved->cu_error_id ? saved : nullptr);
  if (saved && !saved->cu_error_id) cu_rel_error_1(saved);
}

void sec__trace_register_vnsec(void) { pthread_once(&sec__trace_register_once, register_once); }

void sec__trace_unregister_vnsec(void) { tr_unregister_component_1(kComp); }

// Level 1 records just the routine name, and 8 or more adds the result and, when given, the
// status. Levels 2 to 7 record nothing.
void sec__trace_routine_end(const char *routine, int rc, const sec_mal_status_desc *st) {
  unsigned l = level(kApi);
  if (l == 1) tr_record_strings_1(kComp, 1, 1, routine);
  else if (l >= 8 && st)
    tr_record_printf_1(kComp, "%s rc %d major %u minor %u mech 0x%08x %.64s", routine, rc, st->maj_stat,
                       st->min_stat, st->mech_code, st->desc);
  else if (l >= 8) tr_record_printf_1(kComp, "%s rc %d", routine, rc);
}

void sec__trace_buffer(const sec_buffer_desc *buf) {
  // The lower levels read the first byte, so an empty buffer has to leave here.
  if (!buf || buf->length <= 0 || !buf->value) return;
  unsigned l = level(kBuffer);
  // From level 8 the length and the whole content are recorded; levels 1 to 7 give only the first
  // byte.
  if (l >= 8) tr_record_data_1(kComp, 6, 2, &buf->length, 4u, buf->value, static_cast<unsigned>(buf->length));
  else if (l >= 1) tr_record_values_32_1(kComp, 5, 1, static_cast<unsigned>(static_cast<const uint8_t *>(buf->value)[0]));
}

// A successful load passes 238, 232 and 239 in turn; a missing mpm_init gives 238, then 233.
// Points 234 and 235 read e->path, so e must not be null there.
void sec__trace_mpm_load(int point, const sec_mpm_entry_desc *e, int err, const char *msg) {
  bool error = point == 233 || point == 234 || point == 235;
  if (level(error ? kErrors : kInfo) == 0) return;
  unsigned long tid = static_cast<unsigned long>(pthread_self());
  const char *name = e && e->name ? e->name : "";
  if (point == 235)
    tr_record_printf_1(kComp, "235 %s thread %lu path %s errno %d %s", name, tid, e->path, err, msg ? msg : "");
  else if (point == 234)
    tr_record_printf_1(kComp, "234 %s thread %lu path %s", name, tid, e->path);
  else if (point == 232 || point == 233)
    tr_record_printf_1(kComp, "%d mpm_init %s thread %lu", point, name, tid);
  else
    tr_record_printf_1(kComp, "%d %s thread %lu", point, name, tid);
}

}  // extern "C"
