// InitConfig and RemoveConfig requests as any client or daemon may send them, through the class
// actions' handlers on one node (the configuration taken by a stub instead of the registry).
// Input: one byte (bit 0: RemoveConfig), then elements one after the other, each a type byte
// (0x80 set: a null pointer) then, by type, a u8-prefixed text, a u32 handle word, a
// u16-prefixed binary, or eight value bytes.
// Checked: every request gets exactly one answer (InitConfig: none or one error, never a
// record); nothing under /var/vn is named by anything but a domain identifier, a name the
// rules allow or the run root's own folders; a refused InitConfig of a new domain leaves no
// domain behind.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "harvest_answer.h"
#include "pd_fuzz_node.h"
#include "response_double.h"
#include "vn/bytes.h"
#include "vn/pd_actions.h"
#include "vn/pd_files.h"
#include "vn/pd_setup.h"
#include "vn/root.h"

using namespace domainrm;
using namespace drmtest;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "drm_initconfig_request_fuzz: %s\n", why.c_str());
  __builtin_trap();
}

using Action = FuzzAction;

struct Node : FuzzNode {
  Node() {
    pdsetup::initConfigApplySeam = [](vorn_rmf3v::RMVerUpd*, const vn_binary_t* cfg) {
      // A configuration the stub does not take: the handler's roll-back runs.
      if (cfg->length && cfg->data[0] == 0xEE) throw vorn_rmf::RMOperError("stub", __LINE__, __FILE__, "apply", EIO);
    };
  }
};

Node& node() {
  static Node n;
  return n;
}

bool ownFolder(const std::string& n) {
  // The run root's own folders, and "IW", the node's own registry tree.
  static const char* const own[] = {".", "..", "IW", "cfg", "run", "log", "soc", "lck"};
  for (const char* o : own)
    if (n == o) return true;
  return false;
}

void checkVarVn() {
  DIR* d = opendir(vn::root_path("/var/vn").c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (!ownFolder(n) && !pdfiles::isDomainIdentifier(n) && !pdsetup::validDomainName(n.c_str())) fail("/var/vn/" + n);
  }
  closedir(d);
}

// Every domain the input left is removed again (offline first), so inputs stay independent.
void removeAll(Node& n) {
  std::vector<vn_resource_handle_t> handles;
  for (vorn_rmf3v::RMRcp* r : n.cls->rcps())
    if (auto* d = dynamic_cast<PeerDomainRcp*>(r)) {
      d->setOpState(2);
      handles.push_back(*d->getResourceHandle());
    }
  for (const vn_resource_handle_t& h : handles) {
    Answer a({Record{Str("x"), [&] {
                       Val v;
                       v.t = VN_RSRC_HANDLE_PTR;
                       v.h = h;
                       return v;
                     }()}});
    Action rsp(n.cp.get(), PD_ACT_REMOVE_CONFIG);
    n.cls->removeConfigAction(PD_ACT_REMOVE_CONFIG, a.raw().vq_sd_list[0], &rsp);
    if (rsp.records() != 1) fail("a left domain not removed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node& n = node();
  vn::Reader in(data, size);
  uint8_t which = 0;
  if (!in.u8(which)) return 0;
  Record rec = fuzzRecord(in, 16, true);
  Answer a({rec});
  const vn_structured_data_t* sd = a.raw().vq_sd_list[0];
  const bool remove = which & 1;
  const size_t before = n.cls->rcps().size();
  Action rsp(n.cp.get(), remove ? PD_ACT_REMOVE_CONFIG : PD_ACT_INIT_CONFIG);
  if (remove)
    n.cls->removeConfigAction(PD_ACT_REMOVE_CONFIG, sd, &rsp);
  else
    n.cls->initConfigAction(PD_ACT_INIT_CONFIG, sd, &rsp);
  if (remove && rsp.errors() + rsp.records() != 1) fail("RemoveConfig answers");
  // Both actions answer once: the result record or one error.
  if (!remove && rsp.errors() + rsp.records() != 1) fail("InitConfig answers");
  if (!remove && rsp.errors() == 1 && n.cls->rcps().size() != before) fail("a refused InitConfig left a domain");
  checkVarVn();
  removeAll(n);
  return 0;
}
