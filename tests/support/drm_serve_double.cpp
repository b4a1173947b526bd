/*
 * Plays the serving node for domain class actions: a request is checked by element types, answered
 * from the double's settings or from the domain's version-update object, and recorded for later
 * inspection. Both ways in meet in serve(): answer() passes the result to an action response of
 * the daemon, while transport() hands it to the caller's callback as if a session had carried it.
 * Handlers return a ServedAnswer, which holds either an error number with its text or heap records
 * laid out by RecordBuilder, and which frees those records. One mutex guards the settings and
 * recorded calls that a test thread and a serving thread may share.
 */
#include "drm_serve_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vn/cu_error.h"
#include "vn/mss_rsa.h"
#include "vn/pd_actions.h"
#include "vn/rmac.h"
#include "vn/rmf_vustream.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/vorn_base.h"

namespace drmtest {

namespace {

// These go out as error numbers of the whole action. The 4 that StartNode can put into its record
// is data in a successful answer, although it equals kBadInput.
constexpr uint32_t kBadInput = 4, kNoDomain = 6, kKeyRefused = 27;
// Compared with the code of the exception bldChanges throws; configDeltas then builds again
// without the requester's versions instead of returning an error.
constexpr uint32_t kNoBaseCode = 0x18032;

// One answer record: its elements as the library lays them out, pointers into the same block.
class RecordBuilder {
 public:
  RecordBuilder& u32(uint32_t v) {
    add(VN_UINT32).n = v;
    return *this;
  }
  RecordBuilder& u64(uint64_t v) {
    add(VN_UINT64).n = v;
    return *this;
  }
  RecordBuilder& handle(const vn_resource_handle_t& h) {
    add(VN_RSRC_HANDLE_PTR).h = h;
    return *this;
  }
  // An empty value still adds its element, so the element count and the positions of later
  // elements do not depend on the data.
  RecordBuilder& binary(const void* p, size_t n) {
    if (n) add(VN_BINARY_PTR).bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    else add(VN_BINARY_PTR);
    return *this;
  }
  // Sizes the block first, then fills it, because the elements point into it and it must not move
  // afterwards. The caller owns the result, and a single std::free releases the record with its
  // binaries and handles.
  vn_structured_data_t* build() const {
    size_t size = sizeof(vn_structured_data_t) + elems_.size() * sizeof(vn_structured_data_element_t);
    // The 8 extra bytes of a binary leave room for the rounding below. Scalars sit inside their
    // element and use none of the space counted for them here.
    for (const Elem& e : elems_) size += e.t == VN_BINARY_PTR ? sizeof(vn_binary_t) + e.bytes.size() + 8 : 24;
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (!block) throw std::bad_alloc();
    auto* sd = reinterpret_cast<vn_structured_data_t*>(block);
    sd->element_count = uint32_t(elems_.size());
    size_t at = sizeof(vn_structured_data_t) + elems_.size() * sizeof(vn_structured_data_element_t);
    for (size_t i = 0; i < elems_.size(); ++i) {
      const Elem& e = elems_[i];
      sd->elements[i].data_type = e.t;
      // Rounds up to a multiple of 8, since a binary of odd length leaves the offset unaligned: 45
      // becomes 52, and clearing the low three bits gives 48.
      at = (at + 7) & ~size_t(7);
      if (e.t == VN_BINARY_PTR) {
        auto* b = reinterpret_cast<vn_binary_t*>(block + at);
        b->length = uint32_t(e.bytes.size());
        if (!e.bytes.empty()) std::memcpy(b->data, e.bytes.data(), e.bytes.size());
        sd->elements[i].value.ptr_binary = b;
        at += sizeof(vn_binary_t) + e.bytes.size();
      } else if (e.t == VN_RSRC_HANDLE_PTR) {
        auto* h = reinterpret_cast<vn_resource_handle_t*>(block + at);
        *h = e.h;
        sd->elements[i].value.ptr_rsrc_handle = h;
        at += sizeof(vn_resource_handle_t);
      } else if (e.t == VN_UINT32) {
        sd->elements[i].value.val_uint32 = uint32_t(e.n);
      } else {
        sd->elements[i].value.val_uint64 = e.n;
      }
    }
    return sd;
  }

