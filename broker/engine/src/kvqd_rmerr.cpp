// Error blocks of manager messages: every offset, text and argument checked inside the
// message before anything is copied, at most 8 arguments, no pointers.
#include "kvqd_rmerr.h"

#include <cstring>

#include "kvqd_wire.h"

namespace {
constexpr uint32_t kNone = 0xFFFFFFFF;

bool text_at(const vn::Reader &msg, uint32_t off, std::string *out) {
  vn::Reader r = msg;
  return r.seek(off) && r.cstr(*out);
}
}  // namespace

int kvq_read_rm_error(const vn::Reader &msg, uint32_t off, kvq_rm_error *out) {
  vn::Reader r = msg;
  uint32_t id, ffdc_off, cat_off, set, num, text_off;
  uint16_t nargs;
  if (!r.seek(off) || !r.u32(id) || !r.u32(ffdc_off) || !r.u32(cat_off) || !r.u32(set) ||
      !r.u32(num) || !r.u32(text_off) || !r.u16(nargs) || !r.skip(6) || nargs > CED_MAX_ARGS)
    return 1;
  cu_error_t &e = out->err;
  e = cu_error_t{};
  e.cu_error_id = static_cast<int32_t>(id);
  e.cu_msg_set = static_cast<int32_t>(set);
  e.cu_msg_num = static_cast<int32_t>(num);
  if (ffdc_off != kNone) {
    if (!text_at(msg, ffdc_off, &out->ffdc)) return 1;
    e.cu_ffdc_id = out->ffdc.c_str();
  }
  if (cat_off != kNone) {
    if (!text_at(msg, cat_off, &out->cat)) return 1;
    if (!out->cat.empty() && out->cat.find('/') == std::string::npos) e.cu_msg_cat = out->cat.c_str();
  }
  if (text_off != kNone && !text_at(msg, text_off, &out->text)) return 1;
  e.cu_msg_default = out->text.c_str();
  for (uint16_t i = 0; i < nargs; ++i) {
    uint32_t type, w1;
    uint64_t both;
    vn::Reader a = r;
    if (!r.u32(type) || !r.u32(w1) || !a.skip(4) || !a.u64(both) || !r.skip(4)) return 1;
    cu_error_arg_t &arg = out->args[i];
    arg.cu_arg_type = static_cast<cu_error_arg_type_t>(type);
    switch (type) {
      case CU_ERROR_ARG_INT: arg.cu_arg_value.cu_arg_int = static_cast<int32_t>(w1); break;
      case CU_ERROR_ARG_LONG: arg.cu_arg_value.cu_arg_long = static_cast<int32_t>(w1); break;  // 32 bits on the wire
      case CU_ERROR_ARG_LONG_LONG: arg.cu_arg_value.cu_arg_long_long = static_cast<long long>(both); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&arg.cu_arg_value.cu_arg_double, &both, 8); break;
      case CU_ERROR_ARG_CHAR_STR:
        if (!text_at(msg, w1, &out->strs[i])) return 1;
        arg.cu_arg_value.cu_arg_char_str = out->strs[i].c_str();
        break;
      default: return 1;  // a pointer, the reserved type, or none the formatter knows
    }
  }
  e.cu_arg_cnt = nargs;
  e.cu_args = nargs ? out->args : nullptr;
  return 0;
}

cmd_err_desc_t *vqp_make_ced_rm_error(const char *locale, const kvq_rm_error &e, const char **ffdc_id) {
  if (ffdc_id) *ffdc_id = e.err.cu_ffdc_id;
  return vqp_make_ced_from_cu_error(locale, &e.err);
}
