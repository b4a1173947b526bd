// The broker's ACL file from outside: any bytes load or are refused whole, never read past a
// line's limit; whatever loads can be checked against.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/files.h"
#include "kvqd_acl.h"

namespace {
std::string path;
void no_log(const char *, int, int, const char *, const cu_error_arg_t *, uint32_t) {}
void fail(const char *, uintptr_t, uintptr_t) { std::abort(); }
uint32_t perm(uint32_t code) { return code == 1 ? 0x40000001u : 0x40u; }
void setup() {
  if (!path.empty()) return;
  const std::string &root = fuzzfiles::make_private_root("vn-acl-fuzz");  // removed at exit
  path = root + "/vnkvq.acls";
  static std::string none = root + "/none";
  kvqd_acl_services_t s{};
  s.log = no_log;
  s.fail = fail;
  s.table_perm = perm;
  s.node_id = "0x0000000000000001";
  s.local_file = path.c_str();
  s.installed_file = none.c_str();
  acl_set_services(&s);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  acl_refresh(0);
  for (const char *id : {"UNAUTHENT", "root@0x0000000000000001", "a@b", "host"}) {
    const uint32_t codes[2] = {1, 3};
    acl_cmd_t c{};
    c.identity = id;
    c.mapped = "root";
    c.class_id = 7;
    c.n_elems = 2;
    c.codes = codes;
    acl_check(&c, nullptr, 0);
  }
  return 0;
}
