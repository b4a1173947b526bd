// Answers of another node's daemon as the client library hands them over: a class-action
// response (structured data with their values) or a query response, built value by value, and
// given to an operation's handleCallback with the request it answers. For the unit tables and
// the fuzz target of the Harvest and key readers.
#ifndef VN_DRM_HARVEST_ANSWER_H
#define VN_DRM_HARVEST_ANSWER_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_types.h"
#include "vn/rmac.h"
#include "vn/vq_cmds.h"

namespace drmtest {

// One value of an answer.
struct Val {
  vn_data_type_t t = VN_UINT32;
  uint64_t n = 0;
  std::string s;
  std::vector<uint8_t> bin;
  std::vector<uint32_t> arr;
  vn_resource_handle_t h{};
  bool null = false;  // a pointer type with no value
};
inline Val U32(uint32_t v) { Val x; x.t = VN_UINT32; x.n = v; return x; }
inline Val I32(int32_t v) { Val x; x.t = VN_INT32; x.n = uint32_t(v); return x; }
inline Val U64(uint64_t v) { Val x; x.t = VN_UINT64; x.n = v; return x; }
inline Val Str(std::string s) { Val x; x.t = VN_CHAR_PTR; x.s = std::move(s); return x; }
inline Val Bin(std::vector<uint8_t> b) { Val x; x.t = VN_BINARY_PTR; x.bin = std::move(b); return x; }
inline Val U32s(std::vector<uint32_t> a) { Val x; x.t = VN_UINT32_ARRAY; x.arr = std::move(a); return x; }
inline Val H(uint32_t id0) { Val x; x.t = VN_RSRC_HANDLE_PTR; x.h = {0x4000u | 7u, {id0, 0, 0, 1}}; return x; }
inline Val Null(vn_data_type_t t) { Val x; x.t = t; x.null = true; return x; }

using Record = std::vector<Val>;

// A class-action answer of one node: its records (each one structured datum) or an error.
class Answer {
 public:
  explicit Answer(std::vector<Record> recs, uint32_t errnum = 0, std::string msg = "") : errnum_(errnum), msg_(std::move(msg)) {
    for (const Record& r : recs) add(r);
  }
  Answer(const Answer&) = delete;
  ~Answer() {
    for (void* p : blocks_) std::free(p);
  }
  // The response entry as the library fills it.
  vq_class_action_rsp_2_t raw() {
    vq_class_action_rsp_2_t r{};
    r.vq_error.vq_errnum = errnum_;
    r.vq_error.vq_error_msg = errnum_ ? msg_.data() : nullptr;
    r.vq_class_name = cls_.data();
    r.vq_sd_list = sds_.empty() ? nullptr : sds_.data();
    r.vq_sd_count = uint32_t(sds_.size());
    r.vq_node_name = node_.data();
    return r;
  }
  // One value the way the library lays it out (pointers into blocks this answer frees).
  vn_value_t value(const Val& v) {
    vn_value_t x{};
    if (cu_dtc_is_ptr(v.t) && v.null) return x;
    switch (v.t) {
      case VN_CHAR_PTR: {
        auto* p = static_cast<char*>(keep(v.s.size() + 1));
        std::memcpy(p, v.s.c_str(), v.s.size() + 1);
        x.ptr_char = p;
        break;
      }
      case VN_BINARY_PTR: {
        auto* b = static_cast<vn_binary_t*>(keep(sizeof(vn_binary_t) + v.bin.size()));
        b->length = uint32_t(v.bin.size());
        if (!v.bin.empty()) std::memcpy(b->data, v.bin.data(), v.bin.size());
        x.ptr_binary = b;
        break;
      }
      case VN_UINT32_ARRAY: {
        auto* a = static_cast<vn_array_t*>(keep(sizeof(vn_array_t) + v.arr.size() * sizeof(vn_value_t)));
        a->element_count = uint32_t(v.arr.size());
        a->reserved = 0;
        for (size_t i = 0; i < v.arr.size(); ++i) {
          a->elements[i] = vn_value_t{};
          a->elements[i].val_uint32 = v.arr[i];
        }
        x.ptr_array = a;
        break;
      }
      case VN_RSRC_HANDLE_PTR: {
        auto* h = static_cast<vn_resource_handle_t*>(keep(sizeof(vn_resource_handle_t)));
        *h = v.h;
        x.ptr_rsrc_handle = h;
        break;
      }
      case VN_UINT32:
      case VN_INT32: x.val_uint32 = uint32_t(v.n); break;
      default: x.val_uint64 = v.n; break;
    }
    return x;
  }

