// What the class-local and the domain version-update objects share: one change record's
// callbacks and its table write, for a class's control point and tables.
#ifndef VN_RMF_VERUPD_UNIT_H
#define VN_RMF_VERUPD_UNIT_H

#include <exception>
#include <string>
#include <unordered_set>

#include "vn/rmf_vustream.h"

namespace vorn_rmf {
class RMBaseTable;
struct RMClassDef;
}

namespace vorn_rmf::core {

class RMRccp;

// A class's control point (callbacks go nowhere when null) and its tables.
struct VuDest {
  RMRccp* cls = nullptr;
  RMBaseTable* classTable = nullptr;
  RMBaseTable* resTable = nullptr;
  const RMClassDef* def = nullptr;
};

// The handles of a resource table's rows, as 20-byte keys: with it a write is an upsert (an
// add of a present row sets its values, a change or delete of a missing one is skipped).
using VuKeys = std::unordered_set<std::string>;
inline std::string vu_key(const vn_resource_handle_t& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

void vu_applied(const VuDest& d, const vu::Record& c);
void vu_aborted(const VuDest& d, const vu::Record& c);
// Without keys an add adds its row and a change sets it (missing: the table's error).
void vu_write(const VuDest& d, const vu::Record& c, VuKeys* keys);
void vu_committed(const VuDest& d, const vu::Record& c);

// Callbacks of an abort or a commit: each runs; the first failure passes on at the end.
template <typename F>
void keep_first(std::exception_ptr& first, F&& f) {
  try {
    f();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
}

}  // namespace vorn_rmf::core

#endif
