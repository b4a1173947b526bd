// Shared by the loader's source files only.
#ifndef VN_CDEF_INTERNAL_H
#define VN_CDEF_INTERNAL_H

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vn/cdef.h"

// Every allocation a class block's records point into; freed with the block.
struct CdefArena {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  void* alloc(size_t n) {
    blocks.emplace_back(new uint8_t[n ? n : 1]());
    return blocks.back().get();
  }
  template <typename T>
  T* make(size_t count = 1) {
    return static_cast<T*>(alloc(sizeof(T) * count));
  }
};

namespace vn::cdef {

const cdef_services& svc();

// Messages of the daemon catalogue used here.
constexpr int MSG_SYSCALL = 35;   // 2610-202
constexpr int MSG_OPENDIR = 41;   // 2610-208
constexpr int MSG_INTERNAL = 137; // 2610-218
constexpr int MSG_FILEOP = 186;   // 2610-222

void log_internal(int d1, long long d2, const char* path, const char* file, int line);
void log_syscall(const char* call, int err, const char* file, int line);
void log_dir(const char* call, const char* dir, int err, const char* file, int line);
void log_fileop(const char* call, const char* path, int err, const char* file, int line);
[[noreturn]] void cdef_assert(const char* file, int line, uint32_t d1, uint32_t d2, uint32_t d3);
bool trace_on(int level);
void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The managers of the file being loaded, by index in the file.
extern std::vector<uint16_t> current_rm_ids;

// Class block creation and release.
void free_class_ctrl(rsrc_class_ctrl* cc);
void free_all_tables();
void clear_class_id_cache();

}  // namespace vn::cdef

#define CDEF_ASSERT(cond, d1, d2, d3) \
  do { if (!(cond)) vn::cdef::cdef_assert(__FILE__, __LINE__, (d1), (d2), (d3)); } while (0)

#endif
