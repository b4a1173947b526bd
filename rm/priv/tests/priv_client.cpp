// A broker client for the least-privilege manager's tests: one operation per run, its answer
// as lines a script reads back, texts hex-encoded so any byte survives.
//   priv_client define NAME COMMANDPATH [Attr=value ...]   -> "handle" | "error N TEXT"
//   priv_client run NAME CLPARAMS                          -> "rc N" "out HEX" "err HEX" | "error N TEXT"
//   priv_client recalc NAME                                -> "rc N"
//   priv_client history [N]                                -> "cmd HEX" ... | "empty"
//   priv_client get NAME ATTR                              -> "value TEXT"
//   priv_client set NAME Attr=value                        -> "ok" | "error N TEXT"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

namespace {

constexpr const char* kClass = "ZRQ.LPCommands";

std::string hex(const char* s) {
  std::string out;
  char b[3];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
    snprintf(b, sizeof b, "%02x", *p);
    out += b;
  }
  return out.empty() ? "-" : out;
}

int error(const vq_errnum_t& e) {
  std::string msg = e.vq_error_msg ? e.vq_error_msg : "";
  for (char& c : msg)
    if (c == '\n') c = ' ';
  printf("error %u %s\n", e.vq_errnum, msg.c_str());
  return 0;
}

bool handle_of(vq_sess_hndl_t s, const char* name, vn_resource_handle_t* h) {
  std::string sel = std::string("Name == \"") + name + "\"";
  vq_enumerate_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vq_enumerate_resources_bp_1(s, &r, &n, kClass, sel.c_str()) != 0 || !r || n == 0 ||
      r[0].vq_rsrc_handle_count != 1) {
    if (r) vq_free_response_1(r);
    return false;
  }
  *h = r[0].vq_rsrc_handles[0];
  vq_free_response_1(r);
  return true;
}

// Attr=value: numbers for the UInt32 attributes, texts for the rest.
std::vector<vq_attribute_t> attrs_of(char** a, int n) {
  static const char* const kNumbers[] = {"Lock", "ControlFlags", "CheckSum"};
  std::vector<vq_attribute_t> out;
  for (int i = 0; i < n; ++i) {
    char* eq = strchr(a[i], '=');
    if (!eq) continue;
    *eq = '\0';
    vq_attribute_t at{};
    at.vq_at_name = a[i];
    at.vq_at_id = -1;
    at.vq_at_dtype = VN_CHAR_PTR;
    at.vq_at_value.ptr_char = eq + 1;
    for (const char* k : kNumbers)
      if (strcmp(k, a[i]) == 0) {
        at.vq_at_dtype = VN_UINT32;
        at.vq_at_value.val_uint32 = uint32_t(strtoul(eq + 1, nullptr, 0));
      }
    out.push_back(at);
  }
  return out;
}

using Sd = std::unique_ptr<vn_structured_data_t, decltype(&free)>;
// An action input of one element.
Sd one(vn_data_type_t t, vn_value_t v) {
  auto* sd = static_cast<vn_structured_data_t*>(calloc(1, sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t)));
  sd->element_count = 1;
  sd->elements[0].data_type = t;
  sd->elements[0].value = v;
  return Sd(sd, &free);
}

