// The registration's select string from a selection and node names as clients define them:
// a built string always stands alone, keeps the selection inside its group, and its node clause
// compiles holding exactly the names given.
#include <cstdint>
#include <cstring>
#include <string>

#include "vn/bytes.h"
#include "vn/cu_expr.h"
#include "vn/react_core.h"

namespace {
int resolver(void*, const char* name, uint32_t, int32_t, cu_expr_name_t* a) {
  if (std::strcmp(name, "NodeNameList") != 0) return 1;
  a->data_type = VN_CHAR_PTR_ARRAY;
  a->id = 0;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  uint8_t n = 0;
  std::string sel;
  uint16_t selLen = 0;
  if (!r.u16(selLen) || !r.str(std::min<size_t>(selLen, r.remaining()), sel)) return 0;
  std::vector<std::optional<std::string>> names;
  if (r.u8(n))
    for (uint8_t i = 0; i < n % 8; ++i) {
      uint8_t k;
      std::string s;
      if (!r.u8(k)) break;
      if (k == 0xff) {
        names.push_back(std::nullopt);
        continue;
      }
      if (!r.str(std::min<size_t>(k, r.remaining()), s)) break;
      names.push_back(s.substr(0, s.find('\0')));
    }
  sel = sel.substr(0, sel.find('\0'));
  std::string out = sel;
  if (!react::buildRegSelStr(out, names)) {
    if (out != sel) __builtin_trap();  // a refusal changes nothing
    return 0;
  }
  if (!react::selectionIsSelfContained(out.c_str())) __builtin_trap();
  bool star = false, any = false;
  std::vector<std::string> real;
  for (auto& x : names) {
    if (x && *x == "*") star = true;
    if (x) any = true, real.push_back(*x);
  }
  if (star || !any) {
    if (out != sel) __builtin_trap();
    return 0;
  }
  // The selection follows the clause, so the clause is what precedes it: a search for the
  // clause's end would stop inside a quoted name holding "}&&(".
  std::string clause = out;
  if (!sel.empty()) {
    const std::string tail = "&&(" + sel + ")";
    if (out.size() <= tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) __builtin_trap();
    clause.resize(out.size() - tail.size());
  }
  cu_expr_t* e = nullptr;
  if (cu_comp_expr_1(clause.c_str(), 0, resolver, nullptr, &e) != 0) __builtin_trap();
  // The clause holds each name: a list of exactly these names is contained in it.
  react::Arena a;
  vn_array_t* arr = a.array(uint32_t(real.size()));
  for (size_t i = 0; i < real.size(); ++i) arr->elements[i].ptr_char = a.str(real[i]);
  vn_value_t v{};
  v.ptr_array = arr;
  int result = 0;
  if (cu_exec_expr_1(e, 8, &v, 1, &result) != 0 || result != 1) __builtin_trap();
  cu_free_expr_1(e);
  cu_set_no_error_1();
  return 0;
}
