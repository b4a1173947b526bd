// The C++ face of the trace library for the resource managers: a component object whose
// record calls test the category's level inline and route the record to the files the
// category is mapped to.
//
//     pTrace = vorn_base::CTraceManager::newComponent("_HOD", traceCategories, 2);
//     if (!pTrace) throw vorn_rmf::RMNoTrace();
//     pTrace->recordId(1, 1, 0x10);            // category 1 ("Info") at level 1 and above
//     pTrace->recordData(1, 2, 0x11, 2, &rc, sizeof rc, name, strlen(name) + 1);
#ifndef VN_TR_COMPONENT_H
#define VN_TR_COMPONENT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vn/cu_error.h"
#include "vn/tr.h"

namespace vorn_base {

class CTraceManager;

class CTraceComponent {
 public:
  // The trace point an error record uses when the caller gives none.
  static constexpr uint32_t kErrorPoint = 1;

  const char* getId() const { return id_; }
  // The current level of a category (0 for a category the component does not have).
  int getLevel(int cat) const {
    return cat >= 0 && cat < TR_MAX_CATEGORIES ? int(tr_level(levels_, unsigned(cat))) : 0;
  }
  // True when a record of `cat` at `level` is written.
  bool isOn(int cat, int level) const {
    int l = getLevel(cat);
    return l != 0 && l >= level;
  }

  void recordId(int cat, int level, uint32_t id) {
    if (isOn(cat, level)) writeId(cat, id);
  }
  // `n` pairs of (address, length in bytes).
  template <typename... A>
  void recordData(int cat, int level, uint32_t id, int n, A... pairs) {
    static_assert(sizeof...(A) % 2 == 0, "recordData takes address and length pairs");
    if (!isOn(cat, level)) return;
    const void* p[sizeof...(A) / 2 + 1];
    uint32_t len[sizeof...(A) / 2 + 1];
    int k = 0;
    collect(p, len, k, pairs...);
    writeData(cat, id, n < k ? n : k, p, len);
  }
  void recordValues(int cat, int level, uint32_t id, int n, const uint32_t* values) {
    if (isOn(cat, level)) writeValues(cat, id, n, values);
  }
  // One formatted text (a strings record with a single text).
  void recordString(int cat, int level, uint32_t id, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  // An error record; it is written whenever the category is on.
  void recordError(int cat, const char* function, int line, const char* file,
                   const cu_error_t* err) {
    if (isOn(cat, 1)) writeError(cat, kErrorPoint, function, line, file, err);
  }

 private:
  friend class CTraceManager;
  CTraceComponent() = default;

  static void collect(const void**, uint32_t*, int&) {}
  template <typename P, typename L, typename... R>
  static void collect(const void** p, uint32_t* len, int& k, P ptr, L n, R... rest) {
    p[k] = static_cast<const void*>(ptr);
    len[k] = static_cast<uint32_t>(n);
    ++k;
    collect(p, len, k, rest...);
  }

  void writeId(int cat, uint32_t id);
  void writeData(int cat, uint32_t id, int n, const void* const* p, const uint32_t* len);
  void writeValues(int cat, uint32_t id, int n, const uint32_t* v);
  void writeError(int cat, uint32_t id, const char* function, int line, const char* file,
                  const cu_error_t* err);
  tr_file_t files(int cat) const;

  char id_[5] = {0, 0, 0, 0, 0};
  int slot_ = -1;
  unsigned char levels_[TR_MAX_CATEGORIES] = {};
};

class CTraceManager {
 public:
  // Registers a component (or returns the one registered under that id, with the new table).
  // Components live as long as the process. Null when the library refuses the registration;
  // the thread's error record then says why.
  static CTraceComponent* newComponent(const char* id, const tr_category_description_t* cats,
                                       int n);
};

}  // namespace vorn_base

#endif
