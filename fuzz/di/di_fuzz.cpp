// The domain table reader, one target per table type (VN_DI_TYPE), and the request texts
// (VN_DI_TYPE 0): any input is refused or read within its bytes, and what is read survives
// the writer and the numbering.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "vn/di.h"

using namespace vn::di;

#if VN_DI_TYPE != 0
namespace {

bool same_content(const Table& a, const Table& b) {
  if (a.type != b.type || a.seq_no != b.seq_no || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const Entry &x = a.entries[i], &y = b.entries[i];
    if (x.node_id != y.node_id || x.node_number != y.node_number || !std::ranges::equal(x.names(), y.names()) ||
        !std::ranges::equal(x.addrs(), y.addrs()) || x.key_token != y.key_token || x.group_name != y.group_name ||
        x.flags != y.flags || x.seq_no != y.seq_no)
      return false;
  }
  return true;
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact size: overreads are caught
#if VN_DI_TYPE == 0
  std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
  if (suffix_ok(text) && (text.size() > kMaxSuffix || text.find('/') != text.npos || text == ".."))
    abort();
  uint32_t a = 0, b = 0;
  if (parse_hb_tuning(text, a, b) && text.find(':') == text.npos) abort();
#else
  Table t;
  if (parse(copy, VN_DI_TYPE, t) != 0) {
    if (!t.entries.empty()) abort();  // a refused table leaves nothing behind
    return 0;
  }
  Table back;
  if (parse(write(t), VN_DI_TYPE, back) != 0 || !same_content(t, back)) abort();
  if (number_nodes(t) == 0 && t.type != kNodeGroups) {
    std::set<uint16_t> seen;
    for (const Entry& e : t.entries)
      if (e.node_number == 0 || !seen.insert(e.node_number).second) abort();
    if (!seen.empty() && map_size(t) <= *seen.rbegin()) abort();  // an empty table numbers nothing
  }
#endif
  return 0;
}
