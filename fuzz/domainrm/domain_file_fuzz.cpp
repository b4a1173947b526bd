// The domain file as a file may hold anything: every entry read has words of at most 127
// characters, and what validates writes back to a file that reads as the same list.
#include <cstdint>
#include <string>

#include "../common/files.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"
#include "vn/rmf_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzzfiles::make_private_root("domainrm_domainfile");
  const std::string path = root + "/clusters";
  if (vn::write_file_atomic(path, std::string(reinterpret_cast<const char*>(data), size)) != 0) return 0;
  domainrm::DomainDefInfoList l(path, path + ".new", [](uint32_t) { return 0; });
  for (int skip : {0, 1}) {
    if (l.read_domain_file(skip) < 0) return 0;
    for (const auto& d : l)
      if (d.domain_id.size() > domainrm::kDomainWordMax || d.domain_name.size() > domainrm::kDomainWordMax)
        __builtin_trap();
  }
  l.check_foreign_domain();
  if (!l.validate_domain_list()) return 0;
  domainrm::DomainDefInfoList before = l;
  try {
    l.write_domain_file();
  } catch (const vorn_rmf::RMOperError&) {
    return 0;  // a word the cluster information would not read
  }
  domainrm::DomainDefInfoList back(path, path + ".new", nullptr);
  if (back.read_domain_file(1) != int(before.size())) __builtin_trap();
  auto a = before.begin();
  for (const auto& d : back) {
    if (d.domain_id != a->domain_id || d.domain_name != a->domain_name) __builtin_trap();
    ++a;
  }
  return 0;
}
