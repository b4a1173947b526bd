// Test driver: loads the class definitions of the run root (VN_ROOT) the way the broker does
// at start-up, printing the loader's trace records to standard output and its messages to
// standard error. Managers' class keys are given with --key NAME=KEY, in place of their
// definition files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vn/cdef.h"
#include "vn/cu_msg.h"

namespace {
std::map<std::string, uint16_t> g_keys;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      std::string kv = argv[++i];
      size_t eq = kv.find('=');
      if (eq == std::string::npos) return 2;
      g_keys[kv.substr(0, eq)] = static_cast<uint16_t>(atoi(kv.c_str() + eq + 1));
    } else {
      fprintf(stderr, "usage: %s [--key NAME=KEY]...\n", argv[0]);
      return 2;
    }
  }
  cdef_services s{};
  s.log_err = [](int, const char* text, const cu_error_arg_t* args, uint32_t n, const char*, int) {
    char* out = nullptr;
    if (cu_fmt_args_1(text, args, n, &out) == 0) {
      fputs(out, stderr);
      free(out);
    }
  };
  s.trace = [](int, const char* text) { fputs(text, stdout); };
  s.trace_level = []() { return 1; };
  s.get_rm_info = [](const char* name, rsrc_manager_t** out, kvq_rminfo_err_t*) {
    *out = nullptr;
    auto it = g_keys.find(name);
    if (it == g_keys.end()) return 0;
    *out = new rsrc_manager_t{};
    (*out)->rm_classkey = it->second;
    return 0;
  };
  s.free_rm_info = [](rsrc_manager_t* r) { delete r; };
  cdef_set_services(s);
  load_cdefs(0);
  printf("loaded %u classes\n", CDB_number_classes);
  return 0;
}