 private:
  void* keep(size_t n) {
    void* p = std::calloc(1, n ? n : 1);
    blocks_.push_back(p);
    return p;
  }
  void add(const Record& r) {
    auto* sd = static_cast<vn_structured_data_t*>(keep(sizeof(vn_structured_data_t) +
                                                       r.size() * sizeof(vn_structured_data_element_t)));
    sd->element_count = uint32_t(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
      sd->elements[i].data_type = r[i].t;
      sd->elements[i].value = value(r[i]);
    }
    sds_.push_back(sd);
  }
  uint32_t errnum_;
  std::string msg_, cls_ = "ZRQ.PeerDomain", node_ = "n";
  std::vector<vn_structured_data_t*> sds_;
  std::vector<void*> blocks_;
};

// Gives one answer of `action` to the callback as submitRequest would.
inline void answerAction(RMACCallbackBaseV1& cb, const char* action, Answer& a) {
  RMACInvokeClassActionRequestV1 req("ZRQ.PeerDomain", action, nullptr, 0, nullptr);
  cb.setRequest(&req);
  vq_class_action_rsp_2_t raw = a.raw();
  RMACClassActionResponseV1 rsp(&raw);
  cb.handleCallback(&rsp);
  cb.setRequest(nullptr);
}

// A key query's answer: one resource with one attribute (its value `v`), or none, or an error.
inline void answerKeyQuery(RMACCallbackBaseV1& cb, const Val* v, uint32_t errnum = 0, const char* msg = "refused") {
  static const char* const attrs[] = {"PublicKeyBinary"};
  RMACQueryPersistentResAttrsRequestV1 req("ZRQ.HostPublic", attrs, 1);
  cb.setRequest(&req);
  Answer store({});
  vq_attribute_t at{};
  at.vq_at_name = const_cast<char*>("PublicKeyBinary");
  vq_query_rsp_t raw{};
  raw.vq_error.vq_errnum = errnum;
  raw.vq_error.vq_error_msg = errnum ? const_cast<char*>(msg) : nullptr;
  if (v) {
    at.vq_at_dtype = v->t;
    at.vq_at_value = store.value(*v);
    raw.vq_attrs = &at;
    raw.vq_attr_count = 1;
  }
  RMACQueryResourcesResponseV1 rsp(&raw, 1);
  cb.handleCallback(&rsp);
  cb.setRequest(nullptr);
}

// A public host token: header (kind, version 1, RSA-512) and `body` bytes of key.
inline std::vector<uint8_t> token(uint16_t kind = 2, size_t body = 74) {
  std::vector<uint8_t> t = {uint8_t(kind >> 8), uint8_t(kind), 0, 1, 0, 0, 0x20, 0x01};
  for (size_t i = 0; i < body; ++i) t.push_back(uint8_t(0x30 + i));
  return t;
}

// A request's values as the fuzz targets encode them, at most `max`: each a type byte (0x80
// set: a null pointer) then, by type, a u8-prefixed text, a u32 handle word, a u16-prefixed
// binary (when `binaries`; otherwise a binary reads as null like every other pointer type),
// or eight value bytes. Reading ends at the first value that does not fit.
inline Record fuzzRecord(vn::Reader& in, size_t max, bool binaries) {
  Record rec;
  uint8_t t = 0;
  while (rec.size() < max && in.u8(t)) {
    Val v;
    v.t = vn_data_type_t(t & 0x7f);
    v.null = (t & 0x80) != 0;
    uint8_t len = 0;
    uint16_t blen = 0;
    uint32_t w = 0;
    if (v.t == VN_CHAR_PTR) {
      if (!in.u8(len) || !in.str(len, v.s)) break;
      v.s.resize(strnlen(v.s.c_str(), v.s.size()));
    } else if (v.t == VN_RSRC_HANDLE_PTR) {
      if (!in.u32(w)) break;
      v = H(w);
      v.null = (t & 0x80) != 0;
    } else if (v.t == VN_BINARY_PTR && binaries) {
      std::string b;
      if (!in.u16(blen) || !in.str(blen, b)) break;
      v.bin.assign(b.begin(), b.end());
    } else if (cu_dtc_is_ptr(v.t)) {
      v.null = true;  // a pointer type the request cannot carry reads as null
    } else if (!in.u64(v.n)) {
      break;
    }
    rec.push_back(v);
  }
  return rec;
}

}  // namespace drmtest

#endif
