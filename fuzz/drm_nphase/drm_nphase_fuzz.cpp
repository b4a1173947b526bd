// Other daemons' messages reach the provider's callbacks: nothing of them may end the process,
// read past what arrived, or leave an error nobody takes. The input: one selector byte, then
// length-prefixed (16-bit big-endian) pieces: two provider messages, a rejection reason and a
// state value. With selector bit 4 the provider serves a domain that holds a shared key, so
// that shared-key data reaches the key phases (vntpvs's answers come from bit 5) and updates
// their apply; a phase without a message follows the messages.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "class_file.h"
#include "fake_gs.h"
#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_knet.h"

namespace {

using drmtest::Note;

std::vector<uint8_t> piece(vn::Reader& r) {
  uint16_t n = 0;
  std::span<const uint8_t> v;
  if (!r.u16(n) || !r.view(n > r.remaining() ? r.remaining() : n, v)) return {};
  return {v.begin(), v.end()};
}

// An approved stop of this node whose offline fails ends the daemon (for a restart): the
// double throws that end, which is no fault.
template <class F>
void call(F f) {
  try {
    f();
  } catch (const drmtest::Ended&) {
  }
}

// Nothing the input applies or commits stays: the next input meets the same domain.
class DomainMember : public drmtest::FakeProvider {
 protected:
  void updCommit(vorn_rmf::core::RMVerUpd*, const uint8_t*, uint32_t) override {}
  void updKVQTable(uint32_t) override {}
  void updRefreshSubsystem(const char*) override {}
};

constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";

// One domain for the whole run, under a root of its own: the manager's class file, the domain
// resource, a live shared key with its knet copy.
struct Domain {
  std::unique_ptr<domainrm::DomainRMVuva> cp;
  std::unique_ptr<domainrm::PeerDomainRccp> cls;
  domainrm::PeerDomainRcp* d = nullptr;
  std::string live;
  std::vector<uint8_t> keyFile, knetFile;
  bool ok = false;

  std::string root;

  Domain() {
    char dir[] = "/tmp/drm_nphase_fuzz.XXXXXX";
    if (!mkdtemp(dir)) return;
    root = dir;
    setenv("VN_ROOT", dir, 1);
    if (vn_root_mkdirs("/var/vn/cfg", 0755) != 0 ||
        vn_root_mkdirs((std::string("/var/vn/") + kId + "/cfg").c_str(), 0755) != 0)
      return;
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), drmtest::managerClassFile());
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), std::string("IW IW\n"));
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), std::string(kId) + "\n");
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n"));
    try {
      cp = std::make_unique<domainrm::DomainRMVuva>(domainrm::kRmName, 1);
      domainrm::pVuva = cp.get();
      cls = std::make_unique<domainrm::PeerDomainRccp>(domainrm::kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp.get());
      vn_resource_handle_t h{};
      h.id[0] = 0x1a2b3c4d, h.id[1] = 2, h.id[2] = 0x80000001;
      d = new domainrm::PeerDomainRcp(&h, cls.get(), "dom1", kId, "2.5.0.0");
    } catch (const std::exception&) {
      return;
    }
    live = vn::root_path(std::string("/var/vn/") + kId + "/cfg/vn_cssk.kf");
    sec_key_desc k{};
    if (sec_generate_sym_key2(0x00030204, &k) != 0 || sec_write_typed_key(live.c_str(), &k) != 0) return;
    sec_buffer_desc m{0, nullptr};
    sec_marshal_typed_key(&k, &m);
    sec_knet_src_desc src{m, 0};
    const int rc = sec_write_knet_keys(live.c_str(), kId, &src, 1);
    std::free(m.value);
    sec_release_typed_key(&k);
    ok = rc == 0 && vn::read_file(live, keyFile) == 0 && vn::read_file(live + ".knet", knetFile) == 0;
  }
  ~Domain() {
    cls.reset();
    cp.reset();
    domainrm::pVuva = nullptr;
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  // The live key as it was before the input.
  void reset() {
    vn::write_file_atomic(live, keyFile, 0600);
    vn::write_file_atomic(live + ".knet", knetFile, 0600);
    *d->getCSSKVer() = {};
  }
};

uint8_t refusals = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  uint8_t op = 0;
  if (!r.u8(op)) return 0;
  const std::vector<uint8_t> first = piece(r), second = piece(r), reason = piece(r), state = piece(r);

  static Domain domain;
  DomainMember p;
  if (op & 16 && domain.ok) {
    domain.reset();
    p.setPeerDomainRcp(domain.d);
    refusals = op >> 5;
    domainrm::csskKeySwitchHook = [](domainrm::PeerDomainRcp*, const char*) {
      const int rc = refusals & 1;
      refusals >>= 1;
      return rc;
    };
  }
  p.me = {0, 1};
  p.members = {{0, 1}, {0, 2}};
  Note own(GP_VS_JOIN, drmtest::providerU32(1));
  own.withProviders({{0, 1}, {0, 2}}, {{0, 1}}).withCurrentState(state);
  call([&] { p.approvedCb(own.get()); });

  const uint32_t proposer = drmtest::providerU32(op & 1 ? 1 : 2);
  Note a(GP_VS_PROVIDER_MESSAGE, proposer);
  a.withMessage(first);
  call([&] { p.nPhaseCb(a.get()); });
  Note b(GP_VS_PROVIDER_MESSAGE, proposer);
  b.withMessage(second);
  if (op & 2) call([&] { p.nPhaseCb(b.get()); });
  Note bare(GP_VS_PROVIDER_MESSAGE, proposer);
  call([&] { p.nPhaseCb(bare.get()); });
  Note outcome(GP_VS_PROVIDER_MESSAGE, proposer);
  if (op & 4) {
    outcome.withReason(reason).summary(GP_VS_EXPLICIT_REJECT);
    call([&] { p.rejectedCb(outcome.get()); });
  } else {
    outcome.withMessage(op & 8 ? second : std::vector<uint8_t>{});
    call([&] { p.approvedCb(outcome.get()); });
  }
  Note announce(GP_VS_PROVIDER_MESSAGE, proposer);
  announce.withMessage(first).onePhase().withProviders({{0, 1}, {0, 2}}, {});
  call([&] { p.approvedCb(announce.get()); });
  Note joinNo(GP_VS_JOIN, drmtest::providerU32(2));
  joinNo.withReason(reason).withCurrentState(state).withProposedState(second);
  call([&] { p.rejectedCb(joinNo.get()); });
  call([&] { p.nPhaseCb(joinNo.get()); });
  if (cu_error_t* e = p.takeError()) cu_rel_error_1(e);
  // An update the input left applied goes with its uses.
  if (op & 16 && domain.ok)
    while (domain.d->getVerUpdUseCount() != 0) domain.d->releaseVerUpd();
  return 0;
}