 private:
  // Both integer widths share n, and build() narrows it again for VN_UINT32. The field that counts
  // is the one that t selects.
  struct Elem {
    vn_data_type_t t = VN_UNKNOWN;
    uint64_t n = 0;
    vn_resource_handle_t h{};
    std::vector<uint8_t> bytes;
  };
  // The reference is good until the next add(), which may move the vector's storage, so callers
  // fill the element at once.
  Elem& add(vn_data_type_t t) {
    elems_.emplace_back();
    elems_.back().t = t;
    return elems_.back();
  }
  std::vector<Elem> elems_;
};

ServedAnswer errorAnswer(uint32_t errnum, std::string message) {
  ServedAnswer a;
  a.errnum = errnum;
  a.message = std::move(message);
  return a;
}

ServedAnswer recordAnswer(const RecordBuilder& r) {
  ServedAnswer a;
  a.records.push_back(r.build());
  return a;
}

// False for a null request or an index past the end, so handlers can probe optional elements
// without checking the count. A match says nothing about the pointer inside, which may still be
// null.
bool typed(const vn_structured_data_t* in, uint32_t i, vn_data_type_t t) {
  return in && i < in->element_count && in->elements[i].data_type == t;
}

const char* text(const vn_structured_data_t* in, uint32_t i) {
  return typed(in, i, VN_CHAR_PTR) ? in->elements[i].value.ptr_char : nullptr;
}

// A wrong type, a null pointer and a zero length all give an empty vector; a caller that must tell
// them apart checks typed() first.
std::vector<uint8_t> bytesOf(const vn_structured_data_t* in, uint32_t i) {
  if (!typed(in, i, VN_BINARY_PTR) || !in->elements[i].value.ptr_binary) return {};
  const vn_binary_t* b = in->elements[i].value.ptr_binary;
  return std::vector<uint8_t>(b->data, b->data + b->length);
}

// A negative length counts as 0, because the cast to size_t would turn it into a huge one. The
// descriptor is reset, so a second call does nothing.
void wipeFree(sec_buffer_desc& b) {
  if (b.value) {
    std::memset(b.value, 0, size_t(b.length > 0 ? b.length : 0));
    std::free(b.value);
  }
  b = {0, nullptr};
}

}  // namespace

// ---- ServedAnswer -------------------------------------------------------------------------------

ServedAnswer::ServedAnswer(ServedAnswer&& o) noexcept
    : errnum(o.errnum), message(std::move(o.message)), records(std::move(o.records)) {
  // The source must be left without records, or its destructor would free the same blocks again.
  o.records.clear();
}

ServedAnswer::~ServedAnswer() {
  for (vn_structured_data_t* r : records) std::free(r);
}

// The structure borrows: its pointers lead into this answer's strings and record list, so the
// answer must stay in place, unmoved, while the structure is in use.
vq_class_action_rsp_2_t ServedAnswer::raw() {
  vq_class_action_rsp_2_t r{};
  r.vq_error.vq_errnum = errnum;
  r.vq_error.vq_error_msg = errnum ? message.data() : nullptr;
  r.vq_class_name = cls_.data();
  r.vq_sd_list = records.empty() ? nullptr : records.data();
  r.vq_sd_count = uint32_t(records.size());
  r.vq_node_name = node_.data();
  return r;
}

// ---- DrmServeDouble -----------------------------------------------------------------------------

DrmServeDouble::DrmServeDouble(std::string domainName, const vn_resource_handle_t& rh, vorn_rmf3v::RMVerUpd* vu)
    : name_(std::move(domainName)), rh_(rh), vu_(vu) {}

DrmServeDouble::~DrmServeDouble() {
  if (haveKeys_) sec_release_typed_key(&targetPrivate_);
}

// Setting codes restarts the sequence at its first one. An empty list returns StartNode to the
// code it works out itself, and a nodeId of 0 leaves the node element out of the answer.
void DrmServeDouble::setStartResults(std::vector<uint32_t> codes, uint64_t nodeId) {
  std::lock_guard<std::mutex> g(m_);
  startCodes_ = std::move(codes);
  startNext_ = 0;
  startNodeId_ = nodeId;
}

// The descriptor is copied whole, then its schedule is dropped and its value replaced by an own
// copy. The release in the destructor therefore never touches the caller's key memory.
void DrmServeDouble::setKeyPair(const sec_key_desc& targetPrivate, std::vector<uint8_t> senderPublicToken) {
  std::lock_guard<std::mutex> g(m_);
  if (haveKeys_) sec_release_typed_key(&targetPrivate_);
  targetPrivate_ = targetPrivate;
  targetPrivate_.schedule = nullptr;
  targetPrivate_.value = static_cast<unsigned char*>(std::malloc(size_t(targetPrivate.length)));
  if (!targetPrivate_.value) throw std::bad_alloc();
  std::memcpy(targetPrivate_.value, targetPrivate.value, size_t(targetPrivate.length));
  senderPublic_ = std::move(senderPublicToken);
  haveKeys_ = true;
}

void DrmServeDouble::setDefined(bool defined) {
  std::lock_guard<std::mutex> g(m_);
  defined_ = defined;
}

// The failure holds for every later call of that action, not just the next. An errnum of 0 would
// make it a success without records, since answer() tests the number alone.
void DrmServeDouble::failAction(const std::string& action, uint32_t errnum, std::string message) {
  std::lock_guard<std::mutex> g(m_);
  failures_[action] = {errnum, std::move(message)};
}

std::vector<std::string> DrmServeDouble::calls() const {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}
std::vector<uint32_t> DrmServeDouble::startElementCounts() const {
  std::lock_guard<std::mutex> g(m_);
  return startCounts_;
}
std::vector<uint8_t> DrmServeDouble::receivedKey() const {
  std::lock_guard<std::mutex> g(m_);
  return receivedKey_;
}
std::string DrmServeDouble::keyRefusal() const {
  std::lock_guard<std::mutex> g(m_);
  return keyRefusal_;
}
std::vector<uint8_t> DrmServeDouble::initStream() const {
  std::lock_guard<std::mutex> g(m_);
  return initStream_;
}
uint32_t DrmServeDouble::initNodeNumber() const {
  std::lock_guard<std::mutex> g(m_);
  return initNodeNumber_;
}
bool DrmServeDouble::defined() const {
  std::lock_guard<std::mutex> g(m_);
  return defined_;
}
std::vector<uint8_t> DrmServeDouble::lastVersions() const {
  std::lock_guard<std::mutex> g(m_);
  return lastVersions_;
}
uint32_t DrmServeDouble::lastForce() const {
  std::lock_guard<std::mutex> g(m_);
  return lastForce_;
}

// Takes no lock because startNode calls it with m_ held, and std::mutex cannot be locked twice by
// one thread.
bool DrmServeDouble::namesThisDomain(const vn_structured_data_t* in) const {
  const char* n = text(in, 0);
  return n && name_ == n;
}

ServedAnswer DrmServeDouble::serve(const char* action, const vn_structured_data_t* in) {
  const std::string a = action ? action : "";
  {
    // The lock ends with this block, since the handlers below lock m_ themselves. The call is
    // noted before the failure lookup, so calls with a set failure appear in the list too.
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(a);
    auto f = failures_.find(a);
    if (f != failures_.end()) return errorAnswer(f->second.first, f->second.second);
  }
  if (a == "StartNode") return startNode(in);
  if (a == "InitConfig") return initConfig(in);
  if (a == "RemoveConfig") return removeConfig(in);
  if (a == "GetConfigDeltas") return configDeltas(in);
  if (a == "TestNetConnectivity") return connectivity(in);
  if (a == "GetDomainState") return domainState(in);
  return errorAnswer(kBadInput, "action " + a + " is not served");
}

void DrmServeDouble::answer(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const char* action,
                            const vn_structured_data_t* in) {
  ServedAnswer a = serve(action, in);
  if (a.errnum) {
    cu_error_t* e = nullptr;
    // The message travels as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    cu_pkg_error_1(&e, int32_t(a.errnum), nullptr, nullptr, 0, 0, "%1$s", a.message.c_str());
    rsp->sendError(actionId, e);
    if (e) cu_rel_error_1(e);
  } else {
    for (const vn_structured_data_t* r : a.records) rsp->actionResponse(actionId, r);
  }
  // Needed on both paths: an action such as RemoveConfig succeeds without any record, and this
  // call is then the whole answer.
  rsp->complete();
}

// The function captures this, so the double must outlive every copy of it. An action error still
// returns 0 and reaches the callback inside the response; a nonzero return stands for a lost
// session.
domainrm::ClassActionTransport DrmServeDouble::transport() {
  return [this](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) -> int {
    req->reset();
    if (cb) cb->setRequest(req);
    int drop = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      auto d = drops_.find(req->getActionName());
      if (d != drops_.end()) drop = d->second;
    }
    // A dropped session is noted as a call but never reaches serve(), so it changes no domain
    // state and uses up no start code.
    if (drop) {
      {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(req->getActionName());
      }
      cu_error_t* e = nullptr;
      cu_pkg_error_1(&e, drop, nullptr, nullptr, 0, 0, "session ended");
      req->fail(drop, e);
      return drop;
    }
    ServedAnswer a = serve(req->getActionName(), req->input());
    // The response reads through raw into a, so both stay alive until the callback returns; the
    // records are freed after that.
    vq_class_action_rsp_2_t raw = a.raw();
    RMACClassActionResponseV1 rsp(&raw);
    if (cb) cb->handleCallback(&rsp);
    return 0;
  };
}

