// reg_filescan's record walk on any table-file bytes: a verdict for every input, and a repair
// only of a whole unused record, big enough for a commit, that ends the file.
#include <cstdlib>
#include <vector>

#include "reg_filescan_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);  // exact size: a read past the end shows
  regscan::Walk w = regscan::walk_records(buf.data(), buf.size());
  if (w.status != regscan::kOk && w.status != regscan::kBadRecord && w.status != regscan::kVersion &&
      w.status != regscan::kNoCommit)
    std::abort();
  if (w.repair) {
    uint32_t len = vn::load_u32(buf.data() + w.repair_off, vn::host_order());
    if (w.status != regscan::kOk || w.repair_off + len != buf.size() || len < SR_COMMIT_LEN) std::abort();
    // The repaired file walks to its commit.
    vn::store_u32(buf.data() + w.repair_off + SR_REC_TYPE_OFF, static_cast<uint32_t>(SR_REC_COMMIT),
                  vn::host_order());
    regscan::Walk again = regscan::walk_records(buf.data(), buf.size());
    if (again.status != regscan::kOk || again.repair) std::abort();
  }
  return 0;
}