int run(vq_sess_hndl_t s, int argc, char** argv) {
  std::string op = argv[1];
  if (op == "define" && argc >= 4) {
    std::vector<vq_attribute_t> at = attrs_of(argv + 4, argc - 4);
    vq_attribute_t name{}, path{};
    name.vq_at_name = const_cast<char*>("Name");
    name.vq_at_id = -1;
    name.vq_at_dtype = VN_CHAR_PTR;
    name.vq_at_value.ptr_char = argv[2];
    path = name;
    path.vq_at_name = const_cast<char*>("CommandPath");
    path.vq_at_value.ptr_char = argv[3];
    at.insert(at.begin(), {name, path});
    vq_define_rsrc_rsp_t* r = nullptr;
    int rc = vq_define_resource_bp_1(s, &r, kClass, at.data(), uint32_t(at.size()), nullptr);
    if (rc != 0 || !r) return printf("call %d\n", rc), 1;
    if (r->vq_error.vq_errnum) error(r->vq_error);
    else printf("handle\n");
    vq_free_response_1(r);
    return 0;
  }
  if ((op == "run" && argc >= 4) || (op == "recalc" && argc >= 3)) {
    vn_resource_handle_t h;
    if (!handle_of(s, argv[2], &h)) return printf("no resource %s\n", argv[2]), 1;
    vn_value_t v{};
    v.ptr_char = argv[3];
    Sd in = one(VN_CHAR_PTR, v);
    vq_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_action_bp_1(s, &r, &n, h, op == "run" ? "RunRootCommand" : "ReCalCheckSum",
                                   op == "run" ? in.get() : nullptr);
    if (rc != 0 || !r || n == 0) return printf("call %d\n", rc), 1;
    if (r[0].vq_error.vq_errnum) {
      error(r[0].vq_error);
    } else if (r[0].vq_sd_count > 0) {
      const vn_structured_data_t* o = r[0].vq_sd_list[0];
      if (op == "run" && o->element_count == 3) {
        printf("rc %u\nout %s\nerr %s\n", o->elements[2].value.val_uint32, hex(o->elements[0].value.ptr_char).c_str(),
               hex(o->elements[1].value.ptr_char).c_str());
      } else if (op == "recalc" && o->element_count == 2) {
        printf("rc %u\n", o->elements[0].value.val_uint32);
      }
    }
    vq_free_response_1(r);
    return 0;
  }
  if (op == "history") {
    vn_value_t v{};
    v.val_uint32 = argc >= 3 ? uint32_t(strtoul(argv[2], nullptr, 0)) : 0;
    Sd in = one(VN_UINT32, v);
    vq_class_action_rsp_2_t* r = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_class_action_bp_2(s, &r, &n, kClass, "GetCommandHistory", nullptr, 0,
                                         argc >= 3 ? in.get() : nullptr);
    if (rc != 0 || !r || n == 0) return printf("call %d\n", rc), 1;
    bool any = false;
    if (r[0].vq_error.vq_errnum) {
      error(r[0].vq_error);
      any = true;
    }
    for (uint32_t i = 0; i < r[0].vq_sd_count; ++i) {
      const vn_structured_data_t* o = r[0].vq_sd_list[i];
      if (o->element_count == 1 && o->elements[0].data_type == VN_CHAR_PTR_ARRAY && o->elements[0].value.ptr_array)
        for (uint32_t k = 0; k < o->elements[0].value.ptr_array->element_count; ++k) {
          printf("cmd %s\n", hex(o->elements[0].value.ptr_array->elements[k].ptr_char).c_str());
          any = true;
        }
    }
    if (!any) printf("empty\n");
    vq_free_response_1(r);
    return 0;
  }
  if (op == "get" && argc >= 4) {
    std::string sel = std::string("Name == \"") + argv[2] + "\"";
    const char* names[] = {argv[3]};
    vq_query_rsp_t* r = nullptr;
    uint32_t n = 0;
    int rc = vq_query_p_select_bp_1(s, &r, &n, kClass, sel.c_str(), names, 1);
    if (rc != 0 || !r || n == 0) return printf("call %d\n", rc), 1;
    if (r[0].vq_error.vq_errnum) error(r[0].vq_error);
    else if (r[0].vq_attr_count == 1) {
      const vq_attribute_t& a = r[0].vq_attrs[0];
      if (a.vq_at_dtype == VN_UINT32) printf("value %u\n", a.vq_at_value.val_uint32);
      else if (a.vq_at_dtype == VN_CHAR_PTR) printf("value %s\n", a.vq_at_value.ptr_char ? a.vq_at_value.ptr_char : "");
    }
    vq_free_response_1(r);
    return 0;
  }
  if (op == "set" && argc >= 4) {
    vn_resource_handle_t h;
    if (!handle_of(s, argv[2], &h)) return printf("no resource %s\n", argv[2]), 1;
    std::vector<vq_attribute_t> at = attrs_of(argv + 3, argc - 3);
    vq_set_rsp_t* r = nullptr;
    int rc = vq_set_handle_bp_1(s, &r, h, at.data(), uint32_t(at.size()));
    if (rc != 0 || !r) return printf("call %d\n", rc), 1;
    if (r->vq_error.vq_errnum) error(r->vq_error);
    else if (r->vq_error_attr_count) error(r->vq_error_attrs[0].vq_error);
    else printf("ok\n");
    vq_free_response_1(r);
    return 0;
  }
  fprintf(stderr, "usage: priv_client define|run|recalc|history|get|set ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vq_sess_hndl_t s;
  int rc = vq_start_session_2(nullptr, 0, VQ_SESSION_OPTS_NONE, &s);
  if (rc != 0) return printf("session %d\n", rc), 1;
  int r = run(s, argc, argv);
  fflush(stdout);
  vq_end_session_1(s);
  return r;
}