// StartNode: read as the serving node's action reads it (the limits of n, the start index,
// the addresses and the key block).
ServedAnswer DrmServeDouble::startNode(const vn_structured_data_t* in) {
  const uint32_t n = in ? in->element_count : 0;
  {
    // Counted before the input is checked, so refused requests are in the list as well.
    std::lock_guard<std::mutex> g(m_);
    startCounts_.push_back(n);
  }
  domainrm::StartNodeRequest req;
  if (!domainrm::readStartNodeRequest(in, req))
    return errorAnswer(kBadInput, "2632-022 Input to action \"PropagateConfig\" is not valid.\n");
  // The key block follows five fixed elements and the addresses. With two addresses it starts at
  // element 7, and a request that carries it has 12 elements.
  const uint32_t keyAt = 5 + uint32_t(req.addrs.size());
  std::lock_guard<std::mutex> g(m_);
  keyRefusal_.clear();
  receivedKey_.clear();
  // Without a key pair the block is accepted unchecked and receivedKey_ stays empty.
  if (n == keyAt + 5 && haveKeys_) {
    keyRefusal_ = checkSharedKey(in, keyAt);
    if (!keyRefusal_.empty()) return errorAnswer(kKeyRefused, "shared key refused: " + keyRefusal_);
  }
  uint32_t code = 0;
  if (!startCodes_.empty()) {
    // The last code repeats once the list is used up: with {4, 0} the first request gets 4 and all
    // later ones 0. A request refused for its key returns earlier and uses up no code.
    code = startCodes_[std::min(startNext_, startCodes_.size() - 1)];
    ++startNext_;
  } else {
    code = defined_ && namesThisDomain(in) ? 0 : 4;
  }
  RecordBuilder r;
  r.u32(code);
  if (startNodeId_) r.u64(startNodeId_);
  return recordAnswer(r);
}

