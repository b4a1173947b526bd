// Error details: the record of the public operation in progress says why it failed.
#include <cstdio>
#include <cstring>

#include "dae_internal.h"

namespace {

dae_detail_t* current = nullptr;

void copy_cut(char* dst, size_t width, const char* src) {
  std::snprintf(dst, width, "%s", src ? src : "");
}

const char* base_name(const char* path) {
  if (!path) return "";
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

}  // namespace

extern "C" void dae_detail_init__INTERNAL__(dae_detail_t* rec, const char* function) {
  current = rec;
  if (!rec) return;
  std::memset(rec, 0, sizeof *rec);
  copy_cut(rec->function, sizeof rec->function, function);
}

extern "C" void dae_detail_error__INTERNAL__(const char* error, const char* source,
                                             const char* revision, unsigned line) {
  if (!current) return;
  copy_cut(current->error, sizeof current->error, error);
  copy_cut(current->file, sizeof current->file, base_name(source));
  copy_cut(current->revision, sizeof current->revision, revision);
  current->line = line;
}

extern "C" void dae_detail_errno__INTERNAL__(const char* call, int err, const char* source,
                                             const char* revision, unsigned line) {
  if (!current) return;
  char text[128];
  char ebuf[96];
  // GNU strerror_r returns the text; it may not use our buffer.
  const char* etext = strerror_r(err, ebuf, sizeof ebuf);
  std::snprintf(text, sizeof text, "%s failed: %s", call ? call : "", etext);
  dae_detail_error__INTERNAL__(text, source, revision, line);
}

extern "C" int dae_detail_is_set__INTERNAL__(void) { return current && current->line != 0; }
