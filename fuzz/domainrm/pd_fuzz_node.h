// The node the class-action fuzz targets run their requests on: a manager's class file, the
// domain list with "IW", a default domain that is not the current one (so the class starts
// without touching a subsystem), the daemon's control point and the peer-domain class; and a
// response that keeps what was answered and counts its completions.
#ifndef VN_PD_FUZZ_NODE_H
#define VN_PD_FUZZ_NODE_H

#include <memory>
#include <string>

#include "domain_fixture.h"
#include "domainrm.h"
#include "response_double.h"
#include "vn/files.h"
#include "vn/root.h"

namespace drmtest {

struct FuzzAction : ResponseDouble<vorn_rmf3v::RMActionResponse, 5> {
  FuzzAction(vorn_rmf3v::RMVuva* v, uint32_t actionId) : ResponseDouble(v, actionId) { collect_ = true; }
  size_t errors() const { return errors_.size(); }
  size_t records() const { return entries_.size() - errors_.size(); }
  // One completion (what a handler adds after it the framework drops).
  bool once() const { return completions == 1; }
  int completions = 0;

 protected:
  void fillOpen(const vorn_rmf::wire::ErrorInfo* err) override {
    ++completions;
    RMActionResponse::fillOpen(err);  // sends what was added
  }
};

struct FuzzNode {
  FuzzNode() {
    vn_root_mkdirs("/var/vn/cfg", 0755);
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), managerClassFile());
    vn::write_file_atomic(vn::root_path(domainrm::kDomainFile), std::string("IW IW\n"));
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n"));
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), std::string("0nNYfZmI7CSzi0B7K2Zits\n"));
    cp = std::make_unique<domainrm::DomainRMVuva>(domainrm::kRmName, 1);
    domainrm::pVuva = cp.get();
    cls = std::make_unique<domainrm::PeerDomainRccp>(domainrm::kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp.get());
    domainrm::pPeerDomainRccp = cls.get();
  }
  std::unique_ptr<domainrm::DomainRMVuva> cp;
  std::unique_ptr<domainrm::PeerDomainRccp> cls;
};

}  // namespace drmtest

#endif