// Under m_.
std::string DrmServeDouble::checkSharedKey(const vn_structured_data_t* in, uint32_t at) {
  // Returns an empty string when the key is accepted, else the stage that failed. The three
  // numbers after the two binaries are checked for type alone.
  if (!typed(in, at, VN_BINARY_PTR) || !typed(in, at + 1, VN_BINARY_PTR) || !typed(in, at + 2, VN_UINT64) ||
      !typed(in, at + 3, VN_UINT32) || !typed(in, at + 4, VN_UINT32))
    return "element types";
  std::vector<uint8_t> enc = bytesOf(in, at), sig = bytesOf(in, at + 1);
  if (enc.empty() || sig.empty()) return "empty element";
  int kind = 0, version = 0, method = 0;
  // A token must be longer than its header; otherwise no key bytes remain and the subtraction
  // below would give no usable length.
  if (senderPublic_.size() <= SEC_HOSTKEY_HEADER ||
      sec_parse_host_token_header(senderPublic_.data(), senderPublic_.size(), &kind, &version, &method) != 0)
    return "sender token";
  sec_key_desc pub{method == SEC_HOSTKEY_RSA512 ? SEC_C_KEYTYPE_RSA512_SHA : SEC_C_KEYTYPE_RSA1024_SHA, 0,
                   int32_t(senderPublic_.size() - SEC_HOSTKEY_HEADER), senderPublic_.data() + SEC_HOSTKEY_HEADER,
                   nullptr};
  sec_buffer_desc data{int32_t(enc.size()), enc.data()}, signature{int32_t(sig.size()), sig.data()};
  // The signature covers the encrypted bytes, so it is checked before anything is decrypted.
  if (sec_verify_message(&pub, &data, &signature) != 0) return "signature";
  sec_buffer_desc plain{0, nullptr};
  if (mss_rsa_decrypt_message(&targetPrivate_, &data, &plain) != 0) return "decrypt";
  sec_key_desc key{};
  const int rc = sec_unmarshal_typed_key(&plain, &key);
  // Keeps the marshalled form, for comparison with what the sender marshalled, and must run before
  // wipeFree clears the buffer.
  if (rc == 0) receivedKey_.assign(static_cast<uint8_t*>(plain.value), static_cast<uint8_t*>(plain.value) + plain.length);
  wipeFree(plain);
  sec_release_typed_key(&key);
  return rc == 0 ? "" : "typed key";
}

