// Shared between the parts of the trace library: the record writer and the component table.
#ifndef VN_TR_INTERNAL_H
#define VN_TR_INTERNAL_H

#include <cstdint>
#include <string>

#include "vn/bytes.h"
#include "vn/tr.h"

namespace vn::tr::detail {

// Largest record payload (after the 28-byte record header), also bounded by the file size.
constexpr uint32_t kMaxPayload = 32768;

// Writes one record of `comp` (4 characters) into each file of `files` (0: the process's
// file). `payload` starts at record offset 28. Returns 0 or a TR_E* code.
int emit(const char comp[4], tr_file_t files, uint16_t type, const uint8_t* payload,
         uint32_t n);

// Files by path: the slot of `path`, made when `create` (-1 when none or the table is full).
int file_slot(const std::string& path, bool create);
int set_file_path(int slot, const std::string& path);  // opens and locks; TR_E* code
int set_file_size(int slot, uint32_t bytes);
std::string file_path(int slot);
uint32_t file_size(int slot);
void close_all_files();  // for tests: forget every file

// The component table. `slot_of` is lock-free and cheap enough for every record call.
int slot_of(const char* id);
const char* comp_id(int slot);  // 4 characters
tr_file_t comp_files(int slot, unsigned cat);

// Held across fork() so a child never inherits the component table locked.
void registry_lock();
void start_once();  // the fork handlers, the process id
void registry_unlock();

// Payload builders, one per record kind; each leaves the payload in `w`.
void build_values32(Writer& w, uint32_t id, const uint32_t* v, uint32_t n, uint16_t* type);
void build_values64(Writer& w, uint32_t id, const uint64_t* v, uint32_t n, uint16_t* type);
struct Item {
  const void* p;
  uint32_t n;
};
void build_data(Writer& w, uint32_t id, const Item* items, uint32_t n);
void build_strings(Writer& w, uint32_t id, const char* const* texts, uint32_t n);
void build_text(Writer& w, const char* text);
void build_error(Writer& w, uint32_t id, const char* function, uint32_t line, const char* file,
                 const cu_error_t* err);

// A per-thread payload buffer, cleared.
Writer& scratch();

}  // namespace vn::tr::detail

#endif
