// The domain list as a file may hold anything: findIWDomainId gives the identifier that
// cu_get_cluster_info_1 gives a node in no domain, or fails when that is none; what it copies
// fits its 64 bytes and is a word the list may hold.
#include <cstdint>
#include <cstring>
#include <string>

#include "../common/files.h"
#include "vn/cu_sys.h"
#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzzfiles::make_private_root("pdfiles_domainlist");
  static const bool made = vn_root_mkdirs("/var/vn/cfg", 0755) == 0;
  if (!made || root.empty()) __builtin_trap();
  if (vn::write_file_atomic(vn::root_path(domainrm::kDomainFile), std::string(reinterpret_cast<const char*>(data), size)) != 0)
    return 0;
  char id[64];
  bool found = true;
  try {
    domainrm::pdfiles::findIWDomainId(id);
  } catch (const vorn_rmf::RMOperError&) {
    found = false;
  }
  if (found && (id[63] != '\0' || !domainrm::pdfiles::listWordReadable(id))) __builtin_trap();
  cu_cluster_info_t info;
  if (cu_get_cluster_info_1(&info) != 0) __builtin_trap();
  if (found ? std::strcmp(info.cluster_id, id) != 0 : info.cluster_id[0] != '\0') __builtin_trap();
  domainrm::DomainDefInfoList list;
  try {
    domainrm::pdfiles::checkForForeignDomainDefn(list);
  } catch (const vorn_rmf::RMOperError&) {
    __builtin_trap();  // the file is there
  }
  return 0;
}