ServedAnswer DrmServeDouble::initConfig(const vn_structured_data_t* in) {
  static const vn_data_type_t kTypes[] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_CHAR_PTR, VN_UINT32,
                                          VN_UINT32,   VN_UINT32,          VN_UINT32, VN_BINARY_PTR};
  // Elements beyond the ninth are tolerated. State changes only after all checks, so a refused
  // request leaves the previous stream and node number in place.
  if (!in || in->element_count < 9) return errorAnswer(kBadInput, "InitConfig input is not valid");
  for (uint32_t i = 0; i < 9; ++i)
    if (!typed(in, i, kTypes[i])) return errorAnswer(kBadInput, "InitConfig input is not valid");
  std::vector<uint8_t> stream = bytesOf(in, 8);
  vorn_rmf::core::vu::Stream s;
  // An empty stream is accepted without parsing. For the others read_stream returns the reason of
  // a refusal, and an empty text means success.
  if (!stream.empty()) {
    const std::string why = vorn_rmf::core::vu::read_stream(stream, s);
    if (!why.empty()) return errorAnswer(kBadInput, "InitConfig configuration: " + why);
  }
  std::lock_guard<std::mutex> g(m_);
  initStream_ = std::move(stream);
  initNodeNumber_ = in->elements[2].value.val_uint32;
  defined_ = true;
  return ServedAnswer();
}

