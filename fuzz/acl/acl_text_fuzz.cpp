// ACL text: every line through the parser and the trees; whatever compiles must give a
// buffer that passes validation and lists back its entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> text(data, data + size);
  text.push_back(0);
  char *cur = text.data();
  int32_t rem = static_cast<int32_t>(text.size()), line = 1;
  acl__trees trees;
  size_t entries = 0;
  bool failed = false;
  for (;;) {
    sec_acle_desc a{};
    int rc = sec__read_acle_from_text(nullptr, &cur, &rem, &line, &a);
    if (rc == 0) break;
    if (rc != 1) {
      failed = true;
      continue;
    }
    if (a.type == 0) continue;
    if (sec__add_acle_to_trees(&a, &trees) == 0) ++entries;
    else failed = true;
  }
  if (line > static_cast<int32_t>(size) + 2) abort();
  (void)failed;
  sec_acl_buffer_desc acl{0, nullptr};
  if (sec__acltrees_to_acl(trees.trees.data(), trees.trees.size(), &acl) != 0) return 0;
  if (sec__check_acl_buffer(&acl) != 0) abort();
  sec_acle_list_desc list{};
  if (sec_list_acl(&acl, &list) != 0 || static_cast<size_t>(list.count) != entries) abort();
  sec_release_aclelist(&list);
  std::free(acl.value);
  return 0;
}
