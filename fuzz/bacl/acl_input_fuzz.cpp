// A client's ACL: validated before anything uses it; one that passes converts to host order
// and can be checked against without reading past its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd_acl.h"

namespace {
void no_log(const char *, int, int, const char *, const cu_error_arg_t *, uint32_t) {}
void fail(const char *, uintptr_t, uintptr_t) { std::abort(); }
uint32_t perm(uint32_t code) { return code == 1 ? 0x40000001u : 0x40u; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kvqd_acl_services_t s{};
    s.log = no_log;
    s.fail = fail;
    s.table_perm = perm;
    acl_set_services(&s);
    return true;
  }();
  (void)once;
  if (size == 0 || size > 1 << 16) return 0;
  std::vector<uint8_t> buf(data, data + size);
  if (acl_validate_input_acl(buf.data(), static_cast<uint32_t>(buf.size())) != 0) return 0;
  if (acl_validate_input_acl(buf.data(), static_cast<uint32_t>(buf.size())) != 0) std::abort();
  const uint32_t codes[2] = {1, 3};
  acl_cmd_t c{};
  c.mapped = "root";
  c.n_elems = 2;
  c.codes = codes;
  const acl_value_t v{static_cast<uint32_t>(buf.size()), buf.data()};
  acl_check_new(&c, &v, 0);
  sec_id_context_desc ctx{"bob@host", "unix", 0, nullptr};
  c.idctx = &ctx;
  acl_check_new(&c, &v, 0);
  return 0;
}
