// The serving side of StartNode, InitConfig, RemoveConfig, GetConfigDeltas, TestNetConnectivity
// and GetDomainState for one domain, as a test double: each request is checked the way a serving
// node reads it (types by index, counts), GetConfigDeltas is answered with the change stream the
// domain's version-update object builds (bldChanges of the requester's versions, the whole
// configuration when they cannot be used or a resynchronisation is forced), and the shared-key
// elements of StartNode are checked with the target's key pair: the signature with the sender's
// public host token, the key decrypted with the target's private key.
//
// Unit tests hand the double to the operations through transport(); the rig's daemon build
// answers its class actions with serve().
#ifndef VN_DRM_SERVE_DOUBLE_H
#define VN_DRM_SERVE_DOUBLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drm_deltas.h"
#include "vn/cu_types.h"
#include "vn/rmf3v.h"
#include "vn/sec_types.h"
#include "vn/vq_cmds.h"

namespace drmtest {

// One answer: an error (number and text) or output structured data, each one malloc block.
class ServedAnswer {
 public:
  ServedAnswer() = default;
  ServedAnswer(ServedAnswer&& o) noexcept;
  ServedAnswer& operator=(ServedAnswer&&) = delete;
  ServedAnswer(const ServedAnswer&) = delete;
  ~ServedAnswer();

  uint32_t errnum = 0;
  std::string message;
  std::vector<vn_structured_data_t*> records;

  // The response entry as the client library fills it (valid while this answer lives).
  vq_class_action_rsp_2_t raw();

 private:
  std::string cls_ = "ZRQ.PeerDomain", node_ = "served";
};

class DrmServeDouble {
 public:
  // The domain served: its name, the domain resource's handle and its version-update object
  // (null: GetConfigDeltas answers with no changes). The domain starts defined.
  DrmServeDouble(std::string domainName, const vn_resource_handle_t& rh, vorn_rmf3v::RMVerUpd* vu);
  ~DrmServeDouble();

  ServedAnswer serve(const char* action, const vn_structured_data_t* in);
  // serve() as a class action of the daemon: the records (or the error, with the message as its
  // text) answered on the response, which is then complete.
  void answer(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const char* action, const vn_structured_data_t* in);
  // Submits to serve() and hands the answer to the callback, as a session would.
  domainrm::ClassActionTransport transport();

  // ---- How it answers ----
  // StartNode result codes answered in turn (the last repeats); none: 0 while the domain is
  // defined, 4 when it is not. The node id goes with each answer unless it is 0.
  void setStartResults(std::vector<uint32_t> codes, uint64_t nodeId);
  // The shared-key elements are checked only once a key pair is set: the target's private key
  // (its typed key, copied) and the sender's public host token.
  void setKeyPair(const sec_key_desc& targetPrivate, std::vector<uint8_t> senderPublicToken);
  void setDefined(bool defined);
  void setConnectStatus(uint32_t status) { connectStatus_ = status; }
  // GetDomainState: offline answers elements 0 and 1 only.
  struct DomainState {
    uint32_t opState = 2, quorumState = 0, nodeCount = 0, critState = 0, minNodeNumber = 0;
    uint64_t configVersion = 0, nodeId = 0;
  };
  void setDomainState(const DomainState& s) { state_ = s; }
  // Every later request of `action` answered with this error.
  void failAction(const std::string& action, uint32_t errnum, std::string message);
  // Every later submit of `action` fails as a broken session does (the request fails).
  void dropAction(const std::string& action, int rc) { drops_[action] = rc; }

  // ---- What it saw ----
  std::vector<std::string> calls() const;
  // The element count of each StartNode request.
  std::vector<uint32_t> startElementCounts() const;
  // The shared key (marshalled typed key) of the last StartNode that carried one; empty none.
  std::vector<uint8_t> receivedKey() const;
  // Why the last StartNode's shared-key elements were refused ("" when they were not).
  std::string keyRefusal() const;
  // The InitConfig configuration stream and the node number it named.
  std::vector<uint8_t> initStream() const;
  uint32_t initNodeNumber() const;
  bool defined() const;
  // The versions blob of the last GetConfigDeltas and whether it forced a resynchronisation.
  std::vector<uint8_t> lastVersions() const;
  uint32_t lastForce() const;

 private:
  ServedAnswer startNode(const vn_structured_data_t* in);
  ServedAnswer initConfig(const vn_structured_data_t* in);
  ServedAnswer removeConfig(const vn_structured_data_t* in);
  ServedAnswer configDeltas(const vn_structured_data_t* in);
  ServedAnswer connectivity(const vn_structured_data_t* in);
  ServedAnswer domainState(const vn_structured_data_t* in);
  std::string checkSharedKey(const vn_structured_data_t* in, uint32_t at);
  bool namesThisDomain(const vn_structured_data_t* in) const;

  mutable std::mutex m_;
  std::string name_;
  vn_resource_handle_t rh_;
  vorn_rmf3v::RMVerUpd* vu_;
  bool defined_ = true;
  std::vector<uint32_t> startCodes_;
  size_t startNext_ = 0;
  uint64_t startNodeId_ = 0;
  bool haveKeys_ = false;
  sec_key_desc targetPrivate_{};
  std::vector<uint8_t> senderPublic_;
  uint32_t connectStatus_ = 1;
  DomainState state_;
  std::map<std::string, std::pair<uint32_t, std::string>> failures_;
  std::map<std::string, int> drops_;
  std::vector<std::string> calls_;
  std::vector<uint32_t> startCounts_;
  std::vector<uint8_t> receivedKey_, initStream_, lastVersions_;
  std::string keyRefusal_;
  uint32_t initNodeNumber_ = 0, lastForce_ = 0;
};

}  // namespace drmtest

#endif
