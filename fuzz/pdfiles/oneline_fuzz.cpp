// A one-line domain file may hold anything: what readDomainFile gives is empty or a word the
// cluster information reads, and writing it back reads back as the same word.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../common/files.h"
#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzzfiles::make_private_root("pdfiles_oneline");
  static const bool made = vn_root_mkdirs("/var/vn/cfg", 0755) == 0;
  if (!made || root.empty()) __builtin_trap();
  if (vn::write_file_atomic(vn::root_path(domainrm::kCurDomainFile), std::string(reinterpret_cast<const char*>(data), size)) != 0)
    return 0;
  char* word = nullptr;
  try {
    domainrm::pdfiles::readDomainFile(domainrm::kCurDomainFile, &word);
  } catch (const vorn_rmf::RMOperError&) {
    return 0;
  }
  const std::string w = word;
  std::free(word);
  if (!w.empty() && !domainrm::pdfiles::listWordReadable(w)) __builtin_trap();
  domainrm::pdfiles::changeDomainFile(domainrm::kCurDomainFile, w.c_str());
  char* back = nullptr;
  domainrm::pdfiles::readDomainFile(domainrm::kCurDomainFile, &back);
  if (w != back && !(w.empty() && std::string(back) == "IW")) __builtin_trap();
  std::free(back);
  return 0;
}
