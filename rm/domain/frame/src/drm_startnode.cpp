// StartNode on one node (StartNodeOp): the start request, and InitConfig (after RemoveConfig when
// the caller asks for a fresh definition) when the node does not know the domain. With this
// node's private key the domain's shared key goes along, encrypted for the target and signed.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_opkit.h"
#include "vn/rmf_errors.h"

namespace domainrm {

using namespace opkit;

namespace {

// Brings one node online in the domain through remote class actions on the peer-domain class.
// doOperation builds the StartNode request once, then loops: it optionally sends RemoveConfig and
// InitConfig, sends StartNode, and decides from the result code whether to finish, fail or define
// the node and ask again. Answers come in through handleCallback, which tells the three actions
// apart by name and leaves the StartNode result in itsResultCode and itsResultNodeId, where the
// loop reads it. InitConfig is sent at most once per operation, so there are at most two StartNode
// requests.
constexpr uint32_t kNoDefinition = 6;  // RemoveConfig: the node does not hold the definition
constexpr uint32_t kCSSKElements = 5;

// The caller's input with the five shared-key elements after it; the pointers inside stay the
// caller's and the key blobs', the block is this one's (free).
vn_structured_data_t* withSharedKey(const vn_structured_data_t* in, vn_binary_t* const* blobs, uint64_t version,
                                    uint32_t lastUpdate, uint32_t nodeNumber) {
  // A null input counts as zero elements, so the shared-key elements then stand alone from index
  // 0. With two caller elements the block holds seven, and the key part begins at index 2.
  const uint32_t n = in ? in->element_count : 0;
  const size_t size = sizeof(vn_structured_data_t) + (size_t(n) + kCSSKElements) * sizeof(vn_structured_data_element_t);
  // The zero fill leaves no stray bytes in elements whose value is narrower than the widest one,
  // such as the 32-bit entries.
  auto* sd = static_cast<vn_structured_data_t*>(std::calloc(1, size));
  if (!sd) throw vorn_rmf::RMOperError("StartNodeOp::doOperation", __LINE__, __FILE__, "malloc", ENOMEM);
  sd->element_count = n + kCSSKElements;
  for (uint32_t i = 0; i < n; ++i) sd->elements[i] = in->elements[i];
  vn_structured_data_element_t* e = sd->elements + n;
  e[0].data_type = VN_BINARY_PTR;
  e[0].value.ptr_binary = blobs[0];
  e[1].data_type = VN_BINARY_PTR;
  e[1].value.ptr_binary = blobs[1];
  e[2].data_type = VN_UINT64;
  e[2].value.val_uint64 = version;
  e[3].data_type = VN_UINT32;
  e[3].value.val_uint32 = lastUpdate;
  e[4].data_type = VN_UINT32;
  e[4].value.val_uint32 = nodeNumber;
  return sd;
}

}  // namespace

StartNodeOp::StartNodeOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count,
                         PeerDomainRcp* domain, uint8_t updConfigNeeded, sec_key_t privKey)
    : KVQTargetInfo(nodeName, nodeId, addrs, count),
      pItsDomainRcp(domain),
      itsUpdConfigNeeded(updConfigNeeded),
      lclPrivKey(privKey) {}

StartNodeOp::~StartNodeOp() = default;

