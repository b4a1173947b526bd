// The builder's inputs: the input splits at 0x00 bytes into cluster.info, tpvs.info,
// topology.info and "-l". What builds renders a machine list that reads back to the same
// configuration, within corosync's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/tpvs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::string part[4];
  size_t k = 0;
  for (char ch : all) {
    if (ch == '\0' && k < 3) ++k;
    else part[k] += ch;
  }
  vn::tpvs::Inputs in{"tpvs.info", part[1], "cluster.info", part[0], "topology.info", part[2], part[3]};
  vn::tpvs::Fault f;
  auto c = vn::tpvs::build(in, f);
  if (!c) {
    if (f.why.empty()) std::abort();
    return 0;
  }
  if (c->links.empty() || c->links.size() > 8 || c->nodes.empty()) std::abort();
  for (const auto& n : c->nodes)
    if (n.addrs.size() != c->links.size() || n.id < 1 || n.id > 2047) std::abort();
  const std::string list = vn::tpvs::render(*c);
  auto back = vn::tpvs::parse_machine_list(list, "machine.lst", f);
  if (!back || !(*back == *c)) std::abort();
  // The validator's word, from the same bytes.
  if (vn::tpvs::validate(part[3], nullptr) < 0 || vn::tpvs::validate(part[3], nullptr) > 2) std::abort();
  return 0;
}