ServedAnswer DrmServeDouble::removeConfig(const vn_structured_data_t* in) {
  if (!in || in->element_count < 2 || !typed(in, 0, VN_CHAR_PTR) || !typed(in, 1, VN_RSRC_HANDLE_PTR))
    return errorAnswer(kBadInput, "RemoveConfig input is not valid");
  std::lock_guard<std::mutex> g(m_);
  // A second removal in a row gets this error. The stream and node number of the last InitConfig
  // stay readable after a removal.
  if (!defined_) return errorAnswer(kNoDomain, "2632-023 The specified domain does not exist.\n");
  defined_ = false;
  return ServedAnswer();
}

ServedAnswer DrmServeDouble::configDeltas(const vn_structured_data_t* in) {
  const uint32_t n = in ? in->element_count : 0;
  if ((n != 3 && n != 4) || !typed(in, 0, VN_CHAR_PTR) || !typed(in, 1, VN_RSRC_HANDLE_PTR) ||
      !typed(in, 2, VN_BINARY_PTR) || (n == 4 && !typed(in, 3, VN_UINT32)))
    return errorAnswer(kBadInput, "GetConfigDeltas input is not valid");
  // The name alone decides here; defined_ is not consulted.
  if (!namesThisDomain(in)) return errorAnswer(kNoDomain, "2632-023 The specified domain does not exist.\n");
  std::vector<uint8_t> versions = bytesOf(in, 2);
  const uint32_t force = n == 4 ? in->elements[3].value.val_uint32 : 0;
  {
    std::lock_guard<std::mutex> g(m_);
    lastVersions_ = versions;
    lastForce_ = force;
  }
  RecordBuilder r;
  if (!vu_) {
    r.binary(nullptr, 0);
    return recordAnswer(r);
  }
  void* buf = nullptr;
  uint32_t len = 0;
  try {
    // A nonzero force leaves the requester's versions out, though they were recorded above.
    if (force)
      vu_->bldChanges(nullptr, 0, &buf, &len);
    else
      vu_->bldChanges(versions.data(), uint32_t(versions.size()), &buf, &len);
  } catch (const vorn_base::CErrorException& e) {
    if (e.getErrorCode() != int(kNoBaseCode)) return errorAnswer(kBadInput, e.what());
    vu_->bldChanges(nullptr, 0, &buf, &len);
  }
  // Frees the buffer on every way out, including a failed allocation in build(); the record holds
  // its own copy of the bytes.
  std::unique_ptr<void, void (*)(void*)> keep(buf, std::free);
  r.binary(buf, buf ? len : 0);
  return recordAnswer(r);
}

ServedAnswer DrmServeDouble::connectivity(const vn_structured_data_t* in) {
  if (!in || in->element_count < 2) return errorAnswer(kBadInput, "TestNetConnectivity input is not valid");
  for (uint32_t i = 0; i < in->element_count; ++i)
    if (!typed(in, i, VN_CHAR_PTR_ARRAY)) return errorAnswer(kBadInput, "TestNetConnectivity input is not valid");
  RecordBuilder r;
  r.u32(connectStatus_);
  return recordAnswer(r);
}

ServedAnswer DrmServeDouble::domainState(const vn_structured_data_t* in) {
  if (!in || in->element_count < 1 || !typed(in, 0, VN_UINT32))
    return errorAnswer(kBadInput, "GetDomainState input is not valid");
  std::lock_guard<std::mutex> g(m_);
  RecordBuilder r;
  r.u32(0).u32(state_.opState);
  // In other states the record ends after two elements; in these it has nine, so a reader must
  // look at the state before going past the second.
  if (state_.opState == 1 || state_.opState == 4 || state_.opState == 5)
    r.handle(rh_)
        .u64(state_.configVersion)
        .u32(state_.quorumState)
        .u32(state_.nodeCount)
        .u32(state_.critState)
        .u32(state_.minNodeNumber)
        .u64(state_.nodeId);
  return recordAnswer(r);
}

}  // namespace drmtest
