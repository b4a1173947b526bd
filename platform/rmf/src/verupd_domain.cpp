// The domain version-update object: change streams, versions, staging, commit and journal.
#include <cerrno>

#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"

namespace vorn_rmf::core {

struct VuState {
  RMVuva* vuva = nullptr;
  RMTree* tree = nullptr;
  uint32_t clusterWords[4] = {0, 0, 0, 0};
  uint32_t active = 0;
};

std::function<void(const char*)> RMVerUpd::testTableCommitted;

namespace {
[[noreturn]] void not_yet(const char* what) { throw RMOperError(what, __LINE__, __FILE__, "not built", ENOSYS); }
}  // namespace

RMVerUpd::RMVerUpd(const RMVuObject*, uint32_t, RMVuva* vuva, const char*, const char*)
    : cls_(nullptr), classTable_(nullptr), resTable_(nullptr), dom_(new VuState) {
  dom_->vuva = vuva;
  not_yet("RMVerUpd");
}

// Here, where VuState is complete.
RMVerUpd::RMVerUpd(RMRccp* cls, RMBaseTable* classTable, RMBaseTable* resTable)
    : cls_(cls), classTable_(classTable), resTable_(resTable) {}
RMVerUpd::~RMVerUpd() = default;

RMTree* RMVerUpd::getTree() { return dom_ ? dom_->tree : nullptr; }
const uint32_t* RMVerUpd::getClusterRsrcId() {
  static const uint32_t kNone[4] = {0, 0, 0, 0};
  return dom_ ? dom_->clusterWords : kNone;
}
void RMVerUpd::setVORNActiveVersion(uint32_t packed) {
  if (dom_) dom_->active = packed;
}
void RMVerUpd::replaceFile(uint32_t, const char*, const vn_structured_data_t*) { not_yet("RMVerUpd::replaceFile"); }
void RMVerUpd::getUpdates(void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  not_yet("RMVerUpd::getUpdates");
}
void RMVerUpd::bldChanges(const void*, uint32_t, void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  not_yet("RMVerUpd::bldChanges");
}
void RMVerUpd::getVersions(void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  not_yet("RMVerUpd::getVersions");
}
void RMVerUpd::applyUpdates(const void*, uint32_t, int) { not_yet("RMVerUpd::applyUpdates"); }
void RMVerUpd::commitUpdates(const void*, uint32_t) { not_yet("RMVerUpd::commitUpdates"); }
void RMVerUpd::abortUpdates() {}

}  // namespace vorn_rmf::core