void StartNodeOp::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) {
  static const char* const fn = "StartNodeOp::doOperation";
  // Kept in the object because handleCallback reports through the same list but does not receive
  // it as a parameter.
  pItsErrorList = errors;
  setActionErrorCode(0);
  asTargetError(*this, errors, [&] {
    if (!pItsDomainRcp) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "domain", EINVAL);
    const auto* input = static_cast<const vn_structured_data_t*>(opData);
    // One flag from the caller sets both steps: remove the old definition, then send a new one.
    // When it is zero, a later STARTNODE_NOT_DEFINED sets the second alone, so that path sends
    // InitConfig without RemoveConfig.
    bool bRemConfigNeeded = itsUpdConfigNeeded != 0, bUpdConfigNeeded = itsUpdConfigNeeded != 0;
    bool bConfigDone = false, bDone = false;

    std::unique_ptr<RMACInvokeClassActionRequestV1> start;
    if (lclPrivKey) {
      vn_binary_t** blobs = nullptr;
      const char* addr = getCurIpAddr() ? getCurIpAddr() : getIpAddr(0);
      pItsDomainRcp->encryptCSSKForTgt(addr ? addr : getName(), lclPrivKey, &blobs, nullptr);
      // Declared before extended, so it is destroyed after it: extended holds pointers to the
      // first two blobs.
      std::unique_ptr<vn_binary_t*, void (*)(void*)> keepBlobs(blobs, std::free);
      const PeerDomainRcp::CSSKVer* ver = pItsDomainRcp->getCSSKVer();
      // Packs the pair into one 64-bit value with the node number on top: nodenum 3 and iterator 7
      // give 0x0000000300000007. The cast has to come before the shift, as shifting a 32-bit value
      // by 32 is undefined.
      const uint64_t version = uint64_t(ver->nodenum) << 32 | ver->iterator;
      const uint32_t lastUpdate = pVORNParametersRccp ? pVORNParametersRccp->getCSSKLastUpdate() : 0;
      std::unique_ptr<vn_structured_data_t, void (*)(void*)> extended(
          withSharedKey(input, blobs, version, lastUpdate, uint32_t(pItsDomainRcp->getCachedNodeNum())), std::free);
      start = std::make_unique<RMACInvokeClassActionRequestV1>(kPeerDomainClass, "StartNode", nullptr, 0,
                                                               extended.get());
    } else {
      start = std::make_unique<RMACInvokeClassActionRequestV1>(kPeerDomainClass, "StartNode", nullptr, 0, input);
    }

    auto* rh = const_cast<vn_resource_handle_t*>(pItsDomainRcp->getResourceHandle());
    while (!bDone) {
      if (bRemConfigNeeded) {
        RMACInvokeClassActionRequestV1 rem(kPeerDomainClass, "RemoveConfig", nullptr, 0, 2, VN_CHAR_PTR,
                                           pItsDomainRcp->getName(), VN_RSRC_HANDLE_PTR, rh);
        submitAction(session, &rem, this);
        checkRequest(rem, fn, __LINE__);
        bRemConfigNeeded = false;
      }
      if (bUpdConfigNeeded && !bConfigDone) {
        void* cfg = nullptr;
        uint32_t cfgLen = 0;
        // Owned outside the inner block, because the configuration buffer is copied into blob
        // after the version-update object has been released.
        std::unique_ptr<void, void (*)(void*)> keepCfg(nullptr, std::free);
        int nodeNumber = -1;
        {
          // The version-update object is held for this block alone, so it is given back before
          // InitConfig goes out to the other node. Release is built after obtainVerUpd succeeds
          // and then covers every exit, the exception for a missing node number included. It
          // catches exceptions because one leaving a destructor during unwinding would end the
          // process.
          vorn_rmf3v::RMVerUpd* vu = pItsDomainRcp->obtainVerUpd();
          struct Release {
            PeerDomainRcp* d;
            ~Release() {
              try {
                d->releaseVerUpd();
              } catch (const std::exception& e) {
                debugf(1, "StartNodeOp: releaseVerUpd: %s", e.what());
              }
            }
          } release{pItsDomainRcp};
          // Without a version-update object cfg stays null, and InitConfig is sent with a null
          // binary in its last argument.
          if (vu) {
            TreeMount mounted(vu->getTree());
            vu->bldChanges(nullptr, 0, &cfg, &cfgLen);
            keepCfg.reset(cfg);
          }
          nodeNumber = pItsDomainRcp->getNodeNumber(KVQTargetInfo::getNodeId(), 1);
          // InitConfig can't be built without a node number. If a fresh definition was asked for,
          // RemoveConfig has already been carried out by now.
          if (nodeNumber < 0) DRDException(fn, __LINE__, __FILE__, 6, 73);
        }
        std::unique_ptr<vn_binary_t, void (*)(void*)> blob(nullptr, std::free);
        if (cfg) {
          blob.reset(static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + cfgLen)));
          if (!blob) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
          blob->length = cfgLen;
          std::memcpy(blob->data, cfg, cfgLen);
        }
        // The 9 counts the type and value pairs that follow and must change with them, since the
        // compiler can't check a variadic list. The casts keep each value at the width its type
        // tag announces.
        RMACInvokeClassActionRequestV1 init(
            kPeerDomainClass, "InitConfig", nullptr, 0, 9, VN_CHAR_PTR, pItsDomainRcp->getName(), VN_RSRC_HANDLE_PTR,
            rh, VN_UINT32, uint32_t(nodeNumber), VN_CHAR_PTR, pItsDomainRcp->getVORNActiveVersion(), VN_UINT32,
            pItsDomainRcp->getMixedVersions(), VN_UINT32, pItsDomainRcp->getTSPort(), VN_UINT32,
            pItsDomainRcp->getGSPort(), VN_UINT32, pItsDomainRcp->getKVQPort(), VN_BINARY_PTR, blob.get());
        submitAction(session, &init, this);
        checkRequest(init, fn, __LINE__);
        bUpdConfigNeeded = false;
        bConfigDone = true;
      }
      // The same request object serves both passes, so the key material is encrypted once, before
      // the loop.
      submitAction(session, start.get(), this);
      checkRequest(*start, fn, __LINE__);
      switch (itsResultCode) {
        case STARTNODE_ONLINE_STARTED:
        case STARTNODE_IN_PROGRESS:
        case STARTNODE_ALREADY_ONLINE:
          bDone = true;
          break;
        case STARTNODE_OTHER_DOMAIN:
          // No break is needed, because DRDException leaves by throwing.
          DRDException(fn, __LINE__, __FILE__, 13, 50);
        case STARTNODE_NOT_DEFINED:
          // A node that still doesn't know the domain after InitConfig would be configured again
          // without end, so the second such answer is an error.
          if (bConfigDone) DRDException(fn, __LINE__, __FILE__, 6, 23);
          // A nonzero id that differs from the expected one means another node answered at this
          // address, and it must not be given this node's definition. Zero is taken as no id
          // reported.
          if (itsResultNodeId != 0 && itsResultNodeId != KVQTargetInfo::getNodeId())
            DRDException(fn, __LINE__, __FILE__, 13, 120, (unsigned long long)itsResultNodeId,
                         (unsigned long long)KVQTargetInfo::getNodeId());
          bUpdConfigNeeded = true;
          break;
        default: {
          // The serving side has no other codes: asking again would get the same answer for ever.
          char why[48];
          std::snprintf(why, sizeof why, "StartNode result code %u", itsResultCode);
          DRDException(fn, __LINE__, __FILE__, 13, 24, getName(), why);
        }
      }
    }
  });
}

