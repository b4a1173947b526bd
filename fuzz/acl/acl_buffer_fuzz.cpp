// ACL buffers from outside: conversion, validation, listing, lookups and changes stay inside
// the bytes; a buffer that passes conversion is valid, and stays valid after a change.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "acl_internal.h"

namespace {
sec_acl_buffer_desc copy(const uint8_t *data, size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (size) std::memcpy(p, data, size);
  return {static_cast<int32_t>(size), p};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  sec_acl_buffer_desc raw = copy(data, size);
  sec_acle_list_desc list{};
  if (sec_list_acl(&raw, &list) == 0) sec_release_aclelist(&list);
  uint32_t perm = 0;
  sec__single_acle_perm(&raw, 2, nullptr, nullptr, nullptr, &perm);
  sec__single_acle_perm(&raw, 4, "unix", nullptr, "bob", &perm);
  sec_buffer_desc g{0, const_cast<char *>("staff")};
  sec__group_acles_perm(&raw, 1, &g, &perm);
  sec__check_acl_buffer(&raw);

  sec_acl_buffer_desc conv = copy(data, size);
  if (sec_convert_acl_to_host(1, &conv) == 0) {
    if (sec__check_acl_buffer(&conv) != 0) abort();
    sec_acle_desc a{};
    a.type = 4;
    a.perm = 3;
    std::strcpy(a.mech, "unix");
    a.id = const_cast<char *>("bob");
    if (sec_add_acle_to_acl(&a, &conv) == 0 && sec__check_acl_buffer(&conv) != 0) abort();
    sec_del_acle_from_acl(&a, &conv);
    if (conv.length > 0 && sec__check_acl_buffer(&conv) != 0) abort();
  } else if (std::memcmp(conv.value, data, size) != 0) {
    abort();  // a refused buffer is left as it came
  }
  std::free(conv.value);
  std::free(raw.value);
  return 0;
}
