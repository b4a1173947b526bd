// The component object of the C++ face: registration and the out-of-line record writers.
#include "vn/tr_component.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tr_internal.h"
#include "vn/tr_format.h"

using namespace vn::tr;
using namespace vn::tr::detail;

namespace vorn_base {

namespace {
// Guards g_made for the whole lookup, registration and insertion in newComponent, so two threads
// asking for the same id cannot each create an object.
std::mutex g_mu;
CTraceComponent* g_made[TR_MAX_COMPONENTS] = {};
}  // namespace

CTraceComponent* CTraceManager::newComponent(const char* id,
                                             const tr_category_description_t* cats, int n) {
  // The bound of 5 stops the scan early: "ABC" gives 3 and "ABCDE" gives 5, and both are refused.
  if (!id || strnlen(id, 5) != 4) {
    tr_register_component_1(id, nullptr, cats, n);  // sets the error record
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_mu);
  CTraceComponent* c = nullptr;
  // A repeated id gets the object made earlier, so callers share one component.
  for (auto* m : g_made)
    if (m && std::memcmp(m->id_, id, 4) == 0) c = m;
  bool fresh = !c;
  if (fresh) c = new CTraceComponent();
  std::memcpy(c->id_, id, 4);
  // Registration is handed the object's own levels_ array, so the object has to exist first.
  if (tr_register_component_1(id, c->levels_, cats, n) != TR_OK) {
    // An object found in g_made may still be in use by earlier callers, so only a new one is
    // freed.
    if (fresh) delete c;
    return nullptr;
  }
  c->slot_ = slot_of(id);
  if (fresh)
    for (auto& m : g_made)
      if (!m) {
        m = c;
        break;
      }
  return c;
}

// Bit i of the result selects file slot i; emit turns 0 into slot 0.
tr_file_t CTraceComponent::files(int cat) const { return comp_files(slot_, unsigned(cat)); }

void CTraceComponent::writeId(int cat, uint32_t id) {
  vn::Writer& w = scratch();
  w.u32(id);
  emit(id_, files(cat), kTypeId, w.data().data(), uint32_t(w.size()));
}

void CTraceComponent::writeData(int cat, uint32_t id, int n, const void* const* p,
                                const uint32_t* len) {
  if (n < 0) n = 0;
  // Items past TR_MAX_ITEMS are dropped, since the array below has a fixed size.
  if (n > TR_MAX_ITEMS) n = TR_MAX_ITEMS;
  Item items[TR_MAX_ITEMS];
  for (int i = 0; i < n; ++i) items[i] = {p[i], len[i]};
  vn::Writer& w = scratch();
  build_data(w, id, items, uint32_t(n));
  emit(id_, files(cat), kTypeData, w.data().data(), uint32_t(w.size()));
}

void CTraceComponent::writeValues(int cat, uint32_t id, int n, const uint32_t* v) {
  // A null v still writes a record, with no values.
  if (n < 0 || !v) n = 0;
  if (n > TR_MAX_ITEMS) n = TR_MAX_ITEMS;
  vn::Writer& w = scratch();
  uint16_t type;
  // Sets type as well as the payload, so it must run before emit.
  build_values32(w, id, v, uint32_t(n), &type);
  emit(id_, files(cat), type, w.data().data(), uint32_t(w.size()));
}

void CTraceComponent::writeError(int cat, uint32_t id, const char* function, int line,
                                 const char* file, const cu_error_t* err) {
  vn::Writer& w = scratch();
  build_error(w, id, function, uint32_t(line), file, err);
  emit(id_, files(cat), kTypeError, w.data().data(), uint32_t(w.size()));
}

void CTraceComponent::recordString(int cat, int level, uint32_t id, const char* fmt, ...) {
  if (!isOn(cat, level) || !fmt) return;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 4095 characters plus the terminator.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char* t = buf;
  vn::Writer& w = scratch();
  build_strings(w, id, &t, 1);
  emit(id_, files(cat), kTypeStrings, w.data().data(), uint32_t(w.size()));
}

}  // namespace vorn_base