int StartNodeOp::handleCallback(RMACResponseBaseV1* rsp) {
  static const char* const fn = "StartNodeOp::handleCallback";
  asTargetError(*this, pItsErrorList, [&] {
    const ActionAnswer a = readAnswer(rsp, fn);
    // If the current request is not a class action, the name becomes empty and the answer is
    // handled as one of StartNode.
    auto* req = dynamic_cast<RMACInvokeClassActionRequestV1*>(getRequest());
    const char* action = req ? req->getActionName() : "";
    if (std::strcmp(action, "InitConfig") == 0 || std::strcmp(action, "RemoveConfig") == 0) {
      // Having nothing to remove is as good as having removed it, so this one error is accepted
      // for RemoveConfig. The same number from InitConfig is still raised.
      if (a.errNum != 0 && !(a.errNum == kNoDefinition && std::strcmp(action, "RemoveConfig") == 0)) {
        setActionErrorCode(a.errNum);
        raiseAnswer(fn, __LINE__, a.errNum, a.err);
      }
      return;
    }
    if (a.errNum != 0) {
      setActionErrorCode(a.errNum);
      raiseAnswer(fn, __LINE__, a.errNum, a.err);
    }
    // Read the whole answer before anything is kept: a result record whose node id is not a
    // 64-bit value, or no result at all, is not an answer of the StartNode action.
    bool found = false;
    // The locals start from the stored results, so an answer without a node id keeps the earlier
    // one, and an exception in the loop leaves both members unchanged.
    uint32_t code = itsResultCode;
    uint64_t nodeId = itsResultNodeId;
    for (uint32_t i = 0; i < a.count; ++i) {
      Elements e(a.sds[i]);
      uint32_t c = 0;
      // Records that are empty or don't start with a 32-bit code are passed over. If several
      // records qualify, the last one wins.
      if (e.count() == 0 || !e.u32(0, c)) continue;
      if (e.count() > 1 && !e.u64(1, nodeId)) {
        char why[48];
        std::snprintf(why, sizeof why, "StartNode answer element 1 of type %d", int(a.sds[i]->elements[1].data_type));
        DRDException(fn, __LINE__, __FILE__, 13, 24, getName(), why);
      }
      code = c;
      found = true;
    }
    if (!found) DRDException(fn, __LINE__, __FILE__, 13, 24, getName(), "StartNode answer without a result code");
    itsResultCode = code;
    itsResultNodeId = nodeId;
    // Reached for each well-formed StartNode answer, STARTNODE_NOT_DEFINED included. The
    // configuration actions return earlier and don't touch the state.
    setState(TGT_DONE);
  });
  return 0;
}

}  // namespace domainrm
