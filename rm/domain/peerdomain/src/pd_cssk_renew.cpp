// The shared key renewed at once: a new key of the domain's type proposed to the group under a
// version past the domain's, numbered by this node. The key phases install it on every member.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "domainrm.h"
#include "vn/drm_pgmsg.h"
#include "vn/pd_cssk.h"
#include "vn/sec_keys.h"

namespace domainrm {

void VORNParametersRccp::unschedAndDoUpdateCSSK() {
  static const char* fn = "VORNParametersRccp::unschedAndDoUpdateCSSK";
  // No refresh is scheduled by this build: only the renewal itself is done.
  const uint32_t type = getCSSKType();
  PeerDomainRcp* d = pCurrentDomain;
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  if (!type || !d || !p) return;
  sec_key_desc k{};
  if (int rc = sec_generate_sym_key2(type, &k)) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "sec_generate_sym_key2", rc);
  sec_buffer_desc b{0, nullptr};
  const int rc = sec_marshal_typed_key(&k, &b);
  sec_release_typed_key(&k);
  if (rc) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "sec_marshal_typed_key", rc);
  std::vector<uint8_t> marshalled(static_cast<uint8_t*>(b.value), static_cast<uint8_t*>(b.value) + b.length);
  std::free(b.value);
  const int number = d->getCachedNodeNum();
  if (number <= 0) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "getCachedNodeNum", ENOENT);
  const PeerDomainRcp::CSSKVer* cur = d->getCSSKVer();
  const std::vector<uint8_t> data = buildCSSKData(uint32_t(number), cur->iterator + 1, marshalled);
  debugf(1, "%s: type 0x%x version %d.%u", fn, type, number, cur->iterator + 1);
  if (int r = p->send_message_proposal(UpdateCSSKRequest, int32_t(data.size()), data.data(), 0))
    throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "send_message", r);
}

}  // namespace domainrm
